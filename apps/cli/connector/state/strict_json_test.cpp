/*
 * Pins the exact messages with which the JSON scans refuse a document, then runs small records
 * through DecodeStrictJSON to fix which fault is reported when a document holds several. The first
 * two tests are tables in which an empty expected text means the document is accepted; the third
 * decodes a one-member record through a lambda that hands back only the error. Most messages are
 * compared as whole strings, so rewording one in the scans breaks its cases.
 */
#include <gtest/gtest.h>

#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/state.h"

namespace cli::local::state {
namespace {

// Repeats open before inner and close after it: two levels of "[" and "]" around 1 give [[1]].
std::string nested(int levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(StrictJSONTest, DuplicateScan) {
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // empty: accepted
  } cases[] = {
      {"repeated member", R"({"a":1,"b":2,"a":3})", R"(duplicate JSON field "a")"},
      {"same name in nested object", R"({"a":{"a":1}})", ""},
      {"escaped twin", R"({"a":1,"\u0061":2})", R"(duplicate JSON field "a")"},
      {"duplicate inside array element", R"([{"x":1},{"x":1,"x":2}])", R"(duplicate JSON field "x")"},
      {"scalar in nine arrays", nested(9, "[", "1", "]"), "JSON nesting exceeds 8 levels"},
      {"empty object in eight objects", nested(8, R"({"k":)", "{}", "}"), ""},
      {"two objects", R"({"a":1} {"b":2})", "trailing JSON value"},
      {"trailing white space", "{\"a\":1} \n\t ", ""},
      {"scalar top level", "\"x\"", ""},
  };
  // Depth counts from 0 at the top-level value: the {} inside eight objects sits at depth 8 and
  // passes, while the scalar inside nine arrays sits at 9 and is refused.
  for (const Case& c : cases) {
    base::Error err = rejectDuplicateResourceFields(c.doc);
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  // Garbage after the value is the tokenizer's error, not the trailing-value one.
  base::Error err = rejectDuplicateResourceFields(R"({"a":1} })");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message(), "trailing JSON value");
  EXPECT_TRUE(rejectDuplicateResourceFields(R"({"a":)"));
}

TEST(StrictJSONTest, SurrogateScan) {
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"(["\uD83D\uDE00"])", ""},
      {R"(["\ud83d\ude00"])", ""},
      {R"(["\uD83D"])", "unpaired high surrogate in JSON string"},
      {R"(["\uD83Dx"])", "unpaired high surrogate in JSON string"},
      {R"(["\uD83D\u0041"])", "unpaired high surrogate in JSON string"},
      {R"(["\uDE00"])", "unpaired low surrogate in JSON string"},
      {R"(["\u00"])", "invalid JSON Unicode escape"},
      {R"(["\\u0041"])", ""},
      {R"(["\"\uDE00"])", "unpaired low surrogate in JSON string"},
      {R"({"k\u00e9":"\u00E9"})", ""},
      {R"({"a":"x\\","b":12,"c":"yz\uDE00"})", "unpaired low surrogate in JSON string"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejectUnpairedJSONSurrogates(c.doc).Message(), c.want) << c.doc;
}

TEST(StrictJSONTest, DecodeStrictJSON) {
  struct Rec {
    std::string a;
  };
  auto decode = [](std::string_view doc) {
    Rec rec;
    return DecodeStrictJSON(doc, [&](base::json::ObjectReader& r) {
      r.Required("a", &rec.a);
      return base::Error();
    });
  };
  EXPECT_FALSE(decode("{\"a\":\"x\"}\n  "));
  EXPECT_EQ(decode(R"({"a":"x","a":"y"})").Message(), R"(duplicate JSON field "a")");
  EXPECT_EQ(decode(R"({"a":"x"}{"a":"y"})").Message(), "trailing JSON value");
  // The structure scan replaces malformed UTF-8 instead of refusing it, so this raw 0xFF byte must
  // be caught elsewhere in the decoder.
  EXPECT_EQ(decode("{\"a\":\"\xff\"}").Message(), "JSON is not valid UTF-8");
  EXPECT_EQ(decode(R"({"a":"\uDC00"})").Message(), "unpaired low surrogate in JSON string");
  base::Error unknown = decode(R"({"a":"x","b":1})");
  EXPECT_TRUE(base::Is(unknown, base::json::ErrUnknownMember)) << unknown.Message();
  // Member names match exactly: a differently cased twin is an unknown member.
  EXPECT_TRUE(base::Is(decode(R"({"A":"x"})"), base::json::ErrMissingMember));
  // Nesting: a record may hold values down to depth 8, whichever fault comes first in the text
  // is the one reported, and the structure faults come before the record's own.
  const std::string deep = R"({"a":"x","n":)" + nested(7, "[", "{}", "]") + "}";
  // The value of n is at depth 1, so seven arrays put {} at depth 8, which the scan accepts, and
  // the unknown member is reported. An eighth array puts the scalar below at depth 9.
  EXPECT_TRUE(base::Is(decode(deep), base::json::ErrUnknownMember));
  EXPECT_EQ(decode(R"({"a":"x","n":)" + nested(8, "[", "1", "]") + "}").Message(), "JSON nesting exceeds 8 levels");
  EXPECT_EQ(decode(R"({"a":"x","n":)" + nested(500, "[", "", "]") + "}").Message(), "JSON nesting exceeds 8 levels");
  EXPECT_EQ(decode(R"({"n":)" + nested(8, "[", "1", "]") + R"(,"a":"x","a":"y"})").Message(),
            "JSON nesting exceeds 8 levels");
  EXPECT_EQ(decode(R"({"a":"x","a":"y","n":)" + nested(8, "[", "1", "]") + "}").Message(), R"(duplicate JSON field "a")");
  // The lone surrogate stands earlier in the text, yet the duplicate is reported: the structure
  // scan's verdict comes first.
  EXPECT_EQ(decode(R"({"a":"\uDC00","a":"y"})").Message(), R"(duplicate JSON field "a")");
  EXPECT_EQ(decode(R"({"a":"x",})").Message(), rejectDuplicateResourceFields(R"({"a":"x",})").Message());
  EXPECT_EQ(decode(R"({"b":1,"a":"x"} x)").Message(), rejectDuplicateResourceFields(R"({"b":1,"a":"x"} x)").Message());
}

}  // namespace
}  // namespace cli::local::state
