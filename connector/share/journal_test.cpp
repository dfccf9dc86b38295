/*
 * Exercises the journal over a real state store in a temporary directory, while preparation,
 * recovery knocks, waiting and the live assignment are replaced by hooks running on a fake clock.
 * A typical test prepares an operation, queues the answers of the coming knocks in a script,
 * drives recovery or retirement, and compares the stored records, the knocks and the sleeps with
 * what it expects. A knock that finds the script empty is answered as complete, so failures have
 * to be scripted. Waiting only advances the fake clock, so boundEnd must be set again from that
 * clock once it has moved, before the next bounded call.
 */
#include "connector/share/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "base/fs.h"
#include "connector/agentstate/agentstate.h"
#include "connector/agentstate/log_capture_testing.h"
#include "connector/share/native_runtime.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace connector::share {
namespace {

namespace zarn = sdk::zarn;
namespace as = ::connector::agentstate;

// A canonical protected resource identifier and cycle run identifier, from the shared vectors.
const zarn::NativeSessionOperation& vectorOperation() {
  // Parsed once, on the first call, which comes from the initialiser of kResource below, before a
  // test body runs.
  static const zarn::NativeSessionOperation op = [] {
    zarn::NativeSessionOperation o;
    EXPECT_FALSE(o.UnmarshalJSON(zarn::testvectors::kSessionOperationVectors[0].record));
    return o;
  }();
  return op;
}
const std::string kResource = vectorOperation().ProtectedResourceID;
const std::string kRunID = vectorOperation().RunID;

// Every byte is the seed, so two calls with the same seed give equal keys. The size can be changed
// to build a key of the wrong length.
base::SecretBytes keyOf(uint8_t seed, size_t n = 32) {
  base::SecretBytes k(n);
  for (auto& b : k.mutable_span()) b = seed;
  return k;
}

// What one recovery knock answers.
struct answer {
  // Handed back as a pair by the recovery hook. Both halves may be set at once: an unexpected
  // admission carries a receipt and an error.
  zarn::NativeSessionOperationRecovery recovery;
  base::Error err;
};
// With false the knock succeeds but the operation is not finished, so recovery has to knock again.
answer complete(bool done = true) { return {{.Complete = done}, {}}; }
answer silent() {
  // The tests recognise this error through ErrEndpointNeverReplied, not through its concrete type.
  auto e = std::make_shared<zarn::EndpointNoReplyError>();
  e->Endpoint = "cell0.zarn.example:443";
  e->Attempts = 1;
  return {{}, base::Error(e)};
}
answer admitted(const zarn::NativeSessionReceipt& r) {
  // The receipt is stored in the error and in the recovery result, because the journal accepts the
  // admission only when the two agree.
  auto e = std::make_shared<zarn::NativeSessionOperationUnexpectedAdmissionError>();
  e->SessionReceipt = r;
  return {{.UnexpectedAdmission = r}, base::Error(e)};
}

// A nativeStateStore over the real store that counts deletes that removed something.
class countingStore final : public forwardingNativeStateStore {
 public:
  // The base class is initialised before inner_, so inner.get() is read while the parameter still
  // owns the store. The base then forwards through that pointer and inner_ keeps the store alive.
  explicit countingStore(std::unique_ptr<nativeStateStore> inner)
      : forwardingNativeStateStore(inner.get()), inner_(std::move(inner)) {}
  base::Error DeleteSessionOperation(const base::Context& ctx, const SessionOperationRecord& r) override {
    // An error tests true when it holds a failure, so the count rises only after the real store
    // has reported success.
    base::Error err = forwardingNativeStateStore::DeleteSessionOperation(ctx, r);
    if (!err) deletes++;
    return err;
  }

  // Atomic because two recovering tasks may delete through this store at the same time.
  std::atomic<int> deletes{0};

