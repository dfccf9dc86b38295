// What a registered agent asks its assigned cell (knocks, Connector lookups) against the
// stand-in's cells over loopback UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/connect.h"
#include "sdk/zarn/agent/memory_store_testing.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/native_session_operation.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "standin/agent_platform.h"
#include "testsupport/fake_clock.h"
#include "testsupport/map_dialer.h"

namespace sdk::zarn {
namespace {

using UDPOptions = std::vector<AgentRuntimeUDPOptionPtr>;

// A fixed start keeps lease and expiry sums the same on each run.
const base::Time kStart = base::ParseRFC3339("2026-12-14T12:00:00Z").value();

class RegisteredAgentCellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::AgentPlatformOptions o;
    o.Clock = &clock_;
    platform_ = standin::AgentPlatform::Start(o).value();
    platform_->Route(resolver_, dialer_);
    auto r = testing::RegisterOnStandin(*platform_, Transport(), &clock_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    binding_ = r->binding;
    // The hub refuses a device's packets that are older than its last one, so time moves on after
    // registration before a test sends anything.
    clock_.Advance(base::kSecond);
  }

  // Builds the options afresh for each call. The two-second timeout runs on the fake clock set by
  // the last option, so an unanswered request waits until a test advances the time. The options
  // point into the fixture and must not outlive it.
  UDPOptions Transport() {
    return {WithAgentRuntimeUDPTransport(&resolver_, &dialer_), WithAgentRuntimeUDPTimeout(base::kSecond * 2),
            std::make_shared<const AgentRuntimeUDPOption>([this](nativeAgentRuntimeConfig& c) {
              c.clock = &clock_;
              return base::Error();
            })};
  }

  // Lends the binding as a raw pointer; the fixture stays its owner, so a test can destroy it and
  // then call this again.
  base::Result<ConnectorResourceResolution> Resolve(const NativeConnectorResourceRequest& req) {
    return ResolveRegisteredAgentConnectorResource(base::Background(), binding_.get(), req, Transport());
  }

