/*
 * Drives the admitter through scripted fakes and checks what it returns, what it asks of them and
 * what it still tracks. A knock takes the next script from a queue, or succeeds when the queue is
 * empty; refreshes, journal calls and store calls are counted in state that the fixture keeps.
 * Time for back-off and deadlines comes from a fake clock, so a test must first wait until the
 * code under test sleeps on it and then advance it. Error classification, the retry schedule and
 * the locks are also tested on their own, without an admitter.
 */
#include "connector/share/admitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "connector/agentstate/journal.h"
#include "connector/agentstate/log_capture_testing.h"
#include "connector/share/native_fakes_testing.h"
#include "connector/share/session.h"
#include "connector/share/share_testing.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/knock.h"
#include "testsupport/fake_clock.h"

namespace connector::share {
namespace {

namespace udp = sdk::relayknock::nativeudp;

// A journal whose every step the test scripts; it records what it was asked.
class fakeJournal final : public nativeSessionOperationController {
 public:
  // Held apart from the journal because the admitter owns the journal itself. Every journal that
  // NewOperations makes for a fixture shares this state, and a test can still read it after Close.
  struct state {
    std::mutex mu;
    int prepared = 0;
    std::vector<std::string> recovered;  // RecoverOperation's operation IDs
    // One entry for each RecoverPending call, holding the operation IDs it was told to leave
    // alone.
    std::vector<std::set<std::string>> skips;
    int retires = 0;
    // Unlike the queued retireErrs, this error and recoverPendingErr are returned by every call
    // until the test changes them.
    base::Error recoverErr;
    base::Error recoverPendingErr;
    // Retire: the scripted result, or a wait for the context's end when silent.
    std::deque<base::Error> retireErrs;
    bool silentRetire = false;
    // Runs on the retiring thread with mu released, so a test can block a retirement here.
    std::function<void()> onRetire;
  };
  explicit fakeJournal(std::shared_ptr<state> s) : s_(std::move(s)) {}

  base::Result<zarn::NativeSessionOperation> PrepareDispatch(const base::Context&, zarn::AgentRuntimeBinding*,
                                                             base::ByteSpan, std::string_view,
                                                             std::string_view p, std::string_view runID,
                                                             uint64_t) override {
    std::lock_guard lock(s_->mu);
    zarn::NativeSessionOperation op;
    // Numbered from op-1 in order of preparation; tests name operations by this.
    op.OperationID = base::Sprintf("op-%d", ++s_->prepared);
    op.ProtectedResourceID = std::string(p);
    op.RunID = std::string(runID);
    return op;
  }
  base::Error RecordMapped(const base::Context&, std::string_view, const zarn::NativeSessionOperation&,
                           const zarn::NativeSessionReceipt&) override {
    return {};
  }
  base::Error RecoverOperation(const base::Context&, zarn::AgentRuntimeBinding*, base::ByteSpan, std::string_view,
                               std::string_view id, const zarn::nativeSessionUDPOptions&) override {
    std::lock_guard lock(s_->mu);
    s_->recovered.emplace_back(id);
    return s_->recoverErr;
  }
  base::Error RecoverPending(const base::Context&, zarn::AgentRuntimeBinding*, base::ByteSpan, std::string_view,
                             const std::set<std::string>& skip, const zarn::nativeSessionUDPOptions&) override {
    std::lock_guard lock(s_->mu);
    s_->skips.push_back(skip);
    return s_->recoverPendingErr;
  }
  base::Error Retire(const base::Context& ctx, zarn::AgentRuntimeBinding*, base::ByteSpan, std::string_view,
                     std::string_view, const zarn::NativeSessionReceipt&, const zarn::nativeSessionUDPOptions&) override {
    // The script is copied under the lock, and the hook and the wait run without it. A blocked
    // retirement would otherwise hold up PrepareDispatch for another resource, which a test below
    // depends on.
    std::function<void()> hook;
    bool silent = false;
    base::Error err;
    {
      std::lock_guard lock(s_->mu);
      s_->retires++;
      hook = s_->onRetire;
      silent = s_->silentRetire;
      // Each call uses up one error; an empty queue means the retirement succeeds.
      if (!s_->retireErrs.empty()) {
        err = s_->retireErrs.front();
        s_->retireErrs.pop_front();
      }
    }
    if (hook) hook();
    if (silent) {
      // Stands for a cell that never answers: only the caller's cancellation or deadline ends the
      // call, and the wrapped context error lets a test see which it was.
      ctx.Done().Wait();
      return base::Errorf("retire: %w", ctx.Err());
    }
    return err;
  }

