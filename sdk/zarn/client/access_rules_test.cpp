#include "sdk/zarn/client/access_rules.h"

#include <gtest/gtest.h>

#include "sdk/zarn/client/client.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"
#include "standin/server.h"

namespace sdk::zarn {
namespace {

// Uses EXPECT, since a gtest ASSERT cannot stand in a function that returns a value. After a
// failed read the caller therefore goes on with whatever the rule holds.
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
  // Members arrive out of order and with spaces. Written back, each record has its modelled
  // members first and then its own unknown ones by key, so alpha comes before zeta; the spaces go
  // but 1.50 keeps its digits, because an unknown value is held as text.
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
  // The second name replaces a<b. On writing, the empty approval_expires_in and the null
  // contract_id both vanish, while require_passkey stays although it is false, since its presence
  // decides and not its value.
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
  // The messages quote the key as it arrived and then the modelled key, with the same wording for
  // nested records.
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

  // Writing refuses such keys too, and in the payment below even an exact match fails: price_id in
  // Unknown would otherwise put the same member into the object twice.
  AccessRule rule;
  rule.Unknown["NAME"] = base::json::RawValue{"1"};
  EXPECT_EQ(rule.MarshalJSON().error().Message(),
            R"(zarn: unknown access rule field "NAME" names the field "name")");
  // The clash in the rule itself has to go first, or it could be reported in place of the one in
  // the payment.
  rule.Unknown.clear();
  rule.Payment.emplace();
  rule.Payment->Unknown["price_id"] = base::json::RawValue{"1"};
  EXPECT_EQ(rule.MarshalJSON().error().Message(),
            R"(zarn: unknown access rule field "price_id" names the field "price_id")");
}

TEST(AccessRuleCodecTest, RefusesBadDocuments) {
  // An integer member takes neither 1.0, though its value is whole, nor 9223372036854775808, which
  // is one more than int64_t can hold. The last row has a second object after a complete first
  // one.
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

// The account library against the stand-in, one fresh server (and library) per test.
class AccessRulesExchange : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so tests may use srv_ and client_
  // unchecked.
  void SetUp() override {
    auto srv = standin::Server::Start({});
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);
    auto c = NewClient(BearerToken(srv_->APIKey()),
                       {WithBaseURL(srv_->BaseURL()), WithHTTPClient(newHTTPClient(srv_->CAFile()))});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_.emplace(*c);
  }

  void arm(std::string method, int status, std::string body) {
    standin::Fault f;
    f.method = std::move(method);
    f.path = std::string(kAccessRulesPath);
    f.status = status;
    f.body = std::move(body);
    f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }

  // Declared before client_, so the client is destroyed first, while the server still exists.
  std::unique_ptr<standin::Server> srv_;
  std::optional<Client> client_;
};

TEST_F(AccessRulesExchange, ReadAndReplaceKeepUnknownMembers) {
  auto lib = client_->AccessRules(base::Background());
  ASSERT_TRUE(lib.has_value()) << lib.error().Message();
  EXPECT_EQ(lib->AccountID, "acct_standin");
  EXPECT_EQ(lib->Version, 1);
  EXPECT_TRUE(lib->Items.empty());
  ASSERT_EQ(lib->BuiltIns.size(), 5u);
  EXPECT_EQ(lib->BuiltIns[2].ID, "builtin.review");

  AccessRule rule = Read(R"({"id":"r1","name":"Team","mode":"review","future":{"a":[1.0]}})");
  auto saved = client_->SaveAccessRules(base::Background(), 1, {rule}, "r1");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  EXPECT_EQ(saved->Version, 2);
  EXPECT_EQ(saved->QuickShareRuleID, "r1");
  ASSERT_EQ(saved->Items.size(), 1u);
  // Equality covers Unknown as well, so this also checks that future came back with 1.0 unchanged.
  EXPECT_EQ(saved->Items[0], rule);
  EXPECT_EQ(srv_->Seen().back().body,
            R"({"version":1,"items":[{"id":"r1","name":"Team","mode":"review","future":{"a":[1.0]}}],)"
            R"("quick_share_rule_id":"r1"})");

  // The save above raised the version from 1 to 2, so 2 is what must be sent now. An empty list is
  // written as [] and an empty quick share ID leaves its member out.
  auto empty = client_->SaveAccessRules(base::Background(), 2, {}, "");
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(srv_->Seen().back().body, R"({"version":2,"items":[]})");
}

