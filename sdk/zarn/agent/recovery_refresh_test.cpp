#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/credential_recovery.h"
#include "sdk/zarn/agent/credential_recovery_state.h"
#include "sdk/zarn/agent/memory_store_testing.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"
#include "standin/agent_platform.h"
#include "standin/deployment_writer.h"
#include "standin/issuer.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {

using testing::MemoryAgentStateStore;

const base::Time kStart = base::ParseRFC3339("2026-12-14T12:00:00Z").value();
const std::string kToken = "omet.enrollment-token-of-at-least-32-bytes";

// A registered device on the stand-in's hub and two cells, on a fake clock shared by both sides;
// the exchange engine's waits are counted and skipped.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::AgentPlatformOptions o;
    o.Clock = &clock_;
    o.Cells = 2;
    o.OnHubRequest = [this] {
      if (tickOnHubRequest_) clock_.Advance(tick_);
    };
    platform_ = standin::AgentPlatform::Start(o).value();
    platform_->Route(resolver_, dialer_);
    platform_->AddEnrollmentCredential(kToken, "agent", "key_000000000002");
    clock_.Advance(base::kSecond);
    auto r = ConnectAgentRuntime(
        base::Background(), store_,
        {WithAgentRuntimeHub(Hub()), WithAgentRuntimeAllowedRegistrationKeyKinds({"agent"}),
         WithAgentRuntimeEnrollmentCredential(kToken), Transport(), Clock()});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    r->binding->Destroy();
    agentID_ = store_->saved->AgentID;
    saves_ = store_->saves.size();
  }

  HubBootstrap Hub() {
    return {standin::AgentPlatform::HubHost(), 443, platform_->HubPublicKeyB64()};
  }
  std::shared_ptr<const AgentRuntimeUDPOption> Transport() {
    return WithAgentRuntimeUDPTransport(&resolver_, &dialer_);
  }
  // The fake clock, and waits that pass at once (a test may act in them).
  std::shared_ptr<const AgentRuntimeUDPOption> Clock() {
    return std::make_shared<const AgentRuntimeUDPOption>([this](nativeAgentRuntimeConfig& c) {
      c.clock = &clock_;
      c.assignmentOptions.push_back([this](assignmentConfig& a) {
        a.sleep = [this](const base::Context&, base::Duration) {
          ++waits_;
          if (onWait_) onWait_();
          return base::Error();
        };
        return base::Error();
      });
      return base::Error();
    });
  }

  // Runs f while a helper moves the fake clock for it. Every time the hub drops a request, the
  // clock jumps to the dropped attempt's reply deadline; every request the hub reads moves it by
  // tick_ before the hub answers, so that the device's next packet is stamped later than its last
  // (the hub refuses an older one as a replay, and the attempt would then wait for ever). The
  // clock moves only on the hub's own events, never with real time: a loaded machine used to see
  // the exchange budget run out before every scripted silence was used, and the one left over
  // then swallowed a later request that nothing would time out.
  template <class F>
  auto Ticking(F f) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      int silenced = platform_->Silenced();
      while (!done.load()) {
        // The exchange's budget sleeps on the clock too: wait for the attempt's own deadline,
        // which is never further than one attempt's timeout.
        const std::optional<base::Duration> next = clock_.NextWake();
        if (platform_->Silenced() > silenced && next &&
            *next <= relayknock::nativeudp::kDefaultTimeout) {
          clock_.Advance(*next);
          ++silenced;
        } else {
          ::usleep(1000);
        }
      }
    });
    tickOnHubRequest_ = true;
    auto out = f();
    tickOnHubRequest_ = false;
    done = true;
    ticker.join();
    return out;
  }

  base::Result<nativeRuntimeResult> Refresh(std::shared_ptr<AgentStateStore> store = nullptr) {
    clock_.Advance(base::kSecond);  // the hub refuses a device's packets older than its last
    return RefreshAgentRuntime(base::Background(), Hub(), store ? store : store_,
                               {Transport(), Clock()});
  }

  testsupport::FakeClock clock_{kStart};
  // How far Ticking moves the clock for each request the hub reads.
  base::Duration tick_ = base::kMillisecond;
  std::atomic<bool> tickOnHubRequest_{false};
  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  std::shared_ptr<MemoryAgentStateStore> store_ = std::make_shared<MemoryAgentStateStore>();
  std::string agentID_;
  size_t saves_ = 0;
  std::atomic<int> waits_{0};
  std::function<void()> onWait_;
};

