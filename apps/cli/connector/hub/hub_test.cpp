/*
 * Drives the key decoder, the fingerprint, the environment triple and the host rule with inputs
 * paired with the message or verdict they must give. The valid key is the one shipped with the
 * program, so the tests that use it fail in a build without one. Expected errors are matched as
 * prefixes, which leaves room for a wrapped reason after the fixed text. Where an input breaks
 * several rules, the expected message settles which check must speak first.
 */
#include "apps/cli/connector/hub/hub.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/encoding.h"

namespace cli::local::hub {
namespace {

std::string b64(std::vector<uint8_t> bytes) { return base::EncodeBase64(bytes, base::Base64::kStd); }

std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST(DecodeServerPublicKeyB64Test, RefusalsInOrder) {
  const std::string good = defaultServerPublicKeyB64();
  // Thirty-two bytes encode to 43 characters and one '='. The cases below cut and patch the text
  // at offsets 42 and 43 and depend on this length.
  ASSERT_EQ(good.size(), 44u);
  // The bytes of 2^255 - 19 in little-endian order: 0xED, thirty times 0xFF, then 0x7F. Each
  // comparison in the decoder is equal until index 0, the only way to reach its equality refusal.
  std::vector<uint8_t> prime = filled(32, 0xFF);
  prime[0] = 0xED;
  prime[31] = 0x7F;
  std::vector<uint8_t> highBit = filled(32, 0x11);
  // 0x80 exceeds the prime's top byte 0x7F, so the first comparison refuses the key whatever the
  // other bytes hold.
  highBit[31] = 0x80;
  // An empty wantErr marks a text that must decode. Bytes of 0xFB begin with the six bits 111110,
  // or 62, written '+' in the standard alphabet and '-' in the URL one, so the swap changes only
  // the alphabet. Character 42 has two spare low bits that must be zero; 'B' has the value 1 and
  // sets one of them.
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
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      continue;
    }
    // An assertion, not an expectation, because error() below needs a failed result; it ends the
    // test at this case.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.wantErr)) << c.name << ": " << got.error().Message();
  }
}

