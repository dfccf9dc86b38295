/*
 * Opens an agent runtime from a state store and registers the agent first if the saved record is
 * not complete. ConnectAgentRuntime serves a completed record with a live lease without the setup
 * lock; otherwise registerLocked reads the record again under the lock and renews, hands out or
 * enrolls according to its stage. Enrollment takes the record from identity through pending
 * activation and pending completion to completed, and saves each stage before the exchange that
 * relies on it, so an interrupted run can resume. finishNativeRuntimeResult builds the client and
 * binding and clears the state passed to it.
 */
#include "sdk/zarn/agent/connect.h"

#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/cell_registration.h"
#include "sdk/zarn/agent/completion.h"
#include "sdk/zarn/agent/credential_recovery.h"
#include "sdk/zarn/agent/device_credential.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agent/recovery_boundary.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agent/store_client.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/store_continuity.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

// A save of the whole record, schema version set.
base::Error saveState(const base::Context& ctx, AgentStateStore& store, AgentState& next) {
  // Written into the caller's own record even if the save then fails. Callers that must keep the
  // old record on failure pass a clone.
  next.SchemaVersion = kAgentStateSchemaVersion;
  return store.SaveAgentState(ctx, next);
}

// The record when one is saved; none when the store has nothing.
base::Result<std::optional<AgentState>> loadNativeAgentStateIfPresent(const base::Context& ctx,
                                                                      AgentStateStore& store) {
  base::Result<AgentState> state = store.LoadAgentState(ctx);
  if (!state) {
    // An empty store is a successful result without a value, so ConnectAgentRuntime can tell it
    // from a store that could not be read.
    if (base::Is(state.error(), ErrAgentStateNotFound)) return std::optional<AgentState>();
    return std::unexpected(
        base::Errorf("%w: load agent state: %w", ErrInvalidRegisterConfig, state.error()));
  }
  if (base::Error err = prepareLoadedAgentState(&*state, ErrInvalidRegisterConfig))
    return std::unexpected(err);
  return std::optional<AgentState>(std::move(*state));
}

// completePending sets the credential, its identifier and RegisteredAt in one save. A record still
// on the enrollment path that has either of the first two is therefore corrupt and must not be
// continued.
base::Error validateIncompleteNativeState(const AgentState* state) {
  if (state == nullptr) return base::Errorf("%w: agent state is nil", ErrAgentStateCorrupt);
  if (!state->DeviceAPIKey.empty() || !state->DeviceAPIKeyID.empty()) {
    return base::Errorf(
        "%w: incomplete native runtime state must not contain a completed device credential or "
        "credential id",
        ErrAgentStateCorrupt);
  }
  return {};
}

// Migrates a legacy pending activation to a horizon and refuses a resumed step past its horizon.
base::Error preparePendingRecovery(const base::Context& ctx, const nativeAgentRuntimeConfig& cfg,
                                   AgentStateStore& store, AgentState* state) {
  if (state == nullptr)
    return base::Errorf("%w: pending recovery state is nil", ErrAgentStateCorrupt);
  // A zero horizon marks the legacy form. The activation's own ticket expiry becomes the anchor,
  // and the horizon is computed from it.
  if (state->PendingActivation && state->PendingActivation->RecoveryExpiresAt.IsZero()) {
    AgentState next = state->clone();
    PendingAgentActivation& p = *next.PendingActivation;
    p.RecoveryAnchorTicketExpiresAt = p.AssignmentTicketExpiresAt;
    auto horizon = agentRecoveryDeadline(p.RecoveryAnchorTicketExpiresAt);
    if (horizon) p.RecoveryExpiresAt = *horizon;
    next.SchemaVersion = kAgentStateSchemaVersion;
    // The schema version has to be set before this call, which validates the fields against it. A
    // failure to compute the horizon takes the same error path as a failed validation.
    base::Error err = horizon ? validateRecoveryDeadlineFields(
                                    p.RecoveryAnchorTicketExpiresAt, p.RecoveryExpiresAt,
                                    next.SchemaVersion, kAgentRecoveryPhaseActivation)
                              : horizon.error();
    if (err) {
      return base::Errorf("%w: validate migrated pending activation recovery deadline: %w",
                          ErrInvalidRegisterConfig, err);
    }
    // The clone is saved first and replaces *state only afterwards, so after a failed save the
    // caller still holds the record as it was loaded.
    if (base::Error saved = saveState(ctx, store, next)) {
      return base::Errorf("%w: migrate legacy pending activation recovery deadline: %w",
                          ErrAgentBindingPersistence, saved);
    }
    *state = std::move(next);
  }
  // Unlike an activation, a pending completion without a horizon is not migrated. The caller gets
  // an error with the phase and schema version, and this branch writes nothing.
  if (state->PendingCompletion && state->PendingCompletion->RecoveryExpiresAt.IsZero()) {
    auto e = std::make_shared<AgentRecoveryMigrationRequiredError>();
    e->Phase = std::string(kAgentRecoveryPhaseCompletion);
    e->SchemaVersion = state->SchemaVersion;
    return base::Error(std::move(e));
  }
  if (state->PendingActivation || state->PendingCompletion) {
    // Built only to see whether it can be; the object is dropped. Later steps get their own
    // boundary through boundedRecovery.
    auto boundary = newAgentRecoveryBoundary(state, cfg.clock);
    if (!boundary) return boundary.error();
  }
  return {};
}

