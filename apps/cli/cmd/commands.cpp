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


}  // namespace

std::vector<std::unique_ptr<Command>> buildCommands(globalOpts& opts, std::string_view named) {
  std::vector<std::unique_ptr<Command>> cmds;
  // A get runs by itself: building the other 28 commands, their flags and help texts, was a
  // sizeable part of its start-up (hundreds of fresh heap pages).
  if (named == "get") {
    cmds.push_back(getCmd(opts));
    return cmds;
  }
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
  // Built with publishing.
  cmds.push_back(listCmd(opts));
  cmds.push_back(startCmd(opts));
  cmds.push_back(stopCmd(opts));
  cmds.push_back(restartCmd(opts));
  cmds.push_back(statusCmd(opts));
  cmds.push_back(inspectCmd(opts));
  cmds.push_back(deleteCmd(opts));
  // Built with the share daemon.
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
