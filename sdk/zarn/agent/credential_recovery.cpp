/*
 * Replaces the device credential of an already registered agent by moving its stored state through
 * durable steps under the setup lock. A request intent is saved, the hub is asked for a recovery
 * grant, and the grant is saved with a newly generated candidate credential. The agent's cell then
 * accepts the candidate, and an assignment refresh ends the run. Each step reads its position from
 * AgentState, so an interrupted run resumes from the last saved record. The order of save and send
 * matters: nonce and candidate must be stored before they leave the process.
 */
#include "sdk/zarn/agent/credential_recovery.h"

#include <optional>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/connect.h"
#include "sdk/zarn/agent/credential_recovery_exchange.h"
#include "sdk/zarn/agent/credential_recovery_state.h"
#include "sdk/zarn/agent/device_credential.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agent/recovery_boundary.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/store_continuity.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

// Wraps a plain function as an option object, so the public With functions need no class of their
// own. The function runs when the config is built, and an error it returns stops the build.
AgentRuntimeRecoveryOptionPtr recoveryOption(
    std::function<base::Error(nativeAgentRuntimeConfig&)> fn) {
  return std::make_shared<const nativeRuntimeRecoveryOptionFunc>(std::move(fn));
}

// A save under the persistence context of ctx: it records what the service has already done,
// so the caller's cancellation does not cut it short.
base::Error persistRecoveryState(const base::Context& ctx, const nativeAgentRuntimeConfig& cfg,
                                 AgentStateStore& store, AgentState& current,
                                 const AgentState& next, const base::Kind& kind,
                                 std::string_view action) {
  // The context comes from ctx and the config's clock and carries its own cancel function, which
  // the guard below calls on each way out.
  boundedContext persist = credentialRecoveryPersistenceContext(ctx, *cfg.clock);
  cancelOnExit release{persist.cancel};
  return saveCredentialRecoveryState(persist.ctx, cfg, store, current, next, kind, action);
}

// A copy of state to change and save: every record that recovery writes is at the current schema.
AgentState recoveryCopy(const AgentState& state) {
  // Changes go into a clone, so state keeps matching the stored record until the save succeeds.
  // Callers that put secrets in the copy clear it themselves on exit.
  AgentState next = state.clone();
  next.SchemaVersion = kAgentStateSchemaVersion;
  return next;
}

// ---------------------------------------------------------------------------------------------
// The hub issue step

base::Result<std::string> drawRecoveryNonce(const nativeAgentRuntimeConfig& cfg,
                                            std::string_view priorNonce) {
  // Returns a new request nonce that differs from priorNonce. An empty priorNonce means there is
  // no earlier request to compare with.
  base::Result<assignmentConfig> exchange = cfg.newExchangeConfig();
  if (!exchange) return std::unexpected(exchange.error());
  base::Result<std::string> nonce = drawAssignmentRequestNonce(*exchange);
  if (!nonce) return nonce;
  // A repeated nonce would make the hub request a replay of the earlier one instead of a fresh
  // request, so equality is treated as corrupt state and not retried.
  if (!priorNonce.empty() && *nonce == priorNonce) {
    return std::unexpected(base::Errorf(
        "%w: fresh credential recovery Hub request reused its prior nonce", ErrAgentStateCorrupt));
  }
  return nonce;
}

