#include "connector/pinnedfs/pinnedfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/exec.h"
#include "base/fs.h"
#include "testsupport/as_nobody.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace connector::pinnedfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs fn before every file operation of base::fs while it lives; fn returns the errno to
// inject (0 for none).
class FsHook {
 public:
  explicit FsHook(std::function<int(std::string_view)> fn) {
    base::fs::SetFaultHook(std::move(fn));
  }
  ~FsHook() { base::fs::SetFaultHook(nullptr); }
};

class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

int OpenFdCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

std::unique_ptr<Directory> MustPin(const std::string& path) {
  auto dir = EnsurePrivate(path, 0700);
  EXPECT_TRUE(dir) << dir.error().Message();
  return dir ? std::move(*dir) : nullptr;
}

TEST(PinnedDirectory, EnsureCreatesPrivateComponentsWhateverTheUmask) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("a/b/c");
  Umask mask(0277);  // mkdir alone would give 0500

  std::vector<std::string> ops;
  auto dir = [&] {
    FsHook hook([&](std::string_view op) {
      ops.emplace_back(op);
      return 0;
    });
    return EnsurePrivate(path + "/", 0700);
  }();
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ((*dir)->Path(), path);
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(tmp.Join(p)), 0700u) << p;
  // Three components created, each with its mode set on its own descriptor; the parent of
  // every component (existing ones too) flushed.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "mkdir"), 3);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "chmod"), 3);
  size_t depth = std::count(path.begin(), path.end(), '/');
  EXPECT_EQ(static_cast<size_t>(std::count(ops.begin(), ops.end(), "fsync")), depth);

  // The same path again creates nothing; a relative path resolves against the working directory.
  EXPECT_TRUE(EnsurePrivate(path, 0700));
  EXPECT_TRUE(OpenPrivate(path, 0700));
}

TEST(PinnedDirectory, RefusesPathsAndModes) {
  testsupport::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp.Join("open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(tmp.Join("wide").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), tmp.Join("link").c_str()), 0);
  tmp.WriteFile("file", "x");

  struct Case {
    std::string path;
    mode_t mode;
    bool create;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  ", 0700, true, "directory path is empty"},
      {tmp.Join("x"), 0750, true, "private directory mode 0750 grants group or other access"},
      {tmp.Join("x"), 0701, false, "private directory mode 0701 grants group or other access"},
      {tmp.Join("missing/x"), 0700, false,
       "inspect directory component " + tmp.Join("missing") +
           ": lstat missing: no such file or directory"},
      {tmp.Join("link"), 0700, false,
       "directory component " + tmp.Join("link") + " must not be a symlink"},
      {tmp.Join("file/x"), 0700, true,
       "path component " + tmp.Join("file") + " is not a directory"},
      // The text ExplainUnsafeDirectory parses.
      {tmp.Join("open/x"), 0700, true,
       "directory component " + tmp.Join("open") + " has unsafe mode 0777"},
      {tmp.Join("wide"), 0700, false,
       "directory " + tmp.Join("wide") + " has mode 0755, want 0700"},
  };
  for (const Case& c : cases) {
    auto dir = c.create ? EnsurePrivate(c.path, c.mode) : OpenPrivate(c.path, c.mode);
    ASSERT_FALSE(dir) << c.path;
    EXPECT_EQ(dir.error().Message(), c.want);
  }
  EXPECT_FALSE(Exists(tmp.Join("open/x")));
  EXPECT_FALSE(Exists(tmp.Join("missing")));
}

TEST(PinnedDirectory, AncestorBehindALinkIsResolvedOnce) {
  // The home of an image-based desktop: /home is a link into /var.
  testsupport::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Join("var").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("var/home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("var/home", tmp.Join("home").c_str()), 0);
  auto dir = EnsurePrivate(tmp.Join("home/u/.local/state/zarn"), 0700);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ((*dir)->Path(), tmp.Join("var/home/u/.local/state/zarn"));
  EXPECT_FALSE((*dir)->ValidateCurrent());
  auto again = OpenPrivate(tmp.Join("home/u/.local/state/zarn"), 0700);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Path(), (*dir)->Path());
}

TEST(PinnedDirectory, FinalDirectoryOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  testsupport::TempDir tmp;
  std::string path = tmp.Join("theirs");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // The trust rule of every component refuses it before the final directory's owner rule.
  auto dir = OpenPrivate(path, 0700);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "directory component " + path + " owner uid is 65534, want root or effective uid 0");
  // So does a pinned directory handed over afterwards.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  auto pinned = OpenPrivate(path, 0700);
  ASSERT_TRUE(pinned);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ((*pinned)->ValidateCurrent().Message(),
            "directory component " + path + " owner uid is 65534, want root or effective uid 0");
}

