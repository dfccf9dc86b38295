/*
 * Answers the platform calls from one process-wide script and counts what was asked of it, so a
 * test sets the script, runs the code and reads the counters back. Creating and releasing own the
 * provider object, while installing and clearing only move a borrowed pointer to it.
 */
#include "addons/pickbridge/platform_scripted.h"

namespace pickbridge {
namespace scripted {
namespace {
Platform script;
Provider* installed = nullptr;
int providers = 0;
}  // namespace

Platform& platform() { return script; }
Provider* servicesProvider() { return installed; }
int liveProviders() { return providers; }

}  // namespace scripted

namespace platform {

bool IsMainThread() { return scripted::script.mainThread; }
bool HasApplication() { return scripted::script.application; }

NativeProvider CreateProvider(napi_threadsafe_function callback, bool sandboxed) {
  ++scripted::providers;
  return new scripted::Provider{callback, sandboxed};
}

void ReleaseProvider(NativeProvider provider) {
  --scripted::providers;
  delete static_cast<scripted::Provider*>(provider);
}

void InstallServicesProvider(NativeProvider provider) {
  scripted::installed = static_cast<scripted::Provider*>(provider);
  ++scripted::script.servicesUpdates;
}

void ClearServicesProviderIfCurrent(NativeProvider provider) {
  // Clearing has to come before the release, as in Cleanup, or `installed` would be left pointing
  // at a deleted object.
  if (scripted::installed == provider) scripted::installed = nullptr;
}

std::string FrontmostBundleID() { return scripted::script.frontmost; }

bool StartAccessingSecurityScopedResource(const FileURL&) {
  if (!scripted::script.accessGranted) return false;
  ++scripted::script.accessStarted;
  return true;
}

void StopAccessingSecurityScopedResource(const FileURL&) { ++scripted::script.accessStopped; }

bool BookmarkData(const FileURL&, std::vector<unsigned char>* data) {
  if (scripted::script.bookmarkSize < 0) return false;
  data->resize(static_cast<size_t>(scripted::script.bookmarkSize));
  // A fixed pattern that a test can rebuild: size 5 gives 0, 7, 14, 21, 28, and from index 37 the
  // cast wraps (259 becomes 3).
  for (size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<unsigned char>(i * 7);
  return true;
}

}  // namespace platform
}  // namespace pickbridge
