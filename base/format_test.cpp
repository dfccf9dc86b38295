/*
 * Compares finished strings with the exact text expected from formatting, quoting and error
 * wrapping. The two table tests build all their rows first and then walk them, so the calls under
 * test in the first table have already run when the comparing starts. The wrapping test builds
 * errors in layers and asks Is and Unwrap which causes are still reachable.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace base {
namespace {

// Two different kinds, so that a test can show both that a wrapped kind is found and that one
// never wrapped is not.
inline constexpr Kind kFirst{"first"};
inline constexpr Kind kSecond{"second"};

// Does not convert to a string view, so FormatArg takes its String() branch and stores the
// returned text.
struct Named {
  std::string String() const { return "named!"; }
};

// Several rows depend on exact counts. "%#04x" of 2 gives 0x0002 because the zero padding counts
// digits and leaves out the prefix. "%+0700.520E" fills its width as 1 sign, 173 zeros, 2 for
// "1.", 520 decimals and 4 for "E+00", which is 700.
TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // A range becomes a list argument whose elements are FormatArgs themselves, so %q quotes each
  // element and leaves the brackets bare.
  std::vector<std::string> list = {"a", "b", "c"};
  const Case cases[] = {
      {Sprintf("%#04x", 2), "0x0002"},
      {Sprintf("%#02x", 0x1f), "0x1f"},
      {Sprintf("%04o", 0755), "0755"},
      {Sprintf("%04o", 8), "0010"},
      {Sprintf("%o", 0600), "600"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), R"(["a" "b" "c"])"},
      {Sprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%s %v", Error(kFirst), kSecond), "first second"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%c%c", 'h', 0x4e16), "h\xe4\xb8\x96"},
      {Sprintf("%U %#U", 0x41, 0x41), "U+0041 U+0041 'A'"},
      {Sprintf("%#U", ~uint64_t{0}), "U+FFFFFFFFFFFFFFFF"},
      {Sprintf("%.40U|%#.40U", 0x41, 0x1F600),
       "U+" + std::string(38, '0') + "41|U+" + std::string(35, '0') + "1F600 '\xf0\x9f\x98\x80'"},
      {Sprintf("%x %X % x", std::string("hi"), std::string("hi"), std::string("hi")), "6869 6869 68 69"},
      {Sprintf("%.2s|%6.2f|%-4s|", "hello", 3.14159, "ab"), "he|  3.14|ab  |"},
      {Sprintf("%v %v %v %v", 1.5, 1e6, 123456.0, 1e-5), "1.5 1e+06 123456 1e-05"},
      // Large precisions and widths give every digit asked for: exact ones, then zeros.
      {Sprintf("%.600f", 1.0), "1." + std::string(600, '0')},
      {Sprintf("%.600f", 0.1),
       "0.1000000000000000055511151231257827021181583404541015625" + std::string(545, '0')},
      {Sprintf("%.600e", -0x1p-20), "-9.5367431640625" + std::string(587, '0') + "e-07"},
      {Sprintf("%+0700.520E", 1.0),
       "+" + std::string(173, '0') + "1." + std::string(520, '0') + "E+00"},
      {Sprintf("%#.600g", 1.0), "1." + std::string(599, '0')},
      {Sprintf("%.800g", std::numeric_limits<double>::denorm_min()),
       "4.94065645841246544176568792868221372365059802614324764425585682500675507270208751865299"
       "8363616359923797965646954457177309266567103559397963987747960107818781263007131903114045"
       "2784581716784898210368871863605699873072305000638740915356498438731247339727316961514003"
       "1715385398074126238565591171026658556686768187039560310624931945271591492455329305456544"
       "4011274801297099995419319894090804165633245247571478690147267801593552386115501348035264"
       "9347201937902681071074917033322268447533357208324319360923828934583680601060115061698097"
       "5307834227731832924790498252473077637592724787465608477820373446969953364701797267771758"
       "5125660551199131504891101451037862738167250955837389733598993664809941164205702637090279"
       "242767544565229087538682506419718265533447265625e-324"},
      {Sprintf("%800.3f|%-700.2f|", 2.5, 1.0),
       std::string(795, ' ') + "2.500|1.00" + std::string(696, ' ') + "|"},
      {Sprintf("%s", Named{}), "named!"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("x", 1), "x%!(EXTRA int=1)"},
      {Sprintf("%T %T", 1, std::string("s")), "int string"},
      {Sprintf("%*d", 4, 7), "   7"},
      {Sprintf("%*d|", -3, 7), "7  |"},
      {Sprintf("%.*d", -1, 7), "%!(BADPREC)7"},
      {Sprintf("%*d", std::numeric_limits<int64_t>::min(), 7), "%!(BADWIDTH)7"},
      {Sprintf("%*d", uint64_t{1} << 40, 7), "%!(BADWIDTH)7"},
      {Sprintf("%.*s", 1000001, "ab"), "%!(BADPREC)ab"},
      {Sprintf("%99999999999999999999d", 7), "%!(NOVERB)%!(EXTRA int=7)"},
      {Sprintf("%.99999999999d", 7), "%!(NOVERB)%!(EXTRA int=7)"},
      {Sprintf("%q", 'x'), "'x'"},
      {Sprintf("%v", std::optional<int>()), "<nil>"},
      {Sprintf("%v", std::vector<uint8_t>{1, 2}), "[1 2]"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports every bad row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The two expected forms differ only for printable characters outside ASCII, such as U+00E9. Bytes
// that are not valid UTF-8, including an encoded surrogate, come out as one \x escape per byte in
// both. U+00A0, U+2028 and U+FEFF are valid but not printable, so both forms escape them.
TEST(Quote, GoForms) {
  struct Case {
    std::string in, quote, ascii;
  };
  // The row that begins with a zero byte gives its length, 4, because a string built from the bare
  // literal would end at that byte.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")", R"("\xff\xc3")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"\xc2\xa0", R"("\u00a0")", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")", R"("\ufeff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quote) << c.in;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.in;
    // The %q verb has to agree with Quote, not with the ASCII form.
    EXPECT_EQ(Sprintf("%q", c.in), c.quote);
  }
  // A rune is delimited by single quotes, so here the single quote is the one to escape.
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
}

// Mixes a Kind and an Error as %w arguments in one call, since both have to end up as causes.
TEST(Errorf, WrapsEveryW) {
  Error inner = NewError("inner");
  Error err = Errorf("op %q: %w and %w", "x", kFirst, inner);
  EXPECT_EQ(err.Message(), R"(op "x": first and inner)");
  EXPECT_TRUE(Is(err, kFirst));
  EXPECT_TRUE(Is(err, inner));
  EXPECT_FALSE(Is(err, kSecond));
  // Exactly two causes: the %q argument adds text but no cause, and the two wrapped values stay
  // separate.
  EXPECT_EQ(Unwrap(err).size(), 2u);
  // %v formats but does not wrap.
  Error flat = Errorf("op: %v", kFirst);
  EXPECT_EQ(flat.Message(), "op: first");
  EXPECT_FALSE(Is(flat, kFirst));
  // A wrap of a wrap is searched whole.
  EXPECT_TRUE(Is(Errorf("outer: %w", err), inner));
}

}  // namespace
}  // namespace base