TEST(PinnedDirectory, SwappedComponentIsRetriedThenRefused) {
  testsupport::TempDir tmp;
  std::string a = tmp.Join("a");
  ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
  // Before the handle open of "a", put another directory under its name.
  auto swap = [&] {
    static int n = 0;
    std::string old = a + ".old" + std::to_string(n++);
    EXPECT_EQ(::rename(a.c_str(), old.c_str()), 0);
    EXPECT_EQ(::mkdir(a.c_str(), 0700), 0);
  };
  {
    int opens = 0;
    FsHook hook([&](std::string_view op) {
      // The first open is the anchor "/", then one per component down to "a".
      if (op == "open" && ++opens == 1 + static_cast<int>(std::count(a.begin(), a.end(), '/'))) {
        swap();
      }
      return 0;
    });
    auto dir = OpenPrivate(a, 0700);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_FALSE((*dir)->ValidateCurrent());
  }
  {
    // Every handle open after the anchor's finds "a" swapped since its lstat.
    int opens = 0;
    FsHook hook([&](std::string_view op) {
      if (op == "open" && ++opens > 1) swap();
      return 0;
    });
    auto dir = OpenPrivate(a, 0700);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(),
              "directory component " + a + " changed during 16 open attempts");
  }
}

TEST(PinnedDirectory, ReplacedComponentFailsEveryOperation) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("a/state"));
  ASSERT_TRUE(dir);
  tmp.WriteFile("a/state/f", "x", 0600);
  auto fd = dir->OpenFile("f", O_RDONLY, 0);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::rename(tmp.Join("a").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a/state").c_str(), 0700), 0);
  std::string want = "directory component " + tmp.Join("a") + " was replaced while pinned";
  EXPECT_EQ(dir->ValidateCurrent().Message(), want);
  EXPECT_EQ(dir->OpenFile("f", O_RDONLY, 0).error().Message(), want);
  EXPECT_EQ(dir->Sync().Message(), want);
  // A file check that skips its leading proof still ends with one: the file and its entry agree
  // through the held handle, yet the directory is no longer at its path.
  for (bool just_proven : {false, true}) {
    auto st = just_proven
                  ? ValidateRegularFile(kJustProven, dir.get(), "f", fd->Get(), "state", 0600)
                  : ValidateRegularFile(dir.get(), "f", fd->Get(), "state", 0600);
    ASSERT_FALSE(st) << just_proven;
    EXPECT_EQ(st.error().Message(), want) << just_proven;
  }

  // A pinned directory re-moded afterwards fails its final check.
  auto fresh = MustPin(tmp.Join("b"));
  ASSERT_EQ(::chmod(tmp.Join("b").c_str(), 0750), 0);
  EXPECT_EQ(fresh->Lstat("x").error().Message(),
            "directory " + tmp.Join("b") + " has mode 0750, want 0700");

  EXPECT_FALSE(dir->Close());
  EXPECT_FALSE(dir->Close());
  EXPECT_EQ(dir->ValidateCurrent().Message(), "pinned directory is closed");
  EXPECT_EQ(dir->OpenFile(kJustProven, "f", O_RDONLY, 0).error().Message(),
            "pinned directory is closed");
  EXPECT_EQ(dir->Sync(kJustProven).Message(), "pinned directory is closed");
  EXPECT_EQ(
      ValidateRegularFile(kJustProven, dir.get(), "f", fd->Get(), "state", 0600).error().Message(),
      "pinned directory is closed");
}

TEST(PinnedDirectory, CreatedComponentWhoseModeCannotBeSetIsRemoved) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("new");
  {
    FsHook hook([](std::string_view op) { return op == "chmod" ? EIO : 0; });
    auto dir = EnsurePrivate(path, 0700);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(),
              "set directory component permissions: fchmod: input/output error");
  }
  EXPECT_FALSE(Exists(path));
  {
    FsHook hook([](std::string_view op) { return op == "chmod" || op == "unlink" ? EIO : 0; });
    auto dir = EnsurePrivate(path, 0700);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Message(),
              "set directory component permissions: fchmod: input/output error\n"
              "remove after permission failure for directory component " +
                  path + ": rmdir new: input/output error");
  }
  EXPECT_TRUE(Exists(path));
}

