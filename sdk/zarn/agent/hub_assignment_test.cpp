#include "sdk/zarn/agent/hub_assignment.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/strings.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"
#include "standin/agent_platform.h"
#include "testsupport/map_dialer.h"

namespace sdk::zarn {
namespace {

namespace nativeudp = relayknock::nativeudp;
using base::kSecond;

// Serves both as the cell's key in replies and as the hub's key in the input checks. It is padded
// base64 of 44 characters for 32 bytes, the first of them 9, which the refresh test reads back; a
// case below cuts the padding off to show that the 43-character form is refused.
constexpr std::string_view kKey = "CQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
// The deadlines in the texts below are set around this instant: the ticket ends ten minutes later
// and the lease one hour later. Moving it means moving them too.
const base::Time kArrival = base::ParseRFC3339("2026-12-14T12:00:00Z").value();

// Changes the first occurrence only. A pattern that is not found fails the test, since the text
// would otherwise stay valid and the case would no longer test what it claims.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Member order and spacing matter here although JSON ignores them: the cases cut out pieces such
// as "port":443, with the trailing comma, and these must match byte for byte.
std::string Assignment() {
  return R"({"cell_id":"cell-1","assignment_generation":3,"endpoint_revision":2,"lease_expires_at":"2026-12-14T13:00:00Z","nhp_udp_endpoint":{"host":"cell-1.zarn.example","port":443,"server_public_key_b64":")" +
         std::string(kKey) + R"("}})";
}
// Takes the assignment as text so that a case can spoil the inner object and leave the list around
// it valid. The ticket must end before the lease does, here 12:10 against 13:00.
std::string EnrollList(const std::string& assignment = Assignment()) {
  return R"({"query":"cell_assignment","version":1,"mode":"enroll","agent_id":"agent-1","registration":{"key_id":"key_AbC123dEf456","key_kind":"bootstrap"},"assignment":)" +
         assignment + R"(,"assignment_ticket":"omat.ticket","assignment_ticket_expires_at":"2026-12-14T12:10:00Z"})";
}
// Wraps a list in the success envelope, which both reply parsers read first; a fault inside the
// list is reported by the list's own checks only once this layer passes.
std::string Success(const std::string& list) { return R"({"errCode":"0","list":)" + list + "}"; }

