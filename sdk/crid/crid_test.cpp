/*
 * Checks Parse, Validate and KeyMatches against fixed texts that were computed elsewhere, so a
 * mistake shared by an encoder and the parser cannot hide. Valid vectors must yield the expected
 * version, digest length and table flags. Damaged ones, mostly made by changing one character of a
 * valid vector, must fail with an exact message and exactly one error kind. The key tests reuse
 * the same vectors with the key they were derived from.
 */
#include "sdk/crid/crid.h"

#include <gtest/gtest.h>

#include <numeric>

namespace sdk::crid {
namespace {

// Vectors computed outside this code: key = bytes 0..90, digest = SHA-256("zarn-crid-key-v1"
// || 0x00 || key) truncated, checksum CRC-32C big-endian, lower-case unpadded base32.
constexpr std::string_view kLong01 = "afq2b4rrzfzxmi5jpknrhr6zw2fkxijtyhdfker5vcjbp2zvgfldefa4wara";
// The first character and the top three bits of the second hold the version byte. Here q is 16
// (10000) and f is 5 (00101), which gives 10000 001, or 0x81. The digest characters that follow
// are the same as in kLong01, and the tail differs because the checksum covers the version.
constexpr std::string_view kLong81 = "qfq2b4rrzfzxmi5jpknrhr6zw2fkxijtyhdfker5vcjbp2zvgfldfcbz4m7q";
constexpr std::string_view kShort02 = "ajq2b4rrzfzxmi5jpknrhr6zw2fkxijtyhdfker5gils7si";
constexpr std::string_view kShort82 = "qjq2b4rrzfzxmi5jpknrhr6zw2fkxijtyhdfker5n4ym5dq";
constexpr std::string_view kLong7f = "p5q2b4rrzfzxmi5jpknrhr6zw2fkxijtyhdfker5vcjbp2zvgfldedbojtrq";
// Pairs version 0x01 with a 24-byte digest, so the text is well formed although the version table
// lists 0x01 with 32 bytes.
constexpr std::string_view kShort01 = "afq2b4rrzfzxmi5jpknrhr6zw2fkxijtyhdfker5ibfhg3q";
// Names the digest of the label and the zero byte alone, which is what an empty key hashes to.
constexpr std::string_view kEmptyKey01 = "ahheqdkcgqzywzmipziaml4lpu3fcm7hvvqgsmtd7x5n7d6kfnn6xrmtvyjq";
// Version 0x00 with an all-zero digest and a correct checksum.
constexpr std::string_view kZeroVersion = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaabg26l74q";

// The 91 values run from 0 to 90, so they fit a byte without wrapping and match the key behind the
// vectors.
std::vector<uint8_t> Key() {
  std::vector<uint8_t> key(91);
  std::iota(key.begin(), key.end(), 0);
  return key;
}

// Keeps the length unchanged, so a damaged text still gets past the length check and reaches the
// later ones. The index must lie inside the text.
std::string With(std::string_view s, size_t i, char c) {
  std::string out(s);
  out[i] = c;
  return out;
}

TEST(CRIDTest, ParsesVersionTable) {
  struct Case {
    std::string_view text;
    uint8_t version;
    size_t digest;
    bool known, active;
    Environment env;
  };
  const Case cases[] = {
      {kLong01, 0x01, 32, true, true, kProduction},
      {kLong81, 0x81, 32, true, true, kTest},
      {kShort02, 0x02, 24, true, false, kProduction},
      {kShort82, 0x82, 24, true, false, kTest},
      {kLong7f, 0x7f, 32, false, false, kUnknown},
      // A table version with the wrong digest length stays unknown.
      {kShort01, 0x01, 24, false, false, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<CRID> id = Parse(c.text);
    // Stops here on failure, because the lines below dereference the result.
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->String(), c.text);
    EXPECT_EQ(id->Version(), c.version);
    EXPECT_EQ(id->DigestLength(), c.digest);
    EXPECT_EQ(id->Known(), c.known);
    EXPECT_EQ(id->Active(), c.active);
    EXPECT_EQ(id->Environment(), c.env);
    EXPECT_TRUE(Validate(c.text).ok());
  }
}

TEST(CRIDTest, RefusesWithExactTexts) {
  struct Case {
    std::string text;
    const base::Kind* kind;
    std::string message;
  };
  // A string_view has no operator+, so the one-character-too-long case needs a real string.
  const std::string lower(kLong01);
  const Case cases[] = {
      {"", &ErrInvalidLength, "crid: length is not a crid length: 0 characters, want 47 or 60"},
      {"abc", &ErrInvalidLength, "crid: length is not a crid length: 3 characters, want 47 or 60"},
      {lower + "a", &ErrInvalidLength,
       "crid: length is not a crid length: 61 characters, want 47 or 60"},
      // The alphabet is checked before the length, and the first bad byte is named.
      {"abA1", &ErrInvalidByte, "crid: byte outside the crid alphabet: byte 0x41 at index 2"},
      {With(kLong01, 5, '0'), &ErrInvalidByte,
       "crid: byte outside the crid alphabet: byte 0x30 at index 5"},
      {With(kLong01, 0, '1'), &ErrInvalidByte,
       "crid: byte outside the crid alphabet: byte 0x31 at index 0"},
      {"ab8", &ErrInvalidByte, "crid: byte outside the crid alphabet: byte 0x38 at index 2"},
      {"9", &ErrInvalidByte, "crid: byte outside the crid alphabet: byte 0x39 at index 0"},
      {"a\tb", &ErrInvalidByte, "crid: byte outside the crid alphabet: byte 0x09 at index 1"},
      {"a=", &ErrInvalidByte, "crid: byte outside the crid alphabet: byte 0x3d at index 1"},
      // A multi-byte character is reported by its first byte.
      {"ab\xc3\xa9", &ErrInvalidByte, "crid: byte outside the crid alphabet: byte 0xc3 at index 2"},
      // Spare bits set: non-canonical, not a checksum failure.
      {With(kLong01, 59, 'b'), &ErrNonCanonical,
       "crid: non-canonical base32 encoding: trailing pad bits are not zero"},
      {With(kShort02, 46, 'j'), &ErrNonCanonical,
       "crid: non-canonical base32 encoding: trailing pad bits are not zero"},
      {With(kLong01, 10, 'a'), &ErrChecksumMismatch,
       "crid: checksum mismatch: crc32c does not match the payload"},
      {With(kShort02, 0, 'b'), &ErrChecksumMismatch,
       "crid: checksum mismatch: crc32c does not match the payload"},
      {std::string(kZeroVersion), &ErrForbiddenVersion, "crid: forbidden version byte 0x00"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaadwy37aa", &ErrForbiddenVersion,
       "crid: forbidden version byte 0x00"},
  };
  // The kinds are inline constants with one address each in the whole program, so the loop below
  // can compare pointers to decide which single kind is expected to match.
  const base::Kind* all[] = {&ErrInvalidByte, &ErrInvalidLength, &ErrNonCanonical,
                             &ErrChecksumMismatch, &ErrForbiddenVersion};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<CRID> id = Parse(c.text);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message(), c.message);
    // Requires the expected kind to match and the other four not to, which catches an error that
    // wraps two kinds at once.
    for (const base::Kind* k : all) EXPECT_EQ(base::Is(id.error(), *k), k == c.kind);
    base::Error v = Validate(c.text);
    EXPECT_EQ(v.Message(), c.message);
    EXPECT_TRUE(base::Is(v, *c.kind));
  }
}