// Saves a new intent: the nonce and the hub it will be sent to, before anything is sent.
base::Error persistCredentialRecoveryIssueIntent(const nativeAgentRuntimeConfig& cfg,
                                                 const base::Context& ctx, AgentStateStore& store,
                                                 AgentState& state,
                                                 std::string_view recoveryCredential,
                                                 std::string_view priorNonce) {
  // This function saves under the caller's ctx and not the persistence context: nothing has been
  // sent yet, so a cancelled save loses no remote work.
  base::Result<std::string> nonce = drawRecoveryNonce(cfg, priorNonce);
  if (!nonce) return nonce.error();
  // The replay cutoff is counted from the current time cut to whole seconds, so 12:00:05.7 counts
  // as 12:00:05.
  base::Result<Timestamp> cutoff =
      credentialRecoveryDeadline(Timestamp::FromTime(cfg.clock->Now().Truncate(base::kSecond)));
  if (!cutoff) return cutoff.error();
  // A renewal request must not outlive the recovery it serves. If the computed cutoff is 12:30 but
  // the pending recovery expires at 12:20, the intent gets 12:20; with an expiry of 12:40 it keeps
  // 12:30.
  if (state.PendingCredentialRecovery &&
      state.PendingCredentialRecovery->RecoveryExpiresAt.Instant.Before(cutoff->Instant)) {
    *cutoff = Timestamp::FromTime(state.PendingCredentialRecovery->RecoveryExpiresAt.Instant);
  }
  PendingAgentCredentialRecoveryIssue intent;
  intent.RequestNonce = std::move(*nonce);
  intent.ReplayNotAfter = *cutoff;
  // The intent keeps a fingerprint in place of the credential. That is enough to check on a later
  // run that the same credential was supplied, without writing the credential itself to the store.
  intent.RecoveryCredentialFingerprintB64 = credentialRecoveryFingerprint(recoveryCredential);
  intent.AgentID = state.AgentID;
  intent.AgentPublicKeyB64 = state.PublicKeyB64;
  // Host, port and server key are stored so that a replay goes to the hub the nonce was meant for;
  // issueAndPersistCredentialRecovery compares all three before it resends.
  intent.HubHost = cfg.hub->Host;
  intent.HubPort = cfg.hub->Port;
  intent.HubServerPublicKeyB64 = cfg.hub->ServerPublicKeyB64;
  if (base::Error err = validatePendingCredentialRecoveryIssue(&intent)) return err;
  AgentState next = recoveryCopy(state);
  next.PendingCredentialRecoveryIssue = std::move(intent);
  // Callers read the intent back from state right after this returns, so a successful save must
  // also have updated state.
  return saveCredentialRecoveryState(ctx, cfg, store, state, next, ErrAgentBindingPersistence,
                                     "persist credential recovery Hub request intent");
}

// Removes an intent the hub refused for good; the next call starts a new request.
base::Error clearCredentialRecoveryIssueIntent(const base::Context& ctx,
                                               const nativeAgentRuntimeConfig& cfg,
                                               AgentStateStore& store, AgentState& state) {
  // With no intent on record there is nothing to undo, and the call succeeds without writing.
  if (!state.PendingCredentialRecoveryIssue) return {};
  AgentState next = recoveryCopy(state);
  next.PendingCredentialRecoveryIssue.reset();
  return persistRecoveryState(ctx, cfg, store, state, next, ErrAgentBindingPersistence,
                              "clear terminal credential recovery Hub request intent");
}

// The first grant of an episode: the candidate credential is saved with it and the refused
// device credential is dropped.
base::Error persistInitialCredentialRecovery(const base::Context& ctx,
                                             const nativeAgentRuntimeConfig& cfg,
                                             AgentStateStore& store, AgentState& state,
                                             const credentialRecoveryIssue& issue,
                                             std::string candidate) {
  // The record below takes a copy of candidate, so this parameter has to be wiped separately, on
  // the failure paths as well.
  onExit wipe{[&] { base::WipeString(candidate); }};
  if (!state.Assignment) {
    return base::Errorf("%w: credential recovery requires a persisted assignment",
                        ErrAgentStateCorrupt);
  }
  // The hub's assignment is checked against the stored one before anything is changed. A mismatch
  // is reported as an invalid response, and the saved intent stays in place.
  if (base::Error err =
          ensureRefreshAssignmentContinuity(&*state.Assignment, &issue.Assignment, true)) {
    return base::Errorf("%w: initial credential recovery assignment: %w",
                        ErrCredentialRecoveryResponseInvalid, err);
  }
  // The horizon for the whole recovery is derived from the expiry of this first grant. Renewals do
  // not recompute it, so repeated grants cannot extend an episode.
  base::Result<Timestamp> horizon = credentialRecoveryDeadline(issue.RecoveryGrantExpiresAt);
  if (!horizon) return horizon.error();
  AgentState next = recoveryCopy(state);
  next.Assignment = issue.Assignment;
  // Overwrite first, then clear: clearing alone sets the length to zero and can leave the old
  // bytes in the buffer.
  base::WipeString(next.DeviceAPIKey);
  next.DeviceAPIKey.clear();
  next.DeviceAPIKeyID.clear();
  PendingAgentCredentialRecovery p;
  p.RecoveryGrant = issue.RecoveryGrant;
  p.RecoveryGrantIssuedAt = issue.RecoveryGrantIssuedAt;
  p.RecoveryGrantExpiresAt = issue.RecoveryGrantExpiresAt;
  // Anchor and current expiry start out equal. A renewal moves RecoveryGrantExpiresAt and leaves
  // the anchor, which keeps the horizon tied to the first grant.
  p.RecoveryAnchorGrantExpiresAt = issue.RecoveryGrantExpiresAt;
  p.RecoveryExpiresAt = *horizon;
  p.DeviceAPIKey = candidate;
  p.Assignment = issue.Assignment;
  p.NeedsFreshGrant = issue.NeedsFreshGrant;
  next.PendingCredentialRecovery = std::move(p);
  // The intent goes away in the same save that stores its grant. A stop before the save leaves the
  // intent to replay; a stop after it leaves the grant and candidate to use.
  next.PendingCredentialRecoveryIssue.reset();
  onExit wipeNext{[&] { clearOwnedAgentState(next); }};
  // The pending record is validated together with the state that will hold it, before the save, so
  // an inconsistent pair is not written.
  if (base::Error err =
          validatePendingAgentCredentialRecovery(&*next.PendingCredentialRecovery, &next))
    return err;
  if (base::Error err = persistRecoveryState(ctx, cfg, store, state, next,
                                             ErrCredentialRecoveryCandidatePersistence,
                                             "persist credential recovery candidate")) {
    // A failed save at this point gets its own error type with the agent ID and cause, so callers
    // can tell it from other persistence failures. The candidate has not been sent to the cell
    // yet.
    auto e = std::make_shared<CredentialRecoveryCandidatePersistenceError>();
    e->AgentID = state.AgentID;
    e->Cause = err;
    return base::Error(std::move(e));
  }
  // Liveness is checked after the save, so the grant and candidate are on record even when this
  // check fails.
  return requireCredentialRecoveryLive(&*state.PendingCredentialRecovery, *cfg.clock);
}

