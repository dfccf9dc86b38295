// Arbitrary Range headers over sizes from the first bytes: every range the parser gives lies
// inside the representation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http/file_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int64_t total = (int64_t{data[0]} << 8 | data[1]) % 5000;
  std::string_view header(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto ranges = base::http::ParseRange(header, total);
  if (!ranges) return 0;
  for (const auto& r : *ranges) {
    if (r.start < 0 || r.length < 0 || r.start + r.length > total) std::abort();
  }
  return 0;
}
