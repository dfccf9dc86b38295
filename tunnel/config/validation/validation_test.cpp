#include "tunnel/config/validation/validation.h"

#include <gtest/gtest.h>

namespace tunnel::config::validation {
namespace {

TEST(ValidationTest, UnsafeFeature) {
  const std::string refused =
      "unsafe feature \"TokenSourceExec\" is not enabled. To enable it, ensure it is allowed in "
      "the configuration or command line flags";
  EXPECT_EQ(ConfigValidator(nullptr).ValidateUnsafeFeature("TokenSourceExec").Message(), refused);
  policy::UnsafeFeatures off{{{"TokenSourceExec", false}}};
  EXPECT_EQ(ConfigValidator(&off).ValidateUnsafeFeature("TokenSourceExec").Message(), refused);
  policy::UnsafeFeatures on{{{"TokenSourceExec", true}}};
  EXPECT_FALSE(ConfigValidator(&on).ValidateUnsafeFeature("TokenSourceExec"));
}

TEST(ValidationTest, OIDCClientCredentials) {
  struct Case {
    std::string name;
    v1::AuthOIDCClientConfig cfg;
    std::string want;
  };
  const Case cases[] = {
      {"complete", {.ClientID = "id", .TokenEndpointURL = "https://idp.test/token"}, ""},
      {"nothing", {}, "auth.oidc.clientID is required; auth.oidc.tokenEndpointURL is required"},
      {"ftp",
       {.TokenEndpointURL = "ftp://idp.test/token"},
       "auth.oidc.clientID is required; auth.oidc.tokenEndpointURL must use http or https"},
      {"relative",
       {.ClientID = "id", .TokenEndpointURL = "/token"},
       "auth.oidc.tokenEndpointURL must be an absolute http or https URL"},
      {"upper-case scheme", {.ClientID = "id", .TokenEndpointURL = "HTTP://idp.test/t"}, ""},
      {"params",
       {.ClientID = "id",
        .Audience = "a",
        .TokenEndpointURL = "http://idp.test/t",
        .AdditionalEndpointParams = {{"scope", "x"}, {"audience", "b"}}},
       "auth.oidc.additionalEndpointParams.scope is not allowed; use auth.oidc.scope instead; "
       "cannot specify both auth.oidc.audience and auth.oidc.additionalEndpointParams.audience"},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateOIDCClientCredentialsConfig(c.cfg);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace tunnel::config::validation
