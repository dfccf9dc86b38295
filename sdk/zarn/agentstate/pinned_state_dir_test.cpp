/*
 * Exercises pinned state directories and their setup lock on real temporary trees, checking
 * outcomes and, in many cases, the exact error text. Most tests build a stateTree, open a holder
 * on it, then read through Read, which takes a lease, or write through LockedWrite, which takes
 * the setup lock and presents its token. Outside interference is staged with plain system calls
 * behind the holder's back, or from the base::fs fault hook at a chosen operation. A test that
 * installs that hook itself clears it before its remaining checks. An error object tests true when
 * it holds a failure, so EXPECT_FALSE on one means success.
 */
#include "sdk/zarn/agentstate/pinned_state_dir.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "sdk/zarn/errors.h"
#include "testsupport/as_nobody.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {

constexpr std::string_view kLabel = "agent state";
constexpr std::string_view kPrefix = ".zarn-agent-state-";
// Small enough to test the boundary with 64 and 65 bytes; the number reappears in the expected
// "64-byte cap" message.
constexpr size_t kCap = 64;

// No error gives an empty string, so comparing with an expected message fails plainly when an
// operation succeeds unexpectedly.
std::string Text(const base::Error& err) { return err ? err.Message() : ""; }

// mkdir filters its mode through the umask, so chmod sets the exact bits afterwards. A failed
// ASSERT returns from this helper only; the calling test runs on.
void MkdirMode(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Wraps ErrAgentStateNotFound, so tests can recognise it with base::Is after readFile hands it
// back for a missing entry.
base::Error NotFound() { return base::Errorf("%w", ErrAgentStateNotFound); }

// A state directory "<tmp>/state" (0700) ready for a holder.
struct stateTree {
  // tmp must stay the first member: dir and file are initialised from it in declaration order.
  testsupport::TempDir tmp{"zarn-pinned"};
  std::string dir = tmp.Join("state");
  std::string file = dir + "/agent_state.json";
  stateTree() { MkdirMode(dir, 0700); }
  // Writes by path, without the holder or the setup lock, as an unrelated process would. The
  // default 0600 is the mode the open insists on; other modes are for the refusal cases.
  void Write(std::string_view content, mode_t mode = 0600) {
    tmp.WriteFile("state/agent_state.json", content, mode);
  }
  // Each call makes an independent holder with its own descriptor, so two calls can compete for
  // one lock. The error text is streamed only when the expectation fails, so error() is not
  // touched on success.
  std::shared_ptr<pinnedStateDir> Open(int mode = pinnedOpenCreate) {
    auto opened = openPinnedStatePathWithMode(file, kLabel, mode);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return nullptr;
    EXPECT_EQ(opened->name, "agent_state.json");
    return opened->dir;
  }
};

base::Result<std::string> Read(pinnedStateDir& d, size_t cap = kCap) {
  // Starts as an error because withLease can fail before it runs the lambda.
  base::Result<std::string> out = std::unexpected(base::NewError("not run"));
  // The lambda reports success even when the read fails; the read's own error travels in out,
  // while err carries only a failure of the lease.
  base::Error err = d.withLease([&](pinnedStateDirImpl& impl) {
    out = impl.readFile("agent_state.json", kLabel, cap, NotFound());
    return base::Error();
  });
  if (err) return std::unexpected(err);
  return out;
}

// The lock is closed explicitly because its destructor would discard the release error. A write
// error takes precedence over a release error.
base::Error LockedWrite(pinnedStateDir& d, std::string_view data,
                        const base::Context& ctx = base::Background()) {
  auto lock = d.lock(ctx, "agent_state.json.lock");
  if (!lock) return lock.error();
  base::Error err =
      d.impl()->writeFileAtomic(ctx, (*lock)->token(), "agent_state.json", kLabel, kPrefix, data);
  base::Error closeErr = (*lock)->Close();
  return err ? err : closeErr;
}

// Callers compare the result with an exact vector, so they depend on the order in which ReadDir
// gives the names. A directory that cannot be opened yields an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  auto fd = base::fs::OpenDirAt(base::fs::kCwd, dir);
  if (!fd) return names;
  auto entries = base::fs::ReadDir(fd->Get());
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

TEST(StatePathAliasTest, Platforms) {
  // "/tmpx" starts with the letters of "/tmp" but is not below it, so the alias match has to end
  // at a component boundary. "/var" alone must match too.
  struct Case {
    std::string path;
    std::string mac;
  } cases[] = {
      {"/tmp/agent/state.json", "/private/tmp/agent/state.json"},
      {"/var", "/private/var"},
      {"/etc/x", "/private/etc/x"},
      {"/tmpx/state.json", "/tmpx/state.json"},
      {"/home/u/state.json", "/home/u/state.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyStatePathAlias(c.path, statePathPlatform::kMacOS), c.mac);
    EXPECT_EQ(applyStatePathAlias(c.path, statePathPlatform::kLinux), c.path);
  }
  // The double slash collapses, "." drops out and "c/.." cancels, leaving /a/b/d. A ".." at the
  // root stays at the root.
  EXPECT_EQ(*absoluteCleanPath("/a//b/./c/../d"), "/a/b/d");
  EXPECT_EQ(*absoluteCleanPath("/.."), "/");
}

// Cleaning would turn "/tmp/x/" into "/tmp/x" and "/tmp/." into "/tmp", both of which seem to name
// a file, so these refusals depend on the path as it was given.
TEST(PinnedStatePathTest, PathRefusals) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "zarn: invalid bootstrap config: agent state path must not be empty"},
      {"  ", "zarn: invalid bootstrap config: agent state path must not be empty"},
      {"/", "zarn: invalid bootstrap config: agent state path must name a file"},
      {"/tmp/.", "zarn: invalid bootstrap config: agent state path must name a file"},
      {"/tmp/x/", "zarn: invalid bootstrap config: agent state path must name a file"},
  };
  for (const auto& c : cases) {
    auto got = openPinnedStatePathWithMode(c.path, kLabel, pinnedOpenCreate);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.want) << c.path;
  }
  // Only 0 and 1 are open modes; 2 must be refused, not treated as one of them.
  auto badMode = openPinnedStateDir("/tmp", kLabel, 2);
  EXPECT_EQ(Text(badMode.error()),
            "zarn: invalid bootstrap config: invalid agent state directory open mode");
  // openPinnedStateDir does not resolve a relative path against the working directory; its caller
  // has to pass an absolute one.
  auto relative = openPinnedStateDir("tmp", kLabel, pinnedOpenExisting);
  EXPECT_EQ(
      Text(relative.error()),
      "zarn: invalid bootstrap config: agent state directory must resolve to an absolute path");
}

