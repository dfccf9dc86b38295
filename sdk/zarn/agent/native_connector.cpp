#include "sdk/zarn/agent/native_connector.h"

#include "sdk/crid/crid.h"
#include "sdk/zarn/client/resource_ids.h"

namespace sdk::zarn {

bool nativeConnectorCRIDMatches(std::string_view crid, std::string_view resource_key) {
  std::optional<std::vector<uint8_t>> key =
      decodeCanonical(canonicalEncoding::kBase64URLRaw, resource_key);
  if (!key) return false;
  base::Result<bool> match = crid::KeyMatches(crid, *key);
  return match.has_value() && *match;
}

}  // namespace sdk::zarn
