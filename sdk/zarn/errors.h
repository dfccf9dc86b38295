// The SDK's sentinel errors. Every SDK failure wraps one of these, and callers classify
// failures only by testing for them (base::Is) through any wrapping, never by text.
#pragma once

#include "base/error.h"

namespace sdk::zarn {

// Client, requests and resources.
inline constexpr base::Kind ErrInvalidClientConfig{"zarn: invalid client config"};
inline constexpr base::Kind ErrInvalidResourceRequest{"zarn: invalid resource request"};
inline constexpr base::Kind ErrInvalidAPIResponse{"zarn: invalid API response"};

// Agent state storage: the structural check of the sealed envelope.
inline constexpr base::Kind errSealedEnvelopeNesting{"sealed envelope JSON nesting exceeds limit"};
inline constexpr base::Kind errDuplicateSealedEnvelopeField{"duplicate sealed envelope JSON field"};

// CRID links.
inline constexpr base::Kind ErrUnsupportedCRIDVersion{"zarn: unsupported CRID version"};

// Links.
inline constexpr base::Kind ErrInvalidBase64URL{"zarn: value is not valid unpadded base64url"};
inline constexpr base::Kind ErrStrictParse{"zarn: strict parse failed"};
inline constexpr base::Kind ErrKeyFieldLength{"zarn: key field has unexpected length"};
inline constexpr base::Kind ErrInvalidFragment{"zarn: invalid fragment"};
inline constexpr base::Kind ErrIssuerSignature{"zarn: issuer signature verification failed"};
inline constexpr base::Kind ErrRelayURLRejected{"zarn: relay_url rejected"};
inline constexpr base::Kind ErrUnknownIssuerKID{"zarn: unknown issuer kid"};
inline constexpr base::Kind ErrNoCRIDToVerify{"zarn: no crid to verify against"};
inline constexpr base::Kind ErrResourceCRIDMismatch{"zarn: resource CRID mismatch"};

// Errors built once from the sentinels above.
// "zarn: issuer signature verification failed: wire signature must be exactly 64 bytes (raw r||s)"
const base::Error& errWireSignatureLength();
// "zarn: issuer signature verification failed: signature is not low-S normalized"
const base::Error& errSignatureNotLowS();
// "zarn: issuer signature verification failed: signature scalar out of range [1, N-1]"
const base::Error& errSignatureScalarRange();

}  // namespace sdk::zarn
