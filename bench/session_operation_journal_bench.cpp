// The session-operation journal on the knock path: one change (store lock, directory proofs,
// journal lock, load, rewrite with its two flushes) on tmpfs and on disk, a scan of a full
// directory (4,096 entries, 64 of them journals), and one admission's whole journal life
// (create, dispatch, mapped, closing, closed, delete) against as many bare atomic replacements
// in the same directory, which it may cost at most 1.5 times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "bench/stats.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/journal.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"
#include "testsupport/temp_dir.h"

namespace {

namespace as = connector::agentstate;

struct BenchStore {
  explicit BenchStore(const std::string& parent)
      : ops(as::Ops{.env = [this]() -> const base::env::Env& { return env; },
                    .newKeyProvider = [](std::string_view) -> base::Result<std::shared_ptr<as::KeyProvider>> {
                      return as::newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(std::string(32, 'k'))));
                    },
                    .probeTPMOnce = [] { return base::Errorf("%w: none here", as::ErrTPMUnavailable); }}),
        tmp("zarn-bench", parent),
        root(tmp.path()) {
    auto s = as::NewSDKStore(root + "/state", "");
    if (s) store = std::move(*s);
    else error = s.error().Message();
  }
  ~BenchStore() {
    if (store) (void)store->Close();
  }
  base::env::MapEnv env;
  as::ScopedOps ops;
  testsupport::TempDir tmp;
  std::string root;
  std::unique_ptr<as::SDKStore> store;
  std::string error;
};

