#include "base/fs_pinned.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "testsupport/temp_dir.h"

namespace base::fs {
namespace {

using ::testing::ElementsAre;

// Runs fn before every file operation while it lives; fn returns the errno to inject.
class Hook {
 public:
  explicit Hook(FaultHook fn) { SetFaultHook(std::move(fn)); }
  ~Hook() { SetFaultHook(nullptr); }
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

using Edge = WalkOptions::Edge;

WalkOptions Options(Edge edge, bool create) {
  WalkOptions o;
  o.edge = edge;
  o.create = create;
  o.mode = 0700;
  o.check_name = [](const std::string& path, const struct stat& st) -> Error {
    if (!S_ISDIR(st.st_mode)) return NewError("not a directory: " + path);
    return {};
  };
  o.describe = [](WalkStep step, const std::string& path, Error cause) {
    return Errorf("step %d at %s: %w", static_cast<int>(step), path, cause);
  };
  return o;
}

// Both ways of pinning an edge make what is missing with exactly the walk's mode, hold a
// descriptor per component, refuse a link where a directory should be (creating nothing
// behind it), and name the component that was refused for permission.
TEST(PinnedWalk, BothEdgeDisciplines) {
  for (Edge edge : {Edge::kOpen, Edge::kRechecked}) {
    SCOPED_TRACE(edge == Edge::kOpen ? "open" : "rechecked");
    testsupport::TempDir tmp;
    Umask mask(0277);  // new directories would lack the owner's write bit
    const std::string target = tmp.Join("a/b");
    auto walk = WalkPinned(target, tmp.path(), Options(edge, true));
    ASSERT_TRUE(walk) << walk.error().Message();
    EXPECT_EQ(ModeOf(tmp.Join("a")), 0700u);
    EXPECT_EQ(ModeOf(target), 0700u);
    ASSERT_EQ(walk->Edges().size(), 2u);
    EXPECT_EQ(walk->Edges()[1].path, target);
    EXPECT_TRUE(walk->Edges()[1].created);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_TRUE(SameFile(walk->FinalInfo(), st));
    auto final_st = Fstat(walk->Final());
    ASSERT_TRUE(final_st);
    EXPECT_TRUE(SameFile(*final_st, st));
    EXPECT_FALSE(walk->Close());
    EXPECT_EQ(walk->Final(), -1);

    // "a" becomes a link to a directory: the walk refuses it and makes nothing behind it.
    ASSERT_EQ(::rename(tmp.Join("a").c_str(), tmp.Join("real").c_str()), 0);
    ASSERT_EQ(::symlink(tmp.Join("real").c_str(), tmp.Join("a").c_str()), 0);
    auto linked = WalkPinned(tmp.Join("a/c"), tmp.path(), Options(edge, true));
    ASSERT_FALSE(linked);
    EXPECT_THAT(linked.error().Message(), ::testing::HasSubstr(tmp.Join("a")));
    EXPECT_NE(::access(tmp.Join("real/c").c_str(), F_OK), 0);

    // A component whose open is refused for permission is named.
    std::string denied;
    int opens = 0;
    Result<PinnedPath> refused = std::unexpected(Error());
    {
      Hook hook([&](std::string_view op) { return op == "open" && ++opens == 2 ? EACCES : 0; });
      refused = WalkPinned(tmp.Join("real/b"), tmp.path(), Options(edge, false), &denied);
    }
    ASSERT_FALSE(refused);
    EXPECT_EQ(denied, tmp.Join("real"));
  }
}

// The name of a lock file that keeps appearing and disappearing is given up after the attempts.
TEST(PinnedLockFile, NameThatKeepsChangingIsGivenUp) {
  int opens = 0;
  LockOpenOptions o;
  o.attempts = 3;
  o.open = [&](int flags, mode_t) -> Result<Fd> {
    ++opens;
    return std::unexpected(MakeSyscallError("open", (flags & O_CREAT) ? EEXIST : ENOENT));
  };
  o.describe = [](LockOpenStep step, Error) {
    return step == LockOpenStep::kChanged ? NewError("changed") : NewError("other");
  };
  auto got = OpenLockFile(-1, "l", o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "changed");
  EXPECT_EQ(opens, 6);

  testsupport::TempDir tmp;
  LockOpenOptions plain;
  auto made = OpenLockFile(tmp.fd(), "l", plain);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->created);
  auto again = OpenLockFile(tmp.fd(), "l", plain);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  plain.create = false;
  EXPECT_EQ(ErrnoOf(OpenLockFile(tmp.fd(), "missing", plain).error()), ENOENT);
}

// What a failed write does after its failure, by the options the faces use.
TEST(PinnedReplace, CleanUpOrder) {
  using Sync = ReplaceOptions::CleanupSync;
  struct Case {
    bool close_before_rename;
    Sync sync;
    std::vector<std::string> after;  // the operations after the failed write
  } cases[] = {
      {true, Sync::kNever, {"close", "unlink"}},
      {true, Sync::kAlways, {"close", "unlink", "fsync"}},
      {false, Sync::kUnlessGone, {"unlink", "fsync", "close"}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir tmp;
    tmp.WriteFile("f", "old", 0600);
    ReplaceOptions o;
    o.temp_name = [] { return Result<std::string>(".f.tmp"); };
    o.close_before_rename = c.close_before_rename;
    o.sync_after_cleanup = c.sync;
    std::vector<std::string> ops;
    Error err;
    {
      Hook hook([&](std::string_view op) {
        ops.emplace_back(op);
        return op == "write" ? EIO : 0;
      });
      err = ReplaceFileAt(tmp.fd(), "f", "new", o);
    }
    EXPECT_EQ(ErrnoOf(err), EIO);
    auto write = std::find(ops.begin(), ops.end(), "write");
    ASSERT_NE(write, ops.end());
    EXPECT_EQ(std::vector<std::string>(write + 1, ops.end()), c.after);
    EXPECT_EQ(*ReadFileAt(tmp.fd(), "f", 16), "old");
    EXPECT_NE(::access(tmp.Join(".f.tmp").c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace base::fs
