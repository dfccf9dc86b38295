#include "sdk/zarn/agent/credential_recovery_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/errors.h"
#include "standin/agent_platform.h"
#include "standin/server.h"
#include "testsupport/map_dialer.h"

namespace sdk::zarn {
namespace {

namespace nativeudp = relayknock::nativeudp;
using base::kSecond;

constexpr std::string_view kPhaseIssue = kCredentialRecoveryPhaseIssue;
constexpr std::string_view kPhaseComplete = kCredentialRecoveryPhaseComplete;

// The instant at which replies are parsed. It equals the default issue time in IssueList, so the
// default grant is exactly at the start of its 900 seconds.
const base::Time kNow = base::ParseRFC3339("2026-12-14T12:00:00Z").value();
// 43 base64url characters carry 258 bits for a 256-bit value, so the last character has two spare
// bits that must be zero. A encodes six zero bits and meets that.
const std::string kNonce(43, 'A');
const std::string kCredential = "om_live_" + std::string(43, 'A');
// Ends in A because B has its lowest bit set: 43 times B would leave a spare bit set and be
// refused as not canonical. The middle differs from kCredential, so the two cannot be confused in
// an assertion.
const std::string kCandidate = "om_live_" + std::string(42, 'B') + "A";
constexpr std::string_view kCellKey = "CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string Text(const base::Error& err) { return err ? err.Message() : ""; }

// Changes the first match only. A pattern that is not found fails the test, so an edit to the
// fixture text cannot quietly turn a negative case into an unchanged, valid reply. EXPECT is used
// because the ASSERT macros need a function returning void.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::string BodyText(const base::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Builds the inner list object that the issue parser takes, without the errCode envelope around
// it. The defaults are a valid reply: a 900-second grant that ends 45 minutes before the lease.
std::string IssueList(std::string_view issued = "2026-12-14T12:00:00Z",
                      std::string_view expires = "2026-12-14T12:15:00Z",
                      std::string_view lease = "2026-12-14T13:00:00Z") {
  // The arguments follow the order of the placeholders in the JSON, lease first, and not the order
  // of the parameters. All of them are strings, so a swap would compile and only show up as wrong
  // times.
  return base::Sprintf(
      R"({"query":"cell_assignment","version":1,"mode":"recover","agent_id":"agent-1","assignment":{"cell_id":"cell-1","assignment_generation":3,"endpoint_revision":2,"lease_expires_at":"%s","nhp_udp_endpoint":{"host":"cell-1.zarn.example","port":443,"server_public_key_b64":"%s"}},"recovery_grant":"omrg.grant-1","recovery_grant_issued_at":"%s","recovery_grant_expires_at":"%s"})",
      lease, kCellKey, issued, expires);
}

TEST(CredentialRecoveryRequestTest, ExactBodiesAndLimits) {
  auto issue = marshalCredentialRecoveryIssueRequest("agent-1", kNonce, kCredential);
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. The same pattern recurs in the other tests.
  ASSERT_TRUE(issue.has_value()) << issue.error().Message();
  EXPECT_EQ(
      BodyText(*issue),
      R"({"usrId":"","devId":"agent-1","aspId":"agent","usrData":{"query":"cell_assignment","version":1,"mode":"recover","request_nonce":")" +
          kNonce + R"(","credential":")" + kCredential + R"("}})");
  auto done = marshalCredentialRecoveryCompletionRequest("agent-1", "omrg.g_-1", kCandidate);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(
      BodyText(*done),
      R"({"usrId":"","devId":"agent-1","aspId":"agent","usrData":{"query":"agent_credential_recovery","version":1,"recovery_grant":"omrg.g_-1","device_api_key":")" +
          kCandidate + R"("}})");

  // The longest valid values stay below the limit.
  const std::string agent = "a" + std::string(62, '-') + "z";
  // The prefix and 2299 characters make 2304, the longest grant accepted; the next test shows that
  // one character more is refused.
  const std::string grant = "omrg." + std::string(2299, 'x');
  // 139 bytes of fixed JSON plus agent 64, grant 2304 and candidate 51 give 2558. A change to the
  // size limits or to the fixed text shows up here.
  EXPECT_EQ(marshalCredentialRecoveryCompletionRequest(agent, grant, kCandidate)->size(), 2558u);
  // 141 bytes of fixed JSON plus agent 64, nonce 43 and credential 51 give 299.
  EXPECT_EQ(marshalCredentialRecoveryIssueRequest(agent, kNonce, kCredential)->size(), 299u);

  // The limit is checked before anything is joined.
  const std::string half(1920, 'x');
  // Twice 1920 is exactly 3840, which still passes: the limit is inclusive. The single extra byte
  // in the next call is what tips it over.
  EXPECT_EQ(concatCredentialRecoveryBody("Hub", {half, half})->size(), 3840u);
  auto over = concatCredentialRecoveryBody("assigned-cell", {half, half, "x"});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(),
            "zarn: invalid register config: encoded assigned-cell recovery request exceeds NHP "
            "application limit");
}

