// Recovery of native admissions: the queue of resources whose retirement failed, its back-off
// schedule, the background task that retries them, and the sweep that drives to an end the
// session operations earlier processes left in the journal.
#include "connector/share/admitter.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/log.h"
#include "connector/agentstate/journal.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"

namespace connector::share {

namespace zarn = sdk::zarn;

// ---------------------------------------------------------------------------------------------
// Retry schedule

void nativeRetirementRecoverySchedule::add(const std::string& resource, base::Duration now) {
  // A name already scheduled keeps its entry, so a repeated report neither resets its back-off nor
  // moves its next attempt. A new name is due at once.
  if (resource.empty() || attempts.count(resource) > 0) return;
  attempts[resource] = {now, kRetirementRecoveryFirstDelay};
}

// Due names stay in the schedule. The caller must follow each attempt with remove or retry; an
// entry left untouched would stay due and make the wait built on nextDelay end at once, again and
// again.
std::vector<std::string> nativeRetirementRecoverySchedule::due(base::Duration now) const {
  std::vector<std::string> out;
  for (const auto& [resource, a] : attempts) {
    if (a.notBefore <= now) out.push_back(resource);
  }
  return out;
}

void nativeRetirementRecoverySchedule::retry(const std::string& resource, base::Duration now) {
  nativeRetirementRecoveryAttempt& a = attempts[resource];
  // Indexing creates an entry for an unknown name, whose zero back-off starts here at the initial
  // step. The wait is used before it grows: a first retry at 0 sets notBefore to 250 ms and leaves
  // 500 ms for the next one.
  if (a.backoff <= base::Duration()) a.backoff = kRetirementRecoveryBackoff.Initial;
  a.notBefore = now + a.backoff;
  a.backoff = kRetirementRecoveryBackoff.Next(a.backoff);
}

// The result is an instant on the steady clock, not a length of time, and it may already have
// passed. It is empty when nothing is scheduled.
std::optional<base::Duration> nativeRetirementRecoverySchedule::nextDelay() const {
  std::optional<base::Duration> next;
  for (const auto& [resource, a] : attempts) {
    if (!next || a.notBefore < *next) next = a.notBefore;
  }
  return next;
}

// ---------------------------------------------------------------------------------------------
// When recovery gives up

bool isPermanentNativeRetirementError(const base::Error& err) {
  if (!err) return false;
  std::vector<base::Error> members = base::Unwrap(err);
  // A joined error is permanent only if all its members are. A 52004 denial joined with an
  // unreachable cell is still retried, because the transient part may yet clear.
  if (members.size() > 1) {
    return std::all_of(members.begin(), members.end(),
                       [](const base::Error& m) { return isPermanentNativeRetirementError(m); });
  }
  if (const auto* deny = dynamic_cast<const zarn::ServerDenyError*>(err.Value())) return deny->ErrCode == "52004";
  const base::Kind* kind = err.AsKind();
  if (kind != nullptr && (kind == &zarn::ErrInvalidNativeSessionOperation ||
                          kind == &agentstate::ErrNativeSessionOperationState ||
                          kind == &agentstate::ErrNativeSessionOperationJournal)) {
    return true;
  }
  // A single wrapper is opened before base::Is is asked, because base::Is matches when any error
  // in the tree does. A wrapped join of a state conflict and a transient error must come out
  // false.
  if (members.size() == 1) return isPermanentNativeRetirementError(members.front());
  // A typed error that is one of the kinds by its own matching.
  return base::Is(err, zarn::ErrInvalidNativeSessionOperation) ||
         base::Is(err, agentstate::ErrNativeSessionOperationState) ||
         base::Is(err, agentstate::ErrNativeSessionOperationJournal);
}

// ---------------------------------------------------------------------------------------------
// Recovery queue

void NativeAdmitter::queueNativeRetirementRecovery(const std::string& resource) {
  if (resource.empty() || lifecycle.Err()) return;
  bool added = false;
  {
    std::lock_guard state(stateMu);
    added = retirementRecoveryResources.insert(resource).second;
  }
  // Only a new name raises the wake, and only after the insert, so the woken worker finds it in
  // the set. Raising outside the lock spares that worker a wait on stateMu.
  if (added) retirementRecoveryWake.Raise();
}

std::vector<std::string> NativeAdmitter::takeNativeRetirementRecoveryResources() {
  std::lock_guard state(stateMu);
  // Copying and clearing under one lock means a name queued meanwhile lands in the next batch and
  // is not wiped unseen.
  std::vector<std::string> out(retirementRecoveryResources.begin(), retirementRecoveryResources.end());
  retirementRecoveryResources.clear();
  return out;
}

void NativeAdmitter::dropNativeRetirementRecovery(const std::string& resource) {
  std::lock_guard state(stateMu);
  retirementRecoveryResources.erase(resource);
}

// ---------------------------------------------------------------------------------------------
// Background recovery

void NativeAdmitter::startRecoveryWorkers() {
  // Both workers are counted before either starts, so a waiter on recoveryWG cannot see zero while
  // one is still to run.
  recoveryWG.Add(2);
  base::Spawn(*executor_, "native-retirement-recovery", recoverQueuedNativeRetirements());
  base::Spawn(*executor_, "native-orphan-recovery", recoverOrphanedSessionOperations());
}

base::Task<void> NativeAdmitter::recoverQueuedNativeRetirements() {
  // Declared first and so destroyed last: Done is reported on every co_return, after the schedule
  // and the context copy are gone.
  struct done {
    base::WaitGroup& wg;
    ~done() { wg.Done(); }
  } doneGuard{recoveryWG};
  nativeRetirementRecoverySchedule schedule;
  const base::Context life = lifecycle;
  for (;;) {
    // The schedule belongs to this task alone and needs no lock; names cross over from other
    // threads through the set under stateMu. Draining that set before asking what is due gives a
    // new name its first attempt in this round.
    for (const std::string& r : takeNativeRetirementRecoveryResources()) schedule.add(r, clock_->Steady());
    for (const std::string& resource : schedule.due(clock_->Steady())) {
      auto attempt = [this, life, resource] { return recoverPendingNativeRetirements(life, resource); };
      std::pair<bool, base::Error> result = co_await base::Blocking(std::move(attempt));
      // After the lifecycle ends the outcome is discarded unlogged, since the failure may be
      // nothing but the shutdown.
      if (life.Err()) co_return;
      if (!result.second) {
        schedule.remove(resource);
      } else if (result.first) {
        schedule.remove(resource);
        base::log::Error("durable native session retirement requires operator attention",
                         {{"resource_id", resource}, {"err", result.second}});
      } else {
        // The clock is read again so that the back-off runs from the end of the attempt, however
        // long it took.
        schedule.retry(resource, clock_->Steady());
        base::log::Warn("durable native session retirement failed; retrying",
                        {{"resource_id", resource}, {"err", result.second}});
      }
    }
    if (life.Err()) co_return;
    std::optional<base::Duration> next = schedule.nextDelay();
    int first = 0;
    if (next) {
      const base::ClockDeadline at{clock_, *next};
      first = co_await base::Select(life, retirementRecoveryWake, at);
    } else {
      first = co_await base::Select(life, retirementRecoveryWake);
    }
    // Index 0 is the end of the lifecycle. A wake or a passed deadline both go round again, where
    // the queue is drained and due names are tried.
    if (first == 0) co_return;
  }
}

std::pair<bool, base::Error> NativeAdmitter::recoverPendingNativeRetirements(const base::Context& ctx,
                                                                             const std::string& resource) {
  // The resource lock is taken before runtimeMu, the same order as in the sweep below. The guard
  // is declared before the shared lock, so runtimeMu is released first.
  std::function<void()> unlock = resources.lock(resource);
  struct unlockOnExit {
    std::function<void()>& f;
    ~unlockOnExit() { f(); }
  } guard{unlock};
  std::shared_lock lock(runtimeMu);
  if (!usableLocked() || !operations) {
    return {false, base::Errorf("recover native retirement: %w", ErrNativeAdmitterClosed)};
  }
  base::Error err = retirePendingForResource(ctx, resource);
  const bool permanent = isPermanentNativeRetirementError(err);
  // A name queued again while this attempt ran is removed too, or the worker would pick it up and
  // repeat a failure already known to be final.
  if (permanent) dropNativeRetirementRecovery(resource);
  return {permanent, err};
}

base::Task<void> NativeAdmitter::recoverOrphanedSessionOperations() {
  struct done {
    base::WaitGroup& wg;
    ~done() { wg.Done(); }
  } doneGuard{recoveryWG};
  const base::Context life = lifecycle;
  // Shared with the blocking sweep, which fills it, and kept across rounds so that a resource
  // given up on is not tried or logged again. Sweeps run one after another, so it needs no lock.
  auto excluded = std::make_shared<std::set<std::string>>();
  base::Duration delay = kRetirementRecoveryFirstDelay;
  for (;;) {
    auto sweep = [this, life, excluded] { return recoverAllPendingExcludingPermanent(life, *excluded); };
    base::Error err = co_await base::Blocking(std::move(sweep));
    if (!err || life.Err()) co_return;
    base::log::Warn("durable native session cleanup failed; retrying", {{"err", err}});
    const base::ClockDeadline at = base::DeadlineAfter(*clock_, delay);
    const int first = co_await base::Select(life, at);
    if (first == 0) co_return;
    delay = kRetirementRecoveryBackoff.Next(delay);
  }
}

base::Error NativeAdmitter::recoverAllPendingExcludingPermanent(const base::Context& ctx,
                                                                std::set<std::string>& excluded) {
  nativeStateStore* s = nullptr;
  {
    std::shared_lock lock(runtimeMu);
    if (closed || !store) return base::Errorf("recover native session operations: %w", ErrNativeAdmitterClosed);
    s = store.get();
  }
  agentstate::SessionOperationResourceScan scan = s->ScanSessionOperationResources(ctx);
  // A permanent scan error is logged once and kept out of the result, so on its own it causes no
  // further sweep. The resources the scan did name are still recovered.
  if (scan.PermanentError) {
    std::call_once(recoveryPermanentOnce, [&] {
      base::log::Error("durable native session journal requires operator attention", {{"err", scan.PermanentError}});
    });
  }
  base::Error result;
  if (scan.RetryableError) result = base::Errorf("enumerate native session operations: %w", scan.RetryableError);
  for (const std::string& resource : scan.ResourceIDs) {
    if (excluded.count(resource) > 0) continue;
    if (base::Error cerr = ctx.Err()) return base::Join({result, cerr});
    std::function<void()> unlock = resources.lock(resource);
    base::Error err;
    {
      std::shared_lock lock(runtimeMu);
      if (!usableLocked() || !operations) {
        lock.unlock();
        unlock();
        return base::Join({result, base::Errorf("recover native session operations: %w", ErrNativeAdmitterClosed)});
      }
      // Operations of live admissions are passed as the set to skip, so that the sweep does not
      // end sessions still in use.
      err = operations->RecoverPending(ctx, binding.get(), privateKey.span(), resource, liveOperationIDs(resource),
                                       udpOpts);
    }
    unlock();
    if (!err) continue;
    // Permanent failures stay out of the result. If res-a is refused for good and res-b is
    // unreachable, the sweep returns only res-b's error; the next one skips res-a, and once res-b
    // succeeds the worker ends.
    if (isPermanentNativeRetirementError(err)) {
      excluded.insert(resource);
      base::log::Error("durable native session retirement requires operator attention",
                       {{"resource_id", resource}, {"err", err}});
    } else {
      result = base::Join({result, err});
    }
  }
  return result;
}

}  // namespace connector::share