TEST(PinnedStatePathTest, CreatesMissingChainOwnerOnly) {
  testsupport::TempDir tmp("zarn-pinned");
  std::string file = tmp.Join("a/b/c/agent_state.json");
  // Has to run before the create case, which leaves the directories behind and would let this open
  // succeed.
  auto existing = openPinnedStatePathWithMode(file, kLabel, pinnedOpenExisting);
  ASSERT_FALSE(existing);
  EXPECT_TRUE(base::Is(existing.error(), ErrAgentStateNamespaceLost));
  EXPECT_TRUE(base::HasPrefix(existing.error().Message(),
                              "zarn: agent state namespace continuity lost: open agent state "
                              "directory component without following links: "));

  // This umask strips every permission bit, so mkdir alone would leave mode 0000. Getting 0700
  // below shows the mode is set explicitly. The umask belongs to the whole process, so it is
  // restored before anything can return early.
  mode_t old = ::umask(0777);
  auto created = openPinnedStatePathWithMode(file, kLabel, pinnedOpenCreate);
  ::umask(old);
  ASSERT_TRUE(created) << created.error().Message();
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(tmp.Join(d).c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  EXPECT_FALSE(created->dir->close());
}

TEST(PinnedStatePathTest, AncestorBehindALinkIsResolvedOnce) {
  // The home of an image-based desktop: /home is a link into /var.
  testsupport::TempDir tmp("zarn-pinned");
  MkdirMode(tmp.Join("var"), 0700);
  MkdirMode(tmp.Join("var/home"), 0700);
  ASSERT_EQ(::symlink("var/home", tmp.Join("home").c_str()), 0);
  // "u" and "state" do not exist yet, so they have to be created beyond the link.
  auto created = openPinnedStatePathWithMode(tmp.Join("home/u/state/agent_state.json"), kLabel,
                                             pinnedOpenCreate);
  ASSERT_TRUE(created) << created.error().Message();
  // The holder keeps the resolved path: home/u/state becomes var/home/u/state. That is why the
  // continuity check, which walks the path without following links, passes afterwards.
  EXPECT_EQ(created->dir->impl()->path(), tmp.Join("var/home/u/state"));
  EXPECT_FALSE(created->dir->impl()->validateContinuity());
  EXPECT_FALSE(created->dir->close());

  // The state directory's own name stays under the no-link rule.
  ASSERT_EQ(::symlink("var/home/u/state", tmp.Join("state").c_str()), 0);
  // The link leads to the very directory that was just accepted, so the link itself is the only
  // reason for refusal.
  auto linked =
      openPinnedStatePathWithMode(tmp.Join("state/agent_state.json"), kLabel, pinnedOpenExisting);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::Is(linked.error(), ErrAgentStateNamespaceLost)) << linked.error().Message();
}

