#include "apps/cli/connector/daemon/daemon.h"

#include <malloc.h>

#include "base/format.h"

namespace cli::local::daemon {

base::Result<GroupMode> ParseGroupMode(std::string_view text) {
  if (text == kGroupModeSingle || text == kGroupModePerShare) return GroupMode(text);
  return std::unexpected(
      base::Errorf("invalid share group mode %q: must be %s", text,
                   std::string(kGroupModeSingle) + " or " + std::string(kGroupModePerShare)));
}

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  // Setting both fixes them: blocks up to 32 MiB come from the heap, and the heap's free top is
  // returned only past 64 MiB.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace cli::local::daemon
