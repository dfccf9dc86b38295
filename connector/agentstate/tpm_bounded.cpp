/*
 * Keeps the process-wide count of outstanding abandoned TPM batches and the time of the latest
 * abandonment, both under one mutex. runTPMBounded asks here before it starts work, then reports
 * an abandonment and later its return. A return must follow its own abandonment, or the count
 * drops below zero.
 */
#include "connector/agentstate/tpm_bounded.h"

namespace connector::agentstate {

namespace {

struct runnerState {
  std::mutex mu;
  int64_t abandoned = 0;
  base::Duration lastAbandonment{};  // the clock's steady reading
};

runnerState& runner() {
  static runnerState state;
  return state;
}

}  // namespace

tpmTimeouts& tpmSettings() {
  static tpmTimeouts settings;
  return settings;
}

int64_t tpmAbandonedCount() {
  std::lock_guard lock(runner().mu);
  return runner().abandoned;
}

bool tpmRunnerRefuses() {
  runnerState& r = runner();
  std::lock_guard lock(r.mu);
  // The limit is exclusive: with a 30-second quarantine, a call exactly 30 seconds after the
  // abandonment is let through.
  return r.abandoned > 0 &&
         ops().clock().Steady() - r.lastAbandonment < tpmSettings().abandonQuarantine;
}

void tpmRunnerAbandoned() {
  runnerState& r = runner();
  std::lock_guard lock(r.mu);
  ++r.abandoned;
  r.lastAbandonment = ops().clock().Steady();
}

void tpmRunnerLateReturned() {
  runnerState& r = runner();
  std::lock_guard lock(r.mu);
  --r.abandoned;
}

}  // namespace connector::agentstate
