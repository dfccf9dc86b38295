// The session-operation journal on the knock path: one change (store lock, directory proofs,
// journal lock, load, rewrite with its two flushes) on tmpfs and on disk, a scan of a full
// directory (4,096 entries, 64 of them journals), and one admission's whole journal life
// (create, dispatch, mapped, closing, closed, delete) against a bare life in the same directory:
// as many atomic replacements plus, made bare, the other file operations that the journal's
// rules fix for every operation (its lock file, the continuity checks of the state directory
// before and after, reading the journal, the checks of the file around the rename). Those
// operations are most of the life's cost beyond its flushes (on tmpfs, several times the
// replacements), so a bound against replacements alone measures how fast the disk flushes more
// than the journal. The life may cost at most 1.25 times the bare life on disk (median of the
// rounds' ratios).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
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

// What each journal operation does besides the replacement itself, made bare: plain
// system calls with no checks of their answers beyond failing, no error values and no records.
// Per operation: the journal's lock file opened, locked, proved still in place, unlocked and
// closed; the state directory's continuity checked before and after (each component's held handle
// and its entry stated, and the path opened again from the root, component by component); the
// journal read (stated, opened, stated, read, stated again) unless it is created; the final
// name stated before the write and the file and its name stated before and after the rename.
class BareExtras {
 public:
  explicit BareExtras(const std::string& dir) {
    held_.push_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& part : std::filesystem::path(dir).relative_path()) {
      names_.push_back(part.string());
      held_.push_back(::openat(held_.back(), names_.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
  }
  ~BareExtras() {
    for (int fd : held_) ::close(fd);
  }
  bool ok() const { return std::ranges::none_of(held_, [](int fd) { return fd < 0; }); }

  bool operation(bool load) {
    const int dir = held_.back();
    const int lock = ::openat(dir, ".bare.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat st {};
    // Continuity before, the lock file proved, the journal's name stated.
    bool ok = continuity() && stat2(lock, dir, ".bare.lock") && ::fstatat(dir, "bare.json", &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok && load) {
      const int f = ::openat(dir, "bare.json", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      char buf[65537];
      ok = f >= 0 && stat2(f, dir, "bare.json") && ::read(f, buf, sizeof buf) > 0 && ::read(f, buf, sizeof buf) == 0 &&
           stat2(f, dir, "bare.json");
      if (f >= 0) ::close(f);
    }
    // The final name stated before the write; the file and its name stated before and after the
    // rename (an open descriptor stands in for the file); the lock file proved; continuity after.
    ok = ok && ::fstatat(dir, "bare.json", &st, AT_SYMLINK_NOFOLLOW) == 0 && stat2(lock, dir, "bare.json") &&
         stat2(lock, dir, "bare.json") && stat2(lock, dir, ".bare.lock") && continuity();
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return ok;
  }

 private:
  static bool stat2(int fd, int dir, const char* name) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::fstatat(dir, name, &b, AT_SYMLINK_NOFOLLOW) == 0;
  }
  bool continuity() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (!stat2(held_[i + 1], held_[i], names_[i].c_str())) return false;
    }
    std::vector<int> walk{::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    bool ok = walk.back() >= 0 && ::fstat(walk.back(), &st) == 0;
    for (size_t i = 0; ok && i < names_.size(); ++i) {
      walk.push_back(::openat(walk.back(), names_[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = walk.back() >= 0 && ::fstat(walk.back(), &st) == 0;
    }
    for (int fd : walk) {
      if (fd >= 0) ::close(fd);
    }
    return ok;
  }

  std::vector<int> held_;
  std::vector<std::string> names_;
};

// One admission's journal life against the same work of its journal operations, made bare, in
// the same directory: six atomic replacements of a record-sized file (temporary file, write, fsync,
// rename, directory fsync: the journal's durability steps; the life itself flushes one file
// fewer, as its last operation removes the journal) and six operations' bare extras above. Each
// round times a block of lives and a block of bare lives, in alternating order, and takes their
// ratio on the spot, so that a slow stretch of the disk weighs on both sides of one ratio; the
// median of the rounds' ratios is the figure. The replacements alone are timed too, for scale. On
// tmpfs the flushes cost next to nothing: what is left is the journal's own work.
struct LifeFigures {
  bench::Spread journal, bare, replacements, ratio;
};
constexpr double kBound = 1.25;

base::Result<LifeFigures> journalLifeRatio(const char* parent, int rounds, int lives) {
  BenchStore b(parent);
  if (!b.store) return std::unexpected(base::NewError(b.error));
  auto ctx = base::Background();
  const std::string dir = b.root + "/state";
  base::Result<base::fs::Fd> fd = base::fs::OpenDirAt(base::fs::kCwd, dir);
  if (!fd) return std::unexpected(fd.error());
  const std::string data = as::encodeSessionOperationRecord(record("resource-1", 'e')).value_or("{}");
  using clock = std::chrono::steady_clock;
  BareExtras extras(dir);
  if (!extras.ok()) return std::unexpected(base::NewError("bare extras: cannot open the directory's path"));
  auto timeLives = [&]() -> base::Result<double> {
    const auto t0 = clock::now();
    for (int i = 0; i < lives; ++i) {
      if (base::Error err = journalLife(*b.store, ctx, "resource-1")) return std::unexpected(err);
    }
    return std::chrono::duration<double, std::micro>(clock::now() - t0).count() / lives;
  };
  auto timeBare = [&](bool withExtras) -> base::Result<double> {
    const auto t0 = clock::now();
    for (int i = 0; i < lives * 6; ++i) {
      if (base::Error err = base::fs::WriteFileAtomic(fd->Get(), "bare.json", data, 0600)) {
        return std::unexpected(err);
      }
      if (withExtras && !extras.operation(i % 6 != 0)) return std::unexpected(base::NewError("bare extras failed"));
    }
    return std::chrono::duration<double, std::micro>(clock::now() - t0).count() / lives;
  };
  // One unmeasured round first: the directory's blocks and the code's pages are in place after it.
  if (auto warm = timeLives(); !warm) return std::unexpected(warm.error());
  if (auto warm = timeBare(true); !warm) return std::unexpected(warm.error());
  std::vector<double> journal, bare, replacements, ratio;
  for (int r = 0; r < rounds; ++r) {
    base::Result<double> j, w, plain;
    if (r % 2 == 0) {
      j = timeLives();
      w = timeBare(true);
      plain = timeBare(false);
    } else {
      plain = timeBare(false);
      w = timeBare(true);
      j = timeLives();
    }
    if (!j) return std::unexpected(j.error());
    if (!w) return std::unexpected(w.error());
    if (!plain) return std::unexpected(plain.error());
    journal.push_back(*j);
    bare.push_back(*w);
    replacements.push_back(*plain);
    ratio.push_back(*j / *w);
  }
  return LifeFigures{bench::SpreadOf(journal), bench::SpreadOf(bare), bench::SpreadOf(replacements),
                     bench::SpreadOf(ratio)};
}

int journalLives(int rounds, int lives) {
  bench::Bounds bounds;
  for (const char* parent : {"/var/tmp", "/dev/shm"}) {
    base::Result<LifeFigures> f = journalLifeRatio(parent, rounds, lives);
    if (!f) {
      std::printf("journal life in %s: %s\n", parent, f.error().Message().c_str());
      return 1;
    }
    std::printf("one admission's journal life in %s (%d interleaved rounds of %d):\n", parent, rounds, lives);
    std::printf("  journal, 6 store operations        %s us\n", bench::Show(f->journal, "%.1f").c_str());
    std::printf("  bare: 6 replacements and extras    %s us\n", bench::Show(f->bare, "%.1f").c_str());
    std::printf("  6 bare atomic replacements alone   %s us\n", bench::Show(f->replacements, "%.1f").c_str());
    std::printf("  per-round ratio journal / bare     %s\n", bench::Show(f->ratio, "%.2f").c_str());
    // On tmpfs the figure shows the journal's own work and is not bounded.
    if (std::string_view(parent) == "/var/tmp") {
      bounds.Check(std::string("journal life / bare life (") + parent + ") " + bench::Fixed(f->ratio.median),
                   f->ratio.median <= kBound, bench::Fixed(kBound, "<= %.2f"));
    }
  }
  return bounds.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return journalLives(15, 10);
}
