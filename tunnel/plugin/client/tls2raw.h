// tls2raw: ends TLS with the client's own certificate and passes the plain bytes to a local TCP
// service, after a PROXY protocol header when the proxy asks for one.
#pragma once

#include <memory>
#include <string>

#include "base/net/tls.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/plugin/client/limits.h"
#include "tunnel/plugin/client/plugin.h"

namespace tunnel::plugin::client {

class TLS2RawPlugin : public Plugin {
 public:
  TLS2RawPlugin(config::v1::TLS2RawPluginOptions opts, std::shared_ptr<base::net::TLSContext> tlsConfig)
      : opts_(std::move(opts)), tlsConfig_(std::move(tlsConfig)), limits_(CurrentLimits()) {}
  base::Error Close() override { return {}; }
  // Handshake (bounded by the handshake limit), dial, header, join; each failure is one warn
  // line and the end of that connection.
  void Handle(const base::Context& ctx, const ConnectionInfo& info) override;
  std::string Name() const override { return std::string(config::v1::PluginTLS2Raw); }

 private:
  config::v1::TLS2RawPluginOptions opts_;
  std::shared_ptr<base::net::TLSContext> tlsConfig_;
  Limits limits_;
};

// Fails with the TLS configuration's error (unreadable or mismatched key pair).
base::Result<std::shared_ptr<Plugin>> NewTLS2RawPlugin(const PluginContext& pluginCtx,
                                                       const config::v1::ClientPluginOptions& options);

}  // namespace tunnel::plugin::client
