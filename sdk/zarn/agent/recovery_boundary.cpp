/*
 * Enforces recovery deadlines while work is running and defines the errors that report how a
 * recovery stopped. A boundary object holds a clock, a deadline and an expiry flag; its context
 * method derives a context that ends at the deadline and carries a fence calling back into the
 * same check. The factories below build a boundary from pending state and return it with the
 * bounded context and its cancel function, and mapError then decides whether a failure is reported
 * as itself, as the parent's end or as expiry. Registration and credential recovery share this
 * logic and differ in their error types and in which errors pass through unchanged. Once a
 * boundary has seen its deadline pass, it stays expired.
 */
#include "sdk/zarn/agent/recovery_boundary.h"

#include "base/format.h"
#include "sdk/udpfence/udpfence.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

// ---------------------------------------------------------------------------------------------
// Errors

std::string AgentRecoveryExpiredError::Message() const {
  return base::Sprintf(
      "%s: %s recovery expired at %s; persisted state was preserved, so use explicit NHP-native credential recovery or "
      "reprovisioning",
      ErrAgentRegistrationRecoveryHorizonExpired.Text(), Phase, RecoveryExpiresAt.FormatRFC3339Nano());
}
// Exposing the sentinel lets base::Is match this type, which agentRecoveryBoundary::passesThrough
// relies on to return an expiry error unchanged.
std::vector<base::Error> AgentRecoveryExpiredError::Unwrap() const {
  return {base::Error(ErrAgentRegistrationRecoveryHorizonExpired)};
}

// newAgentRecoveryBoundary returns this for a completion at schema 5 or lower without a deadline.
// It is kept apart from expiry because no point in time can be given.
std::string AgentRecoveryMigrationRequiredError::Message() const {
  return base::Sprintf(
      "%s: legacy %s state at schema version %d has no authenticated recovery anchor; preserve it and use explicit "
      "NHP-native credential recovery or reprovisioning",
      ErrAgentRegistrationRecoveryMigrationRequired.Text(), Phase, SchemaVersion);
}
std::vector<base::Error> AgentRecoveryMigrationRequiredError::Unwrap() const {
  return {base::Error(ErrAgentRegistrationRecoveryMigrationRequired)};
}

std::string CredentialRecoveryError::Message() const {
  return base::Sprintf("zarn: credential recovery %s error %s", Phase, Code);
}
// The sentinel varies by instance, and kind_ is dereferenced without a test, so it must be set
// before the error is unwrapped.
std::vector<base::Error> CredentialRecoveryError::Unwrap() const { return {base::Error(*kind_)}; }

std::string CredentialRecoveryExpiredError::Message() const {
  return base::Sprintf("%s at %s; persisted candidate was preserved", ErrCredentialRecoveryHorizonExpired.Text(),
                       RecoveryExpiresAt.FormatRFC3339Nano());
}
std::vector<base::Error> CredentialRecoveryExpiredError::Unwrap() const {
  return {base::Error(ErrCredentialRecoveryHorizonExpired)};
}

std::string CredentialRecoveryRetryRequiredError::Message() const {
  return base::Sprintf("zarn: %s retry budget exhausted after %d attempts over %s; %s: %v",
                       "credential recovery " + Phase, Attempts, Elapsed.String(),
                       "resume the persisted recovery episode", Last);
}
// Both the retry sentinel and the last attempt's failure can be matched. Last is added only when
// set, which keeps an empty error out of the list.
std::vector<base::Error> CredentialRecoveryRetryRequiredError::Unwrap() const {
  std::vector<base::Error> out{base::Error(ErrCredentialRecoveryRetryRequired)};
  if (Last) out.push_back(Last);
  return out;
}

std::string CredentialRecoveryCandidatePersistenceError::Message() const {
  return base::Sprintf("%s for agent %q; reload the same state before retrying",
                       ErrCredentialRecoveryCandidatePersistence.Text(), AgentID);
}
// Carries two sentinels, so code that handles binding persistence failures in general also catches
// this one. The message omits Cause, which is reachable only by unwrapping.
std::vector<base::Error> CredentialRecoveryCandidatePersistenceError::Unwrap() const {
  std::vector<base::Error> out{base::Error(ErrCredentialRecoveryCandidatePersistence),
                               base::Error(ErrAgentBindingPersistence)};
  if (Cause) out.push_back(Cause);
  return out;
}

