// The registration state machine behind ConnectAgentRuntime: the dispatch over the saved stage,
// the stages and what each saves, the one bounded replacement of a refused activation, the
// agent identifier, and the assembly of the registered Client and the runtime binding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/registration.h"
#include "sdk/zarn/agent/runtime.h"

namespace sdk::zarn {

// Runs f when the scope ends.
template <class F>
struct onExit {
  F f;
  ~onExit() { f(); }
};
template <class F>
onExit(F) -> onExit<F>;

// The refresh a recovered credential still owes, around cause (cause itself when it says so).
base::Error refreshRequired(const std::string& agentID, base::Error cause);

struct AgentState;
class AgentStateStore;
struct nativeAgentRuntimeConfig;

// A saved agent id other than the requested one is refused.
base::Error reconcileNativeAgentIdentity(const AgentState* state, std::string_view requested);
// Reconciles, then the requested id replaces the record's, or an empty one is generated.
base::Error ensureNativeAgentIdentity(AgentState* state, std::string_view requested,
                                      const cryptoutil::RandomSource& random);
// "agent-" and 32 lower-case hexadecimal digits of 16 random bytes.
base::Result<std::string> generateDeviceID(const cryptoutil::RandomSource& random);

// The pending activation of a new assignment, its horizon anchored at the new ticket's expiry,
// or at a given anchor when it replaces a refused activation of the same episode.
base::Result<PendingAgentActivation> newPendingAgentActivation(
    const InitialAgentAssignment* initial, const AgentState* state, std::string_view hostname,
    std::string_view version, std::string_view enrollmentCredential);
base::Result<PendingAgentActivation> newPendingAgentActivationWithRecoveryAnchor(
    const InitialAgentAssignment* initial, const AgentState* state, std::string_view hostname,
    std::string_view version, std::string_view enrollmentCredential, const Timestamp& anchor);

// A completed record's assignment must be live at now.
base::Error validateAgentRuntimeMetadata(const AgentState* state, base::Time now,
                                         const base::Kind& kind);

// The Client and binding of a completed record; the record is cleared on every way out. The
// Result form attaches the hub renewal unless the settings ask for an offline open.
base::Result<nativeRuntimeResult> finishNativeRuntime(const std::shared_ptr<AgentStateStore>& store,
                                                      AgentState& state,
                                                      const nativeAgentRuntimeConfig& cfg);
base::Result<nativeRuntimeResult> finishNativeRuntimeResult(
    const std::shared_ptr<AgentStateStore>& store, AgentState& state,
    const nativeAgentRuntimeConfig& cfg);
// Wipes the binding's device key of a result nobody will receive.
void destroyNativeRuntimeResult(nativeRuntimeResult& result);

// The hub's mode "enroll" with the settings' UDP options, exchange tuning and continuity check.
base::Result<InitialAgentAssignment> fetchInitialAssignmentLifecycle(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx, const HubBootstrap& hub,
    std::string_view agentID, std::string_view enrollmentCredential, base::ByteSpan deviceKey);

// Under the setup lock: a completed record's assignment refreshed through the hub, saved when it
// changed, and the runtime handed out.
base::Result<nativeRuntimeResult> renewCompletedAssignment(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx, const HubBootstrap& hub,
    const std::shared_ptr<AgentStateStore>& lockedStore, AgentState& state);

}  // namespace sdk::zarn