TEST(PinnedDirectory, OperationsOnTheFinalDirectory) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("d"));
  ASSERT_TRUE(dir);
  for (const char* n : {"c", "a", "b"}) tmp.WriteFile(std::string("d/") + n, "x");
  EXPECT_THAT(*dir->ReadDirNames(3), ElementsAre("a", "b", "c"));
  ASSERT_EQ(::symlink("a", tmp.Join("d/link").c_str()), 0);
  EXPECT_EQ(dir->ReadDirNames(3).error().Message(),
            "pinned directory contains more than 3 entries");
  EXPECT_EQ(dir->ReadDirNames(0).error().Message(), "directory entry limit must be positive");

  EXPECT_EQ(*dir->Readlink("link"), "a");
  EXPECT_TRUE(S_ISLNK(dir->Lstat("link")->st_mode));
  EXPECT_FALSE(dir->OpenFile("link", O_RDONLY, 0));  // never followed
  // Names never leave the final directory.
  for (const char* name : {"", ".", "..", "../d/a", "sub/x"}) {
    auto opened = dir->OpenFile(name, O_RDONLY, 0);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(base::Is(opened.error(), base::ErrInvalid)) << name;
    EXPECT_TRUE(base::Is(dir->Remove(name), base::ErrInvalid)) << name;
    EXPECT_TRUE(base::Is(dir->Rename("a", name), base::ErrInvalid)) << name;
  }
  EXPECT_FALSE(dir->Rename("a", "z"));
  ASSERT_EQ(::mkdir(tmp.Join("d/sub").c_str(), 0700), 0);
  EXPECT_FALSE(dir->Remove("sub"));
  EXPECT_FALSE(dir->Remove("z"));
  EXPECT_EQ(base::ErrnoOf(dir->Remove("z")), ENOENT);
  EXPECT_FALSE(dir->Sync());
  EXPECT_THAT(*dir->ReadDirNames(10), ElementsAre("b", "c", "link"));
  EXPECT_FALSE(dir->RequireOwnedNamespace());
}

TEST(PinnedDirectory, ValidateRegularFile) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("d"));
  ASSERT_TRUE(dir);
  std::string f = tmp.WriteFile("d/f", "x", 0600);
  auto fd = dir->OpenFile("f", O_RDONLY, 0);
  ASSERT_TRUE(fd);
  auto check = [&](std::string_view name = "f", mode_t mode = 0600) {
    auto st = ValidateRegularFile(dir.get(), name, fd->Get(), "state", mode);
    return st ? std::string() : st.error().Message();
  };
  EXPECT_EQ(check(), "");
  EXPECT_EQ(check("f", 0644), "state mode is 0600, want 0644");
  EXPECT_EQ(ValidateRegularFile(nullptr, "f", fd->Get(), "state", 0600).error().Message(),
            "state is not open");

  ASSERT_EQ(::link(f.c_str(), tmp.Join("d/g").c_str()), 0);
  EXPECT_EQ(check(), "state link count is 2, want 1");
  EXPECT_EQ(check("g"), "state link count is 2, want 1");
  ASSERT_EQ(::unlink(tmp.Join("d/g").c_str()), 0);

  ASSERT_EQ(::symlink("f", tmp.Join("d/s").c_str()), 0);
  EXPECT_EQ(check("s"), "state entry must be a non-symlink regular file");

  // Moved away (still one link) and another file put under its name.
  ASSERT_EQ(::rename(f.c_str(), tmp.Join("d/old").c_str()), 0);
  tmp.WriteFile("d/f", "y", 0600);
  EXPECT_EQ(check(), "state descriptor no longer matches its namespace entry");
}

// ---- lock files

constexpr char kLock[] = ".lock";
constexpr char kLabel[] = "test lock";

base::Result<std::unique_ptr<FileLock>> Acquire(const base::Context& ctx, const Directory* dir,
                                                bool shared, base::Clock& clock) {
  return acquireFileLock(ctx, dir, kLock, kLabel, 0600, true, shared, clock);
}

// Acquires in a task of its own; the result arrives when the lock is had or the wait ends.
struct Waiter {
  std::thread thread;
  std::atomic<bool> done{false};
  base::Result<std::unique_ptr<FileLock>> result = std::unexpected(base::Error());

  void Start(const base::Context& ctx, const Directory* dir, bool shared, base::Clock& clock) {
    thread = std::thread([this, ctx, dir, shared, &clock] {
      result = Acquire(ctx, dir, shared, clock);
      done = true;
    });
  }
  ~Waiter() {
    if (thread.joinable()) thread.join();
  }
};

