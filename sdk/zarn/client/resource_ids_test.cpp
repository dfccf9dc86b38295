/*
 * Checks each identifier rule with tables of accepted and refused texts. Most refused cases change
 * one thing in a valid text, so that a failure points at a single rule. Where a function returns
 * an error, the tests compare its kind and often its full message, which makes the wording part of
 * what they hold fixed.
 */
#include "sdk/zarn/client/resource_ids.h"

#include <gtest/gtest.h>

#include "sdk/crid/crid.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// The canonical unpadded base64url of a P-256 SubjectPublicKeyInfo (91 bytes), made elsewhere.
constexpr std::string_view kResourceID =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
    "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg";
// "c-" and the base32 of the bytes 0..31.
constexpr std::string_view kRoutingID = "c-aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq";

// Returns a copy of the text with the character at i replaced; i must lie within the text.
std::string With(std::string_view s, size_t i, char c) {
  std::string out(s);
  out[i] = c;
  return out;
}

TEST(ResourceIDsTest, Slug) {
  // One letter, 62 in the middle and one at the end make 64, the longest slug accepted; appending
  // "d" gives the first length refused.
  const std::string s64 = "a" + std::string(62, 'b') + "c";
  struct Case {
    std::string slug;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},  {"a-1", true},  {"my-app-2", true}, {s64, true},
      {"ab", false},  {"1ab", false}, {"abc-", false},    {s64 + "d", false},
      {"Abc", false}, {"aBc", false}, {"a_c", false},     {"", false},
      {"-ab", false}, {"ab\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    base::Error err = validateConnectorSlug(c.slug);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(err, ErrInvalidResourceRequest));
      EXPECT_EQ(err.Message(),
                "zarn: invalid resource request: Zarn Connector slug must be 3-64 lowercase "
                "alphanumeric or hyphen characters, start with a letter, and end alphanumeric");
    }
  }
}

TEST(ResourceIDsTest, ConnectorCRID) {
  EXPECT_TRUE(validateConnectorCRID("ahux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqincljtuq").ok());
  base::Error err = validateConnectorCRID("abc");
  EXPECT_TRUE(base::Is(err, ErrInvalidResourceRequest));
  // The error wraps two kinds at once, so a caller can test for a bad request in general or for
  // the exact CRID fault.
  EXPECT_TRUE(base::Is(err, crid::ErrInvalidLength));
  EXPECT_EQ(err.Message(),
            "zarn: invalid resource request: Zarn Connector requires a valid CRID: crid: length is "
            "not a crid length: 3 characters, want 47 or 60");
}

