// Sentinels of the SDK's table that the deployment, the cell catalog and the opener
// configuration raise. They move into errors.h together with the rest of the table.
#pragma once

#include "base/error.h"

namespace sdk::zarn {

inline constexpr base::Kind ErrCellCatalogNoEndpoints{"zarn: cell catalog has no endpoints"};
inline constexpr base::Kind ErrCellCatalogFingerprintMismatch{
    "zarn: cell catalog fingerprint matched a different full key"};
inline constexpr base::Kind ErrDiscoveryManifestSchemaInvalid{
    "zarn: discovery manifest schema invalid"};
inline constexpr base::Kind ErrNotConfigured{"zarn: not configured"};
inline constexpr base::Kind ErrPortalSessionOtherLink{"zarn: portal session belongs to another link"};

// Built once: the missing hub trust root, and a deployment without issuer keys.
const base::Error& errNoHubTrustRoot();
const base::Error& errNoIssuerKeys();

}  // namespace sdk::zarn
