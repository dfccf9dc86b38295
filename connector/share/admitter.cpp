/*
 * Obtains admissions by knocking, keeps the live ones by exact session, and retires them through
 * an operation journal, with two background workers that retry what was left unfinished. Admit and
 * Retire take the resource's keyed lock, then runtimeMu shared, then stateMu briefly. Refresh and
 * Close take refreshMu and then runtimeMu exclusively, so binding, key and store cannot change
 * under a knock. A session whose retirement fails stays in pending and its resource is queued for
 * a worker. Close cancels the lifecycle and waits for the workers before it takes any lock.
 */
#include "connector/share/admitter.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/log.h"
#include "connector/agentstate/journal.h"
#include "connector/share/session.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"

namespace connector::share {

namespace zarn = sdk::zarn;
namespace nativeudp = sdk::relayknock::nativeudp;

// ---------------------------------------------------------------------------------------------
// Keyed locks, keys and schedules

std::function<void()> keyedResourceLocks::lock(const std::string& key) {
  // Returns the function that unlocks; the caller must run it exactly once, while this object
  // still exists.
  std::shared_ptr<keyedResourceLock> entry;
  {
    std::lock_guard guard(mu);
    std::shared_ptr<keyedResourceLock>& slot = locks[key];
    if (!slot) slot = std::make_shared<keyedResourceLock>();
    // Counted before waiting, so an entry somebody waits for is not erased. With A holding and B
    // waiting refs is 2; A's unlock lowers it to 1 and the entry stays, and B's unlock lowers it
    // to 0 and erases it.
    slot->refs++;
    entry = slot;
  }
  // Waited for outside mu, so a busy key does not hold up callers of other keys.
  entry->mu.lock();
  return [this, key, entry] {
    entry->mu.unlock();
    std::lock_guard guard(mu);
    if (--entry->refs == 0) locks.erase(key);
  };
}

size_t keyedResourceLocks::size() {
  std::lock_guard guard(mu);
  return locks.size();
}

// All five receipt fields form the key, so the same session number in another cell, or issued at
// another time, is a different admission.
nativeAdmissionKey admissionKeyOf(const zarn::NativeSessionReceipt& r) {
  return {r.CellID, r.SessionID, r.SessionIssuedAtMillis, r.RunID, r.RunAttempt};
}

namespace {

bool sameLive(const nativeLiveAdmission& a, const nativeLiveAdmission& b) {
  return a.resourceID == b.resourceID && a.operationID == b.operationID &&
         admissionKeyOf(a.receipt) == admissionKeyOf(b.receipt);
}

}  // namespace

void nativeRetirementRecoverySchedule::add(const std::string& resource, base::Duration now) {
  // A resource already scheduled keeps its entry. Failed retirements queue their resource again,
  // and starting over here would throw away the backoff it has reached.
  if (resource.empty() || attempts.count(resource) > 0) return;
  // Due at once; the first delay applies only after the first attempt has failed.
  attempts[resource] = {now, kRetirementRecoveryFirstDelay};
}

std::vector<std::string> nativeRetirementRecoverySchedule::due(base::Duration now) const {
  // Returned as copies, so the worker can remove entries from the schedule while it walks the
  // list.
  std::vector<std::string> out;
  for (const auto& [resource, a] : attempts) {
    if (a.notBefore <= now) out.push_back(resource);
  }
  return out;
}

void nativeRetirementRecoverySchedule::retry(const std::string& resource, base::Duration now) {
  nativeRetirementRecoveryAttempt& a = attempts[resource];
  if (a.backoff <= base::Duration()) a.backoff = kRetirementRecoveryBackoff.Initial;
  // The current backoff is used for this wait and only then advanced, so the first retry waits the
  // delay stored by add and later ones wait what Next gives.
  a.notBefore = now + a.backoff;
  a.backoff = kRetirementRecoveryBackoff.Next(a.backoff);
}

// The result is a point on the steady clock, the earliest notBefore, and not a length of time. It
// is empty when nothing is scheduled, and the worker then waits without a deadline.
std::optional<base::Duration> nativeRetirementRecoverySchedule::nextDelay() const {
  std::optional<base::Duration> next;
  for (const auto& [resource, a] : attempts) {
    if (!next || a.notBefore < *next) next = a.notBefore;
  }
  return next;
}

// ---------------------------------------------------------------------------------------------
// Error classes

bool isPermanentNativeRetirementError(const base::Error& err) {
  if (!err) return false;
  std::vector<base::Error> members = base::Unwrap(err);
  // A joined error is permanent only if every member is. A permanent journal error joined with a
  // failed UDP exchange is therefore retried.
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
  // A wrapper with a single cause is judged by that cause, so added message text does not change
  // the class.
  if (members.size() == 1) return isPermanentNativeRetirementError(members.front());
  // A typed error that is one of the kinds by its own matching.
  return base::Is(err, zarn::ErrInvalidNativeSessionOperation) ||
         base::Is(err, agentstate::ErrNativeSessionOperationState) ||
         base::Is(err, agentstate::ErrNativeSessionOperationJournal);
}

// These four kinds justify a refresh on the first failed knock, without waiting for the failure
// count to reach its limit.
bool immediatePlacementRefresh(const base::Error& err) {
  return base::Is(err, zarn::ErrAssignmentLeaseExpired) || base::Is(err, zarn::ErrNativeSessionLeaseMarginUnavailable) ||
         base::Is(err, zarn::ErrCellAssignmentRecoveryRequired) || base::Is(err, zarn::ErrCellReassignmentInProgress);
}

bool refreshableKnockError(const base::Error& err) {
  // A server's denial is an answer to the knock, so it does not count as a placement failure,
  // whatever else the error carries.
  if (!err || base::As<zarn::ServerDenyError>(err) != nullptr) return false;
  // Tested ahead of the exclusions below, so an expired lease that is reported together with a
  // deadline still counts as refreshable.
  if (immediatePlacementRefresh(err)) return true;
  if (base::Is(err, zarn::ErrInvalidNativeKnockInput) || base::Is(err, zarn::ErrMalformedPlatformReply) ||
      base::Is(err, zarn::ErrPlatformBusy) || base::Is(err, base::ErrCanceled) ||
      base::Is(err, base::ErrDeadlineExceeded)) {
    return false;
  }
  return base::Is(err, nativeudp::ErrEndpointDNSResolution) || base::Is(err, nativeudp::ErrUDPExchangeFailed) ||
         base::Is(err, nativeudp::ErrNoReplyBeforeDeadline) || base::Is(err, nativeudp::ErrReplyAuthentication);
}

namespace {

// A primary error with the failure of the clean-up after it: the text of both, the identity of
// the primary only.
class nativeSessionCleanupDiagnostic final : public base::ErrorValue {
 public:
  nativeSessionCleanupDiagnostic(base::Error primary, base::Error cleanup)
      : primary(std::move(primary)), cleanup(std::move(cleanup)) {}
  std::string Message() const override {
    return primary.Message() + "; durable native session cleanup also failed: " + cleanup.Message();
  }
  // The cleanup error is left out so that base::Is and base::As see the primary alone. Otherwise a
  // failed UDP exchange during cleanup could make an unrelated knock error look refreshable.
  std::vector<base::Error> Unwrap() const override { return {primary}; }

