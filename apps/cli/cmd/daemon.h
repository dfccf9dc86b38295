// The daemon commands' shell: the settings the share daemon's start-up is handed from the
// invocation's options (its logic is in apps/cli/connector/daemon/start.h and headless.h), the
// foreground daemon of a publish, and the inputs of daemon retarget-local and
// validate-test-resource. The command tree itself is daemonCmd (commands.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "apps/cli/cmd/options.h"
#include "apps/cli/connector/daemon/start.h"
#include "base/context.h"
#include "base/error.h"

namespace cli::cmd {

// The start-up's settings from the options; the options' hooks are called through opts, which
// outlives the result.
cli::local::daemon::RunSettings daemonSettings(globalOpts& opts);

// The share daemon in the foreground of a publish, until ctx ends (the default of
// runForegroundDaemon).
base::Error runShareDaemon(const base::Context& ctx, globalOpts& opts, const std::string& stateDir,
                           const std::string& jobVersion);

// The standard input of daemon retarget-local: one strict JSON object of three strings.
inline constexpr size_t kRetargetInputMax = 4096;
struct retargetInput {
  std::string ownerID;            // "owner_id"
  std::string connectorIDPrefix;  // "connector_id_prefix"
  std::string target;             // "target"
};
// Anything else is the usage error "local target conversion input has an invalid JSON shape".
base::Result<retargetInput> decodeRetargetInput(std::string_view data);

base::Error requireTestResourceIdentity(std::string_view crid, std::string_view resourceIdentity);

}  // namespace cli::cmd