// After an accepted REG: the candidate credential is saved as the pending completion.
base::Error transitionPendingActivation(const nativeAgentRuntimeConfig& cfg,
                                        const base::Context& ctx, AgentStateStore& store,
                                        AgentState& state) {
  if (!state.PendingActivation || !state.Assignment) {
    return base::Errorf("%w: authenticated RAK requires pending activation and assignment",
                        ErrAgentStateCorrupt);
  }
  // The credential is generated once and saved before it is sent to the cell. A resumed run
  // therefore presents the same candidate again.
  base::Result<std::string> candidate = generateDeviceCredential(cfg);
  if (!candidate) return candidate.error();
  AgentState next = state.clone();
  // Refers to the activation in state, not the one in next, so it stays valid when
  // next.PendingActivation is reset below.
  const PendingAgentActivation& p = *state.PendingActivation;
  PendingAgentCompletion c;
  c.DeviceAPIKey = std::move(*candidate);
  c.CellID = state.Assignment->CellID;
  c.AssignmentGeneration = state.Assignment->AssignmentGeneration;
  // Anchor and horizon are copied, not computed anew, so the completion gets only the time that
  // the activation has left.
  c.RecoveryAnchorTicketExpiresAt = p.RecoveryAnchorTicketExpiresAt;
  c.RecoveryExpiresAt = p.RecoveryExpiresAt;
  next.PendingCompletion = std::move(c);
  next.EnrollmentCredentialKind = p.Registration.KeyKind;
  // The activation is removed in the same save that adds the completion, so this step does not
  // leave both pending in one record.
  next.PendingActivation.reset();
  // After a failed save it is unknown whether the store holds the pending activation or the
  // pending completion. The special error tells the caller to reload before going on, and state
  // keeps the activation.
  if (base::Error err = saveState(ctx, store, next)) {
    auto e = std::make_shared<AgentCompletionCandidatePersistenceError>();
    e->AgentID = state.AgentID;
    e->Cause = err;
    return base::Error(std::move(e));
  }
  state = std::move(next);
  return {};
}

// A new assignment from the hub, its registration credential and the pending activation, saved
// before REG. Returns the registration credential.
base::Result<std::string> persistFreshPendingActivation(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx, AgentStateStore& store,
    std::string_view credential, AgentState& state, base::ByteSpan deviceKey) {
  // Set only when an earlier activation is being replaced. The replacement then has to finish
  // within the horizon of that activation; a first activation has no horizon yet and runs under
  // the caller's context.
  std::optional<boundedRecoveryStep> step;
  if (state.PendingActivation) {
    auto s = boundedRecovery(ctx, &state, cfg.clock);
    if (!s) return std::unexpected(s.error());
    step = std::move(*s);
  }
  onExit release{[&] {
    if (step) step->cancel();
  }};
  const base::Context& use = step ? step->ctx : ctx;
  auto mapped = [&](const base::Error& err) {
    return step ? step->boundary->mapError(ctx, step->ctx, err) : err;
  };
  auto checkBoundary = [&]() { return step ? step->boundary->check() : base::Error(); };

  auto hub = cfg.requireHub();
  if (!hub) return std::unexpected(hub.error());
  base::Result<InitialAgentAssignment> initial =
      fetchInitialAssignmentLifecycle(cfg, use, *cfg.hub, state.AgentID, credential, deviceKey);
  if (!initial) return std::unexpected(mapped(initial.error()));
  // The hub exchange takes time, so the horizon is tested again before its result is used.
  if (base::Error err = checkBoundary()) return std::unexpected(err);
  // The policy on key kinds is applied before a registration credential is obtained for this
  // assignment.
  if (base::Error err = cfg.requireAllowedRegistrationKeyKind(initial->Registration.KeyKind)) {
    return std::unexpected(err);
  }
  AgentState next = state.clone();
  // The new assignment goes into the clone first, because both registrationCredential and the
  // constructor of the pending activation read it from there.
  next.Assignment = initial->Assignment;
  next.SchemaVersion = kAgentStateSchemaVersion;
  base::Result<std::string> regCredential =
      registrationCredential(cfg, use, next, *initial, credential, deviceKey);
  if (!regCredential) return std::unexpected(mapped(regCredential.error()));
  // A replacement keeps the first ticket's expiry as its anchor. If the first ticket expires at
  // 12:00 and the new one at 12:30, the horizon is still computed from 12:00, so replacing a
  // ticket does not extend recovery.
  base::Result<PendingAgentActivation> pending =
      step ? newPendingAgentActivationWithRecoveryAnchor(
                 &*initial, &next, cfg.hostname, cfg.version, credential,
                 state.PendingActivation->RecoveryAnchorTicketExpiresAt)
           : newPendingAgentActivation(&*initial, &next, cfg.hostname, cfg.version, credential);
  // The horizon is tested once more just before the save; if building the activation failed, that
  // error is used instead.
  base::Error err = pending ? checkBoundary() : pending.error();
  if (!err) {
    next.PendingActivation = std::move(*pending);
    if (base::Error saved = saveState(use, store, next)) {
      err = base::Errorf("%w: save pending assigned-cell activation before REG: %w",
                         ErrAgentBindingPersistence, saved);
    }
  }
  if (err) {
    // From the moment the registration credential exists, a failure must erase it; only the
    // successful return hands it on.
    base::WipeString(*regCredential);
    return std::unexpected(err);
  }
  // The caller's record moves forward only after the store has accepted it, so REG works on an
  // activation that is already saved.
  state = std::move(next);
  return regCredential;
}

