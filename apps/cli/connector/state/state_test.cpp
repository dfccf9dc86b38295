/*
 * Checks the connector state directory's helpers against real temporary directories, files, links
 * and processes instead of mocks. The first tests feed plain environment maps to the lookups; the
 * fixture tests then follow a record through directory tightening, the file rule, the atomic
 * writer and the advisory locks, and end with opening a Store over fake owners. Failures come from
 * two process-wide seams, a fault hook under the file operations and a replaceable identity
 * source, so these tests must not run in parallel within one process. A base::Error converts to
 * true when it holds a failure, hence EXPECT_FALSE on a call means it succeeded.
 */
#include "apps/cli/connector/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/cli/connector/state/internal.h"
#include "base/context.h"
#include "base/fs.h"
#include "sdk/zarn/errors.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

// Each row pins one step of the precedence: explicit argument, own variable, XDG_STATE_HOME, then
// HOME. The first row also shows trimming and cleaning, since " /a/b/../c/ " loses its blanks, its
// ".." step and its final slash to become "/a/c".
TEST(StateDirTest, ResolveDir) {
  std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string_view name;
    std::string_view explicit_dir;
    base::env::MapEnv env;
    std::string want;
  } cases[] = {
      {"explicit wins", " /a/b/../c/ ", {{"ZARN_CONNECTOR_STATE_DIR", "/env"}}, "/a/c"},
      {"relative explicit is made absolute", "rel/dir", {}, cwd + "/rel/dir"},
      {"blank explicit falls through", "   ", {{"ZARN_CONNECTOR_STATE_DIR", " /env/x "}}, "/env/x"},
      {"xdg state home",
       "",
       {{"XDG_STATE_HOME", "/xdg"}, {"HOME", "/home/u"}},
       "/xdg/zarn/connector-v2"},
      {"relative xdg ignored",
       "",
       {{"XDG_STATE_HOME", "xdg"}, {"HOME", "/home/u"}},
       "/home/u/.local/state/zarn/connector-v2"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> dir = ResolveDir(c.explicit_dir, c.env);
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().Message();
    EXPECT_EQ(*dir, c.want) << c.name;
  }

  // Three sources are set yet unusable, two being relative and one empty, so a set variable alone
  // does not prevent the error.
  base::env::MapEnv unusable{
      {"XDG_STATE_HOME", "rel"}, {"HOME", "also-rel"}, {"ZARN_CONNECTOR_STATE_DIR", ""}};
  base::Result<std::string> dir = ResolveDir("", unusable);
  ASSERT_FALSE(dir.has_value());
  EXPECT_TRUE(base::Is(dir.error(), ErrNoDefaultStateDir));
  EXPECT_EQ(dir.error().Message(),
            "no default zarn sharing state directory: set ZARN_CONNECTOR_STATE_DIR");
}

