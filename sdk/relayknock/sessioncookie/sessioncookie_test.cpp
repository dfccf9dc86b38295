/*
 * Checks the challenge parser in both directions: bodies it must accept, and a table of bodies it
 * must refuse with an exact class and detail. The inputs are built from one patterned cookie,
 * re-encoded or damaged in a different way for each case. Because the details are compared word
 * for word, the table also fixes the order in which Parse makes its checks.
 */
#include "sdk/relayknock/sessioncookie/sessioncookie.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"

namespace sdk::relayknock::sessioncookie {
namespace {

// The bytes count up from 0xf0 and wrap past 0xff, so 32 of them end at 0x0f. The high values
// matter: f3 f4 f5 encodes to "8/T1", whose slash makes the standard and URL-safe alphabets give
// different text.
std::vector<uint8_t> Cookie(size_t n) {
  std::vector<uint8_t> c(n);
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(0xf0 + i);
  return c;
}
// 32 bytes make 44 characters, the last of them a padding "=".
const std::string kCookie = base::EncodeBase64(Cookie(32));

// The second body puts white space around every token and after the object, all of which must be
// accepted.
TEST(SessionCookie, ParsesBothMemberOrdersWithWhiteSpace) {
  for (const std::string& body : {
           R"({"trxId":42,"cookie":")" + kCookie + R"("})",
           " {\n \"cookie\" : \"" + kCookie + "\" , \"trxId\" : 42 }\n\t ",
       }) {
    auto got = Parse(body, 42);
    ASSERT_TRUE(got.has_value()) << body << ": " << got.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(got->span().begin(), got->span().end()), Cookie(32));
  }
  // The largest counter.
  auto big = Parse(R"({"trxId":18446744073709551615,"cookie":")" + kCookie + R"("})",
                   UINT64_MAX);
  EXPECT_TRUE(big.has_value());
}

// Every row is parsed with an expected transaction number of 1. The last row is well formed apart
// from its 2, and so is the one refused for its counter.
TEST(SessionCookie, RefusalsCarryClassAndDetail) {
  const std::string c = kCookie;
  // The right 32 bytes without the "=", to be told apart from plain bad Base64 by the class
  // "cookie_canonical".
  const std::string unpadded = base::EncodeBase64(Cookie(32), base::Base64::kRawStd);
  // Differs from the standard text in its alphabet while keeping the padding, so both decoding
  // attempts refuse it.
  const std::string urlSafe = base::EncodeBase64(Cookie(32), base::Base64::kURL);
  // The expected class and detail show which check fires first. A 31-byte cookie, for instance, is
  // "cookie_length" when padded but "cookie_encoding" when not, because the unpadded attempt
  // reports only cookies of the right size.
  struct Case {
    std::string body;
    std::string cls, detail;
  } cases[] = {
      {"", "body_parse", "body must be one JSON object"},
      {"[1]", "body_parse", "body must be one JSON object"},
      {R"("x")", "body_parse", "body must be one JSON object"},
      {R"({"trxId":1,})", "body_parse", "invalid object key"},
      {R"({"trxId":1,"trxId":1,"cookie":")" + c + R"("})", "body_parse", "duplicate field"},
      {R"({"cookie":")" + c + R"(","cookie":")" + c + R"("})", "body_parse", "duplicate field"},
      {R"({"trxId":null,"cookie":")" + c + R"("})", "body_parse", "field has an invalid value"},
      {R"({"trxId":[1,})", "body_parse", "field has an invalid value"},
      {R"({"trxId":"1","cookie":")" + c + R"("})", "body_parse", "trxId has an invalid type"},
      {R"({"trxId":-1,"cookie":")" + c + R"("})", "body_parse", "trxId has an invalid type"},
      {R"({"trxId":1.0,"cookie":")" + c + R"("})", "body_parse", "trxId has an invalid type"},
      {R"({"trxId":18446744073709551616})", "body_parse", "trxId has an invalid type"},
      {R"({"trxId":1,"cookie":""})", "body_parse", "cookie has an invalid type"},
      {R"({"trxId":1,"cookie":7})", "body_parse", "cookie has an invalid type"},
      {R"({"trxId":1,"cookie":{"a":1}})", "body_parse", "cookie has an invalid type"},
      {R"({"trxId":1,"cookie":")" + c.substr(0, 4) + "\\n" + c.substr(4) + R"("})",
       "cookie_encoding", "cookie is not strict base64"},
      {R"({"trxId":1,"cookie":")" + c.substr(0, 4) + " " + c.substr(4) + R"("})",
       "cookie_encoding", "cookie is not strict base64"},
      {R"({"trxId":1,"cookie":"\u0041AAA"})", "cookie_encoding", "cookie is not strict base64"},
      {R"({"trxId":1,"cookie":")" + urlSafe + R"("})", "cookie_encoding",
       "cookie is not strict base64"},
      {R"({"trxId":1,"cookie":")" + unpadded + R"("})", "cookie_canonical",
       "cookie is not canonical padded base64"},
      {R"({"trxId":1,"cookie":")" + base::EncodeBase64(Cookie(31)) + R"("})", "cookie_length",
       "cookie has the wrong decoded length"},
      {R"({"trxId":1,"cookie":")" + base::EncodeBase64(Cookie(31), base::Base64::kRawStd) +
           R"("})",
       "cookie_encoding", "cookie is not strict base64"},
      {R"({"trxId":1,"cookie":")" + c + R"(","extra":true})", "body_parse", "unknown field"},
      {R"({"extra":null})", "body_parse", "field has an invalid value"},
      {R"({"trxId":1,"cookie":")" + c + R"(")", "body_parse", "object is incomplete"},
      {R"({"trxId":1,"cookie":")" + c + R"("} {})", "body_parse", "trailing JSON"},
      {R"({"trxId":1,"cookie":")" + c + R"("}x)", "body_parse", "trailing JSON"},
      {R"({"trxId":1})", "body_parse", "missing required field"},
      {R"({})", "body_parse", "missing required field"},
      {R"({"trxId":2,"cookie":")" + c + R"("})", "counter", "transaction does not match the request"},
  };
  for (const Case& tc : cases) {
    auto got = Parse(tc.body, 1);
    ASSERT_FALSE(got.has_value()) << tc.body;
    // The typed error must be recoverable from the generic one, since callers read the class from
    // it.
    const Error* e = base::As<Error>(got.error());
    ASSERT_NE(e, nullptr) << tc.body << ": " << got.error().Message();
    EXPECT_EQ(e->Class, tc.cls) << tc.body;
    EXPECT_EQ(e->Detail, tc.detail) << tc.body;
    EXPECT_EQ(got.error().Message(),
              "malformed cookie challenge (" + tc.cls + "): " + tc.detail);
    // Holds for every class, including "counter", so a caller can test for the one sentinel.
    EXPECT_TRUE(base::Is(got.error(), nhpwire::ErrMalformedReply)) << tc.body;
  }
}

}  // namespace
}  // namespace sdk::relayknock::sessioncookie