  // Declared before the platform, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the platform.
  testsupport::FakeClock clock_{kStart};
  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  std::shared_ptr<AgentRuntimeBinding> binding_;
};

TEST_F(RegisteredAgentCellTest, CreatesThenFindsAndReplaysByNonce) {
  // Kept in a variable because the nonce is part of the request: sending this same object again is
  // what makes the second call a replay.
  auto first = NewNativeConnectorResourceRequest("web-app", "").value();
  auto created = Resolve(first);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_FALSE(created->FoundExisting);
  EXPECT_EQ(created->Resource.Slug, "web-app");
  EXPECT_EQ(created->Resource.CRID, platform_->ConnectorCRID(binding_->AgentID, "web-app"));
  // Ties the identifier to the returned key, so the two cannot come from different resources
  // unnoticed.
  EXPECT_TRUE(nativeConnectorCRIDMatches(created->Resource.CRID, created->Resource.ResourcePublicKey));

  // The same request after an interruption gets the same answer; a new one confirms the binding.
  auto replay = Resolve(first);
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  // Still false although the resource exists by now: a replay repeats the first answer and does
  // not look the resource up anew.
  EXPECT_FALSE(replay->FoundExisting);
  // A new request has its own nonce, so the cell evaluates it and now reports the resource as
  // found, with the same key and knock id.
  auto confirm = Resolve(NewNativeConnectorResourceRequest("web-app", created->Resource.CRID).value());
  ASSERT_TRUE(confirm.has_value()) << confirm.error().Message();
  EXPECT_TRUE(confirm->FoundExisting);
  EXPECT_EQ(confirm->Resource.ResourcePublicKey, created->Resource.ResourcePublicKey);
  EXPECT_EQ(confirm->Resource.KnockResourceID, created->Resource.KnockResourceID);
}

// Runs the cell's refusals first, then the input errors that must not reach it. Destroying the
// binding comes last because the cases before it need a live one.
TEST_F(RegisteredAgentCellTest, RefusalsAndInvalidInput) {
  // Creates the resource, so that the next request, which names a different CRID for the same
  // slug, has something to conflict with.
  ASSERT_TRUE(Resolve(NewNativeConnectorResourceRequest("web-app", "").value()).has_value());
  const std::string other = "afucrovgr5mt6q3ex56c2r5d6lypuidho2ng4gdhkllcityzgm5gpe4f2kaq";
  auto conflict = Resolve(NewNativeConnectorResourceRequest("web-app", other).value());
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(base::Is(conflict.error(), ErrConnectorResourceIdentityConflict));

  // The fault covers one request. Its second argument comes back as the retry delay: 30 becomes
  // RetryAfter = 30 s.
  platform_->ScriptFault("connector_resource", "", 1, standin::HubFault::Code("52505", 30));
  auto limited = Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(base::Is(limited.error(), ErrConnectorResourceRateLimited));
  EXPECT_EQ(base::As<ConnectorResourceDiscoveryError>(limited.error())->RetryAfter, base::kSecond * 30);

  // A success code alone is not enough: with errCode "0" but an empty list object, the reply is
  // refused as malformed.
  platform_->ScriptFault("connector_resource", "", 1, standin::HubFault::Raw("{\"errCode\":\"0\",\"list\":{}}"));
  auto malformed = Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(base::Is(malformed.error(), ErrInvalidNativeConnectorResourceResponse));

  // Input errors never reach the cell.
  const int asked = platform_->ConnectorLookups(binding_->AgentID);
  // The third field is the nonce; building the struct by hand is how the test gets a request
  // without one.
  NativeConnectorResourceRequest no_nonce{"web-app", "", ""};
  EXPECT_TRUE(base::Is(Resolve(no_nonce).error(), ErrInvalidNativeConnectorResourceRequest));
  EXPECT_TRUE(base::Is(
      ResolveRegisteredAgentConnectorResource(base::Background(), nullptr,
                                              NewNativeConnectorResourceRequest("web-app", "").value(), Transport())
          .error(),
      ErrInvalidNativeConnectorResourceRequest));
  // The context has ended before the call, and the caller sees the cancellation itself, not an
  // invalid-request error.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(ResolveRegisteredAgentConnectorResource(
                           ended, binding_.get(), NewNativeConnectorResourceRequest("web-app", "").value(), Transport())
                           .error(),
                       base::ErrCanceled));
  binding_->Destroy();
  auto destroyed = Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
  ASSERT_FALSE(destroyed.has_value());
  EXPECT_TRUE(base::Is(destroyed.error(), ErrInvalidNativeConnectorResourceRequest));
  // One comparison covers the four input errors above. AgentID is still read from the binding
  // after Destroy, to pick the same counter.
  EXPECT_EQ(platform_->ConnectorLookups(binding_->AgentID), asked);
}

// The key is only copied under its lock: Destroy from another task never waits for a lookup the
// cell leaves unanswered.
TEST_F(RegisteredAgentCellTest, DestroyDoesNotWaitForALookup) {
  platform_->ScriptFault("connector_resource", "", 1, standin::HubFault::Silence());
  // Atomic because the lookup thread writes it while the test thread polls it.
  std::atomic<bool> done{false};
  std::thread lookup([&] {
    (void)Resolve(NewNativeConnectorResourceRequest("web-app", "").value());
    done = true;
  });
  while (platform_->ConnectorLookups(binding_->AgentID) == 0) std::this_thread::yield();
  binding_->Destroy();
  // The clock has not moved since the request went out, so its deadline cannot have passed: the
  // lookup was still waiting when Destroy returned.
  EXPECT_FALSE(done.load());
  // The cell stays silent: the per-address deadline on the shared clock ends the lookup.
  while (!done.load()) {
    // Advances in a loop, since the two-second timeout takes several steps and the lookup thread
    // needs real time to notice that it has passed.
    clock_.Advance(base::kSecond);
    std::this_thread::yield();
  }
  lookup.join();
}

// A P-256 resource key in its canonical form: the protected resource id of the knocks.
constexpr std::string_view kProtected =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
    "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg";
// Used both by the knocks and by Operation, so an operation names the same run as the knock that
// carries it.
constexpr std::string_view kRun = "0123456789abcdef";

// Copies the key inside the callback, since the span is only borrowed there. The caller owns the
// copy and must keep it alive while a knock uses its span.
base::SecretBytes KeyOf(AgentRuntimeBinding& b) {
  base::SecretBytes key;
  EXPECT_FALSE(b.deviceStaticPrivateKey().withBorrow(nullptr, [&](base::ByteSpan k) {
    key = base::SecretBytes(k);
    return base::Error();
  }));
  return key;
}

