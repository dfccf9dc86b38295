// Feeds arbitrary text to the admitted relay host parser: it never crashes, and a host it accepts,
// joined again as host:port, parses to the same host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/net/addr.h"
#include "base/strings.h"
#include "connector/share/route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace connector::share;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = parseAdmittedResourceHost(text);
  if (!got) return 0;
  if (got->Port < 1 || got->Port > 65535 || base::TrimSpace(got->Host).empty()) std::abort();
  std::string_view host = got->Host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto again = parseAdmittedResourceHost(base::net::JoinHostPort(host, std::to_string(got->Port)));
  if (!again || again->Host != got->Host || again->Port != got->Port) std::abort();
  return 0;
}