// Success wants code "0" and a non-null list, and refuses even an empty errMsg. On an error the
// code decides about the delay: 52204 must carry one, 52201 must not, 52200 may.
TEST(AssignmentEnvelopeTest, Table) {
  struct Case {
    std::string body;
    bool enroll;
    std::string error;  // the text, or "code:CODE:SECONDS" for an AssignmentError
  };
  // The flag matters for 52108, which is known when enrolling and refused otherwise. A delay runs
  // from 1 to 9223372036 seconds: one second more would be 9223372037000000000 nanoseconds, above
  // the signed 64-bit maximum of 9223372036854775807. An explicit null is refused and does not
  // count as absent.
  std::vector<Case> cases = {
      {R"({"errCode":"0","list":{"a":1}})", true, ""},
      {R"({"errCode":"0","errMsg":"","list":{}})", true, "invalid success LRT envelope"},
      {R"({"errCode":"0","list":null})", true, "invalid success LRT envelope"},
      {R"({"errCode":"0"})", true, "invalid success LRT envelope"},
      {R"({"list":{}})", true, "invalid LRT envelope"},
      {R"({"errCode":0,"list":{}})", true, "invalid LRT envelope"},
      {R"({"errCode":"0","list":{},"extra":1})", true, "invalid LRT envelope"},
      {R"({"errCode":"0","list":{}} {})", true, "invalid LRT envelope"},
      {R"({"errCode":"0","errCode":"0","list":{}})", true, "invalid LRT envelope"},
      {"[1]", true, "invalid LRT envelope"},
      {"{\"errCode\":\"0\",\"list\":\"\xff\"}", true, "invalid LRT envelope"},
      {R"({"errCode":"52204"})", true, "invalid error LRT envelope"},
      {R"({"errCode":"52204","retryAfterSeconds":5})", false, "code:52204:5"},
      {R"({"errCode":"52201","retryAfterSeconds":5})", true, "invalid error LRT envelope"},
      {R"({"errCode":"52201","errMsg":"no"})", false, "code:52201:0"},
      {R"({"errCode":"52201","errMsg":null})", false, "invalid error LRT envelope"},
      {R"({"errCode":"52201","list":{}})", false, "invalid error LRT envelope"},
      {R"({"errCode":"52200"})", true, "code:52200:0"},
      {R"({"errCode":"52200","retryAfterSeconds":1})", true, "code:52200:1"},
      {R"({"errCode":"52200","retryAfterSeconds":0})", true, "invalid error LRT envelope"},
      {R"({"errCode":"52200","retryAfterSeconds":-1})", true, "invalid error LRT envelope"},
      {R"({"errCode":"52200","retryAfterSeconds":9223372036})", true, "code:52200:9223372036"},
      {R"({"errCode":"52200","retryAfterSeconds":9223372037})", true, "invalid error LRT envelope"},
      {R"({"errCode":"52200","retryAfterSeconds":null})", true, "invalid error LRT envelope"},
      {R"({"errCode":"52108"})", true, "code:52108:0"},
      {R"({"errCode":"52108"})", false, "invalid error LRT envelope"},
      {R"({"errCode":"52109"})", true, "code:52109:0"},
      {R"({"errCode":"99999"})", true, "invalid error LRT envelope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parseAssignmentEnvelope(c.body, c.enroll);
    // An empty text marks a body that must parse; the returned list itself is not compared here.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.error.starts_with("code:")) {
      // A known code arrives as a typed error, while a broken envelope gives only the general
      // invalid-reply text, so the two kinds of case are checked in different ways.
      const auto* a = base::As<AssignmentError>(r.error());
      ASSERT_NE(a, nullptr) << r.error().Message();
      // For "code:52204:5" the parts are "code", "52204" and "5", which expects a delay of five
      // seconds. A delay of 0 stands for a reply that named none.
      auto parts = base::Split(c.error, ":");
      EXPECT_EQ(a->Code, parts[1]);
      // The conversion has to be 64 bits wide, because the largest case, 9223372036, does not fit
      // 32 bits.
      EXPECT_EQ(a->RetryAfter, kSecond * std::stoll(std::string(parts[2])));
      // Callers can match the sentinel for the code's meaning without knowing the number.
      EXPECT_TRUE(base::Is(r.error(), a->kind()));
    } else {
      EXPECT_EQ(r.error().Message(), "zarn: assignment response invalid: " + c.error);
    }
  }
}

TEST(AssignmentErrorTest, TextsAndKinds) {
  EXPECT_EQ(AssignmentError("52201", {}, ErrAssignmentIdentityRejected).Message(), "zarn: assignment error 52201");
  // A spent token shows the sentinel's own text without the code, unlike 52201 above, which falls
  // back to the general form.
  EXPECT_EQ(AssignmentError("52108", {}, ErrEnrollmentTokenConsumed).Message(), ErrEnrollmentTokenConsumed.Text());
  EXPECT_EQ(AssignmentError("52109", {}, ErrAssignmentRequestRejected).Message(),
            "zarn: native Hub assignment request rejected (52109); correct WithAgentRuntimeIdentity or the Hub "
            "request contract before retrying");
  // Whether to retry follows from the error and not from a delay: both errors here carry a zero
  // delay, yet only the reassignment in progress may be tried again.
  base::Error busy(std::make_shared<AssignmentError>("52202", base::Duration(), ErrCellReassignmentInProgress));
  EXPECT_TRUE(assignmentRetryInfo(busy).retryable);
  base::Error gone(std::make_shared<AssignmentError>("52201", base::Duration(), ErrAssignmentIdentityRejected));
  EXPECT_FALSE(assignmentRetryInfo(gone).retryable);
}