TEST(StateDirTest, EnvelopePresent) {
  testsupport::TempDir tmp;
  EXPECT_FALSE(EnvelopePresent(tmp.path()));
  EXPECT_FALSE(EnvelopePresent(tmp.Join("missing")));
  // The sealed name alone is enough, with no agent_state.json beside it.
  tmp.WriteFile("agent_state.sealed.json", "{}");
  EXPECT_TRUE(EnvelopePresent(tmp.path()));

  // A directory that cannot be searched counts as holding state.
  testsupport::TempDir locked;
  // Mode 0 removes search permission, so looking up a name inside fails with EACCES instead of
  // ENOENT, which is the difference under test.
  ASSERT_EQ(chmod(locked.path().c_str(), 0), 0);
  // Probes whether permissions really bind this process; errno is read only after access has
  // failed, which the short circuit ensures.
  if (access(locked.Join("agent_state.json").c_str(), F_OK) != 0 && errno == EACCES) {
    EXPECT_TRUE(EnvelopePresent(locked.path()));
  } else if (geteuid() == 0) {
    // Root searches every directory: ask from a child that has dropped to an unprivileged user.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is dropped first because setgid would be refused once the process is no longer
      // root. Exit code 2 means the drop failed, which keeps it apart from 1, the wrong answer.
      // _exit leaves without running the exit handlers and buffers inherited from the parent.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(EnvelopePresent(locked.path()) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only for a child that exited normally, so a child killed by a
    // signal must stop the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Gives the owner access again before the temporary directory goes out of scope, as listing it
  // would otherwise fail.
  chmod(locked.path().c_str(), 0700);
}

TEST(StateDirTest, ConfiguredAgentID) {
  EXPECT_EQ(ConfiguredAgentID(base::env::MapEnv{{"ZARN_CONNECTOR_AGENT_ID", "  agent-1\n"}}),
            "agent-1");
  EXPECT_EQ(ConfiguredAgentID(base::env::MapEnv{}), "");
}

// The match is exact: a capital letter, an empty string and a longer word that starts with a valid
// one are all refused, and the message quotes the input as given.
TEST(StateDirTest, ParseRuntimeSupervision) {
  for (std::string_view ok : {"native", "external"})
    EXPECT_EQ(ParseRuntimeSupervision(ok).value_or(""), ok);
  for (std::string_view bad : {"Native", "", "externally"}) {
    base::Result<RuntimeSupervision> s = ParseRuntimeSupervision(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "invalid daemon supervision \"" + std::string(bad) +
                                       "\": must be native or external");
  }
}

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits, so equality with 0700 also proves those bits are clear.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string, so callers compare with non-empty content
// to notice a missing file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dot files are included, which is how leftover temporary files and locks come to light. Directory
// order is unspecified, so the names are sorted to allow comparison with a fixed list.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Resets the process-wide seams a test may have set.
class StateFilesTest : public ::testing::Test {
 protected:
  // The clock of the locks no one else holds, which never wait.
  testsupport::FakeClock clock_;

  // Runs even when an ASSERT leaves the test body early; without it a hook could outlive the local
  // variables it captured by reference.
  void TearDown() override {
    base::fs::SetFaultHook({});
    SetIdentitySource({});
  }
  // Pretends the process runs as another user, so that the directory's files are foreign.
  static void runAsStranger() {
    uid_t real = geteuid();
    // The real id is captured by value because the source outlives this function. One more than
    // the real id cannot match the owner of files the test has just created.
    SetIdentitySource([real] { return ProcessIdentity{real + 1, getegid(), {}}; });
  }
  testsupport::TempDir tmp_;
};

TEST_F(StateFilesTest, EnsureDirMode) {
  // Missing directories are created with their parents.
  std::string deep = tmp_.Join("a/b/state");
  // The blanks around the path must be trimmed, or a differently named directory would be created.
  ASSERT_FALSE(EnsureDirMode("  " + deep + " "));
  EXPECT_EQ(modeOf(deep), 0700);

  // An existing 0755 directory is tightened.
  std::string loose = tmp_.Join("loose");
  ASSERT_EQ(mkdir(loose.c_str(), 0755), 0);
  // mkdir's mode is reduced by the process mask, so chmod is what guarantees the 0755 starting
  // point.
  chmod(loose.c_str(), 0755);
  ASSERT_FALSE(EnsureDirMode(loose));
  EXPECT_EQ(modeOf(loose), 0700);

  // A path that is blank after trimming is an error, not the current directory.
  EXPECT_EQ(EnsureDirMode(" ").Message(), "state directory path is empty");

  // A link to a directory is refused and its target left alone.
  std::string target = tmp_.Join("target");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  chmod(target.c_str(), 0755);
  std::string link = tmp_.Join("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(EnsureDirMode(link).Message(),
            "state directory " + link + " must be an owner-owned non-symlink directory");
  EXPECT_EQ(modeOf(target), 0755);

  // A directory of another user is refused unchanged.
  runAsStranger();
  EXPECT_EQ(EnsureDirMode(target).Message(),
            "state directory " + target + " must be an owner-owned non-symlink directory");
  // The process could in fact change this directory, as only the reported identity is foreign. The
  // untouched 0755 therefore shows that ownership is checked before the mode is changed.
  EXPECT_EQ(modeOf(target), 0755);
}

TEST_F(StateFilesTest, FileRule) {
  struct stat st {};
  std::string path = tmp_.WriteFile("f.json", "{}", 0640);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(validateConnectorResourceFile(path, st).Message(),
            "connector state file has mode 0640, want 0600");
  chmod(path.c_str(), 0600);
  // The rule is handed a stat result, so it must be taken again after chmod; the old one would
  // still carry 0640.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_FALSE(validateConnectorResourceFile(path, st));
  runAsStranger();
  // The mode is already 0600 here, which leaves ownership as the only ground for refusal.
  EXPECT_EQ(validateConnectorResourceFile(path, st).Message(),
            "connector state file must be owned by the current user");
}

TEST_F(StateFilesTest, WriterSetsModeWhateverTheMask) {
  // This mask turns a requested 0600 into 0400 (0600 & ~0277), so the expected mode is reached
  // only if the writer sets it explicitly.
  mode_t old = umask(0277);
  base::Error err = replaceConnectorResources(tmp_.path(), tmp_.Join("rec.json"), "new");
  // The mask belongs to the whole process, so it is restored before an assertion can return from
  // the test.
  umask(old);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(modeOf(tmp_.Join("rec.json")), 0600);
  EXPECT_EQ(slurp(tmp_.Join("rec.json")), "new");
}

// Every file operation of the writer fails in turn: the target then holds the old or the new
// content whole, no temporary file remains, and a failed directory flush after the rename is
// reported as a committed write.
TEST_F(StateFilesTest, WriterCrashPointSweep) {
  bool clean_run = false;
  // Run n makes the nth file operation fail. If the writer performed 8 operations, runs 1 to 8
  // would each meet a fault and run 9 would be the clean one that ends the loop. The bound of 50
  // stops a sweep that never runs clean.
  for (int fail_at = 1; !clean_run && fail_at < 50; ++fail_at) {
    testsupport::TempDir dir;
    std::string target = dir.WriteFile("rec.json", "old");
    std::atomic<int> ops{0};
    std::string failed_op;
    base::fs::SetFaultHook([&](std::string_view op) {
      // Zero lets the operation proceed, while an errno value makes it fail. Only the nth call
      // fails, so the writer's own clean-up after the fault can still work.
      if (++ops != fail_at) return 0;
      failed_op = std::string(op);
      return EIO;
    });
    base::Error err = replaceConnectorResources(dir.path(), target, "new");
    // Removed before the checks, so that the read through base::fs below neither fails nor adds to
    // the count.
    base::fs::SetFaultHook({});
    // Fewer operations than fail_at means the fault never fired.
    clean_run = ops < fail_at;
    std::string content = slurp(target);
    EXPECT_TRUE(content == "old" || content == "new") << fail_at << ": " << content;
    // The list must hold the target alone, so a temporary file left behind by the failed run shows
    // up here.
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"rec.json"}) << "fault at " << failed_op;
    if (clean_run) {
      EXPECT_FALSE(err);
      EXPECT_EQ(content, "new");
    } else if (failed_op == "close" && content == "new" && !err) {
      // The directory flush ignores the close of its descriptor: the write is complete.
    } else {
      ASSERT_TRUE(err) << "fault at " << failed_op << " (" << fail_at << ") went unreported";
      // An error together with new content means the rename had already happened. The message has
      // to say so, or a caller would take the write as not done.
      if (content == "new") {
        EXPECT_NE(err.Message().find("rename committed but directory sync failed"),
                  std::string::npos)
            << err.Message();
      }
    }
    // A failed read becomes "?", which equals neither permitted content and so fails the
    // comparison.
    EXPECT_EQ(base::fs::ReadFileAt(base::fs::kCwd, target, 16).value_or("?"), content);
  }
  // Without this, a sweep stopped by the bound would pass without ever having seen a complete
  // write.
  EXPECT_TRUE(clean_run);
}

