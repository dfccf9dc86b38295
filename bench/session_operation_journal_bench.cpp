// The session-operation journal on the knock path: one change (store lock, directory proofs,
// journal lock, load, rewrite with its two flushes) on tmpfs and on disk, and a scan of a full
// directory (4,096 entries, 64 of them journals).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/journal.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"

namespace {

namespace as = connector::agentstate;

struct BenchStore {
  explicit BenchStore(const std::string& parent)
      : ops(as::Ops{.env = [this]() -> const base::env::Env& { return env; },
                    .newKeyProvider = [](std::string_view) -> base::Result<std::shared_ptr<as::KeyProvider>> {
                      return as::newLocalKeyProviderOwned(base::SecretBytes(base::BytesOf(std::string(32, 'k'))));
                    },
                    .probeTPMOnce = [] { return base::Errorf("%w: none here", as::ErrTPMUnavailable); }}) {
    std::string tmpl = parent + "/zarn-bench-XXXXXX";
    root = mkdtemp(tmpl.data());
    auto s = as::NewSDKStore(root + "/state", "");
    if (s) store = std::move(*s);
    else error = s.error().Message();
  }
  ~BenchStore() {
    if (store) (void)store->Close();
    std::filesystem::remove_all(root);
  }
  base::env::MapEnv env;
  as::ScopedOps ops;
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

}  // namespace

BENCHMARK_MAIN();