 private:
  std::unique_ptr<nativeStateStore> inner_;
};

// A real store in a temporary directory; preparation and recovery knocks faked on a fake clock.
class JournalTest : public ::testing::Test {
 protected:
  // The binding and the separate key come from the same seed, so the key passed to the journal is
  // the one the binding was built with.
  JournalTest()
      : binding(zarn::newAgentRuntimeBinding(zarn::fixture::Completed(), keyOf(7))),
        key(keyOf(7)),
        current(zarn::fixture::Assignment()),
        scope_([this] {
          nativeOperations ops;
          // Runs the real preparation for an assignment, but takes that assignment from the
          // fixture. A test changes what the next operation is pinned to by changing current.
          ops.prepareOperation = [this](const base::Context&, zarn::AgentRuntimeBinding* b, base::ByteSpan k,
                                        const zarn::NativeSessionOperationInput& in, zarn::NativeSessionOperation* out,
                                        zarn::NativeSessionEndpoint* ep) -> base::Error {
            // The input is const, so the cell is set on a copy. It has to be the cell of the
            // assignment passed along with it.
            zarn::NativeSessionOperationInput withCell = in;
            withCell.CellID = current.CellID;
            base::Result<zarn::NativeSessionOperation> op =
                zarn::prepareNativeSessionOperationForAssignment(b, k, current, withCell);
            // On failure neither the operation nor the endpoint is written.
            if (!op) return op.error();
            *out = *op;
            *ep = {current.Endpoint.Host, static_cast<int>(current.Endpoint.Port), current.Endpoint.ServerPublicKeyB64};
            return {};
          };
          ops.recoverOperation = [this](const base::Context&, zarn::AgentRuntimeBinding*, base::ByteSpan,
                                        std::string_view host, int, std::string_view, const zarn::nativeSessionUDPOptions&,
                                        const zarn::NativeSessionOperation&) {
            // Two tasks may knock at once, so taking the next answer and noting the knock happen
            // under one lock.
            std::lock_guard lock(mu_);
            knocks.push_back({std::string(host), clock.Now().UnixMilli()});
            // The default when nothing is scripted: the cell reports the operation complete.
            answer a = complete();
            if (!script.empty()) {
              a = script.front();
              script.pop_front();
            }
            return std::pair{a.recovery, a.err};
          };
          // Stands in for the wait between attempts: it notes the duration, moves the fake clock
          // by it and reports whether the context has ended.
          ops.recoverySleep = [this](const base::Context& ctx, base::Duration d, base::Clock&) {
            {
              // The lock is confined to this block, so that the wait for the context below does
              // not hold up another task's knock or sleep.
              std::lock_guard lock(mu_);
              sleeps.push_back(d);
            }
            // If fake time reaches boundEnd, the real wait that follows gives the context time to
            // end, so the returned error is the deadline and not an accidental success.
            clock.Advance(d);
            // Past the call's bound the context ends on its own task: wait for it.
            if (clock.Now() >= boundEnd) ctx.Done().WaitFor(base::kSecond * 5);
            return ctx.Err();
          };
          // Read afresh on each call, so a change to current after preparation appears to recovery
          // as a moved endpoint or cell.
          ops.assignment = [this](const zarn::AgentRuntimeBinding*) { return current; };
          return ops;
        }()) {
    // Matches the deadline of a bounded recovery that starts now, 30 seconds ahead on the fake
    // clock.
    boundEnd = clock.Now().Add(kNativeSessionRecoveryBound);
    open();
  }

  void open() {
    // The journal borrows the store, so it has to go first. The old store is closed before the new
    // one opens the same directory.
    journal.reset();
    store.reset();
    // With stateName unchanged this reopens the records already on disk, as a restarted process
    // would. Setting a new name beforehand gives an empty journal.
    base::Result<std::unique_ptr<as::SDKStore>> s = as::NewSDKStore(tmp.Join(stateName), "");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store = std::make_unique<countingStore>(wrapSDKStore(std::move(*s)));
    base::Result<std::unique_ptr<durableNativeSessionOperations>> j =
        newDurableNativeSessionOperations(store.get(), "owner_1", clock);
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    journal = std::move(*j);
  }

  // Reads through the store and not through the journal, so tests see what was persisted. A failed
  // load marks the test as failed and gives an empty list.
  std::vector<SessionOperationRecord> records() {
    base::Result<std::vector<SessionOperationRecord>> r = store->LoadSessionOperations(ctx, kResource);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : std::vector<SessionOperationRecord>{};
  }