// REG for the saved or a fresh pending activation, with one replacement of a refused ticket or
// code, then the completion and the hand-out.
base::Result<nativeRuntimeResult> activateAndComplete(const nativeAgentRuntimeConfig& cfg,
                                                      const base::Context& ctx,
                                                      const std::shared_ptr<AgentStateStore>& store,
                                                      std::string_view credential,
                                                      AgentState& state, base::ByteSpan deviceKey) {
  // A record with a pending activation is resumed with its saved ticket. Only without one does the
  // first pass ask the hub for an assignment.
  bool fresh = !state.PendingActivation;
  // Limits the loop to two passes. If the first REG is refused with a verdict that permits
  // replacement, the second pass uses a new ticket; a refusal there is returned.
  bool replaced = false;
  for (;;) {
    std::string regCredential;
    // Declared inside the loop, so the credential is erased at the end of a pass too, including
    // the one that ends in continue.
    onExit wipe{[&] { base::WipeString(regCredential); }};
    base::Error credErr;
    std::optional<boundedRecoveryStep> step;
    if (fresh) {
      base::Result<std::string> r =
          persistFreshPendingActivation(cfg, ctx, *store, credential, state, deviceKey);
      if (!r) return std::unexpected(r.error());
      regCredential = std::move(*r);
      // A moved-from string may still hold its old characters, for instance when it was short
      // enough to be stored inline, so it is wiped separately.
      base::WipeString(*r);
      // The boundary can be built only now, because it takes its horizon from the activation that
      // was just saved into state.
      auto s = boundedRecovery(ctx, &state, cfg.clock);
      if (!s) return std::unexpected(s.error());
      step = std::move(*s);
    } else {
      // On a resumed activation the boundary comes first, so that obtaining the credential is
      // already limited by its horizon.
      auto s = boundedRecovery(ctx, &state, cfg.clock);
      if (!s) return std::unexpected(s.error());
      step = std::move(*s);
      base::Result<std::string> r =
          pendingRegistrationCredential(cfg, step->ctx, state, credential);
      if (r) {
        regCredential = std::move(*r);
        base::WipeString(*r);
      } else {
        // Kept for later, so that the horizon check below comes first: if the horizon has passed,
        // that is reported and not this error.
        credErr = r.error();
      }
    }
    onExit release{[&] { step->cancel(); }};
    if (base::Error err = step->boundary->check()) return std::unexpected(err);
    if (credErr) return std::unexpected(step->boundary->mapError(ctx, step->ctx, credErr));

    base::Error regErr = registerPendingActivation(cfg, step->ctx, state, regCredential, deviceKey);
    // Tested even when REG succeeded. A registration accepted after the horizon is not carried on
    // to the completion stage.
    if (base::Error err = step->boundary->check()) return std::unexpected(err);
    if (regErr) {
      regErr = step->boundary->mapError(ctx, step->ctx, regErr);
      // The next pass must fetch a new assignment. state still holds the refused activation, and
      // that is what makes persistFreshPendingActivation keep its horizon and anchor.
      fresh = true;
      if (!replaced && registrationVerdictPermitsReplacement(regErr)) {
        replaced = true;
        continue;
      }
      return std::unexpected(regErr);
    }
    // Follows the accepted REG directly; until this save is done, the store still shows the
    // activation as pending.
    if (base::Error err = transitionPendingActivation(cfg, step->ctx, *store, state)) {
      return std::unexpected(step->boundary->mapError(ctx, step->ctx, err));
    }
    break;
  }
  // Gets the caller's context and not the step's, because completePending derives its own bounded
  // context from the record.
  if (base::Error err = completePending(cfg, ctx, *store, state, deviceKey))
    return std::unexpected(err);
  return finishNativeRuntimeResult(store, state, cfg);
}

