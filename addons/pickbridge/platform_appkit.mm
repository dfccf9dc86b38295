// The macOS platform layer: the services provider object, the application it is installed in,
// the pasteboard's file URLs, the frontmost application and security-scoped bookmarks.
// Built with automatic reference counting.
#import <AppKit/AppKit.h>

#include "addons/pickbridge/pickbridge.h"
#include "addons/pickbridge/platform.h"

@interface ZARNFinderProvider : NSObject
// Held as a plain value: the thread-safe function is owned by the module, not by this object.
@property(nonatomic, assign) napi_threadsafe_function callback;
@property(nonatomic, assign) BOOL sandboxed;
- (void)shareWithZARN:(NSPasteboard*)pasteboard
             userData:(NSString*)userData
                error:(NSString**)error;
@end

namespace {

pickbridge::FileURL Describe(NSURL* url) {
  pickbridge::FileURL described;
  described.isFileURL = url.isFileURL;
  NSString* host = url.host;
  if (host != nil && host.UTF8String != nullptr) described.host = host.UTF8String;
  NSString* path = url.path;
  // The path's UTF-8 bytes in full: a NUL inside must be seen, not cut at.
  NSData* bytes = path == nil ? nil : [path dataUsingEncoding:NSUTF8StringEncoding];
  if (bytes != nil) {
    described.path = std::string(static_cast<const char*>(bytes.bytes), bytes.length);
  }
  if (described.path && described.path->find('\0') == std::string::npos) {
    const char* representation = url.fileSystemRepresentation;
    if (representation != nullptr) described.fileSystemPath = std::string(representation);
  }
  described.native = (__bridge const void*)url;
  return described;
}

NSURL* URLOf(const pickbridge::FileURL& url) { return (__bridge NSURL*)url.native; }

}  // namespace

@implementation ZARNFinderProvider

- (void)shareWithZARN:(NSPasteboard*)pasteboard
             userData:(NSString*)userData
                error:(NSString**)error {
  (void)userData;
  NSArray* read =
      [pasteboard readObjectsForClasses:@[ [NSURL class] ]
                                options:@{NSPasteboardURLReadingFileURLsOnlyKey : @YES}];
  std::vector<pickbridge::FileURL> urls;
  for (id object in read) {
    if ([object isKindOfClass:[NSURL class]]) urls.push_back(Describe(object));
  }
  const char* message = pickbridge::ShareWithZARN(self.callback, self.sandboxed, urls);
  if (message != nullptr && error != nullptr) *error = [NSString stringWithUTF8String:message];
}

@end

namespace pickbridge::platform {

bool IsMainThread() { return [NSThread isMainThread]; }

bool HasApplication() { return NSApp != nil; }

NativeProvider CreateProvider(napi_threadsafe_function callback, bool sandboxed) {
  ZARNFinderProvider* provider = [[ZARNFinderProvider alloc] init];
  if (provider == nil) return nullptr;
  provider.callback = callback;
  provider.sandboxed = sandboxed ? YES : NO;
  return (void*)CFBridgingRetain(provider);
}

void ReleaseProvider(NativeProvider provider) {
  if (provider != nullptr) CFBridgingRelease(provider);
}

void InstallServicesProvider(NativeProvider provider) {
  NSApp.servicesProvider = (__bridge ZARNFinderProvider*)provider;
  NSUpdateDynamicServices();
}

void ClearServicesProviderIfCurrent(NativeProvider provider) {
  if (NSApp != nil && NSApp.servicesProvider == (__bridge id)provider) {
    NSApp.servicesProvider = nil;
  }
}

std::string FrontmostBundleID() {
  NSString* identifier = NSWorkspace.sharedWorkspace.frontmostApplication.bundleIdentifier;
  if (identifier == nil || identifier.UTF8String == nullptr) return {};
  return identifier.UTF8String;
}

bool StartAccessingSecurityScopedResource(const FileURL& url) {
  return [URLOf(url) startAccessingSecurityScopedResource];
}

void StopAccessingSecurityScopedResource(const FileURL& url) {
  [URLOf(url) stopAccessingSecurityScopedResource];
}

bool BookmarkData(const FileURL& url, std::vector<unsigned char>* data) {
  // With security scope, read access only (0x1800).
  const NSURLBookmarkCreationOptions options =
      NSURLBookmarkCreationWithSecurityScope |
      NSURLBookmarkCreationSecurityScopeAllowOnlyReadAccess;
  NSError* error = nil;
  NSData* bookmark = [URLOf(url) bookmarkDataWithOptions:options
                          includingResourceValuesForKeys:nil
                                           relativeToURL:nil
                                                   error:&error];
  if (bookmark == nil) return false;
  const auto* bytes = static_cast<const unsigned char*>(bookmark.bytes);
  data->assign(bytes, bytes + bookmark.length);
  return true;
}

}  // namespace pickbridge::platform