  zarn::NativeSessionOperation prepare() {
    base::Result<zarn::NativeSessionOperation> op =
        journal->PrepareDispatch(ctx, binding.get(), key.span(), "knock_res", kResource, kRunID, 1);
    EXPECT_TRUE(op.has_value()) << op.error().Message();
    return op ? *op : zarn::NativeSessionOperation{};
  }

  zarn::NativeSessionReceipt receiptFor(const zarn::NativeSessionOperation& op, uint64_t session = 42) {
    zarn::NativeSessionReceipt r;
    r.CellID = op.CellID;
    r.SessionID = session;
    // Ten milliseconds after preparation, so the session is issued later than its operation was
    // prepared. Cell, run and attempt are copied, which makes the receipt match; only the session
    // number is up to the caller.
    r.SessionIssuedAtMillis = op.PreparedAtMillis + 10;
    r.RunID = op.RunID;
    r.RunAttempt = op.RunAttempt;
    return r;
  }

  base::Error recover(const std::string& id) {
    // The clock may have moved since the fixture was built. With a stale bound, the first sleep
    // would wait in real time for a context that has not ended.
    boundEnd = clock.Now().Add(kNativeSessionRecoveryBound);
    return journal->RecoverOperation(ctx, binding.get(), key.span(), kResource, id, {});
  }

  // Replaces the stored record by one with these counters (one valid step).
  void setCounters(const SessionOperationRecord& from, uint32_t attempts, uint32_t silent, int64_t notBefore) {
    // The record passed in is also the expected one of the compare-and-swap, so it must be the
    // version now stored.
    SessionOperationRecord next = from;
    next.PostExpiryNoReplyAttempts = silent;
    next.RecoveryAttempt = attempts;
    next.RecoveryNotBeforeMilli = notBefore;
    base::Error err = store->TransitionSessionOperation(ctx, from, next);
    ASSERT_FALSE(err) << err.Message();
  }

  struct knock {
    std::string host;
    int64_t atMillis;
  };

  const base::Context ctx = base::Background();
  testsupport::TempDir tmp;
  testsupport::FakeClock clock;
  std::shared_ptr<zarn::AgentRuntimeBinding> binding;
  base::SecretBytes key;
  zarn::AgentAssignment current;
  // Taken by the hooks around script, knocks and sleeps. Test bodies touch these without it, but
  // only while no recovery is running.
  std::mutex mu_;
  std::deque<answer> script;
  std::vector<knock> knocks;
  std::vector<base::Duration> sleeps;
  base::Time boundEnd;
  std::string stateName = "state";
  std::unique_ptr<countingStore> store;
  std::unique_ptr<durableNativeSessionOperations> journal;

