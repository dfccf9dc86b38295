#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/credential_recovery.h"
#include "sdk/zarn/agent/memory_store_test.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/errors.h"
#include "standin/agent_platform.h"
#include "standin/deployment_writer.h"
#include "standin/issuer.h"
#include "testsupport/fake_clock.h"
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

  HubBootstrap Hub() { return {standin::AgentPlatform::HubHost(), 443, platform_->HubPublicKeyB64()}; }
  std::shared_ptr<const AgentRuntimeUDPOption> Transport() { return WithAgentRuntimeUDPTransport(&resolver_, &dialer_); }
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

  // Runs f while the fake clock moves on in the background, so that waits for silent peers end.
  template <class F>
  auto Ticking(F f) {
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        clock_.Advance(base::kMillisecond * 100);
        ::usleep(2000);
      }
    });
    auto out = f();
    done = true;
    ticker.join();
    return out;
  }

  base::Result<nativeRuntimeResult> Refresh(std::shared_ptr<AgentStateStore> store = nullptr) {
    clock_.Advance(base::kSecond);  // the hub refuses a device's packets older than its last
    return RefreshAgentRuntime(base::Background(), Hub(), store ? store : store_, {Transport(), Clock()});
  }

  testsupport::FakeClock clock_{kStart};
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
  EXPECT_TRUE(store_->saved->Assignment->LeaseExpiresAt.Instant.After(before.LeaseExpiresAt.Instant));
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
  platform_->ScriptFault("cell_assignment", "refresh", kAssignmentMaxAttempts, standin::HubFault::Silence());
  auto r = Ticking([&] { return Refresh(); });
  ASSERT_FALSE(r.has_value());
  const auto* owed = base::As<CredentialRecoveredAssignmentRefreshRequiredError>(r.error());
  ASSERT_NE(owed, nullptr) << r.error().Message();
  EXPECT_EQ(owed->AgentID, agentID_);
  EXPECT_NE(base::As<AssignmentRecoveryRequiredError>(owed->Cause), nullptr) << owed->Cause.Message();
  EXPECT_TRUE(store_->saved->CredentialRecoveryRefreshRequired);

  // The hub may still be reading the last silent attempt's datagrams.
  const int silent = base::As<AssignmentRecoveryRequiredError>(owed->Cause)->Attempts + 1;
  for (int i = 0; i < 500 && platform_->Requests("refresh") < silent; i++) ::usleep(10000);

  // The moved lease is saved, but clearing the flag fails: still owed, and the flag stays.
  store_->beforeSave = [m = store_.get()](const base::Context&, const AgentState& s) {
    m->failAllSaves = !s.CredentialRecoveryRefreshRequired;
  };
  r = Refresh();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrCredentialRecoveredRefreshAssignment)) << r.error().Message();
  EXPECT_TRUE(base::Is(r.error(), ErrAgentBindingPersistence)) << r.error().Message();
  EXPECT_TRUE(store_->saved->CredentialRecoveryRefreshRequired);
  EXPECT_TRUE(store_->saved->Assignment->LeaseExpiresAt.Instant.After(flagged.Assignment->LeaseExpiresAt.Instant));

  // The refresh completes: the flag is cleared durably and the runtime opens.
  store_->beforeSave = nullptr;
  store_->failAllSaves = false;
  r = Refresh();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(store_->saved->CredentialRecoveryRefreshRequired);
  EXPECT_EQ(r->binding->DeviceAPIKeyID, flagged.DeviceAPIKeyID);
  r->binding->Destroy();
  // A normal open works again.
  auto open = ConnectAgentRuntime(base::Background(), store_, {WithAgentRuntimeHub(Hub()), Transport(), Clock()});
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
