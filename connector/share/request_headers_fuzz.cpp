// Feeds arbitrary header maps to the request-header rule: it never crashes, every refusal is one
// of its fixed texts (so none carries a name or a value), and accepted headers keep the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "connector/share/route.h"

namespace {

// Splits the input at NUL bytes into name, value, name, value, ...
std::map<std::string, std::string> headersOf(std::string_view text) {
  std::map<std::string, std::string> out;
  std::string name;
  bool haveName = false;
  while (true) {
    size_t end = text.find('\0');
    std::string_view part = text.substr(0, end);
    if (!haveName) {
      name = std::string(part);
      haveName = true;
    } else {
      out[name] = std::string(part);
      haveName = false;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (haveName) out[name] = "";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace connector::share;
  const auto headers = headersOf(std::string_view(reinterpret_cast<const char*>(data), size));
  const base::Error err = ValidateRequestHeaders(headers);
  if (err) {
    const std::string text = err.Message();
    if (text != "request headers exceed runtime limits" &&
        text != "request header name is invalid" && text != "request header name is reserved" &&
        text != "request header names are duplicated" &&
        text != "request header value is invalid") {
      std::abort();
    }
    return 0;
  }
  size_t bytes = 0;
  for (const auto& [name, value] : headers) {
    bytes += name.size() + value.size();
    if (name.empty() || value.find('\n') != std::string::npos) std::abort();
  }
  if (headers.size() > kMaxRequestHeaders || bytes > kMaxRequestHeaderBytes) std::abort();
  return 0;
}
