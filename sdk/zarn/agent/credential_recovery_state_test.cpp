/*
 * Tests the fingerprint and the reconciling save against two stores. The memory store fails before
 * or after its write lands, or alters what it wrote; the file store goes through real file
 * operations, which are made to fail or stop one at a time. In both, the caller's state has to end
 * up as the new one on success and stay the old one on error. The position of the rename among the
 * recorded operations separates the points where the old file must survive from those where the
 * new one must be found.
 */
#include "sdk/zarn/agent/credential_recovery_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/fs.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "testsupport/fault_sweep.h"
#include "testsupport/temp_dir.h"

namespace sdk::zarn {
namespace {

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters. The refusals cover a
// credential that differs in one letter and a fingerprint that lacks its first character.
TEST(CredentialRecoveryStateTest, Fingerprint) {
  EXPECT_EQ(kCredentialRecoveryFingerprintLabel.size(), 50u);
  EXPECT_EQ(kCredentialRecoveryFingerprintLabel.back(), '\0');
  std::string f = credentialRecoveryFingerprint("omrc.secret");
  EXPECT_EQ(f.size(), 43u);
  EXPECT_TRUE(sameCredentialRecoveryCredential("omrc.secret", f));
  EXPECT_FALSE(sameCredentialRecoveryCredential("omrc.secreT", f));
  EXPECT_FALSE(sameCredentialRecoveryCredential("omrc.secret", f.substr(1)));
}

// A store whose save can fail before or after the write lands.
class MemoryStore : public AgentStateStore {
 public:
  base::Result<AgentState> LoadAgentState(const base::Context&) override {
    if (!saved) return std::unexpected(base::Error(ErrAgentStateNotFound));
    return *saved;
  }
  // The order matters: failBefore leaves saved untouched, while mangle and failAfter act once the
  // new state is in place, so a later load sees the altered copy.
  base::Error SaveAgentState(const base::Context&, const AgentState& s) override {
    if (failBefore) return base::NewError("disk full");
    saved = s;
    if (mangle) mangle(*saved);
    if (failAfter) return base::NewError("fsync failed");
    return {};
  }
  std::optional<AgentState> saved;
  bool failBefore = false, failAfter = false;
  std::function<void(AgentState&)> mangle;
};

// Each case starts with the old state both in the store and in current, then saves next and checks
// which of the two current holds.
TEST(CredentialRecoveryStateTest, SaveReconcilesAFailedSave) {
  nativeAgentRuntimeConfig cfg;
  const AgentState old = fixture::Completed();
  AgentState next = fixture::CredentialRecovery();
  struct Case {
    const char* name;
    bool failBefore, failAfter;
    std::function<void(AgentState&)> mangle;
    bool ok;
  };
  // The third and fourth cases report the same failure after writing. They differ only in what the
  // reload finds: an equal state makes the save succeed, while a flipped NeedsFreshGrant keeps the
  // error.
  std::vector<Case> cases = {
      {"saved", false, false, nullptr, true},
      {"failed before writing", true, false, nullptr, false},
      {"failed after writing", false, true, nullptr, true},
      {"written differently", false, true,
       [](AgentState& s) { s.PendingCredentialRecovery->NeedsFreshGrant = true; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore store;
    store.saved = old;
    store.failBefore = c.failBefore;
    store.failAfter = c.failAfter;
    store.mangle = c.mangle;
    AgentState current = old;
    base::Error err = saveCredentialRecoveryState(base::Background(), cfg, store, current, next,
                                                  ErrCredentialRecoveryCandidatePersistence, "save recovery candidate");
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(sameCredentialRecoveryState(current, next));
    } else {
      ASSERT_TRUE(err);
      // The error has to match its kind through base::Is and also begin with the kind's text and
      // the action, so both the wrapping and the wording are fixed here.
      EXPECT_TRUE(base::Is(err, ErrCredentialRecoveryCandidatePersistence));
      EXPECT_EQ(err.Message().find("zarn: credential recovery candidate persistence failed: save recovery candidate: "),
                0u);
      EXPECT_TRUE(sameCredentialRecoveryState(current, old));
    }
  }
  // Even identical states are refused while an activation is pending.
  AgentState withActivation = fixture::PendingActivation();
  EXPECT_FALSE(sameCredentialRecoveryState(withActivation, withActivation));
}

// A store on a real file, written by the atomic replacement every store uses.
class FileStore : public AgentStateStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  base::Result<AgentState> LoadAgentState(const base::Context&) override {
    // The read is limited to 1 << 20 bytes, which is 1 MiB.
    base::Result<std::string> data = base::fs::ReadFileAt(AT_FDCWD, path_, 1 << 20);
    if (!data) return std::unexpected(data.error());
    return decodePlaintextAgentState(*data);
  }
  base::Error SaveAgentState(const base::Context&, const AgentState& s) override {
    base::Result<std::string> data = s.MarshalJSON();
    if (!data) return data.error();
    return base::fs::WriteFileAtomic(path_, *data, 0600);
  }

 private:
  std::string path_;
};

// Runs the save with a crash at each swept point, then with a single failing operation while the
// process lives on. The two differ in the reload: after a crash it cannot confirm the write,
// whereas after a lone fault it can.
TEST(CredentialRecoveryStateTest, CrashPointsLeaveTheOldStateOrAreRecognised) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("agent_state.json");
  nativeAgentRuntimeConfig cfg;
  const AgentState old = fixture::Completed();
  const AgentState next = fixture::RecoveryIssue();
  // One plain save is recorded to learn its file operations in order; their indexes serve as the
  // fault points further down.
  std::vector<std::string> ops = testsupport::RecordFileOps([&] {
    FileStore store(path);
    ASSERT_FALSE(store.SaveAgentState(base::Background(), old));
  });
  // Index of the first rename, the step that puts the new file in place of the old one.
  const auto renameAt = std::find(ops.begin(), ops.end(), "rename") - ops.begin();
  base::Error err;
  AgentState current;
  // The first callback puts the old state back, the second runs the save under test, and the third
  // inspects the file through a new store.
  testsupport::SweepCrashPoints(
      [&] {
        FileStore store(path);
        ASSERT_FALSE(store.SaveAgentState(base::Background(), old));
        current = old;
      },
      [&] {
        FileStore store(path);
        err = saveCredentialRecoveryState(base::Background(), cfg, store, current, next,
                                          ErrCredentialRecoveryCandidatePersistence, "save recovery intent");
      },
      [&](size_t point, std::string_view op) {
        SCOPED_TRACE(std::string(op) + " at " + std::to_string(point));
        FileStore fresh(path);
        base::Result<AgentState> disk = fresh.LoadAgentState(base::Background());
        ASSERT_TRUE(disk.has_value()) << disk.error().Message();
        // Success may be reported only if the new state is really on disk, whichever point was
        // hit.
        if (!err) {
          EXPECT_TRUE(sameCredentialRecoveryState(*disk, next));
          EXPECT_TRUE(sameCredentialRecoveryState(current, next));
          return;
        }
        // With an error, current stays old even at points past the rename, where the disk already
        // holds next. A crash at the rename itself still counts as before it, hence the <= below.
        EXPECT_TRUE(base::Is(err, ErrCredentialRecoveryCandidatePersistence));
        EXPECT_TRUE(sameCredentialRecoveryState(current, old));
        // Before the rename the old state stays; after it the new one is in place.
        EXPECT_TRUE(sameCredentialRecoveryState(*disk, static_cast<long>(point) <= renameAt ? old : next));
      });

