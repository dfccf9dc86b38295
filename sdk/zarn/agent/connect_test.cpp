#include "sdk/zarn/agent/connect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/cell_registration.h"
#include "sdk/zarn/agent/completion.h"
#include "sdk/zarn/agent/memory_store_testing.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "standin/agent_platform.h"
#include "standin/server.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {

using testing::MemoryAgentStateStore;
using Options = std::vector<AgentRuntimeRegistrationOptionPtr>;

// A constant start lets tests compare expiries for equality: a lease granted for an hour has to
// end at exactly the clock's reading plus an hour.
const base::Time kStart = base::ParseRFC3339("2026-12-14T12:00:00Z").value();
const std::string kToken = "omet.enrollment-token-of-at-least-32-bytes";
const std::string kAccountKey = "omak.account-enrollment-credential-32b";

// Which stage a saved record is at.
std::string Stage(const AgentState& s) {
  // Tested from the latest stage back to the earliest. The agent id is set from the first save on,
  // so it decides only when none of the three later marks is present: a record with an id and a
  // pending activation is "pending activation", not "identity".
  if (s.RegisteredAt) return "completed";
  if (s.PendingCompletion) return "pending completion";
  if (s.PendingActivation) return "pending activation";
  return s.AgentID.empty() ? "empty" : "identity";
}

// Waits in real time for what the stand-in does after it answered, or for a one-way datagram.
using testsupport::Eventually;

// The device agent against the stand-in's hub and cells over loopback UDP, on a fake clock
// shared by both sides; the exchange engine's waits are recorded and skipped.
class ConnectTest : public ::testing::Test {
 protected:
  // Fifteen minutes is well above the 630 s an account activation needs, so tests that do not
  // start a platform of their own never meet that limit.
  void SetUp() override { StartPlatform(base::kMinute * 15); }

  // Tests with several cases call this again for each one, which gives a platform with zeroed
  // counters and no scripted faults. The old resolver and dialer are destroyed here, and options
  // hold raw pointers to them, so options from before the call must not be used after it.
  // Credentials have to be added again too, which the option builders do.
  void StartPlatform(base::Duration ticketLifetime) {
    standin::AgentPlatformOptions o;
    o.Clock = &clock_;
    o.TicketLifetime = ticketLifetime;
    platform_ = standin::AgentPlatform::Start(o).value();
    // Fresh routes: the names of an earlier platform must not lead to its closed ports.
    resolver_ = std::make_unique<base::net::StaticResolver>();
    dialer_ = std::make_unique<testsupport::MapDialer>();
    platform_->Route(*resolver_, *dialer_);
  }

  // The options each connect needs whatever its credential is. Used alone it carries no enrolment
  // credential, which is how tests show that a completed record or a pending completion can go on
  // without one.
  Options Base(Options extra = {}) {
    Options o{
        WithAgentRuntimeHub({standin::AgentPlatform::HubHost(), 443, platform_->HubPublicKeyB64()}),
        WithAgentRuntimeUDPTransport(resolver_.get(), dialer_.get()),
        WithAgentRuntimeUDPTimeout(base::kSecond * 5),
        std::make_shared<const nativeRuntimeOptionFunc>([this](nativeAgentRuntimeConfig& c) {
          // Puts the device on the same clock as the platform. With separate clocks, ticket
          // expiry, lease end and packet age would be judged against different times.
          c.clock = &clock_;
          c.assignmentOptions.push_back([this](assignmentConfig& a) {
            // Replaces the wait between attempts: it counts the call and returns success at once,
            // so a retry costs no real time and leaves the fake clock where it was.
            a.sleep = [this](const base::Context&, base::Duration d) {
              waits_ += 1;
              (void)d;
              return base::Error();
            };
            return base::Error();
          });
          return base::Error();
        })};
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
  }
  // A headless device with a one-shot bootstrap token.
  Options Headless(Options extra = {}) {
    // Adding the credential belongs to building the options, so each call also makes the token
    // known to the platform that is current at that moment.
    platform_->AddEnrollmentCredential(kToken, "bootstrap", "key_000000000001");
    // The common options go in front of the caller's, and the list is taken by value, so the
    // caller's own list stays as it was.
    extra.insert(extra.begin(), {WithAgentRuntimeHeadlessEnrollment(),
                                 WithAgentRuntimeEnrollmentCredential(kToken)});
    return Base(extra);
  }
  // A device whose credential the hub accepts again (an "agent" key).
  Options Reusable(Options extra = {}) {
    platform_->AddEnrollmentCredential(kToken, "agent", "key_000000000002");
    extra.insert(extra.begin(), {WithAgentRuntimeAllowedRegistrationKeyKinds({"agent"}),
                                 WithAgentRuntimeEnrollmentCredential(kToken)});
    return Base(extra);
  }
  // An account key: the code is read as the account holder reads the e-mail.
  Options Account(Options extra = {}) {
    platform_->AddEnrollmentCredential(kAccountKey, "account", "key_000000000003");
    extra.insert(
        extra.begin(),
        {WithAgentRuntimeEnrollmentCredential(kAccountKey),
         WithAgentRuntimeOTPProvider(
             [this](const base::Context&, const AgentOTPChallenge& c) -> base::Result<std::string> {
               // Records the request before waiting, so a test can count how often the callback
               // was asked and look at what it was told, even if no code turns up.
               challenges_.push_back(c);
               // A resumed activation is given the code already sent; a new one waits for
               // the code its OTP packet made the cell send.
               std::string code;
               // The cell sends its code after a one-way packet, so the first polls may still read
               // the previous one. If the last code was A, a new activation polls on until the
               // platform reports something other than A, while a resumed one accepts A straight
               // away.
               Eventually([&] {
                 code = platform_->OTPCode(c.AgentID);
                 return !code.empty() && (c.PendingActivationRecovery || code != lastCode_);
               });
               // Remembered across connects of the same test, because the next new activation has
               // to tell its own code from this one.
               lastCode_ = code;
               return code;
             })});
    return Base(extra);
  }

