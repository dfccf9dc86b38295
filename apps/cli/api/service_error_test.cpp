/*
 * Checks how a failed HTTP answer becomes an Error. problemError takes the status, the retry
 * header text and the raw body, and fills code, title, detail, request id and invalid fields from
 * JSON members under "error" or at the top level. A body that offers none of the known members is
 * cleaned, shortened and used as the detail instead. The last test fills Error values by hand and
 * pins the line that Message builds from them.
 */
#include "apps/cli/api/service_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace cli::api {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ProblemTest, MembersInOrderOfPreference) {
  struct Case {
    const char* name;
    std::string body;
    std::string code, title, detail, requestID;
  };
  // Rows are positional: name, body, then the wanted code, title, detail and request id. The
  // choice is made member by member, so an empty or non-string nested code gives way to the
  // top-level one while a good nested title is kept. A top-level detail outranks even a nested
  // message.
  const Case cases[] = {
      {"nested first", R"({"error":{"title":"A","code":"c1"},"title":"B","code":"c2"})", "c1", "A", "", ""},
      {"top-level message", R"({"message":"went wrong"})", "", "", "went wrong", ""},
      {"detail before message",
       R"({"error":{"message":"m1"},"detail":"d","message":"m2"})", "", "", "d", ""},
      {"nested message before top message", R"({"error":{"message":"m1"},"message":"m2"})", "",
       "", "m1", ""},
      {"empty texts skipped", R"({"error":{"code":""},"code":"c"})", "c", "", "", ""},
      {"wrong types skipped", R"({"error":{"code":7,"title":"T"},"code":"c","detail":["x"]})", "c",
       "T", "", ""},
      {"error not an object", R"({"error":"nope","title":"T"})", "", "T", "", ""},
      {"meta request id first", R"({"title":"T","meta":{"request_id":"m"},"request_id":"r"})",
       "", "T", "", "m"},
      {"top request id", R"({"title":"T","request_id":"r"})", "", "T", "", "r"},
      {"last duplicate counts", R"({"title":"A","title":"B"})", "", "B", "", ""},
  };
  for (const Case& c : cases) {
    Error e = problemError(400, "", c.body);
    EXPECT_EQ(e.StatusCode, 400) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Title, c.title) << c.name;
    EXPECT_EQ(e.Detail, c.detail) << c.name;
    EXPECT_EQ(e.RequestID, c.requestID) << c.name;
  }
}

TEST(ProblemTest, InvalidFields) {
  // The nested object is taken whole, so "x" from the top level is not merged in. The number 3 is
  // not text, yet its key "n" survives with an empty message.
  Error nested = problemError(
      422, "", R"({"error":{"code":"invalid","invalid_fields":{"name":"too long","n":3}},"invalid_fields":{"x":"y"}})");
  EXPECT_THAT(nested.InvalidFields, ElementsAre(Pair("n", ""), Pair("name", "too long")));

  // A nested null counts as absent, which lets the top-level object through.
  Error top = problemError(422, "", R"({"error":{"invalid_fields":null},"invalid_fields":{"x":"y"}})");
  EXPECT_THAT(top.InvalidFields, ElementsAre(Pair("x", "y")));

  Error none = problemError(422, "", R"({"code":"c"})");
  EXPECT_TRUE(none.InvalidFields.empty());
}

TEST(ProblemTest, BodyWithoutKnownMembersGivesSnippet) {
  EXPECT_EQ(problemError(502, "", "").Detail, "");
  EXPECT_EQ(problemError(502, "", "  <h1>Bad\r\n\tgateway</h1>\n").Detail, "<h1>Bad gateway</h1>");
  // Valid JSON without known members also falls back to the raw body.
  EXPECT_EQ(problemError(500, "", R"({"status":"down"})").Detail, R"({"status":"down"})");
  // Invalid bytes and control characters are replaced, not passed through.
  EXPECT_EQ(problemError(500, "", "a\x01" "b\xff\xfe" "c\x1b[31m").Detail,
            "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD[31m");

  // Each repeated line carries a two-byte character, a bell and a line break, so the cut, the
  // replacement of control characters and the folding of white space are all exercised on one long
  // body.
  std::string page = "<html>\n<body>\n";
  while (page.size() < 10 * 1024) page += "<p>Service \xc3\xa9 unavailable\x07</p>\r\n";
  std::string detail = problemError(503, "", page).Detail;
  // The three extra bytes are the "..." that marks a shortened body.
  EXPECT_LE(detail.size(), kBodySnippetLimit + 3);
  EXPECT_TRUE(detail.ends_with("..."));
  EXPECT_TRUE(base::unicode::ValidString(detail));
  EXPECT_EQ(detail.find_first_of("\r\n\t\x07"), std::string::npos);
}

TEST(ProblemTest, SnippetNeverSplitsACharacter) {
  // 255 ASCII bytes then a two-byte character: the cut moves back before it.
  std::string body(255, 'a');
  // The body is now 260 bytes, and a cut at 256 would keep the first byte of the two-byte
  // character without its second.
  body += "\xc3\xa9zzz";
  std::string snippet = bodySnippet(body);
  EXPECT_EQ(snippet, std::string(255, 'a') + "...");
  // A body of exactly 256 bytes fits, so it comes back whole and without the dots.
  EXPECT_EQ(bodySnippet(std::string(256, 'b')), std::string(256, 'b'));
}

TEST(ProblemTest, RetryAfter) {
  struct Case {
    const char* header;
    uint64_t want;
  };
  // Unsigned decimal seconds count, with spaces around them allowed. The largest 64-bit value is
  // kept and one more gives 0, as do signs, fractions and dates, so 0 stands both for "no wait"
  // and for an unreadable header.
  const Case cases[] = {{"30", 30}, {" 7 ", 7}, {"0", 0}, {"", 0}, {"-1", 0}, {"+5", 0},
                        {"1.5", 0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0},
                        {"18446744073709551615", 18446744073709551615u},
                        {"18446744073709551616", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(problemError(429, c.header, R"({"title":"Slow down"})").RetryAfter, c.want)
        << c.header;
  }
}

TEST(ServiceErrorTest, Text) {
  Error notFound;
  notFound.StatusCode = 404;
  notFound.Title = "Not found";
  // A title wins over a detail in the text; the next case shows the detail standing in when there
  // is no title.
  notFound.Detail = "ignored";
  EXPECT_EQ(notFound.Message(), "the Zarn service reported a problem: Not found (HTTP 404)");

  Error detailOnly;
  detailOnly.StatusCode = 409;
  detailOnly.Detail = "version changed";
  EXPECT_EQ(detailOnly.Message(), "the Zarn service reported a problem: version changed (HTTP 409)");

  Error bare;
  bare.StatusCode = 500;
  EXPECT_EQ(bare.Message(), "the Zarn service reported a problem (HTTP 500)");
}

}  // namespace
}  // namespace cli::api
