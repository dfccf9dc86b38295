// The HTTP bridging plugins: each work connection becomes one client connection of an HTTP (or
// HTTPS) server running on an in-process Listener, whose handler is a reverse proxy toward the
// local origin at localAddr.
//
//   http2http    plain HTTP in, plain HTTP to the origin
//   http2https   plain HTTP in, HTTPS to the origin (its certificate is not verified)
//   https2http   TLS terminated here, plain HTTP to the origin
//   https2https  TLS terminated here, HTTPS to the origin (its certificate is not verified)
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/http/reverse_proxy.h"
#include "base/http/server.h"
#include "base/sync.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/plugin/client/httpsserver/httpsserver.h"
#include "tunnel/plugin/client/plugin.h"

namespace tunnel::plugin::client {

// The bridge every one of the four plugins runs: a listener, its server and the serving task.
class httpBridgePlugin {
 public:
  ~httpBridgePlugin();
  void Handle(const base::Context& ctx, const ConnectionInfo& info);
  base::Error Close();

  std::shared_ptr<Listener> l;
  std::shared_ptr<base::http::Server> s;
  bool useSourceRemoteAddr = false;
  base::WaitGroup serving;
};

// A plain bridge serving handler; the header of a request must arrive within 60 seconds.
std::shared_ptr<httpBridgePlugin> newHTTPBridgePluginServer(std::shared_ptr<base::http::Handler> handler,
                                                            bool useSourceRemoteAddr);
// A TLS bridge (New in httpsserver), or its error.
base::Result<std::shared_ptr<httpBridgePlugin>> newHTTPSBridgePluginServer(
    std::shared_ptr<base::http::Handler> handler, std::string_view crtPath, std::string_view keyPath,
    std::optional<bool> enableHTTP2, bool useSourceRemoteAddr);
// The reverse proxy of the bridges: the hook, pooled 32 KiB buffers, proxy errors to the engine's
// log at warn level, and the transport (the shared plain-origin one when null).
std::shared_ptr<base::http::ReverseProxy> newHTTPBridgeReverseProxy(
    std::function<void(base::http::ProxyRequest&)> rewrite, std::shared_ptr<base::http::Doer> transport);
// Points out toward scheme://localAddr, sets Host to hostHeaderRewrite when not empty, and puts
// each configured header under its canonical name with its one value (last, so it can replace a
// forwarded header).
void rewriteHTTPPluginRequest(base::http::Request& out, std::string_view scheme, std::string_view localAddr,
                              std::string_view hostHeaderRewrite, const std::map<std::string, std::string>& set);

template <class Options>
class httpBridgeRecord : public Plugin {
 public:
  httpBridgeRecord(Options o, std::shared_ptr<httpBridgePlugin> b, std::string_view name)
      : opts(std::move(o)), bridge(std::move(b)), name_(name) {}
  void Handle(const base::Context& ctx, const ConnectionInfo& info) override { bridge->Handle(ctx, info); }
  base::Error Close() override { return bridge->Close(); }
  std::string Name() const override { return name_; }

  Options opts;
  std::shared_ptr<httpBridgePlugin> bridge;

 private:
  std::string name_;
};

using HTTP2HTTPPlugin = httpBridgeRecord<config::v1::HTTP2HTTPPluginOptions>;
using HTTP2HTTPSPlugin = httpBridgeRecord<config::v1::HTTP2HTTPSPluginOptions>;
using HTTPS2HTTPPlugin = httpBridgeRecord<config::v1::HTTPS2HTTPPluginOptions>;
using HTTPS2HTTPSPlugin = httpBridgeRecord<config::v1::HTTPS2HTTPSPluginOptions>;

base::Result<std::shared_ptr<Plugin>> NewHTTP2HTTPPlugin(const PluginContext& pluginCtx,
                                                         const config::v1::ClientPluginOptions& options);
base::Result<std::shared_ptr<Plugin>> NewHTTP2HTTPSPlugin(const PluginContext& pluginCtx,
                                                          const config::v1::ClientPluginOptions& options);
base::Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPPlugin(const PluginContext& pluginCtx,
                                                          const config::v1::ClientPluginOptions& options);
base::Result<std::shared_ptr<Plugin>> NewHTTPS2HTTPSPlugin(const PluginContext& pluginCtx,
                                                           const config::v1::ClientPluginOptions& options);

}  // namespace tunnel::plugin::client