  // Goes through the public entry point with the clock moved on by a second. Tests that call the
  // entry point or a hub exchange directly do not get that step and have to move the clock
  // themselves where packet order matters.
  base::Result<nativeRuntimeResult> Connect(std::shared_ptr<AgentStateStore> store,
                                            const Options& options,
                                            const base::Context& ctx = base::Background()) {
    // Time moves between calls: the hub refuses a device's packets that are older than its last.
    clock_.Advance(base::kSecond);
    return ConnectAgentRuntime(ctx, std::move(store), options);
  }

  // Declared before the platform, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the platform.
  testsupport::FakeClock clock_{kStart};
  std::unique_ptr<standin::AgentPlatform> platform_;
  std::unique_ptr<base::net::StaticResolver> resolver_;
  std::unique_ptr<testsupport::MapDialer> dialer_;
  // Atomic because the sleep callback can run on threads a test starts itself. It runs on over a
  // whole test, so a test that counts waits for each case sets it back to zero.
  std::atomic<int> waits_{0};
  std::vector<AgentOTPChallenge> challenges_;
  std::string lastCode_;
};

// Reads the store's list of saves as a trace of the run. Exactly four saves in this order mean
// that each stage is on record before the work of the next one begins, which is what lets a later
// call resume.
TEST_F(ConnectTest, FreshEnrolmentSavesEachStageBeforeTheNextStep) {
  auto store = std::make_shared<MemoryAgentStateStore>();
  auto r = Connect(store, Headless());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::vector<std::string> stages;
  for (const AgentState& s : store->saves) stages.push_back(Stage(s));
  EXPECT_EQ(stages, (std::vector<std::string>{"identity", "pending activation",
                                              "pending completion", "completed"}));

  const AgentState& done = store->saves.back();
  EXPECT_EQ(done.SchemaVersion, 8);
  EXPECT_EQ(done.EnrollmentCredentialKind, "bootstrap");
  // Equality holds because nothing moves the clock during the call: the completion is stamped with
  // the same instant the test reads afterwards.
  EXPECT_EQ(done.RegisteredAt->Instant, clock_.Now());
  EXPECT_EQ(done.DeviceAPIKey, platform_->DeviceCredential(done.AgentID));
  // The pending activation keeps the credential's fingerprint, never the credential.
  EXPECT_EQ(store->saves[1].PendingActivation->EnrollmentCredentialFingerprintB64,
            enrollmentCredentialFingerprint(kToken));
  // Searches the whole serialised record, so the credential would also be found in a field the
  // test does not name.
  EXPECT_EQ(store->saves[1].MarshalJSON()->find(kToken), std::string::npos);

  EXPECT_EQ(r->binding->AgentID, done.AgentID);
  EXPECT_EQ(r->binding->CellID, standin::AgentPlatform::CellID(1));
  EXPECT_EQ(r->binding->DeviceAPIKeyID, done.DeviceAPIKeyID);
  EXPECT_TRUE(r->client.registered());
  EXPECT_EQ(platform_->Registrations(done.AgentID), 1);
  EXPECT_EQ(platform_->Completions(done.AgentID), 1);

  // A warm open reads only: no exchange, no save, no lock needed.
  const int saves = static_cast<int>(store->saves.size());
  // The second call gets a full set of enrolment options, yet the completed record wins: the
  // number of saves stays the same and the hub's enrolment count stays at one.
  auto warm = Connect(store, Headless());
  ASSERT_TRUE(warm.has_value()) << warm.error().Message();
  EXPECT_EQ(static_cast<int>(store->saves.size()), saves);
  EXPECT_EQ(platform_->Requests("enroll"), 1);
  EXPECT_EQ(warm->binding->AgentID, done.AgentID);
}

// Makes one chosen save fail, checks what the store was left with, then connects again with the
// same store. The second call must go on from the saved stage with the same agent id and key pair,
// and not start a new device.
TEST_F(ConnectTest, ResumesFromEverySavedStage) {
  struct Case {
    // Counted from 1 in the order identity, pending activation, pending completion, completed.
    // With 3, the first two saves succeed and the third fails, so the store still holds the
    // pending activation.
    int failSave;  // the save that fails in the first call
    std::string stageLeft;
    const base::Kind* firstError;
    // Two only where the pending activation was lost: the hub had answered, but its answer was
    // never saved, so it must be asked again. From a saved activation on, the ticket is in the
    // record and one enrolment serves both calls.
    int enrolls;  // hub enrolments over both calls
  } cases[] = {
      {2, "identity", &ErrAgentBindingPersistence, 2},
      {3, "pending activation", &ErrNativeCompletionCandidateDurability, 1},
      {4, "pending completion", &ErrAgentBindingPersistence, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stageLeft);
    StartPlatform(base::kMinute * 15);
    auto store = std::make_shared<MemoryAgentStateStore>();
    store->failSave = c.failSave;
    auto first = Connect(store, Reusable());

    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(base::Is(first.error(), *c.firstError)) << first.error().Message();
    ASSERT_TRUE(store->saved.has_value());
    EXPECT_EQ(Stage(*store->saved), c.stageLeft);
    // A copy, because the second call overwrites the saved record and the identity has to be
    // compared with the one from before.
    const AgentState before = *store->saved;

    store->failSave = 0;
    // A pending completion resumes without any enrolment credential.
    Options again = c.stageLeft == "pending completion"
                        ? Base({WithAgentRuntimeAllowedRegistrationKeyKinds({"agent"})})
                        : Reusable();
    auto second = Connect(store, again);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_EQ(second->binding->AgentID, before.AgentID);
    EXPECT_EQ(second->binding->PublicKeyB64, before.PublicKeyB64);
    EXPECT_EQ(store->saved->PrivateKeyB64, before.PrivateKeyB64);
    EXPECT_EQ(platform_->Requests("enroll"), c.enrolls);
    // One completion over both calls, also in the last case, where the first call got as far as
    // the final save and only that save failed.
    EXPECT_EQ(platform_->Completions(before.AgentID), 1);
  }
}

