/*
 * Decides whether a named unsafe feature is allowed and whether the OIDC client-credentials fields
 * fit together, collecting every problem of the latter into one error.
 */
#include "tunnel/config/validation/validation.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace tunnel::config::validation {

base::Error ConfigValidator::ValidateUnsafeFeature(std::string_view feature) const {
  if (policy::IsEnabled(unsafeFeatures_, feature)) return {};
  return base::Errorf(
      "unsafe feature %q is not enabled. To enable it, ensure it is allowed in the configuration "
      "or command line flags",
      feature);
}

base::Error ValidateOIDCClientCredentialsConfig(const v1::AuthOIDCClientConfig& c) {
  std::vector<std::string> problems;
  if (c.ClientID.empty()) problems.emplace_back("auth.oidc.clientID is required");
  if (c.TokenEndpointURL.empty()) {
    problems.emplace_back("auth.oidc.tokenEndpointURL is required");
  } else {
    auto u = base::http::Parse(c.TokenEndpointURL);
    // One text covers a failed parse, a missing scheme and a missing host; the failed parse must
    // be tested first.
    if (!u || u->Scheme.empty() || u->Host.empty()) {
      problems.emplace_back("auth.oidc.tokenEndpointURL must be an absolute http or https URL");
    } else {
      std::string scheme = u->Scheme;
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (scheme != "http" && scheme != "https")
        problems.emplace_back("auth.oidc.tokenEndpointURL must use http or https");
    }
  }
  if (c.AdditionalEndpointParams.contains("scope"))
    problems.emplace_back(
        "auth.oidc.additionalEndpointParams.scope is not allowed; use auth.oidc.scope instead");
  // The parameter is accepted on its own; only giving the audience in both places is refused.
  if (!c.Audience.empty() && c.AdditionalEndpointParams.contains("audience"))
    problems.emplace_back(
        "cannot specify both auth.oidc.audience and auth.oidc.additionalEndpointParams.audience");
  if (problems.empty()) return {};
  std::string text;
  for (const auto& p : problems) {
    // The separator goes in front of every problem but the first, so a single one stands alone.
    if (!text.empty()) text += "; ";
    text += p;
  }
  return base::NewError(text);
}

}  // namespace tunnel::config::validation
