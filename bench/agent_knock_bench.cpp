// A registered agent's knock. BM_AgentKnockLocal is the device's own share: both knock bodies
// (the knock and its re-knock) with a session operation, and the reading of a success ACK.
// BM_AgentKnockRoundTrip is a whole KnockRegisteredAgent against the stand-in's cell over
// loopback UDP: sealing, the datagram each way, the cell's work and the reply. The first should
// stay well under a tenth of the second. Times in microseconds.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/connect.h"
#include "sdk/zarn/agent/memory_store_testing.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/native_session_operation.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"
#include "standin/agent_platform.h"
#include "testsupport/map_dialer.h"

namespace {

namespace zarn = sdk::zarn;
namespace nw = sdk::relayknock::nhpwire;

void BM_AgentKnockLocal(benchmark::State& state) {
  zarn::NativeSessionOperation op;
  if (base::Error err = op.UnmarshalJSON(zarn::testvectors::kSessionOperationVectors[0].record)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const std::string ack = "{\"errCode\":\"0\",\"resHost\":{\"" + op.ResourceID +
                          "\":\"relay.zarn.example:443\"},\"sessId\":42,\"opnTime\":120,"
                          "\"agentAddr\":\"203.0.113.9:40000\",\"acTokens\":{\"" +
                          op.ResourceID + "\":\"" + std::string(200, 't') + "\"},\"cellId\":\"" + op.CellID +
                          "\",\"sessIssuedAtMillis\":1765700400000,\"runId\":\"" + op.RunID +
                          "\",\"runAttempt\":1}";
  const zarn::nativeKnockExpectation expect{op.CellID, op.RunID, op.RunAttempt, op.OperationID, op.BindingSHA256,
                                            false};
  for (auto _ : state) {
    auto knock = zarn::marshalNativeSessionApplicationBody(op.AgentID, op.ResourceID, op.RunID, op.RunAttempt,
                                                           op.ProtectedResourceID, &op, false, nw::TypeKnock);
    auto reknock = zarn::marshalNativeSessionApplicationBody(op.AgentID, op.ResourceID, op.RunID, op.RunAttempt,
                                                             op.ProtectedResourceID, &op, false, nw::TypeReknock);
    sdk::relayknock::Reply reply;
    reply.Type = nw::TypeAck;
    reply.Body = base::SecretBytes(base::BytesOf(ack));
    auto result = zarn::consumeNativeAgentKnockReply(&reply, op.ResourceID, expect);
    if (!knock || !reknock || !result) {
      state.SkipWithError("knock body or ACK refused");
      return;
    }
    benchmark::DoNotOptimize(knock->span().data());
    benchmark::DoNotOptimize(reknock->span().data());
    benchmark::DoNotOptimize(result->SessionID);
  }
  state.SetLabel("KNK and RKN bodies with an operation, ACK read");
}
BENCHMARK(BM_AgentKnockLocal)->Unit(benchmark::kMicrosecond);

// A registered agent on the stand-in's platform, its cell reached over loopback through the
// test dialer that stands for the public addresses.
struct Platform {
  std::unique_ptr<standin::AgentPlatform> platform;
  base::net::StaticResolver resolver;
  testsupport::MapDialer dialer;
  std::shared_ptr<zarn::AgentRuntimeBinding> binding;
  base::SecretBytes key;
  std::vector<zarn::AgentRuntimeUDPOptionPtr> transport;

  base::Error Start() {
    auto p = standin::AgentPlatform::Start();
    if (!p) return p.error();
    platform = std::move(*p);
    platform->Route(resolver, dialer);
    transport = {zarn::WithAgentRuntimeUDPTransport(&resolver, &dialer),
                 zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 5)};
    auto r = zarn::testing::RegisterOnStandin(*platform, transport);
    if (!r) return r.error();
    binding = r->binding;
    return binding->deviceStaticPrivateKey().withBorrow(nullptr, [&](base::ByteSpan k) {
      key = base::SecretBytes(k);
      return base::Error();
    });
  }
};

// A P-256 resource key in its canonical form: the protected resource id of the knocks.
constexpr std::string_view kProtected =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
    "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg";

void BM_AgentKnockRoundTrip(benchmark::State& state) {
  Platform p;
  if (base::Error err = p.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = zarn::KnockRegisteredAgent(base::Background(), p.binding.get(), p.key.span(), "knk_1",
                                        "0123456789abcdef", 1, kProtected, nullptr, false, p.transport);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->SessionID);
  }
  state.SetLabel("KnockRegisteredAgent to the loopback cell");
}
BENCHMARK(BM_AgentKnockRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
