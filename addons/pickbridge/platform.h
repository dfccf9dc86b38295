// What pickbridge needs from the desktop platform. On macOS these are AppKit and Foundation
// calls (platform_appkit.mm); elsewhere there is no application object (platform_none.cpp); the
// test host answers from a script (platform_scripted.cpp).
#pragma once

#include <node_api.h>

#include <optional>
#include <string>
#include <vector>

namespace pickbridge {

// One URL read from a services pasteboard, in a form the checks can judge on any platform.
struct FileURL {
  bool isFileURL = false;
  std::string host;                 // empty when the URL has none
  std::optional<std::string> path;  // the path's UTF-8 bytes; none when it has no UTF-8 form
  std::optional<std::string> fileSystemPath;  // what to lstat; none: the path itself
  const void* native = nullptr;               // the platform's own URL object, if any
};

namespace platform {

// The services provider object the application routes service requests to. Opaque here.
using NativeProvider = void*;

bool IsMainThread();
bool HasApplication();

// Makes the provider object that answers the services message; null when it cannot be made.
NativeProvider CreateProvider(napi_threadsafe_function callback, bool sandboxed);
void ReleaseProvider(NativeProvider provider);
// Makes `provider` the application's services provider and refreshes the Services menu.
void InstallServicesProvider(NativeProvider provider);
// Clears the application's services provider when it is `provider`.
void ClearServicesProviderIfCurrent(NativeProvider provider);

// The bundle identifier of the frontmost application; empty when there is none.
std::string FrontmostBundleID();

// Security-scoped access to a URL's file; Start reports whether access was started.
bool StartAccessingSecurityScopedResource(const FileURL& url);
void StopAccessingSecurityScopedResource(const FileURL& url);
// Read-only security-scoped bookmark data for the URL; false when it cannot be made.
bool BookmarkData(const FileURL& url, std::vector<unsigned char>* data);

}  // namespace platform
}  // namespace pickbridge
