// Feeds arbitrary bodies to the Connector resource lookup's reply parser. A success must name a
// resource bound to its CRID; every failure is a refusal or an invalid reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sdk::zarn;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const NativeConnectorResourceRequest request{"web-app", "", std::string(43, 'A')};
  auto r = parseNativeConnectorResourceResponse(body, "agent-1", request);
  if (r) {
    if (r->Resource.Slug != "web-app" ||
        !nativeConnectorCRIDMatches(r->Resource.CRID, r->Resource.ResourcePublicKey) ||
        validateNativeConnectorKnockID(r->Resource.KnockResourceID)) {
      std::abort();
    }
  } else if (!base::Is(r.error(), ErrInvalidNativeConnectorResourceResponse) &&
             base::As<ConnectorResourceDiscoveryError>(r.error()) == nullptr) {
    std::abort();
  }
  return 0;
}