TEST_F(ConnectTest, RequestedAgentIDMustMatchTheSavedOne) {
  auto store = std::make_shared<MemoryAgentStateStore>();
  // The identity save succeeds and the pending activation is refused, so "agent-one" is on record
  // without a finished registration. The enrolment count below stays at the first call's one: the
  // mismatch is found before the hub is asked.
  store->failSave = 2;
  ASSERT_FALSE(Connect(store, Reusable({WithAgentRuntimeIdentity("agent-one")})).has_value());
  auto r = Connect(store, Reusable({WithAgentRuntimeIdentity("agent-two")}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "zarn: invalid register config: saved agent id \"agent-one\" does not match requested "
            "agent id "
            "\"agent-two\"");
  EXPECT_EQ(platform_->Requests("enroll"), 1);
}

// Covers which refusals of a registration lead to a second enrolment and how many are allowed. An
// expired ticket is replaced once for a reusable key, an expired code only for an account key, and
// an invalid ticket not at all. A second refusal in the same call ends it, so two scripted
// refusals still give two enrolments and not three.
TEST_F(ConnectTest, OneReplacementOfARefusedTicketOrCode) {
  struct Case {
    std::string name;
    bool account;
    std::string code;
    int refusals;
    const base::Kind* err;  // null: success
    int enrolls;
  } cases[] = {
      {"ticket expired once", false, "52111", 1, nullptr, 2},
      {"ticket expired twice", false, "52111", 2, &ErrAssignmentTicketExpired, 2},
      {"account code expired once", true, "52101", 1, nullptr, 2},
      {"code expired for another key kind", false, "52101", 1, &ErrRegistrationKeyRejected, 1},
      {"ticket invalid", false, "52110", 1, &ErrAssignmentTicketInvalid, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartPlatform(base::kMinute * 15);
    // Scripted after the platform starts, since a new platform knows nothing of faults given to an
    // earlier one. The count says how many registrations in a row are refused; with 1, the
    // replacement goes through.
    platform_->ScriptFault("register", "", c.refusals, standin::HubFault::Code(c.code));
    auto store = std::make_shared<MemoryAgentStateStore>();
    // Time moves while the device works, so that the second hub request is newer than the first.
    store->beforeSave = [this](const base::Context&, const AgentState&) {
      clock_.Advance(base::kSecond);
    };
    auto r = Connect(store, c.account ? Account() : Reusable());
    EXPECT_EQ(platform_->Requests("enroll"), c.enrolls);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), *c.err)) << r.error().Message();
      // The refused activation stays saved for the next call.
      EXPECT_EQ(Stage(*store->saved), "pending activation");
    }
    // A replacement keeps the anchor of the first activation of the episode.
    std::vector<Timestamp> anchors;
    // Collects the anchor of each saved activation. Each enrolment saves one, so the count has to
    // match the enrolments. The clock moves at each save, so a replacement's own ticket would
    // expire later than the first; equal anchors therefore show that the first was carried over,
    // and replacing a ticket cannot stretch the recovery period.
    for (const AgentState& s : store->saves) {
      if (s.PendingActivation)
        anchors.push_back(s.PendingActivation->RecoveryAnchorTicketExpiresAt);
    }
    ASSERT_EQ(static_cast<int>(anchors.size()), c.enrolls);
    EXPECT_EQ(anchors.front().Instant, anchors.back().Instant);
  }
}

TEST_F(ConnectTest, AccountCodeNeedsTheMinimumTicketLifetime) {
  // The two sides of the limit: 630 s is accepted and 629 s refused. Nothing moves the clock
  // during the connect, so the ticket still has its whole lifetime when it is checked.
  for (int seconds : {629, 630}) {
    SCOPED_TRACE(seconds);
    StartPlatform(base::kSecond * seconds);
    challenges_.clear();
    auto store = std::make_shared<MemoryAgentStateStore>();
    auto r = Connect(store, Account());
    size_t otps = 0;
    // Counts the code requests the cell received: the comparison adds one for each packet of type
    // 12. At 629 s it must be zero, as the refusal has to come before a code is sent or the
    // callback is asked.
    for (const standin::NHPSeen& s : platform_->Cell(1).Service().Seen()) otps += s.type == 12;
    if (seconds == 629) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), ErrAssignmentTicketExpired)) << r.error().Message();
      EXPECT_EQ(otps, 0u);
      EXPECT_TRUE(challenges_.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(otps, 1u);
    ASSERT_EQ(challenges_.size(), 1u);
    EXPECT_EQ(challenges_[0].CredentialKeyID, "key_000000000003");
    EXPECT_EQ(challenges_[0].CellID, "cell-1");
    EXPECT_FALSE(challenges_[0].PendingActivationRecovery);
    EXPECT_EQ(store->saved->EnrollmentCredentialKind, "account");
  }
}

