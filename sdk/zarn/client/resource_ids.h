// The identifier rules every resource operation applies to its inputs before sending anything
// and to the service's answers before believing them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sdk::zarn {

// The prefix of the service's access tokens: an item identifier never starts with it, so a token
// pasted in its place is never sent as part of a path. Shared with the service (and the stand-in).
inline constexpr std::string_view kAccessTokenPrefix = "za_";

// The prefixes of the service's account API keys (and of the enrolment tokens and device
// credentials it issues): live keys and test keys. Both begin with kKeyPrefixInitials. Shared
// with the service (and the stand-in), the command line's redaction and its key checks.
inline constexpr std::string_view kLiveKeyPrefix = "om_live_";
inline constexpr std::string_view kTestKeyPrefix = "om_test_";
inline constexpr std::string_view kKeyPrefixInitials = "om_";

// Resource ids are the canonical unpadded base64url of a 91-byte P-256 SubjectPublicKeyInfo.
inline constexpr size_t kConnectorResourceIDLength = 122;
// Routing ids are "c-" and the lower-case unpadded base32 of 32 bytes.
inline constexpr std::string_view kConnectorRoutingIDPrefix = "c-";
inline constexpr size_t kConnectorRoutingIDLength = 54;
inline constexpr size_t kMaxPortalTargetPath = 2048;

base::Error validateConnectorSlug(std::string_view slug);
base::Error validateConnectorCRID(std::string_view crid);
base::Error validateConnectorResourceID(std::string_view id);
bool isValidConnectorResourceID(std::string_view id);
bool isValidConnectorRoutingID(std::string_view id);

enum class canonicalEncoding {
  kBase64URLRaw,  // RFC 4648 section 5, no padding
  kBase32Lower,   // RFC 4648 alphabet in lower case, no padding
};
// Decodes text and accepts it only when encoding the bytes again gives text back exactly.
std::optional<std::vector<uint8_t>> decodeCanonical(canonicalEncoding encoding, std::string_view text);

// Trimmed of white space: non-empty, not a dot segment, not an access token.
base::Error validateResourceItemID(std::string_view id, const base::Kind& kind);

bool validPortalTargetPath(std::string_view path);

}  // namespace sdk::zarn