TEST_F(RefreshTest, AsksTheHubEvenForALiveLeaseAndWritesNothingWhenUnchanged) {
  const AgentAssignment before = *store_->saved->Assignment;
  clock_.Advance(base::kMinute);  // the hub's lease runs from now: only the lease would move
  const int asked = platform_->Requests("refresh");
  auto r = Refresh();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(platform_->Requests("refresh"), asked + 1);
  EXPECT_EQ(r->binding->AgentID, agentID_);
  EXPECT_TRUE(r->binding->hasRenewal());
  // A longer lease is a new assignment and is saved; asking again at once changes nothing.
  EXPECT_EQ(store_->saves.size(), saves_ + 1);
  EXPECT_TRUE(
      store_->saved->Assignment->LeaseExpiresAt.Instant.After(before.LeaseExpiresAt.Instant));
  r->binding->Destroy();
  clock_.Advance(base::kMillisecond * 100);  // newer packets, the same whole-second lease
  auto again = RefreshAgentRuntime(base::Background(), Hub(), store_, {Transport(), Clock()});
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(store_->saves.size(), saves_ + 1);
  EXPECT_EQ(platform_->Requests("refresh"), asked + 2);
  again->binding->Destroy();
}

TEST_F(RefreshTest, ReassignmentRules) {
  struct Case {
    std::string name;
    int cell;
    int64_t generation, revision;
    int endpointCell;
    bool accepted;
  } cases[] = {
      {"higher revision, new endpoint", 1, 1, 2, 2, true},
      {"new cell, higher generation", 2, 2, 1, 0, true},
      {"new cell, same generation", 2, 1, 1, 0, false},
      {"same revision, new endpoint", 1, 1, 1, 2, false},
      {"same cell, lower revision", 1, 1, 0, 0, false},
  };
  const AgentState registered = *store_->saved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->saved = registered;
    const size_t saves = store_->saves.size();
    platform_->MoveAgent(agentID_, c.cell, c.generation, c.revision, c.endpointCell);
    auto r = Refresh();
    if (!c.accepted) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(store_->saves.size(), saves);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(store_->saves.size(), saves + 1);
    const AgentAssignment& saved = *store_->saved->Assignment;
    EXPECT_EQ(saved.CellID, standin::AgentPlatform::CellID(c.cell));
    EXPECT_EQ(saved.AssignmentGeneration, c.generation);
    EXPECT_EQ(saved.EndpointRevision, c.revision);
    const int served = c.endpointCell ? c.endpointCell : c.cell;
    EXPECT_EQ(saved.Endpoint.Host, standin::AgentPlatform::CellHost(served));
    EXPECT_EQ(r->binding->CellID, saved.CellID);
    EXPECT_EQ(r->binding->Endpoint.Host, saved.Endpoint.Host);
    r->binding->Destroy();
  }
}