// A later grant for the same candidate: anchor, horizon and candidate credential stay.
base::Error persistRenewedCredentialRecovery(const base::Context& ctx,
                                             const nativeAgentRuntimeConfig& cfg,
                                             AgentStateStore& store, AgentState& state,
                                             const credentialRecoveryIssue& issue) {
  if (!state.PendingCredentialRecovery) {
    return base::Errorf("%w: missing renewed recovery state", ErrAgentStateCorrupt);
  }
  // An expired recovery is refused before its record is touched; a new grant does not revive it.
  if (base::Error err =
          requireCredentialRecoveryLive(&*state.PendingCredentialRecovery, *cfg.clock))
    return err;
  // Continuity is measured against the assignment inside the pending recovery, since that is the
  // one whose cell the candidate will be presented to.
  if (base::Error err = ensureRefreshAssignmentContinuity(
          &state.PendingCredentialRecovery->Assignment, &issue.Assignment, true)) {
    return base::Errorf("%w: renewed credential recovery assignment: %w",
                        ErrCredentialRecoveryResponseInvalid, err);
  }
  AgentState next = recoveryCopy(state);
  onExit wipeNext{[&] { clearOwnedAgentState(next); }};
  next.Assignment = issue.Assignment;
  // p refers into next, so the edits below change the record about to be saved while state keeps
  // the old grant.
  PendingAgentCredentialRecovery& p = *next.PendingCredentialRecovery;
  p.Assignment = issue.Assignment;
  // The old grant is overwritten before the assignment, which could otherwise leave its bytes in a
  // released buffer.
  base::WipeString(p.RecoveryGrant);
  p.RecoveryGrant = issue.RecoveryGrant;
  p.RecoveryGrantIssuedAt = issue.RecoveryGrantIssuedAt;
  p.RecoveryGrantExpiresAt = issue.RecoveryGrantExpiresAt;
  p.NeedsFreshGrant = issue.NeedsFreshGrant;
  next.PendingCredentialRecoveryIssue.reset();
  if (base::Error err = validatePendingAgentCredentialRecovery(&p, &next)) return err;
  return persistRecoveryState(ctx, cfg, store, state, next, ErrAgentBindingPersistence,
                              "persist renewed credential recovery grant");
}

