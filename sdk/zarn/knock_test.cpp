/*
 * Checks the knock module from the outside: the exact bytes of a built knock body, the
 * acknowledgement reader, deny codes, the token form and cycle run ids. Whole bodies and whole
 * error messages are compared, so a reordered JSON member or a reworded message fails here. The
 * tests share no state; each makes its own input, and the body tests start from one hand-filled
 * fragment that they bend as needed.
 */
#include "sdk/zarn/knock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sdk::zarn {
namespace {

std::string Str(const base::SecretBytes& b) { return std::string(b.span().begin(), b.span().end()); }

// The fields are set by hand and nothing here is parsed or verified. The builder copies these
// texts into the body as they are, and needs only that Claims is present and its resource key is
// not empty.
Fragment ParsedFragment() {
  Fragment f;
  f.ClaimsB64 = "eyJ2IjoyfQ";
  f.SigB64 = "c2ln";
  f.Claims.emplace();
  f.Claims->ResourcePublicKeyB64 = "MFkwEwYH";
  return f;
}

TEST(KnockBodyTest, ExactBytes) {
  const Fragment f = ParsedFragment();
  EXPECT_EQ(Str(buildKnockBodyWithRun(&f, "s3cr<e>t&", "", 1).value()),
            R"({"headerType":1,"aspId":"zarn","resId":"MFkwEwYH","usrData":{)"
            R"("zarn_claims_b64":"eyJ2IjoyfQ","zarn_issuer_sig_b64":"c2ln",)"
            R"("zarn_session_secret":"s3cr\u003ce\u003et\u0026"}})");

  const std::string withRun = Str(buildKnockBodyWithRun(&f, "k", "0123456789abcdef", 1).value());
  EXPECT_EQ(withRun,
            R"({"headerType":1,"runId":"0123456789abcdef","runAttempt":1,"aspId":"zarn",)"
            R"("resId":"MFkwEwYH","usrData":{"zarn_claims_b64":"eyJ2IjoyfQ",)"
            R"("zarn_issuer_sig_b64":"c2ln","zarn_session_secret":"k"}})");
  // The last argument is the header type alone: with 8 the body still says runAttempt 1. The text
  // "headerType":8 is 14 bytes long, so swapping those bytes must give back the first body
  // exactly.
  std::string reknock = Str(buildKnockBodyWithRun(&f, "k", "0123456789abcdef", 8).value());
  reknock.replace(reknock.find("\"headerType\":8"), 14, "\"headerType\":1");
  EXPECT_EQ(reknock, withRun);
}

TEST(KnockBodyTest, Refusals) {
  // A null fragment and one without claims share a message, while present claims with an empty key
  // get their own.
  Fragment unparsed = ParsedFragment();
  unparsed.Claims.reset();
  Fragment noKey = ParsedFragment();
  noKey.Claims->ResourcePublicKeyB64.clear();
  EXPECT_EQ(buildKnockBodyWithRun(nullptr, "k", "", 1).error().Message(),
            "zarn: build knock body: fragment not parsed");
  EXPECT_EQ(buildKnockBodyWithRun(&unparsed, "k", "", 1).error().Message(),
            "zarn: build knock body: fragment not parsed");
  EXPECT_EQ(buildKnockBodyWithRun(&noKey, "k", "", 1).error().Message(),
            "zarn: build knock body: missing resource_public_key_b64");
}

TEST(ParseAckTest, ReadsMembers) {
  // The issue time and the attempt are kept as text, the attempt without the spaces around it.
  // sessId and opnTime stand at the top of their 64-bit and 32-bit ranges, and the unknown member
  // extra is passed over with its nested value.
  auto ack = parseAck(
      R"({"cellId":"cell-1","sessIssuedAtMillis":1700000000123,"runId":"0123456789abcdef",)"
      R"("runAttempt": 1 ,"errCode":"0","sessId":18446744073709551615,"opnTime":4294967295,)"
      R"("redirectUrl":"https://r.example/x","aspToken":"a.b","extra":{"x":[1,2]}})");
  ASSERT_TRUE(ack.has_value()) << ack.error().Message();
  EXPECT_EQ(ack->CellID, "cell-1");
  EXPECT_EQ(ack->IssuedAt, "1700000000123");
  EXPECT_EQ(ack->RunID, "0123456789abcdef");
  EXPECT_EQ(ack->RunAttempt, "1");
  EXPECT_TRUE(ack->isSuccess());
  EXPECT_TRUE(ack->SessionID.Present);
  EXPECT_EQ(ack->SessionID.Value, UINT64_MAX);
  EXPECT_TRUE(ack->OpenTime.Present);
  EXPECT_EQ(ack->OpenTime.Value, UINT32_MAX);
  EXPECT_EQ(ack->RedirectURL, "https://r.example/x");
  EXPECT_EQ(ack->AuthProviderToken, "a.b");

  // Empty bodies, null and {} are empty records; absent numbers are not Present.
  for (std::string_view body : {"", "null", " {} ", R"({"cellId":null,"sessIssuedAtMillis":null})"}) {
    auto empty = parseAck(body);
    ASSERT_TRUE(empty.has_value()) << body;
    EXPECT_TRUE(empty->CellID.empty());
    EXPECT_FALSE(empty->SessionID.Present || empty->OpenTime.Present);
  }
  // Here null is kept as the raw text null, whereas a null cellId reads as an empty string.
  EXPECT_EQ(parseAck(R"({"sessIssuedAtMillis":null})")->IssuedAt, "null");
  // Present is what tells a session id of 0 from a missing one, since both have the value 0.
  EXPECT_EQ(parseAck(R"({"sessId":0})")->SessionID.Value, 0u);
  EXPECT_TRUE(parseAck(R"({"sessId":0})")->SessionID.Present);
}

TEST(ParseAckTest, Refusals) {
  // Every refusal gives the same kind and the same message, whatever the cause. The two overflow
  // cases are one above the largest values accepted in ReadsMembers. A null is refused for both
  // numbers, though it is accepted for cellId.
  for (std::string_view body : {
           R"({"errCode":"1","errCode":"0"})",          // duplicate key
           R"({"x":{"a":1,"a":2}})",                     // duplicate key, nested
           R"({"sessId":18446744073709551616})",         // overflows 64 bits
           R"({"sessId":"42"})",                         // a string
           R"({"sessId":-1})", R"({"sessId":1.0})", R"({"sessId":1e3})", R"({"sessId":null})",
           R"({"opnTime":4294967296})", R"({"opnTime":true})", R"({"opnTime":null})",
           R"({"cellId":5})", R"({"errCode":["0"]})", R"({"aspToken":{}})",
           "[]", "\"ack\"", "7", "{} {}", "{", "not json",
       }) {
    auto got = parseAck(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_TRUE(base::Is(got.error(), ErrMalformedPlatformReply)) << body;
    EXPECT_EQ(got.error().Message(), "zarn: malformed platform reply: invalid server ACK body");
  }
  // Nesting: a value 32 levels below the top one passes, one at 33 does not.
  auto nested = [](int depth) {
    // For example, nested(2) gives {"x":[[]]}.
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parseAck(nested(32)).has_value());
  EXPECT_FALSE(parseAck(nested(33)).has_value());
}

TEST(ServerDenyTest, CodesAndError) {
  EXPECT_TRUE(isSuccessErrCode(""));
  EXPECT_TRUE(isSuccessErrCode("0"));
  EXPECT_FALSE(isSuccessErrCode("00"));
  EXPECT_FALSE(isSuccessErrCode("403"));
  // The last code does not fit in 64 bits and still passes, so the check must work on the digits
  // and not on a converted number.
  for (std::string_view code : {"1", "403", "9000000000000000000000"}) {
    EXPECT_TRUE(isCanonicalKnockDenyCode(code)) << code;
  }
  // The last code is a full-width digit, which takes three bytes in UTF-8: only ASCII digits
  // count.
  for (std::string_view code : {"", "01", "-1", "4a", " 4", "４"}) {
    EXPECT_FALSE(isCanonicalKnockDenyCode(code)) << code;
  }
  // The typed error must be found through the wrapping, with its code unchanged; only the message
  // escapes the quote.
  base::Error err = base::Errorf("open link: %w", NewServerDenyError("40\"3"));
  const ServerDenyError* deny = base::As<ServerDenyError>(err);
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(deny->ErrCode, "40\"3");
  EXPECT_EQ(err.Message(), R"(open link: zarn: platform denied access (errCode="40\"3"))");
}

TEST(AuthProviderTokenTest, Forms) {
  // 43 characters carry 258 bits and 32 bytes need 256, so two bits are spare and must be zero.
  // Ending in B instead of A sets one of them, which is the last refusal below.
  const std::string sig(43, 'A');  // 32 zero bytes
  EXPECT_TRUE(validAuthProviderToken("eyJ4IjoxfQ." + sig));
  // 4052 characters, one dot and 43 more make 4096 bytes, the longest token that passes.
  std::string longest = std::string(4096 - 44, 'A') + "." + sig;
  EXPECT_TRUE(validAuthProviderToken(longest));
  for (const std::string& bad : std::vector<std::string>{
           std::string(),
           "A" + longest,                          // 4,097 bytes
           "eyJ4IjoxfQ." + sig + "\n",             // trailing newline
           " eyJ4IjoxfQ." + sig,
           "eyJ4Ijox fQ." + sig,
           "eyJ4IjoxfQ.." + sig,                   // two dots
           "eyJ4IjoxfQ." + sig + ".x",
           "." + sig,
           std::string("eyJ4IjoxfQ."),
           "eyJ4IjoxfQ=." + sig,                   // padded
           "eyJ+IjoxfQ." + sig,                    // standard alphabet
           "eyJ4IjoxfQ." + std::string(42, 'A'),   // 31 bytes
           "eyJ4IjoxfQ." + std::string(42, 'A') + "B",  // spare bits set
       }) {
    EXPECT_FALSE(validAuthProviderToken(bad)) << bad;
  }
}

TEST(CycleRunIDTest, DrawAndValidate) {
  // Byte i is 0x0f + 0x20 * i, so eight bytes run from 0x0f to 0xef. The leading zero of the first
  // one shows that each byte is written as two digits.
  auto fixed = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x0f + 0x20 * i);
    return base::Error();
  };
  EXPECT_EQ(newCycleRunID(fixed).value(), "0f2f4f6f8fafcfef");
  // A failing source must give an error that still matches its cause, and no id.
  auto broken = [](std::span<uint8_t>) { return base::Error(base::ErrUnexpectedEOF); };
  auto err = newCycleRunID(broken);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "zarn: generate cycle run id: unexpected EOF");
  EXPECT_TRUE(base::Is(err.error(), base::ErrUnexpectedEOF));

  auto drawn = NewCycleRunID();
  ASSERT_TRUE(drawn.has_value());
  // An error converts to true when it is set, so false means that the drawn id is valid.
  EXPECT_FALSE(ValidateCycleRunID(*drawn));

  struct Case {
    std::string_view id;
    std::string want;
  };
  // The length is checked before the characters: the run of z is reported for its length. Byte
  // positions count from zero, so the A in 012A is byte 3.
  for (const Case& c : {
           Case{"", "zarn: invalid cycle run id: must not be empty"},
           Case{"0123456789abcde", "zarn: invalid cycle run id: must be exactly 16 lowercase hexadecimal ASCII bytes"},
           Case{"zzzzzzzzzzzzzzzzz", "zarn: invalid cycle run id: must be exactly 16 lowercase hexadecimal ASCII bytes"},
           Case{"012A456789abcdef", "zarn: invalid cycle run id: byte 3 must be lowercase hexadecimal"},
           Case{"0123456789abcdeg", "zarn: invalid cycle run id: byte 15 must be lowercase hexadecimal"},
       }) {
    base::Error e = ValidateCycleRunID(c.id);
    EXPECT_EQ(e.Message(), c.want) << c.id;
    EXPECT_TRUE(base::Is(e, ErrInvalidCycleRunID));
  }
}

}  // namespace
}  // namespace sdk::zarn