// Each row changes one thing in a valid tree. The 0777 and 01777 rows differ only in the sticky
// bit, which keeps users from renaming or removing entries they do not own. Giving the ancestor to
// uid 65534 requires root privilege.
TEST(PinnedStatePathTest, TreeRefusals) {
  const std::string lost = "zarn: agent state namespace continuity lost: ";
  struct Case {
    std::string name;
    std::function<void(stateTree&)> arrange;
    std::string want;  // a prefix of the message; empty: opens
  } cases[] = {
      {"clean tree", [](stateTree&) {}, ""},
      {"symlinked directory",
       [](stateTree& t) {
         ASSERT_EQ(::rename(t.dir.c_str(), t.tmp.Join("real").c_str()), 0);
         ASSERT_EQ(::symlink(t.tmp.Join("real").c_str(), t.dir.c_str()), 0);
       },
       lost + "open agent state directory component without following links: "},
      {"group-writable ancestor",
       [](stateTree& t) { ASSERT_EQ(::chmod(t.tmp.path().c_str(), 0770), 0); },
       lost + "zarn: insecure agent state permissions: " + "PATH mode is 0770; every ancestor"},
      {"world-writable root ancestor without sticky bit",
       [](stateTree& t) { ASSERT_EQ(::chmod(t.tmp.path().c_str(), 0777), 0); },
       lost + "zarn: insecure agent state permissions: PATH mode is 0777"},
      {"sticky root-owned ancestor",
       [](stateTree& t) { ASSERT_EQ(::chmod(t.tmp.path().c_str(), 01777), 0); }, ""},
      {"ancestor of another user",
       [](stateTree& t) { ASSERT_EQ(::chown(t.tmp.path().c_str(), 65534, 65534), 0); },
       lost + "agent state directory component PATH is not owned by root or the effective user"},
      {"state directory 0750", [](stateTree& t) { ASSERT_EQ(::chmod(t.dir.c_str(), 0750), 0); },
       lost + "zarn: insecure agent state permissions: state directory mode is 750, want 700; run: "
              "chmod 700 "},
      {"state file 0644", [](stateTree& t) { t.Write("{}", 0644); },
       lost + "zarn: insecure agent state permissions: agent state mode is 644, want 600; run: "
              "chmod 600 "},
      {"state file with a second link",
       [](stateTree& t) {
         t.Write("{}");
         // The second name lies outside the state directory, where the directory's own mode does
         // not protect the file; it raises the link count to 2.
         ASSERT_EQ(::link(t.file.c_str(), t.tmp.Join("other").c_str()), 0);
       },
       lost + "agent state link count is 2, want 1"},
      {"state file is a symlink",
       [](stateTree& t) {
         t.tmp.WriteFile("target", "{}");
         ASSERT_EQ(::symlink(t.tmp.Join("target").c_str(), t.file.c_str()), 0);
       },
       "zarn: agent state is present but unreadable or corrupt\n" + lost +
           "agent state entry is a symlink"},
      {"state file is a directory", [](stateTree& t) { MkdirMode(t.file, 0700); },
       lost + "agent state must be a regular file"},
  };
  for (const auto& c : cases) {
    stateTree t;
    c.arrange(t);
    auto got = openPinnedStatePathWithMode(t.file, kLabel, pinnedOpenExisting);
    // The temporary path is known only at run time, so PATH stands for it in the table. Messages
    // are compared by prefix because their tails vary with the path or the system error.
    std::string want = base::ReplaceAll(c.want, "PATH", t.tmp.path());
    if (want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::HasPrefix(got.error().Message(), want))
        << c.name << "\n got: " << got.error().Message() << "\nwant: " << want;
  }
}