// One hub issue: the saved intent replayed, or a new one saved first; the nonce sent.
base::Result<std::string> issueAndPersistCredentialRecovery(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
    std::string_view recoveryCredential, AgentStateStore& store, AgentState& state,
    base::ByteSpan deviceKey, std::string_view priorNonce) {
  // The time limit depends on the stored state. A pending recovery supplies it even if an intent
  // exists too; otherwise a saved intent does. With neither, step stays empty until a new intent
  // has been saved below.
  std::optional<boundedRecoveryStep> step;
  if (state.PendingCredentialRecovery) {
    // While a grant is still usable it should go to the cell, so asking the hub for another one
    // here means the caller took the wrong path.
    if (!state.PendingCredentialRecovery->NeedsFreshGrant) {
      return std::unexpected(base::Errorf(
          "%w: usable recovery grant cannot issue another Hub request", ErrAgentStateCorrupt));
    }
    auto s = credentialRecoveryBoundary(ctx, &*state.PendingCredentialRecovery, *cfg.clock);
    if (!s) return std::unexpected(s.error());
    step = std::move(*s);
  } else if (state.PendingCredentialRecoveryIssue) {
    auto s =
        credentialRecoveryIssueBoundary(ctx, &*state.PendingCredentialRecoveryIssue, *cfg.clock);
    if (!s) return std::unexpected(s.error());
    step = std::move(*s);
  }
  // The guard reads step at exit, so it also cancels a step that is created later in this
  // function.
  onExit release{[&] {
    if (step) step->cancel();
  }};

  if (base::Error err = validateCredentialRecoveryCredential(recoveryCredential))
    return std::unexpected(err);
  // A saved intent may already have reached the hub, so it is replayed unchanged. That holds only
  // for the same credential and the same hub; a different one is rejected and the intent is kept.
  if (const auto& intent = state.PendingCredentialRecoveryIssue) {
    if (!sameCredentialRecoveryCredential(recoveryCredential,
                                          intent->RecoveryCredentialFingerprintB64)) {
      return std::unexpected(base::Errorf(
          "%w: recovery credential does not match pending Hub issue", ErrInvalidRegisterConfig));
    }
    if (cfg.hub->Host != intent->HubHost || cfg.hub->Port != intent->HubPort ||
        cfg.hub->ServerPublicKeyB64 != intent->HubServerPublicKeyB64) {
      return std::unexpected(
          base::Errorf("%w: Hub trust root does not match pending credential recovery issue",
                       ErrInvalidRegisterConfig));
    }
  } else {
    // A renewal saves its intent within the recovery's time limit. A first request has no limit
    // yet and uses the caller's context.
    const base::Context& use = step ? step->ctx : ctx;
    if (base::Error err = persistCredentialRecoveryIssueIntent(cfg, use, store, state,
                                                               recoveryCredential, priorNonce))
      return std::unexpected(step ? step->boundary->mapError(ctx, step->ctx, err) : err);
    // Saving takes time, so an existing boundary is checked again before sending. For a first
    // request the boundary is built from the intent just saved.
    if (step) {
      if (base::Error err = step->boundary->check()) return std::unexpected(err);
    } else {
      auto s =
          credentialRecoveryIssueBoundary(ctx, &*state.PendingCredentialRecoveryIssue, *cfg.clock);
      if (!s) return std::unexpected(s.error());
      step = std::move(*s);
    }
  }

  // Copied because saving the grant removes the intent from state, while the nonce is still needed
  // as the return value.
  const std::string nonce = state.PendingCredentialRecoveryIssue->RequestNonce;
  // drawRecoveryNonce compares new nonces only; this check also covers one read from a saved
  // intent.
  if (!priorNonce.empty() && nonce == priorNonce) {
    return std::unexpected(base::Errorf(
        "%w: fresh credential recovery Hub request reused its prior nonce", ErrAgentStateCorrupt));
  }
  base::Result<credentialRecoveryIssue> issued =
      issueCredentialRecovery(step->ctx, cfg, state.AgentID, recoveryCredential, nonce, deviceKey);
  if (!issued) {
    base::Error err = issued.error();
    const auto* refusal = base::As<CredentialRecoveryError>(err);
    // A refusal in the issue phase without a retry delay is final, so its intent is removed. With
    // RetryAfter at 30 seconds the intent stays and the next call replays the same nonce; with
    // zero the next call draws a new one.
    if (refusal != nullptr && refusal->Phase == kCredentialRecoveryPhaseIssue &&
        refusal->RetryAfter <= base::Duration()) {
      // The removal runs from ctx and not step->ctx, because the step's time may be used up by
      // now. If it fails as well, both errors are returned together.
      if (base::Error cleared = clearCredentialRecoveryIssueIntent(ctx, cfg, store, state))
        err = base::Join({err, cleared});
    }
    return std::unexpected(step->boundary->mapError(ctx, step->ctx, err));
  }
  onExit wipeIssue{[&] { issued->wipe(); }};
  // A pending recovery already has its candidate, so only the grant is renewed. Otherwise a
  // candidate is generated now, after the hub has agreed, and saved with the first grant.
  if (state.PendingCredentialRecovery) {
    if (base::Error err = step->boundary->check()) return std::unexpected(err);
    if (base::Error err = persistRenewedCredentialRecovery(step->ctx, cfg, store, state, *issued))
      return std::unexpected(err);
  } else {
    base::Result<std::string> candidate = generateDeviceCredential(cfg);
    if (!candidate) return std::unexpected(candidate.error());
    if (base::Error err = persistInitialCredentialRecovery(step->ctx, cfg, store, state, *issued,
                                                           std::move(*candidate)))
      return std::unexpected(err);
  }
  // The caller passes this nonce as priorNonce if it has to ask again.
  return nonce;
}

