// The commands of zarn, one builder per command family, each taking the options record.
#pragma once

#include <memory>
#include <vector>

#include "apps/cli/cmd/options.h"
#include "base/cli/command.h"

namespace cli::cmd {

// The 29 commands of the root, in the order they are added.
std::vector<std::unique_ptr<base::cli::Command>> buildCommands(globalOpts& opts);

std::unique_ptr<base::cli::Command> versionCmd(globalOpts& opts);

}  // namespace cli::cmd