// Builds a complete operation by hand, with its identity fields taken from the binding. The order
// at the end matters: the operation id is derived from the key, run and attempt, and the hash
// takes the whole operation, so it comes last. Whoever changes a field afterwards must derive both
// again where they depend on it.
NativeSessionOperation Operation(const AgentRuntimeBinding& b, int64_t nowMillis) {
  NativeSessionOperation op;
  op.AgentID = b.authoritativeAgentID();
  op.AgentPublicKeyB64 = b.authoritativePublicKeyB64();
  op.CredentialKind = b.enrollmentCredentialKind();
  op.CellID = b.CellID;
  op.OwnerID = "owner-1";
  op.PreparedAtMillis = nowMillis;
  // 1,200,000 ms is 20 minutes after nowMillis, so a caller makes an expired operation by passing
  // a time more than 20 minutes back.
  op.ExpiresAtMillis = nowMillis + 1'200'000;
  op.ProtectedResourceID = std::string(kProtected);
  op.ResourceID = "knk_1";
  op.RunID = std::string(kRun);
  op.RunAttempt = 1;
  op.OperationID = nativeSessionOperationID(op.AgentPublicKeyB64, op.RunID, op.RunAttempt).value();
  op.BindingSHA256 = nativeSessionOperationBindingSHA256(op).value();
  return op;
}

TEST_F(RegisteredAgentCellTest, KnockAdmitsAndFillsTheReceipt) {
  base::SecretBytes key = KeyOf(*binding_);
  auto r = KnockRegisteredAgent(base::Background(), binding_.get(), key.span(), "knk_1", kRun, 1, kProtected,
                                nullptr, false, Transport());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_FALSE(r->ACToken.empty());
  EXPECT_EQ(r->ResourceHost, "relay.zarn.example:443");
  EXPECT_EQ(r->OpenTime, 120u);
  EXPECT_TRUE(validNativeAgentACKAddress(r->AgentAddr));
  EXPECT_EQ(r->SessionReceipt.CellID, standin::AgentPlatform::CellID(1));
  EXPECT_EQ(r->SessionReceipt.SessionID, r->SessionID);
  // Exact equality holds because the cell stamps the session from the same clock, which stands
  // still during this test.
  EXPECT_EQ(r->SessionReceipt.SessionIssuedAtMillis, clock_.Now().UnixMilli());
  EXPECT_EQ(r->SessionReceipt.RunID, kRun);
  EXPECT_EQ(r->SessionReceipt.agentID, binding_->AgentID);
  EXPECT_EQ(r->SessionReceipt.endpoint.Host, standin::AgentPlatform::CellHost(1));
  // The receipt holds the decoded key: 32 raw bytes, not its base64 text.
  EXPECT_EQ(r->SessionReceipt.endpoint.ServerStaticPub.size(), 32u);

  // A knock that carries its journalled session operation.
  ASSERT_EQ(binding_->enrollmentCredentialKind(), "bootstrap");
  {
    NativeSessionOperation op = Operation(*binding_, clock_.Now().UnixMilli());
    auto withOp = KnockRegisteredAgent(base::Background(), binding_.get(), key.span(), "knk_1", kRun, 1, kProtected,
                                       &op, false, Transport());
    ASSERT_TRUE(withOp.has_value()) << withOp.error().Message();
    // Run and attempt are the same as in the first knock, yet the second one gets a session of its
    // own.
    EXPECT_NE(withOp->SessionID, r->SessionID);
    // Looks at the last body the cell received, which shows that the operation was really sent and
    // not just accepted locally.
    const std::string sent = platform_->Cell(1).Service().Seen().back().body;
    EXPECT_NE(sent.find("\"operation_id\":\"" + op.OperationID + "\""), std::string::npos);
  }
}

