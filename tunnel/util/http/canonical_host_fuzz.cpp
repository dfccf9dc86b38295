// Host canonicalisation of arbitrary header text: never crashes, and what it returns is lower
// case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "tunnel/util/http/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto host = tunnel::util::http::CanonicalHost(in);
  if (!host) return 0;
  if (base::ToLower(*host) != *host) std::abort();
  return 0;
}
