/*
 * Exercises the plaintext file store, its read-only reader and the locking wrappers on real
 * directories and, in one case, with a second process. A save must replace the record whole or
 * leave it alone, a held setup lock must keep other savers out until it is released or their
 * context ends, and a result obtained while the directory was swapped must be thrown away. Several
 * cases read back through a second store or a reader on the same file, so that state kept in one
 * object can't stand in for the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/agentstate/store_continuity.h"
#include "testsupport/as_nobody.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {

std::string Text(const base::Error& err) { return err ? err.Message() : ""; }

// A missing or unreadable file reads as an empty string. The limit of 1 << 22 bytes is four times
// the record cap.
std::string ReadText(const std::string& path) {
  auto data = base::fs::ReadFileAt(base::fs::kCwd, path, 1 << 22);
  return data ? *data : "";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void WaitForFile(const std::string& path) {
  while (!Exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

struct saved {};

TEST(FileAgentStateStoreTest, SaveLoadAndFileForm) {
  testsupport::TempDir tmp("zarn-store");
  std::string file = tmp.Join("state/agent_state.json");
  // The state directory doesn't exist yet. Opening makes it, but no record, hence the not-found
  // load next.
  auto store = OpenFileAgentState(file);
  ASSERT_TRUE(store) << store.error().Message();

  auto missing = (*store)->LoadAgentState(base::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "zarn: agent state not found");

  AgentState state = fixture::Completed();
  ASSERT_FALSE((*store)->SaveAgentState(base::Background(), state));
  auto loaded = (*store)->LoadAgentState(base::Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded->MarshalJSON(), *state.MarshalJSON());

  std::string text = ReadText(file);
  EXPECT_TRUE(base::HasPrefix(text, "{\n  \"agent_id\": \"agent-0123abcd\",\n"));
  EXPECT_EQ(text.back(), '}');
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The record holds the private key in plain text, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock file stays after the save has released it; its presence doesn't mean that the lock is
  // held.
  EXPECT_TRUE(Exists(file + ".lock"));
  EXPECT_FALSE((*store)->ValidateContinuity());
}

TEST(FileAgentStateStoreTest, Caps) {
  testsupport::TempDir tmp("zarn-store");
  std::string file = tmp.Join("state/agent_state.json");
  auto store = OpenFileAgentState(file);
  ASSERT_TRUE(store);
  // 1048577 bytes, one above the cap. The spaces would fail to decode as well, but the message
  // names the size, so the cap is applied first.
  tmp.WriteFile("state/agent_state.json", std::string(kMaxAgentStateBytes + 1, ' '));
  auto big = (*store)->LoadAgentState(base::Background());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            "zarn: agent state is present but unreadable or corrupt: agent state exceeds "
            "1048576-byte cap");

  // Not a valid record, just bytes to recognise: they must still be there after the refused save.
  tmp.WriteFile("state/agent_state.json", "old");
  AgentState huge = fixture::Identity();
  // The id alone has as many bytes as the cap, so the JSON around it pushes the record over.
  huge.AgentID = std::string(kMaxAgentStateBytes, 'a');
  EXPECT_EQ(Text((*store)->SaveAgentState(base::Background(), huge)),
            "zarn: invalid bootstrap config: encoded agent state exceeds 1048576 bytes");
  EXPECT_EQ(ReadText(file), "old");
}

TEST(FileAgentStateStoreTest, CloseEndsEverything) {
  testsupport::TempDir tmp("zarn-store");
  auto store = OpenFileAgentState(tmp.Join("state/agent_state.json"));
  ASSERT_TRUE(store);
  base::Error first = (*store)->Close();
  EXPECT_FALSE(first);
  auto load = (*store)->LoadAgentState(base::Background());
  ASSERT_FALSE(load);
  EXPECT_TRUE(base::Is(load.error(), ErrAgentStateNamespaceLost));
  EXPECT_TRUE(base::Is((*store)->SaveAgentState(base::Background(), fixture::Identity()),
                       ErrAgentStateNamespaceLost));
  EXPECT_EQ(Text((*store)->Close()), Text(first));
}

TEST(SetupLockWrapperTest, ReentryAndCompetition) {
  testsupport::TempDir tmp("zarn-store");
  std::string file = tmp.Join("state/agent_state.json");
  auto opened = OpenFileAgentState(file);
  ASSERT_TRUE(opened);
  std::shared_ptr<AgentStateStore> store = *opened;
  // A separate object on the same file. The reentry check compares store objects, so this one
  // isn't refused at once and has to wait for the lock, as another process would.
  auto other = OpenFileAgentState(file);
  ASSERT_TRUE(other);

  auto result = withAgentSetupLock<saved>(
      base::Background(), store, {},
      [&](const base::Context& ctx,
          const std::shared_ptr<AgentStateStore>& locked) -> base::Result<saved> {
        // ctx carries the mark of the lock held here, so a save through the outer store is refused
        // at once instead of waiting for itself. Saves inside the section go through the view
        // passed in.
        EXPECT_EQ(Text(store->SaveAgentState(ctx, fixture::Identity())),
                  "zarn: agent state setup lock failed: reentrant save on the store whose setup "
                  "lock is active");
        EXPECT_FALSE(Exists(file));
        EXPECT_FALSE(locked->SaveAgentState(ctx, fixture::Identity()));
        // A second store on the same directory competes for the held lock.
        auto [short_ctx, cancel] = base::WithTimeout(ctx, base::kMillisecond * 60);
        // short_ctx inherits the same mark, yet this save gets as far as the lock and uses up its
        // 60 ms there.
        base::Error err = (*other)->SaveAgentState(short_ctx, fixture::Completed());
        EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << Text(err);
        return saved{};
      });
  ASSERT_TRUE(result) << result.error().Message();
  // The locked save wrote Identity, which has no registration time, while Completed has one, so
  // that field tells the two saves apart.
  auto loaded = (*other)->LoadAgentState(base::Background());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->RegisteredAt);  // the competing save did not happen
  EXPECT_FALSE((*other)->SaveAgentState(base::Background(), fixture::Completed()));
}

TEST(SetupLockWrapperTest, ReplacedDirectoryDiscardsTheResult) {
  testsupport::TempDir tmp("zarn-store");
  std::string dir = tmp.Join("state");
  auto opened = OpenFileAgentState(dir + "/agent_state.json");
  ASSERT_TRUE(opened);
  std::shared_ptr<AgentStateStore> store = *opened;
  for (bool locked : {false, true}) {
    int discarded = 0;
    // Moves the directory away, puts another at its path and reports success. The value 7 must
    // still be lost, because the check after the body finds a different directory under the name.
    auto body = [&](const std::shared_ptr<AgentStateStore>&) -> base::Result<int> {
      EXPECT_EQ(::rename(dir.c_str(), (dir + ".moved").c_str()), 0);
      // The replacement has to stay empty: the rmdir below would fail if a lock file or a record
      // had been written into it.
      EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
      return 7;
    };
    base::Result<int> got =
        locked ? withAgentSetupLock<int>(
                     base::Background(), store, [&](int&) { ++discarded; },
                     [&](const base::Context&, const std::shared_ptr<AgentStateStore>& s) {
                       return body(s);
                     })
               : withAgentStoreContinuity<int>(
                     store, [&](int&) { ++discarded; }, body);
    ASSERT_FALSE(got) << locked;
    EXPECT_TRUE(base::HasPrefix(got.error().Message(),
                                "zarn: agent state namespace continuity lost: state directory "
                                "namespace was replaced"))
        << got.error().Message();
    // The discard callback must get the value exactly once, so that a resource in it would neither
    // leak nor be released twice.
    EXPECT_EQ(discarded, 1) << locked;
    // Put the original back for the next round.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    ASSERT_EQ(::rename((dir + ".moved").c_str(), dir.c_str()), 0);
  }

  // A failed first check: the body does not run; both checks' errors are joined.
  ASSERT_EQ(::rename(dir.c_str(), (dir + ".moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  bool ran = false;
  auto got = withAgentStoreContinuity<int>(store, {}, [&](const std::shared_ptr<AgentStateStore>&) {
    ran = true;
    return base::Result<int>(1);
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(got);
  // Joined errors are separated by a newline, so two parts mean one message from each check.
  EXPECT_EQ(base::Split(got.error().Message(), "\n").size(), 2u) << got.error().Message();
}

// A store with none of the capabilities.
class plainStore : public AgentStateStore {
 public:
  base::Result<AgentState> LoadAgentState(const base::Context&) override {
    return std::unexpected(base::Error(ErrAgentStateNotFound));
  }
  base::Error SaveAgentState(const base::Context&, const AgentState&) override { return {}; }
};

TEST(SetupLockWrapperTest, StoreWithoutCapabilities) {
  auto store = std::make_shared<plainStore>();
  auto got = withAgentSetupLock<int>(
      base::Background(), store, {},
      [&](const base::Context& ctx,
          const std::shared_ptr<AgentStateStore>& view) -> base::Result<int> {
        // With no lock or continuity support there is nothing to bind, so the section gets the
        // very store that was passed in.
        EXPECT_EQ(view.get(), store.get());
        EXPECT_FALSE(rejectSetupLockReentry(ctx, store.get()));
        return 3;
      });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);
}

TEST(FileAgentStateStoreTest, CrashPointsOfASave) {
  testsupport::TempDir tmp("zarn-store");
  std::string file = tmp.Join("state/agent_state.json");
  ASSERT_EQ(::mkdir(tmp.Join("state").c_str(), 0700), 0);
  const std::string oldText = *fixture::Identity().MarshalJSON();
  const AgentState newState = fixture::Completed();
  const std::string newText = *newState.MarshalJSON();
  std::shared_ptr<FileAgentStateStore> store;
  auto setup = [&] {
    // Dropping the store closes its directory before the files are reset. Without the lock file
    // and with the old record back, each round starts from the same files whatever the last one
    // left.
    store.reset();
    ::unlink((file + ".lock").c_str());
    tmp.WriteFile("state/agent_state.json", oldText);
    auto s = OpenFileAgentState(file);
    ASSERT_TRUE(s);
    store = *s;
  };
  testsupport::SweepCrashPoints(
      setup, [&] { (void)store->SaveAgentState(base::Background(), newState); },
      [&](size_t point, std::string_view op) {
        store.reset();
        // A fresh store loads the old or the new record, never a corrupt one, and saves again.
        auto fresh = OpenFileAgentState(file);
        ASSERT_TRUE(fresh) << point << " " << op;
        auto got = (*fresh)->LoadAgentState(base::Background());
        ASSERT_TRUE(got) << point << " " << op << ": " << got.error().Message();
        std::string text = *got->MarshalJSON();
        // Either record is right, depending on whether the replacement had taken effect when the
        // save was cut off; a mix of the two isn't.
        EXPECT_TRUE(text == oldText || text == newText) << point << " " << op;
        // A lock left by the interrupted save must not block the next one. This save also does the
        // cleanup that the listing below checks.
        EXPECT_FALSE((*fresh)->SaveAgentState(base::Background(), newState)) << point << " " << op;
        // The save's setup lock removed what the killed save left.
        EXPECT_EQ(fixture::Names(tmp.Join("state")),
                  (std::vector<std::string>{"agent_state.json", "agent_state.json.lock"}))
            << point << " " << op;
      });
}

TEST(AgentStateReaderTest, ReadOnly) {
  testsupport::TempDir tmp("zarn-reader");
  auto none = OpenFileAgentStateReadOnly(tmp.Join("absent/agent_state.json"));
  ASSERT_FALSE(none);
  EXPECT_FALSE(Exists(tmp.Join("absent")));

  ASSERT_EQ(::mkdir(tmp.Join("state").c_str(), 0700), 0);
  // The directory is enough to open a reader; the missing record shows up at the load.
  auto reader = OpenFileAgentStateReadOnly(tmp.Join("state/agent_state.json"));
  ASSERT_TRUE(reader) << reader.error().Message();
  auto missing = (*reader)->LoadAgentState(base::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "zarn: agent state not found");

  // The record is written after the reader was opened and is still found, since each load reads
  // the file again.
  auto store = OpenFileAgentState(tmp.Join("state/agent_state.json"));
  ASSERT_TRUE(store);
  ASSERT_FALSE((*store)->SaveAgentState(base::Background(), fixture::Completed()));
  auto loaded = (*reader)->LoadAgentState(base::Background());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->AgentID, fixture::kAgentID);

  EXPECT_FALSE((*reader)->Close());
  auto closed = (*reader)->LoadAgentState(base::Background());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(base::Is(closed.error(), ErrAgentStateNamespaceLost));
}

// Two processes: a child holds the setup lock of the file through a step; a save here waits,
// gives the deadline error when its context ends first, and goes through once the child lets go.
// A reader meanwhile always loads a whole record.
TEST(FileAgentStateStoreTest, TwoProcesses) {
  // The child runs this same test body and takes this branch. FILE tells it where the record is,
  // SIGNALS where the two signal files go.
  if (testsupport::InTestChild()) {
    std::string file = *testsupport::ChildEnv("FILE");
    std::string signals = *testsupport::ChildEnv("SIGNALS");
    auto opened = OpenFileAgentState(file);
    ASSERT_TRUE(opened);
    std::shared_ptr<AgentStateStore> store = *opened;
    // Many saves, alternating two records, for the reader of the parent.
    for (int i = 0; i < 40; ++i) {
      // Even rounds write Identity and odd ones Completed. Their lengths differ, so a record
      // caught half written would not decode in the parent's loop.
      ASSERT_FALSE(store->SaveAgentState(base::Background(),
                                         i % 2 ? fixture::Completed() : fixture::Identity()));
    }
    auto held = withAgentSetupLock<int>(
        base::Background(), store, {},
        [&](const base::Context&, const std::shared_ptr<AgentStateStore>&) -> base::Result<int> {
          ::close(::open((signals + "/held").c_str(), O_CREAT | O_WRONLY, 0600));
          // The lock is held until the parent gives the signal, not for a fixed time, so the
          // parent's timeout doesn't depend on how fast either process runs.
          WaitForFile(signals + "/release");
          return 0;
        });
    ASSERT_TRUE(held);
    return;
  }
  testsupport::TempDir tmp("zarn-store");
  std::string file = tmp.Join("state/agent_state.json");
  auto store = OpenFileAgentState(file);
  ASSERT_TRUE(store);
  // Saved before the child starts, so the reader loop can demand a record at each load and doesn't
  // meet a missing file.
  ASSERT_FALSE((*store)->SaveAgentState(base::Background(), fixture::Identity()));
  auto reader = OpenFileAgentStateReadOnly(file);
  ASSERT_TRUE(reader);

  auto child = testsupport::TestChild::Start(testsupport::CurrentTestFilter(),
                                             {{"FILE", file}, {"SIGNALS", tmp.path()}});
  while (!Exists(tmp.Join("held"))) {
    auto got = (*reader)->LoadAgentState(base::Background());
    ASSERT_TRUE(got) << got.error().Message();
  }
  // The release file isn't there yet, so the child holds the lock for the whole 80 ms and the save
  // must end with the deadline error.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 80);
  base::Error waited = (*store)->SaveAgentState(ctx, fixture::Completed());
  EXPECT_TRUE(base::Is(waited, base::ErrDeadlineExceeded)) << Text(waited);
  ::close(::open(tmp.Join("release").c_str(), O_CREAT | O_WRONLY, 0600));
  // This save has no deadline and waits until the child has seen the signal and let go.
  EXPECT_FALSE((*store)->SaveAgentState(base::Background(), fixture::Completed()));
  // The child's own assertions reach this test through outcome; without this check a failure there
  // would go unnoticed.
  auto outcome = child.Wait();
  EXPECT_TRUE(outcome.passed) << outcome.output;
}

}  // namespace
}  // namespace sdk::zarn
