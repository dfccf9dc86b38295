// The native runtime and the journal against the in-process stand-in's hub and cell.
#include <gtest/gtest.h>

#include "connector/share/journal.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"
#include "standin/agent_platform.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace connector::share {
namespace {

namespace zarn = sdk::zarn;

// Members are destroyed in reverse order, so cfg_ and platform_ go before the resolver_ and
// dialer_ they were given pointers or references to. Keep those two declared first.
class NativeStandinTest : public ::testing::Test {
 protected:
  NativeStandinTest() {
    platform_ = standin::AgentPlatform::Start(standin::AgentPlatformOptions{}).value();
    platform_->Route(resolver_, dialer_);
    // Registration depends on this being the same token that goes into cfg_.EnrollmentCredential
    // below.
    platform_->AddEnrollmentCredential(zarn::testing::kStandinEnrollmentToken, "bootstrap", "key_000000000001");
    cfg_.StateDir = tmp_.Join("state");
    cfg_.Hub = {standin::AgentPlatform::HubHost(), 443, platform_->HubPublicKeyB64()};
    cfg_.Hostname = "laptop";
    cfg_.Version = "4.8.0";
    cfg_.EnrollmentCredential = zarn::testing::kStandinEnrollmentToken;
    // The option takes the addresses of the fixture's resolver and dialer, so agent UDP traffic
    // uses the routes set up above.
    cfg_.UDPOptions = {zarn::WithAgentRuntimeUDPTransport(&resolver_, &dialer_),
                       zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 2)};
  }

  // Sums three of the platform's request counters, so comparing two readings shows whether an open
  // went to the hub in between.
  int hubRequests() { return platform_->Requests("") + platform_->Requests("refresh") + platform_->Requests("recover"); }

  testsupport::TempDir tmp_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  std::unique_ptr<standin::AgentPlatform> platform_;
  NativeRuntimeConfig cfg_;
};

TEST_F(NativeStandinTest, RegistersThenOpensWarm) {
  base::Result<NativeRuntime> first = OpenNativeRuntime(base::Background(), cfg_);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->OpenKind, "registration");
  const std::string agentID = first->AgentID;
  EXPECT_EQ(platform_->Completions(agentID), 1);
  // A base::Error tests true on failure, so ASSERT_FALSE means the close succeeded. The second
  // open uses the same StateDir, so the first runtime is closed before it.
  ASSERT_FALSE(first->Close());

  // Read after registration, so its requests are already in the baseline and a warm open must add
  // none.
  const int asked = hubRequests();
  base::Result<NativeRuntime> again = OpenNativeRuntime(base::Background(), cfg_);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->OpenKind, "warm");
  EXPECT_EQ(again->AgentID, agentID);
  EXPECT_EQ(hubRequests(), asked);
}

TEST_F(NativeStandinTest, JournalledKnockIsRetiredThroughTheCell) {
  platform_->SetRecoveryClosesSessions(true);
  base::Result<NativeRuntime> rt = OpenNativeRuntime(base::Background(), cfg_);
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  // The test now holds the store and closes it itself at the end. The journal gets a bare pointer
  // to it, so the store is declared first and outlives the journal.
  std::unique_ptr<nativeStateStore> store = rt->releaseStore();
  std::shared_ptr<zarn::AgentRuntimeBinding> binding = rt->Binding;
  base::SecretBytes key = currentNativeOperations().takeKey(binding.get());
  ASSERT_EQ(key.size(), 32u);
  base::Result<std::unique_ptr<durableNativeSessionOperations>> journal =
      newDurableNativeSessionOperations(store.get(), "owner_1", base::RealClock());
  ASSERT_TRUE(journal.has_value()) << journal.error().Message();

  // The vector lends just its resource and run IDs; the operation that is dispatched comes from
  // PrepareDispatch.
  zarn::NativeSessionOperation vector;
  ASSERT_FALSE(vector.UnmarshalJSON(zarn::testvectors::kSessionOperationVectors[0].record));
  const std::string resource = vector.ProtectedResourceID;
  const base::Context ctx = base::Background();
  // The operation is prepared before the knock because the knock carries it. The key name, run ID,
  // resource and the number 1 must match in both calls.
  base::Result<zarn::NativeSessionOperation> op =
      (*journal)->PrepareDispatch(ctx, binding.get(), key.span(), "knock_res", resource, vector.RunID, 1);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  base::Result<zarn::NativeKnockResult> admitted = zarn::KnockRegisteredAgent(
      ctx, binding.get(), key.span(), "knock_res", vector.RunID, 1, resource, &*op, false, cfg_.UDPOptions);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().Message();
  ASSERT_FALSE((*journal)->RecordMapped(ctx, resource, *op, admitted->SessionReceipt));

  // Read after the admission knock, so the difference counts Retire's knocks alone: a reading of 1
  // here must become 3.
  const int knocks = platform_->Knocks();
  base::Error err = (*journal)->Retire(ctx, binding.get(), key.span(), resource, op->OperationID,
                                       admitted->SessionReceipt, cfg_.UDPOptions);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(platform_->Knocks() - knocks, 2);  // open (and now closed), then complete
  // Reads through the store, not the journal object, to show that retiring left no record for the
  // resource.
  base::Result<std::vector<SessionOperationRecord>> left = store->LoadSessionOperations(ctx, resource);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(store->Close());
}

}  // namespace
}  // namespace connector::share