// The first call gets through the registration but cannot save the result, so the second has to
// repeat it from the saved activation. It asks the callback with the recovery flag set and sends
// no new code request, which would otherwise replace the code the account holder already has.
TEST_F(ConnectTest, ResumedAccountActivationAsksForTheCodeAlreadySent) {
  auto store = std::make_shared<MemoryAgentStateStore>();
  store->failSave = 3;  // REG accepted, the pending completion not saved
  ASSERT_FALSE(Connect(store, Account()).has_value());
  ASSERT_EQ(Stage(*store->saved), "pending activation");
  auto r = Connect(store, Account());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(challenges_.size(), 2u);
  EXPECT_TRUE(challenges_[1].PendingActivationRecovery);
  size_t otps = 0;
  for (const standin::NHPSeen& s : platform_->Cell(1).Service().Seen()) otps += s.type == 12;
  EXPECT_EQ(otps, 1u);  // no second code

  // Resuming with other metadata is refused before the callback is asked.
  auto other = std::make_shared<MemoryAgentStateStore>();
  other->failSave = 3;
  StartPlatform(base::kMinute * 15);
  ASSERT_FALSE(Connect(other, Account()).has_value());
  challenges_.clear();
  // The saved activation was made with other metadata than this host and version. Clearing the
  // recorded challenges just before makes an empty list prove that the callback was not asked in
  // this call.
  auto changed = Connect(other, Account({WithAgentRuntimeMetadata("host", "2.0")}));
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(base::Is(changed.error(), ErrInvalidRegisterConfig));
  EXPECT_TRUE(challenges_.empty());
}

// Opens one completed record in three ways: offline while its lease runs, offline after its end,
// and online after its end. Only the last may contact the hub, and an empty store gives an error
// in both modes when no credential is supplied.
TEST_F(ConnectTest, WarmOfflineAndExpiredOpens) {
  auto empty = std::make_shared<MemoryAgentStateStore>();
  auto offlineEmpty = Connect(empty, Base({WithAgentRuntimeOfflineOpen()}));
  ASSERT_FALSE(offlineEmpty.has_value());
  EXPECT_EQ(offlineEmpty.error().Message(),
            "zarn: invalid register config: offline open requires an existing completed "
            "registration: zarn: agent "
            "state not found");
  // Without a record and without a credential there is nothing to open and nothing to enrol with,
  // so the caller sees that the state was not found.
  auto nothing = Connect(empty, Base());
  ASSERT_FALSE(nothing.has_value());
  EXPECT_TRUE(base::Is(nothing.error(), ErrAgentStateNotFound));

  auto store = std::make_shared<MemoryAgentStateStore>();
  ASSERT_TRUE(Connect(store, Headless()).has_value());
  auto offline = Connect(store, Base({WithAgentRuntimeOfflineOpen()}));
  ASSERT_TRUE(offline.has_value()) << offline.error().Message();

  // One second past the lease: offline refuses, a connect renews through the hub.
  clock_.Advance(base::kHour + base::kSecond);
  auto expired = Connect(store, Base({WithAgentRuntimeOfflineOpen()}));
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(base::Is(expired.error(), ErrAssignmentLeaseExpired)) << expired.error().Message();
  const size_t saves = store->saves.size();
  auto renewed = Connect(store, Base());
  ASSERT_TRUE(renewed.has_value()) << renewed.error().Message();
  EXPECT_EQ(platform_->Requests("refresh"), 1);
  // Exactly one more save: the refreshed assignment is written before the runtime is handed out.
  // The saved lease and the binding's lease must both end an hour from now, so neither is left
  // with the old one.
  ASSERT_EQ(store->saves.size(), saves + 1);
  EXPECT_EQ(store->saved->Assignment->LeaseExpiresAt.Instant, clock_.Now().Add(base::kHour));
  EXPECT_EQ(renewed->binding->LeaseExpiresAt.Instant, clock_.Now().Add(base::kHour));
}

TEST_F(ConnectTest, CancellationAfterTheCellCommittedStillSavesTheCompletion) {
  auto store = std::make_shared<MemoryAgentStateStore>();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool liveAtSave = false;
  // Waits for the save that carries the registration time, cancels the caller's context there and
  // then reads the context given to the save. That one must still be live: the cell has already
  // committed, and a save that died with the caller would lose the result. What the caller
  // receives is left open.
  store->beforeSave = [&, cancel = cancel](const base::Context& saveCtx, const AgentState& s) {
    if (!s.RegisteredAt) return;
    cancel();  // the caller gives up right after the cell answered "0"
    liveAtSave = !saveCtx.Err();
  };
  auto r = Connect(store, Headless(), ctx);
  EXPECT_TRUE(liveAtSave);
  ASSERT_TRUE(store->saved.has_value());
  EXPECT_EQ(Stage(*store->saved), "completed");
  (void)r;
}

// Three ways a store can stop a connect: its directory is already lost, it refuses to save, or it
// is lost halfway. In the first two the hub must not be asked at all, because the identity has to
// be saved before any exchange.
TEST_F(ConnectTest, StoreFailuresAndLostContinuity) {
  auto lost = std::make_shared<MemoryAgentStateStore>();
  lost->continuityLost = true;
  auto r = Connect(lost, Headless());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrAgentStateNamespaceLost)) << r.error().Message();
  EXPECT_EQ(platform_->Requests("enroll"), 0);

  auto failing = std::make_shared<MemoryAgentStateStore>();
  failing->failAllSaves = true;
  r = Connect(failing, Headless());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "zarn: agent binding persistence failed: save initial native identity: memory store: "
            "save refused");
  EXPECT_EQ(platform_->Requests("enroll"), 0);

  // A directory replaced while the hub is being asked stops the exchange, and nothing is saved.
  auto moved = std::make_shared<MemoryAgentStateStore>();
  // The first record saved has no assignment yet, so the loss is set at the identity save, just
  // before the hub exchange. The one save counted below is that identity; no pending activation
  // follows it.
  moved->beforeSave = [m = moved.get()](const base::Context&, const AgentState& s) {
    if (!s.Assignment) m->continuityLost = true;
  };
  r = Connect(moved, Headless());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrAgentStateNamespaceLost)) << r.error().Message();
  EXPECT_EQ(moved->saves.size(), 1u);
}

