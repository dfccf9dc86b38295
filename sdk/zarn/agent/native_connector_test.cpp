#include "sdk/zarn/agent/native_connector.h"

#include <gtest/gtest.h>

#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// A resource key (canonical unpadded base64url of its SubjectPublicKeyInfo) and its CRIDs, made
// elsewhere.
constexpr std::string_view kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
    "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg";
constexpr std::string_view kCRID = "ahux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqincljtuq";
constexpr std::string_view kUnknownVersionCRID =
    "p7ux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqildzwaua";
constexpr std::string_view kOtherCRID = "afucrovgr5mt6q3ex56c2r5d6lypuidho2ng4gdhkllcityzgm5gpe4f2kaq";

TEST(NativeConnectorCRIDMatchesTest, Table) {
  std::string spare_bits(kKey);
  spare_bits.back() = 'h';
  struct Case {
    std::string name, crid, key;
    bool want;
  };
  const Case cases[] = {
      {"match", std::string(kCRID), std::string(kKey), true},
      {"unknown version still compared", std::string(kUnknownVersionCRID), std::string(kKey), true},
      {"other resource", std::string(kOtherCRID), std::string(kKey), false},
      {"non-canonical key", std::string(kCRID), spare_bits, false},
      {"padded key", std::string(kCRID), std::string(kKey) + "==", false},
      {"standard alphabet", std::string(kCRID), "MFkw+", false},
      {"empty key", std::string(kCRID), "", false},
      {"bad CRID", std::string(kCRID.substr(1)), std::string(kKey), false},
      {"upper-case CRID", "A" + std::string(kCRID.substr(1)), std::string(kKey), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nativeConnectorCRIDMatches(c.crid, c.key), c.want);
  }
}

}  // namespace
}  // namespace sdk::zarn

namespace sdk::zarn {
namespace {

TEST(NativeConnectorResourceRequestTest, NewAndValidate) {
  base::Result<NativeConnectorResourceRequest> a = NewNativeConnectorResourceRequest("web-app", kCRID);
  base::Result<NativeConnectorResourceRequest> b = NewNativeConnectorResourceRequest("web-app", "");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ConnectorID, "web-app");
  EXPECT_EQ(a->ExpectedCRID, kCRID);
  EXPECT_EQ(a->RequestNonce.size(), 43u);
  EXPECT_NE(a->RequestNonce, b->RequestNonce);
  EXPECT_FALSE(validateNativeConnectorResourceRequest(&*a, true));

  NativeConnectorResourceRequest short_nonce = *a;
  short_nonce.RequestNonce.pop_back();
  NativeConnectorResourceRequest no_nonce = *a;
  no_nonce.RequestNonce.clear();
  EXPECT_FALSE(validateNativeConnectorResourceRequest(&no_nonce, false));
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"nil", validateNativeConnectorResourceRequest(nullptr, false), "request must not be nil"},
      {"42 characters", validateNativeConnectorResourceRequest(&short_nonce, false),
       "request nonce must be canonical unpadded base64url of 32 bytes"},
      {"nonce required", validateNativeConnectorResourceRequest(&no_nonce, true),
       "request nonce must be canonical unpadded base64url of 32 bytes"},
      {"slug", NewNativeConnectorResourceRequest("Web", "").error(), "Zarn Connector slug must be"},
      {"expected CRID", NewNativeConnectorResourceRequest("web-app", "abc").error(), "expected CRID: crid: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(base::Is(c.err, ErrInvalidNativeConnectorResourceRequest)) << c.name;
    EXPECT_NE(c.err.Message().find(c.want), std::string::npos) << c.name << ": " << c.err.Message();
  }
}

}  // namespace
}  // namespace sdk::zarn
