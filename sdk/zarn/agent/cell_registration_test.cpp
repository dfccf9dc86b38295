/*
 * Pins the registration rules that callers and the cell depend on: credential and code formats,
 * exact request JSON, strict reply parsing, the mapping of refusal codes, and the resume checks.
 * Most tests walk a table whose rows give an input and the expected message fragment or kind. The
 * resume test builds a runtime config and a saved activation for each row, and also records
 * whether the OTP callback ran. No test here sends a packet; the functions are called directly.
 */
#include "sdk/zarn/agent/cell_registration.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "sdk/zarn/agent/completion.h"
#include "sdk/zarn/agent/credential_recovery_state.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

std::string TextOf(const base::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.span().data()), b.span().size()};
}

TEST(EnrollmentCredentialTest, Rule) {
  // Exactly the minimum of 32 bytes, so the accepted row checks the lower bound from above and the
  // 31-byte row checks it from below.
  const std::string ok(32, 'a');
  struct Case {
    std::string credential;
    std::string message;  // empty: accepted
  } cases[] = {
      {ok, ""},
      {"", "must not be empty"},
      {" " + ok, "surrounding whitespace"},
      {ok.substr(0, 16) + "\t" + ok.substr(16), "invalid header characters"},
      {ok + "\xc3\xa9", "invalid header characters"},
      {ok.substr(0, 31), "at least 32 bytes"},
  };
  // The tab row puts the tab in the middle, where trimming cannot see it, so it reaches the byte
  // check. The row with bytes 0xC3 0xA9 covers values above 0x7E.
  for (const Case& c : cases) {
    base::Error err = validateRecoverableEnrollmentCredential(c.credential);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.credential;
    EXPECT_TRUE(base::Is(err, ErrInvalidRegisterConfig));
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
}

// The leading zero in the accepted code guards against treating it as a number; the others miss by
// one digit either way or by one letter.
TEST(OneTimeCodeTest, EightDigits) {
  EXPECT_TRUE(validOneTimeCode("01234567"));
  EXPECT_FALSE(validOneTimeCode("1234567"));
  EXPECT_FALSE(validOneTimeCode("1234567a"));
  EXPECT_FALSE(validOneTimeCode("123456789"));
}

TEST(RegistrationBodiesTest, KeyOrderAndOmissions) {
  // The empty hostname must vanish from the expected JSON altogether, not appear as an empty
  // string, while the version given stays.
  auto reg = marshalRegisterRequestBody("key_AbC123dEf456", "agent-1", "12345678", "", "1.2", "t.k");
  ASSERT_TRUE(reg);
  EXPECT_EQ(TextOf(*reg),
            R"({"usrId":"key_AbC123dEf456","devId":"agent-1","aspId":"agent","otp":"12345678","usrData":{"version":"1.2","assignment_ticket":"t.k"}})");
  auto otp = marshalNativeOTPBody("key_AbC123dEf456", "agent-1", "secret", "t.k");
  ASSERT_TRUE(otp);
  EXPECT_EQ(TextOf(*otp),
            R"({"usrId":"key_AbC123dEf456","devId":"agent-1","aspId":"agent","pass":"secret","usrData":{"query":"agent_registration_otp","version":1,"assignment_ticket":"t.k"}})");
  // The credential alone fills the limit of 3840 bytes, so the surrounding JSON is bound to push
  // the body over it. The last check on this error makes sure that the oversized credential is not
  // echoed in the message.
  auto big = marshalNativeOTPBody("key_AbC123dEf456", "agent-1", std::string(kMaxOTPBodyBytes, 'x'), "t.k");
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrInvalidRegisterConfig));
  EXPECT_EQ(big.error().Message().find("xxxx"), std::string::npos);
  // The completion body is pinned beside the other two because it shares their envelope, but with
  // an empty usrId and no credential member at the top level.
  auto done = marshalCompletionRequest("agent-1", "cand");
  ASSERT_TRUE(done);
  EXPECT_EQ(TextOf(*done),
            R"({"usrId":"","devId":"agent-1","aspId":"agent","usrData":{"query":"agent_registration_completion","version":1,"device_api_key":"cand"}})");
}

