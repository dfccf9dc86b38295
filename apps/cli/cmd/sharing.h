// What every local-sharing change relies on: the identity check of a sharing answer against the
// local share, the preflight of the local app, the lookup of a local share by a command's
// argument, and the readiness wait that polls the service until the share serves at the expected
// serving epoch, explaining a failed wait with the share daemon's own view. The status and
// inspect commands are built on them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/options.h"
#include "apps/cli/cmd/publish_target.h"
#include "apps/cli/connector/daemon/headless.h"
#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace cli::cmd {

// The local shares of a state directory.
struct LocalShares {
  std::vector<local::state::LocalShare> Shares;
};

using local::daemon::ErrLocalSharingIdentity;

// The per-request limit of every readiness poll.
inline constexpr base::Duration kSharingRequestLimit = base::kSecond * 3;

// The answer must be about this share (declared with the share daemon's headless start-up, which
// checks the service's answers the same way).
using local::daemon::validateLocalSharing;

// A private origin (socket or pipe) is checked and dialled here; a loopback TCP one goes to the
// preflightTarget operation of opts.
base::Error preflightShareTarget(const base::Context& ctx, const globalOpts& opts, std::string_view targetURL,
                                 std::string_view ip, int port, std::string_view socketPath,
                                 std::string_view pipeName);
// A loopback IP and a valid port that accept a TCP connection within 1.5 s.
base::Error preflightLocalTarget(const base::Context& ctx, const std::string& ip, int port);

// The local share that a command's argument (resource ID, CRID or Connector ID) names, with the
// state directory it was read from. No default state directory is no share and no error.
struct localShareLookup {
  std::optional<local::state::LocalShare> share;
  std::string stateDir;
  base::Error err;
};
localShareLookup lookupLocalShare(const base::Context& ctx, const globalOpts& opts, std::string_view argument);

// A usage error when the argument is the share's Connector ID alone.
base::Error rejectLocalConnectorIDFromShare(const local::state::LocalShare* share, std::string_view argument,
                                            std::string_view commandName);

// The service's 400 "invalid_input": the resource may be no tunnel at all.
bool isPotentialNonConnectorSharingError(const base::Error& err);

// Polls the service until the share serves at expectedEpoch, within limit on clock; each request
// is bounded by perRequestLimit.
base::Result<api::Sharing> waitForSharingWithPollLimit(const base::Context& ctx, api::Client& client,
                                                       const local::state::LocalShare& share,
                                                       uint64_t expectedEpoch, base::Duration limit,
                                                       base::Duration perRequestLimit, base::Clock& clock);
// The readiness wait with 3-second requests on opts.clock; a failure that is not the command's
// own end is explained with the share daemon's view of the resource.
base::Result<api::Sharing> waitForSharingWithDiagnostics(const base::Context& ctx, const globalOpts& opts,
                                                         api::Client& client,
                                                         const local::state::LocalShare* share,
                                                         const std::string& stateDir, uint64_t expectedEpoch,
                                                         base::Duration limit);

// 200 ms for attempt 0; then 400 ms, 800 ms, 1.6 s and 2 s on, each cut to 80-100 % by a jitter
// derived from the CRID and the attempt.
base::Duration sharingPollDelay(std::string_view crid, int attempt);
// Transport failures and the service's 408, 425, 429, 500, 502, 503 and 504.
bool retryableSharingPollError(const base::Error& err);
// The time-limit error, with the last state seen.
base::Error sharingServingTimeout(std::string_view crid, base::Duration limit, const api::Sharing* last);

// The daemon's status once it has settled for the resource (within 500 ms on clock). reached
// says whether a daemon answered.
struct settledDaemonStatus {
  local::daemon::IPCStatus status;
  bool reached = false;
  base::Error err;
};
settledDaemonStatus settledSharingDaemonStatus(const base::Context& ctx, const std::string& stateDir,
                                               const std::string& socketPath, const std::string& resourceID,
                                               base::Clock& clock);

// Prints inspect's view of the answer, the local share and its daemon.
base::Error inspectLocalSharing(const base::Context& ctx, const globalOpts& opts,
                                const local::state::LocalShare* share, const std::string& stateDir,
                                const base::Error& lookupErr, const api::Sharing& answer);


// ---- start, stop and restart (lifecycle.cpp) -----------------------------------------------------

// Local app sharing runs on macOS, Linux and Windows only.
base::Error requireLocalShareSupport(std::string_view platform);
// A local target for restart --target; a remote URL is refused as an invalid target.
base::Result<publishTarget> restartTarget(std::string_view text);

// What a lifecycle command changes: the registry and the daemon of the default state directory.
struct shareControl {
  std::shared_ptr<localShareRegistry> registry;
  std::shared_ptr<shareDaemonController> daemon;
  std::string stateDir;
};
base::Result<shareControl> openShareControl(globalOpts& opts);
// The registered share the argument names; a Connector ID alone is refused, naming the CRID.
base::Result<local::state::LocalShare> controllableLocalShare(const base::Context& ctx,
                                                                  localShareRegistry& registry,
                                                                  std::string_view argument, std::string_view action);
// The registry must allow the target (the new one, else the recorded one) and the app must accept
// connections there, before anything changes.
base::Error preflightShareChange(const base::Context& ctx, const globalOpts& opts, localShareRegistry& registry,
                                 const local::state::LocalShare& share, const publishTarget* target);

// The answer after a change at the service, whether a later failure owes a switch-off, and the
// change's failure (its answer is then empty).
struct changedSharing {
  api::Sharing sharing;
  bool owed = false;
  base::Error err;
};
base::Result<changedSharing> changeAuthoritativeSharing(const base::Context& ctx, api::Client& client,
                                                        const std::string& crid, const api::Sharing& before,
                                                        std::string_view action);
// A restart whose outcome is unknown is read back, never sent again.
base::Result<api::Sharing> restartSharingReconciled(const base::Context& ctx, api::Client& client,
                                                    const std::string& crid, const api::Sharing& before);
base::Error validateRestartAdvance(const api::Sharing* before, const api::Sharing* after);
// Switches sharing off again under a fresh 5-second deadline when owed, and records that.
base::Error compensateShareChange(const base::Error& cause, bool owed, api::Client& client,
                                  localShareRegistry& registry, const local::state::LocalShare* share);
base::Error persistCompensatingOff(const base::Context& ctx, localShareRegistry& registry,
                                   const std::string& resourceID, const std::string& crid, const api::Sharing& answer,
                                   bool missingAllowed);
// After a stop at the service: the local record and the daemon follow. The target URL of the
// share (empty without one); cleanupErr receives what did not finish.
base::Result<std::string> convergeStoppedLocalShare(const base::Context& ctx, globalOpts& opts,
                                                    const local::state::LocalShare* share,
                                                    const std::string& stateDir, const base::Error& lookupErr,
                                                    const api::Sharing& answer, base::Error* cleanupErr);
base::Error stopShare(const base::Context& ctx, globalOpts& opts, const std::string& argument);
base::Error changeShareState(const base::Context& ctx, globalOpts& opts, const std::string& argument,
                             std::string action, const publishTarget* newTarget);

}  // namespace cli::cmd
