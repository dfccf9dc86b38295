// The Connector resource lookup against the stand-in's cells over loopback UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/connect.h"
#include "sdk/zarn/agent/memory_store_test.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/errors.h"
#include "standin/agent_platform.h"
#include "testsupport/fake_clock.h"
#include "testsupport/map_dialer.h"

namespace sdk::zarn {
namespace {

using UDPOptions = std::vector<AgentRuntimeUDPOptionPtr>;

const base::Time kStart = base::ParseRFC3339("2026-12-14T12:00:00Z").value();
const std::string kToken = "omet.enrollment-token-of-at-least-32-bytes";

class ConnectorLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::AgentPlatformOptions o;
    o.Clock = &clock_;
    platform_ = standin::AgentPlatform::Start(o).value();
    // Has to come before the connect below, which reaches the platform through this resolver and
    // dialer.
    platform_->Route(resolver_, dialer_);
    platform_->AddEnrollmentCredential(kToken, "bootstrap", "key_000000000001");
    std::vector<AgentRuntimeRegistrationOptionPtr> options{
        WithAgentRuntimeHub({standin::AgentPlatform::HubHost(), 443, platform_->HubPublicKeyB64()}),
        WithAgentRuntimeHeadlessEnrollment(),
        WithAgentRuntimeEnrollmentCredential(kToken),
        std::make_shared<const nativeRuntimeOptionFunc>([this](nativeAgentRuntimeConfig& c) {
          c.clock = &clock_;
          return base::Error();
        })};
    for (const auto& u : Transport()) options.push_back(u);
    auto r = ConnectAgentRuntime(base::Background(), std::make_shared<testing::MemoryAgentStateStore>(), options);
    // A fatal failure in SetUp keeps the test body from running, so tests may use binding_ without
    // checking it for null.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    binding_ = r->binding;
    clock_.Advance(base::kSecond);
  }

  // Sets the clock as well as the transport, because a lookup receives only these options and not
  // the registration ones. The two-second timeout is therefore measured on the fake clock.
  UDPOptions Transport() {
    return {WithAgentRuntimeUDPTransport(&resolver_, &dialer_), WithAgentRuntimeUDPTimeout(base::kSecond * 2),
            std::make_shared<const AgentRuntimeUDPOption>([this](nativeAgentRuntimeConfig& c) {
              c.clock = &clock_;
              return base::Error();
            })};
  }

  base::Result<ConnectorResourceResolution> Resolve(const NativeConnectorResourceRequest& req) {
    return ResolveRegisteredAgentConnectorResource(base::Background(), binding_.get(), req, Transport());
  }

  // Declared first and so destroyed last: the platform and the runtime configuration hold pointers
  // to it.
  testsupport::FakeClock clock_{kStart};
  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  std::shared_ptr<AgentRuntimeBinding> binding_;
};

TEST_F(ConnectorLookupTest, CreatesThenFindsAndReplaysByNonce) {
  // Kept in a variable because the replay below must carry the same nonce; another call to
  // NewNativeConnectorResourceRequest would draw a new one.
  auto first = NewNativeConnectorResourceRequest("web-app", "").value();
  auto created = Resolve(first);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_FALSE(created->FoundExisting);
  EXPECT_EQ(created->Resource.Slug, "web-app");
  EXPECT_EQ(created->Resource.CRID, platform_->ConnectorCRID(binding_->AgentID, "web-app"));
  EXPECT_TRUE(nativeConnectorCRIDMatches(created->Resource.CRID, created->Resource.ResourcePublicKey));

  // The same request after an interruption gets the same answer; a new one confirms the binding.
  auto replay = Resolve(first);
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  // Still false, although the resource exists by now: the repeated nonce brings back the first
  // answer instead of a new lookup.
  EXPECT_FALSE(replay->FoundExisting);
  // Fresh nonce, same Connector, and the CRID just learned as the expected one. This is a new
  // lookup, so the resource is now reported as existing.
  auto confirm = Resolve(NewNativeConnectorResourceRequest("web-app", created->Resource.CRID).value());
  ASSERT_TRUE(confirm.has_value()) << confirm.error().Message();
  EXPECT_TRUE(confirm->FoundExisting);
  EXPECT_EQ(confirm->Resource.ResourcePublicKey, created->Resource.ResourcePublicKey);
  EXPECT_EQ(confirm->Resource.KnockResourceID, created->Resource.KnockResourceID);
}