TEST(ResourceIDsTest, ResourceID) {
  struct Case {
    std::string name, id;
    bool ok;
  };
  // The last of the 122 characters holds 2 data bits and 4 spare ones, so turning "g" (32) into
  // "h" (33) sets a spare bit and leaves the bytes alone. 122 times "A" is canonical base64url for
  // 91 zero bytes and fails only as a key. Character 60 encodes bits of byte 45, inside the X
  // coordinate at bytes 27 to 58.
  const Case cases[] = {
      {"valid", std::string(kResourceID), true},
      {"spare bits set", With(kResourceID, 121, 'h'), false},
      {"not a key", std::string(122, 'A'), false},
      {"point off the curve", With(kResourceID, 60, kResourceID[60] == 'A' ? 'B' : 'A'), false},
      {"121 characters", std::string(kResourceID.substr(0, 121)), false},
      {"123 characters", std::string(kResourceID) + "A", false},
      {"padded alphabet", With(kResourceID, 10, '+'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidConnectorResourceID(c.id), c.ok);
    // For the valid id this second call is answered from the id remembered by the call above, so
    // both ways to a verdict are covered.
    base::Error err = validateConnectorResourceID(c.id);
    EXPECT_EQ(err.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(err.Message(),
                "zarn: invalid resource request: Zarn Connector resource id must be a canonical "
                "unpadded base64url P-256 DER SPKI public key");
    }
  }
}

TEST(ResourceIDsTest, RoutingID) {
  struct Case {
    std::string name, id;
    bool ok;
  };
  // The last character carries 1 data bit and 4 spare ones, so "r" (17) in place of "q" (16)
  // differs only in a spare bit. The "no prefix" case is filled up to 54 characters, so that it
  // fails on the prefix and not on the length.
  const Case cases[] = {
      {"valid", std::string(kRoutingID), true},
      {"upper-case prefix", With(kRoutingID, 0, 'C'), false},
      {"upper-case body", With(kRoutingID, 5, 'Q'), false},
      {"spare bits set", With(kRoutingID, 53, 'r'), false},
      {"wrong prefix", With(kRoutingID, 1, '_'), false},
      {"short", std::string(kRoutingID.substr(0, 53)), false},
      {"long", std::string(kRoutingID) + "a", false},
      {"no prefix", std::string(kRoutingID.substr(2)) + "aa", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidConnectorRoutingID(c.id), c.ok);
  }
}

TEST(ResourceIDsTest, DecodeCanonical) {
  // "AQI" is 18 bits: the bytes 1 and 2, then two spare zeros. "AQJ" differs only in the last
  // spare bit.
  EXPECT_EQ(decodeCanonical(canonicalEncoding::kBase64URLRaw, "AQI"), (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(decodeCanonical(canonicalEncoding::kBase64URLRaw, "AQJ"));   // spare bits
  EXPECT_FALSE(decodeCanonical(canonicalEncoding::kBase64URLRaw, "AQI="));  // padding
  EXPECT_FALSE(decodeCanonical(canonicalEncoding::kBase64URLRaw, "AQ\nI"));
  // "ae" is 10 bits, the byte 1 and two spare zeros; "af" sets the last of them.
  EXPECT_EQ(decodeCanonical(canonicalEncoding::kBase32Lower, "ae"), (std::vector<uint8_t>{1}));
  EXPECT_FALSE(decodeCanonical(canonicalEncoding::kBase32Lower, "af"));
  EXPECT_FALSE(decodeCanonical(canonicalEncoding::kBase32Lower, "AE"));
}

TEST(ResourceIDsTest, ItemID) {
  const std::string want =
      "zarn: invalid portal request: item id must be nonempty, must not be an access token, and "
      "must not be a dot segment";
  // The caller chooses the error kind, so the test passes one of its own and expects it back.
  static constexpr base::Kind kKind{"zarn: invalid portal request"};
  for (std::string_view bad : {"", "   ", "\t\n", ".", "..", " .. ", "za_secret", "  za_x"}) {
    SCOPED_TRACE(bad);
    base::Error err = validateResourceItemID(bad, kKind);
    EXPECT_TRUE(base::Is(err, kKind));
    EXPECT_EQ(err.Message(), want);
  }
  // Near misses that must pass: three dots, the token prefix without its underscore or in another
  // case, and an id with spaces around it.
  for (std::string_view good : {"inv_123", "...", "a.b", "za", "Za_x", " x "}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(validateResourceItemID(good, kKind).ok());
  }
}

TEST(ResourceIDsTest, PortalTargetPath) {
  struct Case {
    std::string path;
    bool ok;
  };
  // With the slash, 2,047 letters reach the limit of 2,048 characters exactly, and one more
  // exceeds it. The same characters appear on both sides of "?" because "(", ")", "!", "*", ";"
  // and escapes are allowed in the query but refused in the path.
  const Case cases[] = {
      {"/", true},
      {"/docs/index.html", true},
      {"/a?next=//x", true},
      {"/a?q=%20x", true},
      {"/a?q=(x);y*!", true},
      {"/a-b_c~d/e:f@g$h&i+j,k=l", true},
      {"/" + std::string(2047, 'a'), true},
      {"/" + std::string(2048, 'a'), false},
      {"", false},
      {"docs", false},
      {"//evil.example", false},
      {"/a//b", false},
      {"/a/./b", false},
      {"/a/../b", false},
      {"/..", false},
      {"/a/.", false},
      {"/a%20b", false},
      {"/a(b", false},
      {"/a)b", false},
      {"/a!b", false},
      {"/a*b", false},
      {"/a;b", false},
      {"/a b", false},
      {"/a?q=%2", false},
      {"/a?q=%zz", false},
      {"/a#frag", false},
      {"/a\\b", false},
      {"/\xc3\xa9", false},
      {"/a/...", true},
  };
  for (const Case& c : cases) {
    // Cuts the label to 40 characters, since two of the paths are about 2,000 long.
    SCOPED_TRACE(c.path.substr(0, 40));
    EXPECT_EQ(validPortalTargetPath(c.path), c.ok);
  }
}

}  // namespace
}  // namespace sdk::zarn