TEST(PinnedFileLock, ExclusiveWaitsForSharedHolders) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("d"));
  ASSERT_TRUE(dir);
  testsupport::FakeClock clock;
  auto ctx = base::Background();

  auto first = Acquire(ctx, dir.get(), true, clock);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(ModeOf(tmp.Join("d/.lock")), 0600u);
  auto second = Acquire(ctx, dir.get(), true, clock);
  ASSERT_TRUE(second) << second.error().Message();

  Waiter exclusive;
  exclusive.Start(ctx, dir.get(), false, clock);
  ASSERT_TRUE(clock.BlockUntil(1));
  EXPECT_FALSE((*first)->Close());
  clock.Advance(base::kMillisecond * 25);
  ASSERT_TRUE(clock.BlockUntil(1));  // tried again, still held by the second
  EXPECT_FALSE(exclusive.done);
  EXPECT_FALSE((*second)->Close());
  clock.Advance(base::kMillisecond * 25);
  exclusive.thread.join();
  ASSERT_TRUE(exclusive.result) << exclusive.result.error().Message();
  EXPECT_FALSE((*exclusive.result)->ValidateCurrent());

  // A held exclusive lock keeps a shared request waiting until its context ends; the request
  // then holds no descriptor.
  int fds = OpenFdCount();
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  Waiter shared;
  shared.Start(wait_ctx, dir.get(), true, clock);
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  shared.thread.join();
  ASSERT_FALSE(shared.result);
  EXPECT_TRUE(base::Is(shared.result.error(), base::ErrCanceled));
  EXPECT_EQ(OpenFdCount(), fds);

  EXPECT_FALSE((*exclusive.result)->Close());
  EXPECT_FALSE((*exclusive.result)->Close());
  EXPECT_EQ((*exclusive.result)->ValidateCurrent().Message(), "pinned file lock is closed");
  EXPECT_TRUE(Exists(tmp.Join("d/.lock")));  // the lock file stays
}

