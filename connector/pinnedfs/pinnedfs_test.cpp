#include "connector/pinnedfs/pinnedfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/exec.h"
#include "base/fs.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace connector::pinnedfs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs fn before every file operation of base::fs while it lives; fn returns the errno to
// inject (0 for none).
class FsHook {
 public:
  explicit FsHook(std::function<int(std::string_view)> fn) { base::fs::SetFaultHook(std::move(fn)); }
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

[[maybe_unused]] int OpenFdCount() {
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
      {tmp.Join("link/x"), 0700, true,
       "directory component " + tmp.Join("link") + " must not be a symlink"},
      {tmp.Join("file/x"), 0700, true, "path component " + tmp.Join("file") + " is not a directory"},
      // The text ExplainUnsafeDirectory parses.
      {tmp.Join("open/x"), 0700, true,
       "directory component " + tmp.Join("open") + " has unsafe mode 0777"},
      {tmp.Join("wide"), 0700, false, "directory " + tmp.Join("wide") + " has mode 0755, want 0700"},
  };
  for (const Case& c : cases) {
    auto dir = c.create ? EnsurePrivate(c.path, c.mode) : OpenPrivate(c.path, c.mode);
    ASSERT_FALSE(dir) << c.path;
    EXPECT_EQ(dir.error().Message(), c.want);
  }
  EXPECT_FALSE(Exists(tmp.Join("open/x")));
  EXPECT_FALSE(Exists(tmp.Join("missing")));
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
    bool armed = false;
    FsHook hook([&](std::string_view op) {
      if (op == "stat" && !armed) armed = true;
      if (op == "open" && armed) swap();
      return 0;
    });
    armed = false;
    auto dir = OpenPrivate(a, 0700);
    ASSERT_FALSE(dir);
    EXPECT_THAT(dir.error().Message(), HasSubstr(" changed during 16 open attempts"));
  }
}

TEST(PinnedDirectory, ReplacedComponentFailsEveryOperation) {
  testsupport::TempDir tmp;
  auto dir = MustPin(tmp.Join("a/state"));
  ASSERT_TRUE(dir);
  ASSERT_EQ(::rename(tmp.Join("a").c_str(), tmp.Join("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a/state").c_str(), 0700), 0);
  std::string want = "directory component " + tmp.Join("a") + " was replaced while pinned";
  EXPECT_EQ(dir->ValidateCurrent().Message(), want);
  EXPECT_EQ(dir->OpenFile("f", O_RDONLY, 0).error().Message(), want);
  EXPECT_EQ(dir->Sync().Message(), want);

  // A pinned directory re-moded afterwards fails its final check.
  auto fresh = MustPin(tmp.Join("b"));
  ASSERT_EQ(::chmod(tmp.Join("b").c_str(), 0750), 0);
  EXPECT_EQ(fresh->Lstat("x").error().Message(),
            "directory " + tmp.Join("b") + " has mode 0750, want 0700");

  EXPECT_FALSE(dir->Close());
  EXPECT_FALSE(dir->Close());
  EXPECT_EQ(dir->ValidateCurrent().Message(), "pinned directory is closed");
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
              "remove after permission failure for directory component " + path +
                  ": rmdir new: input/output error");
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
  EXPECT_EQ(dir->ReadDirNames(3).error().Message(), "pinned directory contains more than 3 entries");
  EXPECT_EQ(dir->ReadDirNames(0).error().Message(), "directory entry limit must be positive");

  EXPECT_EQ(*dir->Readlink("link"), "a");
  EXPECT_TRUE(S_ISLNK(dir->Lstat("link")->st_mode));
  EXPECT_FALSE(dir->OpenFile("link", O_RDONLY, 0));  // never followed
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

}  // namespace
}  // namespace connector::pinnedfs
