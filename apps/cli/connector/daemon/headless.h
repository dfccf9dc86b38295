// The headless half of the share daemon's start-up: a deployment that runs `zarn daemon run
// --headless-config` with no login and no publish before it. It reads the headless inputs,
// checks that the state directory belongs to the configured owner and share, opens the group
// factory with retries until it succeeds or fails for good, verifies the authenticated owner
// with the service, and re-authorises the configured resource each time the native runtime opens.
//
//   auto boot = loadHeadlessBootstrap(ctx, stateDir, configPath, credentialPath, clock);
//   auto factory = openHeadlessSessionFactory(ctx, [&](const base::Context& c) { ... });
//
// The waits and the service calls go through daemonOps() (operations.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "apps/cli/api/config.h"
#include "apps/cli/api/sharing.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "apps/cli/connector/state/inputs.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "connector/share/native_runtime.h"

namespace cli::local::daemon {

// Both are permanent for the retry loop of openHeadlessSessionFactory.
inline constexpr base::Kind ErrHeadlessOwnerVerification{
    "registered Connector owner verification failed"};
inline constexpr base::Kind ErrHeadlessResourceAuthorization{
    "headless Connector resource authorization failed"};

inline constexpr base::Kind ErrLocalSharingIdentity{
    "Zarn sharing response identity does not match local share"};

// The check every sharing answer of the service passes against the local share before anything
// local is written (the sharing commands use it too): the answer must be about this share, the
// same resource ID and CRID. Either missing is "Zarn sharing response is incomplete"; a mismatch
// is ErrLocalSharingIdentity and the share's CRID.
base::Error validateLocalSharing(const state::LocalShare* share, const api::Sharing* answer);

// The headless inputs: the configuration (none without --headless-config) and the one-time
// enrolment credential, read only when the device has no registered agent state yet. The caller
// wipes the credential after its single use.
struct headlessBootstrap {
  std::optional<state::HeadlessConfig> config;
  std::string credential;
};
base::Result<headlessBootstrap> loadHeadlessBootstrap(const base::Context& ctx,
                                                      const std::string& stateDir,
                                                      const std::string& configPath,
                                                      const std::string& credentialPath,
                                                      base::Clock& clock);

// The registry holds nothing, or exactly the configured share's resource; anything else asks for
// a dedicated state volume.
base::Error validateHeadlessRegistryOwnership(const base::Context& ctx,
                                              const state::LocalShareRegistry* registry,
                                              const state::LocalShare* share);

using headlessFactoryInitializer =
    std::function<base::Result<std::shared_ptr<ClosableGroupFactory>>(const base::Context&)>;
// Calls init until it gives a factory, a permanent error, or the context ends (its error joined
// to the last failure); waits headlessNativeRetryDelay(attempt) between attempts through
// daemonOps().sleepContext, warning "headless share daemon bootstrap failed; retrying".
base::Result<std::shared_ptr<ClosableGroupFactory>> openHeadlessSessionFactory(
    const base::Context& ctx, const headlessFactoryInitializer& init);
// 250 ms doubling per attempt up to 30 s; then d/2 plus daemonOps().randomUpTo(d/2).
base::Duration headlessNativeRetryDelay(int64_t attempt);
// The two kinds above, a permanent resource-resolve error, or a permanent native-open error.
bool isPermanentHeadlessNativeOpenError(const base::Error& err);

// The registered service client over the runtime's agent-state store.
base::Result<std::shared_ptr<api::Client>> registeredClientOver(
    const base::Context& ctx, connector::share::NativeRuntime& runtime, const api::Config& config);

using identityReader = std::function<base::Result<std::optional<api::Identity>>(
    const base::Context&, connector::share::NativeRuntime&, const api::Config&)>;
// The authenticated account owner must be owner (trimmed, not empty): otherwise
// ErrHeadlessOwnerVerification.
base::Error verifyNativeSessionOwner(const base::Context& ctx,
                                     connector::share::NativeRuntime& runtime,
                                     const api::Config& config, std::string_view owner,
                                     const identityReader& read);
// The identity of the registered client over the runtime's agent state.
base::Result<std::optional<api::Identity>> readNativeRegisteredIdentity(
    const base::Context& ctx, connector::share::NativeRuntime& runtime, const api::Config& config);
// Re-authorises the configured resource with the service and reconciles the share held in
// memory with the registry; failures of the resolution are ErrHeadlessResourceAuthorization.
base::Error reauthorizeHeadlessResource(const base::Context& ctx,
                                        connector::share::NativeRuntime* runtime,
                                        const api::Config& config, const std::string& stateDir,
                                        state::LocalShare* share);
// Takes the registry's newer state of the configured share, and turns a share the registry turned
// off back on when the service's authoritative answer says so. The registry's times come from
// config.Clock (the real clock when unset).
base::Error reconcileReauthorizedHeadlessShare(const base::Context& ctx,
                                               connector::share::NativeRuntime& runtime,
                                               const api::Config& config,
                                               const std::string& stateDir,
                                               state::LocalShare& share);

}  // namespace cli::local::daemon