// Inside a span the caller proves at both ends, steps work through the held handles and prove
// nothing: a moved directory is left to the span's closing proof, while a file or lock file
// swapped under its name is still caught by the step that compares it.
TEST(PinnedFileLock, StepsInsideAProvenSpanLeaveTheDirectoryToItsProofs) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("a/d"));
  ASSERT_TRUE(dir);
  auto ctx = base::Background();
  testsupport::FakeClock clock;
  std::string f = tmp.WriteFile("a/d/f", "x", 0600);
  auto fd = dir->OpenFile("f", O_RDONLY, 0);
  ASSERT_TRUE(fd);
  auto held = acquireFileLock(kWithinProvenSpan, ctx, dir.get(), kLock, kLabel, 0600, true, false, clock);
  ASSERT_TRUE(held) << held.error().Message();

  ASSERT_EQ(::rename(tmp.Join("a").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a/d").c_str(), 0700), 0);
  EXPECT_TRUE(dir->Lstat(kWithinProvenSpan, "f"));
  EXPECT_TRUE(ValidateRegularFile(kWithinProvenSpan, dir.get(), "f", fd->Get(), "state", 0600));
  EXPECT_FALSE((*held)->ValidateCurrent(kWithinProvenSpan));
  EXPECT_EQ(dir->ValidateCurrent().Message(),
            "directory component " + tmp.Join("a") + " was replaced while pinned");

  ASSERT_EQ(::rename(tmp.Join("moved/d/f").c_str(), tmp.Join("moved/d/old").c_str()), 0);
  tmp.WriteFile("moved/d/f", "y", 0600);
  EXPECT_EQ(ValidateRegularFile(kWithinProvenSpan, dir.get(), "f", fd->Get(), "state", 0600)
                .error()
                .Message(),
            "state descriptor no longer matches its namespace entry");
  ASSERT_EQ(::rename(tmp.Join("moved/d/.lock").c_str(), tmp.Join("moved/d/old.lock").c_str()), 0);
  tmp.WriteFile("moved/d/.lock", "", 0600);
  EXPECT_EQ((*held)->ValidateCurrent(kWithinProvenSpan).Message(),
            "test lock descriptor no longer matches its namespace entry");
  ASSERT_EQ(::unlink(tmp.Join("moved/d/.lock").c_str()), 0);
  ASSERT_EQ(::rename(tmp.Join("moved/d/old.lock").c_str(), tmp.Join("moved/d/.lock").c_str()), 0);

  // Closing releases the lock (flock belongs to the open file: another descriptor stands for
  // another holder).
  int other = ::open(tmp.Join("moved/d/.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE((*held)->Close(kWithinProvenSpan));
  EXPECT_FALSE((*held)->Close(kWithinProvenSpan));
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

TEST(PinnedFileLock, RefusesLockFilesItMustNotTrust) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("d"));
  ASSERT_TRUE(dir);
  auto ctx = base::Background();
  testsupport::FakeClock clock;

  ASSERT_EQ(::symlink("target", tmp.Join("d/.lock").c_str()), 0);
  auto link = Acquire(ctx, dir.get(), false, clock);
  ASSERT_FALSE(link);
  EXPECT_EQ(base::ErrnoOf(link.error()), ELOOP);
  EXPECT_FALSE(Exists(tmp.Join("d/target")));
  ASSERT_EQ(::unlink(tmp.Join("d/.lock").c_str()), 0);

  tmp.WriteFile("d/.lock", "", 0644);
  auto wide = Acquire(ctx, dir.get(), false, clock);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "test lock mode is 0644, want 0600");
  EXPECT_EQ(ModeOf(tmp.Join("d/.lock")), 0644u);  // not repaired

  // Without creation a missing lock file is the open error.
  ASSERT_EQ(::unlink(tmp.Join("d/.lock").c_str()), 0);
  auto missing = acquireFileLock(ctx, dir.get(), kLock, kLabel, 0600, false, false, clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(
      acquireFileLock(ctx, nullptr, kLock, kLabel, 0600, true, false, clock).error().Message(),
      "pinned file-lock namespace is nil");
}

TEST(PinnedFileLock, CreatedFileWhoseModeCannotBeSetIsRemovedUnlessReplaced) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("d"));
  ASSERT_TRUE(dir);
  auto ctx = base::Background();
  testsupport::FakeClock clock;
  std::string lock = tmp.Join("d/.lock");
  {
    FsHook hook([](std::string_view op) { return op == "chmod" ? EIO : 0; });
    auto held = Acquire(ctx, dir.get(), false, clock);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().Message(), "set test lock permissions: fchmod: input/output error");
  }
  EXPECT_FALSE(Exists(lock));
  {
    FsHook hook([&](std::string_view op) {
      if (op != "chmod") return 0;
      // Another process puts its own file under the name first.
      std::string other = lock + ".other";
      EXPECT_EQ(::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
      EXPECT_EQ(::rename(other.c_str(), lock.c_str()), 0);
      return EIO;
    });
    auto held = Acquire(ctx, dir.get(), false, clock);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().Message(),
              "set test lock permissions: fchmod: input/output error\n"
              "test lock entry changed before cleanup; preserving replacement");
  }
  EXPECT_TRUE(Exists(lock));
  // The replacement is a good lock file.
  EXPECT_TRUE(Acquire(ctx, dir.get(), false, clock));
}

// The other side of the two-process case: acquires the lock named by the environment, waiting
// as long as the environment says, and reports on standard output. Skipped unless started by
// CrossProcess.
TEST(PinnedFileLockChild, Acquire) {
  const char* spec = std::getenv("ZARN_PINNEDFS_TEST_LOCK");
  if (spec == nullptr) GTEST_SKIP() << "run by PinnedFileLock.CrossProcess";
  std::string_view s = spec;
  bool shared = s.substr(0, 1) == "s";
  auto dir = OpenPrivate(s.substr(2), 0700);
  ASSERT_TRUE(dir);
  const char* wait = std::getenv("ZARN_PINNEDFS_TEST_WAIT_MS");
  ASSERT_NE(wait, nullptr);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * std::stoll(wait));
  auto held = Acquire(ctx, dir->get(), shared, base::RealClock());
  std::printf("%s\n", held ? "acquired" : held.error().Message().c_str());
  std::fflush(stdout);
}

// A lock that is free is taken at once, but a busy machine may keep the child from its core for
// longer than a wait that only has to end while the lock is held: the child that should get the
// lock is given patience, the one that should not a short wait.
std::string RunChild(const std::string& dir, bool shared, base::Duration wait) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(n, 0);
  self[n > 0 ? n : 0] = '\0';
  base::exec::Cmd cmd{
      .path = self,
      .args = {self, "--gtest_filter=PinnedFileLockChild.Acquire"},
      .env = std::vector<std::string>{
          std::string("ZARN_PINNEDFS_TEST_LOCK=") + (shared ? "s" : "x") + ":" + dir,
          "ZARN_PINNEDFS_TEST_WAIT_MS=" + std::to_string(wait.Milliseconds())}};
  auto out = base::exec::Output(base::Background(), cmd);
  EXPECT_TRUE(out);
  if (!out) return "";
  std::string_view text = out->out;
  for (std::string_view want : {"acquired", "context deadline exceeded"}) {
    if (text.find(want) != std::string_view::npos) return std::string(want);
  }
  return out->out;
}

