#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace base::unicode {
namespace {

TEST(DecodeRune, ValidAndInvalidForms) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is three bytes
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong '/'
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong U+FFFF
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\x80", kRuneError, 1},              // lone continuation
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xe2\x82x", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
    // Only forms that decode to a rune round-trip through EncodeRune.
    if (d.size > 1 || (d.size == 1 && d.rune < 0x80)) {
      EXPECT_EQ(EncodeRune(d.rune), c.in.substr(0, d.size));
    }
  }
  EXPECT_EQ(EncodeRune(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(EncodeRune(0x110000), "\xef\xbf\xbd");
}

TEST(InvalidUTF8, CountReplaceTruncate) {
  const std::string s = "a\xff\xfe" "b\xc3\xa9\xe2\x82";
  EXPECT_FALSE(ValidString(s));
  EXPECT_TRUE(ValidString("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  // Long ASCII runs are skipped a word at a time: what breaks or ends a run is found at any offset.
  for (size_t at = 0; at <= 17; ++at) {
    const std::string ascii(17, 'x');
    EXPECT_FALSE(ValidString(ascii.substr(0, at) + "\xff" + ascii.substr(at))) << at;
    EXPECT_FALSE(ValidString(ascii.substr(0, at) + "\xe2\x82")) << at;
    EXPECT_TRUE(ValidString(ascii.substr(0, at) + "\xc3\xa9" + ascii.substr(at))) << at;
  }
  EXPECT_EQ(RuneCount(s), 7u);  // a, 2 invalid, b, é, 2 invalid
  EXPECT_EQ(ReplaceInvalid(s), "a\uFFFD\uFFFDb\u00e9\uFFFD\uFFFD");
  EXPECT_EQ(ToValidUTF8(s), "a\uFFFDb\u00e9\uFFFD");
  EXPECT_EQ(ToValidUTF8(s, ""), "ab\u00e9");
  EXPECT_EQ(ToValidUTF8("ok"), "ok");

  EXPECT_EQ(TruncateRunes(s, 0), "");
  EXPECT_EQ(TruncateRunes(s, 2), "a\xff");
  EXPECT_EQ(TruncateRunes(s, 5), "a\xff\xfe" "b\xc3\xa9");
  EXPECT_EQ(TruncateRunes(s, 100), s);

  const std::string e = "ab\xc3\xa9\xe2\x80\xa6";  // a b é …
  EXPECT_EQ(TruncateBytes(e, 3), "ab");
  EXPECT_EQ(TruncateBytes(e, 4), "ab\xc3\xa9");
  EXPECT_EQ(TruncateBytes(e, 6), "ab\xc3\xa9");
  EXPECT_EQ(TruncateBytes(e, 7), e);
  EXPECT_EQ(TruncateBytes("a\xff\xff", 2), "a\xff");
}

TEST(Surrogates, EncodeDecode) {
  SurrogatePair p = EncodeSurrogates(0x1F600);
  EXPECT_EQ(p.high, 0xD83D);
  EXPECT_EQ(p.low, 0xDE00);
  EXPECT_EQ(DecodeSurrogates(p.high, p.low), 0x1F600u);
  p = EncodeSurrogates(0x10FFFF);
  EXPECT_EQ(DecodeSurrogates(p.high, p.low), 0x10FFFFu);
  EXPECT_EQ(EncodeSurrogates(0xFFFF).high, 0xFFFD);
  EXPECT_EQ(DecodeSurrogates(0xDE00, 0xD83D), kRuneError);  // swapped
  EXPECT_EQ(DecodeSurrogates(0xD83D, 'a'), kRuneError);
}

TEST(Classes, Table) {
  struct Case {
    char32_t r;
    bool print, graphic, space, control, format;
  };
  const Case cases[] = {
      //        print graphic space control format
      {'a', true, true, false, false, false},
      {' ', true, true, true, false, false},
      {'\t', false, false, true, true, false},
      {'\n', false, false, true, true, false},
      {'\v', false, false, true, true, false},
      {0x00, false, false, false, true, false},
      {0x1C, false, false, false, true, false},  // a control that Go does not call space
      {0x7F, false, false, false, true, false},
      {0x85, false, false, true, true, false},    // NEL
      {0x9F, false, false, false, true, false},
      {0xA0, false, true, true, false, false},    // no-break space
      {0xAD, false, false, false, false, true},   // soft hyphen
      {0xE9, true, true, false, false, false},
      {0x0301, true, true, false, false, false},  // combining acute
      {0x1680, false, true, true, false, false},  // ogham space mark
      {0x180E, false, false, false, false, true}, // Mongolian vowel separator: Cf, not space
      {0x2000, false, true, true, false, false},
      {0x200A, false, true, true, false, false},
      {0x200B, false, false, false, false, true}, // zero-width space
      {0x200D, false, false, false, false, true},
      {0x2028, false, false, true, false, false}, // line separator
      {0x2029, false, false, true, false, false}, // paragraph separator
      {0x202E, false, false, false, false, true}, // right-to-left override
      {0x202F, false, true, true, false, false},
      {0x205F, false, true, true, false, false},
      {0x2060, false, false, false, false, true},
      {0x3000, false, true, true, false, false},
      {0xFEFF, false, false, false, false, true},
      {0xFFFD, true, true, false, false, false},
      {0xE000, false, false, false, false, false},  // private use
      {0x0378, false, false, false, false, false},  // unassigned
      {0xD800, false, false, false, false, false},  // surrogate
      {0x1F600, true, true, false, false, false},
      {0xE0041, false, false, false, false, true},  // tag letter
      {0x110000, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
    EXPECT_EQ(IsSpace(c.r), c.space);
    EXPECT_EQ(IsControl(c.r), c.control);
    EXPECT_EQ(IsFormat(c.r), c.format);
  }
  EXPECT_TRUE(IsLineOrParagraphSeparator(0x2028));
  EXPECT_TRUE(IsLineOrParagraphSeparator(0x2029));
  EXPECT_FALSE(IsLineOrParagraphSeparator('\n'));
  EXPECT_TRUE(IsLetter(0x0915));   // Devanagari KA
  EXPECT_FALSE(IsLetter('1'));
  EXPECT_TRUE(IsMark(0x0301));
  EXPECT_TRUE(IsDigit(0x0663));    // Arabic-Indic three
  EXPECT_FALSE(IsDigit(0x00B2));   // superscript two is No
  EXPECT_TRUE(IsNumber(0x00B2));
  EXPECT_EQ(CategoryOf(0x1F46A), Category::kSo);  // family emoji
  EXPECT_EQ(CategoryOf(0x1F3FB), Category::kSk);  // skin-tone modifier
}

TEST(CaseMapping, FoldOrbits) {
  EXPECT_EQ(ToLower(U'\u00C9'), U'\u00E9');
  EXPECT_EQ(ToUpper(U'\u00E9'), U'\u00C9');
  EXPECT_EQ(ToUpper(U'\u00DF'), U'\u00DF');  // no simple upper case
  struct Case {
    char32_t a, b;
    bool equal;
  };
  const Case cases[] = {
      {'k', 'K', true},
      {'k', 0x212A, true},       // Kelvin sign
      {0x212A, 'K', true},
      {'s', 0x17F, true},        // long s
      {'S', 0x17F, true},
      {0x3C3, 0x3C2, true},      // sigma and final sigma
      {0x3A3, 0x3C2, true},
      {0xB5, 0x3BC, true},       // micro sign and mu
      {0xDF, 0x1E9E, true},      // sharp s and capital sharp s
      {0x1C4, 0x1C5, true},      // DŽ and Dž
      {0x1C5, 0x1C6, true},
      {0x13A0, 0xAB70, true},    // Cherokee
      {'i', 0x130, false},       // Turkish dotted capital I does not fold
      {'I', 0x131, false},       // nor does dotless i
      {0x130, 0x131, false},
      {'a', 'b', false},
      {'[', '{', false},
      {0xDF, 's', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldRune(c.a, c.b), c.equal) << std::hex << uint32_t{c.a} << " " << uint32_t{c.b};
    EXPECT_EQ(EqualFoldRune(c.b, c.a), c.equal) << std::hex << uint32_t{c.b} << " " << uint32_t{c.a};
  }
}

// Pins range ends of each script and the Common and Inherited code points between them, so a
// regenerated table cannot drift unseen.
TEST(Scripts, RangeEndsAndCommonMarks) {
  struct Case {
    char32_t rune;
    Script want;
  };
  const Case cases[] = {
      {0x0600, Script::kArabic},     {0x0604, Script::kArabic},     {0x0605, Script::kNone},
      {0x0640, Script::kNone},       {0x063F, Script::kArabic},     {0x0641, Script::kArabic},
      {0x064B, Script::kNone},       {0x0655, Script::kNone},       {0x0656, Script::kArabic},
      {0x06CC, Script::kArabic},     {0x1EEF1, Script::kArabic},    {0x0700, Script::kSyriac},
      {0x074F, Script::kSyriac},     {0x0860, Script::kSyriac},     {0x0900, Script::kDevanagari},
      {0x0950, Script::kDevanagari}, {0x0951, Script::kNone},       {0x0964, Script::kNone},
      {0xA8FF, Script::kDevanagari}, {0x0980, Script::kBengali},    {0x09FE, Script::kBengali},
      {0x0A01, Script::kGurmukhi},   {0x0A76, Script::kGurmukhi},   {0x0A81, Script::kGujarati},
      {0x0AFF, Script::kGujarati},   {0x0B01, Script::kOriya},      {0x0B77, Script::kOriya},
      {0x0B82, Script::kTamil},      {0x11FFF, Script::kTamil},     {0x0C00, Script::kTelugu},
      {0x0C7F, Script::kTelugu},     {0x0C80, Script::kKannada},    {0x0CF3, Script::kKannada},
      {0x0D00, Script::kMalayalam},  {0x0D7F, Script::kMalayalam},  {0x0D81, Script::kSinhala},
      {0x111F4, Script::kSinhala},   {0x200C, Script::kNone},       {'a', Script::kNone},
      {0x0000, Script::kNone},       {0x10FFFF, Script::kNone},     {0x110000, Script::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    EXPECT_EQ(ScriptOf(c.rune), c.want);
  }
}

}  // namespace
}  // namespace base::unicode