TEST(FingerprintTest, ShippedKey) {
  // Hashing no bytes checks the algorithm and the lower-case form without depending on a key.
  EXPECT_EQ(FingerprintSHA256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  base::Result<std::string> fp = EmbeddedProductionPinFingerprint();
  ASSERT_TRUE(fp.has_value()) << fp.error().Message();
  auto raw = DecodeServerPublicKeyB64(defaultServerPublicKeyB64());
  ASSERT_TRUE(raw.has_value());
  // Ties the fingerprint to the decoded bytes; hashing the Base64 text instead would fail here.
  EXPECT_EQ(*fp, FingerprintSHA256Hex(*raw));
  // A SHA-256 digest has 32 bytes, at two hexadecimal digits each.
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(fp->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BootstrapTest, TriplesFromTheEnvironment) {
  const std::string key = defaultServerPublicKeyB64();
  // The u-coordinate 1 in little-endian form, a point of order four. It lies below the prime, so
  // it passes the range test and is caught only by the shared-secret check.
  std::vector<uint8_t> orderFour(32, 0);
  orderFour[0] = 1;
  const std::string pre = "Zarn Connector Hub configuration: ";
  const std::string together = pre +
      "ZARN_CONNECTOR_HUB_HOST, ZARN_CONNECTOR_HUB_PORT, and ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64 must be set "
      "together";
  const std::string badHost =
      pre + "ZARN_CONNECTOR_HUB_HOST must be a canonical lowercase DNS name below a Ombrix-owned apex";
  // Order is part of the expectations: in "empty port before parsing" the key is empty too, but
  // the port is reported because the variables are examined as host, port, key. Its value is a
  // single space, which must count as empty rather than padded. A successful case needs all three
  // entries in that order, since the checks below index them.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;  // host, port, key when three
    std::string wantErr;                                    // empty: the triple itself is the result
  } cases[] = {
      {"host alone", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}}, together},
      {"empty host alone", {{"ZARN_CONNECTOR_HUB_HOST", ""}}, together},
      {"host and key", {{"ZARN_CONNECTOR_HUB_HOST", "h.zarn.test"}, {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}},
       together},
      {"custom triple", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "443"},
                         {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}}, ""},
      {"empty port before parsing", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", " "},
                                     {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", ""}},
       pre + "ZARN_CONNECTOR_HUB_PORT must be non-empty when the custom Hub triple is set"},
      {"padded host", {{"ZARN_CONNECTOR_HUB_HOST", " hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "443"},
                       {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}},
       pre + "ZARN_CONNECTOR_HUB_HOST must not have surrounding whitespace"},
      {"leading zero", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "0443"},
                        {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}},
       pre + "ZARN_CONNECTOR_HUB_PORT must be a valid port in canonical decimal form; got \"0443\""},
      {"plus sign", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "+443"},
                     {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}},
       pre + "ZARN_CONNECTOR_HUB_PORT must be a valid port in canonical decimal form; got \"+443\""},
      {"not a number", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "https"},
                        {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}},
       pre + "ZARN_CONNECTOR_HUB_PORT must be a valid port: strconv.ParseInt: parsing \"https\": invalid syntax"},
      {"port 444", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "444"},
                    {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}},
       pre + "ZARN_CONNECTOR_HUB_PORT must be the standard NHP UDP port 443"},
      {"key of small order", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "443"},
                              {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", b64(orderFour)}},
       pre + "ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64 must encode a usable X25519 public key: "},
      {"key without padding", {{"ZARN_CONNECTOR_HUB_HOST", "hub.zarn.test"}, {"ZARN_CONNECTOR_HUB_PORT", "443"},
                               {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key.substr(0, 43)}},
       pre + "ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64 must be canonical padded standard base64"},
      {"IP host", {{"ZARN_CONNECTOR_HUB_HOST", "192.0.2.1"}, {"ZARN_CONNECTOR_HUB_PORT", "443"},
                   {"ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", key}}, badHost},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps one case's variables from completing the triple of
    // the next.
    base::env::MapEnv env;
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    base::Result<sdk::zarn::HubBootstrap> got = Bootstrap(env);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      // The accepted values must come back exactly as they were set.
      EXPECT_EQ(got->Host, c.vars[0].second) << c.name;
      EXPECT_EQ(got->Port, 443) << c.name;
      EXPECT_EQ(got->ServerPublicKeyB64, c.vars[2].second) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    // The kind must survive the wrapping, so that callers can recognise a configuration error
    // without reading its text.
    EXPECT_TRUE(base::Is(got.error(), ErrHubConfiguration)) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.wantErr)) << c.name << ": " << got.error().Message();
  }

  // No variables: the built-in hub, which passes the same checks.
  base::Result<sdk::zarn::HubBootstrap> builtIn = Bootstrap(base::env::MapEnv{});
  ASSERT_TRUE(builtIn.has_value()) << builtIn.error().Message();
  EXPECT_EQ(builtIn->Port, 443);
  EXPECT_EQ(builtIn->ServerPublicKeyB64, key);
  // An error that holds nothing converts to false, so this expects the validation to pass.
  EXPECT_FALSE(ValidateBootstrap(builtIn->Host, builtIn->Port, builtIn->ServerPublicKeyB64));
}

TEST(BootstrapTest, HostRule) {
  // The longest label allowed; one more 'a' in the cases below tips it over the limit.
  const std::string label63(63, 'a');
  // The near misses differ in where the apex stands: hub.otherzarn.test ends in its letters
  // without a dot before them, and hub.zarn.test.evil.example has it in the middle.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"hub.zarn.example", true},
      {"a-1.b.zarn.test", true},
      {label63 + ".zarn.test", true},
      {label63 + "a.zarn.test", false},  // a 64-character label
      {"zarn.example", false},           // an apex itself
      {"zarn.test", false},
      {"hub.zarn.test.", false},
      {"Hub.zarn.test", false},
      {"hub.otherzarn.test", false},
      {"hub.zarn.test.evil.example", false},
      {"-hub.zarn.test", false},
      {"hub..zarn.test", false},
      {"192.0.2.1", false},
      {"::1", false},
      {"", false},
  };
  // The host is streamed to identify the row, and a failed row does not stop the others.
  for (const Case& c : cases) EXPECT_EQ(validHost(c.host), c.ok) << c.host;
}

}  // namespace
}  // namespace cli::local::hub