// The enrolment path of a record that is not completed.
base::Result<nativeRuntimeResult> enrollLocked(const nativeAgentRuntimeConfig& cfg,
                                               const base::Context& ctx,
                                               const std::shared_ptr<AgentStateStore>& store,
                                               AgentState& state) {
  if (base::Error err = cfg.requireOTPProviderForPolicy()) return std::unexpected(err);
  if (base::Error err = validateIncompleteNativeState(&state)) return std::unexpected(err);
  // A record with progress already has an identity, which must agree with the configured one. For
  // a record without progress, ensureNativeAgentIdentity makes the same check below.
  if (state.hasProgress()) {
    if (base::Error err = reconcileNativeAgentIdentity(&state, cfg.agentID))
      return std::unexpected(err);
  }
  // Comes before the pending stages are used, so that the code below finds a horizon in each stage
  // that is still pending.
  if (base::Error err = preparePendingRecovery(ctx, cfg, *store, &state))
    return std::unexpected(err);
  base::Result<base::SecretBytes> key = decodeRuntimePrivateKey(state, ErrInvalidRegisterConfig);
  if (!key) return std::unexpected(key.error());

  // This branch comes before the enrollment credential is looked at, so a pending completion can
  // be resumed without one.
  if (state.PendingCompletion) {
    if (!state.Assignment) {
      return std::unexpected(
          base::Errorf("%w: pending completion has no assignment", ErrAgentStateCorrupt));
    }
    if (base::Error err = completePending(cfg, ctx, *store, state, key->span()))
      return std::unexpected(err);
    // The lease may have run out between the assignment and a late resume. The record is complete
    // by now, so it takes the renewal path of a registered agent.
    if (assignmentLeaseExpired(&*state.Assignment, cfg.clock->Now())) {
      auto hub = cfg.requireHub();
      if (!hub) return std::unexpected(hub.error());
      return renewCompletedAssignment(cfg, ctx, *cfg.hub, store, state);
    }
    return finishNativeRuntimeResult(store, state, cfg);
  }

  // A fixed credential is validated before the identity is saved or the hub is contacted. One from
  // a provider can be validated only after the provider has been called below.
  if (!cfg.enrollCredentialProvider) {
    if (base::Error err = validateRecoverableEnrollmentCredential(cfg.enrollCredential))
      return std::unexpected(err);
  }
  // A missing hub is reported before anything new is saved. A pending activation can go on without
  // one, since its assignment is already in the record.
  if (!state.PendingActivation) {
    auto hub = cfg.requireHub();
    if (!hub) return std::unexpected(hub.error());
  }
  // The identity is saved before the provider or the hub sees it, so a run that stops after this
  // point resumes under the same agent id.
  if (!state.hasProgress()) {
    if (base::Error err = ensureNativeAgentIdentity(&state, cfg.agentID, cfg.random))
      return std::unexpected(err);
    if (base::Error err = saveState(ctx, *store, state)) {
      return std::unexpected(
          base::Errorf("%w: save initial native identity: %w", ErrAgentBindingPersistence, err));
    }
  }
  std::string credential = cfg.enrollCredential;
  // Covers the working copy on each return, whether it came from the configuration or from the
  // provider.
  onExit wipe{[&] { base::WipeString(credential); }};
  if (cfg.enrollCredentialProvider) {
    // The last field tells the provider whether an activation is already pending, in which case
    // the credential is for resuming it.
    AgentEnrollmentCredentialRequest req{state.AgentID, state.PublicKeyB64,
                                         state.PendingActivation.has_value()};
    base::Result<std::string> got = cfg.enrollCredentialProvider(ctx, req);
    if (!got)
      return std::unexpected(base::Errorf("zarn: enrollment credential provider: %w", got.error()));
    credential = std::move(*got);
    base::WipeString(*got);
    if (base::Error err = validateRecoverableEnrollmentCredential(credential))
      return std::unexpected(err);
  }
  return activateAndComplete(cfg, ctx, store, credential, state, key->span());
}

