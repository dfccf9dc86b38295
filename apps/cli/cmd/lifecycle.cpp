// Start, stop and restart of local shares: the platform check.

#include "apps/cli/cmd/sharing.h"
#include "base/format.h"

namespace cli::cmd {

base::Error requireLocalShareSupport(std::string_view goos) {
  if (goos == "darwin" || goos == "linux" || goos == "windows") return {};
  return base::Errorf(
      "local app sharing is supported on macOS, Linux, and Windows only; unsupported platform: %s",
      goos);
}

}  // namespace cli::cmd