TEST(CredentialRecoveryRequestTest, InvalidValuesNeverMakeABody) {
  struct Case {
    std::string agent, nonce, credential;
  };
  // Each row spoils one value and leaves the others valid: an upper-case agent, a 42-character
  // nonce, a 52-character credential, and a quote that keeps the length at 51 but would break out
  // of the JSON string. The expected text is the same for all four and names only the phase, so it
  // cannot reveal which value failed or what it was.
  for (const Case& c : std::vector<Case>{
           {"Agent-1", kNonce, kCredential},
           {"agent-1", kNonce.substr(1), kCredential},
           {"agent-1", kNonce, kCredential + "A"},
           {"agent-1", kNonce, "\"" + kCredential.substr(1)},
       }) {
    auto r = marshalCredentialRecoveryIssueRequest(c.agent, c.nonce, c.credential);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "zarn: invalid register config: invalid hub_issue_recovery LST");
  }
  struct Done {
    std::string agent, grant, candidate;
  };
  // The 2300-character row is one over the longest grant. The last row is well formed apart from
  // its prefix: a recovery credential may be a test key, but the new device credential must be a
  // live one.
  for (const Done& c : std::vector<Done>{
           {"-agent", "omrg.g", kCandidate},
           {"agent-1", "omrg.", kCandidate},
           {"agent-1", "omrg.g\"h", kCandidate},
           {"agent-1", "omrg." + std::string(2300, 'x'), kCandidate},
           {"agent-1", "omrg.g", "om_test_" + kCandidate.substr(8)},
       }) {
    auto r = marshalCredentialRecoveryCompletionRequest(c.agent, c.grant, c.candidate);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "zarn: invalid register config: invalid assigned_cell_complete_recovery LST");
  }
}

TEST(CredentialRecoveryRequestTest, RecoveryCredentialForm) {
  struct Case {
    std::string credential;
    bool ok;
  };
  // Eight prefix characters and these 43 give the required 51. The rows vary one property at a
  // time, and three of the bad ones keep the length at 51, so a check of length and prefix alone
  // would not pass.
  const std::string tail(43, 'A');
  for (const Case& c : std::vector<Case>{
           {"om_live_" + tail, true},
           {"om_test_" + tail, true},
           {"om_test_" + tail + "A", false},            // 52 characters
           {"om_live_" + tail.substr(1), false},        // 50 characters
           {"om_live_" + tail.substr(1) + "B", false},  // spare bits set: not canonical
           {"om_live_" + tail.substr(1) + "=", false},  // padded
           {"om_live_" + tail.substr(1) + "+", false},  // not base64url
           {"om_prod_" + tail, false},
           {"", false},
       }) {
    SCOPED_TRACE(c.credential);
    base::Error err = validateCredentialRecoveryCredential(c.credential);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    // One fixed sentence covers every bad form, the empty string included, so the credential
    // itself does not appear in the error.
    EXPECT_EQ(Text(err),
              "zarn: invalid register config: recovery credential must match om_live_ or om_test_ "
              "plus canonical "
              "unpadded base64url of 32 bytes");
  }
}

