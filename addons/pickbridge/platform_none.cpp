// The platform layer where there is no desktop application object: `register` is always
// refused, and nothing here is ever reached through a services request.
#include <sys/syscall.h>
#include <unistd.h>

#include "addons/pickbridge/platform.h"

namespace pickbridge::platform {

bool IsMainThread() {
#if defined(SYS_gettid)
  return ::syscall(SYS_gettid) == ::getpid();
#else
  return false;
#endif
}

bool HasApplication() { return false; }

NativeProvider CreateProvider(napi_threadsafe_function, bool) { return nullptr; }
void ReleaseProvider(NativeProvider) {}
void InstallServicesProvider(NativeProvider) {}
void ClearServicesProviderIfCurrent(NativeProvider) {}

std::string FrontmostBundleID() { return {}; }

bool StartAccessingSecurityScopedResource(const FileURL&) { return false; }
void StopAccessingSecurityScopedResource(const FileURL&) {}
bool BookmarkData(const FileURL&, std::vector<unsigned char>*) { return false; }

}  // namespace pickbridge::platform