TEST_F(RefreshTest, PostRecoveryRefreshClearsTheFlagOrReportsItStillOwed) {
  AgentState flagged = *store_->saved;
  flagged.CredentialRecoveryRefreshRequired = true;

  // The hub stays silent: the refresh is still owed, the cause kept, the flag kept on disk.
  store_->saved = flagged;
  platform_->ScriptFault("cell_assignment", "refresh", kAssignmentMaxAttempts,
                         standin::HubFault::Silence());
  const int asked = platform_->Requests("refresh");
  auto r = Ticking([&] { return Refresh(); });
  ASSERT_FALSE(r.has_value());
  const auto* owed = base::As<CredentialRecoveredAssignmentRefreshRequiredError>(r.error());
  ASSERT_NE(owed, nullptr) << r.error().Message();
  EXPECT_EQ(owed->AgentID, agentID_);
  EXPECT_NE(base::As<AssignmentRecoveryRequiredError>(owed->Cause), nullptr)
      << owed->Cause.Message();
  EXPECT_TRUE(store_->saved->CredentialRecoveryRefreshRequired);

  // The hub may still be reading the last silent attempt's datagrams.
  const int silent = asked + base::As<AssignmentRecoveryRequiredError>(owed->Cause)->Attempts;
  for (int i = 0; i < 500 && platform_->Requests("refresh") < silent; i++) ::usleep(10000);
  EXPECT_EQ(platform_->Requests("refresh"), silent);

  // The moved lease is saved, but clearing the flag fails: still owed, and the flag stays.
  store_->beforeSave = [m = store_.get()](const base::Context&, const AgentState& s) {
    m->failAllSaves = !s.CredentialRecoveryRefreshRequired;
  };
  r = Refresh();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCredentialRecoveredRefreshAssignment)) << r.error().Message();
  EXPECT_TRUE(base::Is(r.error(), ErrAgentBindingPersistence)) << r.error().Message();
  EXPECT_TRUE(store_->saved->CredentialRecoveryRefreshRequired);
  EXPECT_TRUE(store_->saved->Assignment->LeaseExpiresAt.Instant.After(
      flagged.Assignment->LeaseExpiresAt.Instant));

  // The refresh completes: the flag is cleared durably and the runtime opens.
  store_->beforeSave = nullptr;
  store_->failAllSaves = false;
  r = Refresh();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(store_->saved->CredentialRecoveryRefreshRequired);
  EXPECT_EQ(r->binding->DeviceAPIKeyID, flagged.DeviceAPIKeyID);
  r->binding->Destroy();
  // A normal open works again.
  auto open = ConnectAgentRuntime(base::Background(), store_,
                                  {WithAgentRuntimeHub(Hub()), Transport(), Clock()});
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  open->binding->Destroy();
}

TEST_F(RefreshTest, RefusalsBeforeAndDuringTheExchange) {
  // A directory replaced between two attempts of the hub exchange stops it; nothing is saved.
  platform_->ScriptFault("cell_assignment", "refresh", 1, standin::HubFault::Silence());
  onWait_ = [this] { store_->continuityLost = true; };
  auto r = Ticking([&] { return Refresh(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrAgentStateNamespaceLost)) << r.error().Message();
  EXPECT_EQ(store_->saves.size(), saves_);
  onWait_ = nullptr;
  store_->continuityLost = false;

  // An empty hub with a deployment that names none: refused before any lock is taken.
  const int loads = store_->loads;
  testsupport::TempDir dir("zarn-refresh");
  auto issuer = standin::Issuer::Generate("kid-1").value();
  standin::DeploymentParams params;
  params.issuers = {&issuer};
  const std::string deployment = dir.Join("deployment.json");
  ASSERT_FALSE(standin::WriteDeployment(deployment, standin::NewDeployment(params)));
  base::env::MapEnv env{{"ZARN_DEPLOYMENT", deployment}};
  auto cfg = newAgentRuntimeRefreshConfig(base::Background(), HubBootstrap{}, store_, {}, env);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(base::Is(cfg.error(), ErrInvalidRegisterConfig)) << cfg.error().Message();

  // An empty hub takes the deployment's; a hub that is no endpoint is refused.
  auto bad = RefreshAgentRuntime(base::Background(), {"hub.zarn.example", 0, "x"}, store_, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidRegisterConfig)) << bad.error().Message();
  auto none = RefreshAgentRuntime(base::Background(), Hub(), nullptr, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "zarn: invalid register config: state store must not be nil");
  EXPECT_EQ(store_->loads, loads);
}

}  // namespace
}  // namespace sdk::zarn

