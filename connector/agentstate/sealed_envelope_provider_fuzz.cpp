// Feeds arbitrary bytes to the lenient reading of a sealed envelope's provider: it either names
// a non-empty provider or fails, with or without an explicit setting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connector/agentstate/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace connector::agentstate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto with = sealedEnvelopeProviderOf(text, true);
  auto without = sealedEnvelopeProviderOf(text, false);
  if (with.has_value() != without.has_value()) std::abort();
  if (with && (with->empty() || *with != *without)) std::abort();
  return 0;
}
