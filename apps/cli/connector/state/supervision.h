// How the share daemon of a state directory is supervised (runtime_mode.json, present only for
// external supervision and written only into a fresh directory), and the daemon runtime marker
// daemon-runtime-dir.json naming the directory of the daemon's control socket.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace base {
class Context;
}

namespace cli::local::state {

// Every refusal of a supervision mismatch or of a non-fresh external namespace wraps it.
inline constexpr base::Kind ErrRuntimeSupervision{"runtime supervision"};

// Who runs the share daemon of a state directory: exactly "native" or "external".
using RuntimeSupervision = std::string;
inline constexpr std::string_view kSupervisionNative = "native";
inline constexpr std::string_view kSupervisionExternal = "external";

// The text itself when it is "native" or "external" (case-sensitive, nothing trimmed);
// otherwise `invalid daemon supervision "x": must be native or external`.
base::Result<RuntimeSupervision> ParseRuntimeSupervision(std::string_view text);

// "external" when a valid policy file exists, "native" when it is absent; a damaged, foreign,
// wrongly moded or linked policy file is an error, never taken for native.
base::Result<RuntimeSupervision> ReadRuntimeSupervision(std::string_view state_dir);

// Refuses a request that does not match the directory's policy, with the remedy to use; a
// native request while OMBRIX_KEY_PROVIDER names a provider other than file or tpm is refused
// before the directory is read (kind ErrAgentStateEnvelope).
base::Error RequireRuntimeSupervision(std::string_view state_dir, std::string_view requested,
                                      const base::env::Env& env = base::env::Process());

// Records external supervision in a fresh directory (idempotent), under
// .connector_resources.lock (whose wait is measured on clock).
base::Error EstablishExternalRuntimeMode(const base::Context& ctx, std::string_view state_dir, base::Clock& clock);

// The runtime directory the daemon recorded, or empty when there is no marker.
base::Result<std::string> ReadDaemonRuntimeDir(std::string_view state_dir);
// Records the runtime directory (clean, absolute, not the root); the last writer wins.
base::Error WriteDaemonRuntimeDir(std::string_view state_dir, std::string_view runtime_dir);

}  // namespace cli::local::state