TEST(CredentialRecoveryEnvelopeTest, CodesByPhase) {
  struct Case {
    std::string body;
    std::string_view phase;
    const base::Kind* kind;  // null: a success; the invalid reply kind for defects
    int64_t retryAfter = 0;
  };
  const base::Kind* invalid = &ErrCredentialRecoveryResponseInvalid;
  // A refusal is accepted only in its exact shape. The delay must be the one that belongs to the
  // code, 5 for 52400 and 52410 and 60 for 52404, written as an integer, so 5.0 fails. A code
  // without a delay may not carry one, and a refusal may not carry a list. Codes belong to a
  // phase: 52400 is a refusal from the hub but an invalid reply from the cell, and 52410 is the
  // reverse.
  std::vector<Case> cases = {
      {R"({"errCode":"0","list":{"a":1}})", kPhaseIssue, nullptr},
      {R"({"errCode":"0","errMsg":"","list":{}})", kPhaseIssue, invalid},
      {R"({"errCode":"0","list":null})", kPhaseIssue, invalid},
      {R"({"errCode":"0"})", kPhaseComplete, invalid},
      {R"({"errCode":"0","list":{},"more":1})", kPhaseComplete, invalid},
      {R"({"errCode":"0","list":{}} {})", kPhaseComplete, invalid},
      {R"({"list":{}})", kPhaseIssue, invalid},
      {R"({"errCode":52401})", kPhaseIssue, invalid},
      {R"({"errCode":""})", kPhaseIssue, invalid},
      {R"({"errCode":"52400","retryAfterSeconds":5})", kPhaseIssue,
       &ErrCredentialRecoveryUnavailable, 5},
      {R"({"errCode":"52400"})", kPhaseIssue, invalid},
      {R"({"errCode":"52400","retryAfterSeconds":6})", kPhaseIssue, invalid},
      {R"({"errCode":"52401","errMsg":"no"})", kPhaseIssue, &ErrRecoveryCredentialRejected},
      {R"({"errCode":"52401","retryAfterSeconds":5})", kPhaseIssue, invalid},
      {R"({"errCode":"52401","errMsg":null})", kPhaseIssue, invalid},
      {R"({"errCode":"52401","list":{}})", kPhaseIssue, invalid},
      {R"({"errCode":"52402"})", kPhaseIssue, &ErrCredentialRecoveryIdentityRejected},
      {R"({"errCode":"52403"})", kPhaseIssue, &ErrRevokeCurrentCredentialBeforeRecovery},
      {R"({"errCode":"52404","retryAfterSeconds":60})", kPhaseIssue,
       &ErrCredentialRecoveryRateLimited, 60},
      {R"({"errCode":"52404","retryAfterSeconds":5})", kPhaseIssue, invalid},
      {R"({"errCode":"52405"})", kPhaseIssue, &ErrCredentialRecoveryRequestRejected},
      {R"({"errCode":"52406"})", kPhaseIssue, &ErrCredentialRecoveryOperatorRequired},
      {R"({"errCode":"52407"})", kPhaseIssue, invalid},
      {R"({"errCode":"52410","retryAfterSeconds":5})", kPhaseIssue, invalid},
      {R"({"errCode":"52400","retryAfterSeconds":5})", kPhaseComplete, invalid},
      {R"({"errCode":"52410","retryAfterSeconds":5})", kPhaseComplete,
       &ErrCredentialReplacementUnavailable, 5},
      {R"({"errCode":"52410","retryAfterSeconds":5.0})", kPhaseComplete, invalid},
      {R"({"errCode":"52411"})", kPhaseComplete, &ErrCredentialRecoveryGrantRejected},
      {R"({"errCode":"52412"})", kPhaseComplete, &ErrCredentialRecoveryIdentityRejected},
      {R"({"errCode":"52413"})", kPhaseComplete, &ErrCredentialRecoveryCandidateConflict},
      {R"({"errCode":"52414","errMsg":"x"})", kPhaseComplete,
       &ErrCredentialRecoveryRequestRejected},
      {R"({"errCode":"52414","retryAfterSeconds":1})", kPhaseComplete, invalid},
      {R"({"errCode":"524140"})", kPhaseComplete, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.phase) + " " + c.body);
    auto r = parseCredentialRecoveryEnvelope(c.body, c.phase);
    if (c.kind == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Compares addresses: the pointer set above marks a malformed reply, which has a fixed text
    // and is no CredentialRecoveryError. The other kinds go on to the typed checks below.
    if (c.kind == invalid) {
      EXPECT_EQ(
          r.error().Message(),
          base::Sprintf("zarn: credential recovery response invalid: invalid %s LRT", c.phase));
      continue;
    }
    const auto* refusal = base::As<CredentialRecoveryError>(r.error());
    ASSERT_NE(refusal, nullptr) << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), *c.kind));
    EXPECT_EQ(refusal->Phase, c.phase);
    // Rows without a delay leave retryAfter at 0, so this also checks that a final refusal reports
    // no wait.
    EXPECT_EQ(refusal->RetryAfter, kSecond * c.retryAfter);
    // The service's text never reaches the error.
    EXPECT_EQ(r.error().Message().find("\"no\""), std::string::npos);
  }
}

