#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "base/format.h"

namespace cli::cmd {

std::unique_ptr<base::cli::Command> versionCmd(globalOpts& opts) {
  auto cmd = std::make_unique<base::cli::Command>("version", "Print version information");
  cmd->long_help = "Print the Zarn CLI version and the platform it was built for.";
  cmd->example = "  zarn version\n  zarn version | awk '{print $3}'";
  cmd->args = noArgs();
  cmd->run = [&opts](base::cli::Command& c, const base::cli::Args&) -> base::Error {
    c.OutOrStdout() << base::Sprintf("zarn version %s (%s/%s)", opts.version, buildGOOS(), buildGOARCH()) << '\n';
    return {};
  };
  return cmd;
}

}  // namespace cli::cmd
