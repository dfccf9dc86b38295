// libFuzzer target: what `launchctl print` and `systemctl show` print never crashes their
// readers, and the readings stay within what the managers act on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/service/service.h"
#include "connector/service/systemd_user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace connector::service;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)launchdOutputRunning(output);
  (void)launchdOutputStopping(output);
  for (int64_t t : launchdOutputExitTimeouts(output)) {
    if (t < 1 || t > 300) std::abort();
  }
  base::Result<SystemdShow> show = parseSystemdShow(output);
  if (show && (show->MainPID < 0 || show->ExecMainStatus < 0)) std::abort();
  return 0;
}