// The dispatch over the saved stage, under the setup lock.
base::Result<nativeRuntimeResult> registerLocked(nativeAgentRuntimeConfig& cfg,
                                                 const base::Context& ctx,
                                                 const std::shared_ptr<AgentStateStore>& store) {
  // Makes the locked store reachable through cfg for the continuity check in the hub exchange. It
  // is cleared on every return so that cfg does not hold on to the store after the lock is
  // released.
  cfg.continuityStore = store;
  onExit clear{[&] { cfg.continuityStore = nullptr; }};
  // The record is read again even though ConnectAgentRuntime has just loaded it, because another
  // holder of the lock may have changed it in the meantime.
  base::Result<AgentState> state =
      loadOrCreateAgentState(ctx, store.get(), ErrInvalidRegisterConfig);
  if (!state) return std::unexpected(state.error());
  onExit wipe{[&] { clearOwnedAgentState(*state); }};

  // RegisteredAt is what marks a record as completed; the checks after this block deal only with
  // unfinished ones.
  if (state->RegisteredAt) {
    // Tested before the lease, so a record whose refresh after credential recovery is unfinished
    // is neither renewed nor handed out here.
    if (state->CredentialRecoveryRefreshRequired) {
      return std::unexpected(refreshRequired(
          state->AgentID, base::Errorf("%w: durable post-recovery assignment refresh is incomplete",
                                       ErrInvalidRegisterConfig)));
    }
    if (state->Assignment && assignmentLeaseExpired(&*state->Assignment, cfg.clock->Now())) {
      auto hub = cfg.requireHub();
      if (!hub) return std::unexpected(hub.error());
      return renewCompletedAssignment(cfg, ctx, *cfg.hub, store, *state);
    }
    return finishNativeRuntimeResult(store, *state, cfg);
  }
  // Enrollment starts if there is something to resume or the caller has configured a means to
  // enroll. With neither, an empty or unused store ends in the error below, which also matches
  // ErrAgentStateNotFound.
  if (state->PendingActivation || state->PendingCompletion || cfg.enrollCredentialSet ||
      cfg.enrollCredentialProvider || cfg.otpProvider) {
    return enrollLocked(cfg, ctx, store, *state);
  }
  return std::unexpected(
      base::Errorf("%w: nothing is registered in this state store and no enrollment credential or "
                   "OTP provider is configured; "
                   "enroll out of band (an installer) and reuse its store, or pass "
                   "WithAgentRuntimeEnrollmentCredential or "
                   "WithAgentRuntimeEnrollmentCredentialProvider — with "
                   "WithAgentRuntimeOTPProvider for the default account "
                   "one-time-code enrollment: %w",
                   ErrInvalidRegisterConfig, ErrAgentStateNotFound));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry

base::Result<nativeRuntimeResult> ConnectAgentRuntime(
    const base::Context& ctx, std::shared_ptr<AgentStateStore> store,
    const std::vector<AgentRuntimeRegistrationOptionPtr>& options) {
  if (base::Error err = validateContext(ctx, ErrInvalidRegisterConfig)) return std::unexpected(err);
  if (store == nullptr)
    return std::unexpected(
        base::Errorf("%w: state store must not be nil", ErrInvalidRegisterConfig));
  base::Result<nativeAgentRuntimeConfig> built = newNativeAgentRuntimeConfig(options);
  if (!built) return std::unexpected(built.error());
  nativeAgentRuntimeConfig& cfg = *built;
  // Passed to both wrappers as the way to dispose of a result, so the binding is destroyed along
  // with it.
  const discardFunc<nativeRuntimeResult> discard = destroyNativeRuntimeResult;
  return withAgentStoreContinuity<nativeRuntimeResult>(
      store, discard,
      [&](const std::shared_ptr<AgentStateStore>& retained) -> base::Result<nativeRuntimeResult> {
        auto loaded = loadNativeAgentStateIfPresent(ctx, *retained);
        if (!loaded) return std::unexpected(loaded.error());
        std::optional<AgentState>& state = *loaded;
        // Runs after finishNativeRuntime may already have cleared the same record, so
        // clearOwnedAgentState has to accept a record that is already cleared.
        onExit wipe{[&] {
          if (state) clearOwnedAgentState(*state);
        }};
        // The quick path needs all three: completed, assigned and with a live lease. It writes
        // nothing here and needs no lock.
        if (state && state->RegisteredAt && state->Assignment &&
            !assignmentLeaseExpired(&*state->Assignment, cfg.clock->Now())) {
          return finishNativeRuntimeResult(retained, *state, cfg);
        }
        // Offline opening ends here in either case and reaches neither the lock nor the hub. A
        // record that is incomplete or has an expired lease still has to pass the checks in
        // finishNativeRuntime.
        if (cfg.offlineOpen) {
          if (state) return finishNativeRuntimeResult(retained, *state, cfg);
          return std::unexpected(
              base::Errorf("%w: offline open requires an existing completed registration: %w",
                           ErrInvalidRegisterConfig, ErrAgentStateNotFound));
        }
        return withAgentSetupLock<nativeRuntimeResult>(
            ctx, retained, discard,
            [&](const base::Context& locked, const std::shared_ptr<AgentStateStore>& lockedStore) {
              return registerLocked(cfg, locked, lockedStore);
            });
      });
}

// ---------------------------------------------------------------------------------------------
// Identity

base::Error reconcileNativeAgentIdentity(const AgentState* state, std::string_view requested) {
  // Only two identifiers that are both set and differ are a conflict. A saved "a" agrees with a
  // request for "a" or with no request, and a request for "b" is accepted while nothing is saved.
  if (state == nullptr) return base::Errorf("%w: agent state is nil", ErrInvalidRegisterConfig);
  if (!requested.empty() && !state->AgentID.empty() && state->AgentID != requested) {
    return base::Errorf("%w: saved agent id %q does not match requested agent id %q",
                        ErrInvalidRegisterConfig, state->AgentID, requested);
  }
  return {};
}

base::Error ensureNativeAgentIdentity(AgentState* state, std::string_view requested,
                                      const cryptoutil::RandomSource& random) {
  // After this check, a requested identifier either equals the saved one or meets an empty field,
  // so the assignment below cannot replace a different identity.
  if (base::Error err = reconcileNativeAgentIdentity(state, requested)) return err;
  if (!requested.empty()) {
    state->AgentID = std::string(requested);
    return {};
  }
  if (!state->AgentID.empty()) return {};
  base::Result<std::string> id = generateDeviceID(random);
  if (!id) return base::Errorf("%w: generate agent id: %w", ErrInvalidRegisterConfig, id.error());
  state->AgentID = std::move(*id);
  return {};
}

base::Result<std::string> generateDeviceID(const cryptoutil::RandomSource& random) {
  // Sixteen random bytes become 32 hex digits, which gives 38 characters with the prefix. An unset
  // source falls back to the system's.
  base::Result<base::SecretBytes> raw =
      cryptoutil::RandomBytes(random ? random : cryptoutil::SystemRandom(), 16);
  if (!raw) return std::unexpected(base::Errorf("zarn: generate agent id: %w", raw.error()));
  return "agent-" + base::EncodeHex(raw->span());
}

// ---------------------------------------------------------------------------------------------
// Pending activations

base::Result<PendingAgentActivation> newPendingAgentActivation(
    const InitialAgentAssignment* initial, const AgentState* state, std::string_view hostname,
    std::string_view version, std::string_view enrollmentCredential) {
  // Checked here as well as in the function called below, because the ticket expiry is read from
  // initial before that call.
  if (initial == nullptr) {
    return std::unexpected(base::Errorf("%w: pending activation requires initial assignment",
                                        ErrInvalidRegisterConfig));
  }
  return newPendingAgentActivationWithRecoveryAnchor(
      initial, state, hostname, version, enrollmentCredential, initial->AssignmentTicketExpiresAt);
}

// The anchor is separate from the ticket so that a replacement ticket can carry the anchor of the
// activation it replaces.
base::Result<PendingAgentActivation> newPendingAgentActivationWithRecoveryAnchor(
    const InitialAgentAssignment* initial, const AgentState* state, std::string_view hostname,
    std::string_view version, std::string_view enrollmentCredential, const Timestamp& anchor) {
  if (initial == nullptr || state == nullptr || !state->Assignment) {
    return std::unexpected(base::Errorf(
        "%w: pending activation requires initial assignment and state", ErrInvalidRegisterConfig));
  }
  // The caller must have put the new assignment into the state already. This prevents a ticket
  // from being saved next to an assignment it was not issued with.
  if (!sameAgentAssignment(&*state->Assignment, &initial->Assignment)) {
    return std::unexpected(
        base::Errorf("%w: pending activation state assignment does not match initial assignment",
                     ErrInvalidRegisterConfig));
  }
  PendingAgentActivation p;
  p.AssignmentTicket = initial->AssignmentTicket;
  p.AssignmentTicketExpiresAt = initial->AssignmentTicketExpiresAt;
  p.RecoveryAnchorTicketExpiresAt = anchor;
  p.AgentID = state->AgentID;
  p.AgentPublicKeyB64 = state->PublicKeyB64;
  p.Assignment = *state->Assignment;
  p.Registration = initial->Registration;
  p.Hostname = std::string(hostname);
  p.AgentVersion = std::string(version);
  // The activation records a fingerprint of the enrollment credential and not the credential
  // itself, which the caller must supply again to resume.
  p.EnrollmentCredentialFingerprintB64 = enrollmentCredentialFingerprint(enrollmentCredential);
  auto horizon = agentRecoveryDeadline(anchor);
  if (!horizon) {
    return std::unexpected(base::Errorf("%w: construct pending activation recovery deadline: %w",
                                        ErrInvalidRegisterConfig, horizon.error()));
  }
  p.RecoveryExpiresAt = *horizon;
  // Validates the finished activation against its state, so a record that could not be resumed is
  // refused before it is saved.
  if (base::Error err = validatePendingAgentActivation(&p, state)) {
    return std::unexpected(
        base::Errorf("%w: construct pending activation: %w", ErrInvalidRegisterConfig, err));
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Hand-out

base::Error validateAgentRuntimeMetadata(const AgentState* state, base::Time now,
                                         const base::Kind& kind) {
  // The caller chooses the kind that wraps each error, which lets different operations report the
  // same fault as their own.
  if (state == nullptr || !state->Assignment) {
    return base::Errorf("%w: agent runtime state missing native assignment", kind);
  }
  if (base::Error err = validateAgentAssignmentAt(&*state->Assignment, now)) {
    return base::Errorf("%w: agent runtime assignment: %w", kind, err);
  }
  return {};
}

void destroyNativeRuntimeResult(nativeRuntimeResult& result) {
  // A result may come without a binding, and then there is nothing to destroy.
  if (result.binding) result.binding->Destroy();
}

// Clears state on every return, failed ones included, so a caller must copy beforehand whatever it
// still needs.
base::Result<nativeRuntimeResult> finishNativeRuntime(const std::shared_ptr<AgentStateStore>& store,
                                                      AgentState& state,
                                                      const nativeAgentRuntimeConfig& cfg) {
  onExit wipe{[&] { clearOwnedAgentState(state); }};
  // The client is built on the underlying store, not on the decorated one that the connect steps
  // work with.
  std::shared_ptr<AgentStateStore> base = undecoratedAgentStateStore(store);
  const base::Kind& kind = ErrInvalidRegisterConfig;
  base::Error err = validateCompletedAgentIdentity(&state, kind);
  // Each check runs only if the ones before it passed, so the first failure is the one returned.
  if (!err) err = reconcileNativeAgentIdentity(&state, cfg.agentID);
  if (!err) err = validatePersistedNativeDeviceCredential(&state, kind);
  if (!err) err = validateAgentRuntimeMetadata(&state, cfg.clock->Now(), kind);
  if (err) return std::unexpected(err);
  base::Result<base::SecretBytes> key = decodeRuntimePrivateKey(state, kind);
  if (!key) return std::unexpected(key.error());
  Client client = newStoreBackedClientWithCredential(base, cfg.baseURL, cfg.httpClient,
                                                     cfg.maxResponseBodyBytes, state.DeviceAPIKey,
                                                     state.AgentID, cfg.clock);
  // The result is built before the onExit above runs, so the credential and the identity are still
  // there when the client and binding take them.
  return nativeRuntimeResult(std::move(client), newAgentRuntimeBinding(state, std::move(*key)));
}

base::Result<nativeRuntimeResult> finishNativeRuntimeResult(
    const std::shared_ptr<AgentStateStore>& store, AgentState& state,
    const nativeAgentRuntimeConfig& cfg) {
  base::Result<nativeRuntimeResult> r = finishNativeRuntime(store, state, cfg);
  // Renewal is attached only to a successful, online result and gets the store as passed in,
  // unlike the client. An offline result stays without it.
  if (r && !cfg.offlineOpen) attachRenewal(r->binding.get(), store, &cfg);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Hub exchanges

base::Result<InitialAgentAssignment> fetchInitialAssignmentLifecycle(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx, const HubBootstrap& hub,
    std::string_view agentID, std::string_view enrollmentCredential, base::ByteSpan deviceKey) {
  const nativeAgentRuntimeConfig* settings = &cfg;
  // The continuity check is passed as a callback over cfg, in which registerLocked has placed the
  // locked store.
  return fetchInitialAgentAssignment(
      ctx, hub, agentID, enrollmentCredential,
      [settings] { return validateStateContinuity(settings); }, cfg.assignmentOptions,
      cfg.udpOptions(deviceKey), cfg.clock);
}

base::Result<nativeRuntimeResult> renewCompletedAssignment(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx, const HubBootstrap& hub,
    const std::shared_ptr<AgentStateStore>& lockedStore, AgentState& state) {
  onExit wipe{[&] { clearOwnedAgentState(state); }};
  // The flag and the agent id are copied at the start because fail needs them later, when state
  // may have been replaced or cleared.
  const bool refreshFlag = state.CredentialRecoveryRefreshRequired;
  const std::string agentID = state.AgentID;
  // While a refresh after credential recovery is outstanding, a failure is wrapped so that the
  // caller learns the refresh is still required. An error that already says so is passed through.
  auto fail = [&](base::Error err) -> base::Result<nativeRuntimeResult> {
    if (refreshFlag && !base::Is(err, ErrCredentialRecoveredRefreshAssignment))
      err = refreshRequired(agentID, err);
    return std::unexpected(err);
  };
  const base::Kind& kind = ErrInvalidRegisterConfig;
  if (!state.Assignment) return fail(base::Errorf("%w: completed state has no assignment", kind));
  base::Error err = validateCompletedAgentIdentity(&state, kind);
  if (!err) err = reconcileNativeAgentIdentity(&state, cfg.agentID);
  if (!err) {
    // With the flag set only the credential material is validated; without it the full check for a
    // completed record applies.
    err = refreshFlag ? validatePersistedNativeDeviceCredentialMaterial(&state, kind)
                      : validatePersistedNativeDeviceCredential(&state, kind);
  }
  if (err) return fail(err);
  base::Result<base::SecretBytes> key = decodeRuntimePrivateKey(state, kind);
  if (!key) return fail(key.error());
  base::Result<AgentAssignment> fresh =
      refreshAssignmentLifecycle(cfg, ctx, hub, state.AgentID, key->span());
  if (!fresh) return fail(fresh.error());
  // The new assignment is compared with the saved one before anything is stored, so one that
  // breaks continuity leaves the saved record as it was.
  if (base::Error e =
          ensureRefreshAssignmentContinuity(&*state.Assignment, &*fresh, !cfg.pinAssignment)) {
    return fail(e);
  }
  // An unchanged assignment needs no write. A changed one is saved from a clone first, so state
  // does not get ahead of the store.
  if (!sameAgentAssignment(&*state.Assignment, &*fresh)) {
    AgentState next = state.clone();
    next.Assignment = *fresh;
    if (base::Error saved = saveState(ctx, *lockedStore, next)) {
      return fail(
          base::Errorf("%w: save refreshed assignment: %w", ErrAgentBindingPersistence, saved));
    }
    state = std::move(next);
  }
  // This path ends in its own finishing step, whose errors also go through fail and so keep saying
  // that a refresh is required.
  if (refreshFlag) {
    base::Result<nativeRuntimeResult> done = finishCredentialRecoveryRefresh(cfg, ctx, lockedStore, state);
    if (!done) return fail(done.error());
    return done;
  }
  return finishNativeRuntimeResult(lockedStore, state, cfg);
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string AgentCompletionCandidatePersistenceError::Message() const {
  std::string text = base::Sprintf(
      "zarn: assigned-cell registration for agent %q succeeded, but its post-RAK state-transition "
      "durability is "
      "unknown; reload state first and resume an exact pending activation with the same enrollment "
      "credential or an "
      "exact pending completion with an empty enrollment credential; save ambiguity alone never "
      "authorizes a "
      "replacement ticket, and only an exact pending-activation replay authenticated as 52111 or "
      "account 52101 "
      "permits the one bounded replacement",
      AgentID);
  if (Cause) text += ": " + Cause.Message();
  return text;
}

// Matches the candidate durability kind and the general persistence kind, and the store's own
// error if there is one.
std::vector<base::Error> AgentCompletionCandidatePersistenceError::Unwrap() const {
  std::vector<base::Error> out{base::Error(ErrNativeCompletionCandidateDurability),
                               base::Error(ErrAgentBindingPersistence)};
  if (Cause) out.push_back(Cause);
  return out;
}

base::Error refreshRequired(const std::string& agentID, base::Error cause) {
  // An error that already asks for the refresh is returned unchanged, so repeated calls do not
  // nest one such error in another.
  if (base::Is(cause, ErrCredentialRecoveredRefreshAssignment)) return cause;
  auto e = std::make_shared<CredentialRecoveredAssignmentRefreshRequiredError>();
  e->AgentID = agentID;
  e->Cause = std::move(cause);
  return base::Error(std::move(e));
}

}  // namespace sdk::zarn
