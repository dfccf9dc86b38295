// libFuzzer target: the origin comparison of downloads never fails on any text, is symmetric,
// and a URL shares an origin with itself exactly when it has one.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/consume/downloader.h"
#include "base/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string_view a = text.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (cli::consume::SameHTTPOrigin(a, b) != cli::consume::SameHTTPOrigin(b, a)) std::abort();
  base::Result<base::http::URL> u = base::http::Parse(a);
  bool hasOrigin = u && cli::consume::normalizedHTTPOrigin(&*u).ok;
  if (cli::consume::SameHTTPOrigin(a, a) != hasOrigin) std::abort();
  return 0;
}
