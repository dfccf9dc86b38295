// Origin header, signed identity, device grants and the consumer policy field rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/publisher_fixture_testing.h"
#include "apps/cli/api/resource_settings.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using ::testing::HasSubstr;
using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// An empty want doubles as success because a missing error is compared as "". Refusals are matched
// on the whole sentence, so rewording a message breaks this test as much as changing a rule does.
TEST(OriginHeaderTest, NameAndValueRules) {
  const std::string tokenMsg = "the origin header name may contain only letters, digits and !#$%&'*+-.^_`|~";
  const std::string reservedMsg = "Zarn sets that header itself, so it cannot be the origin header; choose another name";
  struct Case {
    std::string name;
    std::string want;  // empty: accepted
  };
  // Lengths are tried on both sides of the limits: 256 bytes pass, 0 and 257 fail. "content-TYPE"
  // and "X-ZARN-anything" must be refused despite their odd case, so reserved names cannot be
  // matched byte for byte. Authorization stays allowed although Proxy-Authorization is reserved.
  for (const Case& c : std::vector<Case>{
           {std::string(256, 'a'), ""},
           {"Authorization", ""},
           {"x-api-key", ""},
           {"", "the origin header name must be 1 to 256 bytes"},
           {std::string(257, 'a'), "the origin header name must be 1 to 256 bytes"},
           {"X Api", tokenMsg},
           {"X:Api", tokenMsg},
           {"Host", reservedMsg},
           {"X-Forwarded-For", reservedMsg},
           {"Proxy-Authorization", reservedMsg},
           {"X-ZARN-anything", reservedMsg},
           {"content-TYPE", reservedMsg},
       }) {
    base::Error err = ValidateOriginHeaderName(c.name);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  const std::string ctl = "the origin header value must be one line, with no control characters other than tab";
  // Here the name member carries a header value. The first case is 2047 + 1 + 2048 = 4096 bytes,
  // exactly the limit, and its tab is legal because it is inside the text; the same tab at the
  // start is refused. The two bytes after "caf" form one valid UTF-8 character, while 0xff can
  // never occur in UTF-8.
  for (const Case& c : std::vector<Case>{
           {std::string(2047, 'v') + "\t" + std::string(2048, 'v'), ""},
           {"caf\xc3\xa9", ""},
           {"", "the origin header value must be 1 to 4096 bytes"},
           {std::string(4097, 'v'), "the origin header value must be 1 to 4096 bytes"},
           {"abc ", "the origin header value must not start or end with a space or tab"},
           {"\tabc", "the origin header value must not start or end with a space or tab"},
           {"a\nb", ctl},
           {"a\x7f", ctl},
           {"a\xff", "the origin header value must be valid UTF-8 text"},
       }) {
    base::Error err = ValidateOriginHeaderValue(c.name);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
  EXPECT_EQ(validateOriginHeader(nullptr).Message(), "zarn: invalid resource request: origin header is nil");
}

TEST(OriginHeaderTest, TheValueIsNeverShown) {
  const OriginHeader h{"X-Api-Key", "s3cret-value"};
  EXPECT_EQ(h.String(), "OriginHeader{Name:X-Api-Key, Value:[redacted]}");
  // Generic formatting has to reach the same redacted form as String, since a message built with
  // %v would otherwise print the secret.
  EXPECT_EQ(base::Sprintf("%v", h), "OriginHeader{Name:X-Api-Key, Value:[redacted]}");
  base::json::Writer w;
  h.MarshalJSON(w);
  EXPECT_EQ(*w.Finish(), R"({"name":"X-Api-Key"})");
  // The wire form is the one output that must contain the value; redacting it too would send the
  // service a header without its secret.
  base::json::Writer wire;
  originHeaderWire(wire, h);
  EXPECT_EQ(*wire.Finish(), R"({"name":"X-Api-Key","value":"s3cret-value"})");
}

TEST(ConsumerPolicyFieldsTest, Rules) {
  struct Case {
    std::string mode, contract, domain;
    bool ok;
  };
  // Modes "keys" and "review" pass with both other fields empty, and "keys" refuses either one
  // when filled. "contract" needs an id of 1 to 128 bytes with no leading space. "email_domain"
  // needs a lower-case name with a dot, so "localhost" fails; "example.1com" fails on its last
  // label and "-a.example.com" on its leading hyphen.
  for (const Case& c : std::vector<Case>{
           {"keys", "", "", true},
           {"review", "", "", true},
           {"contract", std::string(128, 'c'), "", true},
           {"email_domain", "", "example.com", true},
           {"email_domain", "", "a-b.example.co", true},
           {"keys", "c1", "", false},
           {"keys", "", "example.com", false},
           {"contract", std::string(129, 'c'), "", false},
           {"contract", " c1", "", false},
           {"contract", "", "", false},
           {"email_domain", "", "Example.com", false},
           {"email_domain", "", "localhost", false},
           {"email_domain", "", "example.1com", false},
           {"email_domain", "", "-a.example.com", false},
           {"email_domain", "", "", false},
           {"paid", "", "", false},
       }) {
    base::Error err = ValidateConsumerPolicyFields(c.mode, c.contract, c.domain);
    EXPECT_EQ(!err, c.ok) << c.mode << " " << c.contract << " " << c.domain;
    if (err) EXPECT_EQ(err.Message(), "zarn: invalid resource request");
  }
}

using ResourceSettingsTest = testing::PublisherStandinSuite;

// The name is sent as the caller typed it, but the answer is held against the canonical spelling:
// "x-api-key" goes out and "X-Api-Key" must come back.
TEST_F(ResourceSettingsTest, OriginHeaderIsConfirmedByItsCanonicalName) {
  const auto row = add();
  auto set = client_->SetOriginHeader({}, row.crid, OriginHeader{"x-api-key", "v1"});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(set->OriginHeaderName, "X-Api-Key");
  EXPECT_EQ(seen().back().body, R"({"origin_header":{"name":"x-api-key","value":"v1"}})");

  const std::string path = "/v1/resources/" + row.crid;
  // An answer that merely echoes the typed spelling is refused, so the confirmation is an exact
  // comparison and not one that ignores case.
  patchNext("PATCH", path, R"({"origin_header_name":"x-api-key"})");
  auto bad = client_->SetOriginHeader({}, row.crid, OriginHeader{"x-api-key", "v2"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "the service did not confirm the change to the origin header. Run `zarn status <CRID>` to see the header "
            "it has now");
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidAPIResponse));
  // The error text must not carry the secret that was just sent.
  EXPECT_EQ(bad.error().Message().find("v2"), std::string::npos);

  // Removal counts as confirmed only when the answer names no header; here it still names the old
  // one, so the call fails.
  patchNext("PATCH", path, R"({"origin_header_name":"X-Api-Key"})");
  auto kept = client_->SetOriginHeader({}, row.crid, std::nullopt);
  ASSERT_FALSE(kept.has_value());
  markSeen();
  auto removed = client_->SetOriginHeader({}, row.crid, std::nullopt);
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(removed->OriginHeaderName, "");
  // Removal is an explicit null in the body, not a missing member.
  EXPECT_EQ(seen().back().body, R"({"origin_header":null})");

  // From here seen() covers only later requests, so its being empty at the end proves that a
  // reserved name is refused before anything is sent.
  markSeen();
  auto refused = client_->SetOriginHeader({}, row.crid, OriginHeader{"Host", "v"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "zarn: invalid resource request: Zarn sets that header itself, so it cannot be the origin header; choose "
            "another name");
  EXPECT_TRUE(seen().empty());
}

TEST_F(ResourceSettingsTest, SignedIdentityMustShowInTheAnswer) {
  const auto row = add();
  // The leading space checks that the identifier is trimmed before it is used in the path and
  // compared with the answer.
  auto on = client_->SetSignedIdentity({}, " " + row.crid, true);
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  EXPECT_EQ(on->SignedIdentity, true);
  // A null setting means the service said nothing, which is not the same as false. Turning the
  // setting off must therefore fail here, although a plain bool would have read as off.
  patchNext("PATCH", "/v1/resources/" + row.crid, R"({"signed_identity":null})");
  auto off = client_->SetSignedIdentity({}, row.crid, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().Message(),
            "the service did not confirm the signed identity setting; run zarn identity status " + row.crid);
  EXPECT_TRUE(base::Is(ErrSignedIdentityUnsupported, ErrInvalidAPIResponse));

  // An answer about another resource is refused.
  const auto other = add();
  // Both identifiers are replaced together, so they still belong to one real resource. Only a
  // comparison with the requested identifier can catch the mix-up.
  patchNext("PATCH", "/v1/resources/" + row.crid,
            R"({"crid":")" + other.crid + R"(","resource_id":")" + other.resource_id + R"("})");
  auto foreign = client_->SetSignedIdentity({}, row.crid, true);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(base::Is(foreign.error(), ErrInvalidAPIResponse));
}

TEST_F(ResourceSettingsTest, DeviceGrantsWholeAndEdited) {
  const auto row = add();
  const std::string path = "/v1/resources/" + row.crid;
  auto set = client_->SetDeviceGrants({}, row.crid, {"k2", "k1"});
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  // The answer lacks k2, so the whole-list change is unconfirmed even though k1 is there.
  patchNext("PATCH", path, R"({"allowed_device_keys":["k1"]})");
  auto unconfirmed = client_->SetDeviceGrants({}, row.crid, {"k1", "k2"});
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().Message(), "zarn: invalid API response: API did not confirm the device grants");

  markSeen();
  auto cleared = client_->SetDeviceGrants({}, row.crid, {});
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Message();
  EXPECT_EQ(seen().back().body, R"({"allowed_device_keys":[]})");
  // When clearing, null in the answer is as good as an empty array, although the request itself
  // has to send [].
  patchNext("PATCH", path, R"({"allowed_device_keys":null})");
  EXPECT_TRUE(client_->SetDeviceGrants({}, row.crid, {}).has_value());

  markSeen();
  // An edit sends only the keys that change, under a member of its own, so the caller need not
  // know the rest of the list.
  auto added = client_->EditDeviceGrants({}, row.crid, {"k3"}, {});
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(seen().back().body, R"({"allowed_device_keys_add":["k3"]})");
  // Adding a key twice succeeds because the check asks whether the key is in the answer, not
  // whether the list changed.
  added = client_->EditDeviceGrants({}, row.crid, {"k3"}, {});  // already there
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  // The removed key is still listed, which must give the dedicated error type and still match the
  // general invalid-answer kind.
  patchNext("PATCH", path, R"({"allowed_device_keys":["k3"]})");
  auto stays = client_->EditDeviceGrants({}, row.crid, {}, {"k3"});
  ASSERT_FALSE(stays.has_value());
  EXPECT_NE(base::As<grantEditError>(stays.error()), nullptr);
  EXPECT_TRUE(base::Is(stays.error(), ErrInvalidAPIResponse));

  // Neither an empty edit nor one with "b" on both sides may reach the service; the final check on
  // seen() proves it.
  markSeen();
  auto empty = client_->EditDeviceGrants({}, row.crid, {}, {});
  EXPECT_EQ(empty.error().Message(), "zarn: invalid resource request: no device key to add or remove");
  auto both = client_->EditDeviceGrants({}, row.crid, {"a", "b"}, {"b"});
  EXPECT_EQ(both.error().Message(), "zarn: invalid resource request: a device key cannot be both added and removed");
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace cli::api
