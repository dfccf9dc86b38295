/*
 * Tests credential generation with a scripted random source and the saved-credential checks with
 * fixture states. The table alters one property of a completed record at a time, so each refusal
 * can be traced to one rule, and compares the text of the cause as well as the errors matched. The
 * cases after the table cover the outcomes that have another error type or kind.
 */
#include "sdk/zarn/agent/device_credential.h"

#include <gtest/gtest.h>

#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

TEST(DeviceCredentialTest, Generate) {
  nativeAgentRuntimeConfig cfg;
  int reads = 0;
  cfg.random = [&](std::span<uint8_t> out) {
    ++reads;
    // 32 bytes of 0xff are 256 one bits. The first 252 give 42 characters of value 63, '_'; the
    // last four, filled up with two zero bits, give 111100, which is 60, or '8'.
    std::fill(out.begin(), out.end(), uint8_t{0xff});
    return base::Error();
  };
  auto c = generateDeviceCredential(cfg);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, "om_live_" + std::string(42, '_') + "8");
  EXPECT_EQ(reads, 1);

  // This value would fail the format check, which shows that a fixed credential bypasses it; the
  // read count staying at 1 shows that no random bytes were drawn.
  cfg.deviceCredential = "om_live_fixed";
  EXPECT_EQ(generateDeviceCredential(cfg).value(), "om_live_fixed");
  EXPECT_EQ(reads, 1);

  cfg.deviceCredential.clear();
  // A failing source has to surface as an error with its cause in the text, not as a credential
  // built from unfilled bytes.
  cfg.random = [](std::span<uint8_t>) { return base::NewError("no entropy"); };
  EXPECT_EQ(generateDeviceCredential(cfg).error().Message(), "zarn: generate device credential: no entropy");
}

TEST(DeviceCredentialTest, PersistedChecks) {
  const base::Kind& kind = ErrInvalidRegisterConfig;
  struct Case {
    const char* name;
    std::optional<AgentState> state;
    bool recoveryRequired;  // matches ErrAgentCredentialRecoveryRequired
    bool missing;           // matches ErrDeviceCredentialMissing
    std::string causeText;
  };
  AgentState noKey = fixture::Completed();
  noKey.DeviceAPIKey.clear();
  AgentState badKey = fixture::Completed();
  // Prefix and length are right, so only the canonical check can refuse it: 'B' is 000001, and its
  // low two bits lie beyond the 256 bits of data.
  badKey.DeviceAPIKey = "om_live_" + std::string(42, 'A') + "B";  // padding bits set
  AgentState badID = fixture::Completed();
  // The length is right and the suffix is alphanumeric; the prefix fails because it is compared
  // with regard to case.
  badID.DeviceAPIKeyID = "KEY_AbC123dEf456";
  std::vector<Case> cases = {
      {"valid", fixture::Completed(), false, false, ""},
      {"nil", std::nullopt, true, true, "zarn: invalid register config: native agent state is nil"},
      {"recovery under way", fixture::CredentialRecovery(), true, false, "zarn: agent credential recovery required"},
      {"recovery issue", fixture::RecoveryIssue(), true, false, "zarn: agent credential recovery required"},
      {"no credential", noKey, true, true, "zarn: device credential missing from agent state"},
      {"bad credential", badKey, true, true,
       "zarn: invalid register config: persisted device credential must match om_live_ plus canonical unpadded "
       "base64url of 32 bytes"},
      {"bad id", badID, true, true,
       "zarn: invalid register config: persisted device credential id must match key_ plus 12 alphanumeric characters"},
  };
  // A recovery under way matches the recovery error but not the missing-credential one, while
  // absent or malformed material matches both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = validatePersistedNativeDeviceCredential(c.state ? &*c.state : nullptr, kind);
    if (c.causeText.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const auto* e = base::As<NativeCredentialRecoveryRequiredError>(err);
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_EQ(e->Cause.Message(), c.causeText);
    EXPECT_EQ(base::Is(err, ErrAgentCredentialRecoveryRequired), c.recoveryRequired);
    EXPECT_EQ(base::Is(err, ErrDeviceCredentialMissing), c.missing);
    // The message must not reveal the device key stored in the fixture.
    EXPECT_EQ(err.Message().find(fixture::kDeviceKey), std::string::npos);
  }
  // An unfinished refresh has its own error, which must still match the kind passed in.
  AgentState refresh = fixture::RefreshRequired();
  base::Error r = validatePersistedNativeDeviceCredential(&refresh, kind);
  EXPECT_TRUE(base::Is(r, ErrCredentialRecoveredRefreshAssignment)) << r.Message();
  EXPECT_TRUE(base::Is(r, kind));

  // A record with an identity but no registration progress is reported as corrupt rather than
  // under the kind passed in.
  AgentState keysOnly = fixture::Identity();
  base::Error notNative = validatePersistedCredentialForState(&keysOnly, kind);
  EXPECT_TRUE(base::Is(notNative, ErrAgentStateCorrupt));
  EXPECT_NE(notNative.Message().find("completed state is not a native UDP runtime state"), std::string::npos);
  AgentState done = fixture::Completed();
  EXPECT_FALSE(validatePersistedCredentialForState(&done, kind));
  // A default-built error has an empty agent ID, which the message shows as "".
  EXPECT_EQ(NativeCredentialRecoveryRequiredError().Message(),
            "zarn: native device credential for agent \"\" is missing, malformed, or undergoing replacement; call "
            "zarn.RecoverAgentRuntime explicitly with a live zarn:agent credential, or reprovision if the X25519 "
            "identity was lost");
}

}  // namespace
}  // namespace sdk::zarn