TEST(PinnedStateDirTest, ReadsUnderCap) {
  stateTree t;
  auto d = t.Open();
  auto missing = Read(*d);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrAgentStateNotFound));

  // Exactly 64 bytes is still allowed. The file may change between these reads because entries are
  // tracked only while the setup lock is held.
  t.Write(std::string(kCap, 'x'));
  auto full = Read(*d);
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->size(), kCap);

  // One byte over the cap gives an error, not the first 64 bytes.
  t.Write(std::string(kCap + 1, 'x'));
  auto over = Read(*d);
  ASSERT_FALSE(over);
  EXPECT_EQ(
      over.error().Message(),
      "zarn: agent state is present but unreadable or corrupt: agent state exceeds 64-byte cap");
}

TEST(PinnedStateDirTest, ReplacedDirectoryIsNoticed) {
  stateTree t;
  t.Write("old");
  auto d = t.Open();
  // The holder's descriptor follows the moved directory, while the path now leads to a new one
  // with another inode. Mode and owner still look right, so only comparing the two identities
  // reveals the swap.
  ASSERT_EQ(::rename(t.dir.c_str(), t.tmp.Join("moved").c_str()), 0);
  MkdirMode(t.dir, 0700);
  auto got = Read(*d);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "zarn: agent state namespace continuity lost: state directory namespace was replaced");
  EXPECT_EQ(Text(LockedWrite(*d, "new")),
            "zarn: agent state namespace continuity lost: state directory namespace was replaced");
}

TEST(PinnedStateDirTest, EntriesSeenUnderTheLockMustStay) {
  // With false, the read finds nothing and the absence itself is recorded, so a file that appears
  // later counts as a change just as a replaced one does.
  for (bool existedAtRead : {true, false}) {
    stateTree t;
    if (existedAtRead) t.Write("old");
    auto d = t.Open();
    auto lock = d->lock(base::Background(), "agent_state.json.lock");
    ASSERT_TRUE(lock) << lock.error().Message();
    (void)d->impl()->readFile("agent_state.json", kLabel, kCap, NotFound());
    // Another process puts another file in its place.
    t.tmp.WriteFile("other", "other", 0600);
    // rename brings in a different inode under the same name, which breaks the identity recorded
    // by the read.
    ASSERT_EQ(::rename(t.tmp.Join("other").c_str(), t.file.c_str()), 0);
    EXPECT_EQ(Text(d->impl()->validateContinuity()),
              "zarn: agent state namespace continuity lost: state entry changed while the setup "
              "lock was held")
        << existedAtRead;
    (void)(*lock)->Close();
  }
}