// First reads the unspoiled reply and checks its fields, which proves that each refusal in the
// table comes from its one change and not from the base text.
TEST(InitialAssignmentReplyTest, Table) {
  const std::string list = EnrollList();
  auto ok = parseInitialAssignmentReply("agent-1", Success(list), kArrival);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Registration.KeyID, "key_AbC123dEf456");
  EXPECT_EQ(ok->Registration.KeyKind, "bootstrap");
  EXPECT_EQ(ok->Assignment.CellID, "cell-1");
  EXPECT_EQ(ok->Assignment.AssignmentGeneration, 3);
  EXPECT_EQ(ok->Assignment.Endpoint.Host, "cell-1.zarn.example");
  EXPECT_EQ(ok->AssignmentTicket, "omat.ticket");
  // The parsed instant is compared, so this also checks the reading of the time text: 12:00 plus
  // ten minutes is 12:10.
  EXPECT_EQ(ok->AssignmentTicketExpiresAt.Instant, kArrival.Add(base::kMinute * 10));

  struct Case {
    std::string list;
    std::string error;  // after "zarn: assignment response invalid: "
  };
  const std::string a = Assignment();
  // Several cases sit right on a limit. A ticket that ends exactly at arrival is refused, and so
  // is one that ends exactly with the lease. The key id loses one character, then gets it back as
  // a hyphen, so length and alphabet are tested apart. Times must have the plain form with a
  // capital T and Z: fractions, +00:00 and lower case fail although they name the same instant. A
  // cell id of 65 characters is too long.
  std::vector<Case> cases = {
      {Replace(list, R"("version":1)", R"("version":2)"), "invalid initial assignment list"},
      {Replace(list, R"("agent_id":"agent-1")", R"("agent_id":"agent-2")"), "invalid initial assignment list"},
      {Replace(list, R"("mode":"enroll")", R"("mode":"refresh")"), "invalid initial assignment list"},
      {Replace(list, R"("version":1,)", R"("version":1,"extra":true,)"), "invalid initial assignment list"},
      // A member named twice anywhere fails the envelope's own exact reading.
      {Replace(list, R"("version":1,)", R"("version":1,"version":1,)"), "invalid LRT envelope"},
      {Replace(list, R"("version":1,)", ""), "invalid initial assignment list"},
      {Replace(list, "key_AbC123dEf456", "key_AbC123dEf45"), "invalid initial registration metadata"},
      {Replace(list, "key_AbC123dEf456", "key_AbC123dEf45-"), "invalid initial registration metadata"},
      {Replace(list, "key_AbC123dEf456", "KEY_AbC123dEf456"), "invalid initial registration metadata"},
      {Replace(list, R"("bootstrap")", R"("root")"), "invalid initial registration metadata"},
      {Replace(list, R"("omat.ticket")", R"("")"), "invalid initial assignment ticket"},
      {Replace(list, R"("omat.ticket")", R"("a b")"), "invalid initial assignment ticket"},
      {Replace(list, R"("omat.ticket")", "\"" + std::string(2305, 'x') + "\""), "invalid initial assignment ticket"},
      {Replace(list, "2026-12-14T12:10:00Z", "2026-12-14T12:00:00Z"), "invalid assignment_ticket_expires_at"},
      {Replace(list, "2026-12-14T12:10:00Z", "2026-12-14T12:10:00.000Z"), "invalid assignment_ticket_expires_at"},
      {Replace(list, "2026-12-14T12:10:00Z", "2026-12-14T13:00:00Z"), "invalid initial assignment deadlines"},
      {EnrollList(Replace(a, R"("cell-1",)", R"("1cell",)")), "invalid assignment"},
      {EnrollList(Replace(a, R"("cell-1",)", R"("cell-",)")), "invalid assignment"},
      {EnrollList(Replace(a, R"("cell-1",)", "\"c" + std::string(64, 'a') + "\",")), "invalid assignment"},
      {EnrollList(Replace(a, R"("assignment_generation":3)", R"("assignment_generation":0)")), "invalid assignment"},
      {EnrollList(Replace(a, R"("endpoint_revision":2,)", "")), "invalid assignment"},
      {EnrollList(Replace(a, "13:00:00Z", "13:00:00.000Z")), "invalid lease_expires_at"},
      {EnrollList(Replace(a, "13:00:00Z", "13:00:00+00:00")), "invalid lease_expires_at"},
      {EnrollList(Replace(a, "2026-12-14T13:00:00Z", "2026-12-14t13:00:00z")), "invalid lease_expires_at"},
      {EnrollList(Replace(a, R"("port":443)", R"("port":444)")), "invalid assignment endpoint"},
      {EnrollList(Replace(a, R"("port":443,)", "")), "invalid assignment endpoint"},
      {EnrollList(Replace(a, std::string(kKey), std::string(kKey.substr(0, 43)))), "invalid assignment endpoint"},
      {EnrollList(Replace(a, "cell-1.zarn.example", "192.0.2.1")),
       "assignment endpoint: host must be a canonical lowercase DNS name"},
      {EnrollList(Replace(a, "cell-1.zarn.example", "Cell-1.zarn.example")),
       "assignment endpoint: host must be a canonical lowercase DNS name"},
      {EnrollList(Replace(a, "cell-1.zarn.example", "cell-1.zarn.example.")),
       "assignment endpoint: host must be a canonical lowercase DNS name"},
      {EnrollList(Replace(a, "cell-1.zarn.example", "cell-1..zarn.example")),
       "assignment endpoint: host must be a canonical lowercase DNS name"},
      {EnrollList(Replace(a, "cell-1.zarn.example", "zarn.example")),
       "assignment endpoint: host must be below a Ombrix-owned DNS apex"},
  };
  // The common prefix is added here, so a case states only the part that tells the failures apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto r = parseInitialAssignmentReply("agent-1", Success(c.list), kArrival);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "zarn: assignment response invalid: " + c.error);
    // Besides the text, each failure must match the general sentinel, which callers test for when
    // they don't care which part was bad.
    EXPECT_TRUE(base::Is(r.error(), ErrAssignmentResponseInvalid));
  }
  // A lease that is not in the future is expired as well as invalid.
  auto expired = parseWireAssignment(Replace(a, "2026-12-14T13:00:00Z", "2026-12-14T12:00:00Z"), kArrival);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(base::Is(expired.error(), ErrAssignmentLeaseExpired));
  // Objects nest 64 levels deep, not 65.
  auto nest = [](int levels) {
    // Builds nested objects around a single number: two levels give {"a":{"a":1}}.
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"a\":";
    return s + "1" + std::string(levels, '}');
  };
  EXPECT_TRUE(exactObjectFields(nest(64)).has_value());
  auto deep = exactObjectFields(nest(65));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "JSON nesting exceeds 64 levels");
}