namespace sdk::zarn {
namespace {

// An account API key the hub takes as a recovery credential, and another one it does not know.
const std::string kRecoveryKey = std::string(kLiveKeyPrefix) + std::string(42, 'R') + "A";
const std::string kOtherKey = std::string(kLiveKeyPrefix) + std::string(42, 'S') + "A";

class RecoveryTest : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    platform_->AddRecoveryCredential(kRecoveryKey);
  }

  base::Result<nativeRuntimeResult> Recover(std::shared_ptr<AgentStateStore> store,
                                            std::string credential = kRecoveryKey,
                                            std::optional<HubBootstrap> hub = std::nullopt) {
    clock_.Advance(base::kSecond);
    auto run = [&] {
      return RecoverAgentRuntimeWithCredentialProvider(
          base::Background(),
          [this, credential](const base::Context&) -> base::Result<std::string> {
            ++provided_;
            return credential;
          },
          store ? store : store_,
          {WithAgentRuntimeRecoveryHub(hub ? *hub : Hub()), Transport(), Clock()});
    };
    // One call asks the hub twice (grant, then assignment): the clock must move between them.
    return ticking_ ? Ticking(run) : run();
  }

  bool ticking_ = true;

  // The state a recovery must end in: the cell's new credential, nothing pending.
  void ExpectRecovered(const AgentState& s, const std::string& agentID) {
    EXPECT_EQ(s.AgentID, agentID);
    EXPECT_EQ(s.DeviceAPIKey, platform_->DeviceCredential(agentID));
    EXPECT_FALSE(s.DeviceAPIKeyID.empty());
    EXPECT_FALSE(s.PendingCredentialRecovery.has_value());
    EXPECT_FALSE(s.PendingCredentialRecoveryIssue.has_value());
    EXPECT_FALSE(s.CredentialRecoveryRefreshRequired);
    EXPECT_EQ(s.SchemaVersion, 8);
  }

  int provided_ = 0;
};

TEST_F(RecoveryTest, ReplacesTheCredentialKeepingIdentityAndCell) {
  const AgentState before = *store_->saved;
  auto r = Recover(nullptr);
  ASSERT_TRUE(r.has_value())
      << r.error().Message() << " / "
      << base::As<CredentialRecoveredAssignmentRefreshRequiredError>(r.error())->Cause.Message();
  EXPECT_EQ(provided_, 1);
  ExpectRecovered(*store_->saved, agentID_);
  EXPECT_NE(store_->saved->DeviceAPIKey, before.DeviceAPIKey);
  EXPECT_EQ(store_->saved->PublicKeyB64, before.PublicKeyB64);
  EXPECT_EQ(r->binding->DeviceAPIKeyID, store_->saved->DeviceAPIKeyID);
  EXPECT_EQ(r->binding->CellID, before.Assignment->CellID);
  r->binding->Destroy();

  // Every step the service may act on was saved before it: the intent (old credential still
  // there), the candidate (old credential dropped), the new credential with the refresh owed.
  std::vector<AgentState> saves(store_->saves.begin() + static_cast<long>(saves_),
                                store_->saves.end());
  ASSERT_GE(saves.size(), 4u);
  EXPECT_TRUE(saves[0].PendingCredentialRecoveryIssue.has_value());
  EXPECT_EQ(saves[0].DeviceAPIKey, before.DeviceAPIKey);
  EXPECT_EQ(saves[0].PendingCredentialRecoveryIssue->RecoveryCredentialFingerprintB64,
            credentialRecoveryFingerprint(kRecoveryKey));
  EXPECT_EQ(saves[0].MarshalJSON()->find(kRecoveryKey), std::string::npos);
  ASSERT_TRUE(saves[1].PendingCredentialRecovery.has_value());
  EXPECT_FALSE(saves[1].PendingCredentialRecoveryIssue.has_value());
  EXPECT_TRUE(saves[1].DeviceAPIKey.empty());
  EXPECT_TRUE(saves[2].CredentialRecoveryRefreshRequired);
  EXPECT_EQ(saves[2].DeviceAPIKey, saves[1].PendingCredentialRecovery->DeviceAPIKey);
  EXPECT_EQ(platform_->RecoveryGrants(agentID_), 1);
  EXPECT_EQ(platform_->CredentialRecoveries(agentID_), 1);

  // A normal open uses the new credential.
  auto open = ConnectAgentRuntime(base::Background(), store_,
                                  {WithAgentRuntimeHub(Hub()), Transport(), Clock()});
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  open->binding->Destroy();
}