TEST(PinnedStateDirTest, WritesOnlyUnderTheLock) {
  stateTree t;
  t.Write("old");
  auto d = t.Open();
  // Points at the right directory but is not the object recorded when a lock was taken. Ownership
  // goes by the token's identity, not its contents.
  pinnedSetupLockToken stranger{d->impl()};
  EXPECT_EQ(
      Text(d->impl()->writeFileAtomic(base::Background(), &stranger, "agent_state.json", kLabel,
                                      kPrefix, "new")),
      "zarn: agent state setup lock failed: agent state write requires the active setup lock");
  EXPECT_EQ(*Read(*d), "old");

  ASSERT_FALSE(LockedWrite(*d, "new"));
  EXPECT_EQ(*Read(*d), "new");
  // The temporary was renamed into place, so none remains. The lock file stays after release and
  // is used again by later holders.
  EXPECT_EQ(Entries(t.dir),
            (std::vector<std::string>{"agent_state.json", "agent_state.json.lock"}));
  struct stat st {};
  ASSERT_EQ(::stat((t.file + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PinnedStateDirTest, CancelledWriteLeavesOldFileAndNoTemporary) {
  stateTree t;
  t.Write("old");
  auto d = t.Open();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Uses the same context as the write, so the lock must be had before the hook cancels it.
  auto lock = d->lock(ctx, "agent_state.json.lock");
  ASSERT_TRUE(lock);
  // The first fsync of the write is the temporary file's: cancel once it is flushed.
  bool armed = true;
  // Returning 0 injects no fault. The cancellation lands after the temporary is written but before
  // the rename, so the write has to check the context again at that point.
  base::fs::SetFaultHook([&](std::string_view op) {
    if (op == "fsync" && armed) {
      armed = false;
      cancel();
    }
    return 0;
  });
  base::Error err =
      d->impl()->writeFileAtomic(ctx, (*lock)->token(), "agent_state.json", kLabel, kPrefix, "new");
  base::fs::SetFaultHook({});
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << Text(err);
  // Release succeeds although the context is cancelled, and the state file still matches what was
  // tracked.
  EXPECT_FALSE((*lock)->Close());
  EXPECT_EQ(*Read(*d), "old");
  EXPECT_EQ(Entries(t.dir),
            (std::vector<std::string>{"agent_state.json", "agent_state.json.lock"}));
}

TEST(PinnedStateDirTest, WriteOrderAndCrashPoints) {
  stateTree t;
  std::shared_ptr<pinnedStateDir> d;
  // Closes the previous holder first, then removes the lock file and stray temporaries, so every
  // run starts from the same state and goes through the same operations.
  auto setup = [&] {
    d.reset();
    t.Write("old");
    ::unlink((t.file + ".lock").c_str());
    for (const auto& name : Entries(t.dir)) {
      if (base::HasPrefix(name, kPrefix)) ::unlink((t.dir + "/" + name).c_str());
    }
    d = t.Open();
  };
  // The result is dropped because the sweep judges the directory left behind, not the call.
  auto action = [&] { (void)LockedWrite(*d, "new"); };

  setup();
  std::vector<std::string> ops = testsupport::RecordFileOps(action);
  // The file's fsync precedes the rename, and the directory's follows it.
  auto rename = std::find(ops.begin(), ops.end(), "rename");
  ASSERT_NE(rename, ops.end());
  // The search stops at the rename, and find returns that end when nothing matches, so this proves
  // an fsync came earlier. Without it a crash could leave the new name on incomplete data; the
  // later fsync makes the rename itself durable.
  EXPECT_NE(std::find(ops.begin(), rename, "fsync"), rename);
  EXPECT_NE(std::find(rename, ops.end(), "fsync"), ops.end());

  testsupport::SweepCrashPoints(setup, action, [&](size_t point, std::string_view op) {
    d.reset();
    // A fresh holder reads the old or the new bytes, and the next write succeeds beside any
    // leftover temporary.
    auto fresh = t.Open();
    ASSERT_TRUE(fresh) << point << " " << op;
    auto got = Read(*fresh);
    ASSERT_TRUE(got) << point << " " << op << ": " << got.error().Message();
    // Either complete version is acceptable at a crash point; an empty or partial file is not.
    EXPECT_TRUE(*got == "old" || *got == "new") << point << " " << op << ": " << *got;
    EXPECT_FALSE(LockedWrite(*fresh, "next")) << point << " " << op;
    EXPECT_EQ(*Read(*fresh), "next");
  });
}

TEST(PinnedStateDirTest, CloseWaitsForLeases) {
  stateTree t;
  auto d = t.Open();
  auto lease = d->retain();
  ASSERT_TRUE(lease);
  std::atomic<bool> closed = false;
  // A plain variable is enough, since the main thread reads it only after join.
  base::Error closeErr;
  // close blocks while the lease is out, so it needs a thread of its own. The loop below waits for
  // impl() to turn null, which marks the start of closing without relying on a sleep.
  std::thread closer([&] {
    closeErr = d->close();
    closed = true;
  });
  // close began: no new lease, and it waits for the one that is out.
  while (d->impl() != nullptr) std::this_thread::yield();
  EXPECT_EQ(Text(d->retain().error()),
            "zarn: agent state namespace continuity lost: local state store is closed");
  EXPECT_FALSE(closed);
  EXPECT_FALSE(lease->release());
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(closeErr);
  // A repeated close returns the stored result and does not close the descriptor again.
  EXPECT_FALSE(d->close());
  EXPECT_FALSE(lease->release());  // a second release does nothing
}

TEST(PinnedSetupLockTest, LockFileRefusals) {
  struct Case {
    std::string name;
    std::function<void(stateTree&)> arrange;
    std::string want;
  } cases[] = {
      {"symlink",
       [](stateTree& t) {
         t.tmp.WriteFile("target", "");
         ASSERT_EQ(::symlink(t.tmp.Join("target").c_str(), (t.file + ".lock").c_str()), 0);
       },
       "open setup lock file: "},
      {"mode 0644", [](stateTree& t) { t.tmp.WriteFile("state/agent_state.json.lock", "", 0644); },
       "zarn: agent state namespace continuity lost: zarn: insecure agent state permissions: agent "
       "setup lock mode is 644"},
      {"second link",
       [](stateTree& t) {
         t.tmp.WriteFile("state/agent_state.json.lock", "");
         ASSERT_EQ(::link((t.file + ".lock").c_str(), t.tmp.Join("x").c_str()), 0);
       },
       "zarn: agent state namespace continuity lost: agent setup lock link count is 2, want 1"},
  };
  for (const auto& c : cases) {
    stateTree t;
    c.arrange(t);
    // A bad lock file does not stop the directory from opening; it is judged only when the lock is
    // requested.
    auto d = t.Open();
    auto lock = d->lock(base::Background(), "agent_state.json.lock");
    ASSERT_FALSE(lock) << c.name;
    EXPECT_TRUE(base::HasPrefix(lock.error().Message(), c.want))
        << c.name << ": " << lock.error().Message();
    EXPECT_TRUE(d->retain()) << c.name;  // no lease was kept
    // close waits for every lease, so one leaked by the failed lock would hang the test here.
    EXPECT_FALSE(d->close()) << c.name;
  }
}

TEST(PinnedSetupLockTest, SecondHolderWaitsAndDeadlineRecordsNothing) {
  stateTree t;
  auto first = t.Open();
  auto second = t.Open();
  auto held = first->lock(base::Background(), "agent_state.json.lock");
  ASSERT_TRUE(held);
  // Covers contention within one holder and between two. With a 25 ms poll, a 60 ms limit allows
  // tries at about 0, 25 and 50 ms before the deadline ends the wait.
  for (auto* d : {first.get(), second.get()}) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 60);
    auto waited = d->lock(ctx, "agent_state.json.lock");
    ASSERT_FALSE(waited);
    EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded)) << waited.error().Message();
  }
  // The failed attempts must not have replaced or cleared the token recorded for the real owner.
  EXPECT_TRUE(first->impl()->ownsSetupLock((*held)->token()));
  EXPECT_FALSE(second->impl()->ownsSetupLock((*held)->token()));

  // Either thread may get there first: the second holder's lock call polls until the release has
  // happened.
  std::thread releaser([&] { (void)(*held)->Close(); });
  auto got = second->lock(base::Background(), "agent_state.json.lock");
  releaser.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE((*got)->Close());
  EXPECT_FALSE((*got)->Close());
}

