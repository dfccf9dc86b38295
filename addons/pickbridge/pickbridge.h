// pickbridge's own seam between the Node-API side and the platform layers.
#pragma once

#include <node_api.h>

#include <atomic>
#include <string>
#include <vector>

#include "addons/pickbridge/platform.h"

namespace pickbridge {

inline constexpr char kRegistrationError[] = "Finder sharing could not be registered.";
inline constexpr char kBusy[] = "Zarn is busy. Finish the current share, then try again.";
inline constexpr char kFinderBundleID[] = "com.apple.finder";

// One accepted service request on its way to JavaScript.
struct Selection {
  Selection() { live.fetch_add(1, std::memory_order_relaxed); }
  ~Selection() { live.fetch_sub(1, std::memory_order_relaxed); }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  std::string path;
  std::string bookmark;  // empty when none
  bool fromFinder = false;

  // Selections not yet destroyed, in this process.
  static inline std::atomic<long> live{0};
};

// The services message's work, called by the platform's provider object where the platform
// delivers service requests: judges the pasteboard's URLs and queues the selection on
// `callback` without blocking. Returns null when the selection was queued, else the message
// for the user.
const char* ShareWithZARN(napi_threadsafe_function callback, bool sandboxed,
                          const std::vector<FileURL>& urls) noexcept;

#ifdef PICKBRIDGE_TEST_HOST
namespace testhost {
// Makes the next thread-safe function creation fail.
extern bool failThreadsafeFunction;
// Adds the test calls to the exports beside `register`.
napi_value Init(napi_env env, napi_value exports);
}  // namespace testhost
#endif

}  // namespace pickbridge
