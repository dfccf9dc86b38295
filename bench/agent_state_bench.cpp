// The pinned state directory's per-exchange costs: one continuity proof of a state directory six
// components below "/" and one bounded read of a 4 KiB state file. Run it with the temporary
// directory on tmpfs (TMPDIR=/dev/shm) and at most five components deep.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "sdk/zarn/agentstate/pinned_state_dir.h"
#include "sdk/zarn/errors.h"
#include "testsupport/temp_dir.h"

namespace {

struct fixture {
  testsupport::TempDir tmp{"zarn-bench"};
  std::string file;
  std::shared_ptr<sdk::zarn::pinnedStateDir> dir;

  fixture() {
    // Directories below the temporary one until the state directory is the sixth component.
    std::string path = tmp.path();
    std::string rel;
    size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    for (size_t i = depth; i < 6; ++i) {
      rel += (rel.empty() ? "" : "/") + std::string(i + 1 == 6 ? "state" : "d");
      ::mkdir(tmp.Join(rel).c_str(), 0700);
    }
    file = tmp.Join(rel + "/agent_state.json");
    tmp.WriteFile(rel + "/agent_state.json", std::string(4096, 'x'));
    auto opened = sdk::zarn::openPinnedStatePathWithMode(file, "agent state",
                                                         sdk::zarn::pinnedOpenExisting);
    if (!opened) std::abort();
    dir = opened->dir;
  }
};

void BM_ContinuityProof(benchmark::State& state) {
  fixture f;
  for (auto _ : state) {
    base::Error err = f.dir->impl()->validateContinuity();
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ContinuityProof);

void BM_BoundedRead4KiB(benchmark::State& state) {
  fixture f;
  const base::Error notFound = base::Errorf("%w", sdk::zarn::ErrAgentStateNotFound);
  for (auto _ : state) {
    auto data = f.dir->impl()->readFile("agent_state.json", "agent state", 1 << 20, notFound);
    if (!data) state.SkipWithError(data.error().Message().c_str());
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_BoundedRead4KiB);

}  // namespace

BENCHMARK_MAIN();
