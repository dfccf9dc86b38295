// The TPM provider on a software TPM, per kind of storage parent: one seal, one unseal, and one
// sealed save of the agent state (a seal, then the unseal that verifies it before the commit).
// Figures are for comparison between changes only: swtpm is far faster than a hardware TPM.
#include <benchmark/benchmark.h>

#include "base/env.h"
#include "connector/agentstate/tpm_provider.h"
#include "connector/agentstate/tpm_swtpm_testing.h"
#include "testsupport/temp_dir.h"

namespace connector::agentstate {
namespace {

// A software TPM whose storage parent is the ECC SRK (kind 1) or, with owner authorisation
// set, a persistent RSA key (kind 2).
struct fixture {
  swtpm tpm;
  std::unique_ptr<ScopedOps> ops;
  std::string failure;

  explicit fixture(tpmParent kind) {
    if (!tpm.ok()) {
      failure = tpm.failure();
      return;
    }
    if (kind == tpmParent::kPersistentSRK) {
      if (auto err = tpm.SetOwnerAuth("bench")) failure = *err;
      if (auto err = tpm.PersistPrimary({"-G", "rsa2048"}, "bench")) failure = *err;
    }
    ops = std::make_unique<ScopedOps>(Ops{.openSystemTPM = tpm.Opener()});
    setPreferredTPMParent(kind);
  }
  ~fixture() { setPreferredTPMParent(tpmParent::kNone); }
};

const ContextMap kContext = {{"agent", "agt_0123456789abcdef"}};

void BM_Seal(benchmark::State& state) {
  fixture f(static_cast<tpmParent>(state.range(0)));
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  auto provider = newTPMKeyProvider();
  std::vector<uint8_t> key(32, 7);
  for (auto _ : state) {
    auto sealed = provider->Seal(base::Background(), key, kContext);
    if (!sealed) return state.SkipWithError(sealed.error().Message().c_str());
  }
}
BENCHMARK(BM_Seal)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Unseal(benchmark::State& state) {
  fixture f(static_cast<tpmParent>(state.range(0)));
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  auto provider = newTPMKeyProvider();
  std::vector<uint8_t> key(32, 7);
  auto sealed = provider->Seal(base::Background(), key, kContext);
  if (!sealed) return state.SkipWithError(sealed.error().Message().c_str());
  for (auto _ : state) {
    auto plain = provider->Unseal(base::Background(), *sealed);
    if (!plain) return state.SkipWithError(plain.error().Message().c_str());
  }
}
BENCHMARK(BM_Unseal)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_SealedSave(benchmark::State& state) {
  fixture f(static_cast<tpmParent>(state.range(0)));
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  testsupport::TempDir tmp("zarn-bench");
  base::env::MapEnv env{{"OMBRIX_KEY_PROVIDER", "tpm"}};
  ScopedOps with_env(Ops{.env = [&]() -> const base::env::Env& { return env; }});
  auto store = NewSDKStore(tmp.Join("state"), "");
  if (!store) return state.SkipWithError(store.error().Message().c_str());
  auto sdk_store = (*store)->Handoff();
  if (!sdk_store) return state.SkipWithError(sdk_store.error().Message().c_str());
  auto record = sdk::zarn::newAgentState();
  if (!record) return state.SkipWithError(record.error().Message().c_str());
  record->AgentID = "agt_0123456789abcdef";
  for (auto _ : state) {
    if (base::Error err = (*sdk_store)->SaveAgentState(base::Background(), *record)) {
      return state.SkipWithError(err.Message().c_str());
    }
  }
  (void)(*store)->Close();
}
BENCHMARK(BM_SealedSave)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace connector::agentstate
BENCHMARK_MAIN();
