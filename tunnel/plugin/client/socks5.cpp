/*
 * Runs a SOCKS5 server on work connections and opens the requested targets through a
 * DestinationGuard. The factory sets up login, time limit and dialling once, and each Handle call
 * then serves one connection to its end before closing it.
 */
#include "tunnel/plugin/client/socks5.h"

#include "tunnel/plugin/client/destination.h"
#include "tunnel/plugin/client/limits.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::plugin::client {

void Socks5Plugin::Handle(const base::Context& ctx, const ConnectionInfo& info) {
  auto wrapped = util::net::WrapReadWriteCloserToConn(info.Conn, info.UnderlyingConn);
  (void)Server.ServeConn(ctx, wrapped);
  (void)info.Conn->Close();
}

base::Result<std::shared_ptr<Plugin>> NewSocks5Plugin(const PluginContext& pluginCtx,
                                                      const config::v1::ClientPluginOptions& options) {
  const auto& opts = dynamic_cast<const config::v1::Socks5PluginOptions&>(options);
  util::socks5::ServerOptions so;
  // Either value alone turns authentication on, so a password with an empty user name still counts
  // as credentials.
  if (!opts.Username.empty() || !opts.Password.empty()) {
    so.Auth = util::socks5::Credentials{opts.Username, opts.Password};
  } else {
    util::log::Warnf("proxy [%s]: plugin %s has no credentials: anyone who reaches it can connect through this machine",
                     pluginCtx.Name, config::v1::PluginSocks5);
  }
  so.NegotiateTimeout = CurrentLimits().Handshake;
  auto guard = std::make_shared<DestinationGuard>(pluginCtx.AdminAddr);
  // The closure shares ownership of the guard, which therefore lives as long as the server that
  // dials through it.
  so.Dial = [guard](const base::Context& ctx, const std::string& address) { return guard->Dial(ctx, address); };
  return std::make_shared<Socks5Plugin>(std::move(so));
}

}  // namespace tunnel::plugin::client
