// The connector state directory: where it is, whether it holds agent state, the agent
// identifier configured for it, and the supervision it is run under.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace cli::connector::state {

// No state directory was given and none can be formed from the environment.
inline constexpr base::Kind ErrNoDefaultStateDir{"no default zarn sharing state directory"};

// The directory given (trimmed, made absolute and cleaned), else ZARN_CONNECTOR_STATE_DIR the
// same way, else "zarn/connector-v2" below an absolute XDG_STATE_HOME, else below
// HOME/.local/state. Without any of them: ErrNoDefaultStateDir, naming the variable to set.
base::Result<std::string> ResolveDir(std::string_view explicit_dir,
                                     const base::env::Env& env = base::env::Process());

// True when agent_state.json or agent_state.sealed.json is there; an examination that fails
// for any reason other than absence counts as present.
bool EnvelopePresent(const std::string& dir);

// ZARN_CONNECTOR_AGENT_ID without surrounding white space; empty when unset.
std::string ConfiguredAgentID(const base::env::Env& env = base::env::Process());

// Who runs the share daemon of a state directory: exactly "native" or "external".
using RuntimeSupervision = std::string;
inline constexpr std::string_view kSupervisionNative = "native";
inline constexpr std::string_view kSupervisionExternal = "external";

// The text itself when it is "native" or "external" (case-sensitive, nothing trimmed);
// otherwise `invalid daemon supervision "x": must be native or external`.
base::Result<RuntimeSupervision> ParseRuntimeSupervision(std::string_view text);

}  // namespace cli::connector::state
