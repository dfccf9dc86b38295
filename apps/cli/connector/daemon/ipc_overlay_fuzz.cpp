// libFuzzer target: an overlay body as a supervising program sends it never crashes the reader,
// and what it accepts encodes to a body that reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/connector/daemon/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::local::daemon;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  base::Result<Overlay> overlay = decodeIPCOverlay(body);
  if (!overlay) return 0;
  std::string encoded = encodeIPCOverlay(*overlay);
  base::Result<Overlay> again = decodeIPCOverlay(encoded);
  if (!again || *again != *overlay || encodeIPCOverlay(*again) != encoded) std::abort();
  return 0;
}
