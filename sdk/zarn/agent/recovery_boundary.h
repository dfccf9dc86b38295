// Recovery boundaries: a resumed registration step or a credential-recovery step runs inside
// one. The boundary bounds the step's context by the horizon, places its own check in the
// context as the UDP fence guard, and turns a failure caused by the horizon into one typed
// error, while a cancellation by the caller keeps precedence. Expiry latches: once seen, every
// later check reports it, even if the clock goes back.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/agent/recovery.h"

namespace sdk::zarn {

struct AgentState;

// A bounded context and the function that releases it; call cancel on every way out.
struct boundedContext {
  base::Context ctx;
  base::CancelFunc cancel;
};

// What the two boundaries share; each says how it fails.
class recoveryBoundary : public std::enable_shared_from_this<recoveryBoundary> {
 public:
  virtual ~recoveryBoundary() = default;

  // The clock's current time, in UTC, through checkAt.
  base::Error check() const;
  base::Error checkAt(base::Time now) const;
  // A child of parent that ends at the deadline and carries check as its UDP fence guard.
  base::Result<boundedContext> context(const base::Context& parent) const;
  // The caller's end wins; then an end of the bounded context is the horizon's.
  base::Error mapError(const base::Context& parent, const base::Context& bounded, const base::Error& err) const;

  base::Time deadline() const { return deadline_; }
  bool expired() const { return expired_.load(); }

 protected:
  recoveryBoundary(base::Time deadline, base::Clock* clock) : deadline_(deadline), clock_(clock) {}
  virtual base::Error invalidError() const = 0;     // no clock or no deadline
  virtual base::Error zeroClockError() const = 0;
  virtual base::Error expiredError() const = 0;
  virtual bool passesThrough(const base::Error& err) const = 0;

  base::Time deadline_;
  base::Clock* clock_;
  mutable std::atomic<bool> expired_{false};
};

// The boundary of a resumed registration step.
class agentRecoveryBoundary final : public recoveryBoundary {
 public:
  agentRecoveryBoundary(AgentRecoveryPhase phase, base::Time deadline, base::Clock* clock)
      : recoveryBoundary(deadline, clock), phase_(phase) {}
  AgentRecoveryPhase phase() const { return phase_; }

 protected:
  base::Error invalidError() const override;
  base::Error zeroClockError() const override;
  base::Error expiredError() const override;
  bool passesThrough(const base::Error& err) const override;

 private:
  AgentRecoveryPhase phase_;
};

// The boundary of a credential-recovery step.
class credentialRecoveryBoundaryState final : public recoveryBoundary {
 public:
  credentialRecoveryBoundaryState(base::Time deadline, base::Clock* clock) : recoveryBoundary(deadline, clock) {}

 protected:
  base::Error invalidError() const override;
  base::Error zeroClockError() const override;
  base::Error expiredError() const override;
  bool passesThrough(const base::Error& err) const override;
};

// The boundary of the state's pending activation (preferred) or pending completion; refused
// when already expired.
base::Result<std::shared_ptr<agentRecoveryBoundary>> newAgentRecoveryBoundary(const AgentState* state,
                                                                              base::Clock* clock);

// Calls cancel when the scope ends (a bounded context is released on every way out).
struct cancelOnExit {
  base::CancelFunc& cancel;
  ~cancelOnExit() {
    if (cancel) cancel();
  }
};

// A boundary and its bounded context in one call.
struct boundedRecoveryStep {
  std::shared_ptr<const recoveryBoundary> boundary;
  base::Context ctx;
  base::CancelFunc cancel;
};
base::Result<boundedRecoveryStep> boundedRecovery(const base::Context& ctx, const AgentState* state, base::Clock* clock);

// The candidate's horizon, or the intent's replay cutoff, must lie after now.
base::Error requireCredentialRecoveryLive(const PendingAgentCredentialRecovery* candidate, base::Clock& clock);
base::Error requireCredentialRecoveryIssueLive(const PendingAgentCredentialRecoveryIssue* intent, base::Clock& clock);
// The liveness check, then a boundary at the candidate's horizon or the intent's cutoff.
base::Result<boundedRecoveryStep> credentialRecoveryBoundary(const base::Context& ctx,
                                                             const PendingAgentCredentialRecovery* candidate,
                                                             base::Clock& clock);
base::Result<boundedRecoveryStep> credentialRecoveryIssueBoundary(const base::Context& ctx,
                                                                  const PendingAgentCredentialRecoveryIssue* intent,
                                                                  base::Clock& clock);
base::Result<boundedRecoveryStep> boundedCredentialRecovery(const base::Context& ctx, base::Time deadline,
                                                            base::Clock& clock);

// The context of a save that records what the service has already done: it ignores the
// caller's cancellation and deadline and ends 10 s (on clock) after it is made.
inline constexpr base::Duration kRecoveryPersistenceTimeout = base::kSecond * 10;
boundedContext credentialRecoveryPersistenceContext(const base::Context& ctx, base::Clock& clock);

}  // namespace sdk::zarn
