/*
 * Checks how replies to a registered agent's knock are read and how knock bodies are written,
 * comparing exact error texts as well as outcomes. Small builders assemble ACK bodies as JSON
 * text, and each case alters one detail of a body that would otherwise be accepted. The body then
 * passes through the consuming reader with an expectation that states which cell, run and
 * operation the ACK must echo. The body tests run the other way, from arguments to JSON, up to the
 * size limit. The last test reads the same kind of ACKs as answers to an operation recovery, where
 * certain denials become results.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/native_session_operation.h"
#include "sdk/zarn/agent/testdata/session_operation_vectors.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"

namespace sdk::zarn {
namespace {

// The same run id is written out literally in Success and in the expected knock body, so a change
// here has to be made there too.
constexpr std::string_view kRun = "0123456789abcdef";
constexpr std::string_view kKnockID = "knk_1";
// Both have the 64-character length of a hex SHA-256 but use different letters, so a reader that
// swapped the operation id and the binding hash would fail the echo checks.
const std::string kOp(64, 'a'), kHash(64, 'b');

// The body arrives by value, so Take works on this function's own string and not on a caller's.
relayknock::Reply ACK(std::string body, int type = relayknock::nhpwire::TypeAck) {
  relayknock::Reply r;
  r.Type = type;
  r.Body = base::SecretBytes::Take(body);
  return r;
}

// Without withOp the operation id and hash stay empty, which means no operation is expected. The
// two flags are independent: Expect(true) describes a knock that carries an operation but is not a
// recovery, and such a knock must not see the operation echoed in a success.
nativeKnockExpectation Expect(bool withOp = false, bool recovery = false) {
  nativeKnockExpectation e{"cell-1", std::string(kRun), 1, "", "", recovery};
  if (withOp) {
    e.operationID = kOp;
    e.bindingSHA256 = kHash;
  }
  return e;
}

// A success ACK with its members edited by replacing text.
std::string Success(std::string extra = "", std::string addr = "\"203.0.113.9:40000\"") {
  // extra lands just before the closing brace, so it must begin with a comma. addr is raw JSON,
  // quotes included. The second resHost entry and the aspToken are there to show that a success
  // may carry them and still be accepted.
  return "{\"errCode\":\"0\",\"resHost\":{\"knk_1\":\"relay.example:443\",\"other\":\"x\"},\"sessId\":42,"
         "\"opnTime\":120,\"agentAddr\":" +
         addr + ",\"acTokens\":{\"knk_1\":\"tok\"},\"cellId\":\"cell-1\",\"sessIssuedAtMillis\":1765700000000,"
         "\"runId\":\"0123456789abcdef\",\"runAttempt\":1,\"aspToken\":\"ignored\"" +
         extra + "}";
}
// A denial must have errMsg and an opnTime of 0, so both are built in; cases that need one of them
// missing write their JSON by hand. As in Success, extra starts with a comma.
std::string Deny(std::string code, std::string extra = "") {
  return "{\"errCode\":\"" + code + "\",\"errMsg\":\"denied\",\"opnTime\":0" + extra + "}";
}

TEST(NativeAgentKnockReplyTest, Success) {
  // The reply needs a name because the reader takes a pointer and empties the body, which is
  // checked at the end.
  relayknock::Reply r = ACK(Success());
  auto out = consumeNativeAgentKnockReply(&r, kKnockID, Expect());
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->ACToken, "tok");
  EXPECT_EQ(out->ResourceHost, "relay.example:443");
  EXPECT_EQ(out->OpenTime, 120u);
  EXPECT_EQ(out->SessionID, 42u);
  EXPECT_EQ(out->AgentAddr, "203.0.113.9:40000");
  EXPECT_EQ(out->SessionReceipt.CellID, "cell-1");
  EXPECT_EQ(out->SessionReceipt.SessionIssuedAtMillis, 1765700000000);
  EXPECT_EQ(out->SessionReceipt.RunAttempt, 1u);
  EXPECT_TRUE(r.Body.empty());

  const std::string echo = ",\"operation_id\":\"" + kOp + "\",\"binding_sha256\":\"" + kHash + "\"";
  // One reply covers two accepted variants: an operation echo, allowed in a success only because
  // the expectation is a recovery, and a bracketed IPv6 agent address.
  relayknock::Reply recovered = ACK(Success(echo, "\"[2001:db8::1]:443\""));
  EXPECT_TRUE(consumeNativeAgentKnockReply(&recovered, kKnockID, Expect(true, true)).has_value());
}

TEST(NativeAgentKnockReplyTest, DenyAndBusy) {
  relayknock::Reply deny = ACK(Deny("52004"));
  auto d = consumeNativeAgentKnockReply(&deny, kKnockID, Expect());
  ASSERT_FALSE(d.has_value());
  ASSERT_NE(base::As<ServerDenyError>(d.error()), nullptr);
  // The message gives the code only; the server's errMsg text, "denied" here, does not appear in
  // it.
  EXPECT_EQ(d.error().Message(), "zarn: platform denied access (errCode=\"52004\")");

  const std::string echo = ",\"operation_id\":\"" + kOp + "\",\"binding_sha256\":\"" + kHash + "\"";
  // At this level 52030 is still a denial, even with a matching echo.
  // consumeNativeSessionOperationRecoveryReply is what turns it into a completed operation.
  relayknock::Reply recovery = ACK(Deny("52030", echo));
  auto rd = consumeNativeAgentKnockReply(&recovery, kKnockID, Expect(true, true));
  ASSERT_FALSE(rd.has_value());
  EXPECT_EQ(base::As<ServerDenyError>(rd.error())->ErrCode, "52030");

  // The empty body is not even JSON, so the busy answer has to come from the reply type before any
  // parsing.
  relayknock::Reply cookie = ACK("", relayknock::nhpwire::TypeCookie);
  EXPECT_EQ(consumeNativeAgentKnockReply(&cookie, kKnockID, Expect()).error().Message(),
            "zarn: platform busy; retry later");
}

TEST(NativeAgentKnockReplyTest, MalformedReplies) {
  const std::string echo = ",\"operation_id\":\"" + kOp + "\",\"binding_sha256\":\"" + kHash + "\"";
  // Changes the first match only, and the text must be present: find would otherwise return npos
  // and replace would throw out_of_range. For "\"0\"" the first match in a success is the errCode
  // value.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The last two members have defaults, so most rows give just name, body and wanted message, and
  // are read as an ACK to a plain knock.
  struct Case {
    std::string name, body, want;
    nativeKnockExpectation expect = Expect();
    int type = relayknock::nhpwire::TypeAck;
  };
  // Shared start of the messages that say "invalid"; rows whose message is worded differently
  // spell it out in full.
  const std::string inv = "zarn: malformed platform reply: invalid ";
  // Each row breaks one rule, so its message shows which check fired. The duplicate row repeats
  // sessId with the same value, 42, and is still refused. The 52029 rows show that this code needs
  // both an echo and a recovery expectation: dropping either one makes the reply malformed.
  const Case cases[] = {
      {"type", "{}", "zarn: malformed platform reply: unexpected native knock reply type 6", Expect(),
       relayknock::nhpwire::TypeListResult},
      {"null body", "null", "zarn: malformed platform reply: native knock ACK must be an object"},
      {"duplicate", Success(",\"sessId\":42"), inv + "native knock ACK"},
      {"unknown key", Success(",\"x\":1"), inv + "native knock ACK"},
      {"quoted sessId", replace(Success(), "\"sessId\":42", "\"sessId\":\"1\""), inv + "native knock ACK"},
      {"negative sessId", replace(Success(), "\"sessId\":42", "\"sessId\":-1"), inv + "native knock ACK"},
      {"null cellId", replace(Success(), "\"cell-1\"", "null"), inv + "native knock ACK"},
      {"null preActions", Success(",\"preActions\":null"), inv + "native knock ACK"},
      {"null token", replace(Success(), "\"tok\"", "null"), inv + "native knock ACK"},
      {"no errCode", "{\"opnTime\":0}", "zarn: malformed platform reply: native knock ACK field errCode is missing"},
      {"spaced errCode", replace(Success(), "\"0\"", "\" 0\""),
       "zarn: malformed platform reply: native knock ACK errCode is not canonical"},
      {"empty errCode", replace(Success(), "\"0\"", "\"\""), inv + "native knock ACK errCode"},
      {"00", Deny("00"), inv + "native knock ACK errCode"},
      {"deny with session", Deny("52004", ",\"sessId\":1"), inv + "native knock deny ACK session id"},
      {"deny without opnTime", "{\"errCode\":\"52004\",\"errMsg\":\"x\"}", inv + "native knock deny ACK open time"},
      {"deny without errMsg", "{\"errCode\":\"52004\",\"opnTime\":0}", inv + "native knock deny ACK field set"},
      {"deny with token", Deny("52004", ",\"acTokens\":{}"), inv + "native knock deny ACK field set"},
      {"deny echoing operation", Deny("52004", echo), inv + "native knock deny ACK operation binding"},
      {"recovery deny without echo", Deny("52029"), inv + "native operation recovery deny ACK binding",
       Expect(true, true)},
      {"recovery deny for plain knock", Deny("52029", echo), inv + "native operation recovery deny ACK binding"},
      {"no acTokens", replace(Success(), ",\"acTokens\":{\"knk_1\":\"tok\"}", ""),
       "zarn: malformed platform reply: native knock ACK field acTokens is missing"},
      {"zero sessId", replace(Success(), "\"sessId\":42", "\"sessId\":0"),
       "zarn: malformed platform reply: success ACK carried a zero NHP session id"},
      {"zero opnTime", replace(Success(), "\"opnTime\":120", "\"opnTime\":0"),
       "zarn: malformed platform reply: success ACK carried an invalid open time"},
      {"success with errMsg", Success(",\"errMsg\":\"x\""), inv + "native knock success ACK field set"},
      {"echo on a plain knock", Success(echo), inv + "native knock success ACK field set", Expect(true)},
      {"port 0", Success("", "\"203.0.113.9:0\""), inv + "native knock success ACK field set"},
      {"host name", Success("", "\"relay.example:443\""), inv + "native knock success ACK field set"},
      {"bare IPv6", Success("", "\"2001:db8::1:443\""), inv + "native knock success ACK field set"},
      {"pre-access action", Success(",\"preActions\":{\"mfa\":{}}"),
       "zarn: malformed platform reply: native knock ACK requires an unsupported pre-access action"},
      {"token for another resource", replace(Success(), "{\"knk_1\":\"tok\"}", "{\"other\":\"tok\"}"),
       "zarn: malformed platform reply: success ACK missing canonical token or resource host for requested resource"},
      {"token trailing space", replace(Success(), "\"tok\"", "\"tok \""),
       "zarn: malformed platform reply: success ACK missing canonical token or resource host for requested resource"},
      {"other cell", replace(Success(), "\"cell-1\"", "\"cell-2\""), inv + "native knock ACK session receipt"},
      {"issued at 0", replace(Success(), "1765700000000", "0"), inv + "native knock ACK session receipt"},
      {"other attempt", replace(Success(), "\"runAttempt\":1", "\"runAttempt\":2"),
       inv + "native knock ACK session receipt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relayknock::Reply r = ACK(c.body, c.type);
    auto out = consumeNativeAgentKnockReply(&r, kKnockID, c.expect);
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(base::Is(out.error(), ErrMalformedPlatformReply));
    EXPECT_EQ(out.error().Message(), c.want);
    // The body must be wiped on refusals too, not just after a success.
    EXPECT_TRUE(r.Body.empty());
  }
  // A null reply yields an error like other malformed input.
  EXPECT_EQ(interpretNativeAgentKnockReply(nullptr, kKnockID, Expect()).error().Message(),
            "zarn: malformed platform reply: native knock reply is nil");
}

TEST(NativeAgentKnockBodyTest, LayoutAndRefusals) {
  // With a null operation and recover false, the body has no operation members and no usrData.
  auto body = marshalNativeSessionApplicationBody("agent-1", kKnockID, kRun, 1, "prid", nullptr, false,
                                                  relayknock::nhpwire::TypeKnock);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  // Comparing the whole text pins member order and spacing. The agent id is written twice, as
  // usrId and devId, which the size arithmetic below relies on.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(body->span().data()), body->size()),
            "{\"headerType\":1,\"usrId\":\"agent-1\",\"devId\":\"agent-1\",\"aspId\":\"agent\",\"resId\":\"knk_1\","
            "\"runId\":\"0123456789abcdef\",\"runAttempt\":1,\"protected_resource_id\":\"prid\"}");

  NativeSessionOperation op;
  // UnmarshalJSON returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(op.UnmarshalJSON(testvectors::kSessionOperationVectors[0].record));
  // Identity and run arguments come from the record itself, because a body whose arguments
  // disagree with its operation is refused, as the last row of the table below shows.
  auto recover = marshalNativeSessionApplicationBody(op.AgentID, op.ResourceID, op.RunID, op.RunAttempt,
                                                     op.ProtectedResourceID, &op, true, relayknock::nhpwire::TypeReknock);
  ASSERT_TRUE(recover.has_value()) << recover.error().Message();
  const std::string text(reinterpret_cast<const char*>(recover->span().data()), recover->size());
  EXPECT_NE(text.find("\"operation_id\":\"" + op.OperationID + "\",\"binding_sha256\":\"" + op.BindingSHA256 +
                      "\",\"owner_id\":"),
            std::string::npos);
  // The two closing braces also prove that usrData is the last member.
  EXPECT_NE(text.find(",\"usrData\":{\"native_session_operation_action\":\"recover\"}}"), std::string::npos);

  // The longest agent id that fits: 3,840 bytes are sent, one more is refused.
  auto sized = [](size_t n) {
    return marshalNativeSessionApplicationBody(std::string(n, 'a'), kKnockID, kRun, 1, "", nullptr, false, 1);
  };
  // Size of the body without an agent id: the one-letter id appears twice, so 2 bytes come off.
  const size_t base = sized(1)->size() - 2;
  ASSERT_TRUE(sized((3840 - base) / 2).has_value());
  // Every added letter costs 2 bytes, so an odd remainder leaves one byte unused. If base were
  // 131, the longest id would be 1854 letters and the body 3839 bytes; one more letter would make
  // 3841, over the limit.
  EXPECT_EQ(sized((3840 - base) / 2)->size(), 3840u - (3840 - base) % 2);
  EXPECT_FALSE(sized((3840 - base) / 2 + 1).has_value());

  struct Case {
    std::string name;
    base::Result<base::SecretBytes> got;
    std::string want;
  };
  // The results are computed while the table is built, and the loop only compares them. A lone
  // space is reported as blank rather than as surrounding white space. U+0085 is well-formed
  // UTF-8, so it gets past the encoding check and is refused as a control character. Problems with
  // the operation give one bare message without detail.
  Case cases[] = {
      {"header", marshalNativeSessionApplicationBody("a", kKnockID, kRun, 1, "", nullptr, false, 2),
       "zarn: invalid native knock input: unsupported native session header type"},
      {"attempt", marshalNativeSessionApplicationBody("a", kKnockID, kRun, 0, "", nullptr, false, 1),
       "zarn: invalid native knock input: run attempt must be positive"},
      {"blank agent", marshalNativeSessionApplicationBody(" ", kKnockID, kRun, 1, "", nullptr, false, 1),
       "zarn: invalid native knock input: agent id must not be blank"},
      {"spaced knock id", marshalNativeSessionApplicationBody("a", " k", kRun, 1, "", nullptr, false, 1),
       "zarn: invalid native knock input: knock resource id must not have surrounding whitespace"},
      {"bad UTF-8", marshalNativeSessionApplicationBody("a\xff", kKnockID, kRun, 1, "", nullptr, false, 1),
       "zarn: invalid native knock input: agent id must be valid UTF-8"},
      {"C1 control", marshalNativeSessionApplicationBody("a\u0085b", kKnockID, kRun, 1, "", nullptr, false, 1),
       "zarn: invalid native knock input: agent id must not contain control characters"},
      {"recover without operation", marshalNativeSessionApplicationBody("a", kKnockID, kRun, 1, "", nullptr, true, 1),
       "zarn: invalid native session operation"},
      {"operation of another run",
       marshalNativeSessionApplicationBody(op.AgentID, op.ResourceID, "fedcba9876543210", op.RunAttempt, op.ProtectedResourceID,
                                           &op, false, 1),
       "zarn: invalid native session operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Message(), c.want) << c.name;
  }
}

TEST(NativeSessionOperationRecoveryReplyTest, Outcomes) {
  NativeSessionOperation op;
  ASSERT_FALSE(op.UnmarshalJSON(testvectors::kSessionOperationVectors[0].record));
  const std::string echo = ",\"operation_id\":\"" + op.OperationID + "\",\"binding_sha256\":\"" + op.BindingSHA256 + "\"";
  // Builds a fresh reply per call, since reading empties the body. The second error comes back
  // through the pointer, apart from the returned result.
  auto consume = [&](std::string body, base::Error* unexpected) {
    relayknock::Reply r = ACK(std::move(body));
    return consumeNativeSessionOperationRecoveryReply(&r, op, unexpected);
  };
  base::Error unexpected;
  auto open = consume(Deny("52029", echo), &unexpected);
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  EXPECT_FALSE(open->Complete);
  auto done = consume(Deny("52030", echo), &unexpected);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->Complete);
  // Must be checked before the admission case, which sets this same variable. Neither an open nor
  // a completed operation may touch it.
  EXPECT_FALSE(unexpected);

  // A code that says nothing about the operation stays an ordinary denial, and it is sent without
  // an echo.
  auto other = consume(Deny("52004"), &unexpected);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(base::As<ServerDenyError>(other.error())->ErrCode, "52004");
  std::string wrongHash = echo;
  // Only the hash changes while the operation id still matches, so the refusal shows that the
  // binding is compared as well.
  wrongHash.replace(wrongHash.find(op.BindingSHA256), 64, std::string(64, 'f'));
  EXPECT_TRUE(base::Is(consume(Deny("52029", wrongHash), &unexpected).error(), ErrMalformedPlatformReply));

  // An admission where none was asked for: the receipt and an error that reads as malformed.
  std::string admitted = "{\"errCode\":\"0\",\"resHost\":{\"res-1\":\"h:1\"},\"sessId\":9,\"opnTime\":5,"
                         "\"agentAddr\":\"192.0.2.1:5\",\"acTokens\":{\"res-1\":\"t\"},\"cellId\":\"cell-eu-1\","
                         "\"sessIssuedAtMillis\":1,\"runId\":\"0123456789abcdef\",\"runAttempt\":1" + echo + "}";
  // The call succeeds and also fills unexpected, so a caller that looks at the result alone would
  // miss the error. Session id 9 has to show up in both the recovery and the typed error.
  auto admission = consume(admitted, &unexpected);
  ASSERT_TRUE(admission.has_value()) << admission.error().Message();
  ASSERT_TRUE(admission->UnexpectedAdmission.has_value());
  EXPECT_EQ(admission->UnexpectedAdmission->SessionID, 9u);
  ASSERT_TRUE(unexpected);
  EXPECT_TRUE(base::Is(unexpected, ErrMalformedPlatformReply));
  EXPECT_EQ(unexpected.Message(), "zarn: native session operation recovery returned admission authority");
  EXPECT_EQ(base::As<NativeSessionOperationUnexpectedAdmissionError>(unexpected)->SessionReceipt.SessionID, 9u);
}

}  // namespace
}  // namespace sdk::zarn
