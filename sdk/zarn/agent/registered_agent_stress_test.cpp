// Many tasks knocking and looking up Connectors through one binding over a lossy path while a
// hub renewal hangs, and Destroy from another task in the middle of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/format.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/connect.h"
#include "sdk/zarn/agent/memory_store_testing.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "standin/agent_platform.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/map_dialer.h"

namespace sdk::zarn {
namespace {

const base::Time kStart = base::ParseRFC3339("2026-12-14T12:00:00Z").value();
constexpr std::string_view kProtected =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
    "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg";
constexpr int kTasks = 16;
constexpr int kMaxRounds = 200;  // a task stops on its own only if Destroy never comes

// What the tasks saw, by outcome.
struct Tally {
  std::mutex mu;
  int knocks = 0, lookups = 0, noReply = 0, refused = 0;
  std::set<uint64_t> sessions;
  std::set<std::string> crids;
  std::vector<std::string> unexpected;

  void Unexpected(const std::string& what) {
    std::lock_guard lock(mu);
    unexpected.push_back(what);
  }
};

class RegisteredAgentStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::AgentPlatformOptions o;
    o.Clock = &clock_;
    platform_ = standin::AgentPlatform::Start(o).value();
    platform_->Route(resolver_, dialer_);
    // The binding renews with these settings: a hub deadline well beyond the stall below.
    auto r = testing::RegisterOnStandin(
        *platform_, {WithAgentRuntimeUDPTransport(&resolver_, &dialer_), WithAgentRuntimeUDPTimeout(base::kSecond * 30)},
        &clock_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    binding_ = r->binding;
    // The fake clock keeps pace with real time, so that the UDP deadlines of dropped datagrams
    // pass, while the test can still move the leases on between exchanges.
    ticker_ = std::thread([this] {
      while (!stop_ticker_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        clock_.Advance(base::kMillisecond * 5);
      }
    });
  }

  void TearDown() override {
    stop_ticker_ = true;
    if (ticker_.joinable()) ticker_.join();
  }

  std::vector<AgentRuntimeUDPOptionPtr> Transport() {
    return {WithAgentRuntimeUDPTransport(&resolver_, &dialer_), WithAgentRuntimeUDPTimeout(base::kSecond * 2),
            std::make_shared<const AgentRuntimeUDPOption>([this](nativeAgentRuntimeConfig& c) {
              c.clock = &clock_;
              return base::Error();
            })};
  }

  // A copy of the device key, or the binding's refusal once it is destroyed.
  base::Result<base::SecretBytes> CopyKey() {
    base::SecretBytes key;
    base::Error err = binding_->deviceStaticPrivateKey().withBorrow(nullptr, [&](base::ByteSpan k) {
      key = base::SecretBytes(k);
      return base::Error();
    });
    if (err) return std::unexpected(err);
    return key;
  }

  // One round of a task: a knock under its own run, then a lookup. False once the binding
  // refuses.
  bool Round(int task, int round, const std::vector<AgentRuntimeUDPOptionPtr>& transport, Tally& tally) {
    auto key = CopyKey();
    if (!key) {
      if (!destroyed_ || !base::Is(key.error(), ErrInvalidNativeKnockInput)) tally.Unexpected(key.error().Message());
      std::lock_guard lock(tally.mu);
      ++tally.refused;
      return false;
    }
    const std::string run = base::Sprintf("%08x%08x", task, round);
    auto knocked = KnockRegisteredAgent(base::Background(), binding_.get(), key->span(), "knk_1", run, 1, kProtected,
                                        nullptr, false, transport);
    key->Wipe();
    if (knocked) {
      // A reply that crossed over from another task's exchange shows here.
      if (knocked->SessionReceipt.RunID != run || knocked->SessionReceipt.CellID != standin::AgentPlatform::CellID(1) ||
          knocked->ACToken.empty()) {
        tally.Unexpected("knock receipt of another exchange: " + knocked->SessionReceipt.RunID);
      }
      std::lock_guard lock(tally.mu);
      ++tally.knocks;
      if (!tally.sessions.insert(knocked->SessionID).second) tally.unexpected.push_back("session id twice");
    } else if (base::As<EndpointNoReplyError>(knocked.error()) != nullptr) {
      std::lock_guard lock(tally.mu);
      ++tally.noReply;
    } else {
      tally.Unexpected("knock: " + knocked.error().Message());
    }

    auto request = NewNativeConnectorResourceRequest("web-app", "");
    if (!request) {
      tally.Unexpected(request.error().Message());
      return false;
    }
    auto found = ResolveRegisteredAgentConnectorResource(base::Background(), binding_.get(), *request, transport);
    std::lock_guard lock(tally.mu);
    if (found) {
      ++tally.lookups;
      tally.crids.insert(found->Resource.CRID);
    } else if (base::Is(found.error(), relayknock::nativeudp::ErrNoReplyBeforeDeadline)) {
      ++tally.noReply;
    } else if (destroyed_ && base::Is(found.error(), ErrInvalidNativeConnectorResourceRequest)) {
      ++tally.refused;
      return false;
    } else {
      tally.unexpected.push_back("lookup: " + found.error().Message());
    }
    return true;
  }