  // A step that fails alone, the process living on: once the rename has happened the reload
  // recognises the new state as written.
  bool recognised = false;
  for (size_t point = 0; point < ops.size(); ++point) {
    SCOPED_TRACE(ops[point] + " alone at " + std::to_string(point));
    FileStore store(path);
    // The old state is written back before the hook is set, so this save neither fails nor
    // advances the count.
    ASSERT_FALSE(store.SaveAgentState(base::Background(), old));
    current = old;
    size_t seen = 0;
    // Only the call whose number equals point gets EIO. For point 2, calls 0 and 1 pass, the third
    // fails and later ones pass again, which lets the reload read the file.
    base::fs::SetFaultHook([&](std::string_view) { return seen++ == point ? EIO : 0; });
    err = saveCredentialRecoveryState(base::Background(), cfg, store, current, next,
                                      ErrCredentialRecoveryCandidatePersistence, "save recovery intent");
    // The hook has to be gone before the disk is read below, and it refers to locals of this
    // iteration.
    base::fs::SetFaultHook(nullptr);
    // The comparison is strict because a fault at the rename means the rename did not happen and
    // the old file is still there.
    const bool afterRename = static_cast<long>(point) > renameAt;
    EXPECT_EQ(static_cast<bool>(err), !afterRename);
    EXPECT_TRUE(sameCredentialRecoveryState(current, afterRename ? next : old));
    auto disk = FileStore(path).LoadAgentState(base::Background());
    ASSERT_TRUE(disk.has_value());
    EXPECT_TRUE(sameCredentialRecoveryState(*disk, afterRename ? next : old));
    // Records that at least one fault fell after the rename and was reconciled; without this the
    // loop could pass without ever taking that path.
    recognised = recognised || (afterRename && !err);
  }
  EXPECT_TRUE(recognised);
}

}  // namespace
}  // namespace sdk::zarn