 private:
  // Declared last, so it is built after the members its hooks use and destroyed before them.
  scopedNativeOperations scope_;
};

TEST_F(JournalTest, OwnerIdentifiers) {
  struct Case {
    std::string owner;
    bool ok;
  } cases[] = {{std::string(256, 'o'), true}, {std::string(257, 'o'), false}, {" owner", false},
               {"owner ", false},              {"own\ner", false},             {"", false}};
  // The length limit is tested from both sides: 256 bytes pass, 257 do not. All refusals share one
  // message, whichever rule was broken.
  for (const Case& c : cases) {
    base::Result<std::unique_ptr<durableNativeSessionOperations>> j =
        newDurableNativeSessionOperations(store.get(), c.owner, clock);
    EXPECT_EQ(j.has_value(), c.ok) << c.owner.size();
    if (!c.ok) EXPECT_EQ(j.error().Message(), "build native session operations: owner ID is invalid");
  }
  // The owner is valid here, so the refusal can only come from the null store.
  EXPECT_EQ(newDurableNativeSessionOperations(nullptr, "owner", clock).error().Message(),
            "build native session operations: state store is closed");
}

TEST_F(JournalTest, PrepareLeavesOneDispatchingRecord) {
  // One byte short of the 32 the other tests use. The refusal must come before anything is
  // recorded.
  base::SecretBytes shortKey = keyOf(7, 31);
  base::Result<zarn::NativeSessionOperation> refused =
      journal->PrepareDispatch(ctx, binding.get(), shortKey.span(), "knock_res", kResource, kRunID, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "prepare native session operation: runtime is incomplete");
  EXPECT_TRUE(records().empty());

  zarn::NativeSessionOperation op = prepare();
  std::vector<SessionOperationRecord> got = records();
  ASSERT_EQ(got.size(), 1u);
  // Preparation writes PREPARED first and DISPATCHING second, but both writes concern the same
  // record, so one is left.
  EXPECT_EQ(got[0].Status, "DISPATCHING");
  EXPECT_EQ(got[0].Operation.OperationID, op.OperationID);
  EXPECT_EQ(got[0].Operation.OwnerID, "owner_1");
  EXPECT_EQ(op.PreparedAtMillis, clock.Now().UnixMilli());
  // Twenty minutes, the value of kNativeSessionOperationLifetimeMillis.
  EXPECT_EQ(op.ExpiresAtMillis - op.PreparedAtMillis, 1'200'000);
  EXPECT_EQ(got[0].RecoveryEndpoint.Host, current.Endpoint.Host);
}

TEST_F(JournalTest, RecordMappedRefusals) {
  zarn::NativeSessionOperation op = prepare();
  zarn::NativeSessionOperation changed = op;
  // Same identifier but a different attempt from the stored 1, so the record is found and does not
  // match. The other variant has an identifier the journal does not hold. Both must give the same
  // conflict.
  changed.RunAttempt = 2;
  zarn::NativeSessionOperation gone = op;
  gone.OperationID = std::string(64, 'f');
  for (const zarn::NativeSessionOperation* o : {&changed, &gone}) {
    base::Error err = journal->RecordMapped(ctx, kResource, *o, receiptFor(op));
    EXPECT_TRUE(base::Is(err, as::ErrNativeSessionOperationState));
    EXPECT_EQ(err.Message(), "native session operation state conflict: dispatched operation changed before admission");
  }
  ASSERT_FALSE(journal->RecordMapped(ctx, kResource, op, receiptFor(op)));
  std::vector<SessionOperationRecord> got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, "MAPPED");
  ASSERT_TRUE(got[0].Admission.has_value());
  EXPECT_EQ(got[0].Admission->SessionID, 42u);
  // No longer dispatching.
  EXPECT_TRUE(base::Is(journal->RecordMapped(ctx, kResource, op, receiptFor(op)), as::ErrNativeSessionOperationState));
}

// A write that fails is told by the step it belongs to, and what the steps before it wrote stays.
TEST_F(JournalTest, FailedWritesAreToldByTheirStep) {
  struct Case {
    int failingRename;  // of the two in preparation and the one in mapping
    const char* prefix;
    std::vector<std::string> left;
  } cases[] = {
      {1, "persist prepared native session operation: ", {}},
      {2, "persist native session dispatch boundary: ", {"PREPARED"}},
      {3, "persist mapped native session operation: ", {"DISPATCHING"}},
  };
  for (const Case& c : cases) {
    // A directory of its own for each case, so records left by the previous failure are not
    // counted here.
    stateName = "state-" + std::to_string(c.failingRename);
    open();
    // Counting starts after open(), so renames made while opening the store do not shift the
    // numbers in the table.
    int renames = 0;
    // Only the chosen rename fails with EIO; the other operations go through. With 2, for example,
    // PREPARED reaches the disk and the move to DISPATCHING does not.
    base::fs::SetFaultHook([&](std::string_view op) { return op == "rename" && ++renames == c.failingRename ? EIO : 0; });
    base::Error err;
    base::Result<zarn::NativeSessionOperation> op =
        journal->PrepareDispatch(ctx, binding.get(), key.span(), "knock_res", kResource, kRunID, 1);
    if (!op) {
      err = op.error();
    } else {
      err = journal->RecordMapped(ctx, kResource, *op, receiptFor(*op));
    }
    // The hook refers to locals of this loop round, so it is removed before they go out of scope
    // and before the records are read back.
    base::fs::SetFaultHook(nullptr);
    EXPECT_TRUE(err.Message().starts_with(c.prefix)) << err.Message();
    std::vector<std::string> left;
    for (const SessionOperationRecord& r : records()) left.push_back(r.Status);
    EXPECT_EQ(left, c.left) << c.failingRename;
  }
}

