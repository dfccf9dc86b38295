// The settings of credential recovery and runtime refresh, and the step both share: clearing the
// flag that a recovered credential leaves until its assignment refresh has completed.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

struct AgentState;
class AgentStateStore;

// The record of one recovery call: the defaults, the options in order, then the required hub.
base::Result<nativeAgentRuntimeConfig> newNativeAgentCredentialRecoveryConfig(
    const std::vector<AgentRuntimeRecoveryOptionPtr>& options);

// The record of one refresh call and the hub it asks: the hub argument, or the deployment's
// (from env) when every field of the argument is empty; no option replaces it.
struct agentRuntimeRefreshConfig {
  nativeAgentRuntimeConfig cfg;
  HubBootstrap hub;
};
base::Result<agentRuntimeRefreshConfig> newAgentRuntimeRefreshConfig(
    const base::Context& ctx, const HubBootstrap& hub,
    const std::shared_ptr<AgentStateStore>& store,
    const std::vector<AgentRuntimeRefreshOptionPtr>& options,
    const base::env::Env& env = base::env::Process());

// Under the setup lock: loads the completed state and renews its assignment through hub.
base::Result<nativeRuntimeResult> refreshAgentRuntimeLocked(
    const base::Context& ctx, const HubBootstrap& hub,
    const std::shared_ptr<AgentStateStore>& lockedStore, nativeAgentRuntimeConfig& cfg);

// The runtime of a completed state. With the post-recovery refresh flag set, the flag is cleared
// durably after the result is built; a failure then destroys the result and is reported as
// CredentialRecoveredAssignmentRefreshRequiredError. state is cleared on every way out.
base::Result<nativeRuntimeResult> finishCredentialRecoveryRefresh(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
    const std::shared_ptr<AgentStateStore>& store, AgentState& state);

}  // namespace sdk::zarn