TEST_F(RecoveryTest, CrashPointSweepResumesFromEveryDurableState) {
  std::unique_ptr<testsupport::TempDir> dir;
  std::string path, agentID, registeredKey;
  testsupport::SweepChangeCrashPoints(
      [&] {
        // Each crash point recovers a new device (a new directory) on the one platform.
        dir = std::make_unique<testsupport::TempDir>("zarn-recovery-sweep");
        path = dir->Join("agent_state.json");
        auto store = OpenFileAgentState(path).value();
        clock_.Advance(base::kSecond);
        auto r = ConnectAgentRuntime(
            base::Background(), store,
            {WithAgentRuntimeHub(Hub()), WithAgentRuntimeAllowedRegistrationKeyKinds({"agent"}),
             WithAgentRuntimeEnrollmentCredential(kToken), Transport(), Clock()});
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        agentID = r->binding->AgentID;
        registeredKey = platform_->DeviceCredential(agentID);
        r->binding->Destroy();
        (void)store->Close();
        provided_ = 0;
      },
      [&] {
        auto store = OpenFileAgentState(path);
        if (!store) return;
        auto r = Recover(*store);
        if (r) r->binding->Destroy();
        (void)(*store)->Close();
      },
      [&](size_t point, std::string_view op) {
        SCOPED_TRACE(::testing::Message() << "crash at " << point << " (" << op << ")");
        auto store = OpenFileAgentState(path);
        ASSERT_TRUE(store.has_value()) << store.error().Message();
        // A crash after the last write left a finished recovery: the next call starts another.
        auto before = (*store)->LoadAgentState(base::Background());
        ASSERT_TRUE(before.has_value()) << before.error().Message();
        const int episodes = before->DeviceAPIKey != registeredKey &&
                                     before->DeviceAPIKey == platform_->DeviceCredential(agentID) &&
                                     !before->CredentialRecoveryRefreshRequired
                                 ? 2
                                 : 1;
        auto r = Recover(*store);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        r->binding->Destroy();
        auto left = (*store)->LoadAgentState(base::Background());
        ASSERT_TRUE(left.has_value()) << left.error().Message();
        ExpectRecovered(*left, agentID);
        // A replayed intent carries the same nonce, so the hub issued one grant, and the cell
        // replaced the credential once, whatever was lost in between.
        EXPECT_EQ(platform_->RecoveryGrants(agentID), episodes);
        EXPECT_EQ(platform_->CredentialRecoveries(agentID), episodes);
        EXPECT_LE(provided_, 2);
        (void)(*store)->Close();
      });
}

TEST_F(RecoveryTest, HubRefusalsDecideWhetherTheIntentStays) {
  struct Case {
    standin::HubFault fault;
    int count;
    bool intentKept;
  } cases[] = {
      {standin::HubFault::Code("52401"), 1, false},
      {standin::HubFault::Code("52400", 5), kAssignmentMaxAttempts, true},
  };
  const AgentState registered = *store_->saved;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.code);
    store_->saved = registered;
    platform_->ScriptFault("cell_assignment", "recover", c.count, c.fault);
    auto r = Recover(nullptr);
    ASSERT_FALSE(r.has_value());
    const auto* refusal = base::As<CredentialRecoveryError>(r.error());
    ASSERT_NE(refusal, nullptr) << r.error().Message();
    EXPECT_EQ(refusal->Code, c.fault.code);
    EXPECT_EQ(store_->saved->PendingCredentialRecoveryIssue.has_value(), c.intentKept);
    EXPECT_EQ(store_->saved->DeviceAPIKey, registered.DeviceAPIKey);
    EXPECT_EQ(platform_->RecoveryGrants(agentID_), 0);
  }
  // The kept intent is resumed: the hub's first grant.
  auto r = Recover(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  r->binding->Destroy();
  EXPECT_EQ(platform_->RecoveryGrants(agentID_), 1);
  ExpectRecovered(*store_->saved, agentID_);
}