TEST_F(JournalTest, FinalAndUndispatchedRecordsEndWithoutAKnock) {
  // An operation that is not journalled counts as already finished, so recovering it succeeds.
  EXPECT_FALSE(recover(std::string(64, 'e')));  // not in the journal
  zarn::NativeSessionOperation op = prepare();
  SessionOperationRecord dispatching = records()[0];
  SessionOperationRecord canceled = dispatching;
  canceled.Status = "CANCELED";
  // Written straight to the store, as if a process had stopped between the final status and the
  // delete. Recovery then only has to delete.
  ASSERT_FALSE(store->TransitionSessionOperation(ctx, dispatching, canceled));
  EXPECT_FALSE(recover(op.OperationID));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(knocks.empty());
  EXPECT_EQ(journal->RecoverOperation(ctx, binding.get(), key.span(), kResource, "", {}).Message(),
            "recover native session operation: runtime is incomplete");
}

TEST_F(JournalTest, AttemptsBackOffUntilTheBoundEnds) {
  zarn::NativeSessionOperation op = prepare();
  // More answers than the bound has room for. With gaps staying at 2000 ms, knock 6 falls at 3100
  // ms and knock 19 at 29,100 ms, so the script cannot run dry and let the default answer complete
  // the operation.
  for (int i = 0; i < 40; i++) script.push_back(complete(false));
  base::Error err = recover(op.OperationID);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  ASSERT_GE(knocks.size(), 8u);
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < 8; i++) gaps.push_back(knocks[i].atMillis - knocks[i - 1].atMillis);
  // The gap starts at 100 ms and doubles up to a ceiling of 2000 ms: after 1600 comes 2000, not
  // 3200.
  EXPECT_EQ(gaps, (std::vector<int64_t>{100, 200, 400, 800, 1600, 2000, 2000}));
  EXPECT_LE(knocks.back().atMillis - knocks.front().atMillis, 30'000);
  std::vector<SessionOperationRecord> got = records();
  ASSERT_EQ(got.size(), 1u);  // the next call resumes from the persisted counters
  // Each knock is counted in the stored record, so the back-off carries over to a later call.
  EXPECT_EQ(got[0].RecoveryAttempt, knocks.size());
  EXPECT_EQ(got[0].Status, "DISPATCHING");
}