// ---------------------------------------------------------------------------------------------
// The cell

// The persisted grant and candidate presented to the candidate's cell: the new key identifier.
base::Result<std::string> completeCredentialRecovery(const nativeAgentRuntimeConfig& cfg,
                                                     const base::Context& ctx,
                                                     const AgentState& state,
                                                     base::ByteSpan deviceKey) {
  // Callers must have saved a usable grant first. The grant and candidate are read from state, so
  // a resumed run presents the same pair as the interrupted one.
  if (!state.PendingCredentialRecovery || state.PendingCredentialRecovery->NeedsFreshGrant) {
    return std::unexpected(base::Errorf("%w: credential recovery has no usable persisted grant",
                                        ErrAgentStateCorrupt));
  }
  const PendingAgentCredentialRecovery& p = *state.PendingCredentialRecovery;
  auto step = credentialRecoveryBoundary(ctx, &p, *cfg.clock);
  if (!step) return std::unexpected(step.error());
  cancelOnExit release{step->cancel};
  base::Result<std::string> keyID = completeCredentialRecoveryExchange(
      step->ctx, cfg, state.AgentID, p.Assignment, p.RecoveryGrant, p.DeviceAPIKey, deviceKey);
  if (!keyID) return std::unexpected(step->boundary->mapError(ctx, step->ctx, keyID.error()));
  return keyID;
}

// The cell refused the grant: the next call asks the hub for a new one for the same candidate.
base::Error markCredentialRecoveryGrantRejected(const base::Context& ctx,
                                                const nativeAgentRuntimeConfig& cfg,
                                                AgentStateStore& store, AgentState& state) {
  // Does nothing when no recovery is pending or the mark is already set, so repeating the call
  // causes no second write.
  if (!state.PendingCredentialRecovery || state.PendingCredentialRecovery->NeedsFreshGrant)
    return {};
  AgentState next = recoveryCopy(state);
  onExit wipeNext{[&] { clearOwnedAgentState(next); }};
  // Only the flag changes. Candidate, anchor and horizon stay, so the next run renews the grant
  // for the same credential.
  next.PendingCredentialRecovery->NeedsFreshGrant = true;
  return persistRecoveryState(ctx, cfg, store, state, next, ErrAgentBindingPersistence,
                              "persist rejected recovery grant");
}

// ---------------------------------------------------------------------------------------------
// After the credential is durable

base::Result<nativeRuntimeResult> finishRecoveredRuntime(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
    const std::shared_ptr<AgentStateStore>& store, AgentState& state, base::ByteSpan deviceKey) {
  const std::string agentID = state.AgentID;
  // By this point the new credential is stored, so failures are wrapped to say that a refresh is
  // still due and not that recovery has to start over.
  auto fail = [&](base::Error err) -> base::Result<nativeRuntimeResult> {
    return std::unexpected(refreshRequired(agentID, std::move(err)));
  };
  // The stored flag is what permits this step: it was set in the same save as the new credential.
  // Without it or an assignment to compare with, the state contradicts itself.
  if (!state.CredentialRecoveryRefreshRequired || !state.Assignment) {
    return fail(base::Errorf("%w: recovered state has no durable refresh authority or assignment",
                             ErrAgentStateCorrupt));
  }
  if (base::Error err =
          validatePersistedNativeDeviceCredentialMaterial(&state, ErrAgentStateCorrupt))
    return fail(err);
  base::Result<AgentAssignment> fresh =
      refreshAssignmentLifecycle(cfg, ctx, *cfg.hub, agentID, deviceKey);
  if (!fresh) return fail(fresh.error());
  if (base::Error err =
          ensureRefreshAssignmentContinuity(&*state.Assignment, &*fresh, !cfg.pinAssignment))
    return fail(err);
  // An unchanged assignment needs no write. A changed one is saved under the plain ctx, since a
  // lost save only means fetching it again: the refresh flag is still set.
  if (!sameAgentAssignment(&*state.Assignment, &*fresh)) {
    AgentState next = recoveryCopy(state);
    onExit wipeNext{[&] { clearOwnedAgentState(next); }};
    next.Assignment = *fresh;
    if (base::Error err =
            saveCredentialRecoveryState(ctx, cfg, *store, state, next, ErrAgentBindingPersistence,
                                        "persist post-recovery assignment refresh"))
      return fail(err);
  }
  return finishCredentialRecoveryRefresh(cfg, ctx, store, state);
}