// The lock file is replaced between its open and its lock (staged through the fault hook when the
// lock is tried): the lock is refused and nothing is recorded.
TEST(PinnedSetupLockTest, LockFileReplacedBeforeTheLock) {
  stateTree t;
  auto d = t.Open();
  bool swapped = false;
  // The rename takes the last name from the file already opened, which explains the link count of
  // 0. The flag limits the swap to one attempt and proves afterwards that the hook fired.
  base::fs::SetFaultHook([&](std::string_view op) {
    if (op == "flock" && !swapped) {
      swapped = true;
      t.tmp.WriteFile("other", "");
      ::rename(t.tmp.Join("other").c_str(), (t.file + ".lock").c_str());
    }
    return 0;
  });
  auto lock = d->lock(base::Background(), "agent_state.json.lock");
  base::fs::SetFaultHook({});
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(lock);
  // The descriptor now holds a file with no name left.
  EXPECT_EQ(
      lock.error().Message(),
      "zarn: agent state namespace continuity lost: agent setup lock link count is 0, want 1");
  // Succeeds on the replacement file, which shows the refused attempt left neither a lock nor a
  // record in the holder.
  auto again = d->lock(base::Background(), "agent_state.json.lock");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE((*again)->Close());
}

TEST(PinnedSetupLockTest, ReleaseAfterReplacementStillUnlocks) {
  stateTree t;
  auto d = t.Open();
  auto lock = d->lock(base::Background(), "agent_state.json.lock");
  ASSERT_TRUE(lock);
  ASSERT_EQ(::rename(t.dir.c_str(), t.tmp.Join("moved").c_str()), 0);
  MkdirMode(t.dir, 0700);
  base::Error err = (*lock)->Close();
  EXPECT_TRUE(base::Is(err, ErrAgentStateNamespaceLost));
  // The flock is gone: the moved lock file can be locked again.
  int fd = ::open(t.tmp.Join("moved/agent_state.json.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // This separate open has its own file description, so a flock still held would conflict even
  // within the same process. LOCK_NB turns that into a failure instead of a hang.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // Also shows that the failed release gave its lease back; otherwise close would wait forever.
  EXPECT_FALSE(d->close());
}

TEST(PinnedSetupLockTest, OtherProcessHoldsTheLock) {
  stateTree t;
  auto d = t.Open();
  // The child writes to held once it has the lock, and the parent writes to stop to let it exit.
  // No timing guess is needed on either side.
  int held[2], stop[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(stop), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips destructors and test teardown, so it does not
  // remove the tree the parent is still using.
  if (pid == 0) {
    // The child holds the lock through its own open file description until told to stop.
    int fd = ::open((t.file + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    char c;
    (void)!::write(held[1], "x", 1);
    (void)!::read(stop[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 60);
  auto waited = d->lock(ctx, "agent_state.json.lock");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrDeadlineExceeded));
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  // The child's exit closes its descriptor and so drops the lock; polling covers the time until
  // that happens.
  auto got = d->lock(base::Background(), "agent_state.json.lock");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE((*got)->Close());
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {held[0], held[1], stop[0], stop[1]}) ::close(fd);
}

// A component the user may not open (a 0711 directory of root) is passed by lstat checks and
// the walk resumes below it; when that component is the state directory itself, the first
// failure stands.
TEST(PinnedStateDirTest, ReanchorsBelowADeniedComponent) {
  // The body runs twice: the root run builds the tree and starts this same test again as uid
  // 65534, and that child skips this block and makes the real checks.
  if (!testsupport::InNobodyChild()) {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to run a child at uid 65534";
    testsupport::TempDir tmp("zarn-band");
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    // Mode 0711 lets other users pass through the directory but not open it for reading, which is
    // the denial the walk has to get around.
    MkdirMode(tmp.Join("denied"), 0711);
    MkdirMode(tmp.Join("denied/state"), 0700);
    // The state directory must belong to the effective user, which is uid 65534 in the child.
    ASSERT_EQ(::chown(tmp.Join("denied/state").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(testsupport::RunCurrentTestAsNobody({{"TREE", tmp.path()}}));
    return;
  }
  std::string tree = *testsupport::NobodyEnv("TREE");
  auto opened = openPinnedStatePathWithMode(tree + "/denied/state/agent_state.json", kLabel,
                                            pinnedOpenExisting);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_FALSE(opened->dir->impl()->validateContinuity());

  // Here the denied component is the last one, so there is nothing below it from which the walk
  // could resume.
  auto denied = openPinnedStateDir(tree + "/denied", kLabel, pinnedOpenExisting);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(base::HasPrefix(denied.error().Message(),
                              "zarn: agent state namespace continuity lost: open agent state "
                              "directory component without following links: "))
      << denied.error().Message();
}

}  // namespace
}  // namespace sdk::zarn
