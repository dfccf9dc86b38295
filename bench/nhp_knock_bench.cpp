// One NHP knock end to end: the device builds a KNK, the stand-in's responder opens it and
// seals the ACK, and the device authenticates and opens the reply. Reports the CPU time of
// one round in microseconds, then of each step alone, and of a round whose static-static
// secrets are not kept yet (the first knock of a device to a server).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/relayknock/message.h"
#include "sdk/relayknock/nhpwire/static_key.h"
#include "standin/nhp_responder.h"

namespace {

namespace nw = sdk::relayknock::nhpwire;

// Holds both ends of the exchange in one process. device and server are the static private keys,
// and the responder is built from the latter; the device side learns only its public key, through
// StaticPub().
struct Round {
  const std::vector<uint8_t> device = std::vector<uint8_t>(32, 0x11),
                             server = std::vector<uint8_t>(32, 0x22),
                             eph = std::vector<uint8_t>(32, 0x33);
  std::unique_ptr<standin::NHPResponder> responder;
  const std::string body =
      R"({"headerType":1,"aspId":"zarn","resId":"q0ZpFh2eR0a8b2nTtZxw5L7mJYyWc3vKXU9s1dAoP4E",)"
      R"("usrData":{"zarn_claims_b64":")" + std::string(600, 'c') +
      R"(","zarn_issuer_sig_b64":")" + std::string(86, 's') + R"(","zarn_session_secret":"secret"}})";
  const std::string ack = R"({"cellId":"cell-1","errCode":"0","sessId":42,"opnTime":300})";
  uint64_t counter = 1;

  Round() {
    standin::NHPResponderOptions opts;
    opts.StaticPriv = server;
    // BM_NHPResponderOpen opens the same packet in each iteration, which needs replays to be
    // accepted.
    opts.RejectReplays = false;
    responder = standin::NHPResponder::New(opts).value();
  }

  // The keys and the body are fixed, but each call takes the current time and the next counter
  // value, so successive knocks carry different inputs. The counter starts at 1 for each Round.
  std::vector<uint8_t> Knock() {
    sdk::relayknock::KnockInputs in;
    in.DeviceStaticPriv = device;
    in.ServerStaticPub = responder->StaticPub();
    in.EphemeralPriv = eph;
    in.TimestampNanos = static_cast<uint64_t>(base::RealClock().Now().UnixNano());
    in.Counter = counter++;
    in.Preamble = 0x12345678;
    in.Body = base::BytesOf(body);
    return sdk::relayknock::BuildMessage(sdk::relayknock::TypeKnock, in).value();
  }

  // The steps depend on one another: Reply needs the request that Open returned, and DecryptReply
  // needs the device's private key with the responder's public one. DoNotOptimize keeps the
  // compiler from discarding the result as unused.
  void Run() {
    auto packet = Knock();
    auto req = responder->Open(packet).value();
    auto reply = responder->Reply(req, 2, base::BytesOf(ack)).value();
    auto r = sdk::relayknock::DecryptReply(device, responder->StaticPub(), reply).value();
    benchmark::DoNotOptimize(r.Body.data());
  }
};

void BM_NHPKnockRound(benchmark::State& state) {
  Round round;
  for (auto _ : state) round.Run();
  state.SetLabel("one KNK and its ACK");
}
BENCHMARK(BM_NHPKnockRound)->Unit(benchmark::kMicrosecond);

// Both ends keep secrets, the device side process-wide and the responder in its own key, so both
// stores are emptied before each round; a round would otherwise find those left by the one before.
// The emptying is inside the timed loop and counts in the result.
void BM_NHPKnockRoundColdCaches(benchmark::State& state) {
  Round round;
  for (auto _ : state) {
    nw::PurgeProcessStaticSecrets();
    round.responder->Key().Secrets().Clear();
    round.Run();
  }
  state.SetLabel("no static-static secret kept");
}
BENCHMARK(BM_NHPKnockRoundColdCaches)->Unit(benchmark::kMicrosecond);

// Times the device's build alone, including the clock read and the copying of the inputs in
// Knock().
void BM_NHPBuildKnock(benchmark::State& state) {
  Round round;
  for (auto _ : state) benchmark::DoNotOptimize(round.Knock().data());
}
BENCHMARK(BM_NHPBuildKnock)->Unit(benchmark::kMicrosecond);

// The packet is built once before the loop, so only opening it is timed.
void BM_NHPResponderOpen(benchmark::State& state) {
  Round round;
  const auto packet = round.Knock();
  for (auto _ : state) benchmark::DoNotOptimize(round.responder->Open(packet).value().Body.data());
}
BENCHMARK(BM_NHPResponderOpen)->Unit(benchmark::kMicrosecond);

// One opened request serves all iterations, so the loop times only the making of the ACK.
void BM_NHPResponderReply(benchmark::State& state) {
  Round round;
  const auto req = round.responder->Open(round.Knock()).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        round.responder->Reply(req, 2, base::BytesOf(round.ack)).value().data());
  }
}
BENCHMARK(BM_NHPResponderReply)->Unit(benchmark::kMicrosecond);

// The knock, its opening and the reply are prepared once; the loop decrypts that same reply
// repeatedly.
void BM_NHPDecryptReply(benchmark::State& state) {
  Round round;
  const auto req = round.responder->Open(round.Knock()).value();
  const auto reply = round.responder->Reply(req, 2, base::BytesOf(round.ack)).value();
  for (auto _ : state) {
    auto r = sdk::relayknock::DecryptReply(round.device, round.responder->StaticPub(), reply);
    benchmark::DoNotOptimize(r.value().Body.data());
  }
}
BENCHMARK(BM_NHPDecryptReply)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs the registered benchmarks and takes the library's flags, such as
// --benchmark_filter to pick a single step.
BENCHMARK_MAIN();
