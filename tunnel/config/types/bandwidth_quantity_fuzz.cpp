// Reads arbitrary text as a bandwidth quantity. A quantity that reads keeps its trimmed text,
// reads back from that text to the same bytes and survives its JSON form; a failure changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "tunnel/config/types/bandwidth.h"

using tunnel::config::types::BandwidthQuantity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  BandwidthQuantity q;
  if (q.UnmarshalString(text)) {
    if (!(q == BandwidthQuantity{})) std::abort();
    return 0;
  }
  if (q.String() != base::TrimSpace(text)) std::abort();
  BandwidthQuantity again;
  if (again.UnmarshalString(q.String()) || !(again == q)) std::abort();
  BandwidthQuantity back;
  if (tunnel::util::jsonx::UnmarshalWithOptions(tunnel::util::jsonx::Marshal(q), &back, {}))
    std::abort();
  if (!(back == q)) std::abort();
  return 0;
}
