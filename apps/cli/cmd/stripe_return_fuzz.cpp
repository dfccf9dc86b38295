// Request heads of any local process against the payment return page's checks: a method, a Host
// and a request target, one per line. Nothing may be accepted unless it is a GET with exactly
// the listener's Host, one state equal to the issued one and at most one code of at most 1,024
// bytes, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/cmd/paid_access.h"
#include "base/http/url.h"

namespace {

constexpr std::string_view kHost = "127.0.0.1:41234";
constexpr std::string_view kState = "c3RhdGUtb2YtdGhlLXNlcnZpY2U.41234";

std::string_view nextLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view method = nextLine(rest);
  const std::string_view host = nextLine(rest);
  const std::string_view target = nextLine(rest);
  base::Result<base::http::URL> url = base::http::ParseRequestURI(target);
  if (!url) return 0;  // the server answers such a request line itself
  const base::http::Values query = url->Query();
  std::string code = "unset";
  const int status = cli::cmd::stripeReturnCheck(method, host, query, kHost, kState, &code);
  if (status != 0) {
    if (status != 400 && status != 405) std::abort();
    if ((status == 405) != (method != "GET")) std::abort();
    return 0;
  }
  // Accepted: check every condition again, plainly.
  if (method != "GET" || host != kHost) std::abort();
  const std::vector<std::string>* states = query.Find("state");
  if (states == nullptr || states->size() != 1 || (*states)[0] != kState) std::abort();
  const std::vector<std::string>* codes = query.Find("code");
  if (codes != nullptr && codes->size() > 1) std::abort();
  const std::string want = codes != nullptr ? (*codes)[0] : std::string();
  if (code != want || code.size() > 1024) std::abort();
  return 0;
}
