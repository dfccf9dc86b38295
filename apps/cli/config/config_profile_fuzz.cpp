// Arbitrary bytes as a profile document: the secret rule, decoding and the enum checks must
// never crash, and an accepted document must pass its own checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto c = cli::config::parseDocument(doc, "/fuzz/config.yaml");
  if (c && c->validate("/fuzz/config.yaml")) std::abort();
  return 0;
}