// Scripts one refusal of the completion for each case. A retryable one leads to a second attempt
// within the same call; the others end the call with their own error kind, but leave the pending
// completion saved so that a later call can take it up.
TEST_F(ConnectTest, CompletionRefusalsKeepThePendingCompletion) {
  struct Case {
    standin::HubFault fault;
    const base::Kind* err;  // null: completes after a retry
  } cases[] = {
      {standin::HubFault::Code("52300", 2), nullptr},
      {standin::HubFault::Code("52301"), &ErrRegistrationCompletionIdentityRejected},
      {standin::HubFault::Code("52303"), &ErrRegistrationCompletionCredentialConflict},
      {standin::HubFault::Code("52302", 5), &ErrRegistrationReplyMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.code);
    StartPlatform(base::kMinute * 15);
    waits_ = 0;
    platform_->ScriptFault("agent_registration_completion", "", 1, c.fault);
    auto store = std::make_shared<MemoryAgentStateStore>();
    auto r = Connect(store, Reusable());
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // One recorded wait means one retry: the first attempt was refused and the second succeeded.
      EXPECT_EQ(waits_.load(), 1);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), *c.err)) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("refused"), std::string::npos);  // errMsg is never shown
    EXPECT_EQ(Stage(*store->saved), "pending completion");
  }
}

TEST_F(ConnectTest, CorruptPendingRecordIsRefusedAndKept) {
  auto spaced = fixture::PendingActivation();
  spaced.PendingActivation->AssignmentTicket = "ticket with spaces";
  auto leaseAtTicket = fixture::PendingActivation();
  // Here the lease ends at the same instant as the ticket, which is refused as corrupt. Both
  // copies of the assignment are changed alike, so a difference between them cannot be what causes
  // the refusal.
  leaseAtTicket.Assignment->LeaseExpiresAt =
      leaseAtTicket.PendingActivation->AssignmentTicketExpiresAt;
  leaseAtTicket.PendingActivation->Assignment.LeaseExpiresAt =
      leaseAtTicket.Assignment->LeaseExpiresAt;
  for (const AgentState& bad : {spaced, leaseAtTicket}) {
    auto store = std::make_shared<MemoryAgentStateStore>();
    store->saved = bad;
    auto r = Connect(store, Reusable());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrAgentStateCorrupt)) << r.error().Message();
    EXPECT_TRUE(store->saves.empty());
    // With no save recorded and the ticket unchanged, the refused record stays as it was found and
    // can still be examined.
    EXPECT_EQ(store->saved->PendingActivation->AssignmentTicket,
              bad.PendingActivation->AssignmentTicket);
  }
  EXPECT_EQ(platform_->Requests("enroll"), 0);
}

TEST_F(ConnectTest, LegacyPendingRecordsWithoutAHorizon) {
  // An activation is migrated to the horizon of its own ticket and saved before anything else.
  auto legacy = fixture::PendingActivation();
  legacy.SchemaVersion = 5;
  legacy.PendingActivation->RecoveryAnchorTicketExpiresAt = {};
  legacy.PendingActivation->RecoveryExpiresAt = {};
  legacy.PendingActivation->Hostname.clear();
  legacy.PendingActivation->AgentVersion.clear();
  auto store = std::make_shared<MemoryAgentStateStore>();
  store->saved = legacy;
  // The call fails on the credential, yet one save is recorded: the migration is written before
  // the credential is compared. That save has the new schema version, the ticket's own expiry as
  // its anchor, and an end one recovery horizon later.
  auto r = Connect(store, Headless());
  ASSERT_FALSE(r.has_value());  // the fixture's credential is not this one
  EXPECT_EQ(
      r.error().Message(),
      "zarn: invalid register config: enrollment credential does not match pending activation");
  ASSERT_EQ(store->saves.size(), 1u);
  const PendingAgentActivation& migrated = *store->saves[0].PendingActivation;
  EXPECT_EQ(store->saves[0].SchemaVersion, 8);
  EXPECT_EQ(migrated.RecoveryAnchorTicketExpiresAt.Instant,
            migrated.AssignmentTicketExpiresAt.Instant);
  EXPECT_EQ(migrated.RecoveryExpiresAt.Instant,
            migrated.AssignmentTicketExpiresAt.Instant.Add(kRecoveryHorizon));

  // A completion keeps no anchor to derive one from: nothing is saved.
  auto completion = fixture::PendingCompletion();
  completion.SchemaVersion = 5;
  completion.PendingCompletion->RecoveryAnchorTicketExpiresAt = {};
  completion.PendingCompletion->RecoveryExpiresAt = {};
  auto other = std::make_shared<MemoryAgentStateStore>();
  other->saved = completion;
  auto refused = Connect(other, Headless());
  ASSERT_FALSE(refused.has_value());
  // Looks for the concrete error type and not only its kind, because the phase in it tells the
  // caller which pending stage could not be migrated.
  const auto* migration = base::As<AgentRecoveryMigrationRequiredError>(refused.error());
  ASSERT_NE(migration, nullptr) << refused.error().Message();
  EXPECT_EQ(migration->Phase, "completion");
  EXPECT_TRUE(other->saves.empty());
  EXPECT_EQ(platform_->Requests("enroll"), 0);
}