// ---------------------------------------------------------------------------------------------
// The locked run

base::Result<nativeRuntimeResult> recoverAgentRuntimeLocked(
    nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
    const std::shared_ptr<AgentStateStore>& store,
    const AgentCredentialRecoveryProvider& provider) {
  // The config refers to the locked store for the length of this run; the guard removes the
  // reference on return, so it is not used once the lock is gone.
  cfg.continuityStore = store;
  onExit clearContinuity{[&] { cfg.continuityStore = nullptr; }};
  const base::Kind& kind = ErrInvalidRegisterConfig;
  base::Result<AgentState> loaded = store->LoadAgentState(ctx);
  if (!loaded)
    return std::unexpected(base::Errorf("%w: load agent state: %w", kind, loaded.error()));
  AgentState& state = *loaded;
  onExit wipeState{[&] { clearOwnedAgentState(state); }};
  if (base::Error err = prepareLoadedAgentState(&state, kind)) return std::unexpected(err);
  // Registration and recovery both rewrite credentials and assignment, so an unfinished
  // registration must be settled first.
  if (state.PendingActivation || state.PendingCompletion) {
    return std::unexpected(base::Errorf(
        "%w: finish or explicitly abandon pending registration before credential recovery", kind));
  }
  base::Error err = validateCompletedAgentIdentity(&state, kind);
  // The identity check runs only if the state passed validation. It compares the state with the
  // agent ID the caller may have set as an option.
  if (!err) err = reconcileNativeAgentIdentity(&state, cfg.recoveryAgentID);
  if (err) return std::unexpected(err);
  // Both cases fail, with different messages. Traces of a recovery or a device key ID mean the
  // assignment is missing from a state that should have one; without them the agent never had a
  // native runtime identity.
  if (!state.Assignment) {
    if (state.PendingCredentialRecovery || state.PendingCredentialRecoveryIssue ||
        state.CredentialRecoveryRefreshRequired || !state.DeviceAPIKeyID.empty()) {
      return std::unexpected(
          base::Errorf("%w: credential recovery requires a persisted assignment", kind));
    }
    return std::unexpected(
        base::Errorf("%w: credential recovery requires persisted native runtime identity", kind));
  }
  base::Result<base::SecretBytes> key = decodeRuntimePrivateKey(state, kind);
  if (!key) return std::unexpected(key.error());
  // A credential that is already recovered needs just the refresh, so neither the provider nor the
  // hub's issue step is used again.
  if (state.CredentialRecoveryRefreshRequired)
    return finishRecoveredRuntime(cfg, ctx, store, state, key->span());

  // Expired records are rejected before the provider is called. A pending recovery with a usable
  // grant is not checked here, because completeCredentialRecovery applies its own boundary.
  if (state.PendingCredentialRecovery) {
    if (state.PendingCredentialRecovery->NeedsFreshGrant) {
      if (base::Error e =
              requireCredentialRecoveryLive(&*state.PendingCredentialRecovery, *cfg.clock))
        return std::unexpected(e);
    }
  } else if (state.PendingCredentialRecoveryIssue) {
    if (base::Error e =
            requireCredentialRecoveryIssueLive(&*state.PendingCredentialRecoveryIssue, *cfg.clock))
      return std::unexpected(e);
  }

  // The provider is asked only when the hub must issue a grant. A run resumed with a usable grant
  // goes straight to the cell.
  if (!state.PendingCredentialRecovery || state.PendingCredentialRecovery->NeedsFreshGrant) {
    const base::Time started = cfg.clock->Now();
    base::Result<std::string> got = provider(ctx);
    if (!got)
      return std::unexpected(
          base::Errorf("resolve credential recovery authority: %w", got.error()));
    std::string credential = std::move(*got);
    onExit wipeCredential{[&] { base::WipeString(credential); }};
    // The anonymous enrolment credential derives from public values: it proves nothing.
    base::Result<std::string> anonymous = AnonymousEnrollmentCredential(
        ctx, AgentEnrollmentCredentialRequest{state.AgentID, state.PublicKeyB64, false});
    if (anonymous) {
      // Compared in constant time, so the duration does not show how far the two credentials
      // agree.
      const bool same =
          base::ConstantTimeEqual(base::BytesOf(*anonymous), base::BytesOf(credential));
      base::WipeString(*anonymous);
      if (same) {
        return std::unexpected(base::Errorf(
            "%w: an anonymous enrollment credential cannot authorize credential recovery", kind));
      }
    }
    base::Result<std::string> first =
        issueAndPersistCredentialRecovery(cfg, ctx, credential, *store, state, key->span(), "");
    if (!first) return std::unexpected(first.error());
    // The first request can return a grant that already needs replacing. Say it used nonce A: its
    // intent was removed with the save, so the second request draws B, and A is passed along to
    // make sure that B differs.
    if (state.PendingCredentialRecovery && state.PendingCredentialRecovery->NeedsFreshGrant) {
      base::Result<std::string> second = issueAndPersistCredentialRecovery(
          cfg, ctx, credential, *store, state, key->span(), *first);
      if (!second) return std::unexpected(second.error());
    }
    // Two requests are the limit for one run. The pending recovery stays stored with its
    // candidate, so a later call can carry on with a renewal.
    if (state.PendingCredentialRecovery && state.PendingCredentialRecovery->NeedsFreshGrant) {
      auto e = std::make_shared<CredentialRecoveryRetryRequiredError>();
      e->Phase = std::string(kCredentialRecoveryPhaseIssue);
      e->Attempts = 2;
      e->Elapsed = cfg.clock->Now().Sub(started);
      e->Last = base::NewError("authenticated Hub recovery grant replay is no longer live");
      return std::unexpected(base::Error(std::move(e)));
    }
  }

  base::Result<std::string> keyID = completeCredentialRecovery(cfg, ctx, state, key->span());
  if (!keyID) {
    base::Error failure = keyID.error();
    // Only a rejected grant is marked for replacement. Other failures leave the record as it is,
    // and the next run presents the same grant and candidate again.
    if (base::Is(failure, ErrCredentialRecoveryGrantRejected)) {
      if (base::Error marked = markCredentialRecoveryGrantRejected(ctx, cfg, *store, state))
        failure = base::Join({failure, marked});
    }
    return std::unexpected(failure);
  }
  AgentState next = recoveryCopy(state);
  onExit wipeNext{[&] { clearOwnedAgentState(next); }};
  // p points into state and has to be read before the save below, which replaces the pending
  // record.
  const PendingAgentCredentialRecovery& p = *state.PendingCredentialRecovery;
  next.DeviceAPIKey = p.DeviceAPIKey;
  next.DeviceAPIKeyID = *keyID;
  next.Assignment = p.Assignment;
  next.PendingCredentialRecovery.reset();
  next.PendingCredentialRecoveryIssue.reset();
  // Credential, key ID, removal of the pending records and this flag go into one save. Until it
  // succeeds the stored record still holds the grant and candidate, so a rerun can repeat the
  // exchange; afterwards a rerun goes directly to the refresh.
  next.CredentialRecoveryRefreshRequired = true;
  if (base::Error e =
          persistRecoveryState(ctx, cfg, *store, state, next, ErrAgentBindingPersistence,
                               "persist recovered native credential"))
    return std::unexpected(e);
  return finishRecoveredRuntime(cfg, ctx, store, state, key->span());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Options and settings

AgentRuntimeRecoveryOptionPtr WithAgentRuntimeRecoveryHub(HubBootstrap hub) {
  return recoveryOption([hub = std::move(hub)](nativeAgentRuntimeConfig& cfg) {
    // The hub is copied, not moved, so one option object can be applied to several configs. If the
    // option is given twice, the later one wins.
    cfg.hub = hub;
    return base::Error();
  });
}

AgentRuntimeRecoveryOptionPtr WithExpectedAgentRuntimeRecoveryAgentID(std::string agentID) {
  return recoveryOption(
      [agentID = std::move(agentID)](nativeAgentRuntimeConfig& cfg) -> base::Error {
        // The ID is validated when the option is applied, so a bad value surfaces while the config
        // is built, before the lock is taken or state is loaded.
        if (base::Error err = validateAssignmentAgentID(agentID)) {
          return base::Errorf("%w: expected recovery agent identity: %w", ErrInvalidRegisterConfig,
                              err);
        }
        cfg.recoveryAgentID = agentID;
        return {};
      });
}

base::Result<nativeAgentRuntimeConfig> newNativeAgentCredentialRecoveryConfig(
    const std::vector<AgentRuntimeRecoveryOptionPtr>& options) {
  nativeAgentRuntimeConfig cfg;
  // Options run in the order given, and the first null entry or error ends the build.
  for (const AgentRuntimeRecoveryOptionPtr& opt : options) {
    if (!opt)
      return std::unexpected(
          base::Errorf("%w: nil credential recovery option", ErrInvalidRegisterConfig));
    if (base::Error err = opt->applyAgentRuntimeOption(cfg)) return std::unexpected(err);
  }
  if (!cfg.hub) {
    return std::unexpected(
        base::Errorf("%w: WithAgentRuntimeRecoveryHub is required", ErrInvalidRegisterConfig));
  }
  // The endpoint is built only to prove that the hub settings are usable; the result itself is
  // dropped.
  if (auto ep = nativeEndpoint(*cfg.hub); !ep) {
    return std::unexpected(
        base::Errorf("%w: Hub trust root: %w", ErrInvalidRegisterConfig, ep.error()));
  }
  // The default client fills in only when no option has set one.
  if (!cfg.httpClient) cfg.httpClient = defaultHTTPClient();
  return cfg;
}

// ---------------------------------------------------------------------------------------------
// Entry

base::Result<nativeRuntimeResult> RecoverAgentRuntimeWithCredentialProvider(
    const base::Context& ctx, AgentCredentialRecoveryProvider provider,
    std::shared_ptr<AgentStateStore> store,
    const std::vector<AgentRuntimeRecoveryOptionPtr>& options) {
  // Arguments and options are checked before the lock, so a bad call fails without touching the
  // store.
  if (base::Error err = validateContext(ctx, ErrInvalidRegisterConfig)) return std::unexpected(err);
  if (store == nullptr)
    return std::unexpected(
        base::Errorf("%w: state store must not be nil", ErrInvalidRegisterConfig));
  if (!provider) {
    return std::unexpected(
        base::Errorf("%w: credential recovery provider must not be nil", ErrInvalidRegisterConfig));
  }
  base::Result<nativeAgentRuntimeConfig> built = newNativeAgentCredentialRecoveryConfig(options);
  if (!built) return std::unexpected(built.error());
  nativeAgentRuntimeConfig& cfg = *built;
  // Handed to the lock helper so that it has a way to destroy a runtime result that it cannot pass
  // on.
  const discardFunc<nativeRuntimeResult> discard = destroyNativeRuntimeResult;
  base::Result<nativeRuntimeResult> r = withAgentSetupLock<nativeRuntimeResult>(
      ctx, store, discard,
      [&](const base::Context& locked, const std::shared_ptr<AgentStateStore>& lockedStore) {
        return recoverAgentRuntimeLocked(cfg, locked, lockedStore, provider);
      });
  // A success must carry a binding, so callers can use it without a null check; a result without
  // one becomes an error here.
  if (r && r->binding == nullptr) {
    return std::unexpected(
        base::Errorf("%w: runtime transition returned nil", ErrInvalidRegisterConfig));
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Clearing the refresh flag

base::Result<nativeRuntimeResult> finishCredentialRecoveryRefresh(
    const nativeAgentRuntimeConfig& cfg, const base::Context& ctx,
    const std::shared_ptr<AgentStateStore>& store, AgentState& state) {
  // Without the flag there is nothing to clear, and the result is built directly from state with
  // no extra save.
  if (!state.CredentialRecoveryRefreshRequired) return finishNativeRuntimeResult(store, state, cfg);
  const std::string agentID = state.AgentID;
  AgentState cleared = recoveryCopy(state);
  // Both copies hold the new credential, and state is cleared too: once past this point the caller
  // must not use it again.
  onExit wipe{[&] {
    clearOwnedAgentState(cleared);
    clearOwnedAgentState(state);
  }};
  cleared.CredentialRecoveryRefreshRequired = false;
  // The result is built from its own clone, so cleared stays intact for the save whatever happens
  // to the clone.
  AgentState built = cleared.clone();
  // The runtime is built before the flag is cleared in the store. If building fails the flag
  // remains set, and the next run repeats the refresh.
  base::Result<nativeRuntimeResult> result = finishNativeRuntimeResult(store, built, cfg);
  if (!result) return std::unexpected(refreshRequired(agentID, result.error()));
  if (base::Error err =
          persistRecoveryState(ctx, cfg, *store, state, cleared, ErrAgentBindingPersistence,
                               "persist completed post-recovery assignment refresh")) {
    // A runtime is not handed out while the store still calls for a refresh, so the finished
    // result is destroyed when the save fails.
    destroyNativeRuntimeResult(*result);
    return std::unexpected(refreshRequired(agentID, err));
  }
  return result;
}

}  // namespace sdk::zarn
