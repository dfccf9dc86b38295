/*
 * Checks range expansion, random IDs and string comparison through their public functions. The
 * range table compares both halves of the result, error text and numbers, so partial output before
 * a failure is pinned too. Inputs at the edge of the cap and of int64_t follow the table.
 */
#include "tunnel/util/util.h"

#include <gtest/gtest.h>

#include <set>

namespace tunnel::util {
namespace {

TEST(ParseRangeNumbers, Table) {
  struct Case {
    std::string_view text;
    std::vector<int64_t> want;  // also what comes back before a failure
    std::string_view error;
  };
  const Case cases[] = {
      {"1-3, 5", {1, 2, 3, 5}, ""},
      {"  8000 - 8002  ", {8000, 8001, 8002}, ""},
      {"7", {7}, ""},
      {"3-3", {3}, ""},
      {"1,2,5-3", {1, 2}, "range number is invalid"},
      {"1-2-3", {}, "range number is invalid"},
      {"", {}, R"(range number is invalid, parsing "": invalid syntax)"},
      {"1,,2", {1}, R"(range number is invalid, parsing "": invalid syntax)"},
      {"-5", {}, R"(range number is invalid, parsing "": invalid syntax)"},
      {"4, x", {4}, R"(range number is invalid, parsing "x": invalid syntax)"},
      {"99999999999999999999",
       {},
       R"(range number is invalid, parsing "99999999999999999999": value out of range)"},
      {"1-65536", {}, ""},
      {"0-65536", {}, "range number is invalid, more than 65536 numbers"},
      {"9223372036854775807", {9223372036854775807}, ""},
  };
  for (const Case& c : cases) {
    auto [got, err] = ParseRangeNumbers(c.text);
    EXPECT_EQ(err.Message(), c.error) << c.text;
    // This row's want list is left empty rather than spelling out 65536 numbers; the size and last
    // element are checked below instead.
    if (c.text != "1-65536") {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // The cap counts every number of the text, and what came before the failure stays.
  auto [full, ok] = ParseRangeNumbers("1-65536");
  // Despite its name, ok holds the error, so false means success.
  ASSERT_FALSE(ok);
  EXPECT_EQ(full.size(), 65536u);
  EXPECT_EQ(full.back(), 65536);
  // The range gives 65535 numbers and 70000 fills the last place, so 70001 is the one refused.
  auto [some, over] = ParseRangeNumbers("1-65535, 70000, 70001");
  EXPECT_EQ(over.Message(), "range number is invalid, more than 65536 numbers");
  EXPECT_EQ(some.size(), 65536u);
  // The leading minus splits off an empty first end, so this fails as syntax, not as a number out
  // of range.
  auto [wide, huge] = ParseRangeNumbers("-9223372036854775808");
  EXPECT_TRUE(huge);
  // The difference is 2^63 - 1, so the cap must refuse it before the expanding loop starts.
  auto [all, range] = ParseRangeNumbers("0-9223372036854775807");
  EXPECT_EQ(range.Message(), "range number is invalid, more than 65536 numbers");
}

TEST(RandID, LengthsAndAlphabet) {
  // Lengths of 0 or less must succeed with an empty string; 1, 5 and 33 exercise the cut of the
  // surplus digit.
  for (int n : {-1, 0, 1, 5, 16, 33}) {
    auto id = RandIDWithLen(n);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
  }
  // Sixteen hexadecimal digits are 64 random bits, so a repeat among 100 IDs is practically
  // impossible.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(*RandID());
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.begin()->size(), 16u);
}

TEST(ConstantTimeEqString, Compares) {
  EXPECT_TRUE(ConstantTimeEqString("", ""));
  EXPECT_TRUE(ConstantTimeEqString("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqString("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqString("secret", "secret!"));
}

}  // namespace
}  // namespace tunnel::util
