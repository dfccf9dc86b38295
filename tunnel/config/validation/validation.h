// Checks of the tunnel client's configuration.
#pragma once

#include <string_view>

#include "base/error.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/policy/security.h"

namespace tunnel::config::validation {

// Holds the unsafe features to consult (none when absent).
class ConfigValidator {
 public:
  explicit ConfigValidator(const policy::UnsafeFeatures* unsafe_features)
      : unsafeFeatures_(unsafe_features) {}

  // None when the set allows the feature; otherwise "unsafe feature %q is not enabled. To enable
  // it, ensure it is allowed in the configuration or command line flags".
  base::Error ValidateUnsafeFeature(std::string_view feature) const;

 private:
  const policy::UnsafeFeatures* unsafeFeatures_;
};

// The client-credentials settings: every problem found, joined by "; ".
base::Error ValidateOIDCClientCredentialsConfig(const v1::AuthOIDCClientConfig& c);

}  // namespace tunnel::config::validation