// Rows cover structure as well as values: an unknown member, a repeated key, a number where a
// string is required, trailing data, an array and a missing aspId all fail decoding. A refusal
// such as 52111 is accepted here, since parsing does not judge the code.
TEST(RegisterAckTest, StrictReading) {
  struct Case {
    std::string body;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"errCode":"0","aspId":"agent"})", ""},
      {R"({"errCode":"52111","errMsg":"ticket gone","aspId":"agent"})", ""},
      {"", "must not be empty"},
      {"null", "must be a JSON object"},
      {R"({"errCode":"0","aspId":"agent","x":1})", "invalid assigned-cell registration reply"},
      {R"({"errCode":"0","errCode":"0","aspId":"agent"})", "invalid assigned-cell registration reply"},
      {R"({"errCode":0,"aspId":"agent"})", "invalid assigned-cell registration reply"},
      {R"({"errCode":"0","aspId":"agent"} {})", "invalid assigned-cell registration reply"},
      {R"([])", "invalid assigned-cell registration reply"},
      {R"({"errCode":" 0","aspId":"agent"})", "exact non-empty errCode"},
      {R"({"errCode":"","aspId":"agent"})", "exact non-empty errCode"},
      {R"({"errCode":"0","aspId":"Agent"})", "aspId is invalid"},
      {R"({"errCode":"0"})", "invalid assigned-cell registration reply"},
  };
  for (const Case& c : cases) {
    auto ack = parseNativeRegisterAck(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(ack) << c.body << ": " << ack.error().Message();
      continue;
    }
    ASSERT_FALSE(ack) << c.body;
    EXPECT_TRUE(base::Is(ack.error(), ErrRegistrationReplyMalformed));
    EXPECT_NE(ack.error().Message().find(c.message), std::string::npos) << c.body << ": " << ack.error().Message();
  }
}

// The same code appears with different key kinds to show the split: 52101 is replaceable only for
// the account row. 52113, 5210 and 521000 lie just outside the table, or are a prefix or extension
// of a listed code, and prove that matching uses the whole string.
TEST(RegisterAckTest, Classification) {
  struct Case {
    std::string code;
    std::string keyKind;
    const base::Kind* kind;
    bool replaceable;
  } cases[] = {
      {"52100", "bootstrap", &ErrRegistrationKeyRejected, false},
      {"52100", "account", &ErrOneTimeCodeIncorrect, false},
      {"52101", "agent", &ErrRegistrationKeyRejected, false},
      {"52101", "account", &ErrOneTimeCodeExpired, true},
      {"52102", "agent", &ErrRegistrationRateLimited, false},
      {"52103", "agent", &ErrAgentIdentityConflict, false},
      {"52105", "account", &ErrAccountHasNoEmail, false},
      {"52107", "agent", &ErrAgentRegistrationDisabled, false},
      {"52108", "bootstrap", &ErrBootstrapSetupKeyConsumed, false},
      {"52109", "agent", &ErrRegistrationInputInvalid, false},
      {"52110", "agent", &ErrAssignmentTicketInvalid, false},
      {"52111", "connector_bootstrap", &ErrAssignmentTicketExpired, true},
      {"52112", "agent", &ErrAgentAssignmentQuotaExceeded, false},
      {"52113", "agent", &ErrRegistrationReplyMalformed, false},
      {"5210", "agent", &ErrRegistrationReplyMalformed, false},
      {"521000", "agent", &ErrRegistrationReplyMalformed, false},
  };
  for (const Case& c : cases) {
    // Each reply carries a recognisable errMsg, so the last check in the loop can prove that the
    // peer's text does not reach the error message.
    registerAckBody ack{c.code, "do not show me", "agent"};
    base::Error err = classifyNativeRegisterError(&ack, c.keyKind);
    EXPECT_TRUE(base::Is(err, *c.kind)) << c.code << " " << c.keyKind << ": " << err.Message();
    EXPECT_EQ(registrationVerdictPermitsReplacement(err), c.replaceable) << c.code;
    EXPECT_EQ(err.Message().find("do not show me"), std::string::npos);
  }
  registerAckBody conflict{"52103", "", "agent"};
  EXPECT_NE(classifyNativeRegisterError(&conflict, "agent").Message().find("errCode=\"52103\""), std::string::npos);
  EXPECT_TRUE(base::Is(classifyNativeRegisterError(nullptr, "agent"), ErrRegistrationReplyMalformed));
}

