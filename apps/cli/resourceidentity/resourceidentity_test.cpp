/*
 * Tests that a resource identity is accepted only in its one canonical form, and that a CRID is
 * matched to the key it names. Helpers generate fresh keys, encode them as DER and base64url, and
 * build a CRID by hand. One test feeds altered identities to ValidateResourceID and compares exact
 * messages; the other runs ValidatePair on matching, mismatched and malformed pairs.
 */
#include "apps/cli/resourceidentity/resourceidentity.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "sdk/crid/crid.h"

namespace cli::resourceidentity {
namespace {

// Takes ownership of key and frees it, so callers can pass a generator's result directly but must
// not use the key afterwards. A failed encoding gives an empty vector.
std::vector<uint8_t> spki(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  std::vector<uint8_t> der(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  EVP_PKEY_free(key);
  return der;
}

std::string b64(const std::vector<uint8_t>& der) { return base::EncodeBase64(der, base::Base64::kRawURL); }

std::vector<uint8_t> p256() { return base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der(); }

// A long test CRID naming key.
std::string cridFor(const std::vector<uint8_t>& key) {
  std::vector<uint8_t> payload = {0x81};
  const auto digest = sdk::crid::KeyDigest(key);
  payload.insert(payload.end(), digest.begin(), digest.end());
  // The checksum covers the leading byte and the digest, so it is computed before its own four
  // bytes are appended, most significant first.
  const uint32_t sum = base::Crc32c(payload);
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<uint8_t>(sum >> shift));
  return base::EncodeBase32(payload);
}

TEST(ResourceIdentityTest, Validate) {
  const std::vector<uint8_t> key = p256();
  const std::string id = b64(key);
  auto ok = ValidateResourceID(id);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(*ok, key);

  // The same key with a compressed point, and with a byte after the DER.
  const unsigned char* p = key.data();
  // d2i_PUBKEY advances the pointer it is given, hence the separate p.
  EVP_PKEY* compressed = d2i_PUBKEY(nullptr, &p, static_cast<long>(key.size()));
  ASSERT_NE(compressed, nullptr);
  ASSERT_EQ(EVP_PKEY_set_utf8_string_param(compressed, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                           OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED),
            1);
  const std::vector<uint8_t> compressedDer = spki(compressed);
  // Shows that the compressed form took effect: a 33-byte point replaces the 65-byte one, so 91
  // bytes become 59.
  ASSERT_LT(compressedDer.size(), key.size());
  std::vector<uint8_t> trailing = key;
  trailing.push_back(0);
  // The canonical layout, but a point off the curve.
  std::vector<uint8_t> offCurve = key;
  // Flips the lowest bit of the y coordinate. Header and length still fit, so only the curve check
  // can reject it.
  offCurve.back() ^= 1;

  const std::string base64 = "resource identity is not canonical unpadded base64url";
  const std::string notSPKI = "resource identity is not a DER SPKI public key";
  const std::string notP256 = "resource identity is not a P-256 public key";
  // The cases follow the validator's stages: text decoding, DER parsing, key type, then
  // re-encoding. The empty text decodes to no bytes and so fails at the DER stage.
  const struct {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"trailing =", id + "=", base64},
      {"line break", id.substr(0, 40) + "\n" + id.substr(40), base64},
      {"standard alphabet", std::string(id).replace(0, 1, "+"), base64},
      {"not DER", b64({1, 2, 3, 4}), notSPKI},
      {"empty", "", notSPKI},
      {"trailing byte", b64(trailing), notSPKI},
      {"P-384", b64(spki(EVP_EC_gen("P-384"))), notP256},
      {"RSA", b64(spki(EVP_RSA_gen(1024))), notP256},
      {"Ed25519", b64(spki(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))), notP256},
      {"compressed point", b64(compressedDer), "resource identity DER is not canonical"},
      {"point off the curve", b64(offCurve), notSPKI},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateResourceID(c.text);
    // Must stop the test here, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(ResourceIdentityTest, Pair) {
  const std::vector<uint8_t> key = p256();
  const std::string crid = cridFor(key);
  // An Error converts to true when it holds a failure, so false means the pair was accepted.
  EXPECT_FALSE(ValidatePair(crid, b64(key)));
  EXPECT_EQ(ValidatePair(crid, b64(p256())).Message(), "CRID does not match resource identity");
  // The CRID is good here, so the message comes from the identity, which ValidatePair checks
  // first.
  EXPECT_EQ(ValidatePair(crid, b64(key) + "=").Message(), "resource identity is not canonical unpadded base64url");
  base::Error bad = ValidatePair(crid.substr(1), b64(key));
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad.Message().starts_with("CRID is invalid: crid: ")) << bad.Message();
  // The cause stays reachable through the added "CRID is invalid" prefix because ValidatePair
  // wraps it with %w.
  EXPECT_TRUE(base::Is(bad, sdk::crid::ErrInvalidLength));
}

}  // namespace
}  // namespace cli::resourceidentity
