// The share daemon's start-up and life (`zarn daemon run`): the job admission, the state and
// runtime directories and the daemon lease, the registry's owner, the group factory (deferred, or
// opened at once for a headless share), and the control server until the context ends.
//
//   cli::local::daemon::RunSettings s = ...;  // made by the command from its options
//   auto job = admitDaemonJobVersion(ctx, s, jobVersion);
//   return runShareDaemonWithDeployment(ctx, s, stateDir, runtimeDir, *job, "", "", {}, false);
//
// Shutdown when ctx ends: the control server, then the share manager, then the group factory,
// then the lease; their errors are joined in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/api/config.h"
#include "apps/cli/connector/state/inputs.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/links/deployment.h"

namespace cli::local::daemon {

// What the command hands the start-up: the invocation's resolved settings and the program's
// operations it reaches through. Every function is set.
struct RunSettings {
  std::string version;        // the program's version
  std::string groupMode;      // the resolved share group mode
  std::string clientProduct;  // the resolved client product ("" for none)
  std::string supervision;    // the resolved supervision: "native" or "external"
  std::string endpoint;       // the resolved service endpoint
  // The version the device registers with (program version and client kind).
  std::string registrationVersion;
  std::string tunnelCAFile;
  std::string tunnelServerName;
  // The environment; the process's when null. Not owned.
  const base::env::Env* env = nullptr;
  // What the daemon's waits (its lease, the share manager's timers) and the registry's
  // timestamps run on: the program's clock. Not owned; required.
  base::Clock* clock = nullptr;
  // The state directory of the --state-dir value ("" for the default).
  std::function<base::Result<std::string>(const std::string& flagValue)> resolveStateDir;
  // Refuses a supervision setting that does not match the state directory's policy.
  std::function<base::Error(const std::string& stateDir, const std::string& supervision)>
      requireRuntimeSupervision;
  // Marks a fresh state directory as externally supervised (a marked one passes).
  std::function<base::Error(const base::Context&, const std::string& stateDir)>
      establishExternalRuntimeMode;
  // The native session-operation authority of the registry's account owner.
  std::function<base::Result<connector::share::NativeSessionOperationAuthority>(
      const std::string& ownerID)>
      resolveSessionConfig;
  // The hub triple (null: the built-in one).
  std::function<base::Result<std::shared_ptr<sdk::zarn::HubBootstrap>>()> resolveHubBootstrap;
  std::function<base::Result<std::string>()> hostname;
  // The service-client configuration (no key, no owner).
  std::function<api::Config()> clientConfig;
  // Sends the tunnel engine's log where the daemon wants it; called once the manager exists.
  std::function<void()> redirectLogs;

  const base::env::Env& Env() const;
};

// The tunnel engine's log on standard error: info with verbose, else warnings and worse, with no
// source file named.
void redirectKIVLogsToStderr(bool verbose);

// --- job admission ------------------------------------------------------------------------------

// The job version the daemon runs as: the program's own for "", jobVersion when it matches or
// came from another version of the program (warned about). An unrelated one fails; under native
// supervision after holding the job for an hour (waitDaemonJobRefusalWithIPC), so that its
// supervisor does not restart it in a loop.
base::Result<std::string> admitDaemonJobVersion(const base::Context& ctx, const RunSettings& s,
                                                std::string_view jobVersion);
// None of host, port and key, or all three forming a valid hub triple.
base::Result<std::optional<sdk::zarn::HubBootstrap>> exactDaemonHubOverride(std::string_view host,
                                                                            int64_t port,
                                                                            std::string_view key);
// The value of the last occurrence of name before "--" ("--name=v" or "--name v"); "" when absent.
std::string daemonJobArgument(const std::vector<std::string>& args, std::string_view name);
std::pair<std::string, std::string> daemonJobLogPaths(const std::vector<std::string>& args);

// The environment lookup with runtimeDir (when not blank) as ZARN_CONNECTOR_RUNTIME_DIR.
std::shared_ptr<const base::env::Env> runtimeDirLookup(std::string_view runtimeDir,
                                                       const base::env::Env& lookup);

// A job whose arguments this program cannot read (jobVersionParsed: the job-version flag was
// read; otherwise it is looked for in the process's arguments): held for an hour, then the
// caller fails. Nothing is held for a command that is not a job.
void holdDaemonJobFlagError(const base::Context& ctx, const RunSettings& s, bool jobVersionParsed,
                            const base::Error& err);
// Waits hold (or until ctx ends); meanwhile, on a natively supervised state directory named by
// the job's arguments, serves the refused status on its control socket under the daemon lease.
void waitDaemonJobRefusalWithIPC(const base::Context& ctx, const RunSettings& s,
                                 base::Duration hold);

// --- paths, lease and owner ---------------------------------------------------------------------

struct daemonPaths {
  std::string stateDir;
  std::string socketPath;
  std::function<base::Error()> release;
};
// Resolves the state directory and the control socket, checks (or, under external supervision,
// establishes) the supervision policy, and takes the daemon lease: within a minute under external
// supervision, else 100 ms; a held lease is ErrDaemonAlreadyRunning.
base::Result<daemonPaths> lockDaemonPaths(const base::Context& ctx, const RunSettings& s,
                                          std::string_view stateDirArg,
                                          std::string_view runtimeDirArg);

struct daemonOwnerResult {
  std::string ownerID;
  bool bound = false;
};
// The registry's durable account owner, or the headless configuration's (which must match a
// bound one and own the registry's resource).
base::Result<daemonOwnerResult> daemonOwner(const base::Context& ctx,
                                            const state::LocalShareRegistry& registry,
                                            const state::HeadlessConfig* headless);

// --- the daemon's life --------------------------------------------------------------------------

// Runs the daemon until ctx ends. Settings the tunnels cannot run with end start-up before the
// lease. A headless configuration opens the group factory before serving (with retries); without
// one the factory opens on first use. deferFirstReconcile: nothing is served before the
// supervisor's first reload, or 30 s.
base::Error runShareDaemonWithDeployment(const base::Context& ctx, const RunSettings& s,
                                         const std::string& stateDir, const std::string& runtimeDir,
                                         const std::string& jobVersion,
                                         const std::string& headlessConfigPath,
                                         const std::string& enrollmentFilePath,
                                         const std::optional<sdk::zarn::HubBootstrap>& pinnedHub,
                                         bool deferFirstReconcile);

}  // namespace cli::local::daemon