TEST_F(RecoveryTest, RejectedGrantKeepsTheCandidateForAFreshGrant) {
  platform_->ScriptFault("agent_credential_recovery", "", 1, standin::HubFault::Code("52411"));
  auto r = Recover(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCredentialRecoveryGrantRejected)) << r.error().Message();
  ASSERT_TRUE(store_->saved->PendingCredentialRecovery.has_value());
  EXPECT_TRUE(store_->saved->PendingCredentialRecovery->NeedsFreshGrant);
  const std::string candidate = store_->saved->PendingCredentialRecovery->DeviceAPIKey;

  r = Recover(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  r->binding->Destroy();
  EXPECT_EQ(platform_->RecoveryGrants(agentID_), 2);
  EXPECT_EQ(store_->saved->DeviceAPIKey, candidate);
  ExpectRecovered(*store_->saved, agentID_);
}

TEST_F(RecoveryTest, RefusedBeforeTheHubIsAsked) {
  // A kept intent: the hub is busy for the whole budget.
  platform_->ScriptFault("cell_assignment", "recover", kAssignmentMaxAttempts,
                         standin::HubFault::Code("52400", 5));
  ASSERT_FALSE(Recover(nullptr).has_value());
  ASSERT_TRUE(store_->saved->PendingCredentialRecoveryIssue.has_value());
  const AgentState withIntent = *store_->saved;
  const int asked = platform_->Requests("recover");

  auto anonymous =
      AnonymousEnrollmentCredential(base::Background(), {agentID_, withIntent.PublicKeyB64, false});
  HubBootstrap otherHub = Hub();
  otherHub.ServerPublicKeyB64 = platform_->CellPublicKeyB64(1);
  struct Case {
    std::string name;
    std::string credential;
    std::optional<HubBootstrap> hub;
    std::string text;
  } cases[] = {
      {"another credential", kOtherKey, std::nullopt,
       "recovery credential does not match pending Hub issue"},
      {"another hub", kRecoveryKey, otherHub,
       "Hub trust root does not match pending credential recovery issue"},
      {"anonymous credential", *anonymous, std::nullopt,
       "an anonymous enrollment credential cannot authorize credential recovery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t saves = store_->saves.size();
    auto r = Recover(nullptr, c.credential, c.hub);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRegisterConfig)) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << r.error().Message();
    EXPECT_EQ(store_->saves.size(), saves);
  }
  EXPECT_EQ(platform_->Requests("recover"), asked);

  // A pending registration is refused before the provider is asked; so is a provider failure
  // reported before anything is written.
  auto pending = std::make_shared<MemoryAgentStateStore>();
  AgentState activation = *store_->saved;
  activation.RegisteredAt.reset();
  activation.DeviceAPIKey.clear();
  activation.DeviceAPIKeyID.clear();
  activation.PendingCredentialRecoveryIssue.reset();
  pending->saved = activation;
  provided_ = 0;
  auto r = Recover(pending);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidRegisterConfig)) << r.error().Message();
  EXPECT_EQ(provided_, 0);
  auto failing = RecoverAgentRuntimeWithCredentialProvider(
      base::Background(),
      [](const base::Context&) -> base::Result<std::string> {
        return std::unexpected(base::NewError("vault locked"));
      },
      store_, {WithAgentRuntimeRecoveryHub(Hub()), Transport(), Clock()});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().Message(), "resolve credential recovery authority: vault locked");
  auto noHub = RecoverAgentRuntimeWithCredentialProvider(
      base::Background(),
      [](const base::Context&) -> base::Result<std::string> { return kRecoveryKey; }, store_, {});
  ASSERT_FALSE(noHub.has_value());
  EXPECT_EQ(noHub.error().Message(),
            "zarn: invalid register config: WithAgentRuntimeRecoveryHub is required");
}

