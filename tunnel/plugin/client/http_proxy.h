// http_proxy: a forward HTTP proxy with optional basic authentication. A connection that opens
// with CONNECT becomes a raw TCP tunnel to the named host; any other is served by an HTTP server
// that sends each request on to its origin.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/plugin/client/destination.h"
#include "tunnel/plugin/client/limits.h"
#include "tunnel/plugin/client/plugin.h"

namespace base::http {
class Client;
}

namespace tunnel::plugin::client {

class HTTPProxy : public Plugin, public base::http::Handler {
 public:
  HTTPProxy(config::v1::HTTPProxyPluginOptions opts, std::string adminAddr, base::Clock& clock);
  ~HTTPProxy() override;

  // Closes the HTTP server, then its listener.
  base::Error Close() override;
  // Sorts CONNECT from plain proxy requests by the first 7 bytes.
  void Handle(const base::Context& ctx, const ConnectionInfo& info) override;
  std::string Name() const override { return std::string(config::v1::PluginHTTPProxy); }

  // The plain proxy path: 407 without the right credentials, else HTTPHandler. A CONNECT
  // that follows other requests on its connection takes the connection over for its tunnel.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;
  // Sends the request to its origin (redirects are not followed) and copies the answer back;
  // 500 with the error's text when that fails.
  void HTTPHandler(base::http::ResponseWriter& w, base::http::Request& r);
  // Whether the request's Proxy-Authorization carries the configured pair (always, without
  // one). A wrong pair is refused after the fail delay; a malformed header at once.
  bool Auth(const base::http::Request& r) const;
  // Answers a CONNECT request read from stream and joins stream with the target; closes
  // stream on every path.
  void handleConnectReq(const base::http::Request& r, std::shared_ptr<base::net::Conn> stream);

 private:
  config::v1::HTTPProxyPluginOptions opts_;
  Limits limits_;
  // The fail delay's wait.
  base::Clock& clock_;
  DestinationGuard guard_;
  std::shared_ptr<base::http::Client> client_;
  std::shared_ptr<Listener> l_;
  // Declared after what its handlers use: destroying it waits for them.
  std::shared_ptr<base::http::Server> s_;
  base::WaitGroup serving_;
};

// Adds every value of every header of src to dst.
void copyHeaders(base::http::Header& dst, const base::http::Header& src);
// Drops the request's target text and the hop-by-hop and proxy headers before it is sent on.
void removeProxyHeaders(base::http::Request& r);

base::Result<std::shared_ptr<Plugin>> NewHTTPProxyPlugin(const PluginContext& pluginCtx,
                                                         const config::v1::ClientPluginOptions& options);

}  // namespace tunnel::plugin::client
