// The registered agent's resource transport: lets other code send its own REST requests with the
// device credential of a registered client, but only to the client's own origin and base path and
// only on an allow-list of routes. Refused requests are never sent.
//
//   auto doer = client.RegisteredAgentResourceHTTPDoer();   // client from the registered opener
//   auto resp = (*doer)->Do(request);                       // authorised with the device key
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/url.h"
#include "sdk/zarn/client/client.h"

namespace sdk::zarn {

class registeredAgentResourceHTTPDoer final : public HTTPDoer {
 public:
  registeredAgentResourceHTTPDoer(Client client, base::http::URL base)
      : client_(std::move(client)), base_(std::move(base)) {}
  base::Result<base::http::Response> Do(const base::http::Request& req) override;

 private:
  Client client_;
  base::http::URL base_;
};

// Whether req may be sent with the device credential of the client at base.
base::Error validateRegisteredAgentResourceRequest(const base::http::URL& base, const base::http::Request& req);

// Whether s is one identifier segment of a route: ASCII letters, digits, "-" and "_", not empty.
bool validResourceToken(std::string_view s);

// Whether method may be used on the route path (the request path without the base path).
bool registeredAgentResourceRouteAllowed(std::string_view method, std::string_view route);

}  // namespace sdk::zarn
