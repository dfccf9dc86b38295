// The connector resource journal at its working size (4096 bindings, 1024 pending requests,
// 1024 retired entries): loading with full validation (one P-256 key decode and CRID check per
// binding), encoding, and encoding with the atomic write (which flushes file and directory).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "standin/issuer.h"
#include "testsupport/temp_dir.h"

namespace {

using cli::local::state::connectorResourcesState;

// Built once, on the first call, and shared by the journal benchmarks. Whoever calls first pays
// for generating 4096 keys; BM_LoadJournal does so ahead of its timed loop. Keys and routes are
// random, so two runs encode different bytes for the same number of entries.
const connectorResourcesState& fullJournal() {
  static const connectorResourcesState state = [] {
    connectorResourcesState s;
    for (int i = 0; i < 4096; ++i) {
      std::string id = base::Sprintf("app-%04d", i);
      // A real key is needed because loading decodes it; the CRID below comes from the same DER
      // bytes, so the two agree when they are checked against each other.
      std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
      std::vector<uint8_t> route = base::RandomBytes(32).value();
      s.Bindings[id] = {id, base::EncodeBase64(der, base::Base64::kRawURL), standin::MakeCRID(0x01, der),
                        "c-" + base::EncodeBase32(route), "knock <" + id + ">"};
      // Retired ids are app-0000 to app-1023, so each of them also has an entry in Bindings.
      if (i < 1024) s.Retired[id] = true;
    }
    for (int i = 0; i < 1024; ++i) {
      // The prefix differs from that of the bindings, so no pending id equals a bound one.
      std::string id = base::Sprintf("pending-%04d", i);
      s.Pending[id] = {id, base::EncodeBase64(base::RandomBytes(32).value(), base::Base64::kRawURL), "", "", "", ""};
    }
    return s;
  }();
  return state;
}

// tmp has to stay declared before path: members are initialised in declaration order, and path is
// bound from tmp.
struct BenchDir {
  testsupport::TempDir tmp{"zarn-bench"};
  const std::string& path = tmp.path();
};

void BM_LoadJournal(benchmark::State& st) {
  BenchDir dir;
  // Writing the journal is setup and stays outside the timing; without the file there is nothing
  // to load, so a failure ends the benchmark here.
  if (base::Error err = cli::local::state::writeConnectorResources(dir.path, fullJournal())) {
    st.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : st) {
    auto loaded = cli::local::state::loadConnectorResources(dir.path);
    if (!loaded) st.SkipWithError(loaded.error().Message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadJournal)->Unit(benchmark::kMillisecond);

void BM_EncodeJournal(benchmark::State& st) {
  for (auto _ : st) {
    auto encoded = cli::local::state::encodeConnectorResources(fullJournal());
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_EncodeJournal)->Unit(benchmark::kMillisecond);

// Each pass writes to the same directory, so from the second pass on a journal is already there.
// The time above BM_EncodeJournal's is roughly the cost of the write.
void BM_EncodeAndWriteJournal(benchmark::State& st) {
  BenchDir dir;
  for (auto _ : st) {
    if (base::Error err = cli::local::state::writeConnectorResources(dir.path, fullJournal())) {
      st.SkipWithError(err.Message().c_str());
    }
  }
}
BENCHMARK(BM_EncodeAndWriteJournal)->Unit(benchmark::kMillisecond);

// The local share registry at its limit's edge: 1999 shares stored, one more Put of a share.
const cli::local::state::localSharesState& fullRegistry() {
  static const cli::local::state::localSharesState state = [] {
    cli::local::state::localSharesState s;
    s.OwnerID = "acct";
    for (int i = 0; i < 1999; ++i) {
      // A fresh key per share gives each its own ResourceID, which is also the map key, so the
      // registry really holds 1999 entries.
      std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
      cli::local::state::LocalShare share;
      share.CRID = standin::MakeCRID(0x01, der);
      share.ResourceID = base::EncodeBase64(der, base::Base64::kRawURL);
      share.ConnectorID = base::Sprintf("app-%04d", i);
      share.ConnectorRoutingID = "c-" + base::EncodeBase32(base::RandomBytes(32).value());
      share.KnockResourceID = "knock-1";
      // URL and LocalPort are derived from the same i and have to agree: i = 1998 gives port 11998
      // in both.
      share.TargetURL = base::Sprintf("http://127.0.0.1:%d", 10000 + i);
      share.LocalIP = "127.0.0.1";
      share.LocalPort = 10000 + i;
      share.DesiredState = "on";
      share.ServingEpoch = 1;
      share.UpdatedAt = base::ParseRFC3339("2026-12-14T10:00:00Z").value();
      s.Shares[share.ResourceID] = std::move(share);
    }
    return s;
  }();
  return state;
}

// What a registry change costs apart from fsync: validating and encoding the whole file.
void BM_RegistryValidateAndEncode(benchmark::State& st) {
  for (auto _ : st) {
    if (base::Error err = cli::local::state::validateLocalSharesState(fullRegistry())) {
      st.SkipWithError(err.Message().c_str());
    }
    auto encoded = cli::local::state::encodeLocalShares(fullRegistry());
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_RegistryValidateAndEncode)->Unit(benchmark::kMillisecond);

// One whole Put: lock, load with validation, change, validate, encode, atomic write with fsync.
void BM_RegistryPut(benchmark::State& st) {
  BenchDir dir;
  if (base::Error err = cli::local::state::writeLocalShares(dir.path, fullRegistry())) {
    st.SkipWithError(err.Message().c_str());
    return;
  }
  auto registry = cli::local::state::OpenLocalShareRegistry(dir.path, base::RealClock()).value();
  // This copies a share that is already stored, ResourceID included, so the loop puts the same
  // share again and does not bring in a new resource.
  cli::local::state::LocalShare share = fullRegistry().Shares.begin()->second;
  base::Context ctx;
  for (auto _ : st) {
    // The stored epoch is 1, so the first Put carries 2, the next 3; no Put repeats the share
    // exactly as it was last written.
    ++share.ServingEpoch;
    if (base::Error err = registry.Put(ctx, share)) st.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_RegistryPut)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