// Registers a device in the normal way, then talks to the cell again below the level of the store.
// Another device credential for the same agent is a conflict, while the committed one gets its
// identifier back, which is what makes it possible to repeat a completion whose answer was lost.
TEST_F(ConnectTest, CompletionRefusesAnotherCandidate) {
  auto store = std::make_shared<MemoryAgentStateStore>();
  auto r = Connect(store, Headless());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  AgentState other = *store->saved;
  auto cfg = newNativeAgentRuntimeConfig(Headless()).value();
  // Only the credential differs from the registered state: agent id, device key and endpoint are
  // the real ones, so the conflict can only come from the candidate.
  auto body = marshalCompletionRequest(other.AgentID, "om_live_" + std::string(43, 'B')).value();
  auto key = decodeRuntimePrivateKey(other, ErrInvalidRegisterConfig).value();
  auto ep = assignmentNativeEndpoint(&*other.Assignment).value();
  auto id = runCompletionExchange(cfg, base::Background(), ep.udp(), body.span(), key.span());
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(base::Is(id.error(), ErrRegistrationCompletionCredentialConflict))
      << id.error().Message();
  // The committed one is answered again with its identifier.
  auto same = marshalCompletionRequest(other.AgentID, other.DeviceAPIKey).value();
  auto again = runCompletionExchange(cfg, base::Background(), ep.udp(), same.span(), key.span());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, other.DeviceAPIKeyID);
}