// A refresh list has neither registration nor ticket, since the agent is already enrolled.
TEST(RefreshAssignmentReplyTest, ListAndHeader) {
  std::string list = R"({"query":"cell_assignment","version":1,"mode":"refresh","agent_id":"agent-1","assignment":)" +
                     Assignment() + "}";
  auto ok = parseRefreshAssignmentReply("agent-1", Success(list), kArrival);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->EndpointRevision, 2);
  // The lease ends at its instant, not after it: one nanosecond earlier it still holds, at the
  // instant itself it has expired. The validator below must agree with this limit, and an absent
  // assignment counts as expired.
  const base::Time lease = ok->LeaseExpiresAt.Instant;
  EXPECT_FALSE(assignmentLeaseExpired(&*ok, lease.Add(-base::kNanosecond)));
  EXPECT_TRUE(assignmentLeaseExpired(&*ok, lease));
  EXPECT_TRUE(assignmentLeaseExpired(nullptr, lease));
  EXPECT_TRUE(base::Is(validateAgentAssignmentAt(&*ok, lease), ErrAssignmentLeaseExpired));
  EXPECT_EQ(assignmentDecodedServerKey(&*ok).value()[0], 9);
  EXPECT_EQ(assignmentDecodedServerKey(nullptr).error().Message(),
            "zarn: assignment response invalid: assignment is nil");
  // The wrong mode, another query and an unknown member give the same message, so the text does
  // not tell which header check failed.
  for (const std::string& bad : {Replace(list, R"("mode":"refresh")", R"("mode":"enroll")"),
                                 Replace(list, R"("query":"cell_assignment")", R"("query":"other")"),
                                 Replace(list, R"("version":1,)", R"("version":1,"ticket":"x",)")}) {
    auto r = parseRefreshAssignmentReply("agent-1", Success(bad), kArrival);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "zarn: assignment response invalid: invalid refresh assignment list");
  }
}

