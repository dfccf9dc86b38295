/*
 * Runs the file operations against real temporary directories and checks contents, modes, errors
 * and leftovers. Failures are injected through SetFaultHook, whose hook gets the name of an
 * operation and returns the errno it should fail with, or 0 to let it run. A hook stays set until
 * it is replaced, so each test that sets one clears it before it ends. Locks are tested against
 * forked children, which open the lock file for themselves.
 */
#include "base/fs.h"

#include "base/context.h"
#include "testsupport/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace base::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

// A temporary directory with what these tests read back from it.
class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("zarn-fs") {}
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    auto entries = ReadDir(fd());
    for (const DirEntry& e : *entries) names.push_back(e.name);
    return names;
  }
  std::string Read(std::string_view name) const { return *ReadFileAt(fd(), name, 1 << 20); }
};

// Fails the Nth file operation (1-based) with EIO, and counts all of them.
class FailNth {
 public:
  explicit FailNth(int n) {
    // The operation is recorded before the count is compared, so n = 1 fails the first one. With n
    // = 0 nothing fails, as the count is at least 1 by then, and the object only records.
    SetFaultHook([this, n](std::string_view op) {
      ops_.emplace_back(op);
      return static_cast<int>(ops_.size()) == n ? EIO : 0;
    });
  }
  ~FailNth() { SetFaultHook(nullptr); }
  const std::vector<std::string>& ops() const { return ops_; }

 private:
  std::vector<std::string> ops_;
};

TEST(Fs, NoFollowRefusesSymlinks) {
  TempDir d;
  ASSERT_FALSE(WriteFileAtomic(d.fd(), "real", "secret", 0600));
  ASSERT_EQ(::symlinkat("real", d.fd(), "link"), 0);

  auto opened = OpenAt(d.fd(), "link", O_RDONLY);
  ASSERT_FALSE(opened);
  EXPECT_EQ(ErrnoOf(opened.error()), ELOOP);
  EXPECT_EQ(opened.error().Message(), "open link: too many levels of symbolic links");
  EXPECT_FALSE(ReadFileAt(d.fd(), "link", 100));
  EXPECT_EQ(*ReadFileAt(d.fd(), "link", 100, Follow::kYes), "secret");

  auto st = StatAt(d.fd(), "link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_TRUE(S_ISREG(StatAt(d.fd(), "link", Follow::kYes)->st_mode));
  EXPECT_THAT(*ReadDir(d.fd()), ElementsAre(Field(&DirEntry::name, "link"),
                                            Field(&DirEntry::name, "real")));
  EXPECT_EQ((*ReadDir(d.fd()))[0].type, S_IFLNK);
  EXPECT_EQ(ReadDir(d.fd(), 1)->size(), 1u);

  EXPECT_EQ(*ReadlinkAt(d.fd(), "link"), "real");
  std::string long_target(300, 'x');
  ASSERT_EQ(::symlinkat(long_target.c_str(), d.fd(), "long"), 0);
  EXPECT_EQ(*ReadlinkAt(d.fd(), "long"), long_target);
  auto not_link = ReadlinkAt(d.fd(), "real");
  ASSERT_FALSE(not_link);
  EXPECT_EQ(not_link.error().Message(), "readlink real: invalid argument");
  FailNth fail(1);
  EXPECT_EQ(ErrnoOf(ReadlinkAt(d.fd(), "link").error()), EIO);
  EXPECT_THAT(fail.ops(), ElementsAre("readlink"));
}

TEST(Fs, BoundedReads) {
  TempDir d;
  ASSERT_FALSE(WriteFileAtomic(d.fd(), "f", "0123456789", 0600));
  EXPECT_EQ(*ReadFileAt(d.fd(), "f", 10), "0123456789");
  // One byte below the size is an error, not a shortened result; the exact size above passes.
  auto over = ReadFileAt(d.fd(), "f", 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrTooLarge));
  EXPECT_EQ(over.error().Message(), "read f: size limit exceeded");

  // A source without end, and one that does not report its size, stop at the cap.
  auto zero = ReadFileAt(kCwd, "/dev/zero", 100000, Follow::kYes);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), ErrTooLarge));

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]), w(p[1]);
  ASSERT_FALSE(WriteAll(w.Get(), "abcdef"));
  // With the write end closed the reader meets the end of the data after 6 bytes, exactly the cap;
  // left open, a read past them would wait forever.
  ASSERT_FALSE(w.Close());
  auto piped = ReadAll(r.Get(), 6);
  ASSERT_TRUE(piped);
  EXPECT_EQ(*piped, "abcdef");

  // A regular file of several read chunks lands in storage of its own size, not in storage
  // grown by doubling (whose every step copies into fresh pages).
  const std::string big(600 * 1024 + 7, 'x');
  ASSERT_FALSE(WriteFileAtomic(d.fd(), "big", big, 0600));
  auto whole = ReadFileAt(d.fd(), "big", big.size());
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, big);
  // The file has 614,407 bytes, and the capacity may exceed that by one; the next power of two
  // would be 1,048,576.
  EXPECT_LE(whole->capacity(), big.size() + 1);
}

