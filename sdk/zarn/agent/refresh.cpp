/*
 * Gives an already registered agent a fresh runtime by asking a hub for its assignment again.
 * RefreshAgentRuntime first builds and checks a configuration, so bad input fails before the setup
 * lock is requested. Under that lock, the registered state is loaded from the locked store and
 * passed with the configuration to renewCompletedAssignment, whose result goes back to the caller.
 */
#include "base/format.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/connect.h"
#include "sdk/zarn/agent/credential_recovery.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/store_continuity.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

// All three fields must be unset. A partly filled hub such as {"hub.zarn.example", 0, "x"} is not
// replaced by the deployment's; it goes on to the endpoint check and is refused there.
bool emptyHub(const HubBootstrap& hub) {
  return hub.Host.empty() && hub.Port == 0 && hub.ServerPublicKeyB64.empty();
}

}  // namespace

base::Result<agentRuntimeRefreshConfig> newAgentRuntimeRefreshConfig(
    const base::Context& ctx, const HubBootstrap& hub,
    const std::shared_ptr<AgentStateStore>& store,
    const std::vector<AgentRuntimeRefreshOptionPtr>& options, const base::env::Env& env) {
  if (base::Error err = validateContext(ctx, ErrInvalidRegisterConfig)) return std::unexpected(err);
  if (store == nullptr)
    return std::unexpected(
        base::Errorf("%w: state store must not be nil", ErrInvalidRegisterConfig));
  agentRuntimeRefreshConfig out;
  out.hub = hub;
  if (emptyHub(hub)) {
    base::Result<HubBootstrap> deployed = deploymentHub(env);
    if (!deployed)
      return std::unexpected(base::Errorf("%w: %w", ErrInvalidRegisterConfig, deployed.error()));
    out.hub = std::move(*deployed);
  }
  // Options write to the same config in order, so a later one can overwrite an earlier one; the
  // first error ends the build.
  for (const AgentRuntimeRefreshOptionPtr& opt : options) {
    if (!opt)
      return std::unexpected(base::Errorf("%w: nil runtime option", ErrInvalidRegisterConfig));
    if (base::Error err = opt->applyAgentRuntimeOption(out.cfg)) return std::unexpected(err);
  }
  // The endpoint itself is dropped: this call only checks the chosen hub while no lock is held.
  if (auto ep = nativeEndpoint(out.hub); !ep) {
    return std::unexpected(
        base::Errorf("%w: Hub trust root: %w", ErrInvalidRegisterConfig, ep.error()));
  }
  // The hub chosen above is the one asked, whatever an option set.
  out.cfg.hub = out.hub;
  // Reset with the hub, so that no error set by an option outlives the hub value it came with.
  out.cfg.hubErr = {};
  if (!out.cfg.httpClient) out.cfg.httpClient = defaultHTTPClient();
  return out;
}

base::Result<nativeRuntimeResult> refreshAgentRuntimeLocked(
    const base::Context& ctx, const HubBootstrap& hub,
    const std::shared_ptr<AgentStateStore>& lockedStore, nativeAgentRuntimeConfig& cfg) {
  cfg.continuityStore = lockedStore;
  // The config belongs to the caller and outlives this call, so the guard drops the locked store
  // on each return path, errors included.
  struct clearContinuity {
    nativeAgentRuntimeConfig& cfg;
    ~clearContinuity() { cfg.continuityStore = nullptr; }
  } clear{cfg};
  // Read under the lock, so the renewal starts from what the previous holder left in the store.
  base::Result<AgentState> state =
      loadCompletedRegisteredStateForRefresh(ctx, *lockedStore, ErrInvalidRegisterConfig);
  if (!state) return std::unexpected(state.error());
  return renewCompletedAssignment(cfg, ctx, hub, lockedStore, *state);
}

base::Result<nativeRuntimeResult> RefreshAgentRuntime(
    const base::Context& ctx, const HubBootstrap& hub, std::shared_ptr<AgentStateStore> store,
    const std::vector<AgentRuntimeRefreshOptionPtr>& options) {
  base::Result<agentRuntimeRefreshConfig> built =
      newAgentRuntimeRefreshConfig(ctx, hub, store, options);
  if (!built) return std::unexpected(built.error());
  agentRuntimeRefreshConfig& refresh = *built;
  const discardFunc<nativeRuntimeResult> discard = destroyNativeRuntimeResult;
  base::Result<nativeRuntimeResult> r = withAgentSetupLock<nativeRuntimeResult>(
      ctx, store, discard,
      [&](const base::Context& locked, const std::shared_ptr<AgentStateStore>& lockedStore) {
        return refreshAgentRuntimeLocked(locked, refresh.hub, lockedStore, refresh.cfg);
      });
  // Success therefore implies a binding, and callers can use it without a null check.
  if (r && r->binding == nullptr) {
    return std::unexpected(
        base::Errorf("%w: runtime transition returned nil", ErrInvalidRegisterConfig));
  }
  return r;
}

}  // namespace sdk::zarn
