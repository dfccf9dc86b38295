// A warm open of the device's native runtime (state store, refresh marker, offline open, identity
// and continuity checks) against the bare SDK opener of a registered agent over the same state:
// the share engine's bookkeeping may cost at most 1.3 times the bare open. The state is
// registered once on the in-process stand-in; the runs interleave.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <stdlib.h>

#include "bench/stats.h"
#include "connector/agentstate/agentstate.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "standin/agent_platform.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace {

namespace zarn = sdk::zarn;
namespace share = connector::share;
using clock_type = std::chrono::steady_clock;

// The time from a to b in fractional microseconds; it is negative when the arguments are swapped.
double micros(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments this is 9 rounds of 50 opens, so 450 timed opens of each kind.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int opens = argc > 2 ? std::atoi(argv[2]) : 50;

  auto platform = standin::AgentPlatform::Start();
  if (!platform) {
    std::printf("stand-in: %s\n", platform.error().Message().c_str());
    return 1;
  }
  // cfg.UDPOptions keeps the addresses of both objects, so they are declared before cfg and must
  // outlive each open made with it.
  base::net::StaticResolver resolver;
  testsupport::MapDialer dialer;
  (*platform)->Route(resolver, dialer);
  (*platform)->AddEnrollmentCredential(zarn::testing::kStandinEnrollmentToken, "bootstrap", "key_000000000001");

  // On disk, as a device's state directory is.
  const testsupport::TempDir scratch("zarn-bench", "/var/tmp");
  const std::string& root = scratch.path();
  share::NativeRuntimeConfig cfg;
  cfg.StateDir = root + "/state";
  cfg.Hub = {standin::AgentPlatform::HubHost(), 443, (*platform)->HubPublicKeyB64()};
  cfg.Hostname = "bench";
  cfg.Version = "4.8.0";
  cfg.EnrollmentCredential = zarn::testing::kStandinEnrollmentToken;
  cfg.UDPOptions = {zarn::WithAgentRuntimeUDPTransport(&resolver, &dialer),
                    zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 5)};
  const base::Context ctx = base::Background();
  {
    // The scratch state directory starts without a registration, so this open has to report
    // "registration"; any other kind means the rounds below would not measure what they claim. The
    // braces destroy the runtime before the first timed open.
    base::Result<share::NativeRuntime> first = share::OpenNativeRuntime(ctx, cfg);
    if (!first || first->OpenKind != "registration") {
      std::printf("registration: %s\n", first ? first->OpenKind.c_str() : first.error().Message().c_str());
      return 1;
    }
  }

  std::vector<double> native, bare;
  // Each round times one batch of either kind back to back, with t1 both ending the native batch
  // and starting the bare one, so a slow spell of the machine tends to touch both.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock_type::now();
    for (int i = 0; i < opens; ++i) {
      base::Result<share::NativeRuntime> rt = share::OpenNativeRuntime(ctx, cfg);
      // Close belongs to the timed work, and an error from it ends the run just as a failed or
      // non-warm open does.
      if (!rt || rt->OpenKind != "warm" || rt->Close()) {
        std::printf("warm open failed\n");
        return 1;
      }
    }
    auto t1 = clock_type::now();
    for (int i = 0; i < opens; ++i) {
      // The bare side repeats the steps on the same StateDir without the share engine: store,
      // handoff, agent open, store close. The client is destroyed at the end of each iteration, so
      // its teardown is timed too.
      base::Result<std::unique_ptr<connector::agentstate::SDKStore>> store =
          connector::agentstate::NewSDKStore(cfg.StateDir, "");
      if (!store) return 1;
      base::Result<std::shared_ptr<zarn::AgentStateStore>> h = (*store)->Handoff();
      if (!h) return 1;
      base::Result<zarn::Client> client = zarn::OpenRegisteredAgent(ctx, *h);
      if (!client || (*store)->Close()) {
        std::printf("bare open failed\n");
        return 1;
      }
    }
    auto t2 = clock_type::now();
    // Each round adds one mean per open: a batch of 50 that takes 100,000 us is recorded as 2,000.
    native.push_back(micros(t0, t1) / opens);
    bare.push_back(micros(t1, t2) / opens);
  }

  bench::Spread n = bench::SpreadOf(native), b = bench::SpreadOf(bare);
  std::printf("warm open of one registered state (%d rounds of %d):\n", rounds, opens);
  std::printf("  OpenNativeRuntime + Close       %s us\n", bench::Show(n, "%.0f").c_str());
  std::printf("  store + OpenRegisteredAgent     %s us\n", bench::Show(b, "%.0f").c_str());
  // Compares the medians over the rounds, so one outlying round hardly moves it. Medians of 1,200
  // and 1,000 us give 1.2 and pass; 1,400 and 1,000 give 1.4 and miss the bound.
  const double ratio = n.median / b.median;
  bench::Bounds bounds;
  bounds.Check("warm native open / bare open " + bench::Fixed(ratio), ratio <= 1.3, "<= 1.30");
  return bounds.Finish();
}
