#pragma once

#include <string_view>

namespace sdk::zarn {

// True only when resource_key is canonical unpadded base64url and the key bytes it decodes to
// belong to the CRID. Any decoding failure, unparsable CRID or digest mismatch is false.
bool nativeConnectorCRIDMatches(std::string_view crid, std::string_view resource_key);

}  // namespace sdk::zarn
