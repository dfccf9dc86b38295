// libFuzzer target: the journal decoder never crashes, and what it accepts encodes to a journal
// that decodes to the same state and encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/connector/state/connector_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::local::state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<connectorResourcesState> state = decodeConnectorResources(text);
  if (!state) return 0;
  base::Result<std::string> encoded = encodeConnectorResources(*state);
  if (!encoded) std::abort();
  base::Result<connectorResourcesState> again = decodeConnectorResources(*encoded);
  if (!again) std::abort();
  base::Result<std::string> twice = encodeConnectorResources(*again);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}