TEST(Fs, AtomicWriteSetsModeOnDescriptor) {
  TempDir d;
  // Under this mask a file created with 0644 would end up with 0600, so the 0644 found below must
  // come from setting the mode on the descriptor. The old mask is put back before the first
  // assertion, which could leave the test early.
  mode_t old_mask = ::umask(077);
  Error err = WriteFileAtomic(d.path() + "/f", "x", 0644);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(StatAt(d.fd(), "f")->st_mode & 07777, 0644u);
  EXPECT_TRUE(Is(WriteFileAtomic(d.fd(), "../f", "x", 0600), ErrInvalid));
  EXPECT_THAT(d.Names(), ElementsAre("f"));
}

// A failure at any step of the replacement leaves the old contents or the new ones, and never
// a temporary file.
TEST(Fs, AtomicWriteFailureAtEachStep) {
  for (bool had_old : {true, false}) {
    int steps;
    {
      TempDir d;
      // A run without a failure counts the steps, here 7, so the loop below reaches each of them.
      // The first fsync is of the temporary file, before the rename makes it visible under its
      // final name; the last is of the directory.
      FailNth count(0);
      ASSERT_FALSE(WriteFileAtomic(d.fd(), "state.json", "new contents", 0600));
      steps = static_cast<int>(count.ops().size());
      EXPECT_THAT(count.ops(),
                  ElementsAre("open", "chmod", "write", "fsync", "close", "rename", "fsync"));
    }
    for (int n = 1; n <= steps; ++n) {
      SCOPED_TRACE(testing::Message() << "failing op " << n << ", old file " << had_old);
      TempDir d;
      if (had_old) {
        ASSERT_FALSE(WriteFileAtomic(d.fd(), "state.json", "old", 0600));
      }
      Error err;
      {
        // Set only now, so that n counts the operations of the write under test and not those that
        // made the old file.
        FailNth fail(n);
        err = WriteFileAtomic(d.fd(), "state.json", "new contents", 0600);
      }
      ASSERT_TRUE(err);
      EXPECT_EQ(ErrnoOf(err), EIO) << err.Message();
      std::vector<std::string> names = d.Names();
      // Steps 1 to 6 include the rename itself, which fails before it is carried out. At step 7
      // the caller gets an error although the new file is already in place.
      if (n < steps) {  // before the rename took place
        EXPECT_EQ(names, had_old ? std::vector<std::string>{"state.json"}
                                 : std::vector<std::string>{});
        if (had_old) {
          EXPECT_EQ(d.Read("state.json"), "old");
        }
      } else {  // the directory flush failed after the rename
        EXPECT_THAT(names, ElementsAre("state.json"));
        EXPECT_EQ(d.Read("state.json"), "new contents");
      }
    }
  }
}

// When the write and the cleanup both fail, neither error hides the other: their messages are
// joined by a newline, the write's first, and Unwrap gives both.
TEST(Fs, AtomicWriteJoinsCleanupErrors) {
  TempDir d;
  Error err;
  {
    // The write fails, then so does removing the temporary file.
    SetFaultHook([](std::string_view op) { return op == "write" || op == "unlink" ? EIO : 0; });
    err = WriteFileAtomic(d.fd(), "f", "data", 0600);
    SetFaultHook(nullptr);
  }
  ASSERT_TRUE(err);
  std::string msg = err.Message();
  EXPECT_THAT(msg, ::testing::StartsWith("write f: input/output error\nunlink .f."));
  EXPECT_EQ(Unwrap(err).size(), 2u);
}