as::SessionOperationRecord record(const std::string& resource, char id) {
  sdk::zarn::NativeSessionOperation op;
  (void)op.UnmarshalJSON(sdk::zarn::testvectors::kSessionOperationVectors[0].record);
  op.OperationID = std::string(64, id);
  op.ProtectedResourceID = resource;
  auto r = as::NewSessionOperationRecord(op, {"cell-1.relay.example", 443, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="});
  r->Status = std::string(as::kSessionOperationDispatching);
  return *r;
}

// One recovery step of one record in a journal of four: every iteration is one change.
void BM_JournalChange(benchmark::State& st, const char* parent) {
  BenchStore b(parent);
  if (!b.store) return st.SkipWithError(b.error.c_str());
  auto ctx = base::Background();
  const std::string resource = "resource-1";
  for (char id : std::string("abcd")) {
    as::SessionOperationRecord r = record(resource, id);
    r.Status = std::string(as::kSessionOperationPrepared);
    if (b.store->CreateSessionOperation(ctx, r)) return st.SkipWithError("create");
    if (b.store->TransitionSessionOperation(ctx, r, record(resource, id))) return st.SkipWithError("dispatch");
  }
  as::SessionOperationRecord current = record(resource, 'a');
  for (auto _ : st) {
    as::SessionOperationRecord next = current;
    next.RecoveryAttempt++;
    next.RecoveryNotBeforeMilli += 1000;
    if (base::Error err = b.store->TransitionSessionOperation(ctx, current, next)) {
      return st.SkipWithError(err.Message().c_str());
    }
    current = next;
  }
}
BENCHMARK_CAPTURE(BM_JournalChange, tmpfs, "/dev/shm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_JournalChange, disk, "/var/tmp")->Unit(benchmark::kMicrosecond);

void BM_Scan(benchmark::State& st) {
  BenchStore b("/dev/shm");
  if (!b.store) return st.SkipWithError(b.error.c_str());
  auto ctx = base::Background();
  for (int j = 0; j < 64; ++j) {
    as::SessionOperationRecord r = record("resource-" + std::to_string(j), 'a');
    r.Status = std::string(as::kSessionOperationPrepared);
    if (b.store->CreateSessionOperation(ctx, r)) return st.SkipWithError("create");
  }
  // Fill the directory up to the scan's limit with other entries.
  auto names = std::filesystem::directory_iterator(b.root + "/state");
  size_t have = std::distance(begin(names), end(names));
  for (size_t i = have; i < 4096; ++i) {
    int fd = ::open((b.root + "/state/other-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(fd);
  }
  for (auto _ : st) {
    as::SessionOperationResourceScan scan = b.store->ScanSessionOperationResources(ctx);
    if (scan.ResourceIDs.size() != 64 || scan.PermanentError || scan.RetryableError) {
      return st.SkipWithError("scan");
    }
  }
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond);

// One admission's journal life: six store operations on one record.
base::Error journalLife(as::SDKStore& store, const base::Context& ctx, const std::string& resource) {
  as::SessionOperationRecord prepared = record(resource, 'e');
  prepared.Status = std::string(as::kSessionOperationPrepared);
  if (base::Error err = store.CreateSessionOperation(ctx, prepared)) return err;
  as::SessionOperationRecord dispatching = record(resource, 'e');
  if (base::Error err = store.TransitionSessionOperation(ctx, prepared, dispatching)) return err;
  as::SessionOperationRecord mapped = dispatching;
  mapped.Status = std::string(as::kSessionOperationMapped);
  const sdk::zarn::NativeSessionOperation& op = dispatching.Operation;
  mapped.Admission = as::SessionOperationAdmission{op.CellID, 42, op.PreparedAtMillis + 1, op.RunID, op.RunAttempt};
  if (base::Error err = store.TransitionSessionOperation(ctx, dispatching, mapped)) return err;
  as::SessionOperationRecord closing = mapped;
  closing.Status = std::string(as::kSessionOperationClosing);
  if (base::Error err = store.TransitionSessionOperation(ctx, mapped, closing)) return err;
  as::SessionOperationRecord closed = closing;
  closed.Status = std::string(as::kSessionOperationClosed);
  if (base::Error err = store.TransitionSessionOperation(ctx, closing, closed)) return err;
  return store.DeleteSessionOperation(ctx, closed);
}

// Interleaved rounds of journal lives and of as many bare atomic replacements of a record-sized
// file in the same directory; the ratio of the medians is bounded.
int journalLifeRatio(const char* parent, int rounds, int lives) {
  BenchStore b(parent);
  if (!b.store) {
    std::printf("journal life: %s\n", b.error.c_str());
    return 1;
  }
  auto ctx = base::Background();
  const std::string dir = b.root + "/state";
  base::Result<base::fs::Fd> fd = base::fs::OpenDirAt(base::fs::kCwd, dir);
  if (!fd) {
    std::printf("journal life: %s\n", fd.error().Message().c_str());
    return 1;
  }
  const std::string data = as::encodeSessionOperationRecord(record("resource-1", 'e')).value_or("{}");
  std::vector<double> journal, bare;
  using clock = std::chrono::steady_clock;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = clock::now();
    for (int i = 0; i < lives; ++i) {
      if (base::Error err = journalLife(*b.store, ctx, "resource-1")) {
        std::printf("journal life: %s\n", err.Message().c_str());
        return 1;
      }
    }
    auto t1 = clock::now();
    for (int i = 0; i < lives * 6; ++i) {
      if (base::Error err = base::fs::WriteFileAtomic(fd->Get(), "bare.json", data, 0600)) {
        std::printf("bare replacement: %s\n", err.Message().c_str());
        return 1;
      }
    }
    auto t2 = clock::now();
    journal.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / lives);
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / lives);
  }
  bench::Spread j = bench::SpreadOf(journal), w = bench::SpreadOf(bare);
  std::printf("one admission's journal life in %s (%d rounds of %d):\n", parent, rounds, lives);
  std::printf("  journal, 6 store operations    %s us\n", bench::Show(j, "%.1f").c_str());
  std::printf("  6 bare atomic replacements     %s us\n", bench::Show(w, "%.1f").c_str());
  const double ratio = j.median / w.median;
  bench::Bounds bounds;
  bounds.Check(std::string("journal life / bare replacements (") + parent + ") " + bench::Fixed(ratio), ratio <= 1.5,
               "<= 1.50");
  return bounds.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int rc = journalLifeRatio("/var/tmp", 9, 20);
  return rc;
}
