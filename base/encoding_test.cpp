/*
 * Checks the text encodings in three ways: tables of known answers, tables of refused texts with
 * their exact messages, and walks over all short texts of a small alphabet. ErrorOf turns any
 * Result into a string, so that a table row can hold the expected failure as plain text. The exact
 * byte positions in the messages are part of what is tested, so moving a check inside a decoder
 * can break a row here.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace base {
namespace {

std::string ErrorText(const Error& e) { return e.Message(); }

// A decode that succeeds gives "no error", which equals no expected message, so a wrongly accepted
// text shows up as a readable mismatch.
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? std::string("no error") : ErrorText(r.error());
}

TEST(Base64, KnownAnswers) {
  struct Case {
    std::string in, std, raw_url;
  };
  // The last row reaches the two characters in which the alphabets differ: fb ff bf splits into
  // 62, 63, 62, 63, hence "+/+/" or "-_-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.std);
    EXPECT_EQ(EncodeBase64(c.in, Base64::kRawURL), c.raw_url);
    // The fallback makes a refused text fail the comparison, where value() would throw or abort.
    EXPECT_EQ(DecodeBase64String(c.std).value_or("FAILED"), c.in);
    EXPECT_EQ(DecodeBase64String(c.raw_url, Base64::kRawURL).value_or("FAILED"), c.in);
  }
  // Two bytes leave four bits for the third character: 1111 widened to 111100 is 60, '8'.
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64::kRawStd), "+/8");
  EXPECT_EQ(EncodeBase64("\xfb\xff", Base64::kURL), "-_8=");
  std::vector<uint8_t> bytes = {0, 1, 2, 0xFF};
  EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)).value(), bytes);
}

TEST(Base64, Refusals) {
  struct Case {
    std::string in;
    Base64 variant;
    std::string error;
  };
  // Rows with the same fault can have different positions, because a spare-bit error counts back
  // from the end of the quantum, padding included. The row with a NUL gives its length explicitly,
  // since a string built from a plain literal would stop there.
  const Case cases[] = {
      {"Zh==", Base64::kStd, "illegal base64 data at input byte 2"},    // non-zero trailing bits
      {"Zm9=", Base64::kStd, "illegal base64 data at input byte 3"},
      {"Zh", Base64::kRawURL, "illegal base64 data at input byte 0"},
      {"Zm9", Base64::kRawURL, "illegal base64 data at input byte 2"},
      {"Zg", Base64::kStd, "illegal base64 data at input byte 0"},      // missing padding
      {"Zg=", Base64::kStd, "illegal base64 data at input byte 3"},
      {"Zg=a", Base64::kStd, "illegal base64 data at input byte 2"},
      {"Z===", Base64::kStd, "illegal base64 data at input byte 1"},
      {"====", Base64::kStd, "illegal base64 data at input byte 0"},
      {"Zg==Zg==", Base64::kStd, "illegal base64 data at input byte 4"},  // data after padding
      {"Zm9vY", Base64::kStd, "illegal base64 data at input byte 4"},
      {"Zm9vY", Base64::kRawURL, "illegal base64 data at input byte 4"},  // one lone character
      {"Zg==", Base64::kRawURL, "illegal base64 data at input byte 2"},   // padding in raw
      {"Zm8=", Base64::kRawStd, "illegal base64 data at input byte 3"},
      {"-_-_", Base64::kStd, "illegal base64 data at input byte 0"},      // wrong alphabet
      {"+/+/", Base64::kRawURL, "illegal base64 data at input byte 0"},
      {"Zm9v\n", Base64::kStd, "illegal base64 data at input byte 4"},    // no white space
      {"Zm 9v", Base64::kStd, "illegal base64 data at input byte 2"},
      {"Zm9v\r\nYmFy", Base64::kStd, "illegal base64 data at input byte 4"},
      {std::string("Zm\0v", 4), Base64::kStd, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes line breaks and NUL, so a failing row can be recognised in the log.
    EXPECT_EQ(ErrorOf(DecodeBase64(c.in, c.variant)), c.error) << testing::PrintToString(c.in);
  }
}

// Long texts decode whole quanta at a time: every length round-trips in every variant, and a
// character out of the alphabet is reported where it stands.
TEST(Base64, LongTexts) {
  std::vector<uint8_t> bytes;
  // bytes grows by one at the end of each round, so round n tests exactly n bytes, from none to
  // 23, and each remainder modulo 3 occurs.
  for (size_t n = 0; n < 24; ++n) {
    for (Base64 v : {Base64::kStd, Base64::kRawStd, Base64::kURL, Base64::kRawURL}) {
      const std::string text = EncodeBase64(bytes, v);
      // The fallback can't pass for a right answer: bytes is either empty or starts with 11, not
      // 1.
      ASSERT_EQ(DecodeBase64(text, v).value_or(std::vector<uint8_t>{1, 2, 3}), bytes) << n;
      for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '=') continue;  // padding has rules of its own (Refusals)
        std::string bad = text;
        // '!' is in neither alphabet. Trying it at each place covers both the quick loop and the
        // checked last quantum, which must agree on the position.
        bad[at] = '!';
        EXPECT_EQ(ErrorOf(DecodeBase64(bad, v)), "illegal base64 data at input byte " + std::to_string(at))
            << bad;
      }
    }
    // 37 is odd, so the values stay distinct modulo 256.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
  // The quick loop takes two quanta and stops at "Zg==", whose padding is valid; the error is at
  // 12, where more text follows it.
  EXPECT_EQ(ErrorOf(DecodeBase64("Zm9vYmFyZg==Zm9v")), "illegal base64 data at input byte 12");
}

// Every text over a small alphabet that decodes must be exactly what the encoder writes.
TEST(Base64, DecodingIsCanonical) {
  // Picked to meet the different rules: 'A' (0) and 'Q' (16) leave no spare bits set at the end of
  // a short quantum, 'h' (33) does, '/' and '-' each belong to one alphabet, and '=' is padding.
  const std::string alphabet = "AQh/-=";
  for (Base64 v : {Base64::kStd, Base64::kRawStd, Base64::kURL, Base64::kRawURL}) {
    int accepted = 0;
    // A std::function, because the lambda calls itself. ASSERT_EQ leaves only the current call, so
    // the walk goes on after a failure.
    std::function<void(std::string)> walk = [&](std::string s) {
      auto d = DecodeBase64(s, v);
      if (d) {
        ++accepted;
        ASSERT_EQ(EncodeBase64(*d, v), s) << static_cast<int>(v);
      }
      // Five is one more than a quantum, so text after a complete or padded quantum is tried too.
      // That makes 9331 texts for each variant. Refused texts are extended as well, since a longer
      // one may be valid.
      if (s.size() == 5) return;
      for (char c : alphabet) walk(s + c);
    };
    walk("");
    // Without this a decoder that refused everything would pass.
    EXPECT_GT(accepted, 100);
  }
}

TEST(Base32, KnownAnswers) {
  struct Case {
    std::string in, out;
  };
  // One to five bytes give 2, 4, 5, 7 and 8 characters, which are all the valid group lengths; the
  // 20-byte row fills four whole groups.
  const Case cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14"),
       "aebagbafaydqqcikbmga2dqpcaireeyu"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase32(c.in), c.out);
    auto d = DecodeBase32(c.out);
    ASSERT_TRUE(d) << c.out;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.in);
  }
  auto upper = DecodeBase32("MZXW6ytb", Base32Case::kAny);
  ASSERT_TRUE(upper);
  EXPECT_EQ(std::string(upper->begin(), upper->end()), "fooba");
}

TEST(Base32, Refusals) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Spare bits are reported at the last character, a bad length at the start of the final group:
  // "mzxw6ytboia" has 11 characters, so its tail of 3 starts at 8.
  const Case cases[] = {
      {"mz", "illegal base32 data at input byte 1"},       // spare bits set ("f" is "my")
      {"mzxr", "illegal base32 data at input byte 3"},
      {"mzxw7", "illegal base32 data at input byte 4"},
      {"mzxw6yr", "illegal base32 data at input byte 6"},
      {"m", "illegal base32 data at input byte 0"},        // lengths no byte count gives
      {"mzx", "illegal base32 data at input byte 0"},
      {"mzxw6ytboia", "illegal base32 data at input byte 8"},
      {"MY", "illegal base32 data at input byte 0"},       // upper case refused by default
      {"my======", "illegal base32 data at input byte 2"}, // no padding
      {"m1", "illegal base32 data at input byte 1"},       // 0, 1, 8, 9 are not base32
      {"m8", "illegal base32 data at input byte 1"},
      {"my ", "illegal base32 data at input byte 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(DecodeBase32(c.in)), c.error) << c.in;
  }
  // Accepting capitals does not relax the spare-bit rule.
  EXPECT_EQ(ErrorOf(DecodeBase32("MZ", Base32Case::kAny)), "illegal base32 data at input byte 1");
}

TEST(Base32, DecodingIsCanonical) {
  // Four of these are valid, with the values 0, 16, 1 and 31; 'A', '=' and '1' must be refused
  // wherever they stand.
  const std::string alphabet = "aqb7A=1";
  int accepted = 0;
  std::function<void(std::string)> walk = [&](std::string s) {
    if (auto d = DecodeBase32(s)) {
      ++accepted;
      ASSERT_EQ(EncodeBase32(*d), s);
    }
    if (s.size() == 5) return;
    for (char c : alphabet) walk(s + c);
  };
  walk("");
  // Proves that the walk did reach texts that decode.
  EXPECT_GT(accepted, 50);
}

TEST(Hex, EncodeDecode) {
  std::vector<uint8_t> bytes = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(EncodeHex(bytes), "007fabff");
  EXPECT_EQ(EncodeHex(std::string("\x01\xfe")), "01fe");
  EXPECT_EQ(DecodeHex("007fabff").value(), bytes);
  EXPECT_EQ(DecodeHex("007FABFF").value(), bytes);
  EXPECT_TRUE(DecodeHex("").value().empty());

  // A bad high and a bad low digit give the same message, since it names the byte and not its
  // place.
  EXPECT_EQ(ErrorOf(DecodeHex("0g")), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(ErrorOf(DecodeHex("g0")), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(ErrorOf(DecodeHex("0\n")), "encoding/hex: invalid byte: U+000A");
  EXPECT_EQ(ErrorOf(DecodeHex("abc")), "encoding/hex: odd length hex string");
  // Callers can test for the kind of error without comparing its text.
  EXPECT_TRUE(Is(DecodeHex("abc").error(), ErrHexLength));
  // Odd in length as well, but the bad last character is reported first.
  EXPECT_EQ(ErrorOf(DecodeHex("abz")), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Base36, IntegersAndBytes) {
  EXPECT_EQ(EncodeBase36(uint64_t{0}), "0");
  EXPECT_EQ(EncodeBase36(uint64_t{35}), "z");
  EXPECT_EQ(EncodeBase36(uint64_t{36}), "10");
  EXPECT_EQ(EncodeBase36(UINT64_MAX), "3w5e11264sgsf");
  EXPECT_EQ(EncodeBase36(std::vector<uint8_t>{}), "0");
  EXPECT_EQ(EncodeBase36(std::vector<uint8_t>{0, 0}), "0");
  EXPECT_EQ(EncodeBase36(std::vector<uint8_t>{0, 1, 0}), "74");
  // Eight 0xFF bytes are UINT64_MAX read as a big-endian number, so both overloads must give the
  // same text.
  EXPECT_EQ(EncodeBase36(std::vector<uint8_t>(8, 0xFF)), "3w5e11264sgsf");
  // 160 bits, more than the integer overload can take, so the long division is checked on its own.
  std::vector<uint8_t> twenty;
  for (uint8_t i = 1; i <= 20; ++i) twenty.push_back(i);
  EXPECT_EQ(EncodeBase36(twenty), "48krpivsh77eyzu17ix0nomouxjt3o");
}

}  // namespace
}  // namespace base