// The agent is named only when its ID is known. Cause stays out of the text and is exposed through
// Unwrap.
std::string CredentialRecoveredAssignmentRefreshRequiredError::Message() const {
  std::string text(ErrCredentialRecoveredRefreshAssignment.Text());
  if (!AgentID.empty()) text += base::Sprintf(" for agent %q", AgentID);
  return text + "; call RefreshAgentRuntime before using the runtime";
}
std::vector<base::Error> CredentialRecoveredAssignmentRefreshRequiredError::Unwrap() const {
  std::vector<base::Error> out{base::Error(ErrCredentialRecoveredRefreshAssignment)};
  if (Cause) out.push_back(Cause);
  return out;
}

std::string NativeCredentialRecoveryRequiredError::Message() const {
  std::string text = base::Sprintf(
      "zarn: native device credential for agent %q is missing, malformed, or undergoing replacement; call "
      "zarn.RecoverAgentRuntime explicitly with a live zarn:agent credential, or reprovision if the X25519 identity "
      "was lost",
      AgentID);
  if (Cause) text += ": " + Cause.Message();
  return text;
}
std::vector<base::Error> NativeCredentialRecoveryRequiredError::Unwrap() const {
  // A cause that already asks for recovery but does not say the credential is missing is passed on
  // alone. Adding the usual sentinels would make base::Is report a missing credential that the
  // cause never claimed.
  if (base::Is(Cause, ErrAgentCredentialRecoveryRequired) && !base::Is(Cause, ErrDeviceCredentialMissing)) {
    return {Cause};
  }
  std::vector<base::Error> out{base::Error(ErrAgentCredentialRecoveryRequired), base::Error(ErrDeviceCredentialMissing)};
  if (Cause) out.push_back(Cause);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Boundaries

base::Error recoveryBoundary::check() const {
  // An unset clock or deadline is reported as invalid state, not as expiry, and is caught before
  // the clock is dereferenced.
  if (clock_ == nullptr || deadline_.IsZero()) return invalidError();
  return checkAt(clock_->Now());
}

// The flag is tested first, so a clock that later steps back cannot revive the boundary. The limit
// itself counts as expired: with a deadline of 12:00:00, a reading of 11:59:59 passes, 12:00:00
// expires it, and a later 11:59:58 still fails.
base::Error recoveryBoundary::checkAt(base::Time now) const {
  if (expired_.load()) return expiredError();
  if (now.IsZero()) return zeroClockError();
  if (now.Before(deadline_)) return {};
  // Set before returning and not reset by any method here. The method is const, yet it changes
  // this shared flag.
  expired_.store(true);
  return expiredError();
}

base::Result<boundedContext> recoveryBoundary::context(const base::Context& parent) const {
  if (clock_ == nullptr || deadline_.IsZero()) return std::unexpected(invalidError());
  // One reading serves both the check and the timeout. As checkAt accepted it as earlier than the
  // deadline, the difference below is positive; a second reading could already lie past the
  // deadline.
  const base::Time now = clock_->Now();
  if (base::Error err = checkAt(now)) return std::unexpected(err);
  // With a deadline of 12:00:00 and a reading of 11:58:30, the context gets 90 seconds.
  auto [bounded, cancel] = base::WithClockTimeout(parent, *clock_, deadline_.Sub(now));
  // Requires the boundary to be owned by a shared_ptr, which is why the factories use make_shared.
  // The captured copy keeps it alive for as long as the fence callback exists.
  std::shared_ptr<const recoveryBoundary> self = shared_from_this();
  // The callback reads the clock anew and shares the expiry flag, so the fence does not depend on
  // the timeout alone having fired.
  base::Context fenced = udpfence::With(bounded, [self] { return self->check(); });
  return boundedContext{fenced, cancel};
}

// The order sets the precedence: errors with a meaning of their own survive first, then the
// parent's end wins over expiry, and an error raised while the bounded context is still live is
// returned as it is. What remains is taken as expiry, and that includes a context ended by its own
// cancel function, so map the error before calling cancel.
base::Error recoveryBoundary::mapError(const base::Context& parent, const base::Context& bounded,
                                       const base::Error& err) const {
  if (!err) return {};
  if (passesThrough(err)) return err;
  if (base::Error ended = parent.Err()) return ended;
  if (!bounded.Err()) return err;
  return expiredError();
}

base::Error agentRecoveryBoundary::invalidError() const {
  return base::Errorf("%w: recovery boundary is missing", ErrAgentStateCorrupt);
}
// A zero reading is blamed on the configuration rather than the stored state, so callers can tell
// a bad clock from corrupt data.
base::Error agentRecoveryBoundary::zeroClockError() const {
  return base::Errorf("%w: recovery clock returned zero", ErrInvalidRegisterConfig);
}
base::Error agentRecoveryBoundary::expiredError() const {
  auto e = std::make_shared<AgentRecoveryExpiredError>();
  e->Phase = std::string(phase_);
  e->RecoveryExpiresAt = deadline_;
  return base::Error(std::move(e));
}
// Besides expiry itself, failures to persist the binding or the completion candidate must stay
// visible; reporting them as a passed deadline would hide that the stored state is in doubt.
bool agentRecoveryBoundary::passesThrough(const base::Error& err) const {
  return base::Is(err, ErrAgentRegistrationRecoveryHorizonExpired) || base::Is(err, ErrAgentBindingPersistence) ||
         base::Is(err, ErrNativeCompletionCandidateDurability);
}

base::Error credentialRecoveryBoundaryState::invalidError() const {
  return base::Errorf("%w: credential recovery boundary is invalid", ErrAgentStateCorrupt);
}
base::Error credentialRecoveryBoundaryState::zeroClockError() const {
  return base::Errorf("%w: credential recovery clock returned zero", ErrInvalidRegisterConfig);
}
base::Error credentialRecoveryBoundaryState::expiredError() const {
  auto e = std::make_shared<CredentialRecoveryExpiredError>();
  e->RecoveryExpiresAt = deadline_;
  return base::Error(std::move(e));
}
// Typed recovery errors and invalid responses keep their own meaning even when the deadline has
// passed in the meantime.
bool credentialRecoveryBoundaryState::passesThrough(const base::Error& err) const {
  return base::Is(err, ErrCredentialRecoveryHorizonExpired) || base::As<CredentialRecoveryError>(err) != nullptr ||
         base::Is(err, ErrCredentialRecoveryResponseInvalid);
}

base::Result<std::shared_ptr<agentRecoveryBoundary>> newAgentRecoveryBoundary(const AgentState* state,
                                                                              base::Clock* clock) {
  AgentRecoveryPhase phase;
  Timestamp deadline;
  // Activation takes precedence when both records are pending. It has no migration branch, so a
  // zero activation deadline is reported by check() below as a missing boundary.
  if (state != nullptr && state->PendingActivation) {
    phase = kAgentRecoveryPhaseActivation;
    deadline = state->PendingActivation->RecoveryExpiresAt;
  } else if (state != nullptr && state->PendingCompletion) {
    phase = kAgentRecoveryPhaseCompletion;
    deadline = state->PendingCompletion->RecoveryExpiresAt;
    // A legacy completion keeps no anchor, so no horizon can be derived for it.
    if (deadline.IsZero() && state->SchemaVersion <= 5) {
      auto e = std::make_shared<AgentRecoveryMigrationRequiredError>();
      e->Phase = std::string(phase);
      e->SchemaVersion = state->SchemaVersion;
      return std::unexpected(base::Error(std::move(e)));
    }
  } else {
    return std::unexpected(base::Errorf("%w: recovery boundary requires pending state", ErrAgentStateCorrupt));
  }
  // Tested here because check() would report a null clock as corrupt state instead of a
  // configuration error.
  if (clock == nullptr) return std::unexpected(base::Errorf("%w: recovery clock is nil", ErrInvalidRegisterConfig));
  auto boundary = std::make_shared<agentRecoveryBoundary>(phase, deadline.Instant, clock);
  // Checking before handing the boundary out means callers never receive one that is already
  // expired or has no deadline.
  if (base::Error err = boundary->check()) return std::unexpected(err);
  return boundary;
}

// Returns the boundary along with the context because the caller needs it for mapError. The clock
// is read again in context(), so a deadline reached between the two steps still yields an error.
base::Result<boundedRecoveryStep> boundedRecovery(const base::Context& ctx, const AgentState* state,
                                                  base::Clock* clock) {
  auto boundary = newAgentRecoveryBoundary(state, clock);
  if (!boundary) return std::unexpected(boundary.error());
  auto bounded = (*boundary)->context(ctx);
  if (!bounded) return std::unexpected(bounded.error());
  return boundedRecoveryStep{*boundary, bounded->ctx, bounded->cancel};
}

namespace {

// A single test without the boundary's lasting flag, but with the same strict limit: a reading
// equal to the deadline has expired.
base::Error requireLive(base::Time deadline, base::Clock& clock) {
  if (clock.Now().Before(deadline)) return {};
  auto e = std::make_shared<CredentialRecoveryExpiredError>();
  e->RecoveryExpiresAt = deadline;
  return base::Error(std::move(e));
}

}  // namespace

base::Error requireCredentialRecoveryLive(const PendingAgentCredentialRecovery* candidate, base::Clock& clock) {
  if (candidate == nullptr) return base::Errorf("%w: pending credential recovery is missing", ErrAgentStateCorrupt);
  return requireLive(candidate->RecoveryExpiresAt.Instant, clock);
}

// An issue intent is limited by its replay time, not by the 90-day horizon that applies to a
// candidate.
base::Error requireCredentialRecoveryIssueLive(const PendingAgentCredentialRecoveryIssue* intent, base::Clock& clock) {
  if (intent == nullptr) {
    return base::Errorf("%w: pending credential recovery Hub issue is missing", ErrAgentStateCorrupt);
  }
  return requireLive(intent->ReplayNotAfter.Instant, clock);
}

// No separate check is needed, since context() refuses an invalid or expired boundary. The
// boundary stores the clock's address, so the clock must outlive the boundary and the fence that
// holds it.
base::Result<boundedRecoveryStep> boundedCredentialRecovery(const base::Context& ctx, base::Time deadline,
                                                            base::Clock& clock) {
  auto boundary = std::make_shared<credentialRecoveryBoundaryState>(deadline, &clock);
  auto bounded = boundary->context(ctx);
  if (!bounded) return std::unexpected(bounded.error());
  return boundedRecoveryStep{boundary, bounded->ctx, bounded->cancel};
}

base::Result<boundedRecoveryStep> credentialRecoveryBoundary(const base::Context& ctx,
                                                             const PendingAgentCredentialRecovery* candidate,
                                                             base::Clock& clock) {
  // This call also rejects a null candidate, so it has to precede the dereference below.
  if (base::Error err = requireCredentialRecoveryLive(candidate, clock)) return std::unexpected(err);
  return boundedCredentialRecovery(ctx, candidate->RecoveryExpiresAt.Instant, clock);
}

base::Result<boundedRecoveryStep> credentialRecoveryIssueBoundary(const base::Context& ctx,
                                                                  const PendingAgentCredentialRecoveryIssue* intent,
                                                                  base::Clock& clock) {
  // Guards the dereference of intent in the same way and returns expiry before any context is
  // created.
  if (base::Error err = requireCredentialRecoveryIssueLive(intent, clock)) return std::unexpected(err);
  return boundedCredentialRecovery(ctx, intent->ReplayNotAfter.Instant, clock);
}

boundedContext credentialRecoveryPersistenceContext(const base::Context& ctx, base::Clock& clock) {
  // Detaching from the parent's cancellation lets a save finish after the surrounding work was
  // cancelled. The new timeout keeps that save from running without limit.
  auto [c, cancel] = base::WithClockTimeout(base::WithoutCancel(ctx), clock, kRecoveryPersistenceTimeout);
  return boundedContext{c, cancel};
}

}  // namespace sdk::zarn
