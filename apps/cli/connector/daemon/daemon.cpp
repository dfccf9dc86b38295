#include "apps/cli/connector/daemon/daemon.h"

#include "base/format.h"

namespace cli::connector::daemon {

base::Result<GroupMode> ParseGroupMode(std::string_view text) {
  if (text == kGroupModeSingle || text == kGroupModePerShare) return GroupMode(text);
  return std::unexpected(base::Errorf("invalid share group mode %q: must be %s", text,
                                      std::string(kGroupModeSingle) + " or " + std::string(kGroupModePerShare)));
}

}  // namespace cli::connector::daemon