TEST_F(AccessRulesExchange, Refusals) {
  // A rule without a name passes the client's own checks and is refused by the server, which is
  // why an APIError with a status is present.
  AccessRule unnamed;
  unnamed.ID = "r";
  auto bad = client_->SaveAccessRules(base::Background(), 1, {unnamed}, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidAccessRules));
  ASSERT_NE(base::As<APIError>(bad.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(bad.error())->StatusCode, 400);

  AccessRule named = Read(R"({"id":"r","name":"n","mode":"public"})");
  auto stale = client_->SaveAccessRules(base::Background(), 7, {named}, "");
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), ErrAccessRulesChanged));
  ASSERT_NE(base::As<APIError>(stale.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(stale.error())->StatusCode, 409);

  // Refused before any request.
  const size_t seen = srv_->Seen().size();
  AccessRule invalid_name = named;
  invalid_name.Name = "bad\xff";
  AccessRule clash = named;
  clash.Unknown["Mode"] = base::json::RawValue{"1"};
  // The faulty rule comes second, after a valid one, so a check of the first item alone would not
  // be enough.
  for (const AccessRule& item : {invalid_name, clash}) {
    auto err = client_->SaveAccessRules(base::Background(), 1, {named, item}, "");
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(base::Is(err.error(), ErrInvalidAccessRules));
  }
  EXPECT_EQ(client_->SaveAccessRules(base::Background(), 1, {invalid_name}, "").error().Message(),
            "zarn: invalid access rules: rule name is not valid UTF-8");
  EXPECT_EQ(srv_->Seen().size(), seen);
}

TEST_F(AccessRulesExchange, IncompleteAnswers) {
  struct Case {
    std::string name;
    std::string body;
  };
  // A null list counts as missing, while an empty one is accepted, as the good answer further down
  // shows.
  const Case cases[] = {
      {"no version", R"({"data":{"account_id":"a","items":[],"built_ins":[]}})"},
      {"null built-ins", R"({"data":{"account_id":"a","version":1,"items":[],"built_ins":null}})"},
      {"no items", R"({"data":{"account_id":"a","version":1,"built_ins":[]}})"},
      {"empty account", R"({"data":{"account_id":"","version":1,"items":[],"built_ins":[]}})"},
      {"no data", R"({"meta":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm("GET", 200, c.body);
    auto read = client_->AccessRules(base::Background());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), "zarn: invalid API response: incomplete access rules library");
    // A failed read leaves the library as it was, so the outcome is not in doubt. The PUT below
    // may have been carried out before its answer proved unusable, so its error matches both
    // kinds.
    EXPECT_FALSE(base::Is(read.error(), ErrAPIRequestOutcomeUnknown));

    arm("PUT", 200, c.body);
    auto saved = client_->SaveAccessRules(base::Background(), 1, {}, "");
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(base::Is(saved.error(), ErrInvalidAPIResponse));
    EXPECT_TRUE(base::Is(saved.error(), ErrAPIRequestOutcomeUnknown));
  }

  arm("GET", 200, R"({"data":{"account_id":"a","version":3,"items":[],"built_ins":[],"x":1}})");
  auto ok = client_->AccessRules(base::Background());
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->Version, 3);
  // A rule the codec refuses makes the answer unusable.
  arm("GET", 200, R"({"data":{"account_id":"a","version":3,"items":[{"ID":"x"}],"built_ins":[]}})");
  // The envelope matches keys in any letter case, but each rule is read by its own codec, which
  // refuses ID as a variant of id.
  EXPECT_TRUE(base::Is(client_->AccessRules(base::Background()).error(), ErrInvalidAPIResponse));
}

// The library path has the larger answer cap: a 1.5 MiB library reads, one past 2 MiB does not.
TEST_F(AccessRulesExchange, LargeLibraries) {
  const std::string pad(1572864, 'p');
  arm("GET", 200,
      R"({"data":{"account_id":"a","version":1,"items":[{"id":"r","name":"n","mode":"public","pad":")" +
          pad + R"("}],"built_ins":[]}})");
  auto big = client_->AccessRules(base::Background());
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  // Unknown values are held as raw JSON text, so the two quotes count: 1572864 + 2 = 1572866.
  EXPECT_EQ(big->Items.at(0).Unknown.at("pad").text.size(), pad.size() + 2);

  standin::Fault f;
  f.method = "GET";
  f.path = std::string(kAccessRulesPath);
  f.status = 200;
  // One byte past the cap is the smallest size that has to be refused.
  f.body_size = kAccessRulesResponseCap + 1;
  srv_->Faults().Add(std::move(f));
  auto too_big = client_->AccessRules(base::Background());
  ASSERT_FALSE(too_big.has_value());
  EXPECT_NE(base::As<inputExceedsCapError>(too_big.error()), nullptr);
}

}  // namespace
}  // namespace sdk::zarn