 private:
  std::shared_ptr<state> s_;
};

// One knock's scripted outcome: an error, or a valid admission that a change may spoil.
struct knockScript {
  // Without an error or a spoil function the knock yields a valid admission.
  knockScript() = default;
  knockScript(base::Error e) : err(std::move(e)) {}  // NOLINT: a failed knock
  // The change is made to a finished, valid result, so a test breaks just the field it is about.
  static knockScript spoiled(std::function<void(zarn::NativeKnockResult&)> fn) {
    knockScript k;
    k.spoil = std::move(fn);
    return k;
  }
  base::Error err;
  std::function<void(zarn::NativeKnockResult&)> spoil;
};

base::Error denied(const std::string& code) { return zarn::NewServerDenyError(code); }

class AdmitterTest : public ::testing::Test {
 protected:
  AdmitterTest()
      : scope_([this] {
          // The lambdas keep only the fixture pointer and read its members when called, so a
          // script added after construction still takes effect.
          nativeOperations ops;
          ops.knock = [this](const base::Context&, zarn::AgentRuntimeBinding*, base::ByteSpan key, std::string_view,
                             std::string_view runID, uint64_t, std::string_view, const zarn::NativeSessionOperation*,
                             bool, const zarn::nativeSessionUDPOptions&) -> base::Result<zarn::NativeKnockResult> {
            knockScript next;
            {
              std::lock_guard lock(mu_);
              knocks_++;
              // The first byte tells the keys apart: 7 for the runtime made in open, 8 for the one
              // a refresh returns.
              keysSeen_.push_back(key.empty() ? 0 : key[0]);
              if (!knockScripts_.empty()) {
                next = knockScripts_.front();
                knockScripts_.pop_front();
              }
            }
            // A failed knock returns before a session number is used up.
            if (next.err) return std::unexpected(next.err);
            zarn::NativeKnockResult r;
            r.ACToken = "act_secret";
            r.ResourceHost = "relay.zarn.example:443";
            r.OpenTime = 120;
            r.SessionID = ++sessions_;
            // The receipt repeats the session ID and run ID of the result, which the admitter's
            // validation requires; a test spoils one of them to be refused.
            r.SessionReceipt = {"cell-1", r.SessionID, 1'700'000'000'000, std::string(runID), 1, {}, {}};
            if (next.spoil) next.spoil(r);
            return r;
          };
          ops.refresh = [this](const base::Context& ctx, const zarn::HubBootstrap&,
                               std::shared_ptr<zarn::AgentStateStore>,
                               const std::vector<zarn::AgentRuntimeRefreshOptionPtr>&)
              -> base::Result<zarn::nativeRuntimeResult> {
            // The hook is called outside mu_, so a test can hold a refresh open and still poll
            // refreshes() and knocks().
            std::function<base::Error(const base::Context&)> hook;
            {
              std::lock_guard lock(mu_);
              refreshes_++;
              hook = refreshHook_;
            }
            if (hook) {
              if (base::Error err = hook(ctx)) return std::unexpected(err);
            }
            return opened(nullptr, 8);
          };
          return ops;
        }()) {}

  // The admitter takes the binding out of the runtime it is given, hence the check that rt.Binding
  // is empty afterwards. Anything a background worker reads at its start, such as the store's
  // scan, must be set before this call.
  std::shared_ptr<NativeAdmitter> open(base::Context ctx = base::Background()) {
    NativeRuntime rt;
    rt.Binding = zarn::newAgentRuntimeBinding(zarn::fixture::Completed(), keyOf(7));
    rt.adoptStore(std::make_unique<fakeStore>(store_));
    rt.SessionOperations.OwnerID = "owner_1";
    NativeAdmitterOptions options;
    options.Clock = &clock_;
    options.NewOperations = [this](nativeStateStore*, std::string_view, base::Clock&)
        -> base::Result<std::unique_ptr<nativeSessionOperationController>> {
      return std::make_unique<fakeJournal>(journal_);
    };
    base::Result<std::shared_ptr<NativeAdmitter>> a = NewNativeAdmitter(ctx, &rt, options);
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_FALSE(rt.Binding);
    return a.value_or(nullptr);
  }