// Compares the whole body as text, because member order and escaping are part of what the hub
// expects.
TEST(AssignmentRequestTest, BodyFormAndInputChecks) {
  auto body = marshalAssignmentRequest("agent-1", "enroll", "nonce", "a<b>&c");
  ASSERT_TRUE(body.has_value());
  // The three characters "<", ">" and "&" each grow from one byte to six, so the length limit has
  // to apply to the encoded body and not to the credential.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body->data()), body->size()),
            R"({"usrId":"","devId":"agent-1","aspId":"agent","usrData":{"query":"cell_assignment","version":1,"mode":"enroll","request_nonce":"nonce","credential":"a\u003cb\u003e\u0026c"}})");
  // An empty credential drops the member altogether instead of sending an empty string.
  auto refresh = marshalAssignmentRequest("agent-1", "refresh", "nonce", "");
  ASSERT_TRUE(refresh.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(refresh->data()), refresh->size()).find("credential"),
            std::string::npos);
  // 3,840 bytes pass, one more is refused.
  const size_t base = marshalAssignmentRequest("agent-1", "enroll", "nonce", "x")->size() - 1;
  // The length without the credential's value was measured with a one-byte credential, less that
  // byte. Since "x" needs no escape, each further one adds exactly one byte, and 3840 minus that
  // length fills the body to the limit.
  EXPECT_TRUE(marshalAssignmentRequest("agent-1", "enroll", "nonce", std::string(3840 - base, 'x')).has_value());
  auto big = marshalAssignmentRequest("agent-1", "enroll", "nonce", std::string(3841 - base, 'x'));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(),
            "zarn: invalid assignment config: encoded assignment request of 3841 bytes exceeds the 3840-byte NHP maximum");

  // Bad inputs fail before anything is sent (no resolver or dialer is reachable here).
  std::vector<uint8_t> device(32, 7);
  nativeudp::Options udp;
  udp.DeviceStaticPriv = device;
  HubBootstrap hub{"hub.zarn.example", 443, std::string(kKey)};
  struct Case {
    std::string agent, credential;
    HubBootstrap hub;
    size_t keySize;
    std::string error;
  };
  // Each case has one bad input and is otherwise valid, so its message is not hidden by an earlier
  // check. The id "-a" has the two characters required and fails only on its first one; "a_b"
  // starts and ends well and fails only inside.
  std::vector<Case> cases = {
      {"a", "tok", hub, 32, "agent id must be 2-64 characters"},
      {"-a", "tok", hub, 32, "agent id must start and end with a lowercase letter or digit"},
      {"a_b", "tok", hub, 32, "agent id may contain only lowercase letters, digits, and hyphens"},
      {"agent-1", "tok", hub, 31, "assignment initiator private key must be 32 bytes"},
      {"agent-1", "tok", {"hub.zarn.example", 8443, std::string(kKey)}, 32, "unsupported hub UDP port 8443 (want 443)"},
      {"agent-1", "tok", {"hub.example.com", 443, std::string(kKey)}, 32, "hub host: host must be below a Ombrix-owned DNS apex"},
      {"agent-1", "", hub, 32, "assignment enrollment credential must not be empty"},
      {"agent-1", " tok", hub, 32, "assignment enrollment credential must not contain surrounding whitespace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    nativeudp::Options o = udp;
    // A key size of 31 takes a shorter span of the same buffer. The local variable named base does
    // not get in the way, because a name before "::" is looked up among namespaces and types only.
    o.DeviceStaticPriv = base::ByteSpan(device.data(), c.keySize);
    auto r = fetchInitialAgentAssignment(base::Background(), c.hub, c.agent, c.credential, nullptr, {}, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "zarn: invalid assignment config: " + c.error);
  }
  // The inputs are valid here, so the call gets as far as the nonce. A replaced source is held to
  // the same 32 bytes as the default one.
  auto shortNonce = fetchInitialAgentAssignment(
      base::Background(), hub, "agent-1", "tok", nullptr,
      {[](assignmentConfig& c) {
        c.nonceSource = []() -> base::Result<base::SecretBytes> { return base::SecretBytes(31); };
        // An empty error means that the option was applied; the failure must come from the nonce
        // check and not from the option.
        return base::Error();
      }},
      udp);
  ASSERT_FALSE(shortNonce.has_value());
  EXPECT_EQ(shortNonce.error().Message(),
            "zarn: invalid assignment config: assignment request nonce source returned 31 bytes (want 32)");
}

