// Feeds arbitrary file heads to the preview media sniffer: it must stay inside the bytes it is
// given and name only one of the six accepted types, or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "apps/cli/api/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view type = cli::api::sniffPreviewMediaType(std::span(data, size < 512 ? size : 512));
  for (std::string_view ok : {"", "image/jpeg", "image/png", "image/webp", "image/gif", "video/mp4", "video/webm"}) {
    if (type == ok) return 0;
  }
  std::abort();
}