TEST(RegistrationRecoveryTest, MatchesKindAndLast) {
  base::Error last = base::NewError("socket closed");
  // 30400 milliseconds must be printed as 30.4s, which fixes the duration format along with the
  // wording.
  base::Error err = newRegistrationRecovery(4, base::kMillisecond * 30400, last);
  EXPECT_TRUE(base::Is(err, ErrAssignedCellRegistrationRecoveryRequired));
  EXPECT_TRUE(base::Is(err, last));
  EXPECT_EQ(err.Message(),
            "zarn: assigned-cell registration retry budget exhausted after 4 attempts over 30.4s; resume the exact "
            "pending activation with the same enrollment credential: socket closed");
  // With no last error, the message falls back to the plain text of the kind, without attempts,
  // elapsed time or a dangling colon.
  EXPECT_EQ(newRegistrationRecovery(1, base::Duration(), {}).Message(),
            ErrAssignedCellRegistrationRecoveryRequired.Text());
}

}  // namespace
}  // namespace sdk::zarn

namespace sdk::zarn {
namespace {

// Each row changes one thing against an activation saved for the same credential. The asksOTP
// column matters as much as the result: a changed version must fail before the callback is called,
// whereas a seven-digit code is refused only after it.
TEST(PendingRegistrationCredentialTest, Resume) {
  const std::string credential(40, 'c');
  struct Case {
    std::string name;
    std::string keyKind;
    std::string version;   // of the runtime now
    std::string given;     // the enrolment credential given now
    std::string otpAnswer; // empty: no OTP callback
    std::string want;      // the credential, or a fragment of the error
    bool ok;
    bool asksOTP;
  } cases[] = {
      {"bootstrap", "bootstrap", "4.8.0", credential, "", credential, true, false},
      {"account code", "account", "4.8.0", credential, "01234567", "01234567", true, true},
      {"account short code", "account", "4.8.0", credential, "1234567", "exactly 8 decimal digits", false, true},
      {"account without callback", "account", "4.8.0", credential, "", "requires the original code", false, false},
      {"version changed", "account", "4.9.0", credential, "01234567", "runtime metadata does not match", false, false},
      {"another credential", "bootstrap", "4.8.0", credential + "x", "", "does not match pending activation", false,
       false},
      {"unknown kind", "mystery", "4.8.0", credential, "", "unsupported", false, false},
  };
  for (const Case& c : cases) {
    nativeAgentRuntimeConfig cfg;
    // The kind "mystery" is allowed on purpose. Otherwise that row would stop at the check for
    // allowed kinds and not reach the branch for unsupported ones.
    cfg.allowedKeyKinds = {"account", "bootstrap", "mystery"};
    cfg.hostname = "host-1";
    cfg.version = c.version;
    bool asked = false;
    // An empty answer leaves otpProvider unset, which is how the row without a callback gets its
    // error.
    if (!c.otpAnswer.empty()) {
      cfg.otpProvider = [&](const base::Context&, const AgentOTPChallenge& ch) -> base::Result<std::string> {
        asked = true;
        EXPECT_TRUE(ch.PendingActivationRecovery);
        EXPECT_EQ(ch.CellID, "cell-1");
        return c.otpAnswer;
      };
    }
    AgentState s = fixture::PendingActivation();
    s.PendingActivation->Registration.KeyKind = c.keyKind;
    // The saved fingerprint is taken from the original credential, not from c.given, so the row
    // that appends an x produces a mismatch.
    s.PendingActivation->EnrollmentCredentialFingerprintB64 = enrollmentCredentialFingerprint(credential);
    auto got = pendingRegistrationCredential(cfg, base::Background(), s, c.given);
    EXPECT_EQ(asked, c.asksOTP) << c.name;
    if (c.ok) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.name << ": " << got.error().Message();
      // Errors must not contain the enrollment credential, whichever check failed.
      EXPECT_EQ(got.error().Message().find(credential), std::string::npos);
    }
  }
}

TEST(PendingRegistrationCredentialTest, FingerprintLabelIsFixed) {
  // Saved activations can only be resumed while the label stays the same.
  EXPECT_EQ(kPendingActivationFingerprintLabel.size(), 52u);
  // 43 characters is the length of 32 bytes in unpadded base64. The next check shows that the same
  // input under another label gives a different fingerprint.
  EXPECT_EQ(enrollmentCredentialFingerprint("x").size(), 43u);
  EXPECT_NE(enrollmentCredentialFingerprint("x"), fingerprintWithDomain(kCredentialRecoveryFingerprintLabel, "x"));
}

}  // namespace
}  // namespace sdk::zarn
