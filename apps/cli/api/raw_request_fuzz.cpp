// Feeds method and path bytes (split at the first NUL) to the raw request's target check and to
// the registered agent's own request check: every target the raw request accepts must pass the
// agent's check too, or a request the command allowed would be refused only after it was built.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/cli/api/raw_request.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "sdk/zarn/agent/resource_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::CutResult parts = base::Cut(text, std::string_view("\0", 1));
  const std::string_view method = parts.before;
  const std::string_view path = parts.after;

  static const base::http::URL base = *base::http::Parse("https://api.test/");
  base::http::Request req;
  req.Method = std::string(method);
  if (auto u = base::http::Parse("https://api.test" + std::string(path))) req.URL = std::move(*u);
  const base::Error agent = sdk::zarn::validateRegisteredAgentResourceRequest(base, req);

  if (!cli::api::ValidateRequestTarget(method, path)) {
    if (agent) {
      std::fprintf(stderr, "raw request accepts %s %s, the agent refuses: %s\n", req.Method.c_str(),
                   std::string(path).c_str(), agent.Message().c_str());
      std::abort();
    }
  }
  return 0;
}
