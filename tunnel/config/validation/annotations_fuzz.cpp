// ValidateAnnotations over arbitrary keys and values: the input is split at NUL bytes into
// alternating keys and values.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tunnel/config/validation/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> annotations;
  std::string key;
  bool have_key = false;
  while (true) {
    const size_t nul = in.find('\0');
    std::string part(in.substr(0, nul));
    if (!have_key) {
      key = std::move(part);
      have_key = true;
    } else {
      annotations[key] = std::move(part);
      have_key = false;
    }
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  if (have_key) annotations[key] = "";
  base::Error err = tunnel::config::validation::ValidateAnnotations(annotations);
  // A message per problem: never empty when it fails.
  if (err && err.Message().empty()) __builtin_trap();
  return 0;
}
