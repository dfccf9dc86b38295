// libFuzzer target: Parse and KeyMatches must never crash, and a parsed CRID must be its own
// text with a consistent digest length.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/crid/crid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<sdk::crid::CRID> id = sdk::crid::Parse(text);
  if (id) {
    if (id->String() != text) std::abort();
    if (id->DigestLength() != (size == sdk::crid::kLongLength ? 32u : 24u)) std::abort();
    if (id->Version() == 0) std::abort();
  }
  base::Result<bool> m = sdk::crid::KeyMatches(text, std::span<const uint8_t>(data, size));
  if (m.has_value() != id.has_value()) std::abort();
  return 0;
}