TEST_F(StateFilesTest, LockFileMustStayPrivate) {
  base::Context ctx = base::Background();
  std::string elsewhere = tmp_.WriteFile("elsewhere", "");
  // The link leads to an existing ordinary file, so following it would succeed; the refusal must
  // come from the link itself.
  ASSERT_EQ(symlink(elsewhere.c_str(), tmp_.Join(".linked.lock").c_str()), 0);
  base::Result<ReleaseFunc> linked = acquireNamedStateLock(ctx, tmp_.path(), ".linked.lock", clock_);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().Message().starts_with("open no-follow lock file: "))
      << linked.error().Message();

  // A lock file that already exists with a wider mode is refused, not tightened.
  tmp_.WriteFile(".open.lock", "", 0644);
  base::Result<ReleaseFunc> open = acquireNamedStateLock(ctx, tmp_.path(), ".open.lock", clock_);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(),
            "connector resource lock must remain the same non-symlink regular 0600 file");

  base::Result<ReleaseFunc> fresh = acquireNamedStateLock(ctx, tmp_.path(), ".fresh.lock", clock_);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(modeOf(tmp_.Join(".fresh.lock")), 0600);
  EXPECT_FALSE((*fresh)());

  // A mask that takes the owner's write bit still yields a usable 0600 lock, on this run and
  // the next.
  mode_t old_mask = umask(0277);
  base::Result<ReleaseFunc> masked = acquireNamedStateLock(ctx, tmp_.path(), ".masked.lock", clock_);
  umask(old_mask);
  ASSERT_TRUE(masked) << masked.error().Message();
  EXPECT_EQ(modeOf(tmp_.Join(".masked.lock")), 0600);
  EXPECT_FALSE((*masked)());
  // The file now exists, so this call takes the path of opening it instead of creating it; a lock
  // left at 0400 by the mask would show here.
  base::Result<ReleaseFunc> again = acquireNamedStateLock(ctx, tmp_.path(), ".masked.lock", clock_);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE((*again)());
}

