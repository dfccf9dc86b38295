// A skill file is outside input: reading its version never fails, looks no further than the
// first 8 KiB, and gives 0 or a whole number written in those bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/cli/agentskill/agentskill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int64_t v = cli::agentskill::Version(input);
  std::string_view head = input.substr(0, std::min(input.size(), cli::agentskill::kMaxRead));
  if (v < 0) std::abort();
  if (v > 0 && head.find(std::to_string(v)) == std::string_view::npos) std::abort();
  if (input.size() > cli::agentskill::kMaxRead && cli::agentskill::Version(head) != v) std::abort();
  return 0;
}