TEST_F(RecoveryTest, CutoffAndHorizonKeepTheRecords) {
  platform_->ScriptFault("cell_assignment", "recover", kAssignmentMaxAttempts,
                         standin::HubFault::Code("52400", 5));
  const base::Time start = clock_.Now();
  ASSERT_FALSE(Recover(nullptr).has_value());
  const PendingAgentCredentialRecoveryIssue intent = *store_->saved->PendingCredentialRecoveryIssue;
  EXPECT_FALSE(
      intent.ReplayNotAfter.Instant.Before(start.Truncate(base::kSecond).Add(kRecoveryHorizon)));
  EXPECT_FALSE(intent.ReplayNotAfter.Instant.After(clock_.Now().Add(kRecoveryHorizon)));

  // Exactly at the cutoff the intent is no longer live (Recover moves the clock one second).
  ticking_ = false;
  clock_.Advance(intent.ReplayNotAfter.Instant.Sub(clock_.Now()) - base::kSecond);
  provided_ = 0;
  auto r = Recover(nullptr);
  ASSERT_FALSE(r.has_value());
  const auto* expired = base::As<CredentialRecoveryExpiredError>(r.error());
  ASSERT_NE(expired, nullptr) << r.error().Message();
  EXPECT_EQ(expired->RecoveryExpiresAt, intent.ReplayNotAfter.Instant);
  EXPECT_EQ(provided_, 0);
  EXPECT_EQ(store_->saved->PendingCredentialRecoveryIssue->RequestNonce, intent.RequestNonce);
}

TEST_F(RecoveryTest, OwedRefreshIsCompletedWithoutProviderOrCell) {
  store_->saved->CredentialRecoveryRefreshRequired = true;
  auto r = Recover(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  r->binding->Destroy();
  EXPECT_EQ(provided_, 0);
  EXPECT_EQ(platform_->RecoveryGrants(agentID_), 0);
  EXPECT_EQ(platform_->CredentialRecoveries(agentID_), 0);
  EXPECT_FALSE(store_->saved->CredentialRecoveryRefreshRequired);
}

TEST_F(RecoveryTest, SaveReportedFailedCountsOnlyWhenTheRecordReachedTheStore) {
  // The intent's save reports a failure after the record was stored: recovery goes on.
  const int intentSave = store_->attempts + 1;
  store_->failSave = intentSave;
  store_->beforeSave = [m = store_.get()](const base::Context&, const AgentState& s) {
    if (s.PendingCredentialRecoveryIssue && !m->saved->PendingCredentialRecoveryIssue) m->saved = s;
  };
  auto r = Recover(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  r->binding->Destroy();
  ExpectRecovered(*store_->saved, agentID_);

  // What was stored differs from what was to be written: a failure, nothing asked.
  store_->failSave = store_->attempts + 1;
  store_->beforeSave = [m = store_.get()](const base::Context&, const AgentState& s) {
    AgentState other = s;
    other.PendingCredentialRecoveryIssue->ReplayNotAfter.Instant =
        other.PendingCredentialRecoveryIssue->ReplayNotAfter.Instant.Add(-base::kSecond);
    m->saved = other;
  };
  const int asked = platform_->Requests("recover");
  r = Recover(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrAgentBindingPersistence)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("persist credential recovery Hub request intent"),
            std::string::npos);
  EXPECT_EQ(platform_->Requests("recover"), asked);
}

}  // namespace
}  // namespace sdk::zarn
