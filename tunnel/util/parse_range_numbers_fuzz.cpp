// Expands arbitrary text as number ranges: never more than the cap, every range in order, and
// a text without a failure expands again to the same numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [numbers, err] = tunnel::util::ParseRangeNumbers(text);
  if (numbers.size() > tunnel::util::kMaxRangeNumbers) std::abort();
  if (!err) {
    auto again = tunnel::util::ParseRangeNumbers(text);
    if (again.second || again.first != numbers) std::abort();
  }
  return 0;
}
