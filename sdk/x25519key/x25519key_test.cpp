#include "sdk/x25519key/x25519key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"

namespace sdk::x25519key {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> Hex(std::string_view h) { return base::DecodeHex(h).value(); }

TEST(X25519KeyTest, ValidatePublic) {
  // A real public key (of the private key 0x10..0x2f).
  EXPECT_FALSE(ValidatePublic(Hex("d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff66")));

  EXPECT_EQ(ValidatePublic(std::vector<uint8_t>(31)).Message(),
            "X25519 public key must be 32 bytes, got 31");

  // The points of small order that have a canonical encoding: 0, 1, the two of order 8, p - 1.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                          "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                          "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_THAT(ValidatePublic(Hex(low)).Message(), HasSubstr("X25519 public key is low-order: "))
        << low;
  }
  // p, p + 1 and anything with the top bit set are not canonical.
  for (const char* high : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                           "d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ffe6"}) {
    EXPECT_EQ(ValidatePublic(Hex(high)).Message(),
              "X25519 public key has a non-canonical u-coordinate")
        << high;
  }
}

TEST(X25519KeyTest, DecodeCanonicalBase64) {
  const auto key = Hex("d89e3bad79437dbed9f843418304f460ff05c7fe81fe4a9577a804cb9367ff66");
  const std::string text = base::EncodeBase64(key);
  auto got = DecodeCanonicalBase64(text);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), key);

  EXPECT_THAT(DecodeCanonicalBase64(text.substr(0, 43)).error().Message(),
              HasSubstr("decode padded standard base64: "));
  std::string spare = text;
  spare[42] = 'Z';  // 'Y' ends in two zero spare bits; 'Z' sets one
  EXPECT_FALSE(DecodeCanonicalBase64(spare).has_value());
  EXPECT_EQ(DecodeCanonicalBase64(base::EncodeBase64(std::vector<uint8_t>(31, 7))).error().Message(),
            "X25519 public key must be 32 bytes, got 31");
  EXPECT_THAT(DecodeCanonicalBase64(base::EncodeBase64(std::vector<uint8_t>(32, 0))).error().Message(),
              HasSubstr("low-order"));
}

}  // namespace
}  // namespace sdk::x25519key
