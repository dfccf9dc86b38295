/*
 * Keeps a durable record of each native session operation and drives leftover records to a
 * confirmed end. PrepareDispatch stores the record before it hands the operation out, RecordMapped
 * adds the admission's receipt, and RecoverOperation, which RecoverPending and Retire also use,
 * knocks until the operation is reported complete and then deletes the record. Each transition
 * names the record it expects to replace. When a recovery write loses to another writer, settle
 * reads the journal again and decides whether the record is gone, has validly moved forward or
 * conflicts. Counters and not-before times are stored as recovery goes, so a later call continues
 * where an earlier one stopped.
 */
#include "connector/share/journal.h"

#include <algorithm>
#include <limits>

#include "base/backoff.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "connector/agentstate/journal.h"
#include "connector/share/native_runtime.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"

namespace connector::share {

namespace zarn = sdk::zarn;
namespace as = ::connector::agentstate;
namespace udp = sdk::relayknock::nativeudp;

namespace {

constexpr size_t kMaxOwnerIDBytes = 256;
// Waits between recovery knocks start at 100 ms and double: 100, 200, 400, 800, 1600, then 2000 ms
// from the sixth on.
constexpr base::Duration kRecoveryBackoffBase = base::kMillisecond * 100;
constexpr base::Duration kRecoveryBackoffMax = base::kSecond * 2;
// One pass sleeps at most this long for a stored not-before time. For a record with post-expiry
// silence, a longer wait of up to kDeferralHorizon is handed back to the caller as a deferral.
constexpr base::Duration kLongestNotBeforeWait = base::kSecond * 2;
constexpr base::Duration kDeferralHorizon = base::kSecond * 30;
// Five minutes. Silence counts towards abandonment only when the clock is past the operation's
// expiry by more than this.
constexpr int64_t kPostExpiryGraceMillis = 300'000;
constexpr base::Duration kPostExpiryBackoffBase = base::kSecond * 2;
constexpr base::Duration kPostExpiryBackoffMax = base::kSecond * 30;
constexpr uint32_t kAbandonAfterSilentAttempts = 5;
constexpr uint32_t kMaxCounter = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max();

// Wraps the state error, so callers can test for it with base::Is whatever the text says.
base::Error stateConflict(std::string_view what) {
  return base::Errorf("%w: %s", as::ErrNativeSessionOperationState, what);
}

// Compares the serialised form, so two operations are the same only if every field that is written
// to JSON agrees.
bool sameOperation(const zarn::NativeSessionOperation& a, const zarn::NativeSessionOperation& b) {
  return a.MarshalJSON() == b.MarshalJSON();
}

bool sameEndpoint(const zarn::NHPUDPEndpoint& a, const zarn::NHPUDPEndpoint& b) {
  return a.Host == b.Host && a.Port == b.Port && a.ServerPublicKeyB64 == b.ServerPublicKeyB64;
}

bool admissionMatches(const as::SessionOperationAdmission& a, const zarn::NativeSessionReceipt& r) {
  return a.CellID == r.CellID && a.SessionID == r.SessionID && a.SessionIssuedAtMillis == r.SessionIssuedAtMillis &&
         a.RunID == r.RunID && a.RunAttempt == r.RunAttempt;
}

// Filled by position: the order here must stay the order of the fields in
// SessionOperationAdmission.
as::SessionOperationAdmission admissionOf(const zarn::NativeSessionReceipt& r) {
  return {r.CellID, r.SessionID, r.SessionIssuedAtMillis, r.RunID, r.RunAttempt};
}

// A recovery knock's error that says the endpoint did not answer.
bool noReply(const base::Error& err) {
  // These cases are ruled out first because the error may wrap several causes: a deny or an
  // unexpected admission is an answer, and a cancellation says nothing about the endpoint.
  if (!err || base::Is(err, base::ErrCanceled) || base::As<zarn::ServerDenyError>(err) != nullptr ||
      base::As<zarn::NativeSessionOperationUnexpectedAdmissionError>(err) != nullptr) {
    return false;
  }
  return base::Is(err, zarn::ErrEndpointNeverReplied) || base::Is(err, udp::ErrNoReplyBeforeDeadline) ||
         base::Is(err, udp::ErrUDPExchangeFailed) || base::Is(err, udp::ErrEndpointDNSResolution) ||
         base::Is(err, udp::ErrReplyAuthentication) || base::Is(err, base::ErrDeadlineExceeded);
}

// Silence that counts towards abandonment; a local exchange or resolution failure never does.
bool countableSilence(const base::Error& err) {
  return noReply(err) &&
         (base::Is(err, zarn::ErrEndpointNeverReplied) || base::Is(err, udp::ErrNoReplyBeforeDeadline) ||
          base::Is(err, udp::ErrReplyAuthentication) || base::Is(err, base::ErrDeadlineExceeded));
}

// A deny and an unexpected admission count as answers just like success: each shows that a server
// at that endpoint handled the knock.
bool answered(const base::Error& err) {
  return !err || base::As<zarn::ServerDenyError>(err) != nullptr ||
         base::As<zarn::NativeSessionOperationUnexpectedAdmissionError>(err) != nullptr;
}

std::string showEndpoint(const zarn::NHPUDPEndpoint& ep) {
  if (ep.Host.empty()) return "none";
  // Only the first eight characters of the public key are shown, enough to tell two endpoints
  // apart in a log line.
  return base::Sprintf("%s:%d key=%s", ep.Host, ep.Port, ep.ServerPublicKeyB64.substr(0, 8));
}

// The statuses that require an admission in the record. monotonicSessionOperationAdvance rejects a
// record where status and admission disagree in either direction.
bool statusHasAdmission(std::string_view s) {
  return s == as::kSessionOperationMapped || s == as::kSessionOperationClosing || s == as::kSessionOperationClosed;
}

// The moves another writer may have made between our read and our failed write. Closing and
// dispatching may stay as they are, because a counter or endpoint can change without a new status.
// Closed and canceled have no successor, so a lost write against a final record settles only if
// the record is gone.
bool allowedAdvance(std::string_view from, std::string_view to) {
  using namespace as;
  if (from == kSessionOperationMapped) return to == kSessionOperationClosing || to == kSessionOperationClosed;
  if (from == kSessionOperationClosing) return to == kSessionOperationClosing || to == kSessionOperationClosed;
  if (from == kSessionOperationPrepared) return to == kSessionOperationCanceled;
  if (from == kSessionOperationDispatching) {
    return to == kSessionOperationDispatching || to == kSessionOperationMapped || to == kSessionOperationClosing ||
           to == kSessionOperationClosed || to == kSessionOperationCanceled;
  }
  return false;
}

// Reads all records of the resource and picks the one with this ID. An empty optional means there
// is no such record, which recovery treats as finished work; a failed read is an error.
base::Result<std::optional<SessionOperationRecord>> loadOperation(const base::Context& ctx, nativeStateStore& store,
                                                                 std::string_view resource, std::string_view id) {
  base::Result<std::vector<SessionOperationRecord>> records = store.LoadSessionOperations(ctx, resource);
  if (!records) return std::unexpected(records.error());
  for (SessionOperationRecord& r : *records) {
    if (r.Operation.OperationID == id) return std::optional<SessionOperationRecord>(std::move(r));
  }
  return std::optional<SessionOperationRecord>();
}

// The back-off of the n-th attempt: base doubled n-1 times, at most max.
base::Duration doubled(base::Duration first, uint32_t times, base::Duration max) {
  // Delay counts attempts from 1, so times 0 gives the first delay unchanged and times 3 gives it
  // doubled three times: 100 ms becomes 800 ms.
  return base::Backoff{.Initial = first, .Max = max}.Delay(int64_t{times} + 1);
}

// now + backoff in Unix milliseconds, or one past the stored not-before when that is not earlier.
base::Result<int64_t> nextNotBefore(int64_t now, base::Duration backoff, int64_t stored) {
  int64_t want = now + backoff.Milliseconds();
  if (stored < want) return want;
  // Adding one to the largest value would overflow, so an exhausted deadline is an error.
  if (stored == kMaxMillis) return std::unexpected(base::NewError("recovery deadline is exhausted"));
  return stored + 1;
}

// How one failed write is settled.
enum class settled { done, advanced, failed };
struct settlement {
  settled how;
  base::Error err;
};

}  // namespace

// Accepts 1 to 256 bytes with no white space at either end and no CR, LF or NUL anywhere. "a b"
// passes, " a" does not. The explicit length 3 is needed because the NUL would otherwise end the
// character list.
base::Error ValidateNativeSessionOperationAuthority(std::string_view owner) {
  if (owner.empty() || owner.size() > kMaxOwnerIDBytes || base::TrimSpace(owner).size() != owner.size() ||
      owner.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::NewError("native session operation owner ID is invalid");
  }
  return {};
}

base::Result<std::unique_ptr<durableNativeSessionOperations>> newDurableNativeSessionOperations(
    nativeStateStore* store, std::string_view ownerID, base::Clock& clock) {
  if (store == nullptr) return std::unexpected(base::NewError("build native session operations: state store is closed"));
  if (ValidateNativeSessionOperationAuthority(ownerID)) {
    return std::unexpected(base::NewError("build native session operations: owner ID is invalid"));
  }
  return std::make_unique<durableNativeSessionOperations>(
      store, NativeSessionOperationAuthority{std::string(ownerID)}, clock);
}

// True only if every leaf of the error tree is the lost compare-and-swap. A lost swap joined with
// a disk error is false, since the disk error must reach the caller.
bool onlySessionOperationCASLoss(const base::Error& err) {
  if (!err) return false;
  if (err.SameAs(as::ErrNativeSessionOperationCASLost())) return true;
  std::vector<base::Error> causes = base::Unwrap(err);
  // all_of is true for an empty range, so without this check an unrelated error with no causes
  // would pass as a lost swap.
  if (causes.empty()) return false;
  return std::all_of(causes.begin(), causes.end(), [](const base::Error& e) { return onlySessionOperationCASLoss(e); });
}

// Decides whether the stored record s can be a later state of the expected record e. The operation
// must be the same, counters and not-before may not fall, a recorded admission may not change, and
// the status must follow allowedAdvance. Anything else means the journal was changed in a way
// recovery cannot build on.
bool monotonicSessionOperationAdvance(const SessionOperationRecord& e, const SessionOperationRecord& s) {
  if (e.Schema != s.Schema || !sameOperation(e.Operation, s.Operation)) return false;
  if (s.RecoveryAttempt < e.RecoveryAttempt || s.PostExpiryNoReplyAttempts < e.PostExpiryNoReplyAttempts ||
      s.RecoveryNotBeforeMilli < e.RecoveryNotBeforeMilli) {
    return false;
  }
  if (!as::validRecoveryEndpoint(s.RecoveryEndpoint.Host, s.RecoveryEndpoint.Port,
                                 s.RecoveryEndpoint.ServerPublicKeyB64)) {
    return false;
  }
  // Counter and not-before move together: a higher counter needs a strictly later time, and
  // without one the time must be the same. Attempt 2 to 3 with an unchanged not-before is
  // rejected.
  const bool counted =
      s.RecoveryAttempt > e.RecoveryAttempt || s.PostExpiryNoReplyAttempts > e.PostExpiryNoReplyAttempts;
  if (counted ? s.RecoveryNotBeforeMilli <= e.RecoveryNotBeforeMilli
              : s.RecoveryNotBeforeMilli != e.RecoveryNotBeforeMilli) {
    return false;
  }
  if (e.Admission && s.Admission != e.Admission) return false;
  if (s.Admission) {
    // An admission must belong to the operation it is stored with: same cell, run and attempt,
    // with a real session ID and issue time.
    const as::SessionOperationAdmission& a = *s.Admission;
    if (a.CellID != s.Operation.CellID || a.RunID != s.Operation.RunID || a.RunAttempt != s.Operation.RunAttempt ||
        a.SessionID == 0 || a.SessionIssuedAtMillis <= 0) {
      return false;
    }
  }
  if (statusHasAdmission(s.Status) != s.Admission.has_value()) return false;
  if (!allowedAdvance(e.Status, s.Status)) return false;
  // A stored record equal to the expected one is no advance. Reporting it as one would send the
  // caller back to retry a write that had just lost for no visible reason.
  const bool unchanged = s.Status == e.Status && !counted && sameEndpoint(s.RecoveryEndpoint, e.RecoveryEndpoint) &&
                         !(s.Admission && !e.Admission);
  return !unchanged;
}

base::Result<std::optional<SessionOperationRecord>> reconcileRecoveryConflict(const base::Context& ctx,
                                                                             nativeStateStore& store,
                                                                             std::string_view resource,
                                                                             const SessionOperationRecord& expected,
                                                                             const base::Error& writeErr) {
  // Any error that is not purely a lost swap is returned unchanged; labelled relies on that
  // identity to know when to add its label.
  if (!onlySessionOperationCASLoss(writeErr)) return std::unexpected(writeErr);
  base::Result<std::optional<SessionOperationRecord>> stored =
      loadOperation(ctx, store, resource, expected.Operation.OperationID);
  if (!stored) return std::unexpected(base::Join({writeErr, stored.error()}));
  // The record has been deleted, so another writer finished the operation. The empty optional
  // becomes settled::done.
  if (!stored->has_value()) return std::optional<SessionOperationRecord>();
  if (monotonicSessionOperationAdvance(expected, **stored)) return stored;
  return std::unexpected(stateConflict("recovery journal did not advance monotonically"));
}

namespace {

settlement settle(const base::Context& ctx, nativeStateStore& store, std::string_view resource,
                  const SessionOperationRecord& expected, const base::Error& writeErr) {
  base::Result<std::optional<SessionOperationRecord>> r =
      reconcileRecoveryConflict(ctx, store, resource, expected, writeErr);
  if (!r) return {settled::failed, r.error()};
  return {r->has_value() ? settled::advanced : settled::done, {}};
}

// A failed write's error for the caller: the label wraps what the loss handling did not settle
// unless that was the loss handling's own verdict.
base::Error labelled(std::string_view label, const base::Error& writeErr, const base::Error& err) {
  if (!err.SameAs(writeErr)) return err;
  return base::Errorf("%s: %w", label, err);
}

}  // namespace

// Returns the operation only once its record is stored as dispatching, so no knock can leave
// without a trace in the journal. A record still in the prepared state was therefore never handed
// out, and recovery can cancel it without a knock.
base::Result<zarn::NativeSessionOperation> durableNativeSessionOperations::PrepareDispatch(
    const base::Context& ctx, zarn::AgentRuntimeBinding* binding, base::ByteSpan key, std::string_view resourceID,
    std::string_view protectedResourceID, std::string_view runID, uint64_t runAttempt) {
  if (binding == nullptr || key.size() != 32) {
    return std::unexpected(base::NewError("prepare native session operation: runtime is incomplete"));
  }
  // Read once, so that the lifetime is exact: expiry is the preparation time plus
  // kNativeSessionOperationLifetimeMillis.
  int64_t now = clock_->Now().UnixMilli();
  zarn::NativeSessionOperationInput in;
  in.ExpiresAtMillis = now + kNativeSessionOperationLifetimeMillis;
  in.OwnerID = authority_.OwnerID;
  in.PreparedAtMillis = now;
  in.ProtectedResourceID = std::string(protectedResourceID);
  in.ResourceID = std::string(resourceID);
  in.RunAttempt = runAttempt;
  in.RunID = std::string(runID);
  zarn::NativeSessionOperation op;
  zarn::NativeSessionEndpoint ep;
  // Fills both the operation and the endpoint it is meant for. The endpoint goes into the record
  // and is the first one recovery knocks.
  if (base::Error err = currentNativeOperations().prepareOperation(ctx, binding, key, in, &op, &ep)) {
    return std::unexpected(base::Errorf("prepare native session operation: %w", err));
  }
  base::Result<SessionOperationRecord> rec =
      as::NewSessionOperationRecord(op, zarn::NHPUDPEndpoint{ep.Host, ep.Port, ep.ServerPublicKeyB64});
  if (!rec) return std::unexpected(base::Errorf("build prepared native session operation: %w", rec.error()));
  SessionOperationRecord dispatching = *rec;
  dispatching.Status = std::string(as::kSessionOperationDispatching);
  // Both records are written in turn under one hold of the journal lock; a failure is told by
  // the step it stopped at.
  bool created = false;
  base::Error err = store_->ChangeSessionOperations(ctx, rec->Operation.ProtectedResourceID,
                                                    [&](SessionOperationChange& change) {
    if (base::Error e = change.Create(*rec)) return e;
    // Set once the first write has succeeded, so that the error below names the step that failed.
    created = true;
    return change.Transition(*rec, dispatching);
  });
  if (err) {
    return std::unexpected(created ? base::Errorf("persist native session dispatch boundary: %w", err)
                                   : base::Errorf("persist prepared native session operation: %w", err));
  }
  return op;
}

// Attaches the receipt of a successful admission to the dispatched record. Retire later compares a
// live receipt with what is stored here.
base::Error durableNativeSessionOperations::RecordMapped(const base::Context& ctx, std::string_view resource,
                                                         const zarn::NativeSessionOperation& op,
                                                         const zarn::NativeSessionReceipt& receipt) {
  // The check and the move under one hold of the journal lock: a failure before the move is
  // returned as it is, the move's own labelled.
  bool moving = false;
  base::Error err = store_->ChangeSessionOperations(ctx, resource, [&](SessionOperationChange& change) -> base::Error {
    base::Result<std::vector<SessionOperationRecord>> records = change.Records();
    if (!records) return records.error();
    auto stored = std::find_if(records->begin(), records->end(), [&](const SessionOperationRecord& r) {
      return r.Operation.OperationID == op.OperationID;
    });
    // The record must still be dispatching and hold the same operation. If recovery has already
    // moved or removed it, the receipt is refused with a state conflict and the journal stays
    // unchanged.
    if (stored == records->end() || stored->Status != as::kSessionOperationDispatching ||
        !sameOperation(stored->Operation, op)) {
      return stateConflict("dispatched operation changed before admission");
    }
    SessionOperationRecord mapped = *stored;
    mapped.Status = std::string(as::kSessionOperationMapped);
    mapped.Admission = admissionOf(receipt);
    moving = true;
    return change.Transition(*stored, mapped);
  });
  if (err && moving) return base::Errorf("persist mapped native session operation: %w", err);
  return err;
}

// Ends a record in two writes: a final status, then deletion. True means the record is finished or
// already gone; false means another writer moved it on and the caller must load it again. If the
// deletion fails, the final record stays in the journal and the next recovery removes it.
base::Result<bool> durableNativeSessionOperations::finishOperation(const base::Context& ctx,
                                                                   std::string_view resource,
                                                                   const SessionOperationRecord& rec,
                                                                   std::string_view label) {
  SessionOperationRecord final = rec;
  // An operation with a known admission ends as closed, one without as canceled, which keeps
  // status and admission consistent.
  final.Status = std::string(rec.Admission ? as::kSessionOperationClosed : as::kSessionOperationCanceled);
  if (base::Error err = store_->TransitionSessionOperation(ctx, rec, final)) {
    settlement s = settle(ctx, *store_, resource, rec, err);
    if (s.how == settled::failed) return std::unexpected(labelled(label, err, s.err));
    return s.how == settled::done;
  }
  if (base::Error err = store_->DeleteSessionOperation(ctx, final)) {
    // The expected record is now the final one, because the first write has replaced rec in the
    // journal.
    settlement s = settle(ctx, *store_, resource, final, err);
    if (s.how == settled::failed) return std::unexpected(s.err);
    return s.how == settled::done;
  }
  return true;
}

base::Error durableNativeSessionOperations::RecoverOperation(const base::Context& ctx,
                                                             zarn::AgentRuntimeBinding* binding, base::ByteSpan key,
                                                             std::string_view resource, std::string_view id,
                                                             const zarn::nativeSessionUDPOptions& udpOptions) {
  if (binding == nullptr || key.size() != 32 || id.empty()) {
    return base::NewError("recover native session operation: runtime is incomplete");
  }
  // One time limit covers all knocks, sleeps and writes of this call. RecoverPending passes a
  // context that is already bounded, so its limit applies to all of its records together.
  auto [bounded, cancel] = base::WithClockTimeout(ctx, *clock_, kNativeSessionRecoveryBound);
  base::Error err = recoverBounded(bounded, binding, key, resource, id, udpOptions);
  cancel();
  return err;
}

// Each pass loads the record, moves it one step and either returns or starts again. An empty error
// means the record is gone from the journal. After each successful write rec is replaced by what
// was written, since the next transition compares the journal with it.
base::Error durableNativeSessionOperations::recoverBounded(const base::Context& ctx,
                                                           zarn::AgentRuntimeBinding* binding, base::ByteSpan key,
                                                           std::string_view resource, std::string_view id,
                                                           const zarn::nativeSessionUDPOptions& udpOptions) {
  using namespace as;
  const nativeOperations ops = currentNativeOperations();
  for (;;) {
    // 1. The record as stored now.
    base::Result<std::optional<SessionOperationRecord>> loaded = loadOperation(ctx, *store_, resource, id);
    if (!loaded) return loaded.error();
    if (!loaded->has_value()) return {};
    SessionOperationRecord rec = std::move(**loaded);

    // 2. Final and never-dispatched records end here; a mapped one starts closing.
    if (rec.Status == kSessionOperationClosed || rec.Status == kSessionOperationCanceled) {
      if (base::Error err = store_->DeleteSessionOperation(ctx, rec)) {
        settlement s = settle(ctx, *store_, resource, rec, err);
        if (s.how == settled::failed) return s.err;
        if (s.how == settled::advanced) continue;
      }
      return {};
    }
    // Canceled without a knock: the dispatching state is stored before the operation is handed
    // out, so no server can have seen this one.
    if (rec.Status == kSessionOperationPrepared) {
      base::Result<bool> done = finishOperation(ctx, resource, rec, "persist canceled native session operation");
      if (!done) return done.error();
      if (*done) return {};
      continue;
    }
    if (rec.Status == kSessionOperationMapped) {
      // Closing is stored before the first knock, so a mapped session being ended is not taken for
      // a live one by a later call.
      SessionOperationRecord closing = rec;
      closing.Status = std::string(kSessionOperationClosing);
      if (base::Error err = store_->TransitionSessionOperation(ctx, rec, closing)) {
        settlement s = settle(ctx, *store_, resource, rec, err);
        if (s.how == settled::failed) return s.err;
        if (s.how == settled::done) return {};
        continue;
      }
      rec = std::move(closing);
    } else if (rec.Status != kSessionOperationClosing && rec.Status != kSessionOperationDispatching) {
      return stateConflict("unsupported recovery state");
    }

    // 3. Honour the persisted not-before, waiting at most 2 s inside one call.
    int64_t now = clock_->Now().UnixMilli();
    if (rec.RecoveryNotBeforeMilli > now) {
      base::Duration wait = base::kMillisecond * (rec.RecoveryNotBeforeMilli - now);
      // Only a record with post-expiry silence is deferred. A wait of 10 s returns at once, while
      // one of 1.5 s is slept through. One beyond 30 s is not trusted as a real back-off: it
      // sleeps 2 s and then knocks.
      if (rec.PostExpiryNoReplyAttempts > 0 && wait > kLongestNotBeforeWait && wait <= kDeferralHorizon) {
        return base::Errorf("%w: next attempt in %s", ErrNativeSessionRecoveryDeferred, wait.String());
      }
      if (base::Error err = ops.recoverySleep(ctx, std::min(wait, kLongestNotBeforeWait), *clock_)) {
        // The context's own error is preferred, so that a caller sees its cancellation or deadline
        // rather than the sleep's wrapping of it.
        base::Error cerr = ctx.Err();
        return cerr ? cerr : err;
      }
      now = clock_->Now().UnixMilli();
    }

    // 4. Count the attempt before its knock leaves.
    if (rec.RecoveryAttempt == kMaxCounter) {
      return base::NewError("recover native session operation: recovery attempt counter is exhausted");
    }
    {
      // Stored before the knock, so a process that dies during the exchange still leaves the
      // attempt and its back-off behind. With no earlier attempts, now 10000 gives attempt 1 and a
      // not-before of 10100.
      SessionOperationRecord counted = rec;
      counted.RecoveryAttempt = rec.RecoveryAttempt + 1;
      base::Result<int64_t> nb = nextNotBefore(
          now, doubled(kRecoveryBackoffBase, rec.RecoveryAttempt, kRecoveryBackoffMax), rec.RecoveryNotBeforeMilli);
      if (!nb) return base::Errorf("recover native session operation: %s", nb.error().Message());
      counted.RecoveryNotBeforeMilli = *nb;
      if (base::Error err = store_->TransitionSessionOperation(ctx, rec, counted)) {
        settlement s = settle(ctx, *store_, resource, rec, err);
        if (s.how == settled::failed) return labelled("persist native session recovery backoff", err, s.err);
        if (s.how == settled::done) return {};
        continue;
      }
      rec = std::move(counted);
    }

    // 5. The knock to the recorded endpoint.
    const zarn::NHPUDPEndpoint pinned = rec.RecoveryEndpoint;
    auto [result, kerr] = ops.recoverOperation(ctx, binding, key, pinned.Host, static_cast<int>(pinned.Port),
                                               pinned.ServerPublicKeyB64, udpOptions, rec.Operation);
    bool countable = countableSilence(kerr);

    // 6. A silent endpoint: knock the live assignment's endpoint of the same cell once.
    if (noReply(kerr) && !ctx.Err()) {
      zarn::AgentAssignment current = ops.assignment(binding);
      const zarn::NHPUDPEndpoint& cur = current.Endpoint;
      // Another cell would know nothing of this operation, so only an endpoint of the same cell is
      // tried, and only if it is valid and differs from the one just knocked.
      if (current.CellID == rec.Operation.CellID && !sameEndpoint(cur, rec.RecoveryEndpoint) &&
          validRecoveryEndpoint(cur.Host, cur.Port, cur.ServerPublicKeyB64)) {
        auto [result2, kerr2] = ops.recoverOperation(ctx, binding, key, cur.Host, static_cast<int>(cur.Port),
                                                     cur.ServerPublicKeyB64, udpOptions, rec.Operation);
        // The live endpoint answered, even if with a deny, so it becomes the recorded endpoint
        // before the answer is acted on. Later calls then knock it first.
        if (answered(kerr2) && !ctx.Err()) {
          SessionOperationRecord refenced = rec;
          refenced.RecoveryEndpoint = cur;
          if (base::Error err = store_->TransitionSessionOperation(ctx, rec, refenced)) {
            // With an unexpected admission in hand, a failed write goes straight to the caller,
            // even if it was only a lost race.
            if (base::As<zarn::NativeSessionOperationUnexpectedAdmissionError>(kerr2) != nullptr) {
              return base::Errorf("persist re-fenced recovery endpoint: %w", err);
            }
            settlement s = settle(ctx, *store_, resource, rec, err);
            if (s.how == settled::failed) return labelled("persist re-fenced recovery endpoint", err, s.err);
            if (s.how == settled::done) return {};
            continue;
          }
          rec = std::move(refenced);
          result = std::move(result2);
          kerr = kerr2;
          countable = false;
        } else if (noReply(kerr2) && !ctx.Err()) {
          // Both silences must be countable. If the recorded endpoint gave no reply but the name
          // lookup for the current one failed, the pass does not count towards abandonment.
          countable = countable && countableSilence(kerr2);
          kerr = kerr2;
        } else {
          // Reached when the second knock failed in some other way or the context ended; all
          // causes are reported together.
          return base::Errorf("recover native session operation: %w", base::Join({kerr, kerr2, ctx.Err()}));
        }
      }
    }

    // 7. The answer.
    if (!kerr) {
      // The server has not finished yet. The next pass stores another attempt with a longer
      // back-off, and the time limit of the call ends the loop.
      if (!result.Complete) continue;
      base::Result<bool> done = finishOperation(ctx, resource, rec, "persist recovered native session operation");
      if (!done) return done.error();
      if (*done) return {};
      continue;
    }
    // The recovery knock was itself admitted, so a session now exists that the journal does not
    // know. Its receipt is stored as mapped, and the next pass moves it to closing and knocks
    // again to end it.
    if (const auto* ua = base::As<zarn::NativeSessionOperationUnexpectedAdmissionError>(kerr)) {
      const zarn::NativeSessionReceipt& want = ua->SessionReceipt;
      // The error and the result both carry the receipt and must agree in all five fields before
      // it is written down.
      const std::optional<zarn::NativeSessionReceipt>& got = result.UnexpectedAdmission;
      if (!got || got->CellID != want.CellID || got->SessionID != want.SessionID ||
          got->SessionIssuedAtMillis != want.SessionIssuedAtMillis || got->RunID != want.RunID ||
          got->RunAttempt != want.RunAttempt) {
        return stateConflict("unexpected recovery admission receipt is incomplete");
      }
      // An operation that already has an admission, or is already closing, cannot take a second
      // one.
      if (rec.Status != kSessionOperationDispatching || rec.Admission) {
        return stateConflict("recovery admitted over a non-dispatching operation");
      }
      SessionOperationRecord mapped = rec;
      mapped.Status = std::string(kSessionOperationMapped);
      mapped.Admission = admissionOf(*got);
      if (base::Error err = store_->TransitionSessionOperation(ctx, rec, mapped)) {
        settlement s = settle(ctx, *store_, resource, rec, err);
        if (s.how == settled::failed) return labelled("persist unexpected recovery admission", err, s.err);
        if (s.how == settled::done) return {};
      }
      // Reached both after a successful write and after another writer's valid advance; either way
      // the next pass works from the stored record.
      continue;
    }
    // A deny, an uncountable silence or an ended context stops here and leaves the post-expiry
    // counter as it was.
    if (!(noReply(kerr) && countable && !ctx.Err())) {
      return base::Errorf("recover native session operation: %w", kerr);
    }

    // Post-expiry counting: silence after the grace time counts towards abandonment.
    now = clock_->Now().UnixMilli();
    const int64_t expiry = rec.Operation.ExpiresAtMillis;
    // The middle test keeps the sum in the last one from overflowing. For an expiry of 1000000,
    // counting begins at 1300001.
    if (expiry <= 0 || expiry > kMaxMillis - kPostExpiryGraceMillis || now <= expiry + kPostExpiryGraceMillis) {
      return base::Errorf("recover native session operation: %w", kerr);
    }
    if (rec.PostExpiryNoReplyAttempts == kMaxCounter) {
      return base::NewError("persist native session recovery no-reply failure: post-expiry failure counter is exhausted");
    }
    SessionOperationRecord silent = rec;
    silent.PostExpiryNoReplyAttempts = rec.PostExpiryNoReplyAttempts + 1;
    base::Result<int64_t> nb =
        nextNotBefore(now, doubled(kPostExpiryBackoffBase, silent.PostExpiryNoReplyAttempts, kPostExpiryBackoffMax),
                      rec.RecoveryNotBeforeMilli);
    if (!nb) return base::Errorf("persist native session recovery no-reply failure: %w", nb.error());
    silent.RecoveryNotBeforeMilli = *nb;
    if (base::Error err = store_->TransitionSessionOperation(ctx, rec, silent)) {
      settlement s = settle(ctx, *store_, resource, rec, err);
      if (s.how == settled::failed) return labelled("persist native session recovery no-reply failure", err, s.err);
      if (s.how == settled::done) return {};
      continue;
    }
    // The first four counted silences return the knock's error. The fifth goes on to abandon the
    // record, and so does any later one if the finishing writes below failed before.
    if (silent.PostExpiryNoReplyAttempts < kAbandonAfterSilentAttempts) {
      return base::Errorf("recover native session operation: %w", kerr);
    }
    base::log::Warn(
        "abandoning durable native session recovery: the operation is past its expiry and no cell endpoint has "
        "answered",
        {{"operation_id", silent.Operation.OperationID},
         {"status", silent.Status},
         {"expired_at_ms", silent.Operation.ExpiresAtMillis},
         {"recovery_attempts", static_cast<uint64_t>(silent.RecoveryAttempt)},
         {"post_expiry_no_reply_attempts", static_cast<uint64_t>(silent.PostExpiryNoReplyAttempts)},
         {"pinned_endpoint", showEndpoint(silent.RecoveryEndpoint)},
         {"current_endpoint", showEndpoint(ops.assignment(binding).Endpoint)},
         {"err", kerr}});
    // The record ends as closed or canceled although no server confirmed it. If another writer
    // moved it on in the meantime, the loop starts again from the stored state.
    base::Result<bool> done = finishOperation(ctx, resource, silent, "persist abandoned native session operation");
    if (!done) return done.error();
    if (*done) return {};
  }
}

base::Error durableNativeSessionOperations::RecoverPending(const base::Context& ctx,
                                                           zarn::AgentRuntimeBinding* binding, base::ByteSpan key,
                                                           std::string_view resource,
                                                           const std::set<std::string>& skip,
                                                           const zarn::nativeSessionUDPOptions& udpOptions) {
  if (binding == nullptr || key.size() != 32) {
    return base::NewError("recover native session operation: runtime is incomplete");
  }
  auto [bounded, cancel] = base::WithClockTimeout(ctx, *clock_, kNativeSessionRecoveryBound);
  std::vector<base::Error> errs;
  base::Result<std::vector<SessionOperationRecord>> records = store_->LoadSessionOperations(bounded, resource);
  if (!records) {
    cancel();
    return records.error();
  }
  // The list supplies only the IDs: RecoverOperation loads each record again. A failing record
  // does not stop the ones after it, and their errors are joined at the end.
  for (const SessionOperationRecord& r : *records) {
    if (skip.contains(r.Operation.OperationID)) continue;
    errs.push_back(RecoverOperation(bounded, binding, key, resource, r.Operation.OperationID, udpOptions));
  }
  cancel();
  return base::Join(errs);
}

// Ends a live session whose receipt the caller holds. A missing record counts as already retired.
// Otherwise the stored admission must match the receipt in all five fields, so that a stale
// receipt cannot close another session; then the normal recovery path closes and deletes it.
base::Error durableNativeSessionOperations::Retire(const base::Context& ctx, zarn::AgentRuntimeBinding* binding,
                                                   base::ByteSpan key, std::string_view resource,
                                                   std::string_view id, const zarn::NativeSessionReceipt& receipt,
                                                   const zarn::nativeSessionUDPOptions& udpOptions) {
  base::Result<std::optional<SessionOperationRecord>> stored = loadOperation(ctx, *store_, resource, id);
  if (!stored) return stored.error();
  if (!stored->has_value()) return {};
  const SessionOperationRecord& r = **stored;
  if (!statusHasAdmission(r.Status) || !r.Admission || !admissionMatches(*r.Admission, receipt)) {
    return stateConflict("live receipt does not match durable operation");
  }
  return RecoverOperation(ctx, binding, key, resource, id, udpOptions);
}

}  // namespace connector::share
