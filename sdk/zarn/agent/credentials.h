// The device credential a registered agent authenticates with, and its identifier.
#pragma once

#include <string_view>

#include "base/error.h"
#include "sdk/zarn/client/resource_ids.h"

namespace sdk::zarn {

// Device credentials carry the service's live API-key prefix, kLiveKeyPrefix.

// The prefix of a device credential identifier, and how many letters or digits follow it.
inline constexpr std::string_view kAPIKeyIDPrefix = "key_";
inline constexpr size_t kAPIKeyIDSuffixLength = 12;
// The bytes behind a device credential's base64url tail.
inline constexpr size_t kDeviceCredentialBytes = 32;

// The live-key prefix followed by the canonical unpadded base64url text of 32 bytes; what names
// the value in the message, which never contains the value itself.
base::Error validateNativeDeviceCredential(std::string_view value, std::string_view what,
                                           const base::Kind& kind);

// "key_" followed by exactly 12 ASCII letters or digits.
base::Error validateAPIKeyID(std::string_view value, std::string_view what,
                             const base::Kind& kind);

// Canonical unpadded base64url of exactly n bytes (the decoded bytes are wiped).
bool isCanonicalRawURLBase64Of(std::string_view text, size_t n);

// Canonical padded standard Base64 of a valid X25519 public key.
bool isCanonicalX25519PublicKey(std::string_view text);

}  // namespace sdk::zarn
