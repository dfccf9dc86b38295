/*
 * Builds two detailed errors, each on its first call in a function-local static, and wraps
 * ErrNotConfigured with %w so that callers can match the kind while the text names the setting to
 * fill in.
 */
#include "sdk/zarn/pending_errors.h"

namespace sdk::zarn {

const base::Error& errNoHubTrustRoot() {
  static const base::Error err = base::Errorf(
      "%w: no Hub trust root is configured (set %s to a deployment file with a \"hub\"; "
      "ConnectAgentRuntime also accepts WithAgentRuntimeHub, and RefreshAgentRuntime takes a "
      "HubBootstrap argument)",
      ErrNotConfigured, "ZARN_DEPLOYMENT");
  return err;
}

const base::Error& errNoIssuerKeys() {
  static const base::Error err = base::Errorf(
      "%w: selected deployment has no issuer keys (configure issuers in %s or the embedded "
      "deployment)",
      ErrNotConfigured, "ZARN_DEPLOYMENT");
  return err;
}

}  // namespace sdk::zarn