TEST_F(ConnectorLookupTest, RefusalsAndInvalidInput) {
  // Creates the resource first, so that the next request has an identity to conflict with.
  ASSERT_TRUE(Resolve(NewNativeConnectorResourceRequest("web-app", "").value()).has_value());
  // A well-formed CRID of a different key. It passes the local validation, which leaves the
  // refusal to the cell.
  const std::string other = "afucrovgr5mt6q3ex56c2r5d6lypuidho2ng4gdhkllcityzgm5gpe4f2kaq";
  auto conflict = Resolve(NewNativeConnectorResourceRequest("web-app", other).value());
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(base::Is(conflict.error(), ErrConnectorResourceIdentityConflict));

  platform_->ScriptFault("connector_resource", "", 1, standin::HubFault::Code("52505", 30));
  auto limited = Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(base::Is(limited.error(), ErrConnectorResourceRateLimited));
  // The 30 given to the scripted fault comes back as a duration of 30 seconds.
  EXPECT_EQ(base::As<ConnectorResourceDiscoveryError>(limited.error())->RetryAfter, base::kSecond * 30);

  // The envelope itself is well formed; the empty list fails because none of the nine members is
  // there.
  platform_->ScriptFault("connector_resource", "", 1, standin::HubFault::Raw("{\"errCode\":\"0\",\"list\":{}}"));
  auto malformed = Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(base::Is(malformed.error(), ErrInvalidNativeConnectorResourceResponse));

  // Input errors never reach the cell.
  const int asked = platform_->ConnectorLookups(binding_->AgentID);
  // Built by hand, since NewNativeConnectorResourceRequest fills in a nonce whenever it succeeds.
  NativeConnectorResourceRequest no_nonce{"web-app", "", ""};
  EXPECT_TRUE(base::Is(Resolve(no_nonce).error(), ErrInvalidNativeConnectorResourceRequest));
  EXPECT_TRUE(base::Is(
      ResolveRegisteredAgentConnectorResource(base::Background(), nullptr,
                                              NewNativeConnectorResourceRequest("web-app", "").value(), Transport())
          .error(),
      ErrInvalidNativeConnectorResourceRequest));
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  // Matched against the cancellation itself, so a caller can tell an ended context from bad input.
  EXPECT_TRUE(base::Is(ResolveRegisteredAgentConnectorResource(
                           ended, binding_.get(), NewNativeConnectorResourceRequest("web-app", "").value(), Transport())
                           .error(),
                       base::ErrCanceled));
  // Comes last because the binding can't be used for lookups afterwards.
  binding_->Destroy();
  auto destroyed = Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
  ASSERT_FALSE(destroyed.has_value());
  EXPECT_TRUE(base::Is(destroyed.error(), ErrInvalidNativeConnectorResourceRequest));
  // Compared with the count taken before the four bad inputs: none of them got as far as the cell.
  EXPECT_EQ(platform_->ConnectorLookups(binding_->AgentID), asked);
}

// The key is only copied under its lock: Destroy from another task never waits for a lookup the
// cell leaves unanswered.
TEST_F(ConnectorLookupTest, DestroyDoesNotWaitForALookup) {
  // The one scripted fault swallows the lookup, which then stays pending for as long as the clock
  // stands still.
  platform_->ScriptFault("connector_resource", "", 1, standin::HubFault::Silence());
  std::atomic<bool> done{false};
  std::thread lookup([&] {
    (void)Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
    done = true;
  });
  while (platform_->ConnectorLookups(binding_->AgentID) == 0) std::this_thread::yield();
  // By now the cell has seen the request, so the lookup has already copied the key and is waiting
  // for its reply.
  binding_->Destroy();
  // The clock hasn't moved since the lookup began, so it can't have timed out; a true value would
  // mean that it ended for some other reason. EXPECT rather than ASSERT, because returning before
  // the join would destroy a running thread and terminate the program.
  EXPECT_FALSE(done.load());
  // The cell stays silent: the per-address deadline on the shared clock ends the lookup.
  while (!done.load()) {
    // Steps until the lookup ends instead of jumping once: the timeout is longer than a single
    // step, and the other thread needs turns to notice that time has passed.
    clock_.Advance(base::kSecond);
    std::this_thread::yield();
  }
  lookup.join();
}

}  // namespace
}  // namespace sdk::zarn
