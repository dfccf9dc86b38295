// libFuzzer target: the headless share configuration reader never crashes or throws, whatever
// the YAML holds.
#include <cstdint>
#include <string_view>

#include "apps/cli/connector/state/inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cli::local::state::decodeHeadlessConfig(text);
  return 0;
}
