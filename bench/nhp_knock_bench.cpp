// One NHP knock end to end: the device builds a KNK, the stand-in's responder opens it and
// seals the ACK, and the device authenticates and opens the reply. Reports the CPU time of
// one round in microseconds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/relayknock/message.h"
#include "standin/nhp_responder.h"

namespace {

void BM_NHPKnockRound(benchmark::State& state) {
  const std::vector<uint8_t> device(32, 0x11), server(32, 0x22), eph(32, 0x33);
  standin::NHPResponderOptions opts;
  opts.StaticPriv = server;
  opts.RejectReplays = false;
  auto responder = standin::NHPResponder::New(opts).value();
  const auto& serverPub = responder->StaticPub();
  const std::string body =
      R"({"headerType":1,"aspId":"zarn","resId":"q0ZpFh2eR0a8b2nTtZxw5L7mJYyWc3vKXU9s1dAoP4E",)"
      R"("usrData":{"zarn_claims_b64":")" + std::string(600, 'c') +
      R"(","zarn_issuer_sig_b64":")" + std::string(86, 's') + R"(","zarn_session_secret":"secret"}})";
  const std::string ack = R"({"cellId":"cell-1","errCode":"0","sessId":42,"opnTime":300})";

  uint64_t counter = 1;
  for (auto _ : state) {
    sdk::relayknock::KnockInputs in;
    in.DeviceStaticPriv = device;
    in.ServerStaticPub = serverPub;
    in.EphemeralPriv = eph;
    in.TimestampNanos = static_cast<uint64_t>(base::RealClock().Now().UnixNano());
    in.Counter = counter++;
    in.Preamble = 0x12345678;
    in.Body = base::BytesOf(body);
    auto packet = sdk::relayknock::BuildMessage(sdk::relayknock::TypeKnock, in).value();
    auto req = responder->Open(packet).value();
    auto reply = responder->Reply(req, 2, base::BytesOf(ack)).value();
    auto r = sdk::relayknock::DecryptReply(device, serverPub, reply).value();
    benchmark::DoNotOptimize(r.Body.data());
  }
  state.SetLabel("one KNK and its ACK");
}
BENCHMARK(BM_NHPKnockRound)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