// Exchanges with the stand-in's hub over loopback UDP, on the real clock with a short per-address
// time-out; the engine's waits are recorded and skipped.
class HubExchangeTest : public ::testing::Test {
 protected:
  // The platform starts first, since the routes and the hub's public key are taken from it.
  void SetUp() override {
    platform_ = standin::AgentPlatform::Start().value();
    // Fills the resolver and dialer that the options below point to, so that the client can use
    // the hub's name and port 443 while the traffic stays on loopback.
    platform_->Route(resolver_, dialer_);
    hub_ = HubBootstrap{standin::AgentPlatform::HubHost(), 443, platform_->HubPublicKeyB64()};
    device_ = base::RandomBytes(32).value();
    udp_.DeviceStaticPriv = device_;
    udp_.Resolver = &resolver_;
    udp_.Dialer = &dialer_;
    udp_.Timeout = base::kMillisecond * 100;
    options_ = {[this](assignmentConfig& c) {
      // Records each wait and reports success at once. The tests can then check the delays the
      // engine asked for, such as seven seconds, without spending them.
      c.sleep = [this](const base::Context&, base::Duration d) {
        waits_.push_back(d);
        return base::Error();
      };
      return base::Error();
    }};
  }

  // Enrolls without a continuity check, always with the fixture's device key, so repeated calls
  // look to the hub like the same device.
  base::Result<InitialAgentAssignment> Enroll(const std::string& credential, const std::string& agent = "agent-1") {
    return fetchInitialAgentAssignment(base::Background(), hub_, agent, credential, nullptr, options_, udp_);
  }

  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  HubBootstrap hub_;
  std::vector<uint8_t> device_;
  // Holds pointers to the resolver and dialer above. Members are destroyed in reverse order, so
  // these stay alive as long as the options do.
  nativeudp::Options udp_;
  std::vector<AssignmentOption> options_;
  std::vector<base::Duration> waits_;
};

// Walks one agent through its life: enroll, fail to reuse the token, refresh, then be refused
// under a foreign identity.
TEST_F(HubExchangeTest, EnrollWithCookieRoundThenRefresh) {
  platform_->AddEnrollmentCredential("omet.one-shot", "connector_bootstrap", "key_000000000001");
  auto r = Enroll("omet.one-shot");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Registration.KeyKind, "connector_bootstrap");
  EXPECT_EQ(r->Registration.KeyID, "key_000000000001");
  EXPECT_EQ(r->Assignment.Endpoint.Host, standin::AgentPlatform::CellHost(1));
  EXPECT_EQ(r->Assignment.Endpoint.ServerPublicKeyB64, platform_->CellPublicKeyB64(1));
  std::vector<standin::NHPSeen> seen = platform_->Hub().Service().Seen();
  ASSERT_EQ(seen.size(), 2u);  // challenged once, then proven
  EXPECT_FALSE(seen[0].cookie_proven);
  EXPECT_TRUE(seen[1].cookie_proven);
  // The second packet repeats the first body in full, nonce included, so the cookie round is still
  // one request.
  EXPECT_EQ(seen[0].body, seen[1].body);

  // The token is spent.
  auto again = Enroll("omet.one-shot");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrEnrollmentTokenConsumed));
  // A spent token is final: the client gave up without asking for a wait, and the cookie round
  // before it needed none either.
  EXPECT_TRUE(waits_.empty());

  auto refreshed = refreshAgentAssignment(base::Background(), hub_, "agent-1", nullptr, options_, udp_);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().Message();
  EXPECT_EQ(refreshed->CellID, r->Assignment.CellID);

  // Another device key, or an unknown agent, is refused.
  std::vector<uint8_t> other = base::RandomBytes(32).value();
  // The copy keeps the routing and the time-out and changes only the key.
  nativeudp::Options o = udp_;
  o.DeviceStaticPriv = other;
  // Each round spoils one half of the identity: agent-1 comes with a foreign key, agent-2 with the
  // enrolled key but an id the hub does not know. Both end in the same kind of error.
  for (const char* agent : {"agent-1", "agent-2"}) {
    auto refused = refreshAgentAssignment(base::Background(), hub_, agent, nullptr, options_,
                                          std::string(agent) == "agent-1" ? o : udp_);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrAssignmentIdentityRejected)) << refused.error().Message();
  }
}

