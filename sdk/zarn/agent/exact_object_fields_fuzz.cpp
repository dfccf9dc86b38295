// Feeds arbitrary bytes to the exact JSON object reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/zarn/agent/assignment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fields = sdk::zarn::exactObjectFields(text);
  if (fields) {
    for (const auto& [key, raw] : *fields) (void)sdk::zarn::exactObjectFields(raw);
  }
  return 0;
}
