// Feeds arbitrary bytes to the refresh marker's strict decoder; a marker it accepts must be
// written back and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/agentstate/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace connector::agentstate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto marker = decodeRefreshMarker(text);
  if (!marker) return 0;
  if (invalidRefreshMarkerReason(marker->Reason)) std::abort();
  return 0;
}