TEST(CRIDTest, KeyMatches) {
  const std::vector<uint8_t> key = Key();
  std::vector<uint8_t> other = key;
  // Flips the lowest bit of the last byte, 90 to 91, so a match would mean that the end of the key
  // was not hashed.
  other.back() ^= 1;
  struct Case {
    std::string_view text;
    std::vector<uint8_t> key;
    bool match;
  };
  const Case cases[] = {
      {kLong01, key, true},   {kLong81, key, true},     {kShort02, key, true},
      {kShort82, key, true},  {kShort01, key, true},    {kLong7f, key, true},  // unknown versions too
      {kLong01, other, false}, {kShort02, other, false}, {kLong01, {}, false},
      {kEmptyKey01, {}, true}, {kEmptyKey01, key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<bool> m = KeyMatches(c.text, c.key);
    // A key that does not belong is a valid answer of false, so even the non-matching cases must
    // carry a value here.
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(*m, c.match);
  }
}

// The key is the right one for the undamaged text, so the failure can come only from the text. It
// must surface as Parse's error and not as false.
TEST(CRIDTest, KeyMatchesReturnsParseError) {
  base::Result<bool> m = KeyMatches(With(kLong01, 10, 'a'), Key());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), ErrChecksumMismatch));
  m = KeyMatches("", Key());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(base::Is(m.error(), ErrInvalidLength));
}

}  // namespace
}  // namespace sdk::crid