TEST(CredentialRecoveryIssueReplyTest, Table) {
  // The list goes straight to the parser here; in an exchange it is what
  // parseCredentialRecoveryEnvelope returned for the issue phase.
  auto ok = parseCredentialRecoveryIssueReply(IssueList(), "agent-1", kNow);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->RecoveryGrant, "omrg.grant-1");
  EXPECT_EQ(ok->RecoveryGrantIssuedAt.Instant, kNow);
  EXPECT_EQ(ok->RecoveryGrantExpiresAt.Instant, kNow.Add(kSecond * 900));
  EXPECT_EQ(ok->Assignment.CellID, "cell-1");
  EXPECT_EQ(ok->Assignment.AssignmentGeneration, 3);
  EXPECT_FALSE(ok->NeedsFreshGrant);

  struct Case {
    std::string name, list;
    base::Time now = kNow;
    int result;  // 0 invalid, 1 usable, 2 needs a fresh grant
  };
  const std::string list = IssueList();
  // The lifetime must be exactly 900 seconds, so 899 and 901 both fail, and the grant must end
  // strictly before the lease: equal ends fail, one second earlier passes. A grant read at its
  // very expiry still parses but is marked as needing a fresh one. The fractional and offset rows
  // describe a correct 900-second span, 13:15+01:00 being 12:15Z, and fail on the written form
  // alone.
  std::vector<Case> cases = {
      {"899 s", IssueList("2026-12-14T12:00:01Z"), kNow, 0},
      {"901 s", IssueList("2026-12-14T11:59:59Z"), kNow, 0},
      {"grant ends with the lease",
       IssueList("2026-12-14T12:00:00Z", "2026-12-14T12:15:00Z", "2026-12-14T12:15:00Z"), kNow, 0},
      {"grant ends a second before the lease",
       IssueList("2026-12-14T12:00:00Z", "2026-12-14T12:15:00Z", "2026-12-14T12:15:01Z"), kNow, 1},
      {"parsed at the grant's expiry", list, kNow.Add(kSecond * 900), 2},
      {"parsed after the lease",
       IssueList("2026-12-13T12:00:00Z", "2026-12-13T12:15:00Z", "2026-12-13T13:00:00Z"), kNow, 2},
      {"fractional issue time", IssueList("2026-12-14T12:00:00.5Z", "2026-12-14T12:15:00.5Z"), kNow,
       0},
      {"offset expiry", IssueList("2026-12-14T12:00:00Z", "2026-12-14T13:15:00+01:00"), kNow, 0},
      {"horizon out of range",
       IssueList("9999-12-31T12:00:00Z", "9999-12-31T12:15:00Z", "9999-12-31T13:00:00Z"), kNow, 0},
      {"query", Replace(list, R"("query":"cell_assignment")", R"("query":"cell")"), kNow, 0},
      {"version", Replace(list, R"("version":1)", R"("version":2)"), kNow, 0},
      {"mode", Replace(list, R"("mode":"recover")", R"("mode":"refresh")"), kNow, 0},
      {"agent", Replace(list, R"("agent_id":"agent-1")", R"("agent_id":"agent-2")"), kNow, 0},
      {"missing key", Replace(list, R"("version":1,)", ""), kNow, 0},
      {"extra key", Replace(list, R"("version":1,)", R"("version":1,"x":0,)"), kNow, 0},
      {"grant prefix", Replace(list, "omrg.grant-1", "omat.grant-1"), kNow, 0},
      {"grant character", Replace(list, "omrg.grant-1", "omrg.grant.1"), kNow, 0},
      {"grant type", Replace(list, R"("omrg.grant-1")", "1"), kNow, 0},
      {"assignment host", Replace(list, "cell-1.zarn.example", "cell-1.other.example"), kNow, 0},
      {"assignment member", Replace(list, R"("cell_id":"cell-1",)", ""), kNow, 0},
      {"not an object", "[]", kNow, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseCredentialRecoveryIssueReply(c.list, "agent-1", c.now);
    if (c.result == 0) {
      ASSERT_FALSE(r.has_value());
      // Whatever the defect, the text is the same, so a caller cannot tell the rows apart by the
      // message and no reply content leaks into it.
      EXPECT_EQ(r.error().Message(),
                "zarn: credential recovery response invalid: invalid hub_issue_recovery LRT");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->NeedsFreshGrant, c.result == 2);
  }
}

