/*
 * Provides fixed errors that are built once and returned by reference, plus a table of the error
 * kinds. Each error is a function-local static: it is created on the first call, even when several
 * threads race for it, and does not depend on the initialization order of other source files. Each
 * wraps a kind through %w, so callers can test for the kind with base::Is instead of comparing
 * messages.
 */
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

const base::Error& errWireSignatureLength() {
  static const base::Error err =
      base::Errorf("%w: wire signature must be exactly %d bytes (raw r||s)", ErrIssuerSignature, 64);
  return err;
}

const base::Error& errSignatureNotLowS() {
  static const base::Error err =
      base::Errorf("%w: signature is not low-S normalized", ErrIssuerSignature);
  return err;
}

const base::Error& errSignatureScalarRange() {
  static const base::Error err =
      base::Errorf("%w: signature scalar out of range [1, N-1]", ErrIssuerSignature);
  return err;
}

// Turns each ZARN_KIND entry of errors.inc into an "&name," element, ignoring its text, so a kind
// added there joins the table by itself. The array is static, which keeps the returned span valid.
std::span<const base::Kind* const> sentinelErrors() {
  static const base::Kind* const kAll[] = {
#define ZARN_KIND(name, text) &name,
#include "sdk/zarn/errors.inc"
#undef ZARN_KIND
  };
  return kAll;
}

const base::Error& errInvalidConnectorResourceResponse() {
  static const base::Error err =
      base::Errorf("zarn: invalid Zarn Connector resource response: %w", ErrInvalidAPIResponse);
  return err;
}

const base::Error& errNoUsableCRIDLinkEndpoint() {
  static const base::Error err = base::Errorf("%w: no usable CRID link endpoint", ErrNotConfigured);
  return err;
}

// Wraps the error above instead of a kind, so it still matches ErrNotConfigured, one level further
// down.
const base::Error& errUnusableCRIDLinkEndpoint() {
  static const base::Error err =
      base::Errorf("%w: the configuration names one that cannot be used", errNoUsableCRIDLinkEndpoint());
  return err;
}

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
      "%w: selected deployment has no issuer keys (configure issuers in %s or the embedded deployment)",
      ErrNotConfigured, "ZARN_DEPLOYMENT");
  return err;
}

const base::Error& errNotCRIDLinkAnswer() {
  static const base::Error err =
      base::Errorf("%w: not a usable answer to a CRID link request", ErrMalformedPlatformReply);
  return err;
}

}  // namespace sdk::zarn