  // Scripts are appended, so any that earlier admissions left unused are consumed first.
  void script(std::initializer_list<knockScript> s) {
    std::lock_guard lock(mu_);
    knockScripts_.insert(knockScripts_.end(), s);
  }
  int knocks() {
    std::lock_guard lock(mu_);
    return knocks_;
  }
  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }

  testsupport::FakeClock clock_;
  std::shared_ptr<fakeStoreState> store_ = std::make_shared<fakeStoreState>();
  std::shared_ptr<fakeJournal::state> journal_ = std::make_shared<fakeJournal::state>();
  std::mutex mu_;
  std::deque<knockScript> knockScripts_;
  std::function<base::Error(const base::Context&)> refreshHook_;
  int knocks_ = 0;
  int refreshes_ = 0;
  // Incremented before use, so the first admission gets session 101.
  uint64_t sessions_ = 100;
  std::vector<uint8_t> keysSeen_;
  // Declared last, so it is built after the members its lambdas use and destroyed before them.
  scopedNativeOperations scope_;
};

const std::string kKnock = "knock_res";
const std::string kRes = "res-1";

// Follows two admissions of one resource and retires the first, checking that a receipt must match
// exactly and that a second retirement does nothing.
TEST_F(AdmitterTest, AdmitsTracksAndRetiresExactly) {
  auto a = open();
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->RunID.size(), 16u);
  EXPECT_EQ(got->RunAttempt, 1u);
  EXPECT_EQ(got->Token.Reveal(), "act_secret");
  EXPECT_EQ(got->OpenTime, base::kSecond * 120);
  EXPECT_EQ(a->liveForTest(), 1u);

  // The next admission of the resource skips the live one's operation in recovery.
  ASSERT_TRUE(a->Admit(base::Background(), kKnock, kRes).has_value());
  // The first admission was op-1 and is still live when the second one starts recovery, so it must
  // be in the skip set.
  EXPECT_EQ(journal_->skips.back(), std::set<std::string>{"op-1"});

  // A changed run ID no longer fits the admission and fails validation. A changed resource key
  // passes validation but matches no live admission, hence the different message.
  Admission otherRun = *got;
  otherRun.SessionReceipt.RunID = "0000000000000000";
  EXPECT_EQ(a->Retire(base::Background(), otherRun).Message(), "NHP admission has an invalid exact-session receipt");
  Admission otherResource = *got;
  otherResource.ResourcePublicKey = "res-2";
  EXPECT_EQ(a->Retire(base::Background(), otherResource).Message(),
            "retire native admission: exact-session receipt does not match the live admission");

  ASSERT_FALSE(a->Retire(base::Background(), *got));
  // Two admissions were live and one is retired; the other one stays until Close.
  EXPECT_EQ(a->liveForTest(), 1u);
  EXPECT_EQ(journal_->retires, 1);
  // Retired already: nothing to do.
  ASSERT_FALSE(a->Retire(base::Background(), *got));
  EXPECT_EQ(journal_->retires, 1);
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, ClosedAdmitterRefusesEverything) {
  auto a = open();
  base::Result<Admission> live = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_TRUE(live.has_value());
  ASSERT_FALSE(a->Close());
  EXPECT_EQ(journal_->retires, 1);  // the live admission was retired
  EXPECT_EQ(store_->closes, 1);
  EXPECT_EQ(a->liveForTest(), 0u);

  // A closed admitter must refuse before it knocks, so the count is compared with the one taken
  // here.
  const int before = knocks();
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "native admitter is closed");
  EXPECT_EQ(knocks(), before);
  EXPECT_EQ(refreshes(), 0);
  EXPECT_TRUE(base::Is(a->Retire(base::Background(), *live), ErrNativeAdmitterClosed));
  EXPECT_EQ(a->MarkServingHealthy().Message(), "native admitter is closed");
  // A second Close succeeds and does not close the store again.
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(store_->closes, 1);
}