TEST(CredentialRecoveryCompletionReplyTest, Table) {
  struct Case {
    std::string body;
    std::string keyID;  // empty: invalid
  };
  // The valid start of a success reply, so the first rows differ only from the identifier onwards.
  // They are whole bodies, because this parser reads the envelope itself.
  const std::string head =
      R"({"errCode":"0","list":{"query":"agent_credential_recovery","version":1,)";
  // An identifier is key_ and exactly 12 letters or digits: rows with 11, with 13 and with a
  // hyphen in the twelfth place fail. Extra or missing members and a version sent as a string fail
  // too.
  std::vector<Case> cases = {
      {head + R"("device_api_key_id":"key_AbC123dEf456"}})", "key_AbC123dEf456"},
      {head + R"("device_api_key_id":"key_AbC123dEf45"}})", ""},
      {head + R"("device_api_key_id":"key_AbC123dEf45-"}})", ""},
      {head + R"("device_api_key_id":"key_AbC123dEf4567"}})", ""},
      {head + R"("device_api_key_id":"kex_AbC123dEf456"}})", ""},
      {head + R"("device_api_key_id":"key_AbC123dEf456","x":1}})", ""},
      {head + R"("device_api_key_id":null}})", ""},
      {R"({"errCode":"0","list":{"version":1,"device_api_key_id":"key_AbC123dEf456"}})", ""},
      {R"({"errCode":"0","list":{"query":"agent_registration_completion","version":1,"device_api_key_id":"key_AbC123dEf456"}})",
       ""},
      {R"({"errCode":"0","list":{"query":"agent_credential_recovery","version":"1","device_api_key_id":"key_AbC123dEf456"}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parseCredentialRecoveryCompletionReply(c.body);
    if (!c.keyID.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, c.keyID);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(
        r.error().Message(),
        "zarn: credential recovery response invalid: invalid assigned_cell_complete_recovery LRT");
  }
  // A refusal keeps its own kind on the way through this parser and is not flattened into the
  // invalid-reply error.
  auto refused = parseCredentialRecoveryCompletionReply(R"({"errCode":"52413"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrCredentialRecoveryCandidateConflict));
}

TEST(CredentialRecoveryRetryInfoTest, OnlyTransportAndTimedRefusals) {
  // The phase "p" is no real phase; the rows are still judged retryable, so the rule does not
  // depend on it.
  auto refusal = [](std::string code, int64_t after, const base::Kind& kind) {
    return base::Error(
        std::make_shared<CredentialRecoveryError>(std::move(code), "p", kSecond * after, kind));
  };
  struct Case {
    base::Error err;
    bool retryable;
    base::Duration after;
  };
  // The wrapped row shows that the rule looks through an error chain. Code 52400 with a zero delay
  // is not retried, so the code alone is not enough. Transport failures are retryable with a zero
  // delay, which sets no minimum wait.
  for (const Case& c : std::vector<Case>{
           {refusal("52400", 5, ErrCredentialRecoveryUnavailable), true, kSecond * 5},
           {refusal("52404", 60, ErrCredentialRecoveryRateLimited), true, kSecond * 60},
           {refusal("52410", 5, ErrCredentialReplacementUnavailable), true, kSecond * 5},
           {base::Errorf("attempt: %w", refusal("52410", 5, ErrCredentialReplacementUnavailable)),
            true, kSecond * 5},
           {refusal("52400", 0, ErrCredentialRecoveryUnavailable), false, {}},
           {refusal("52401", 0, ErrRecoveryCredentialRejected), false, {}},
           {refusal("52411", 0, ErrCredentialRecoveryGrantRejected), false, {}},
           {invalidCredentialRecoveryResponse(kPhaseIssue), false, {}},
           {base::Errorf("%w: timed out", nativeudp::ErrUDPExchangeFailed), true, {}},
           {base::Errorf("%w: no such host", nativeudp::ErrEndpointDNSResolution), true, {}},
       }) {
    SCOPED_TRACE(c.err.Message());
    retryInfo info = credentialRecoveryRetryInfo(c.err);
    EXPECT_EQ(info.retryable, c.retryable);
    EXPECT_EQ(info.retryAfter, c.after);
  }
}

// Both exchanges against the stand-in's hub and cell over loopback UDP, on the real clock; the
// engine's waits are recorded and skipped.
class CredentialRecoveryExchangeTest : public ::testing::Test {
 protected:
  // Starts a fresh platform and a random device key for each test. The platform must know the
  // agent's public key, derived from the same private key the exchanges use, and the credential
  // that Issue presents by default; a test that wants an unknown credential has to pass its own.
  void SetUp() override {
    platform_ = standin::AgentPlatform::Start().value();
    platform_->Route(resolver_, dialer_);
    device_ = base::SecretBytes(base::RandomBytes(32).value());
    platform_->AddAgent("agent-1", base::X25519PublicKey(device_).value());
    platform_->AddRecoveryCredential(kCredential);
    cfg_.hub = HubBootstrap{standin::AgentPlatform::HubHost(), 443, platform_->HubPublicKeyB64()};
    cfg_.resolver = &resolver_;
    cfg_.dialer = &dialer_;
    cfg_.timeout = kSecond * 5;
    // Replaces the engine's sleep with one that notes the duration and returns at once. The empty
    // error means the wait ended normally, so the engine goes on to its next attempt.
    cfg_.assignmentOptions = {[this](assignmentConfig& c) {
      c.sleep = [this](const base::Context&, base::Duration d) {
        waits_.push_back(d);
        return base::Error();
      };
      return base::Error();
    }};
  }

  // Calls that leave the nonce at its default are repeats of one request to the hub. A test that
  // needs a separate request must pass another nonce.
  base::Result<credentialRecoveryIssue> Issue(const std::string& nonce = kNonce,
                                              const std::string& credential = kCredential) {
    return issueCredentialRecovery(base::Background(), cfg_, "agent-1", credential, nonce, device_);
  }
  // The agent can differ from the one the grant was issued to, which lets a test present a grant
  // under a foreign name.
  base::Result<std::string> Complete(const credentialRecoveryIssue& issue,
                                     const std::string& candidate,
                                     const std::string& agent = "agent-1") {
    return completeCredentialRecoveryExchange(base::Background(), cfg_, agent, issue.Assignment,
                                              issue.RecoveryGrant, candidate, device_);
  }

  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  base::SecretBytes device_;
  // Holds the addresses of resolver_ and dialer_. Declared after them, it is destroyed before
  // them.
  nativeAgentRuntimeConfig cfg_;
  std::vector<base::Duration> waits_;
};

// The account's own API key (a test key) authorises the grant; the replacement makes the new
// credential the REST service's bearer and the old one stops working.
TEST_F(CredentialRecoveryExchangeTest, IssueThenReplaceTheDeviceCredential) {
  auto srv = standin::Server::Start({}).value();
  const std::string old = "om_live_" + std::string(42, 'D') + "A";
  srv->AddDeviceBearer("agent-1", old);
  platform_->AddRecoveryCredential(srv->APIKey());
  platform_->OnDeviceCredential(
      [s = srv.get()](const std::string& agent, const std::string& credential) {
        s->AddDeviceBearer(agent, credential);
      });
  // Gives the HTTP status for a bearer, or 0 if the request itself failed, which matches neither
  // 200 nor 401.
  auto me = [&, client = newHTTPClient(srv->CAFile())](const std::string& bearer) {
    auto req = base::http::NewRequest(base::Background(), "GET", srv->BaseURL() + "/v1/me").value();
    req.Header.Set("Authorization", "Bearer " + bearer);
    auto resp = client->Do(req);
    return resp ? resp->StatusCode : 0;
  };
  // Proves that the old credential works beforehand, so the 401 after the replacement can only
  // come from the replacement.
  ASSERT_EQ(me(old), 200);

  auto issue = Issue(kNonce, srv->APIKey());
  ASSERT_TRUE(issue.has_value()) << issue.error().Message();
  EXPECT_FALSE(issue->NeedsFreshGrant);
  EXPECT_EQ(issue->Assignment.Endpoint.Host, standin::AgentPlatform::CellHost(1));
  // The same nonce gets the same grant; the hub issued one.
  auto replay = Issue(kNonce, srv->APIKey());
  ASSERT_TRUE(replay.has_value()) << replay.error().Message();
  EXPECT_EQ(replay->RecoveryGrant, issue->RecoveryGrant);
  EXPECT_EQ(platform_->RecoveryGrants("agent-1"), 1);

  auto id = Complete(*issue, kCandidate);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(platform_->DeviceCredential("agent-1"), kCandidate);
  EXPECT_EQ(me(kCandidate), 200);
  EXPECT_EQ(me(old), 401);
  // Sent again after a lost answer, the same candidate gets the same identifier; another one is a
  // conflict, and the grant belongs to its agent only.
  auto again = Complete(*issue, kCandidate);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(*again, *id);
  auto other = Complete(*issue, "om_live_" + std::string(42, 'C') + "A");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrCredentialRecoveryCandidateConflict))
      << other.error().Message();
  auto stranger = Complete(*issue, kCandidate, "agent-2");
  ASSERT_FALSE(stranger.has_value());
  EXPECT_TRUE(base::Is(stranger.error(), ErrCredentialRecoveryIdentityRejected))
      << stranger.error().Message();
  // Four completion calls count as one recovery: the repeat, the conflict and the foreign agent
  // install nothing.
  EXPECT_EQ(platform_->CredentialRecoveries("agent-1"), 1);
  // Conflict and identity refusals came back without a wait, so the engine did not retry them.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(CredentialRecoveryExchangeTest, UnavailableIsRetriedAfterItsDelayRejectionIsNot) {
  // One scripted fault: the first request gets 52400 with a delay of 5, the second the real
  // answer. That makes the single wait and the two requests checked below.
  platform_->ScriptFault("cell_assignment", "recover", 1, standin::HubFault::Code("52400", 5));
  auto issue = Issue();
  ASSERT_TRUE(issue.has_value()) << issue.error().Message();
  ASSERT_EQ(waits_.size(), 1u);
  // The refusal's delay is a lower bound, so the engine may wait longer than 5 seconds and
  // equality would be too strict.
  EXPECT_GE(waits_[0], kSecond * 5);
  EXPECT_EQ(platform_->Requests("recover"), 2);

  // Drops the wait from the retry above, so the later check for no waits speaks of the rejection
  // alone.
  waits_.clear();
  // Well formed but not registered with the platform: it passes the local check and is refused by
  // the hub, which takes the request count from 2 to 3.
  const std::string unknown = "om_test_" + std::string(43, 'A');
  auto rejected = Issue(std::string(42, 'B') + "A", unknown);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_TRUE(base::Is(rejected.error(), ErrRecoveryCredentialRejected))
      << rejected.error().Message();
  EXPECT_EQ(base::As<CredentialRecoveryError>(rejected.error())->Phase, kPhaseIssue);
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(platform_->Requests("recover"), 3);

  // A replacement that stays unavailable ends in the retry-required phase error.
  platform_->ScriptFault("agent_credential_recovery", "", 4, standin::HubFault::Code("52410", 5));
  auto done = Complete(*issue, kCandidate);
  ASSERT_FALSE(done.has_value());
  const auto* phase = base::As<CredentialRecoveryRetryRequiredError>(done.error());
  ASSERT_NE(phase, nullptr) << done.error().Message();
  EXPECT_EQ(phase->Phase, kPhaseComplete);
  // The four scripted faults match the engine's four attempts. A fifth attempt would have met no
  // fault, and the call would have succeeded.
  EXPECT_EQ(phase->Attempts, 4);
  // The phase error wraps the last refusal, so callers can still ask for the cause.
  EXPECT_TRUE(base::Is(done.error(), ErrCredentialReplacementUnavailable));
  EXPECT_TRUE(platform_->DeviceCredential("agent-1").empty());
}

