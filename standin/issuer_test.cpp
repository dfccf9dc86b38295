/*
 * Pins the issuer helpers' text output against literal strings, so a change in encoding, chunking
 * or member order shows up as a failed comparison. No key is generated and nothing is signed here.
 */
#include "standin/issuer.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace standin {
namespace {

TEST(StandinIssuerTest, MakeCRIDMatchesFixedVectors) {
  // A P-256 SubjectPublicKeyInfo and its CRIDs, computed elsewhere.
  const std::vector<uint8_t> key =
      base::DecodeBase64(
          "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
          "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg",
          base::Base64::kRawURL)
          .value();
  EXPECT_EQ(MakeCRID(0x01, key), "ahux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqincljtuq");
  // The same key under another version byte changes the first character and the tail: the digest
  // in the middle stays, while the checksum also covers the version byte.
  EXPECT_EQ(MakeCRID(0x81, key), "qhux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqjkdod72a");
  std::vector<uint8_t> counting(91);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  // 1 version byte, 24 digest bytes and 4 checksum bytes make 29 bytes, or 47 base32 characters.
  EXPECT_EQ(MakeCRID(0x02, counting, 24), "ajq2b4rrzfzxmi5jpknrhr6zw2fkxijtyhdfker5gils7si");
}

TEST(StandinIssuerTest, TransportFragmentChunks) {
  EXPECT_EQ(TransportFragment("AB", "C", "D"), "zv2t1.1.1.1.AB.C.D");
  // 481 is two full chunks of 240 plus one character, so the claims count is 3.
  const std::string claims(481, 'x');
  const std::string f = TransportFragment(claims, "s", "g");
  EXPECT_EQ(f, "zv2t1.3.1.1." + std::string(240, 'x') + "." + std::string(240, 'x') + ".x.s.g");
}

TEST(StandinIssuerTest, DocumentsInDeclaredOrder) {
  sdk::zarn::Claims c;
  c.V = 2;
  c.Iss = "zarn-service";
  c.Kid = "k";
  c.Iat = c.Nbf = 1;
  c.Exp = 2;
  c.Jti = "j";
  c.CellPublicKeyB64 = "c";
  c.CellID = "cell";
  c.RelayURL = "https://r/?a=1&b=2";
  c.ResourcePublicKeyB64 = "r";
  c.ZarnUserPublicKeyB64 = "u";
  EXPECT_EQ(ClaimsJSON(c),
            R"({"v":2,"iss":"zarn-service","kid":"k","iat":1,"nbf":1,"exp":2,"jti":"j",)"
            R"("cell_public_key_b64":"c","cell_id":"cell","relay_url":"https://r/?a=1\u0026b=2",)"
            R"("resource_public_key_b64":"r","zarn_user_public_key_b64":"u"})");
  // An unset optional must drop the member altogether, not write it as empty or null.
  c.CellID.reset();
  EXPECT_EQ(ClaimsJSON(c).find("cell_id"), std::string::npos);
  EXPECT_EQ(SecretJSON(sdk::zarn::Secret("p")), R"({"zarn_user_private_key_b64":"p"})");
}

}  // namespace
}  // namespace standin