TEST_F(AdmitterTest, RefusedResourceIsPermanentlyUnavailableWithoutRefresh) {
  auto a = open();
  // One failure that counts towards a refresh, then a refusal that does not.
  script({{base::Error(udp::ErrUDPExchangeFailed)}, {denied("52004")}});
  ASSERT_FALSE(a->Admit(base::Background(), kKnock, kRes).has_value());
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrResourceUnavailable));
  ASSERT_NE(base::As<zarn::ServerDenyError>(got.error()), nullptr);
  EXPECT_EQ(refreshes(), 0);
  // The count was cleared: four more exchange failures do not reach five.
  script({{base::Error(udp::ErrUDPExchangeFailed)},
          {base::Error(udp::ErrUDPExchangeFailed)},
          {base::Error(udp::ErrUDPExchangeFailed)},
          {base::Error(udp::ErrUDPExchangeFailed)}});
  // Had the first failure still counted, these four would make 1 + 4 = 5 and set off a refresh.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(a->Admit(base::Background(), kKnock, kRes).has_value());
  EXPECT_EQ(refreshes(), 0);
  // One exchange failure, one refusal and the four of the loop make six.
  EXPECT_EQ(journal_->recovered.size(), 6u);  // every failed knock's operation was cleaned up
}

TEST_F(AdmitterTest, SustainedFailuresRefreshOnceAndRetry) {
  auto a = open();
  const base::Error dns(udp::ErrEndpointDNSResolution);
  // Five failures for five admissions: the first four are returned to the caller, the fifth
  // triggers the refresh, and the retry finds the queue empty and succeeds.
  script({{dns}, {dns}, {dns}, {dns}, {dns}});
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(a->Admit(base::Background(), kKnock, kRes).has_value());
  EXPECT_EQ(refreshes(), 0);
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(store_->requested, std::vector<std::string>{"sustained native NHP knock failures"});
  EXPECT_EQ(a->generationForTest(), 1u);
  // Five failed knocks and the one retry inside the fifth admission.
  EXPECT_EQ(knocks(), 6);
  EXPECT_EQ(keysSeen_.back(), 8);  // the retry used the refreshed key
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, StalePlacementRefreshesAtOnceOnlyOnce) {
  auto a = open();
  const base::Error expired(zarn::ErrAssignmentLeaseExpired);
  // The first admission uses two scripts, one before the refresh and one after it. The third goes
  // to the second admission, which may not refresh again and returns the error as it is.
  script({{expired}, {expired}, {expired}});
  base::Result<Admission> first = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(knocks(), 2);
  EXPECT_EQ(store_->requested, std::vector<std::string>{"stale or expired native assignment placement"});
  base::Result<Admission> second = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), zarn::ErrAssignmentLeaseExpired));
  EXPECT_EQ(refreshes(), 1);
  // Two knocks from the first admission and a single one from the second, which had no refresh and
  // so no retry.
  EXPECT_EQ(knocks(), 3);
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, PendingBackoffJoinsTheKnockErrorAndGivesTheClaimBack) {
  store_->keepMarker = true;
  // The marker puts the next refresh 60 s ahead on the fake clock, which this test never advances,
  // so each request is turned away as pending.
  store_->marker = RefreshMarker{.Version = 1, .Reason = "earlier", .NextAttemptUnixMilli = clock_.Now().UnixMilli() + 60'000};
  auto a = open();
  const base::Error expired(zarn::ErrAssignmentLeaseExpired);
  script({{expired}, {expired}});
  for (int i = 0; i < 2; ++i) {
    base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), zarn::ErrAssignmentLeaseExpired));
    EXPECT_TRUE(base::Is(got.error(), ErrNativeRefreshBackoffPending));
  }
  // The claim came back after the first failure, so the second admission asked again.
  EXPECT_EQ(store_->requested.size(), 2u);
  // The store was asked both times, but the back-off stopped it before any refresh call was made.
  EXPECT_EQ(refreshes(), 0);
  ASSERT_FALSE(a->Close());
}

