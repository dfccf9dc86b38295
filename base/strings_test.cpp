/*
 * Checks the string helpers against literal inputs and results, with weight on the edges:
 * multi-byte spaces, invalid bytes, empty texts, piece limits and the bounds of int64. Special
 * characters are written as escapes so that invisible ones and broken sequences stay readable. The
 * tests share no state, so their order does not matter.
 */
#include "base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(TrimSpace, UnicodeSpaces) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\u00a0x\u0085", "x"},
      {"\u2000\u3000x\u2028\u2029\u202f", "x"},
      {"\u1680x\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is a format character
      {"\ufeffx", "\ufeffx"},
      {"\x1cx", "\x1cx"},                  // a control Go does not trim
      {" \xffx\xe2\x80 ", "\xffx\xe2\x80"},  // invalid bytes are not space
      {" \xc2", "\xc2"},
  };
  // The result is a view into c.in, which lives in the table until the comparison is done.
  // PrintToString makes spaces and broken bytes visible in a failure.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(EqualFold, Table) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"k", "\u212a", true},                 // Kelvin sign
      {"stra\u017fe", "STRASE", true},       // long s
      {"\u03a3\u03c3\u03c2", "\u03c3\u03a3\u03a3", true},
      {"\u00e9t\u00e9", "\u00c9T\u00c9", true},
      {"stra\u00dfe", "strasse", false},     // full folding is not simple folding
      {"\u00df", "\u1e9e", true},
      {"i", "\u0130", false},
      {"I", "\u0131", false},
      {"a\xff", "A\xfe", true},              // invalid bytes compare as U+FFFD, as in Go
      {"@", "`", false},
      {"Z", "z", true},
  };
  // Each pair runs both ways, because the two texts are walked by separate indexes and may differ
  // in byte length, as "k" and the Kelvin sign do.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(CaseMap, UnicodeAndASCII) {
  EXPECT_EQ(ToLower("HeLLo \u00c9\u03a3 \u212a"), "hello \u00e9\u03c3 k");
  EXPECT_EQ(ToUpper("stra\u00dfe \u00e9"), "STRA\u00dfE \u00c9");
  // The literal is in two parts because a hex escape would take the B as a further digit. The lone
  // byte turns into U+FFFD here, while the ASCII form below keeps it as it is.
  EXPECT_EQ(ToLower("A\xff" "B"), "a\uFFFDb");
  EXPECT_EQ(ToLowerASCII("AbC\u00c9\xff"), "abc\u00c9\xff");
  EXPECT_EQ(ToUpperASCII("aBc\u00e9"), "ABC\u00e9");
}

TEST(Split, GoSemantics) {
  // The pieces are views into string literals, so they stay valid after the call.
  EXPECT_THAT(Split("a,b,,c", ","), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split(",", ","), ElementsAre("", ""));
  EXPECT_THAT(Split("a::b", "::"), ElementsAre("a", "b"));
  // Pieces are cut from the input, not encoded again, so the invalid byte comes out unchanged.
  EXPECT_THAT(Split("a\u00e9\xff", ""), ElementsAre("a", "\u00e9", "\xff"));
  // Unlike the same text split on ",", this gives no piece at all, since there is no rune to cut
  // after.
  EXPECT_THAT(Split("", ""), IsEmpty());
  EXPECT_THAT(SplitN("a,b,c", ",", 2), ElementsAre("a", "b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 1), ElementsAre("a,b,c"));
  EXPECT_THAT(SplitN("a,b,c", ",", 0), IsEmpty());
  EXPECT_THAT(SplitN("a,b,c", ",", -1), ElementsAre("a", "b", "c"));
  // A limit above the number of pieces adds no empty ones.
  EXPECT_THAT(SplitN("a,b", ",", 5), ElementsAre("a", "b"));
  EXPECT_THAT(SplitN("abc", "", 2), ElementsAre("a", "bc"));
}

TEST(Fields, UnicodeSpaceRuns) {
  EXPECT_THAT(Fields("  a \t b\u00a0\u3000c\n"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Fields(" \u2028 "), IsEmpty());
  EXPECT_THAT(Fields(""), IsEmpty());
  // The bad byte decodes to U+FFFD, which is not a space, so it stays inside its field.
  EXPECT_THAT(Fields("x\xffy z"), ElementsAre("x\xffy", "z"));
}

TEST(Helpers, JoinCutReplaceTrim) {
  std::vector<std::string> v = {"a", "b", "c"};
  EXPECT_EQ(Join(v, ", "), "a, b, c");
  EXPECT_EQ(Join({"x"}, "-"), "x");
  // The named vector type selects the std::string overload; the temporary lives until the
  // comparison ends.
  EXPECT_EQ(Join(std::vector<std::string>{}, "-"), "");
  std::vector<std::string_view> sv = {"p", "q"};
  EXPECT_EQ(Join(sv, ""), "pq");

  CutResult c = Cut("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  c = Cut("novalue", "=");
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.before, "novalue");
  EXPECT_EQ(c.after, "");

  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // The scan takes the first two letters as a match and leaves the third, which is too short to
  // match.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  // The insertion goes by rune, so the two bytes of U+00E9 are not parted.
  EXPECT_EQ(ReplaceAll("a\u00e9", "", "-"), "-a-\u00e9-");
  EXPECT_EQ(ReplaceAll("", "", "-"), "-");

  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(TrimPrefix("x", "prefix-"), "x");
  EXPECT_EQ(TrimSuffix("file.json", ".json"), "file");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasSuffix("abc", "ab"));
  // An empty text is found at position 0 of any string.
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("abc", "d"));
}

}  // namespace
}  // namespace base

// Stands outside namespace base, hence the qualified call. The two values just past the range fail
// at different steps: the positive one when the sign is applied, the negative one at its last
// digit.
TEST(ParseInt, DecimalOnlyWithinRange) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+12", 12},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1_000", std::nullopt},
      {" 1", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the input to a failure message, which would otherwise show only the parsed values.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::ParseInt(c.in), c.want);
  }
}