  base::Error primary;
  base::Error cleanup;
};

}  // namespace

// With no cleanup failure the primary comes back unchanged, nil included. With a cleanup failure
// alone the result carries its text but not its identity.
base::Error withNativeSessionCleanupError(const base::Error& primary, const base::Error& cleanup) {
  if (!cleanup) return primary;
  if (!primary) return base::NewError("durable native session cleanup failed: " + cleanup.Message());
  return base::MakeError<nativeSessionCleanupDiagnostic>(primary, cleanup);
}

// ---------------------------------------------------------------------------------------------
// Construction

base::Result<std::shared_ptr<NativeAdmitter>> NewNativeAdmitter(const base::Context& ctx, NativeRuntime* runtime,
                                                                NativeAdmitterOptions options) {
  if (runtime == nullptr || !runtime->Binding) {
    return std::unexpected(base::NewError("build native admitter: runtime is incomplete"));
  }
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  // The store leaves the runtime here, so each failure below must hand it back with adoptStore to
  // keep the caller's runtime whole.
  std::unique_ptr<nativeStateStore> store = runtime->releaseStore();
  if (!store) return std::unexpected(base::NewError("build native admitter: runtime is incomplete"));

  // Built before the device key is taken, so a journal that cannot be opened leaves the binding's
  // key where it was.
  base::Result<std::unique_ptr<nativeSessionOperationController>> journal;
  if (options.NewOperations) {
    journal = options.NewOperations(store.get(), runtime->SessionOperations.OwnerID, clock);
  } else {
    base::Result<std::unique_ptr<durableNativeSessionOperations>> d =
        newDurableNativeSessionOperations(store.get(), runtime->SessionOperations.OwnerID, clock);
    if (d) {
      journal = std::unique_ptr<nativeSessionOperationController>(std::move(*d));
    } else {
      journal = std::unexpected(d.error());
    }
  }
  if (!journal) {
    runtime->adoptStore(std::move(store));
    return std::unexpected(journal.error());
  }

  nativeOperations ops = currentNativeOperations();
  base::SecretBytes key = ops.takeKey(runtime->Binding.get());
  // A key of any other length would fail usableLocked on each call, so it is refused here, and
  // wiped first.
  if (key.size() != 32) {
    const size_t n = key.size();
    key.Wipe();
    runtime->adoptStore(std::move(store));
    return std::unexpected(base::Errorf("build native admitter: device key is %d bytes, want 32", n));
  }

  std::shared_ptr<NativeAdmitter> a(new NativeAdmitter());
  std::tie(a->lifecycle, a->cancel) = base::WithCancel(ctx);
  a->binding = runtime->Binding;
  a->privateKey = std::move(key);
  a->udpOpts = runtime->UDPOptions;
  a->store = std::move(store);
  a->refreshCfg = runtime->refreshConfig();
  a->operations = std::move(*journal);
  a->ops_ = std::move(ops);
  a->clock_ = &clock;
  a->executor_ = options.Executor != nullptr ? options.Executor : &base::Executor::Default();
  // Called only when every part has its place in the admitter, after the last step that can fail.
  runtime->handOver();
  // Comes last because the workers use the lifecycle, clock, store and journal set above.
  a->startRecoveryWorkers();
  return a;
}

// Close must run even if the owner never called it, since the workers hold a plain pointer to this
// object. After an earlier Close it changes nothing, and its error has nobody to go to here.
NativeAdmitter::~NativeAdmitter() { (void)Close(); }

// Derives a context that ends with the caller's or with the admitter's, whichever is first. The
// returned function must be called when the work is over: it detaches the callback from the
// lifecycle and ends the derived context.
std::pair<base::Context, base::CancelFunc> NativeAdmitter::withLifecycle(const base::Context& ctx) {
  auto [derived, cancelDerived] = base::WithCancel(ctx);
  if (lifecycle.Err()) {
    cancelDerived();
    return {derived, cancelDerived};
  }
  base::StopFunc stop = base::AfterFunc(lifecycle, cancelDerived);
  return {derived, [stop, cancelDerived] {
            stop();
            cancelDerived();
          }};
}

// The caller holds runtimeMu, shared or exclusive. Close sets closed and moves the other two
// members out, so later callers fail here.
bool NativeAdmitter::usableLocked() const { return !closed && binding && privateKey.size() == 32; }

uint64_t NativeAdmitter::generationForTest() {
  std::shared_lock lock(runtimeMu);
  return generation;
}
size_t NativeAdmitter::liveForTest() {
  std::lock_guard lock(stateMu);
  return live.size();
}
size_t NativeAdmitter::pendingForTest() {
  std::lock_guard lock(stateMu);
  return pending.size();
}

// ---------------------------------------------------------------------------------------------
// Admission

base::Result<Admission> NativeAdmitter::Admit(const base::Context& callerCtx, std::string_view knockResourceID,
                                              std::string_view resourcePublicKey) {
  auto [ctx, release] = withLifecycle(callerCtx);
  const std::string p(resourcePublicKey);
  // Held over both attempts and the refresh between them, so one resource has one admission or
  // retirement in progress while others go on.
  std::function<void()> unlock = resources.lock(p);
  // Runs on every return path and frees the resource before ending the context. It refers to the
  // locals above, which outlive it.
  struct onExit {
    std::function<void()>& unlock;
    base::CancelFunc& release;
    ~onExit() {
      unlock();
      release();
    }
  } exit{unlock, release};

  attemptResult first = admitOnce(ctx, knockResourceID, p);
  if (first.admission) {
    resetPlacementFailures(p);
    return std::move(first.admission);
  }
  // The failure came before the knock was sent, so it says nothing about the placement and leaves
  // the failure count alone.
  if (!first.knocked) return std::move(first.admission);
  const base::Error knockErr = first.admission.error();
  // An error that a new placement would not cure breaks the run of failures and goes back
  // unchanged.
  if (!refreshableKnockError(knockErr)) {
    clearPlacementFailureCount(p);
    return std::unexpected(knockErr);
  }
  const bool sustained = recordPlacementFailure(p, first.generation);
  bool claimed = false;
  // The immediate refresh is claimed only when the count has not already earned one, so a
  // sustained failure does not use it up.
  if (!sustained && immediatePlacementRefresh(knockErr)) claimed = claimImmediatePlacementRefresh(p);
  if (!claimed && !sustained) return std::unexpected(knockErr);

  if (base::Error err =
          refresh(ctx, first.generation, claimed ? kStalePlacementReason : kSustainedKnockFailureReason)) {
    // The claim goes back because no new placement came of it, and the next stale-placement error
    // may try again.
    if (claimed) releaseImmediatePlacementRefresh(p);
    return std::unexpected(base::Join({knockErr, err}));
  }
  // One retry at most. If it fails, the claim stays used, so the next refresh for this resource
  // needs a sustained run of failures or a success in between.
  attemptResult second = admitOnce(ctx, knockResourceID, p);
  if (second.admission) resetPlacementFailures(p);
  return std::move(second.admission);
}

NativeAdmitter::attemptResult NativeAdmitter::admitOnce(const base::Context& ctx, std::string_view k,
                                                        std::string_view p) {
  // Held until the knock is over, so refresh and Close cannot replace or destroy the binding and
  // key in use.
  std::shared_lock lock(runtimeMu);
  attemptResult out{std::unexpected(base::Error(ErrNativeAdmitterClosed))};
  if (!usableLocked()) return out;
  if (!operations) {
    out.admission = std::unexpected(base::Error(ErrNoSessionOperationAuthority));
    return out;
  }
  // Remembered so that a failure is charged to the runtime that was used, and a refresh is skipped
  // if another caller has already replaced it.
  out.generation = generation;
  const std::string resource(p);
  // Operations left over from earlier knocks are dealt with before a new one is opened. The live
  // operation IDs are passed along because those still back admissions in use.
  if (base::Error err = operations->RecoverPending(ctx, binding.get(), privateKey.span(), resource,
                                                   liveOperationIDs(resource), udpOpts)) {
    out.admission = std::unexpected(base::Errorf("recover prior native session operation before replacement: %w", err));
    return out;
  }
  // Sessions already marked for retirement must be gone before the resource gets a replacement;
  // the first failure stops the knock.
  if (base::Error err = retirePendingForResource(ctx, resource)) {
    out.admission = std::unexpected(base::Errorf("retire prior native NHP session before replacement: %w", err));
    return out;
  }
  // Set only after both clean-up steps, so that their errors are not counted as placement failures
  // by Admit.
  out.knocked = true;
  out.admission = knock(ctx, k, p);
  return out;
}

base::Error NativeAdmitter::recoverOperationCleanup(std::string_view p, const std::string& operationID) {
  // Based on the lifecycle and not on the caller's context, so a knock that failed because its
  // caller gave up is still cleaned up, within its own time limit. Closing the admitter ends it
  // early.
  auto [ctx, cancelCtx] = base::WithTimeout(lifecycle, kKnockCleanupBound);
  base::Error err = operations->RecoverOperation(ctx, binding.get(), privateKey.span(), p, operationID, udpOpts);
  cancelCtx();
  return err;
}

base::Result<Admission> NativeAdmitter::knock(const base::Context& ctx, std::string_view k, std::string_view p) {
  base::Result<std::string> runID = zarn::NewCycleRunID();
  if (!runID) return std::unexpected(runID.error());

  base::Result<zarn::NativeSessionOperation> op;
  base::Result<zarn::NativeKnockResult> res;
  {
    // Held from preparing the operation to the end of the exchange, so knocks of different
    // resources do not interleave these two steps.
    std::lock_guard knockLock(knockMu);
    // The operation is prepared ahead of sending, with the same run ID and attempt as the knock,
    // so there is an operation ID to recover by if the exchange fails.
    op = operations->PrepareDispatch(ctx, binding.get(), privateKey.span(), k, p, *runID, 1);
    if (!op) return std::unexpected(op.error());
    res = ops_.knock(ctx, binding.get(), privateKey.span(), k, *runID, 1, p, &*op, false, udpOpts);
  }
  const std::string operationID = op->OperationID;
  // From here on an operation exists, so each failure also recovers it; the caller gets the
  // original error with any cleanup failure added as text.
  auto failWith = [&](const base::Error& err) -> base::Result<Admission> {
    return std::unexpected(withNativeSessionCleanupError(err, recoverOperationCleanup(p, operationID)));
  };

  if (!res) {
    const zarn::ServerDenyError* deny = base::As<zarn::ServerDenyError>(res.error());
    // This denial code is given the extra identity ErrResourceUnavailable; the server's own error
    // stays wrapped beside it.
    if (deny != nullptr && deny->ErrCode == "52004") {
      return failWith(base::Errorf("%w: %w", ErrResourceUnavailable, res.error()));
    }
    return failWith(res.error());
  }
  // The receipt is recorded before the admission is handed out, so a failure to record it ends in
  // cleanup and not in a session the journal does not know.
  if (base::Error err = operations->RecordMapped(ctx, p, *op, res->SessionReceipt)) return failWith(err);

  Admission a;
  a.KnockResourceID = std::string(k);
  a.ResourcePublicKey = std::string(p);
  a.RunID = *runID;
  a.RunAttempt = 1;
  a.Token = AdmissionToken(std::move(res->ACToken));
  a.ResourceHost = res->ResourceHost;
  a.SessionID = res->SessionID;
  a.SessionReceipt = res->SessionReceipt;
  // The reply counts in seconds, so 90 becomes 1m30s, and 0 is refused by the validation below.
  a.OpenTime = base::kSecond * static_cast<int64_t>(res->OpenTime);

  base::Error invalid = validateAdmission(k, p, a);
  // Tracked even when validation has failed: if the receipt is sound, the session can then be
  // retired exactly like any other.
  base::Result<nativeAdmissionKey> key = trackAdmission(operationID, a);
  if (!invalid) {
    if (!key) return failWith(key.error());
    return a;
  }
  // Without a usable key there is no exact session to retire, so cleanup goes by the operation ID
  // and both errors are reported.
  if (!key) return failWith(base::Join({invalid, key.error()}));
  nativeLiveAdmission entry;
  {
    std::lock_guard state(stateMu);
    entry = live[*key];
    // Marked before retiring, so that if the retirement fails the recovery worker finds the
    // session.
    pending.insert(*key);
  }
  return std::unexpected(withNativeSessionCleanupError(invalid, retireOne(ctx, *key, entry)));
}

// ---------------------------------------------------------------------------------------------
// Placement-failure accounting

bool NativeAdmitter::recordPlacementFailure(const std::string& resource, uint64_t gen) {
  std::lock_guard lock(stateMu);
  nativePlacementFailureState& s = placementFailures[resource];
  // Failures add up only within one runtime generation. With 2 failures at generation 4, another
  // at generation 4 makes 3, while one at generation 5 starts again at 1.
  s.failures = s.generation == gen ? s.failures + 1 : 1;
  s.generation = gen;
  return s.failures >= kSustainedKnockFailures;
}

bool NativeAdmitter::claimImmediatePlacementRefresh(const std::string& resource) {
  std::lock_guard lock(stateMu);
  nativePlacementFailureState& s = placementFailures[resource];
  // One immediate refresh per resource until a success erases the state or a failed refresh gives
  // the claim back, so a lasting stale-placement error cannot cause a refresh on each knock.
  if (s.immediateUsed) return false;
  s.immediateUsed = true;
  return true;
}

void NativeAdmitter::releaseImmediatePlacementRefresh(const std::string& resource) {
  std::lock_guard lock(stateMu);
  if (auto it = placementFailures.find(resource); it != placementFailures.end()) it->second.immediateUsed = false;
}

void NativeAdmitter::clearPlacementFailureCount(const std::string& resource) {
  std::lock_guard lock(stateMu);
  auto it = placementFailures.find(resource);
  if (it == placementFailures.end()) return;
  // A used claim outlives the count. Erasing the whole entry would allow another immediate refresh
  // after any unrelated error, though no knock had succeeded.
  if (it->second.immediateUsed) {
    it->second.failures = 0;
  } else {
    placementFailures.erase(it);
  }
}

void NativeAdmitter::resetPlacementFailures(const std::string& resource) {
  std::lock_guard lock(stateMu);
  placementFailures.erase(resource);
}

// ---------------------------------------------------------------------------------------------
// Runtime refresh

base::Error NativeAdmitter::refresh(const base::Context& ctx, uint64_t gen, std::string_view reason) {
  // One refresh at a time. Close needs this lock too before it takes the store, which keeps
  // usedStore valid after runtimeMu is released below.
  std::lock_guard refreshLock(refreshMu);
  nativeStateStore* usedStore = nullptr;
  nativeRefreshConfig rc;
  {
    std::shared_lock lock(runtimeMu);
    if (!usableLocked()) return base::Errorf("refresh native admission runtime: %w", ErrNativeAdmitterClosed);
    // Another caller has already replaced the runtime the knock failed on. That counts as success,
    // and Admit retries with the new one.
    if (generation != gen) return base::Error();
    usedStore = store.get();
    rc = refreshCfg;
  }
  // Done without runtimeMu, so other resources keep knocking on the old runtime while the new one
  // is fetched.
  base::Result<refreshedRuntime> refreshed = prepareRefreshedRuntime(ctx, usedStore, rc, reason);
  if (!refreshed) return refreshed.error();
  if (base::Error err = lockRuntimeForRefresh(ctx)) {
    discardRefreshedRuntime(*refreshed);
    return err;
  }
  // lockRuntimeForRefresh has already taken the mutex; this only makes sure that it is released.
  std::unique_lock lock(runtimeMu, std::adopt_lock);
  // Checked again because the lock was free while the new runtime was prepared. What was prepared
  // then belongs to nobody and is discarded.
  if (!usableLocked() || store.get() != usedStore) {
    discardRefreshedRuntime(*refreshed);
    return base::Errorf("refresh native admission runtime: %w", ErrNativeAdmitterClosed);
  }
  if (generation != gen) {
    discardRefreshedRuntime(*refreshed);
    return base::Error();
  }
  std::shared_ptr<zarn::AgentRuntimeBinding> old = std::exchange(binding, refreshed->runtime.Binding);
  privateKey.Wipe();
  privateKey = std::move(refreshed->key);
  udpOpts = refreshed->runtime.UDPOptions;
  refreshed->runtime.handOver();
  // Raised under the exclusive lock together with the new binding, key and options, so a reader
  // sees all of them or none.
  generation++;
  // No knock can still be using the old binding, since knocks hold runtimeMu shared and it is held
  // exclusively here.
  if (old) old->Destroy();
  return base::Error();
}

base::Result<NativeAdmitter::refreshedRuntime> NativeAdmitter::prepareRefreshedRuntime(
    const base::Context& ctx, nativeStateStore* s, const nativeRefreshConfig& rc, std::string_view reason) {
  if (s == nullptr) return std::unexpected(base::NewError("refresh native admission runtime: state store is closed"));
  // The reason is stored first and the marker read back after it, because refreshReadyOnce takes
  // the time of the next permitted attempt from that marker.
  if (base::Error err = s->RequestRegistrationRefresh(reason)) {
    return std::unexpected(base::Errorf("request assignment refresh: %w", err));
  }
  base::Result<std::pair<RefreshMarker, bool>> marker = s->LoadRegistrationRefreshMarker();
  // The load can fail or find no marker; the load error joins the message only in the first case.
  if (!marker || !marker->second) {
    return std::unexpected(base::Join({base::Errorf("assignment refresh state missing after %s", reason),
                                       marker ? base::Error() : marker.error()}));
  }
  base::Result<NativeRuntime> rt = refreshReadyOnce(ctx, s, rc, marker->first);
  if (!rt) return std::unexpected(rt.error());
  refreshedRuntime out{std::move(*rt), {}};
  out.key = ops_.takeKey(out.runtime.Binding.get());
  if (out.key.size() != 32) {
    const size_t n = out.key.size();
    discardRefreshedRuntime(out);
    return std::unexpected(base::Errorf("refreshed native runtime key is %d bytes, want 32", n));
  }
  return out;
}

base::Result<NativeRuntime> NativeAdmitter::refreshReadyOnce(const base::Context& ctx, nativeStateStore* s,
                                                             const nativeRefreshConfig& rc,
                                                             const RefreshMarker& marker) {
  if (rc.RefreshMode == "disabled") {
    return std::unexpected(
        base::Errorf("native assignment refresh is disabled while recovery is required: %s", marker.Reason));
  }
  // Zero or less means no wait. With a next attempt at 5000, a call at 4000 is refused and one at
  // 5000 goes ahead.
  if (marker.NextAttemptUnixMilli > 0 && marker.NextAttemptUnixMilli > clock_->Now().UnixMilli()) {
    return std::unexpected(base::Error(ErrNativeRefreshBackoffPending));
  }
  // Recorded before the attempt, so one that fails or is interrupted has still moved the retry
  // state on.
  if (base::Error err = s->MarkRegistrationRefreshAttempted()) {
    return std::unexpected(base::Errorf("advance assignment refresh retry state: %w", err));
  }
  base::Result<std::shared_ptr<zarn::AgentStateStore>> handed = s->Handoff();
  if (!handed) return std::unexpected(handed.error());
  std::vector<zarn::AgentRuntimeRefreshOptionPtr> opts;
  if (!rc.ClientBaseURL.empty()) opts.push_back(zarn::WithAgentClientBaseURL(rc.ClientBaseURL));
  for (const UDPOptionPtr& o : rc.UDPOptions) opts.push_back(o);
  base::Result<zarn::nativeRuntimeResult> res = ops_.refresh(ctx, rc.Hub, *handed, opts);
  if (!res) {
    // An ended context explains the failure better than the error it caused, and
    // refreshableKnockError looks for exactly that identity.
    if (base::Error cerr = ctx.Err()) return std::unexpected(cerr);
    return std::unexpected(res.error());
  }
  return assembleRefreshedNativeRuntime(std::move(*res), s, std::string(kNativeOpenRefresh), rc);
}

base::Error NativeAdmitter::lockRuntimeForRefresh(const base::Context& ctx) {
  // A free mutex is taken even if ctx has already ended; only waiting for one is cut short by ctx.
  if (runtimeMu.TryLock()) return base::Error();
  return runtimeMu.LockContext(ctx);
}

// For a prepared runtime that was not put to use: its key and binding are not shared with the
// admitter yet, so they are destroyed here.
void NativeAdmitter::discardRefreshedRuntime(refreshedRuntime& r) {
  r.key.Wipe();
  if (r.runtime.Binding) r.runtime.Binding->Destroy();
  r.runtime.handOver();
}

// ---------------------------------------------------------------------------------------------
// Retirement

base::Result<nativeAdmissionKey> NativeAdmitter::trackAdmission(const std::string& operationID,
                                                                const Admission& admission) {
  if (base::Error err = validateExactSessionReceipt(admission)) return std::unexpected(err);
  if (operationID.empty()) return std::unexpected(base::NewError("track native admission: operation ID is empty"));
  const nativeAdmissionKey key = admissionKeyOf(admission.SessionReceipt);
  const nativeLiveAdmission entry{admission.ResourcePublicKey, operationID, admission.SessionReceipt};
  std::lock_guard lock(stateMu);
  if (auto it = live.find(key); it != live.end()) {
    // Tracking the same admission twice gives the same key. The same key with another resource or
    // operation is a conflict, and the first entry stays.
    if (sameLive(it->second, entry)) return key;
    return std::unexpected(
        base::NewError("track native admission: exact-session identity conflicts with a live admission"));
  }
  live[key] = entry;
  return key;
}

base::Error NativeAdmitter::Retire(const base::Context& callerCtx, const Admission& admission) {
  auto [ctx, release] = withLifecycle(callerCtx);
  struct releaseOnExit {
    base::CancelFunc& f;
    ~releaseOnExit() { f(); }
  } releaseGuard{release};
  if (base::Error err = validateExactSessionReceipt(admission)) return err;
  // Taken before runtimeMu, in the same order as Admit, so the two cannot wait for each other.
  std::function<void()> unlock = resources.lock(admission.ResourcePublicKey);
  struct unlockOnExit {
    std::function<void()>& f;
    ~unlockOnExit() { f(); }
  } unlockGuard{unlock};
  std::shared_lock lock(runtimeMu);
  if (!usableLocked()) return ErrNativeAdmitterClosed;
  const nativeAdmissionKey key = admissionKeyOf(admission.SessionReceipt);
  nativeLiveAdmission entry;
  {
    std::lock_guard state(stateMu);
    auto it = live.find(key);
    // No longer live means already retired, so a second Retire of the same admission succeeds
    // without touching the journal.
    if (it == live.end()) return base::Error();
    if (it->second.resourceID != admission.ResourcePublicKey) {
      return base::NewError("retire native admission: exact-session receipt does not match the live admission");
    }
    // Marked first and left in place on failure, so the next Admit or the recovery worker can
    // finish the job.
    pending.insert(key);
    entry = it->second;
  }
  return retireOne(ctx, key, entry);
}

base::Error NativeAdmitter::retireOne(const base::Context& ctx, const nativeAdmissionKey& key,
                                      const nativeLiveAdmission& entry) {
  // The caller holds the resource's lock and runtimeMu but not stateMu, which is taken only after
  // the journal call so that other resources are not held up.
  if (!operations) return ErrNoSessionOperationAuthority;
  if (base::Error err = operations->Retire(ctx, binding.get(), privateKey.span(), entry.resourceID, entry.operationID,
                                           entry.receipt, udpOpts)) {
    // Both the pending mark and the live entry stay, since the worker needs them to repeat the
    // retirement.
    queueNativeRetirementRecovery(entry.resourceID);
    return err;
  }
  std::lock_guard state(stateMu);
  // Looked up again because stateMu was free during the retirement. Only an unchanged entry is
  // removed; one that differs stays, with its pending mark.
  auto it = live.find(key);
  if (it == live.end()) {
    pending.erase(key);
  } else if (sameLive(it->second, entry)) {
    pending.erase(key);
    live.erase(it);
  } else {
    return base::NewError("retire native admission: live session changed during exact retirement");
  }
  return base::Error();
}

base::Error NativeAdmitter::retirePendingForResource(const base::Context& ctx, const std::string& resource) {
  // Takes one session per pass, because retireOne needs stateMu itself. Each success removes the
  // session from pending, so the loop ends when none is left or at the first error.
  for (;;) {
    std::optional<std::pair<nativeAdmissionKey, nativeLiveAdmission>> chosen;
    {
      std::lock_guard state(stateMu);
      for (auto it = pending.begin(); it != pending.end();) {
        auto l = live.find(*it);
        if (l == live.end()) {
          // A mark without a live entry has nothing left to retire; such marks are dropped here
          // for any resource.
          it = pending.erase(it);
          continue;
        }
        if (!chosen && l->second.resourceID == resource) chosen.emplace(*it, l->second);
        ++it;
      }
    }
    if (!chosen) return base::Error();
    if (base::Error err = retireOne(ctx, chosen->first, chosen->second)) return err;
  }
}

// Gives a copy, so that the journal can be called without holding stateMu.
std::set<std::string> NativeAdmitter::liveOperationIDs(const std::string& resource) {
  std::set<std::string> ids;
  std::lock_guard state(stateMu);
  for (const auto& [key, entry] : live) {
    if (entry.resourceID == resource && !entry.operationID.empty()) ids.insert(entry.operationID);
  }
  return ids;
}

void NativeAdmitter::queueNativeRetirementRecovery(const std::string& resource) {
  // After the lifecycle has ended the worker is gone or leaving, so a new entry would not be
  // served.
  if (resource.empty() || lifecycle.Err()) return;
  bool added = false;
  {
    std::lock_guard state(stateMu);
    added = retirementRecoveryResources.insert(resource).second;
  }
  // An entry already in the set has raised the signal before, so only a new one needs to.
  if (added) retirementRecoveryWake.Raise();
}

std::vector<std::string> NativeAdmitter::takeNativeRetirementRecoveryResources() {
  std::lock_guard state(stateMu);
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
  // Counted before either worker starts, so Close cannot pass its wait while one is still about to
  // begin. Each worker lowers the count once, however it ends.
  recoveryWG.Add(2);
  base::Spawn(*executor_, "native-retirement-recovery", recoverQueuedNativeRetirements());
  base::Spawn(*executor_, "native-orphan-recovery", recoverOrphanedSessionOperations());
}

base::Task<void> NativeAdmitter::recoverQueuedNativeRetirements() {
  struct done {
    base::WaitGroup& wg;
    ~done() { wg.Done(); }
  } doneGuard{recoveryWG};
  // Belongs to this task alone and needs no lock; other threads reach the worker only through the
  // queued set and the wake signal.
  nativeRetirementRecoverySchedule schedule;
  const base::Context life = lifecycle;
  for (;;) {
    for (const std::string& r : takeNativeRetirementRecoveryResources()) schedule.add(r, clock_->Steady());
    for (const std::string& resource : schedule.due(clock_->Steady())) {
      // Captures by value, because the attempt runs on a blocking thread and not within this task.
      auto attempt = [this, life, resource] { return recoverPendingNativeRetirements(life, resource); };
      std::pair<bool, base::Error> result = co_await base::Blocking(std::move(attempt));
      // A failure seen once closing has begun is not worth a log entry; Close retires the live
      // sessions itself.
      if (life.Err()) co_return;
      if (!result.second) {
        schedule.remove(resource);
      } else if (result.first) {
        schedule.remove(resource);
        base::log::Error("durable native session retirement requires operator attention",
                         {{"resource_id", resource}, {"err", result.second}});
      } else {
        // The failed attempt has queued the resource again and raised the signal. The next pass
        // comes at once, but add ignores the known resource, so this backoff holds.
        schedule.retry(resource, clock_->Steady());
        base::log::Warn("durable native session retirement failed; retrying",
                        {{"resource_id", resource}, {"err", result.second}});
      }
    }
    if (life.Err()) co_return;
    std::optional<base::Duration> next = schedule.nextDelay();
    int first = 0;
    if (next) {
      // Waits until the earliest retry is due, but a newly queued resource or the end of the
      // lifecycle cuts the wait short. Index 0 is the lifecycle.
      const base::ClockDeadline at{clock_, *next};
      first = co_await base::Select(life, retirementRecoveryWake, at);
    } else {
      first = co_await base::Select(life, retirementRecoveryWake);
    }
    if (first == 0) co_return;
  }
}

// The first value says whether the error is permanent, and is false on success.
std::pair<bool, base::Error> NativeAdmitter::recoverPendingNativeRetirements(const base::Context& ctx,
                                                                             const std::string& resource) {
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
  // retireOne queued the resource again when it failed. Left there, it would be scheduled afresh
  // and fail the same way without end.
  if (permanent) dropNativeRetirementRecovery(resource);
  return {permanent, err};
}

base::Task<void> NativeAdmitter::recoverOrphanedSessionOperations() {
  struct done {
    base::WaitGroup& wg;
    ~done() { wg.Done(); }
  } doneGuard{recoveryWG};
  const base::Context life = lifecycle;
  // Kept across sweeps, so a resource that failed permanently is logged once and then skipped. The
  // sweep shares ownership because it runs outside this task.
  auto excluded = std::make_shared<std::set<std::string>>();
  base::Duration delay = kRetirementRecoveryFirstDelay;
  for (;;) {
    auto sweep = [this, life, excluded] { return recoverAllPendingExcludingPermanent(life, *excluded); };
    base::Error err = co_await base::Blocking(std::move(sweep));
    // One sweep without a retryable error ends the worker for good; later failures reach the other
    // worker through the queue.
    if (!err || life.Err()) co_return;
    base::log::Warn("durable native session cleanup failed; retrying", {{"err", err}});
    const base::ClockDeadline at = base::DeadlineAfter(*clock_, delay);
    const int first = co_await base::Select(life, at);
    if (first == 0) co_return;
    // The first wait is the fixed first delay, and each further failed sweep moves on to the next
    // backoff step.
    delay = kRetirementRecoveryBackoff.Next(delay);
  }
}

base::Error NativeAdmitter::recoverAllPendingExcludingPermanent(const base::Context& ctx,
                                                                std::set<std::string>& excluded) {
  nativeStateStore* s = nullptr;
  {
    std::shared_lock lock(runtimeMu);
    if (closed || !store) return base::Errorf("recover native session operations: %w", ErrNativeAdmitterClosed);
    // Used below without the lock, which works because Close waits for this worker before it takes
    // the store away.
    s = store.get();
  }
  agentstate::SessionOperationResourceScan scan = s->ScanSessionOperationResources(ctx);
  if (scan.PermanentError) {
    // Logged once however many sweeps run. It is left out of the result, so it does not cause
    // another sweep by itself.
    std::call_once(recoveryPermanentOnce, [&] {
      base::log::Error("durable native session journal requires operator attention", {{"err", scan.PermanentError}});
    });
  }
  base::Error result;
  // A failed listing still lets the resources that were found be handled, but makes the worker
  // sweep again.
  if (scan.RetryableError) result = base::Errorf("enumerate native session operations: %w", scan.RetryableError);
  for (const std::string& resource : scan.ResourceIDs) {
    if (excluded.count(resource) > 0) continue;
    if (base::Error cerr = ctx.Err()) return base::Join({result, cerr});
    // Locked one resource at a time, so Admit and Retire have to wait only for the resource being
    // recovered.
    std::function<void()> unlock = resources.lock(resource);
    base::Error err;
    {
      std::shared_lock lock(runtimeMu);
      if (!usableLocked() || !operations) {
        lock.unlock();
        unlock();
        return base::Join({result, base::Errorf("recover native session operations: %w", ErrNativeAdmitterClosed)});
      }
      err = operations->RecoverPending(ctx, binding.get(), privateKey.span(), resource, liveOperationIDs(resource),
                                       udpOpts);
    }
    unlock();
    if (!err) continue;
    if (isPermanentNativeRetirementError(err)) {
      // Excluded and not added to the result. If A fails permanently and B does not, only B's
      // error comes back, and the next sweep skips A.
      excluded.insert(resource);
      base::log::Error("durable native session retirement requires operator attention",
                       {{"resource_id", resource}, {"err", err}});
    } else {
      result = base::Join({result, err});
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Serving health and close

base::Error NativeAdmitter::MarkServingHealthy() {
  // Keeps the marker from being cleared between a refresh writing it and reading it back.
  std::lock_guard refreshLock(refreshMu);
  std::shared_lock lock(runtimeMu);
  if (closed || !store) return ErrNativeAdmitterClosed;
  return store->ClearRegistrationRefreshMarker();
}

base::Error NativeAdmitter::Close() {
  // Comes before any lock: it stops calls that hold runtimeMu and workers that need it. Waiting
  // for the workers with the locks held would block for good.
  if (cancel) cancel();
  recoveryWG.Wait();
  std::lock_guard refreshLock(refreshMu);
  std::unique_lock lock(runtimeMu);
  if (closed) return base::Error();
  closed = true;
  // Everything is moved out under the exclusive lock, so callers that get runtimeMu later find the
  // admitter closed.
  std::shared_ptr<zarn::AgentRuntimeBinding> b = std::move(binding);
  base::SecretBytes key = std::move(privateKey);
  std::vector<UDPOptionPtr> udp = std::move(udpOpts);
  std::unique_ptr<nativeStateStore> s = std::move(store);
  std::unique_ptr<nativeSessionOperationController> journal = std::move(operations);
  std::map<nativeAdmissionKey, nativeLiveAdmission> toRetire;
  {
    std::lock_guard state(stateMu);
    toRetire = live;
  }

  std::vector<base::Error> errs;
  if (b && key.size() == 32 && !toRetire.empty()) {
    // Starts from the background context, because the lifecycle has just been cancelled. One time
    // limit covers all the retirements, which run side by side.
    auto [ctx, cancelCtx] = base::WithClockTimeout(base::Background(), *clock_, kCloseRetirementBound);
    // Has room for one result per session, so a sender does not wait or lose its result.
    base::Chan<std::pair<nativeAdmissionKey, base::Error>> results(toRetire.size());
    for (const auto& [k, entry] : toRetire) {
      base::Go("native-close-retire", [&, k, entry] {
        base::Error err = journal ? journal->Retire(ctx, b.get(), key.span(), entry.resourceID, entry.operationID,
                                                    entry.receipt, udp)
                                  : base::Error(ErrNoSessionOperationAuthority);
        (void)results.TrySend({k, err});
      });
    }
    // Waits for one result from each session, since the senders use this function's locals by
    // reference.
    for (size_t i = 0; i < toRetire.size(); ++i) {
      std::optional<std::pair<nativeAdmissionKey, base::Error>> r = results.Recv();
      if (!r) break;
      if (r->second) {
        // A failed retirement does not stop the others; its error is returned at the end.
        errs.push_back(r->second);
      } else {
        std::lock_guard state(stateMu);
        pending.erase(r->first);
        live.erase(r->first);
      }
    }
    cancelCtx();
  }
  {
    std::lock_guard state(stateMu);
    // Sessions that could not be retired are forgotten here as well. In this object only their
    // errors in the result remain.
    live.clear();
    pending.clear();
    retirementRecoveryResources.clear();
    placementFailures.clear();
  }
  // The journal was built on the store, so it goes before the store is closed.
  journal.reset();
  // What is left is reachable only from this call, so the lock need not cover wiping the key or
  // closing the store.
  lock.unlock();
  key.Wipe();
  if (b) b->Destroy();
  if (s) errs.push_back(s->Close());
  return base::Join(errs);
}

}  // namespace connector::share