TEST_F(RegisteredAgentCellTest, KnockRefusals) {
  base::SecretBytes key = KeyOf(*binding_);
  auto knock = [&](std::string_view knockID, std::string_view protectedID, const NativeSessionOperation* op,
                   bool recover) {
    return KnockRegisteredAgent(base::Background(), binding_.get(), key.span(), knockID, kRun, 1, protectedID, op,
                                recover, Transport());
  };
  // Input errors never leave the device.
  NativeSessionOperation expired = Operation(*binding_, clock_.Now().UnixMilli() - 1'300'000);
  // Prepared 31 s ahead of the clock but expiring 20 minutes after that, so only the preparation
  // time is wrong. The expired one above is the reverse: 1,300,000 ms back plus 1,200,000 ms of
  // life ended 100 s ago.
  NativeSessionOperation ahead = Operation(*binding_, clock_.Now().UnixMilli() + 31'000);
  // The knocks run while this table is being initialised, before the loop starts; the loop only
  // inspects the stored results.
  struct Case {
    std::string name;
    base::Result<NativeKnockResult> got;
    const base::Kind* kind;
  } cases[] = {
      {"protected equals knock id", knock(kProtected, kProtected, nullptr, false), &ErrInvalidNativeKnockInput},
      {"protected not a key", knock("knk_1", "prid", nullptr, false), &ErrInvalidNativeKnockInput},
      {"recover without operation", knock("knk_1", kProtected, nullptr, true), &ErrInvalidNativeSessionOperation},
      {"expired operation", knock("knk_1", kProtected, &expired, false), &ErrInvalidNativeSessionOperation},
      {"operation prepared ahead", knock("knk_1", kProtected, &ahead, false), &ErrInvalidNativeSessionOperation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_TRUE(base::Is(c.got.error(), *c.kind)) << c.got.error().Message();
  }
  // Checked after all five cases, so a single knock sent by any of them fails here.
  EXPECT_EQ(platform_->Knocks(), 0);

  // A well-formed refusal from the cell becomes a ServerDenyError that keeps the cell's code as
  // text.
  platform_->ScriptFault("knock", "", 1,
                         standin::HubFault::Raw("{\"errCode\":\"52004\",\"errMsg\":\"gone\",\"opnTime\":0}"));
  auto denied = knock("knk_1", kProtected, nullptr, false);
  ASSERT_FALSE(denied.has_value());
  ASSERT_NE(base::As<ServerDenyError>(denied.error()), nullptr);
  EXPECT_EQ(base::As<ServerDenyError>(denied.error())->ErrCode, "52004");

  // A silent cell: one flight, reported as an endpoint that never replied.
  platform_->ScriptFault("knock", "", 1, standin::HubFault::Silence());
  std::atomic<bool> done{false};
  base::Error silent;
  // The denied knock above has already been counted, so the wait below compares with this value
  // and not with zero.
  const int before = platform_->Knocks();
  std::thread t([&] {
    silent = knock("knk_1", kProtected, nullptr, false).error();
    done = true;
  });
  // The clock moves only once the knock is out, so that nothing before it sees the time jump.
  while (platform_->Knocks() == before) std::this_thread::yield();
  while (!done.load()) {
    clock_.Advance(base::kSecond);
    std::this_thread::yield();
  }
  t.join();
  // Read only after the join, so the error written by the other thread needs no lock.
  const auto* noReply = base::As<EndpointNoReplyError>(silent);
  ASSERT_NE(noReply, nullptr) << silent.Message();
  EXPECT_EQ(noReply->Attempts, 1);
  EXPECT_EQ(noReply->Endpoint, standin::AgentPlatform::CellHost(1) + ":443");
}

TEST_F(RegisteredAgentCellTest, PrepareForTheLiveAssignment) {
  base::SecretBytes key = KeyOf(*binding_);
  // Called anew for each preparation, so that the times follow the clock after it has been
  // advanced. CellID stays empty because the live assignment supplies it.
  auto input = [&] {
    NativeSessionOperationInput in;
    in.OwnerID = "owner-1";
    in.PreparedAtMillis = clock_.Now().UnixMilli();
    in.ExpiresAtMillis = in.PreparedAtMillis + 1'200'000;
    in.ProtectedResourceID = std::string(kProtected);
    in.ResourceID = "knk_1";
    in.RunID = std::string(kRun);
    in.RunAttempt = 1;
    return in;
  };
  NativeSessionOperation op;
  NativeSessionEndpoint ep;
  // An error value converts to true, so ASSERT_FALSE means success here; the operation and the
  // endpoint come back through the pointers.
  ASSERT_FALSE(PrepareLiveNativeSessionOperation(base::Background(), binding_.get(), key.span(), input(), &op, &ep));
  EXPECT_EQ(op.CellID, standin::AgentPlatform::CellID(1));
  EXPECT_EQ(ep.Host, standin::AgentPlatform::CellHost(1));
  EXPECT_EQ(ep.Port, 443);
  // The lease from registration is still long enough, so preparing needs no request to the hub.
  EXPECT_EQ(platform_->Requests("refresh"), 0);
  // The journal form must survive a round trip: reading it back and writing it again gives the
  // same JSON.
  NativeSessionOperation readBack;
  ASSERT_FALSE(readBack.UnmarshalJSON(op.MarshalJSON()));
  EXPECT_EQ(readBack.MarshalJSON(), op.MarshalJSON());

  // Even the correct cell is refused when the caller supplies it.
  NativeSessionOperationInput withCell = input();
  withCell.CellID = op.CellID;
  EXPECT_TRUE(base::Is(PrepareLiveNativeSessionOperation(base::Background(), binding_.get(), key.span(), withCell, &op, &ep),
                       ErrInvalidNativeSessionOperation));

  // A lease ending exactly 425 s from now is too short for the journal: the hub renews it first.
  clock_.Advance(binding_->Assignment().LeaseExpiresAt.Instant.Sub(clock_.Now()) - base::kSecond * 425);
  ASSERT_FALSE(PrepareLiveNativeSessionOperation(base::Background(), binding_.get(), key.span(), input(), &op, &ep));
  EXPECT_EQ(platform_->Requests("refresh"), 1);
  // The binding itself now holds the renewed assignment, so the knock below uses it without being
  // opened again.
  EXPECT_TRUE(binding_->Assignment().LeaseExpiresAt.Instant.After(clock_.Now().Add(base::kSecond * 425)));
  auto knocked = KnockRegisteredAgent(base::Background(), binding_.get(), key.span(), "knk_1", kRun, 1, kProtected,
                                      &op, false, Transport());
  EXPECT_TRUE(knocked.has_value()) << knocked.error().Message();
}

TEST_F(RegisteredAgentCellTest, RecoverAJournalledOperation) {
  base::SecretBytes key = KeyOf(*binding_);
  NativeSessionOperation admitted = Operation(*binding_, clock_.Now().UnixMilli());
  // Admits the operation first, so that the cell has an open session to report when asked to
  // recover it.
  ASSERT_TRUE(KnockRegisteredAgent(base::Background(), binding_.get(), key.span(), "knk_1", kRun, 1, kProtected,
                                   &admitted, false, Transport())
                  .has_value());
  const AgentAssignment a = binding_->Assignment();
  // The port is a parameter so that the last case can name an endpoint other than the assigned
  // one.
  auto recover = [&](const NativeSessionOperation& op, int port) {
    return RecoverNativeSessionOperation(base::Background(), binding_.get(), key.span(), a.Endpoint.Host, port,
                                         a.Endpoint.ServerPublicKeyB64, Transport(), op);
  };
  auto [open, openErr] = recover(admitted, 443);
  ASSERT_FALSE(openErr) << openErr.Message();
  // Not complete, since the session admitted above is still open.
  EXPECT_FALSE(open.Complete);
  // Recovery travels as a message to the cell marked with the recover action; the body shows that
  // the mark was sent.
  const std::string sent = platform_->Cell(1).Service().Seen().back().body;
  EXPECT_NE(sent.find("\"usrData\":{\"native_session_operation_action\":\"recover\"}"), std::string::npos);

  NativeSessionOperation other = Operation(*binding_, clock_.Now().UnixMilli());
  other.RunID = "fedcba9876543210";
  // The id and the hash were derived from the old run, so both are computed again after RunID
  // changes, the id first.
  other.OperationID = nativeSessionOperationID(other.AgentPublicKeyB64, other.RunID, 1).value();
  other.BindingSHA256 = nativeSessionOperationBindingSHA256(other).value();
  auto [done, doneErr] = recover(other, 443);
  ASSERT_FALSE(doneErr) << doneErr.Message();
  // The cell never admitted this run, so there is nothing left open and the recovery reports it as
  // complete.
  EXPECT_TRUE(done.Complete);

  const int knocks = platform_->Knocks();
  // The assignment says port 443, so 8443 does not match it and the call fails before a knock is
  // sent.
  EXPECT_TRUE(base::Is(recover(admitted, 8443).second, ErrInvalidNativeSessionOperation));
  EXPECT_EQ(platform_->Knocks(), knocks);
}

}  // namespace
}  // namespace sdk::zarn
