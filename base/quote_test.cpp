#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "base/unicode.h"

namespace base {
namespace {

// Cases beyond the basic forms: which runes count as printable, and how bytes that only
// look like UTF-8 are shown.
TEST(Quote, PrintableAndInvalidEdges) {
  struct Case {
    std::string in, quote, ascii;
  };
  const Case cases[] = {
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\ufffd")"},  // a real U+FFFD is printable
      {"\xc0\x80", R"("\xc0\x80")", R"("\xc0\x80")"},        // overlong forms are bytes
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82x", R"("\xe2\x82x")", R"("\xe2\x82x")"},     // truncated sequence
      {"\xc2\x85", R"("\u0085")", R"("\u0085")"},            // C1 controls use \u, not \x
      {"\xc2\xad", R"("\u00ad")", R"("\u00ad")"},            // soft hyphen (Cf)
      {"\xe2\x80\x8b", R"("\u200b")", R"("\u200b")"},        // zero-width space
      {"\xe2\x80\xae", R"("\u202e")", R"("\u202e")"},        // right-to-left override
      {"\xe3\x80\x80", R"("\u3000")", R"("\u3000")"},        // ideographic space
      {"\xee\x80\x80", R"("\ue000")", R"("\ue000")"},        // private use
      {"\xcd\xb8", R"("\u0378")", R"("\u0378")"},            // unassigned
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")", R"("\U0010ffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", R"("\U000e0001")"},  // language tag
      {"e\xcc\x81", "\"e\xcc\x81\"", R"("e\u0301")"},        // combining mark is printable
      {"~\x7f", R"("~\x7f")", R"("~\x7f")"},
      {"'", R"("'")", R"("'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote) << testing::PrintToString(c.in);
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << testing::PrintToString(c.in);
  }
}

TEST(QuoteRune, GoForms) {
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune('\\'), R"('\\')");
  EXPECT_EQ(QuoteRune(0x00E9), "'\xc3\xa9'");
  EXPECT_EQ(QuoteRune(0x00A0), R"('\u00a0')");
  EXPECT_EQ(QuoteRune(0x7F), R"('\x7f')");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");  // surrogates and too-large runes print U+FFFD
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
}

// A name shown to people: cut to N runes, then quoted; ASCII mode escapes everything past
// U+007E, and the quote characters can be dropped for inline use.
TEST(Quote, CutThenQuoteASCII) {
  std::string name = "Caf\xc3\xa9";
  for (int i = 0; i < 300; ++i) name += 'x';
  std::string_view cut = unicode::TruncateRunes(name, 256);
  EXPECT_EQ(unicode::RuneCount(cut), 256u);
  EXPECT_LT(cut.size(), name.size());
  std::string q = QuoteToASCII(cut);
  EXPECT_EQ(q.substr(0, 11), R"("Caf\u00e9x)");
  EXPECT_EQ(q.size(), 2 + 3 + 6 + 252u);
  EXPECT_EQ(q.back(), '"');
}

}  // namespace
}  // namespace base
