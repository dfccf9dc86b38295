/*
 * Checks the strict parsers for the claims and secret documents, the accessors that decode their
 * key fields, and the base64url decoder beneath them. A small builder holds a valid claims
 * document as ordered raw members; each case changes one or two of them and expects one outcome.
 * Messages are compared whole where the case gives one, and error kinds are matched through the
 * wrapping, so both are part of what callers may rely on.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link_internal.h"

namespace sdk::zarn {
namespace {

// Gives n equal bytes as unpadded base64url; one byte of 7, for example, becomes Bw. Different
// fills let a test tell one key from another.
std::string B64(size_t n, uint8_t fill = 7) {
  return base::EncodeBase64(std::vector<uint8_t>(n, fill), base::Base64::kRawURL);
}

// A claims document as ordered members with raw JSON values, to be bent by each case.
struct Doc {
  // The values are raw JSON, so strings bring their own quotes and a case can put in a number,
  // null or object. A vector keeps the order and allows a repeated key, which a map would not. The
  // expiry is 3600 seconds after the issue time.
  std::vector<std::pair<std::string, std::string>> members = {
      {"v", "2"},
      {"iss", "\"zarn-service\""},
      {"kid", "\"k1\""},
      {"iat", "1700000000"},
      {"nbf", "1700000000"},
      {"exp", "1700003600"},
      {"jti", "\"j1\""},
      {"cell_public_key_b64", "\"" + B64(32) + "\""},
      {"relay_url", "\"https://relay.example\""},
      {"resource_public_key_b64", "\"" + B64(91) + "\""},
      {"zarn_user_public_key_b64", "\"" + B64(32, 9) + "\""},
  };

  // Overwrites the first member with this key or appends a new one, so it never creates a
  // duplicate.
  Doc& Set(const std::string& key, const std::string& raw) {
    for (auto& m : members) {
      if (m.first == key) {
        m.second = raw;
        return *this;
      }
    }
    members.emplace_back(key, raw);
    return *this;
  }
  Doc& Drop(const std::string& key) {
    // Removes each member with this key, repeated ones included.
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  // Appends without looking for the key, which is how the duplicate key case is made.
  Doc& Add(const std::string& key, const std::string& raw) {
    members.emplace_back(key, raw);
    return *this;
  }
  std::string Text() const {
    std::string out = "{";
    for (const auto& [k, v] : members) {
      // The text is longer than the opening brace once a member has been written, so the first
      // member gets no comma.
      if (out.size() > 1) out += ",";
      out += "\"" + k + "\":" + v;
    }
    return out + "}";
  }
};

TEST(ClaimsTest, ParsesValidDocument) {
  auto c = parseClaims(Doc().Add("cell_id", "\"cell-9\"").Text());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->V, 2);
  EXPECT_EQ(c->Iss, "zarn-service");
  EXPECT_EQ(c->Kid, "k1");
  EXPECT_EQ(c->Iat, 1700000000);
  EXPECT_EQ(c->Exp, 1700003600);
  EXPECT_EQ(c->Jti, "j1");
  EXPECT_EQ(c->CellID, "cell-9");
  EXPECT_EQ(c->RelayURL, "https://relay.example");
  EXPECT_EQ(c->ResourcePublicKeyB64, B64(91));

  // cell_id is optional: leaving it out gives no value, while a null is refused in the cases
  // below.
  c = parseClaims(Doc().Text());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_FALSE(c->CellID.has_value());
}

TEST(ClaimsTest, Refusals) {
  // An empty message means that the text is not compared, only the kinds. When also is set, the
  // error must match that kind as well as ErrStrictParse.
  struct Case {
    std::string name, doc, message;  // message after "zarn: strict parse failed: "
    const base::Kind* also = nullptr;
  };
  // Each case has one fault, except those that fix an order: with v and kid both missing, v is
  // named. The unclosed document is cut after 40 characters, at the quote that opens the iat key.
  // A key in another case is an unknown field. The time cases lie one second past the expiry or
  // one past the highest second allowed, and the resource key cases one byte outside 80 to 160.
  // Correct padding on a 32-byte key is still refused.
  const Case cases[] = {
      {"not an object", "[1]", "top-level value must be a JSON object"},
      {"unknown key in other case", Doc().Add("Iss", "\"x\"").Text(), "unknown field \"Iss\""},
      {"unknown key", Doc().Add("aud", "\"x\"").Text(), "unknown field \"aud\""},
      {"duplicate key", Doc().Add("jti", "\"j2\"").Text(), "duplicate key \"jti\""},
      {"null field", Doc().Set("kid", "null").Text(), "field \"kid\" is null"},
      {"null optional field", Doc().Add("cell_id", "null").Text(), "field \"cell_id\" is null"},
      {"another object after", Doc().Text() + "{}", "trailing data after JSON object"},
      {"bracket after", Doc().Text() + "]", "unexpected trailing content"},
      {"unclosed", Doc().Text().substr(0, 40), ""},
      {"missing v first", Doc().Drop("v").Drop("kid").Text(), "missing required field \"v\""},
      {"missing kid", Doc().Drop("kid").Drop("relay_url").Text(), "missing required field \"kid\""},
      {"missing user key", Doc().Drop("zarn_user_public_key_b64").Text(),
       "missing required field \"zarn_user_public_key_b64\""},
      {"float version", Doc().Set("v", "2.0").Text(), "", &base::json::ErrNotInteger},
      {"string version", Doc().Set("v", "\"2\"").Text(), "", &base::json::ErrWrongType},
      {"nested value", Doc().Set("jti", "{\"a\":[1]}").Text(), "", &base::json::ErrWrongType},
      {"huge time", Doc().Set("exp", "99999999999999999999").Text(), "", &base::json::ErrRange},
      {"version 3", Doc().Set("v", "3").Text(), "v must be 2, got 3"},
      {"issuer", Doc().Set("iss", "\"other\"").Text(), "iss must be \"zarn-service\", got \"other\""},
      {"empty kid", Doc().Set("kid", "\"\"").Text(), "kid is empty"},
      {"empty jti", Doc().Set("jti", "\"\"").Text(), "jti is empty"},
      {"negative iat", Doc().Set("iat", "-1").Text(), "iat must be a non-negative Unix second, got -1"},
      {"zero iat", Doc().Set("iat", "0").Text(), "iat is required and must be non-zero"},
      {"zero nbf", Doc().Set("nbf", "0").Text(), "nbf is required and must be non-zero"},
      {"exp too far", Doc().Set("exp", "10000000000").Text(),
       "exp=10000000000 exceeds max allowed Unix second 9999999999"},
      {"iat after exp", Doc().Set("iat", "1700003601").Text(), "iat (1700003601) must be <= exp (1700003600)"},
      {"nbf after exp", Doc().Set("nbf", "1700003601").Text(), "nbf (1700003601) must be <= exp (1700003600)"},
      {"cell key short", Doc().Set("cell_public_key_b64", "\"" + B64(31) + "\"").Text(),
       "zarn: key field has unexpected length: cell_public_key_b64 decoded to 31 bytes, want 32",
       &ErrKeyFieldLength},
      {"cell key padded", Doc().Set("cell_public_key_b64", "\"" + B64(32) + "=\"").Text(), "",
       &ErrInvalidBase64URL},
      {"user key long", Doc().Set("zarn_user_public_key_b64", "\"" + B64(33) + "\"").Text(),
       "zarn: key field has unexpected length: zarn_user_public_key_b64 decoded to 33 bytes, want 32",
       &ErrKeyFieldLength},
      {"resource key 79", Doc().Set("resource_public_key_b64", "\"" + B64(79) + "\"").Text(),
       "zarn: key field has unexpected length: resource_public_key_b64 decoded to 79 bytes, want 80..160",
       &ErrKeyFieldLength},
      {"resource key 161", Doc().Set("resource_public_key_b64", "\"" + B64(161) + "\"").Text(),
       "zarn: key field has unexpected length: resource_public_key_b64 decoded to 161 bytes, want 80..160",
       &ErrKeyFieldLength},
      {"resource key not base64", Doc().Set("resource_public_key_b64", "\"***\"").Text(), "",
       &ErrInvalidBase64URL},
      {"empty relay", Doc().Set("relay_url", "\"\"").Text(), "relay_url is empty"},
  };
  for (const Case& c : cases) {
    // Puts the case name into any failure message of this round.
    SCOPED_TRACE(c.name);
    auto got = parseClaims(c.doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrStrictParse));
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Message(), "zarn: strict parse failed: " + c.message);
    }
    // The narrower kind must stay reachable under the strict parse error, so a caller can tell a
    // wrong length from bad base64.
    if (c.also) {
      EXPECT_TRUE(base::Is(got.error(), *c.also)) << got.error().Message();
    }
  }
}

TEST(ClaimsTest, TimeBoundsThatPass) {
  struct Case {
    int64_t iat, nbf, exp;
  };
  // Both bounds are inclusive: all three times may be equal. nbf is compared with exp and not with
  // iat, so it may lie before it, as in 10, 1, 10, or after it, as in 1, 9, 9. The last case uses
  // the highest second allowed.
  for (const Case& c : {Case{5, 5, 5}, Case{10, 1, 10}, Case{1, 9, 9}, Case{1, 1, 9999999999}}) {
    auto got = parseClaims(Doc()
                               .Set("iat", std::to_string(c.iat))
                               .Set("nbf", std::to_string(c.nbf))
                               .Set("exp", std::to_string(c.exp))
                               .Text());
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  }
  // Both ends of the length range are accepted; 79 and 161 are refused above.
  for (size_t n : {80, 160}) {
    auto got = parseClaims(Doc().Set("resource_public_key_b64", "\"" + B64(n) + "\"").Text());
    EXPECT_TRUE(got.has_value()) << got.error().Message();
  }
}

TEST(SecretTest, ParseAndRefusals) {
  const std::string key = B64(32, 3);
  // The secret document has this one member and accepts no other.
  auto s = parseSecret("{\"zarn_user_private_key_b64\":\"" + key + "\"}");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->ZarnUserPrivateKeyB64, key);

  struct Case {
    std::string doc, message;
  };
  // An empty value is reported as empty and not as a key of 0 bytes. The length error is wrapped
  // whole, which is why its own zarn prefix shows up after the strict parse prefix.
  const Case cases[] = {
      {"{}", "zarn: strict parse failed: missing required field \"zarn_user_private_key_b64\""},
      {"{\"zarn_user_private_key_b64\":\"\"}", "zarn: strict parse failed: zarn_user_private_key_b64 is empty"},
      {"{\"zarn_user_private_key_b64\":\"" + key + "\",\"x\":1}", "zarn: strict parse failed: unknown field \"x\""},
      {"{\"zarn_user_private_key_b64\":\"" + B64(16) + "\"}",
       "zarn: strict parse failed: zarn: key field has unexpected length: zarn_user_private_key_b64 "
       "decoded to 16 bytes, want 32"},
      {"{\"zarn_user_private_key_b64\":null}", "zarn: strict parse failed: field \"zarn_user_private_key_b64\" is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = parseSecret(c.doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(KeyFieldsTest, Accessors) {
  // With neither claims nor secret, the accessors must return an error and not reach into an
  // absent value.
  Fragment f;
  auto pub = decodeClaimsZarnUserPublicKey(f);
  ASSERT_FALSE(pub.has_value());
  EXPECT_EQ(pub.error().Message(), "zarn: strict parse failed: nil claims");
  auto priv = decodeSecretZarnUserPrivateKey(f);
  ASSERT_FALSE(priv.has_value());
  EXPECT_EQ(priv.error().Message(), "zarn: strict parse failed: nil secret");

  f.Claims.emplace();
  // The three keys have different fills, so an accessor that reads the wrong field fails.
  f.Claims->CellPublicKeyB64 = B64(32, 1);
  f.Claims->ZarnUserPublicKeyB64 = B64(32, 2);
  f.Secret = Secret{B64(32, 3)};
  EXPECT_EQ(decodeClaimsCellPublicKey(f).value()[0], 1);
  EXPECT_EQ(decodeClaimsZarnUserPublicKey(f).value()[0], 2);
  EXPECT_EQ(decodeSecretZarnUserPrivateKey(f).value()[31], 3);
}

TEST(DecodeB64Test, StrictAndCanonical) {
  EXPECT_EQ(decodeB64("AQI").value(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(decodeB64("").value(), std::vector<uint8_t>{});
  // AQJ ends in 001001 and so has a spare bit set, which would give two spellings to the same
  // bytes. A single character has only 6 bits, too few for a byte.
  for (std::string_view bad : {"AQJ", "AQI=", "AQ\nI", "AQ I", "A", "AQ+/", "AQ\rI"}) {
    SCOPED_TRACE(bad);
    auto got = decodeB64(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidBase64URL));
  }
}

}  // namespace
}  // namespace sdk::zarn
