// The SDK's sentinel errors (listed in errors.inc). Every SDK failure wraps one of these, and
// callers classify failures only by testing for them (base::Is) through any wrapping, never by
// text.
#pragma once

#include <span>

#include "base/error.h"

namespace sdk::zarn {

#define ZARN_KIND(name, text) inline constexpr base::Kind name{text};
#include "sdk/zarn/errors.inc"
#undef ZARN_KIND

// Every sentinel of errors.inc, in its order (for checks over the whole table).
std::span<const base::Kind* const> sentinelErrors();

// More errors built once, each wrapping a sentinel above.
// "zarn: invalid Zarn Connector resource response: zarn: invalid API response"
const base::Error& errInvalidConnectorResourceResponse();
// "zarn: not configured: no usable CRID link endpoint"
const base::Error& errNoUsableCRIDLinkEndpoint();
// "zarn: not configured: no usable CRID link endpoint: the configuration names one that cannot be used"
const base::Error& errUnusableCRIDLinkEndpoint();
// "zarn: not configured: no Hub trust root is configured (set ZARN_DEPLOYMENT ...)"
const base::Error& errNoHubTrustRoot();
// "zarn: not configured: selected deployment has no issuer keys (...)"
const base::Error& errNoIssuerKeys();
// "zarn: malformed platform reply: not a usable answer to a CRID link request"
const base::Error& errNotCRIDLinkAnswer();

// Errors built once from the sentinels above.
// "zarn: issuer signature verification failed: wire signature must be exactly 64 bytes (raw r||s)"
const base::Error& errWireSignatureLength();
// "zarn: issuer signature verification failed: signature is not low-S normalized"
const base::Error& errSignatureNotLowS();
// "zarn: issuer signature verification failed: signature scalar out of range [1, N-1]"
const base::Error& errSignatureScalarRange();

}  // namespace sdk::zarn
