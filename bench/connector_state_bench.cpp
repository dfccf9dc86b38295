// The connector resource journal at its working size (4096 bindings, 1024 pending requests,
// 1024 retired entries): loading with full validation (one P-256 key decode and CRID check per
// binding), encoding, and encoding with the atomic write (which flushes file and directory).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "apps/cli/connector/state/connector_resources.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "standin/issuer.h"

namespace {

using cli::connector::state::connectorResourcesState;

const connectorResourcesState& fullJournal() {
  static const connectorResourcesState state = [] {
    connectorResourcesState s;
    for (int i = 0; i < 4096; ++i) {
      std::string id = base::Sprintf("app-%04d", i);
      std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
      std::vector<uint8_t> route = base::RandomBytes(32).value();
      s.Bindings[id] = {id, base::EncodeBase64(der, base::Base64::kRawURL), standin::MakeCRID(0x01, der),
                        "c-" + base::EncodeBase32(route), "knock <" + id + ">"};
      if (i < 1024) s.Retired[id] = true;
    }
    for (int i = 0; i < 1024; ++i) {
      std::string id = base::Sprintf("pending-%04d", i);
      s.Pending[id] = {id, base::EncodeBase64(base::RandomBytes(32).value(), base::Base64::kRawURL), "", "", "", ""};
    }
    return s;
  }();
  return state;
}

struct BenchDir {
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-bench-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

void BM_LoadJournal(benchmark::State& st) {
  BenchDir dir;
  if (base::Error err = cli::connector::state::writeConnectorResources(dir.path, fullJournal())) {
    st.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : st) {
    auto loaded = cli::connector::state::loadConnectorResources(dir.path);
    if (!loaded) st.SkipWithError(loaded.error().Message().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadJournal)->Unit(benchmark::kMillisecond);

void BM_EncodeJournal(benchmark::State& st) {
  for (auto _ : st) {
    auto encoded = cli::connector::state::encodeConnectorResources(fullJournal());
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_EncodeJournal)->Unit(benchmark::kMillisecond);

void BM_EncodeAndWriteJournal(benchmark::State& st) {
  BenchDir dir;
  for (auto _ : st) {
    if (base::Error err = cli::connector::state::writeConnectorResources(dir.path, fullJournal())) {
      st.SkipWithError(err.Message().c_str());
    }
  }
}
BENCHMARK(BM_EncodeAndWriteJournal)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