TEST_F(StateFilesTest, ALockRemovesWhatKilledWritesOfItsRecordsLeft) {
  base::Context ctx = base::Background();
  // Sixteen lower-case hexadecimal digits form the suffix that the clean-up recognises.
  const std::string hex = "0123456789abcdef";
  tmp_.WriteFile(".connector_resources.json.tmp-" + hex, "{}", 0600);
  tmp_.WriteFile(".runtime_mode.json.tmp-" + hex, "{}", 0600);
  // Another lock's record, names of another shape and entries that are no regular files stay.
  tmp_.WriteFile(".share_rules.json.tmp-" + hex, "{}", 0600);
  // This suffix has 4 digits instead of 16, and the next has the right length but capital letters,
  // so each breaks one part of the pattern.
  tmp_.WriteFile(".connector_resources.json.tmp-0123", "{}", 0600);
  tmp_.WriteFile(".connector_resources.json.tmp-" + std::string(16, 'A'), "{}", 0600);
  // The link and the directory below carry well-formed suffixes, so it is their type that must
  // save them.
  ASSERT_EQ(symlink("/etc/passwd", tmp_.Join(".local_shares.json.tmp-" + hex).c_str()), 0);
  ASSERT_EQ(mkdir(tmp_.Join(".local_shares.json.tmp-" + std::string(16, '1')).c_str(), 0700), 0);

  base::Result<ReleaseFunc> lock =
      acquireNamedStateLock(ctx, tmp_.path(), ".connector_resources.lock", clock_);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_FALSE((*lock)());
  // Seven entries were planted; two are removed and the lock file, which stays after release, is
  // added, leaving six.
  EXPECT_EQ(names(tmp_.path()), (std::vector<std::string>{
                                    ".connector_resources.json.tmp-0123",
                                    ".connector_resources.json.tmp-" + std::string(16, 'A'),
                                    ".connector_resources.lock",
                                    ".local_shares.json.tmp-" + hex,
                                    ".local_shares.json.tmp-" + std::string(16, '1'),
                                    ".share_rules.json.tmp-" + hex,
                                }));
}

