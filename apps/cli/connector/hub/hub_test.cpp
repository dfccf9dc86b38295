#include "apps/cli/connector/hub/hub.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/encoding.h"

namespace cli::connector::hub {
namespace {

std::string b64(std::vector<uint8_t> bytes) { return base::EncodeBase64(bytes, base::Base64::kStd); }

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(DecodeServerPublicKeyB64Test, RefusalsInOrder) {
  const std::string good = defaultServerPublicKeyB64();
  ASSERT_EQ(good.size(), 44u);
  std::vector<uint8_t> prime = filled(32, 0xFF);
  prime[0] = 0xED;
  prime[31] = 0x7F;
  std::vector<uint8_t> highBit = filled(32, 0x11);
  highBit[31] = 0x80;
  struct Case {
    const char* name;
    std::string text;
    std::string wantErr;
  } cases[] = {
      {"shipped key", good, ""},
      {"without padding", good.substr(0, 43), "must be canonical padded standard base64"},
      {"URL alphabet", b64(filled(32, 0xFB)).replace(0, 1, "-"), "must be canonical padded standard base64"},
      {"non-canonical trailing bits", good.substr(0, 42) + "B=", "must be canonical padded standard base64"},
      {"31 bytes", b64(filled(31, 9)), "must encode a 32-byte X25519 public key"},
      {"33 bytes", b64(filled(33, 9)), "must encode a 32-byte X25519 public key"},
      {"high bit of the last byte", b64(highBit), "must encode a canonical X25519 public key"},
      {"the prime itself", b64(prime), "must encode a canonical X25519 public key"},
      {"all zeros", b64(filled(32, 0)), "must encode a usable X25519 public key: "},
  };
  for (const Case& c : cases) {
    auto got = DecodeServerPublicKeyB64(c.text);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.wantErr)) << c.name << ": " << got.error().Message();
  }
}

TEST(FingerprintTest, ShippedKey) {
  EXPECT_EQ(FingerprintSHA256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  base::Result<std::string> fp = EmbeddedProductionPinFingerprint();
  ASSERT_TRUE(fp.has_value()) << fp.error().Message();
  auto raw = DecodeServerPublicKeyB64(defaultServerPublicKeyB64());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*fp, FingerprintSHA256Hex(*raw));
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace cli::connector::hub
