// The share daemon's start-up and shutdown (`zarn daemon run`), the headless bootstrap of one
// configured share, and the replaceable operations both reach the platform through. The command
// tree itself is daemonCmd (commands.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/api/client.h"
#include "apps/cli/api/config.h"
#include "apps/cli/api/sharing.h"
#include "apps/cli/cmd/options.h"
#include "apps/cli/connector/agent/resolve.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "apps/cli/connector/state/inputs.h"
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/state.h"
#include "base/cli/command.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/links/deployment.h"

namespace cli::cmd {

inline constexpr base::Kind ErrHeadlessOwnerVerification{
    "registered Connector owner verification failed"};
inline constexpr base::Kind ErrHeadlessResourceAuthorization{
    "headless Connector resource authorization failed"};

// Operations start-up reaches the platform through; set once to the real implementations and
// replaced field by field in tests.
struct daemonOperations {
  std::function<base::Result<::connector::share::NativeRuntime>(
      const base::Context&, const ::connector::share::NativeRuntimeConfig&)>
      nativeRuntimeOpener;
  // (context, tunnel settings or null, service configuration or null, verify owner, the headless
  // share held in memory or null, runtime configuration) -> factory.
  std::function<base::Result<std::shared_ptr<cli::connector::daemon::ClosableGroupFactory>>(
      const base::Context&, const tunnel::config::v1::ClientCommonConfig*, const api::Config*, bool,
      cli::connector::state::LocalShare*, const ::connector::share::NativeRuntimeConfig&)>
      daemonGroupFactoryOpener;
  // Waits for the duration or the end of the context.
  std::function<void(const base::Context&, base::Duration)> pauseContext;
  // The process's arguments without the program name.
  std::function<std::vector<std::string>()> daemonProgramArguments;
  std::function<base::Result<cli::connector::agent::ResolvedResource>(
      const base::Context&, sdk::zarn::AgentRuntimeBinding*, cli::connector::state::Store*,
      const cli::connector::state::ConnectorResourceBinding*)>
      configuredResourceResolver;
  std::function<base::Result<api::Sharing>(const base::Context&, ::connector::share::NativeRuntime&,
                                           const api::Config&, const std::string& crid)>
      authoritativeSharingReader;
  // Waits for the duration; the context's error when it ended first.
  std::function<base::Error(const base::Context&, base::Duration)> sleepContext;
  // 0 for n <= 0, else uniform in [0, n]; n when the random source fails.
  std::function<int64_t(int64_t)> randomUpTo;
  // What the daemon lease's wait is measured on.
  base::Clock* clock = &base::RealClock();
};
daemonOperations& daemonOps();
// Puts the real implementations back (tests).
void resetDaemonOps();

// The tunnel engine's log on standard error: info with verbose, else warnings and worse.
void redirectKIVLogsToStderr(bool verbose);

// --- daemon run ------------------------------------------------------------------------------

base::Result<std::string> admitDaemonJobVersion(const base::Context& ctx, globalOpts& opts,
                                                std::string_view jobVersion);
base::Result<std::optional<sdk::zarn::HubBootstrap>> exactDaemonHubOverride(std::string_view host,
                                                                            int64_t port,
                                                                            std::string_view key);
// The value of the last occurrence of name before "--" ("--name=v" or "--name v"); "" when absent.
std::string daemonJobArgument(const std::vector<std::string>& args, std::string_view name);
std::pair<std::string, std::string> daemonJobLogPaths(const std::vector<std::string>& args);

// The environment lookup with runtimeDir (when not blank) as ZARN_CONNECTOR_RUNTIME_DIR.
std::shared_ptr<const base::env::Env> runtimeDirLookup(std::string_view runtimeDir,
                                                       const base::env::Env& lookup);

struct daemonPaths {
  std::string stateDir;
  std::string socketPath;
  std::function<base::Error()> release;
};
base::Result<daemonPaths> lockDaemonPaths(const base::Context& ctx, globalOpts& opts,
                                          std::string_view stateDirArg,
                                          std::string_view runtimeDirArg);

void holdDaemonJobFlagError(base::cli::Command& cmd, globalOpts& opts, const base::Error& err);
void waitDaemonJobRefusalWithIPC(const base::Context& ctx, globalOpts& opts, base::Duration hold);

base::Error runShareDaemon(const base::Context& ctx, globalOpts& opts, const std::string& stateDir,
                           const std::string& jobVersion);
base::Error runShareDaemonWithDeployment(const base::Context& ctx, globalOpts& opts,
                                         const std::string& stateDir, const std::string& runtimeDir,
                                         const std::string& jobVersion,
                                         const std::string& headlessConfigPath,
                                         const std::string& enrollmentFilePath,
                                         const std::optional<sdk::zarn::HubBootstrap>& pinnedHub,
                                         bool deferFirstReconcile);

struct daemonOwnerResult {
  std::string ownerID;
  bool bound = false;
};
base::Result<daemonOwnerResult> daemonOwner(
    const base::Context& ctx, const cli::connector::state::LocalShareRegistry& registry,
    const cli::connector::state::HeadlessConfig* headless);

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

// --- headless bootstrap ---------------------------------------------------------------------

struct headlessBootstrap {
  std::optional<cli::connector::state::HeadlessConfig> config;
  std::string credential;
};
base::Result<headlessBootstrap> loadHeadlessBootstrap(const base::Context& ctx,
                                                      const std::string& stateDir,
                                                      const std::string& configPath,
                                                      const std::string& credentialPath);
base::Error validateHeadlessRegistryOwnership(
    const base::Context& ctx, const cli::connector::state::LocalShareRegistry* registry,
    const cli::connector::state::LocalShare* share);
using headlessFactoryInitializer =
    std::function<base::Result<std::shared_ptr<cli::connector::daemon::ClosableGroupFactory>>(
        const base::Context&)>;
base::Result<std::shared_ptr<cli::connector::daemon::ClosableGroupFactory>>
openHeadlessSessionFactory(const base::Context& ctx, const headlessFactoryInitializer& init);
base::Duration headlessNativeRetryDelay(int64_t attempt);
bool isPermanentHeadlessNativeOpenError(const base::Error& err);

using identityReader = std::function<base::Result<std::optional<api::Identity>>(
    const base::Context&, ::connector::share::NativeRuntime&, const api::Config&)>;
base::Error verifyNativeSessionOwner(const base::Context& ctx,
                                     ::connector::share::NativeRuntime& runtime,
                                     const api::Config& config, std::string_view owner,
                                     const identityReader& read);
base::Result<std::optional<api::Identity>> readNativeRegisteredIdentity(
    const base::Context& ctx, ::connector::share::NativeRuntime& runtime,
    const api::Config& config);
base::Error reauthorizeHeadlessResource(const base::Context& ctx,
                                        ::connector::share::NativeRuntime* runtime,
                                        const api::Config& config, const std::string& stateDir,
                                        cli::connector::state::LocalShare* share);
base::Error reconcileReauthorizedHeadlessShare(const base::Context& ctx,
                                               ::connector::share::NativeRuntime& runtime,
                                               const api::Config& config,
                                               const std::string& stateDir,
                                               cli::connector::state::LocalShare& share);

}  // namespace cli::cmd