// Once the state directory is held, every step of a write, a read and a lock reaches that
// directory, even after its path has been turned into a link to another one.
TEST_F(StateFilesTest, HeldDirectoryIsReachedAfterThePathIsSwapped) {
  std::string state = tmp_.Join("state");
  std::string moved = tmp_.Join("moved");
  std::string other = tmp_.Join("other");
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  // The decoy holds a record of the same name with the required mode, so a step that went through
  // the path would succeed there and be caught by its content.
  std::ofstream(other + "/rec.json") << "other";
  ASSERT_EQ(chmod((other + "/rec.json").c_str(), 0600), 0);
  std::ofstream(state + "/rec.json") << "old";
  ASSERT_EQ(chmod((state + "/rec.json").c_str(), 0600), 0);

  // The descriptor must be taken before the swap; it stays with the directory itself through the
  // rename, while the old name comes to mean the link's target.
  base::Result<base::fs::Fd> held = openStateDir(state, base::fs::Follow::kNo);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(rename(state.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(other.c_str(), state.c_str()), 0);

  // Accepts whatever file is found, so the read tests only which directory was reached.
  auto accept = [](const struct stat&) { return base::Error(); };
  auto read = readBoundedRecordAt(held->Get(), "rec.json", 64, accept);
  ASSERT_TRUE(read) << read.error().err.Message();
  EXPECT_EQ(read->data, "old");

  ASSERT_FALSE(replaceConnectorResourcesAt(held->Get(), "rec.json", "new"));
  EXPECT_EQ(slurp(moved + "/rec.json"), "new");

  base::Result<ReleaseFunc> lock =
      acquireNamedStateLockAt(base::Background(), held->Get(), ".connector_resources.lock", clock_);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_FALSE((*lock)());

  // The lock file appears in the moved directory and not in the decoy, so locking went through the
  // descriptor too.
  EXPECT_EQ(names(moved), (std::vector<std::string>{".connector_resources.lock", "rec.json"}));
  EXPECT_EQ(names(other), std::vector<std::string>{"rec.json"});
  EXPECT_EQ(slurp(other + "/rec.json"), "other");
}

TEST_F(StateFilesTest, LockContention) {
  // A free lock is taken even under a context that has already ended.
  auto [done, cancel_done] = base::WithCancel(base::Background());
  cancel_done();
  // The first attempt is made before the context is consulted, so an ended context matters only
  // when there is a need to wait.
  base::Result<ReleaseFunc> held = acquireNamedStateLock(done, tmp_.path(), "daemon.lock", clock_);
  ASSERT_TRUE(held) << held.error().Message();

  // A second open file description of the same process waits, polling every 25 ms, until its
  // context ends, and then reports the context's own error.
  testsupport::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<int> attempts{0};
  // Installed after the first lock is taken and removed before it is released, so the count covers
  // only the waiter's attempts.
  base::fs::SetFaultHook([&](std::string_view op) {
    if (op == "flock") ++attempts;
    return 0;
  });
  // Starts as a failure and is written by the waiter thread; it may be read only after the join.
  base::Result<ReleaseFunc> second = std::unexpected(base::Error());
  std::thread waiter(
      [&, ctx = ctx] { second = acquireNamedStateLock(ctx, tmp_.path(), "daemon.lock", clock); });
  // BlockUntil returns once the waiter is asleep on the clock; advancing sooner could pass before
  // its timer exists. One attempt precedes the first sleep and each of the three 25 ms steps
  // brings another, which gives the 4 expected below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(base::kMillisecond * 25);
  }
  // Waits until the fourth attempt has failed and the waiter sleeps again, so that the
  // cancellation ends a wait and not an attempt.
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  waiter.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::ErrCanceled));
  EXPECT_EQ(second.error().Message(), "context canceled");
  EXPECT_EQ(attempts.load(), 4);
  base::fs::SetFaultHook({});

  EXPECT_FALSE((*held)());
  // Works under the same ended context because the lock is free again, which proves the release
  // took effect.
  base::Result<ReleaseFunc> after = acquireNamedStateLock(done, tmp_.path(), "daemon.lock", clock_);
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)());
}