TEST_F(JournalTest, PersistedNotBeforeWaitsOrDefers) {
  zarn::NativeSessionOperation op = prepare();
  const int64_t now = clock.Now().UnixMilli();
  // The silent counter is 0, so a not-before ten minutes away does not defer the call. It waits
  // the 2-second ceiling and then knocks.
  setCounters(records()[0], 1, 0, now + 10 * 60'000);
  ASSERT_FALSE(recover(op.OperationID));
  EXPECT_EQ(sleeps, std::vector<base::Duration>{base::kSecond * 2});
  ASSERT_EQ(knocks.size(), 1u);
  EXPECT_EQ(knocks[0].atMillis, now + 2000);

  sleeps.clear();
  knocks.clear();
  op = prepare();
  setCounters(records()[0], 1, 0, clock.Now().UnixMilli() + 9'999);
  // Now one counted silence is on record, and the same kind of not-before makes the call return at
  // once with the deferral error, without a sleep or a knock.
  setCounters(records()[0], 1, 1, clock.Now().UnixMilli() + 10'000);
  base::Error err = recover(op.OperationID);
  EXPECT_TRUE(base::Is(err, ErrNativeSessionRecoveryDeferred));
  EXPECT_EQ(err.Message(),
            "recover native session operation: deferred by persisted no-reply backoff: next attempt in 10s");
  EXPECT_TRUE(knocks.empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(JournalTest, SilenceAfterExpiryAbandonsTheOperation) {
  zarn::NativeSessionOperation op = prepare();
  // Before expiry + 5 min silence is not counted.
  script = {silent()};
  // One silent answer ends the call with an error. Had it knocked again, the empty script would
  // have completed the operation.
  base::Error err = recover(op.OperationID);
  EXPECT_TRUE(base::Is(err, zarn::ErrEndpointNeverReplied)) << err.Message();
  EXPECT_EQ(records()[0].PostExpiryNoReplyAttempts, 0u);

  // A resolution failure is never counted, even long after expiry.
  clock.Advance(base::kMinute * 26);
  script = {{{}, base::Errorf("%w: no such host", sdk::relayknock::nativeudp::ErrEndpointDNSResolution)}};
  err = recover(op.OperationID);
  EXPECT_TRUE(base::Is(err, sdk::relayknock::nativeudp::ErrEndpointDNSResolution));
  EXPECT_EQ(records()[0].PostExpiryNoReplyAttempts, 0u);

  // The delay doubles with each counted silence and is capped at 30 seconds: the fourth would be
  // 32,000 ms and becomes 30,000.
  const int64_t wantAhead[] = {4000, 8000, 16000, 30000};
  for (uint32_t n = 1; n <= 4; n++) {
    // Longer than the largest delay of 30 seconds, so the stored not-before has passed; otherwise
    // the call would be deferred and the silence not counted.
    clock.Advance(base::kSecond * 31);
    script = {silent()};
    err = recover(op.OperationID);
    EXPECT_TRUE(base::Is(err, zarn::ErrEndpointNeverReplied)) << err.Message();
    SessionOperationRecord r = records()[0];
    EXPECT_EQ(r.PostExpiryNoReplyAttempts, n);
    EXPECT_EQ(r.RecoveryNotBeforeMilli - clock.Now().UnixMilli(), wantAhead[n - 1]) << n;
  }
  clock.Advance(base::kSecond * 31);
  script = {silent()};
  // Capturing starts only now, so log records of the earlier attempts are not mixed in.
  as::LogCapture logs;
  // The fifth counted silence gives the operation up: the call succeeds, the record is deleted and
  // one warning is logged.
  ASSERT_FALSE(recover(op.OperationID));
  EXPECT_TRUE(records().empty());
  std::vector<base::log::Record> warned = logs.Records();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message,
            "abandoning durable native session recovery: the operation is past its expiry and no cell endpoint has "
            "answered");
  std::vector<std::string> keys;
  for (const auto& a : warned[0].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"operation_id", "status", "expired_at_ms", "recovery_attempts",
                                            "post_expiry_no_reply_attempts", "pinned_endpoint", "current_endpoint",
                                            "err"}));
}

TEST_F(JournalTest, UnexpectedAdmission) {
  zarn::NativeSessionOperation op = prepare();
  // The first knock opens a session instead of closing one. The same call records it and knocks a
  // second time to close it.
  script = {admitted(receiptFor(op, 7)), complete()};
  ASSERT_FALSE(recover(op.OperationID));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(knocks.size(), 2u);

  // Over a closing record it is a conflict.
  knocks.clear();
  op = prepare();
  ASSERT_FALSE(journal->RecordMapped(ctx, kResource, op, receiptFor(op)));
  // The record is already mapped, and recovery moves it to CLOSING before knocking. An admission
  // at that point contradicts the journal, so the record stays for a later attempt.
  script = {admitted(receiptFor(op, 8))};
  base::Error err = recover(op.OperationID);
  EXPECT_TRUE(base::Is(err, as::ErrNativeSessionOperationState));
  EXPECT_EQ(err.Message(), "native session operation state conflict: recovery admitted over a non-dispatching operation");
  EXPECT_EQ(records()[0].Status, "CLOSING");

  // A receipt that does not match its error is incomplete.
  zarn::NativeSessionReceipt other = receiptFor(op, 9);
  answer mismatched = admitted(receiptFor(op, 8));
  // The error now names session 8 and the result session 9. The record is still CLOSING, so this
  // also shows that the receipt check comes before the status check.
  mismatched.recovery.UnexpectedAdmission = other;
  script = {mismatched};
  EXPECT_EQ(recover(op.OperationID).Message(),
            "native session operation state conflict: unexpected recovery admission receipt is incomplete");
}

TEST_F(JournalTest, SilentEndpointIsReFencedToTheLiveOne) {
  zarn::NativeSessionOperation op = prepare();
  const std::string pinned = current.Endpoint.Host;
  // Changed after preparation, so the record still pins the old host while the live assignment
  // names the new one.
  current.Endpoint.Host = "cell1.zarn.example";
  // The middle answer is deliberately incomplete: it forces a third knock, whose host shows that
  // the stored endpoint was replaced.
  script = {silent(), complete(false), complete()};
  ASSERT_FALSE(recover(op.OperationID));
  ASSERT_EQ(knocks.size(), 3u);
  EXPECT_EQ(knocks[0].host, pinned);
  EXPECT_EQ(knocks[1].host, "cell1.zarn.example");
  EXPECT_EQ(knocks[2].host, "cell1.zarn.example");  // the record now names the live endpoint
  EXPECT_TRUE(records().empty());

  // Another cell's endpoint is never knocked.
  knocks.clear();
  op = prepare();
  current.CellID = "cell-2";
  script = {silent()};
  EXPECT_TRUE(base::Is(recover(op.OperationID), zarn::ErrEndpointNeverReplied));
  EXPECT_EQ(knocks.size(), 1u);
}

TEST_F(JournalTest, RetireChecksTheReceipt) {
  zarn::NativeSessionOperation op = prepare();
  ASSERT_FALSE(journal->RecordMapped(ctx, kResource, op, receiptFor(op)));
  // Session 43 against the recorded 42. The refusal comes before any knock, as the single knock
  // counted at the end of the test confirms.
  base::Error err =
      journal->Retire(ctx, binding.get(), key.span(), kResource, op.OperationID, receiptFor(op, 43), {});
  EXPECT_EQ(err.Message(), "native session operation state conflict: live receipt does not match durable operation");
  ASSERT_FALSE(journal->Retire(ctx, binding.get(), key.span(), kResource, op.OperationID, receiptFor(op), {}));
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(knocks.size(), 1u);
  // Already retired.
  EXPECT_FALSE(journal->Retire(ctx, binding.get(), key.span(), kResource, op.OperationID, receiptFor(op), {}));
}

TEST_F(JournalTest, TwoTasksRecoverOneOperation) {
  for (int round = 0; round < 5; round++) {
    zarn::NativeSessionOperation op = prepare();
    ASSERT_FALSE(journal->RecordMapped(ctx, kResource, op, receiptFor(op)));
    // Reset for each round, so the check below counts the deletes of this operation only.
    store->deletes = 0;
    base::Error errs[2];
    // Several rounds give the two tasks a chance to interleave differently. Whichever loses a
    // write finds the record advanced or gone and must still report success, while only one delete
    // takes effect.
    std::thread a([&] { errs[0] = recover(op.OperationID); });
    std::thread b([&] { errs[1] = journal->RecoverOperation(ctx, binding.get(), key.span(), kResource, op.OperationID, {}); });
    a.join();
    b.join();
    EXPECT_FALSE(errs[0]) << errs[0].Message();
    EXPECT_FALSE(errs[1]) << errs[1].Message();
    EXPECT_EQ(store->deletes.load(), 1);
    EXPECT_TRUE(records().empty());
  }
}

TEST_F(JournalTest, MonotonicAdvance) {
  zarn::NativeSessionOperation op = prepare();
  SessionOperationRecord e = records()[0];
  // Copies the expected record and applies one change, so each case differs from it only in what
  // its name says.
  auto with = [&](auto change) {
    SessionOperationRecord s = e;
    change(s);
    return s;
  };
  // Agrees with the operation in cell, run and attempt, as a record moved to MAPPED requires.
  as::SessionOperationAdmission adm{op.CellID, 42, op.PreparedAtMillis + 1, op.RunID, op.RunAttempt};
  // A counter step needs both a higher attempt and a later not-before: 0 to 1 together with 0 to 5
  // passes, either one alone does not. A status may only move forward, and the operation itself
  // may not change.
  struct Case {
    const char* name;
    SessionOperationRecord s;
    bool advance;
  } cases[] = {
      {"unchanged", e, false},
      {"counted", with([](auto& s) { s.RecoveryAttempt = 1, s.RecoveryNotBeforeMilli = 5; }), true},
      {"counted without a later not-before", with([](auto& s) { s.RecoveryAttempt = 1; }), false},
      {"not-before alone", with([](auto& s) { s.RecoveryNotBeforeMilli = 5; }), false},
      {"mapped", with([&](auto& s) { s.Status = "MAPPED", s.Admission = adm; }), true},
      {"mapped without admission", with([](auto& s) { s.Status = "MAPPED"; }), false},
      {"admission of another run", with([&](auto& s) { s.Status = "MAPPED", s.Admission = adm, s.Admission->RunID = "x"; }),
       false},
      {"canceled", with([](auto& s) { s.Status = "CANCELED"; }), true},
      {"back to prepared", with([](auto& s) { s.Status = "PREPARED"; }), false},
      {"re-fenced", with([](auto& s) { s.RecoveryEndpoint.Host = "cell1.zarn.example"; }), true},
      {"operation changed", with([](auto& s) { s.Operation.RunAttempt = 9; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(monotonicSessionOperationAdvance(e, c.s), c.advance) << c.name;

  // A lost compare-and-swap is recognised through wrapping and joining, but not when another error
  // is joined to it, since a disk failure must not pass for a lost race. The general state
  // conflict does not qualify either.
  EXPECT_TRUE(onlySessionOperationCASLoss(base::Errorf("x: %w", as::ErrNativeSessionOperationCASLost())));
  EXPECT_TRUE(onlySessionOperationCASLoss(base::Join({as::ErrNativeSessionOperationCASLost()})));
  EXPECT_FALSE(onlySessionOperationCASLoss(
      base::Join({as::ErrNativeSessionOperationCASLost(), base::NewError("disk")})));
  EXPECT_FALSE(onlySessionOperationCASLoss(base::Error(as::ErrNativeSessionOperationState)));
}

TEST_F(JournalTest, CrashPointsAreRecoveredByTheNextPass) {
  int sweeps = 0;
  testsupport::SweepChangeCrashPoints(
      [&] {
        journal.reset();
        store.reset();
        // A new directory for each run, so a crash point starts from an empty journal.
        stateName = "state-" + std::to_string(++sweeps);
        open();
      },
      [&] {
        base::Result<zarn::NativeSessionOperation> op =
            journal->PrepareDispatch(ctx, binding.get(), key.span(), "knock_res", kResource, kRunID, 1);
        // An injected crash can make any of these steps fail, so stopping early is expected here.
        // The verdict is left to the check after reopening.
        if (!op) return;
        if (journal->RecordMapped(ctx, kResource, *op, receiptFor(*op))) return;
        script = {complete()};
        (void)journal->Retire(ctx, binding.get(), key.span(), kResource, op->OperationID, receiptFor(*op), {});
      },
      [&](size_t point, std::string_view opName) {
        // Same directory as the interrupted run, so the journal sees just what had reached the
        // disk.
        open();
        // The run may have stopped before using its answer; from here on the default one applies.
        script.clear();
        // RecoverPending is called directly and not through recover(), so the bound has to be set
        // here.
        boundEnd = clock.Now().Add(kNativeSessionRecoveryBound);
        // The skip set is empty, so whatever the crash left for this resource is recovered in one
        // pass.
        base::Error err = journal->RecoverPending(ctx, binding.get(), key.span(), kResource, {}, {});
        EXPECT_FALSE(err) << point << " " << opName << ": " << err.Message();
        EXPECT_TRUE(records().empty()) << point << " " << opName;
      });
}

}  // namespace
}  // namespace connector::share