  testsupport::FakeClock clock_{kStart};
  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  std::shared_ptr<AgentRuntimeBinding> binding_;
  std::thread ticker_;
  std::atomic<bool> stop_ticker_{false};
  std::atomic<bool> destroyed_{false};
};

TEST_F(RegisteredAgentStressTest, LossyCellStalledRenewalAndDestroy) {
  platform_->Cell(1).DropEvery(3);
  const auto transport = Transport();
  Tally tally;
  // Every task gets through a round on the lossy path first, and then waits for the lease to be
  // moved on.
  std::latch firstRounds(kTasks), leaseMoved(1);
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      bool more = Round(t, 0, transport, tally);
      firstRounds.count_down();
      leaseMoved.wait();
      for (int r = 1; r < kMaxRounds && more; ++r) more = Round(t, r, transport, tally);
    });
  }
  // A key copy of the test's own, taken before Destroy, for the check at the end.
  base::SecretBytes key = CopyKey().value();

  // Then the lease comes within the renewal margin and the hub holds the renewal for longer
  // than Destroy may take: the next exchange of every task waits behind it. The clock jumps
  // only while no exchange is under way, since the jump expires the UDP deadline of every
  // attempt that has one, and an attempt whose deadline passes before its datagram goes out
  // fails its write.
  firstRounds.wait();
  const base::Time lease = binding_->Assignment().LeaseExpiresAt.Instant;
  platform_->ScriptFault("cell_assignment", "refresh", 1, standin::HubFault::Stall(base::kSecond * 8));
  clock_.Advance(lease.Sub(clock_.Now()) - base::kSecond * 200);
  leaseMoved.count_down();
  EXPECT_TRUE(testsupport::Eventually([&] { return platform_->Requests("refresh") > 0; },
                                      base::kSecond * 60));

  const auto before = std::chrono::steady_clock::now();
  destroyed_ = true;
  binding_->Destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));

  for (std::thread& t : tasks) t.join();
  for (const std::string& u : tally.unexpected) ADD_FAILURE() << u;
  EXPECT_GT(tally.knocks, 0);
  EXPECT_GT(tally.lookups, 0);
  EXPECT_GT(tally.noReply, 0);
  EXPECT_GT(platform_->Cell(1).Dropped(), 0u);
  EXPECT_EQ(tally.refused, kTasks);  // every task ended on the destroyed binding
  // One resource for the Connector, however many tasks asked for it at once.
  EXPECT_EQ(tally.crids, std::set<std::string>{platform_->ConnectorCRID(binding_->AgentID, "web-app")});

  // The stalled renewal went through in the end, and a key taken earlier still knocks (one in
  // three datagrams still goes missing).
  bool renewed = false, admitted = false;
  for (int i = 0; i < 10 && !(renewed && admitted); ++i) {
    auto last = KnockRegisteredAgent(base::Background(), binding_.get(), key.span(), "knk_1", "ffffffffffffffff", 1,
                                     kProtected, nullptr, false, transport);
    admitted = admitted || last.has_value();
    renewed = binding_->Assignment().LeaseExpiresAt.Instant.After(lease);
  }
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(renewed);
  EXPECT_EQ(platform_->Requests("refresh"), 1);
  EXPECT_EQ(binding_->TakeDeviceStaticPrivateKey().size(), 0u);
}

}  // namespace
}  // namespace sdk::zarn