TEST_F(HubExchangeTest, SilentHubIsExplainedInsideThePhaseError) {
  // Four silent answers cover the four attempts the client makes. With fewer, a later attempt
  // would get an answer and the phase error would not appear.
  platform_->ScriptFault("cell_assignment", "refresh", 4, standin::HubFault::Silence());
  auto r = refreshAgentAssignment(base::Background(), hub_, "agent-1", nullptr, options_, udp_);
  ASSERT_FALSE(r.has_value());
  const auto* phase = base::As<AssignmentRecoveryRequiredError>(r.error());
  ASSERT_NE(phase, nullptr) << r.error().Message();
  EXPECT_EQ(phase->Attempts, 4);
  // The error is layered: the phase error holds the last attempt's error, which names the endpoint
  // by host and port, and the plain time-out sentinel can still be matched through both.
  const auto* silent = base::As<EndpointNoReplyError>(phase->Last);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(silent->Endpoint, "hub.zarn.example:443");
  EXPECT_TRUE(base::Is(r.error(), nativeudp::ErrNoReplyBeforeDeadline));
  // Waits fall between attempts, so four attempts make three waits; none follows the last.
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_EQ(platform_->Requests("refresh"), 4);
}

TEST_F(HubExchangeTest, RateLimitIsRetriedAfterItsDelayWithTheSameNonce) {
  platform_->AddEnrollmentCredential("omak.account", "account", "key_000000000002");
  // The fault applies to one request only, so the second attempt gets the ordinary answer.
  platform_->ScriptFault("cell_assignment", "enroll", 1, standin::HubFault::Code("52204", 7));
  auto r = Enroll("omak.account");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Registration.KeyKind, "account");
  ASSERT_EQ(waits_.size(), 1u);
  // The delay named by the hub is used exactly as given.
  EXPECT_EQ(waits_[0], kSecond * 7);
  std::vector<standin::NHPSeen> seen = platform_->Hub().Service().Seen();
  // Two attempts, each challenged once and then proven, make four packets. Entries 1 and 3 are the
  // proven ones of the first and the second attempt.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].body, seen[3].body);  // one nonce for every attempt
}

TEST_F(HubExchangeTest, RepeatedNonceGetsTheSameAnswer) {
  // A request whose answer was lost is sent again with its nonce: the spent token does not
  // refuse it, while a fresh nonce is refused.
  platform_->AddEnrollmentCredential("omet.one-shot", "bootstrap", "key_000000000003");
  // Works below the client's enroll call, which draws its own nonce, because this test has to
  // choose the nonce itself.
  auto ep = nativeEndpoint(hub_).value();
  auto send = [&](std::string_view nonce) {
    auto body = marshalAssignmentRequest("agent-1", "enroll", nonce, "omet.one-shot").value();
    auto reply = nativeudp::AssignmentList(base::Background(), ep, body.span(), udp_);
    // A non-fatal check is used because the lambda returns a value, and the fatal form returns
    // from the function without one. The empty text then fails in the checks that follow.
    EXPECT_TRUE(reply.has_value());
    return reply ? std::string(reinterpret_cast<const char*>(reply->Body.data()), reply->Body.size()) : "";
  };
  const std::string first = send("nonce-1");
  EXPECT_TRUE(parseInitialAssignmentReply("agent-1", first, base::RealClock().Now()).has_value());
  // The whole reply is the same byte for byte, ticket and deadlines included, so the hub repeats
  // its stored answer and does not enroll again.
  EXPECT_EQ(send("nonce-1"), first);
  auto refused = parseAssignmentEnvelope(send("nonce-2"), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrEnrollmentTokenConsumed));
}

// The planted text "secret-detail" must not show up in the error. Comparing the full message
// proves that nothing from the reply is quoted.
TEST_F(HubExchangeTest, MalformedReplyNamesOnlyTheFailingPart) {
  platform_->AddEnrollmentCredential("omak.account", "account", "key_000000000002");
  platform_->ScriptFault("cell_assignment", "enroll", 1,
                         standin::HubFault::Raw(R"({"errCode":"0","list":{"query":"secret-detail"}})"));
  auto r = Enroll("omak.account");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "zarn: assignment response invalid: invalid initial assignment list");
  // A malformed reply ends the call at the first request; unlike silence or a rate limit, it is
  // not tried again.
  EXPECT_EQ(platform_->Requests("enroll"), 1);
}

}  // namespace
}  // namespace sdk::zarn
