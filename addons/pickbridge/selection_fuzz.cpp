// libFuzzer target: pasteboard URLs come from other applications. Whatever scheme, host and path
// bytes a URL carries, the selection checks never crash, and they accept only a file URL of this
// machine whose path is absolute, NUL-free and within the limit, handing that path on unchanged.
// Input: scheme "\n" host "\n" path (the path may hold any byte); the first byte picks sandboxed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "addons/pickbridge/selection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sandboxed = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t first = text.find('\n');
  std::string_view scheme = text.substr(0, first);
  std::string_view rest = first == std::string_view::npos ? "" : text.substr(first + 1);
  size_t second = rest.find('\n');
  std::string_view host = rest.substr(0, second);
  std::string_view path = second == std::string_view::npos ? "" : rest.substr(second + 1);

  pickbridge::FileURL url;
  url.isFileURL = scheme == "file";
  url.host = std::string(host);
  url.path = std::string(path);
  const char* error = nullptr;
  auto found = pickbridge::ZARNFinderSelection({url}, sandboxed, &error);
  if (!found) {
    if (error == nullptr) std::abort();
    return 0;
  }
  // No bookmark can be made on this platform, so a sandboxed selection is never accepted.
  if (sandboxed || found->bookmark) std::abort();
  if (scheme != "file" || !(host.empty() || host == "localhost")) std::abort();
  if (path.empty() || path.front() != '/' || path.size() > pickbridge::kMaxPathBytes ||
      path.find('\0') != std::string_view::npos || found->path != path) {
    std::abort();
  }
  return 0;
}
