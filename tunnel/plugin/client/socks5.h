// socks5: a SOCKS5 server (CONNECT only) on each work connection, with username/password
// authentication when a user name or a password is configured.
#pragma once

#include <memory>
#include <string>

#include "tunnel/config/v1/plugin.h"
#include "tunnel/plugin/client/plugin.h"
#include "tunnel/util/socks5/socks5.h"

namespace tunnel::plugin::client {

class Socks5Plugin : public Plugin {
 public:
  explicit Socks5Plugin(util::socks5::ServerOptions opts) : Server(std::move(opts)) {}
  base::Error Close() override { return {}; }
  // Serves the SOCKS5 exchange on the connection until it ends, then closes it.
  void Handle(const base::Context& ctx, const ConnectionInfo& info) override;
  std::string Name() const override { return std::string(config::v1::PluginSocks5); }

  util::socks5::Server Server;
};

base::Result<std::shared_ptr<Plugin>> NewSocks5Plugin(const PluginContext& pluginCtx,
                                                      const config::v1::ClientPluginOptions& options);

}  // namespace tunnel::plugin::client
