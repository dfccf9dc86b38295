// A resource's identity as the service reports it: the canonical unpadded base64url of the DER
// SubjectPublicKeyInfo of its P-256 key, and whether a CRID belongs to that key.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cli::resourceidentity {

// The DER bytes of a canonical resource identity.
base::Result<std::vector<uint8_t>> ValidateResourceID(std::string_view text);

// None when identity is a canonical resource identity and crid names its key.
base::Error ValidatePair(std::string_view crid, std::string_view identity);

}  // namespace cli::resourceidentity
