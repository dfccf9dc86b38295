// Assess on any input: a valid result always carries a CRID that parses again, and every
// refusal wraps the not-a-resource-identifier kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/cridux/cridux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  base::Result<cli::cridux::Assessment> a = cli::cridux::Assess(input);
  if (!a) {
    if (!base::Is(a.error(), cli::cridux::ErrNotResourceIdentifier)) std::abort();
    return 0;
  }
  if (a->Input != input) std::abort();
  if (a->Kind == cli::cridux::kValid) {
    if (!a->CRID || !sdk::crid::Parse(a->CRID->String()) || a->CRID->String() != input) std::abort();
  } else if (a->CRID) {
    std::abort();
  }
  return 0;
}
