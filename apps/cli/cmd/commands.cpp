#include "apps/cli/cmd/commands.h"

#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/payments.h"
#include "apps/cli/cmd/publish.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/exitcode/exitcode.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// A command whose builder this build does not have yet: it shows in the help with its usage
// line and short help and fails with a not-implemented error (after settings resolution, like
// the command it stands for).
std::unique_ptr<Command> pending(std::string use, std::string short_help) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_help));
  cmd->args = base::cli::ArbitraryArgs();
  cmd->run = [](Command& c, const Args&) -> base::Error {
    return base::MakeError<exitcode::notImplementedError>("zarn " + c.Name() + " is not available in this build");
  };
  return cmd;
}

// A lifecycle command with exactly one CRID; a wrong count is a usage error.
std::unique_ptr<Command> lifecycle(std::string use, std::string short_help) {
  auto cmd = pending(std::move(use), std::move(short_help));
  cmd->args = exactArgs(1);
  return cmd;
}

constexpr std::string_view kStatusLong =
    "Show the current state of a published resource. For a remote URL this is the resource type,\n"
    "target, and whether it is active or revoked. For a local app it is the durable desired state,\n"
    "shown separately from the platform's observed Connector state and serving epoch. Both views show\n"
    "the publisher that people who request a link are shown, and when the resource was created.\n"
    "\n"
    "A publisher name is self-declared: the status reads UNVERIFIED unless Ombrix has verified the\n"
    "publisher. Change the name with \"zarn publisher set <name>\".";

}  // namespace

std::vector<std::unique_ptr<Command>> buildCommands(globalOpts& opts) {
  std::vector<std::unique_ptr<Command>> cmds;
  cmds.push_back(accountCmd(opts));
  // Built with access policy and payments.
  cmds.push_back(rulesCmd(opts));
  // Built with publishing.
  cmds.push_back(publishCmd(opts));
  // Built with link sharing.
  cmds.push_back(shareCmd(opts));
  // Built with access policy and payments.
  cmds.push_back(grantsCmd(opts));
  cmds.push_back(consumerAccessCmd(opts));
  cmds.push_back(paymentsCmd(opts));
  cmds.push_back(requestsCmd(opts));
  cmds.push_back(approveCmd(opts));
  cmds.push_back(denyCmd(opts));
  // Built with fetching.
  cmds.push_back(getCmd(opts));
  // Built with publishing; the run steps of start, stop, status and inspect come with it.
  cmds.push_back(pending("list", "List your active published resources"));
  cmds.push_back(lifecycle("start <CRID>", "Start sharing a local app"));
  cmds.push_back(lifecycle("stop <CRID>", "Stop sharing a local app"));
  cmds.push_back(pending("restart <CRID>", "Restart sharing a local app"));
  auto status = lifecycle("status <CRID>", "Show resource or local sharing state");
  status->long_help = std::string(kStatusLong);
  cmds.push_back(std::move(status));
  auto inspect = lifecycle("inspect <CRID>", "Inspect resource or local sharing state");
  inspect->long_help = std::string(kStatusLong) +
                       "\n\nInspect also reports redacted daemon, retry, transition, and local target health "
                       "diagnostics.";
  cmds.push_back(std::move(inspect));
  cmds.push_back(pending("delete <CRID>", "Delete a published resource"));
  cmds.push_back(daemonCmd(opts));
  cmds.push_back(loginCmd(opts));
  cmds.push_back(whoamiCmd(opts));
  // Built with the publisher, preview, origin-header and identity commands.
  cmds.push_back(publisherCmd(opts));
  cmds.push_back(previewCmd(opts));
  cmds.push_back(originHeaderCmd(opts));
  cmds.push_back(identityCmd(opts));
  cmds.push_back(requestCmd(opts));
  cmds.push_back(versionCmd(opts));
  cmds.push_back(completionCmd(opts));
  cmds.push_back(docsCmd());
  return cmds;
}

}  // namespace cli::cmd