TEST_F(CredentialRecoveryExchangeTest, InputErrorsNeverLeaveTheDevice) {
  // Fails while the request body is built, before the hub is contacted.
  auto bad = Issue(kNonce, kCredential + "A");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "zarn: invalid register config: invalid hub_issue_recovery LST");
  // Half the required 32 bytes. A bad key is reported as a configuration error of the assignment,
  // a different kind from a bad credential.
  base::SecretBytes shortKey(16);
  auto badKey =
      issueCredentialRecovery(base::Background(), cfg_, "agent-1", kCredential, kNonce, shortKey);
  ASSERT_FALSE(badKey.has_value());
  EXPECT_TRUE(base::Is(badKey.error(), ErrInvalidAssignmentConfig));
  // Stays cleared for the rest of the test, so the checks that need a hub come before it.
  cfg_.hub.reset();
  EXPECT_FALSE(Issue().has_value());
  // Covers all three failed calls above: none of them reached the hub.
  EXPECT_EQ(platform_->Requests("recover"), 0);

  // Built by hand, since no grant was issued in this test. The endpoint and key are those of a
  // running cell, so a request sent by mistake would arrive there and be seen.
  credentialRecoveryIssue issue;
  issue.RecoveryGrant = "omrg.g";
  issue.Assignment.Endpoint.Host = standin::AgentPlatform::CellHost(1);
  issue.Assignment.Endpoint.Port = 443;
  issue.Assignment.Endpoint.ServerPublicKeyB64 = platform_->CellPublicKeyB64(1);
  // Dropping the first character breaks the prefix and leaves 50 characters.
  auto badCandidate = Complete(issue, kCredential.substr(1));
  ASSERT_FALSE(badCandidate.has_value());
  EXPECT_EQ(badCandidate.error().Message(),
            "zarn: invalid register config: invalid assigned_cell_complete_recovery LST");
  EXPECT_TRUE(platform_->Cell(1).Service().Seen().empty());
}

}  // namespace
}  // namespace sdk::zarn