// Both resources fail in generation 0. The one that waits for the refresh lock must notice the
// generation has moved on and retry its knock without refreshing again.
TEST_F(AdmitterTest, TwoResourcesFailingInOneGenerationSwapOnce) {
  auto a = open();
  const base::Error expired(zarn::ErrAssignmentLeaseExpired);
  script({{expired}, {expired}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the first refresh open so that the second admission fails while it is still under way.
  refreshHook_ = [released](const base::Context&) {
    released.wait();
    return base::Error();
  };
  auto first = std::async(std::launch::async, [&] { return a->Admit(base::Background(), kKnock, "res-a"); });
  // Waiting for the refresh makes sure res-a has taken the first script, which leaves the second
  // one for res-b.
  ASSERT_TRUE(Eventually([&] { return refreshes() == 1; }));
  auto second = std::async(std::launch::async, [&] { return a->Admit(base::Background(), kKnock, "res-b"); });
  ASSERT_TRUE(Eventually([&] { return knocks() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // b reaches the refresh lock
  release.set_value();
  base::Result<Admission> ra = first.get();
  base::Result<Admission> rb = second.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().Message();
  ASSERT_TRUE(rb.has_value()) << rb.error().Message();
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(a->generationForTest(), 1u);
  // One failed knock and one retry for each of the two resources.
  EXPECT_EQ(knocks(), 4);
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, InvalidAdmissionIsRetiredAndNeverReturned) {
  auto a = open();
  // Only the open time is wrong. The receipt is still good, so the session can be retired through
  // it.
  script({knockScript::spoiled([](zarn::NativeKnockResult& r) { r.OpenTime = 0; })});
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "NHP admission open time is not positive");
  EXPECT_EQ(journal_->retires, 1);
  EXPECT_EQ(a->liveForTest(), 0u);
  EXPECT_EQ(a->pendingForTest(), 0u);

  // A receipt that cannot be tracked: validation and tracking errors, and the clean-up.
  script({knockScript::spoiled([](zarn::NativeKnockResult& r) { r.SessionReceipt.SessionID = 1; })});
  got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "NHP admission has an invalid exact-session receipt\nNHP admission has an invalid exact-session receipt");
  // Clean-up goes by operation ID instead; op-1 belonged to the admission above.
  EXPECT_EQ(journal_->recovered, std::vector<std::string>{"op-2"});
  EXPECT_EQ(a->liveForTest(), 0u);
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, CleanupFailureKeepsThePrimaryIdentity) {
  auto a = open();
  journal_->recoverErr = base::NewError("cell silent");
  script({{base::Error(zarn::ErrPlatformBusy)}});
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "zarn: platform busy; retry later; durable native session cleanup also failed: cell silent");
  EXPECT_TRUE(base::Is(got.error(), zarn::ErrPlatformBusy));
  // The clean-up error appears in the text only. Callers that test for kinds must see the knock's
  // error and not be misled by the failed clean-up.
  EXPECT_FALSE(base::Is(got.error(), journal_->recoverErr));
  // With no primary error, the clean-up error stands alone under a different prefix.
  EXPECT_EQ(withNativeSessionCleanupError({}, journal_->recoverErr).Message(),
            "durable native session cleanup failed: cell silent");
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, ContextEndingDuringTheLockWaitLeavesTheLockFree) {
  auto a = open();
  base::Result<Admission> held = a->Admit(base::Background(), kKnock, "res-held");
  ASSERT_TRUE(held.has_value());
  // A retirement holds the runtime lock for reading until the test lets it go.
  std::promise<void> letGo;
  std::shared_future<void> gone = letGo.get_future().share();
  std::atomic<bool> retiring{false};
  // The flag is set before the wait, so once the test sees it the retirement is inside the journal
  // with the lock held.
  journal_->onRetire = [&, gone] {
    retiring = true;
    gone.wait();
  };
  auto retire = std::async(std::launch::async, [&] { return a->Retire(base::Background(), *held); });
  ASSERT_TRUE(Eventually([&] { return retiring.load(); }));

  // An expired lease asks for a refresh at once, and installing the refreshed runtime needs the
  // write lock that the retirement is blocking.
  script({{base::Error(zarn::ErrAssignmentLeaseExpired)}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto admit = std::async(std::launch::async, [&, ctx = ctx] { return a->Admit(ctx, kKnock, kRes); });
  ASSERT_TRUE(Eventually([&] { return refreshes() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the refresh waits for the write lock
  cancel();
  base::Result<Admission> got = admit.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  // The refresh call itself ran, but its runtime was never put in place, so the generation has not
  // moved.
  EXPECT_EQ(a->generationForTest(), 0u);

  // The blocked call runs its own copy of the hook, so this affects later retirements only, such
  // as those made by Close.
  journal_->onRetire = nullptr;
  letGo.set_value();
  EXPECT_FALSE(retire.get());
  // Nothing holds the lock: admissions go on.
  ASSERT_TRUE(a->Admit(base::Background(), kKnock, kRes).has_value());
  ASSERT_FALSE(a->Close());
}

// A writer that gives up must leave no trace. With one still registered as waiting, new readers
// would be turned away.
TEST(RWMutexTest, LockContextGivesUpWithoutHolding) {
  base::RWMutex mu;
  mu.RLock();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 20);
  EXPECT_TRUE(base::Is(mu.LockContext(ctx), base::ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(mu.TryRLock());  // no writer left waiting
  // Two releases for two read holds: the first RLock and the TryRLock above. Without both, the
  // next LockContext would wait for ever on a context that does not end.
  mu.RUnlock();
  mu.RUnlock();
  ASSERT_FALSE(mu.LockContext(base::Background()));
  EXPECT_FALSE(mu.TryRLock());
  mu.Unlock();
}

// The joined rows carry the main rule: two permanent members give a permanent error, and one
// transient member is enough to keep the retries going.
TEST(NativeRetirementErrorTest, PermanentErrors) {
  const base::Error transient = base::NewError("cell unreachable");
  struct row {
    const char* name;
    base::Error err;
    bool permanent;
  } rows[] = {
      {"none", {}, false},
      {"refused 52004", denied("52004"), true},
      {"refused otherwise", denied("52001"), false},
      {"invalid operation", zarn::ErrInvalidNativeSessionOperation, true},
      {"state conflict", agentstate::ErrNativeSessionOperationState, true},
      {"corrupt journal", agentstate::ErrNativeSessionOperationJournal, true},
      {"wrapped once", base::Errorf("retire: %w", denied("52004")), true},
      {"all members permanent", base::Join({denied("52004"), agentstate::ErrNativeSessionOperationState}), true},
      {"one transient member", base::Join({denied("52004"), transient}), false},
      {"transient", transient, false},
  };
  for (const row& r : rows) EXPECT_EQ(isPermanentNativeRetirementError(r.err), r.permanent) << r.name;
}

// Refreshable errors count towards a refresh; immediate ones ask for it on the first failure. The
// cancelled row shows that a cancellation outweighs a refreshable error joined with it.
TEST(NativeKnockErrorTest, RefreshableErrors) {
  struct row {
    const char* name;
    base::Error err;
    bool refreshable, immediate;
  } rows[] = {
      {"lease expired", zarn::ErrAssignmentLeaseExpired, true, true},
      {"reassignment", base::Errorf("knock: %w", zarn::ErrCellReassignmentInProgress), true, true},
      {"udp exchange", udp::ErrUDPExchangeFailed, true, false},
      {"no reply", udp::ErrNoReplyBeforeDeadline, true, false},
      {"refusal", denied("52001"), false, false},
      {"busy", zarn::ErrPlatformBusy, false, false},
      {"cancelled", base::Join({base::ErrCanceled, udp::ErrUDPExchangeFailed}), false, false},
      {"other", base::NewError("other"), false, false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(refreshableKnockError(r.err), r.refreshable) << r.name;
    EXPECT_EQ(immediatePlacementRefresh(r.err), r.immediate) << r.name;
  }
}

TEST(NativeRetirementScheduleTest, BacksOffFrom250msDoublingTo30s) {
  nativeRetirementRecoverySchedule s;
  s.add("res", base::Duration());
  // Had this second add replaced the entry, it would be due at 1 s and the check at 0 below would
  // find nothing.
  s.add("res", base::kSecond);  // already scheduled: unchanged
  EXPECT_EQ(s.due(base::Duration()), std::vector<std::string>{"res"});
  std::vector<int64_t> waits;
  for (int i = 0; i < 9; ++i) {
    // The time passed is always 0, so notBefore equals the wait just applied. Doubling 16000 would
    // give 32000, which is cut to 30000 and stays there.
    s.retry("res", base::Duration());
    waits.push_back(s.entries().at("res").notBefore / base::kMillisecond);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // The last retry left the entry at 30 s, so at 29 s nothing is due.
  EXPECT_TRUE(s.due(base::kSecond * 29).empty());
  EXPECT_EQ(s.nextDelay(), base::kSecond * 30);
}

TEST_F(AdmitterTest, FailedRetirementIsRetriedInTheBackground) {
  auto a = open();
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_TRUE(got.has_value());
  // The first error goes to the direct Retire below and the second to the worker's immediate
  // attempt; the third attempt finds the queue empty and succeeds.
  journal_->retireErrs = {base::NewError("cell unreachable"), base::NewError("cell unreachable")};
  EXPECT_TRUE(a->Retire(base::Background(), *got));
  // At once, then after 250 ms.
  ASSERT_TRUE(Eventually([&] { return journal_->retires == 2; }));
  // The worker must have set its timer before the clock moves; a deadline reckoned after the move
  // would lie another 250 ms ahead.
  ASSERT_TRUE(Eventually([&] { return clock_.Timers() > 0; }));
  clock_.Advance(base::kMillisecond * 250);
  ASSERT_TRUE(Eventually([&] { return a->liveForTest() == 0; }));
  // One direct call, one immediate retry and one after the back-off.
  EXPECT_EQ(journal_->retires, 3);
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, PermanentRetirementFailureIsLoggedOnceAndDropped) {
  agentstate::LogCapture logs;
  auto a = open();
  base::Result<Admission> got = a->Admit(base::Background(), kKnock, kRes);
  ASSERT_TRUE(got.has_value());
  // One refusal for the direct Retire and one for the worker, which then gives up.
  journal_->retireErrs = {denied("52004"), denied("52004")};
  EXPECT_TRUE(a->Retire(base::Background(), *got));
  ASSERT_TRUE(Eventually([&] { return journal_->retires == 2; }));
  // A minute is longer than the 30 s cap on the back-off, so an entry left in the schedule would
  // be tried again. The short real sleep gives the worker time to do so.
  clock_.Advance(base::kMinute);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journal_->retires, 2);
  int attention = 0;
  // The comparison adds 1 for each matching message, so the total shows that the failure was
  // reported once and not once per attempt.
  for (const std::string& m : logs.Messages()) attention += m == "durable native session retirement requires operator attention";
  EXPECT_EQ(attention, 1);
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, OrphanSweepRecoversEveryJournalledResource) {
  // Set before open, because the sweep reads the scan in the background as soon as the workers
  // start.
  store_->scan.ResourceIDs = {"res-a", "res-b"};
  auto a = open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(journal_->mu);
    // One RecoverPending call for each resource in the scan.
    return journal_->skips.size() == 2;
  }));
  ASSERT_FALSE(a->Close());
}

TEST_F(AdmitterTest, CloseRetiresSilentAdmissionsWithinItsBound) {
  auto a = open();
  for (const char* r : {"res-a", "res-b", "res-c"}) ASSERT_TRUE(a->Admit(base::Background(), kKnock, r).has_value());
  // Switched on after the admissions, so that only the retirements made by Close hang.
  journal_->silentRetire = true;
  auto closed = std::async(std::launch::async, [&] { return a->Close(); });
  // Each retirement blocks until its context ends, so a count of three shows that Close runs them
  // side by side. One after another, the count would stop at 1.
  ASSERT_TRUE(Eventually([&] { return journal_->retires == 3; }));
  // Close is still waiting here because the fake clock has not moved.
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // The bound's deadline sleeps on a task of its own, which reckons what is left of the bound
  // before it sleeps: the clock moves once it sleeps, or the move would be lost on it.
  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 1; })) << clock_.Sleepers();
  clock_.Advance(base::kSecond * 5);
  base::Error err = closed.get();
  // One deadline error for each of the three admissions, joined into the result of Close.
  EXPECT_EQ(base::Unwrap(err).size(), 3u);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
  // The store is closed and the admissions are forgotten even though no retirement succeeded.
  EXPECT_EQ(store_->closes, 1);
  EXPECT_EQ(a->liveForTest(), 0u);
}

TEST_F(AdmitterTest, KeyedLocksAreDroppedWhenFree) {
  keyedResourceLocks locks;
  std::function<void()> unlock = locks.lock("a");
  std::atomic<bool> got{false};
  // Asks for the same key while it is held and so has to wait until the first holder unlocks.
  std::thread waiter([&] {
    std::function<void()> u = locks.lock("a");
    got = true;
    u();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(got.load());
  // The holder and the waiter share one entry. A separate one for the waiter would let both hold
  // the lock.
  EXPECT_EQ(locks.size(), 1u);
  unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  // The entry goes when the last user unlocks, so the table does not grow with every resource name
  // ever locked.
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace connector::share