// Counts closes in an integer owned by the test, since the Store takes ownership of the owner
// itself.
class FakeOwner final : public StateOwner {
 public:
  explicit FakeOwner(int* closes) : closes_(closes) {}
  base::Error Close() override {
    ++*closes_;
    return {};
  }
  // Succeeds with a null store, so callers in this test may check only that a value is present and
  // must not use the pointer.
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff() override { return nullptr; }
  base::Error ValidateContinuity() override { return {}; }

 private:
  int* closes_;
};

TEST_F(StateFilesTest, OpenAndClose) {
  int closes = 0;
  // The openers capture this by reference, so assigning "tpm" later changes the selected envelope
  // without installing them again.
  std::string provider = "file";
  std::string opened;
  SetStoreOpeners({
      .resolve_key_provider = [&](const std::string&) -> base::Result<std::string> {
        return provider;
      },
      .open_file_state = [&](const std::string& path) -> base::Result<std::unique_ptr<StateOwner>> {
        opened = path;
        return std::make_unique<FakeOwner>(&closes);
      },
      .new_sdk_store = [&](const std::string& dir,
                           const std::string& agent) -> base::Result<std::unique_ptr<StateOwner>> {
        // The agent id doubles as the switch for a failing opener.
        if (agent == "broken") return std::unexpected(base::NewError("no key"));
        opened = dir + " as " + agent;
        return std::make_unique<FakeOwner>(&closes);
      },
  });
  std::string dir = tmp_.Join("state");

  // The directory does not exist yet, so Open has to create it. The empty environment map keeps
  // the variables of the machine running the tests out of the result.
  base::Result<std::unique_ptr<Store>> plain = Open(" " + dir + " ", base::RealClock(), base::env::MapEnv{});
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ((*plain)->Dir(), dir);
  EXPECT_EQ((*plain)->Envelope(), "agent_state.json");
  EXPECT_EQ(opened, dir + "/agent_state.json");
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_TRUE((*plain)->Handoff());
  EXPECT_FALSE((*plain)->Close());
  // The second close succeeds but must not reach the owner again, which the count of 1 confirms.
  EXPECT_FALSE((*plain)->Close());
  EXPECT_EQ(closes, 1);
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> after = (*plain)->Handoff();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), sdk::zarn::ErrAgentStateNamespaceLost));
  EXPECT_EQ(after.error().Message(),
            "zarn: agent state namespace continuity lost: Connector state store is not open");

  provider = "tpm";
  base::Result<std::unique_ptr<Store>> sealed =
      Open(dir, base::RealClock(), base::env::MapEnv{{"ZARN_CONNECTOR_AGENT_ID", " ag-1 "}});
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ((*sealed)->Envelope(), "agent_state.sealed.json");
  // The sealed opener receives the directory, not a file path, and the agent id already trimmed
  // from " ag-1 ".
  EXPECT_EQ(opened, dir + " as ag-1");

  base::Result<std::unique_ptr<Store>> broken =
      Open(dir, base::RealClock(), base::env::MapEnv{{"ZARN_CONNECTOR_AGENT_ID", "broken"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(base::Is(broken.error(), ErrAgentStateEnvelope));
  // The opener's own text, "no key", is kept at the end behind the kind and the step that failed.
  EXPECT_EQ(broken.error().Message(),
            "agent state envelope: initialize sealed agent state: no key");
}

TEST_F(StateFilesTest, ExplainUnsafeDirectory) {
  std::string shared = tmp_.Join("shared");
  std::string sticky = tmp_.Join("sticky");
  std::string holder = tmp_.Join("holder");
  for (const std::string& d : {shared, sticky, holder}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  chmod(shared.c_str(), 0777);
  chmod(holder.c_str(), 0775);
  chmod(sticky.c_str(), 01777);
  // The default state directory falls below holder, though nothing exists there yet; the relation
  // is judged by path.
  base::env::MapEnv env{{"XDG_STATE_HOME", holder + "/xdg"}};
  auto walk = [](const std::string& d) {
    // The text claims 0777 for whichever directory is named, while holder really has 0775. The
    // later check for 0775 thus proves that the mode is read from the directory and not from the
    // message.
    return base::Errorf("%w: directory component %s has unsafe mode 0777",
                        sdk::zarn::ErrAgentStateCorrupt, d);
  };

  // Mode 01777 is writable by everyone but sticky, so the error comes back as the same object, not
  // merely with equal text.
  base::Error untouched = walk(sticky);
  EXPECT_TRUE(ExplainUnsafeDirectory(untouched, env).SameAs(untouched));
  // A directory that is not there cannot be examined, so the error is passed through.
  base::Error gone = walk(tmp_.Join("gone"));
  EXPECT_TRUE(ExplainUnsafeDirectory(gone, env).SameAs(gone));
  EXPECT_FALSE(ExplainUnsafeDirectory({}, env));

  // The shared directory is named first and is just as unsafe, yet holder must win because the
  // default state directory lies below it. Its added "/./" checks that the reported path is
  // cleaned.
  base::Error both = base::Join({walk(shared), walk(holder + "/./")});
  base::Error explained = ExplainUnsafeDirectory(both, env);
  const UnsafeDirectoryError* u = base::As<UnsafeDirectoryError>(explained);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Dir, holder);
  EXPECT_EQ(u->Mode, 0775u);
  EXPECT_TRUE(u->ContainsStateDir);
  EXPECT_EQ(explained.Message(), both.Message());
  EXPECT_TRUE(base::Is(explained, ErrDirWritableByOthers));
  EXPECT_TRUE(base::Is(explained, sdk::zarn::ErrAgentStateCorrupt));
  // Explaining an error twice adds no second wrapper.
  EXPECT_TRUE(ExplainUnsafeDirectory(explained, env).SameAs(explained));

  // With no better candidate the shared directory is reported all the same, marked as not holding
  // the state.
  base::Error single = ExplainUnsafeDirectory(walk(shared), env);
  const UnsafeDirectoryError* only = base::As<UnsafeDirectoryError>(single);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->Dir, shared);
  EXPECT_FALSE(only->ContainsStateDir);
}

// A sealed provider and one that needs the environment are separate questions: "TPM" is sealed
// without needing it, while "aws-kms" is both. " File " keeps its capital in the name but is
// compared in lower case, so it counts as the plain file provider.
TEST(StateDirTest, SelectedKeyProvider) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
    bool sealed;
    bool needs_environment;
  } cases[] = {
      {std::nullopt, "", false, false},
      {" File ", "File", false, false},
      {"TPM", "TPM", true, false},
      {"aws-kms", "aws-kms", true, true},
  };
  for (const Case& c : cases) {
    base::env::MapEnv env;
    // The first row leaves the variable unset, which differs from setting it to an empty string.
    if (c.value) env.Set("OMBRIX_KEY_PROVIDER", *c.value);
    EXPECT_EQ(SelectedKeyProvider(env), std::make_pair(c.want, c.sealed));
    EXPECT_EQ(selectedProviderNeedsEnvironment(env), std::make_pair(c.want, c.needs_environment));
  }
}

}  // namespace
}  // namespace cli::local::state