TEST(PinnedFileLock, CrossProcess) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("d"));
  ASSERT_TRUE(dir);
  auto ctx = base::Background();
  auto shared = Acquire(ctx, dir.get(), true, base::RealClock());
  ASSERT_TRUE(shared);
  constexpr base::Duration kPatience = base::kSecond * 60, kShort = base::kMillisecond * 100;
  EXPECT_EQ(RunChild(dir->Path(), true, kPatience), "acquired");
  EXPECT_EQ(RunChild(dir->Path(), false, kShort), "context deadline exceeded");
  EXPECT_FALSE((*shared)->Close());
  EXPECT_EQ(RunChild(dir->Path(), false, kPatience), "acquired");
}

// ---- crash points and other users

void RemoveTree(const std::string& path) {
  testsupport::TempDir scratch;  // reuses its removal: move the tree under it
  ::rename(path.c_str(), scratch.Join("gone").c_str());
}

TEST(PinnedDirectory, EveryCrashPointOfACreationRecovers) {
  testsupport::TempDir tmp;
  Umask mask(022);
  const std::string path = tmp.Join("a/b");
  auto setup = [&] { RemoveTree(tmp.Join("a")); };
  auto action = [&] { (void)EnsurePrivate(path, 0700); };
  testsupport::SweepCrashPoints(setup, action, [&](size_t point, std::string_view op) {
    auto dir = EnsurePrivate(path, 0700);
    ASSERT_TRUE(dir) << point << " " << op << ": " << dir.error().Message();
    for (const char* p : {"a", "a/b"}) EXPECT_EQ(ModeOf(tmp.Join(p)), 0700u) << point;
  });
}

TEST(PinnedFileLock, EveryCrashPointOfALockFileCreationRecovers) {
  testsupport::TempDir tmp;
  Umask mask(022);
  auto dir = MustPin(tmp.Join("d"));
  ASSERT_TRUE(dir);
  testsupport::FakeClock clock;
  auto setup = [&] { ::unlink(tmp.Join("d/.lock").c_str()); };
  auto action = [&] { (void)Acquire(base::Background(), dir.get(), false, clock); };
  testsupport::SweepCrashPoints(setup, action, [&](size_t point, std::string_view op) {
    auto held = Acquire(base::Background(), dir.get(), false, clock);
    ASSERT_TRUE(held) << point << " " << op << ": " << held.error().Message();
    EXPECT_FALSE((*held)->Close());
  });
}

// A directory this user may pass through but not open (a 0711 directory of root) is examined by
// lstat only and the walk resumes below it; when the denied directory is the target itself, the
// first failure stands.
TEST(PinnedDirectory, ReanchorsBelowADeniedComponent) {
  if (!testsupport::InNobodyChild()) {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to run a child at uid 65534";
    testsupport::TempDir tmp("zarn-band");
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.Join("denied").c_str(), 0711), 0);
    ASSERT_EQ(::chmod(tmp.Join("denied").c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(tmp.Join("denied/state").c_str(), 0700), 0);
    ASSERT_EQ(::chown(tmp.Join("denied/state").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkdir(tmp.Join("denied/open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(tmp.Join("denied/open").c_str(), 0777), 0);
    EXPECT_TRUE(testsupport::RunCurrentTestAsNobody({{"TREE", tmp.path()}}));
    return;
  }
  std::string tree = *testsupport::NobodyEnv("TREE");
  auto dir = EnsurePrivate(tree + "/denied/state/sub", 0700);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_FALSE((*dir)->ValidateCurrent());
  EXPECT_EQ(ModeOf(tree + "/denied/state/sub"), 0700u);

  auto denied = OpenPrivate(tree + "/denied", 0700);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(),
            "open directory component " + tree + "/denied: open denied: permission denied");
  // A band component that others may write gives no anchor: the first failure stands.
  auto open = OpenPrivate(tree + "/denied/open/x", 0700);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(),
            "open directory component " + tree + "/denied: open denied: permission denied");
}

}  // namespace
}  // namespace connector::pinnedfs
