#include "sdk/zarn/agent/credential_recovery_state.h"

#include <gtest/gtest.h>

#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/state_fixture_test.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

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
      EXPECT_TRUE(base::Is(err, ErrCredentialRecoveryCandidatePersistence));
      EXPECT_EQ(err.Message().find("zarn: credential recovery candidate persistence failed: save recovery candidate: "),
                0u);
      EXPECT_TRUE(sameCredentialRecoveryState(current, old));
    }
  }
  AgentState withActivation = fixture::PendingActivation();
  EXPECT_FALSE(sameCredentialRecoveryState(withActivation, withActivation));
}

}  // namespace
}  // namespace sdk::zarn