TEST(Fs, MkdirAllGivesNewDirectoriesTheirModeWhateverTheUmask) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/old").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() + "/old").c_str(), 0755), 0);
  // mkdir(2) alone would give 0700 & ~0277 = 0500 here, and without the write bit an ordinary user
  // could not then make b inside a.
  mode_t old_mask = ::umask(0277);
  Error err = MkdirAll(dir.path() + "/old/a//b/", 0700);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  for (auto [name, want] : {std::pair<const char*, mode_t>{"/old", 0755}, {"/old/a", 0700}, {"/old/a/b", 0700}}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, want) << name;
  }
  dir.WriteFile("file", "");
  EXPECT_EQ(ErrnoOf(MkdirAll(dir.path() + "/file/x", 0700)), ENOTDIR);
  EXPECT_EQ(ErrnoOf(MkdirAll(dir.path() + "/file", 0700)), ENOTDIR);
  ASSERT_EQ(::symlink((dir.path() + "/old").c_str(), (dir.path() + "/link").c_str()), 0);
  // A link to a directory is followed here, in contrast to OpenAt's default.
  EXPECT_FALSE(MkdirAll(dir.path() + "/link/c", 0700));

  old_mask = ::umask(0027);
  err = MkdirAll(dir.path() + "/plain/d", 0777, NewDirMode::kLessUmask);
  ::umask(old_mask);
  ASSERT_FALSE(err) << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/plain/d").c_str(), &st), 0);
  // 0777 less 0027 leaves 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(Fs, DirectoryOperations) {
  TempDir d;
  ASSERT_FALSE(MkdirAt(d.fd(), "sub", 0700));
  EXPECT_TRUE(Is(MkdirAt(d.fd(), "sub", 0700), ErrExist));
  auto sub = OpenDirAt(d.fd(), "sub");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(WriteFileAtomic(sub->Get(), "a", "1", 0600, {.sync_dir = false}));
  ASSERT_FALSE(WriteFileAtomic(d.fd(), "b", "2", 0600));
  // The refusal leaves b where it was, so the plain rename that follows can still move it over a.
  EXPECT_TRUE(Is(RenameNoReplaceAt(d.fd(), "b", sub->Get(), "a"), ErrExist));
  ASSERT_FALSE(RenameAt(d.fd(), "b", sub->Get(), "a"));
  EXPECT_EQ(*ReadFileAt(sub->Get(), "a", 10), "2");
  EXPECT_TRUE(Is(UnlinkAt(d.fd(), "sub", UnlinkKind::kDirectory), ErrExist));
  ASSERT_FALSE(UnlinkAt(sub->Get(), "a"));
  ASSERT_FALSE(UnlinkAt(d.fd(), "sub", UnlinkKind::kDirectory));
  EXPECT_TRUE(Is(StatAt(d.fd(), "sub").error(), ErrNotExist));
  ASSERT_FALSE(Fsync(d.fd()));
}

// Another process holding a lock on a file, until told to let go.
class LockHolder {
 public:
  // Two pipes link parent and child: ready brings back one byte that tells whether flock worked,
  // and release keeps the child waiting until its write end is closed. The constructor returns
  // only after that byte or the child's end, so with ok() true the lock is already held. Of two
  // holders alive at once the later must go first: its child inherits the earlier one's release
  // end, and the earlier child would not see it close.
  LockHolder(const std::string& path, int op) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child opens the file itself: a lock belongs to an open file description.
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      char c = ::flock(fd, op) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  bool ok() const { return ok_; }
  // Waits for the child to exit, so the lock is gone when this returns. The -1 makes a second
  // call, such as the destructor's, do nothing.
  void Release() {
    if (release_ < 0) return;
    ::close(release_);  // the child's read ends, it exits and its lock goes with it
    release_ = -1;
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

TEST(Fs, FlockContentionBetweenProcesses) {
  TempDir d;
  const std::string path = d.path() + "/state.lock";
  {
    LockHolder other(path, LOCK_EX);
    ASSERT_TRUE(other.ok());
    auto fd = OpenAt(d.fd(), "state.lock", O_RDWR);
    ASSERT_TRUE(fd);
    auto tried = TryLockFile(fd->Get(), LockMode::kShared);
    ASSERT_FALSE(tried);
    EXPECT_TRUE(Is(tried.error(), ErrLocked));
    EXPECT_EQ(ErrnoOf(tried.error()), EWOULDBLOCK);

    // Polling gives up when the context ends.
    auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 80);
    auto start = std::chrono::steady_clock::now();
    auto timed_out = LockFile(ctx, path, LockMode::kExclusive);
    cancel();
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(Is(timed_out.error(), ErrDeadlineExceeded));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // Once the other process lets go, the polling caller gets the lock.
    other.Release();
    auto got = LockFile(Background(), path, LockMode::kExclusive);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->Held());
    // LOCK_NB matters here: this process holds the lock, so a child that waited for it would keep
    // the constructor, and with it the test, waiting forever.
    LockHolder blocked_shared(path, LOCK_SH | LOCK_NB);
    EXPECT_FALSE(blocked_shared.ok());
    EXPECT_FALSE(got->Unlock());
    EXPECT_FALSE(got->Held());
  }
  // Shared locks coexist; an exclusive one waits for them.
  LockHolder reader(path, LOCK_SH);
  ASSERT_TRUE(reader.ok());
  auto shared = LockFileAt(Background(), d.fd(), "state.lock", LockMode::kShared);
  ASSERT_TRUE(shared);
  LockHolder writer(path, LOCK_EX | LOCK_NB);
  EXPECT_FALSE(writer.ok());
}

}  // namespace
}  // namespace base::fs
