// The SDK's HTTP client: HTTPS with the system roots (or a given CA file), proxies from the
// environment, gzip decoded transparently, redirects returned as answers rather than followed, no
// cookie store, and one time limit for the whole exchange.
#pragma once

#include <memory>
#include <string>

#include "base/time.h"
#include "sdk/zarn/client/http.h"

namespace sdk::zarn {

struct httpClientConfig {
  // Trusted roots (a PEM file); the system's roots when empty.
  std::string caFile;
  // Connecting, sending, waiting and reading the whole body.
  base::Duration timeout = base::kSecond * 30;
};

std::shared_ptr<HTTPDoer> newHTTPClient(httpClientConfig config);

}  // namespace sdk::zarn
