// Decodes arbitrary bytes as a client document, strictly and leniently. Whatever decodes is
// written, read again in the same mode and must be equal, and writing that gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/config/v1/client.h"

namespace v1 = tunnel::config::v1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    const tunnel::util::jsonx::Options options{.Strict = strict};
    auto cfg = v1::DecodeClientConfigJSON(text, options);
    if (!cfg) continue;
    std::string written = tunnel::util::jsonx::Marshal(*cfg);
    auto back = v1::DecodeClientConfigJSON(written, options);
    if (!back) std::abort();
    if (!(*back == *cfg)) std::abort();
    if (tunnel::util::jsonx::Marshal(*back) != written) std::abort();
  }
  return 0;
}
