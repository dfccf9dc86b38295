/*
 * Guards the moves of an agent's assignment from one value to the next and carries out the
 * renewal. The basic rule sorts a pair into acceptable, broken continuity, or changed cell or
 * generation; the refresh rule then decides whether that last case may stand. Renewal runs under
 * the setup lock: it loads the saved state, returns early if the lease lasts long enough,
 * otherwise asks the hub, applies the refresh rule and saves a differing result before returning
 * it.
 */
#include "sdk/zarn/agent/assignment_continuity.h"

#include "base/format.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/store_continuity.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

std::string AgentAssignmentChangedError::Message() const {
  return "zarn: authoritative assignment changed cell or generation; explicit reassignment "
         "handling is required";
}

// Exposes the sentinel that ensureRefreshAssignmentContinuity matches with base::Is; without it a
// permitted reassignment would be returned as an error.
std::vector<base::Error> AgentAssignmentChangedError::Unwrap() const {
  return {base::Error(ErrCellReassignmentInProgress)};
}

base::Error ensureAssignmentContinuity(const AgentAssignment* previous,
                                       const AgentAssignment* current) {
  if (previous == nullptr || current == nullptr) {
    return base::Errorf("%w: assignment is missing", ErrAssignmentEndpointContinuity);
  }
  if (previous->CellID == current->CellID &&
      previous->AssignmentGeneration == current->AssignmentGeneration) {
    if (current->EndpointRevision < previous->EndpointRevision) {
      return base::Errorf("%w: endpoint revision regressed from %d to %d",
                          ErrAssignmentEndpointContinuity, previous->EndpointRevision,
                          current->EndpointRevision);
    }
    const NHPUDPEndpoint& a = previous->Endpoint;
    const NHPUDPEndpoint& b = current->Endpoint;
    // From revision 5 to 5 a new host, port or key is refused; from 5 to 6 it is accepted. The
    // lease is not compared, so it may change under an equal revision.
    if (current->EndpointRevision == previous->EndpointRevision &&
        (a.Host != b.Host || a.Port != b.Port || a.ServerPublicKeyB64 != b.ServerPublicKeyB64)) {
      return base::Errorf("%w: endpoint changed without a revision advance",
                          ErrAssignmentEndpointContinuity);
    }
    return {};
  }
  auto e = std::make_shared<AgentAssignmentChangedError>();
  // Both assignments are copied, so the error stays valid after the caller's objects are gone.
  e->Previous = *previous;
  e->Current = *current;
  return base::Error(std::move(e));
}

base::Error ensureRefreshAssignmentContinuity(const AgentAssignment* previous,
                                              const AgentAssignment* current,
                                              bool reassignmentPermitted) {
  base::Error err = ensureAssignmentContinuity(previous, current);
  // Success and all other failures leave here unchanged. A match also proves both pointers
  // non-null, because a missing assignment yields a different error kind.
  if (!reassignmentPermitted || !base::Is(err, ErrCellReassignmentInProgress)) return err;
  // Generation 3 to 4 is accepted, with or without a new cell. Another cell still at 3, or a step
  // back to 2, is refused.
  if (current->AssignmentGeneration > previous->AssignmentGeneration) return {};
  return invalidAssignmentResponse("refresh reassignment generation must advance");
}

base::Result<assignmentEndpoint> assignmentNativeEndpoint(const AgentAssignment* a) {
  if (a == nullptr)
    return std::unexpected(base::Errorf("%w: assignment is nil", ErrAssignmentResponseInvalid));
  auto key = decodeAssignmentServerPublicKey(a->Endpoint.ServerPublicKeyB64);
  if (!key) return std::unexpected(key.error());
  assignmentEndpoint ep;
  ep.host = a->Endpoint.Host;
  // Narrows a 64-bit port without a range check, so the assignment should already have passed
  // validatePersistedAgentAssignment, which admits only kAgentEndpointPort.
  ep.port = static_cast<int>(a->Endpoint.Port);
  ep.serverPublicKey = *key;
  return ep;
}

base::Result<AgentAssignment> refreshAssignmentLifecycle(const nativeAgentRuntimeConfig& cfg,
                                                         const base::Context& ctx,
                                                         const HubBootstrap& hub,
                                                         std::string_view agentID,
                                                         base::ByteSpan deviceKey) {
  // The callback holds this pointer rather than a copy, so cfg must stay alive for as long as the
  // callback can run.
  const nativeAgentRuntimeConfig* settings = &cfg;
  return refreshAgentAssignment(
      ctx, hub, agentID, [settings] { return validateStateContinuity(settings); },
      cfg.assignmentOptions, cfg.udpOptions(deviceKey), cfg.clock);
}

base::Result<AgentAssignment> renewSessionAssignment(const nativeAgentRuntimeConfig& cfg,
                                                     const base::Context& ctx,
                                                     const HubBootstrap& hub,
                                                     std::shared_ptr<AgentStateStore> store,
                                                     std::string_view agentID,
                                                     base::ByteSpan deviceKey, base::Time now) {
  return withAgentSetupLock<AgentAssignment>(
      ctx, std::move(store), nullptr,
      [&](const base::Context& locked,
          const std::shared_ptr<AgentStateStore>& lockedStore) -> base::Result<AgentAssignment> {
        // State is loaded inside the lock, so a renewal saved by another holder beforehand is seen
        // and can be reused.
        base::Result<AgentState> state =
            loadCompletedRegisteredState(locked, *lockedStore, ErrInvalidRegisterConfig);
        if (!state) return std::unexpected(state.error());
        // The record's secrets are wiped when it goes.
        if (state->AgentID != agentID) {
          return std::unexpected(base::Errorf("%w: persisted agent id changed under a held binding",
                                              ErrInvalidRegisterConfig));
        }
        if (!state->Assignment) {
          return std::unexpected(
              base::Errorf("%w: completed state has no assignment", ErrInvalidRegisterConfig));
        }
        // The comparison is strict: a lease ending 301 seconds after now is kept, one ending
        // exactly 300 seconds after it is refreshed.
        if (now.Add(kSessionAssignmentRenewalMargin)
                .Before(state->Assignment->LeaseExpiresAt.Instant)) {
          return *state->Assignment;
        }
        nativeAgentRuntimeConfig settings = cfg;
        // The caller's settings are const, so a copy is pointed at the store handed over under the
        // lock, for use by the refresh's continuity check.
        settings.continuityStore = lockedStore;
        base::Result<AgentAssignment> fresh =
            refreshAssignmentLifecycle(settings, locked, hub, state->AgentID, deviceKey);
        if (!fresh) return std::unexpected(fresh.error());
        // Pinning forbids reassignment: a changed cell or generation then returns
        // AgentAssignmentChangedError, and the saved state stays as it was.
        if (base::Error err = ensureRefreshAssignmentContinuity(&*state->Assignment, &*fresh,
                                                                !cfg.pinAssignment)) {
          return std::unexpected(err);
        }
        if (!sameAgentAssignment(&*state->Assignment, &*fresh)) {
          // Works on a clone so the other fields carry over. If saving fails, the fresh assignment
          // is withheld, and the caller never proceeds on one that the store did not accept.
          AgentState next = state->clone();
          next.Assignment = *fresh;
          next.SchemaVersion = kAgentStateSchemaVersion;
          if (base::Error err = lockedStore->SaveAgentState(locked, next)) {
            return std::unexpected(
                base::Errorf("%w: save renewed assignment: %w", ErrAgentBindingPersistence, err));
          }
        }
        return *fresh;
      });
}

}  // namespace sdk::zarn
