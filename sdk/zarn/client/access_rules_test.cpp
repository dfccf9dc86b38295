#include "sdk/zarn/client/access_rules.h"

#include <gtest/gtest.h>

namespace sdk::zarn {
namespace {

AccessRule Read(std::string_view text) {
  AccessRule rule;
  base::Error err = rule.UnmarshalJSON(text);
  EXPECT_TRUE(err.ok()) << text << ": " << err.Message();
  return rule;
}

std::string Write(const AccessRule& rule) {
  auto out = rule.MarshalJSON();
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(AccessRuleCodecTest, KeepsUnknownMembersAfterModelledOnes) {
  AccessRule rule = Read(
      R"({"zeta": [1.50, {"k" : null}], "id":"r1","name":"N","mode":"public","alpha":null,
          "link_limits":{"expires_in":"1h","later":true,"one_time_use":false},
          "payment":{"access_seconds":0,"price_id":"price_1","cur":"eur"}})");
  EXPECT_TRUE(rule.HasUnknownFields());
  EXPECT_EQ(rule.Unknown.size(), 2u);
  EXPECT_EQ(rule.Unknown.at("alpha").text, "null");
  ASSERT_TRUE(rule.LinkLimits.has_value());
  EXPECT_EQ(rule.LinkLimits->OneTimeUse, std::optional<bool>(false));
  EXPECT_EQ(Write(rule),
            R"({"id":"r1","name":"N","mode":"public","link_limits":{"expires_in":"1h",)"
            R"("one_time_use":false,"later":true},"payment":{"price_id":"price_1",)"
            R"("access_seconds":0,"cur":"eur"},"alpha":null,"zeta":[1.50,{"k":null}]})");

  AccessRule nested_only = Read(R"({"id":"r","name":"n","mode":"public",
                                    "link_limits":{"expires_in":"1h","x":1}})");
  EXPECT_TRUE(nested_only.Unknown.empty());
  EXPECT_TRUE(nested_only.HasUnknownFields());
  EXPECT_FALSE(Read(R"({"id":"r","name":"n","mode":"public"})").HasUnknownFields());
}

TEST(AccessRuleCodecTest, ModelledMembers) {
  AccessRule rule = Read(R"({"id":"r","name":"a<b","mode":"email_domain","email_domain":"x.com",
      "allowed_emails":["a@x.com"],"require_passkey":false,"approval_expires_in":"",
      "contract_id":null,"name":"last wins"})");
  EXPECT_EQ(rule.Name, "last wins");
  EXPECT_EQ(rule.RequirePasskey, std::optional<bool>(false));
  EXPECT_FALSE(rule.HasUnknownFields());
  EXPECT_EQ(Write(rule), R"({"id":"r","name":"last wins","mode":"email_domain",)"
                         R"("email_domain":"x.com","allowed_emails":["a@x.com"],)"
                         R"("require_passkey":false})");
  // Empty link limits still carry their lifetime.
  AccessRule limits;
  limits.LinkLimits.emplace();
  EXPECT_EQ(Write(limits), R"({"id":"","name":"","mode":"","link_limits":{"expires_in":""}})");
}

TEST(AccessRuleCodecTest, RefusesCaseVariants) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"id":"r","Name":"n","mode":"public"})",
       R"(zarn: access rule field "Name" differs from "name" only in case)"},
      {R"({"id":"r","name":"n","mode":"public","link_limits":{"Expires_In":"1h"}})",
       R"(zarn: access rule field "Expires_In" differs from "expires_in" only in case)"},
      {R"({"id":"r","payment":{"price_id":"p","ACCESS_SECONDS":1}})",
       R"(zarn: access rule field "ACCESS_SECONDS" differs from "access_seconds" only in case)"},
      // Simple folding: the Kelvin sign folds to k.
      {"{\"id\":\"r\",\"lin\xe2\x84\xaa_limits\":null}",
       "zarn: access rule field \"lin\xe2\x84\xaa_limits\" differs from \"link_limits\" only in case"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AccessRule rule;
    EXPECT_EQ(rule.UnmarshalJSON(c.text).Message(), c.want);
  }
  // A nested record's own members are not the rule's: "name" inside payment is unknown there.
  EXPECT_EQ(Read(R"({"payment":{"name":"x"}})").Payment->Unknown.count("name"), 1u);

  AccessRule rule;
  rule.Unknown["NAME"] = base::json::RawValue{"1"};
  EXPECT_EQ(rule.MarshalJSON().error().Message(),
            R"(zarn: unknown access rule field "NAME" names the field "name")");
  rule.Unknown.clear();
  rule.Payment.emplace();
  rule.Payment->Unknown["price_id"] = base::json::RawValue{"1"};
  EXPECT_EQ(rule.MarshalJSON().error().Message(),
            R"(zarn: unknown access rule field "price_id" names the field "price_id")");
}

TEST(AccessRuleCodecTest, RefusesBadDocuments) {
  const char* cases[] = {
      "",
      "[]",
      R"({"id":1})",
      R"({"require_passkey":"yes"})",
      R"({"link_limits":[]})",
      R"({"payment":{"access_seconds":1.0}})",
      R"({"payment":{"access_seconds":9223372036854775808}})",
      R"({"allowed_emails":"a@x.com"})",
      R"({"id":"r"} {})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    AccessRule rule;
    EXPECT_FALSE(rule.UnmarshalJSON(text).ok());
  }
}

}  // namespace
}  // namespace sdk::zarn
