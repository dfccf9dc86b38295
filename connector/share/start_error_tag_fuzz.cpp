// Feeds arbitrary text to the proxy start-error tag parser: it never crashes, and a tag it finds
// is lower-case letters and "_" that open the text before ": " and a detail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "connector/share/route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string tag = connector::share::proxyStartErrorTag(text);
  if (tag.empty()) return 0;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) std::abort();
  }
  if (!text.starts_with(tag + ": ") || text.size() <= tag.size() + 2) std::abort();
  return 0;
}
