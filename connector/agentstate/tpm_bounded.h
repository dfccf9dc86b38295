// TPM work bounded in time: a batch of TPM commands runs on a task of its own, and its caller
// stops waiting at its deadline. A command cannot be interrupted once sent, so the overdue batch
// is left to finish; its late result is disposed of, and new TPM work is refused for a while.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/sync.h"
#include "connector/agentstate/internal.h"

namespace connector::agentstate {

struct tpmTimeouts {
  // The deadline of a call whose context has none.
  base::Duration operation = base::kSecond * 30;
  // How long after the most recent abandonment new calls are refused while abandoned batches
  // are outstanding.
  base::Duration abandonQuarantine = base::kSecond * 30;
  // The deadline of one probe.
  base::Duration probe = base::kSecond * 10;
};

// The process-wide settings (replaced by tests).
tpmTimeouts& tpmSettings();

// Batches whose caller stopped waiting and that have not returned yet.
int64_t tpmAbandonedCount();
// Whether a new batch is refused now: batches are outstanding and the most recent abandonment
// lies within the quarantine.
bool tpmRunnerRefuses();
void tpmRunnerAbandoned();
void tpmRunnerLateReturned();

// Runs operation to its end on a task of its own and waits for it until the context ends (or,
// for a context without a deadline, the operation timeout). A result that arrives after its
// caller has gone is given to scrub; a refused call runs on_refused instead of the operation.
template <class T>
base::Result<T> runTPMBounded(const base::Context& parent,
                              std::function<base::Result<T>()> operation,
                              std::function<void(T&)> scrub = {},
                              std::function<void()> on_refused = {}) {
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (!parent.Deadline()) std::tie(ctx, cancel) = base::WithTimeout(parent, tpmSettings().operation);
  struct releaser {
    base::CancelFunc& cancel;
    ~releaser() {
      if (cancel) cancel();
    }
  } release{cancel};

  if (tpmRunnerRefuses()) {
    if (on_refused) on_refused();
    return std::unexpected(
        base::Errorf("%w: an earlier TPM operation has not returned", ErrTPMNotResponding));
  }

  struct callState {
    std::mutex mu;
    bool abandoned = false;
  };
  auto call = std::make_shared<callState>();
  base::Chan<base::Result<T>> queue(1);
  base::Go("tpm", [call, queue, operation = std::move(operation), scrub = std::move(scrub)] {
    base::Result<T> result = operation();
    std::lock_guard lock(call->mu);
    if (!call->abandoned) {
      (void)queue.TrySend(std::move(result));
      return;
    }
    if (result && scrub) scrub(*result);
    tpmRunnerLateReturned();
  });

  auto got = queue.Recv(ctx);
  if (got) return std::move(*got);
  std::lock_guard lock(call->mu);
  if (auto late = queue.TryRecv()) return std::move(*late);
  call->abandoned = true;
  tpmRunnerAbandoned();
  return std::unexpected(
      base::Errorf("%w: operation abandoned: %w", ErrTPMNotResponding, ctx.Err()));
}

}  // namespace connector::agentstate