// Every file operation of a fresh enrolment, in turn, fails as a crash there would leave the
// disk; a new call on a new store of the same directory then completes with the identity saved
// before the crash, one completion at the stand-in and no credential conflict.
// The client handed out signs with the credential the cell committed, which the REST stand-in
// then accepts; the anonymous enrolment credential is no bearer.
TEST_F(ConnectTest, RegisteredClientSignsWithTheCommittedCredential) {
  auto srv = standin::Server::Start({}).value();
  platform_->OnDeviceCredential(
      [s = srv.get()](const std::string& agent, const std::string& credential) {
        s->AddDeviceBearer(agent, credential);
      });
  auto store = std::make_shared<MemoryAgentStateStore>();
  auto r = Connect(store, Headless({WithAgentClientBaseURL(srv->BaseURL()),
                                    WithAgentClientHTTPClient(newHTTPClient(srv->CAFile()))}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto doer = r->client.RegisteredAgentResourceHTTPDoer().value();
  auto plain = newHTTPClient(srv->CAFile());
  // Without a bearer the request goes through the registered client, which has to add the
  // authorisation itself; with one it goes through a plain client that sends just what it is
  // given. A transport failure gives 0, which matches neither expected status.
  auto get = [&](std::optional<std::string> bearer) {
    auto req = base::http::NewRequest(base::Background(), "GET", srv->BaseURL() + "/v1/me").value();
    if (bearer) req.Header.Set("Authorization", "Bearer " + *bearer);
    auto resp = bearer ? plain->Do(req) : doer->Do(req);
    return resp ? resp->StatusCode : 0;
  };
  EXPECT_EQ(get(std::nullopt), 200);
  EXPECT_EQ(srv->Seen().back().Header("Authorization"), "Bearer " + store->saved->DeviceAPIKey);
  auto anonymous = AnonymousEnrollmentCredential(
      base::Background(), {store->saved->AgentID, store->saved->PublicKeyB64, false});
  EXPECT_EQ(get(*anonymous), 401);
}

TEST_F(ConnectTest, CrashPointSweepOverAFileStore) {
  std::unique_ptr<testsupport::TempDir> dir;
  std::string path;
  // Kept outside the callbacks so that what the interrupted call returned lives on until the check
  // replaces it. It is declared after the directory and so is destroyed before it.
  base::Result<nativeRuntimeResult> crashed = std::unexpected(base::NewError("not run"));
  Options options;
  auto anonymous = WithAgentRuntimeEnrollmentCredentialProvider(
      [](const base::Context& ctx, const AgentEnrollmentCredentialRequest& req) {
        return AnonymousEnrollmentCredential(ctx, req);
      });
  size_t points = 0;
  // Takes three callbacks: prepare a new directory, run the enrolment that is to be interrupted,
  // and check the recovery. The middle one holds no assertions, since failing at any point, even
  // on opening the store, is expected there.
  testsupport::SweepCrashPoints(
      [&] {
        // Each crash point enrols a new device (a new directory): one platform serves them all.
        options = Base({WithAgentRuntimeHeadlessEnrollment(), anonymous});
        dir = std::make_unique<testsupport::TempDir>("zarn-sweep");
        path = dir->Join("agent_state.json");
      },
      [&] {
        auto store = OpenFileAgentState(path);
        if (!store) return;
        crashed = Connect(*store, options);
      },
      [&](size_t point, std::string_view op) {
        ++points;
        // Drops what the interrupted call returned before a new store is opened on the same
        // directory.
        crashed = std::unexpected(base::NewError("not run"));
        SCOPED_TRACE(::testing::Message() << "crash at " << point << " (" << op << ")");
        std::optional<AgentState> left;
        // Looks at what the crash left through a read-only store, before the recovery can change
        // it. If nothing can be read there, the identity check below is skipped, because no agent
        // id was on disk to keep.
        if (auto reader = OpenFileAgentStateReadOnly(path)) {
          if (auto s = (*reader)->LoadAgentState(base::Background())) left = std::move(*s);
          (void)(*reader)->Close();
        }
        auto store = OpenFileAgentState(path);
        ASSERT_TRUE(store.has_value()) << store.error().Message();
        auto r = Connect(*store, options);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        if (left && !left->AgentID.empty()) {
          EXPECT_EQ(r->binding->AgentID, left->AgentID);
          EXPECT_EQ(r->binding->PublicKeyB64, left->PublicKeyB64);
        }
        EXPECT_EQ(platform_->Completions(r->binding->AgentID), 1);
        r->binding->Destroy();
        (void)(*store)->Close();
      });
  // Guards against a sweep that passes because its check hardly ran.
  EXPECT_GT(points, 5u);
}

// Both threads start on an empty directory with a store each. One enrols and the other must end up
// with the same agent, so the hub and the cell each count a single request.
TEST_F(ConnectTest, TwoConnectsOnOneDirectoryRegisterOnce) {
  testsupport::TempDir dir("zarn-two");
  // Built once before the threads start, because building options also adds a credential to the
  // platform.
  const Options options = Reusable();
  std::vector<std::string> ids(2);
  std::vector<std::thread> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.emplace_back([&, i] {
      auto store = OpenFileAgentState(dir.Join("agent_state.json")).value();
      auto r = ConnectAgentRuntime(base::Background(), store, options);
      // Each thread writes only its own element and the test reads them after joining, so no lock
      // is needed. A failed connect leaves its element empty, which the checks below catch.
      if (r) ids[i] = r->binding->AgentID;
      (void)store->Close();
    });
  }
  for (auto& t : tasks) t.join();
  ASSERT_FALSE(ids[0].empty());
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(platform_->Requests("enroll"), 1);
  EXPECT_EQ(platform_->Registrations(ids[0]), 1);
  EXPECT_EQ(platform_->Completions(ids[0]), 1);
}

// Several sessions share one binding. The test walks the clock up to the renewal threshold, lets
// eight threads ask at the same moment, and then checks that the single renewal reached the
// callers, the binding and the stored record.
TEST_F(ConnectTest, SharedBindingRenewsOnceNearTheLeaseEnd) {
  testsupport::TempDir dir("zarn-renew");
  auto store = OpenFileAgentState(dir.Join("agent_state.json")).value();
  auto r = Connect(store, Headless());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  AgentRuntimeBinding* b = r->binding.get();
  base::SecretBytes key = b->TakeDeviceStaticPrivateKey();
  const base::Time lease = b->LeaseExpiresAt.Instant;

  // 301 s before the lease end nothing is renewed; at 300 s one task renews for all eight.
  clock_.Advance(lease.Sub(clock_.Now()) - base::kSecond * 301);
  auto early =
      liveSessionAssignmentWithPolicy(b, base::Background(), key.span(), clock_.Now(), true);
  ASSERT_TRUE(early.has_value()) << early.error().Message();
  EXPECT_EQ(platform_->Requests("refresh"), 0);
  clock_.Advance(base::kSecond);
  std::vector<std::thread> tasks;
  std::atomic<int> renewed{0};
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      auto a =
          liveSessionAssignmentWithPolicy(b, base::Background(), key.span(), clock_.Now(), true);
      // Counts only callers that got the new lease. A thread that went on with the old, still
      // valid assignment would not be counted, so eight means that all of them shared the one
      // renewal.
      if (a && a->LeaseExpiresAt.Instant.After(lease)) ++renewed;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(renewed.load(), 8);
  EXPECT_EQ(platform_->Requests("refresh"), 1);
  EXPECT_TRUE(b->Assignment().LeaseExpiresAt.Instant.After(lease));
  auto saved = store->LoadAgentState(base::Background()).value();
  EXPECT_TRUE(saved.Assignment->LeaseExpiresAt.Instant.After(lease));

  // A directory that now holds another agent fails the renewal without asking the hub.
  AgentState foreign = saved.clone();
  foreign.AgentID = "agent-someone-else";
  ASSERT_FALSE(store->SaveAgentState(base::Background(), foreign));
  // The renewal took place 300 s before the old lease's end and gave one hour, so the new lease
  // ends 3300 s after the old one. Moving on by an hour from the same instant reaches just that
  // end, so the held assignment can no longer be used and a renewal has to be tried.
  clock_.Advance(base::kHour);
  auto refused =
      liveSessionAssignmentWithPolicy(b, base::Background(), key.span(), clock_.Now(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "zarn: invalid register config: persisted agent id changed under a held binding");
  // Still the one refresh from before: the stored record is compared with the binding before the
  // hub is asked.
  EXPECT_EQ(platform_->Requests("refresh"), 1);
  (void)store->Close();
}

// Makes the hub refuse each refresh and asks for an assignment at chosen distances from the
// lease's end. The outcome depends on whether the lease still runs and whether the caller insists
// on headroom.
TEST_F(ConnectTest, RenewalFailureWhileTheLeaseLasts) {
  auto store = std::make_shared<MemoryAgentStateStore>();
  auto r = Connect(store, Headless());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  AgentRuntimeBinding* b = r->binding.get();
  base::SecretBytes key = b->TakeDeviceStaticPrivateKey();
  platform_->ScriptFault("cell_assignment", "refresh", 100, standin::HubFault::Code("52201"));
  const base::Time lease = b->LeaseExpiresAt.Instant;
  struct Case {
    base::Duration beforeLease;
    // Whether the caller needs the lease to go on for a while. At 100 s before the end, inside the
    // 300 s threshold, the renewal is tried and fails either way; only a caller without this
    // demand gets the current assignment.
    bool headroom;
    bool ok;
  } cases[] = {
      {base::kSecond * 100, false, true},  // live: the current assignment is used
      {base::kSecond * 100, true, false},  // headroom required: the failure is returned
      {base::Duration(), false, false},    // ended: the failure is returned
  };
  for (const Case& c : cases) {
    clock_.Advance(base::kSecond);  // each hub request newer than the last
    // The time is passed in, so the distance to the lease's end is set by the case and not by the
    // clock, which moves only to keep the hub's packets in order.
    auto a = liveSessionAssignmentWithPolicy(b, base::Background(), key.span(),
                                             lease.Add(-c.beforeLease), c.headroom);
    EXPECT_EQ(a.has_value(), c.ok);
    if (a) {
      EXPECT_EQ(a->LeaseExpiresAt.Instant, lease);
    } else {
      EXPECT_TRUE(base::Is(a.error(), ErrAssignmentIdentityRejected)) << a.error().Message();
    }
  }
  // A public snapshot changed by its holder no longer matches the authoritative assignment.
  b->CellID = "cell-9";
  // Asked a full hour before the lease's end, far outside the renewal threshold, so the scripted
  // refusals play no part and the error comes from comparing the binding with its assignment.
  auto changed = liveSessionAssignmentWithPolicy(b, base::Background(), key.span(),
                                                 lease.Add(-base::kHour), false);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().Message(),
            "zarn: invalid native knock input: runtime binding does not match its authoritative "
            "assignment");
}

// The credential is issued for the public key of one device and then presented under two. The
// exchange with the foreign key is refused with the hub's code, and the same credential under its
// own key is accepted as a bootstrap key.
TEST_F(ConnectTest, HubTakesTheAnonymousCredentialOnlyFromItsOwnDeviceKey) {
  auto mine = base::RandomBytes(32).value();
  auto other = base::RandomBytes(32).value();
  auto pub = base::X25519PublicKey(other).value();
  const std::string agent = "agent-anonymous";
  auto underOther = AnonymousEnrollmentCredential(
      base::Background(),
      {agent, base::EncodeBase64(base::ByteSpan(pub.data(), pub.size())), false});
  ASSERT_TRUE(underOther.has_value());
  auto cfg = newNativeAgentRuntimeConfig(Base()).value();
  const HubBootstrap hub = *cfg.hub;
  // The agent id and the credential are the same in both calls and only the private key differs,
  // so the key alone decides.
  auto refused =
      fetchInitialAssignmentLifecycle(cfg, base::Background(), hub, agent, *underOther, mine);
  ASSERT_FALSE(refused.has_value());
  const auto* code = base::As<AssignmentError>(refused.error());
  ASSERT_NE(code, nullptr) << refused.error().Message();
  EXPECT_EQ(code->Code, "52106");
  auto accepted =
      fetchInitialAssignmentLifecycle(cfg, base::Background(), hub, agent, *underOther, other);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_EQ(accepted->Registration.KeyKind, "bootstrap");
}

// A table of how a fresh assignment may differ from the held one. Within a cell and generation the
// endpoint may change only together with a higher revision, and a revision may not go back. A move
// to another cell needs a newer generation and the caller's permission.
TEST(AssignmentContinuityTest, Rules) {
  AgentAssignment base;
  base.CellID = "cell-1";
  base.AssignmentGeneration = 3;
  base.EndpointRevision = 8;
  base.Endpoint = {"cell-1.zarn.example", 443, "key-a"};
  // Applies one change to a copy, so the cases do not affect each other and each differs from the
  // held assignment only in what it names.
  auto with = [&](auto change) {
    AgentAssignment a = base;
    change(a);
    return a;
  };
  struct Case {
    std::string name;
    AgentAssignment current;
    // Whether the caller can handle a move to another cell. It makes no difference while cell and
    // generation stay the same, as the accepted new host with a false value shows.
    bool permitted;
    std::string err;  // empty: accepted
  } cases[] = {
      {"same", base, true, ""},
      {"revision forward with a new host",
       with([](auto& a) { a.EndpointRevision = 9, a.Endpoint.Host = "x.zarn.example"; }), false,
       ""},
      {"revision back", with([](auto& a) { a.EndpointRevision = 7; }), true,
       "zarn: assignment endpoint continuity violation: endpoint revision regressed from 8 to 7"},
      {"new port, same revision", with([](auto& a) { a.Endpoint.Port = 444; }), true,
       "zarn: assignment endpoint continuity violation: endpoint changed without a revision "
       "advance"},
      {"new cell, newer generation",
       with([](auto& a) { a.CellID = "cell-2", a.AssignmentGeneration = 4; }), true, ""},
      {"new cell, same generation", with([](auto& a) { a.CellID = "cell-2"; }), true,
       "zarn: assignment response invalid: invalid refresh reassignment generation must advance"},
      {"pinned", with([](auto& a) { a.CellID = "cell-2", a.AssignmentGeneration = 4; }), false,
       "zarn: authoritative assignment changed cell or generation; explicit reassignment handling "
       "is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The local variable has the same name as the namespace, but a name in front of "::" is looked
    // up only among namespaces, types and templates, so the error type is still found.
    base::Error err = ensureRefreshAssignmentContinuity(&base, &c.current, c.permitted);
    EXPECT_EQ(err ? err.Message() : "", c.err);
  }
  // Takes the "pinned" case by its position, so a case added or moved ahead of it would change
  // what is checked here. The error carries the new assignment, which lets a caller that handles
  // moves go on from it.
  base::Error pinned = ensureAssignmentContinuity(&base, &cases[6].current);
  const auto* changed = base::As<AgentAssignmentChangedError>(pinned);
  ASSERT_NE(changed, nullptr);
  EXPECT_TRUE(base::Is(pinned, ErrCellReassignmentInProgress));
  EXPECT_EQ(changed->Current.CellID, "cell-2");
  EXPECT_EQ(ensureAssignmentContinuity(nullptr, &base).Message(),
            "zarn: assignment endpoint continuity violation: assignment is missing");
}

TEST(AgentIdentityTest, GeneratedIDs) {
  // Fills the buffer with 0, 1, 2 up to 15, so the expected id can be read off byte by byte. Byte
  // 10 gives "0a", which covers both the leading zero and the lower-case digits.
  auto id = generateDeviceID([](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
    return base::Error();
  });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "agent-000102030405060708090a0b0c0d0e0f");
  // A random source that fails must give an error that keeps its cause, and no identifier made
  // from an unfilled buffer.
  auto failed = generateDeviceID([](std::span<uint8_t>) { return base::NewError("no entropy"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "zarn: generate agent id: no entropy");
}

}  // namespace
}  // namespace sdk::zarn
