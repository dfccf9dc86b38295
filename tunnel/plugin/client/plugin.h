// Client plugins: in-process handlers that take over a proxy's work connections in place of a
// local TCP origin, the process-wide registry of their creators, and the in-process listener
// on which the HTTP-serving plugins run their servers.
//
//   plugin::client::RegisterBuiltinPlugins();          // once per process
//   auto p = plugin::client::Create("unix_domain_socket", pctx, opts);
//   (*p)->Handle(ctx, info);                            // the plugin owns info.Conn from here
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/policy/security.h"

namespace tunnel::vnet {
class Controller;
}

namespace tunnel::plugin::client {

// One work connection handed to Handle.
struct ConnectionInfo {
  // The work connection with encryption, compression and bandwidth limit applied; all payload
  // goes through it.
  std::shared_ptr<base::net::Conn> Conn;
  // The raw work connection under Conn: for its addresses and deadlines only.
  std::shared_ptr<base::net::Conn> UnderlyingConn;
  // The PROXY protocol header's bytes (version 1 or 2), when the proxy asks for one and the
  // server announced the user's address.
  std::optional<std::string> ProxyProtocolHeader;
  // The user's source and the destination it connected to, when the server announced them.
  std::shared_ptr<const base::net::Addr> SrcAddr;
  std::shared_ptr<const base::net::Addr> DstAddr;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // Releases what the plugin holds; called once, when its proxy closes.
  virtual base::Error Close() = 0;
  // Takes over one work connection: from the call on the plugin owns info.Conn and sees that
  // it is closed. ctx is the owning proxy's, with its prefixed logger.
  virtual void Handle(const base::Context& ctx, const ConnectionInfo& info) = 0;
  virtual std::string Name() const = 0;
};

// What a creator learns about its proxy.
struct PluginContext {
  std::string Name;
  std::shared_ptr<vnet::Controller> VnetController;
  // The service's enabled unsafe features (none: nothing is enabled).
  std::shared_ptr<const policy::UnsafeFeatures> UnsafeFeatures;
  // The client's admin listener, "host:port" from webServer; empty when it runs none. The
  // proxy plugins never connect their users to it.
  std::string AdminAddr;
  // The plugins' waits; the real clock when none.
  base::Clock* Clock = nullptr;
};

using CreatorFn = std::function<base::Result<std::shared_ptr<Plugin>>(
    const PluginContext& pluginCtx, const config::v1::ClientPluginOptions& options)>;

// Adds a creator under name. A name registered twice stops the program with "plugin [%s] is
// already registered". Register during start-up only; the registry is read without a lock.
void Register(std::string_view name, CreatorFn fn);

// The plugin of type name: "plugin [%s] is not registered" for an unknown name, else what the
// creator returns.
base::Result<std::shared_ptr<Plugin>> Create(std::string_view name, const PluginContext& pluginCtx,
                                             const config::v1::ClientPluginOptions& options);

// Registers the built-in plugins of this build. The first call does it; later calls do nothing.
void RegisterBuiltinPlugins();

// The in-process listener of the HTTP-serving plugins: 64 places, PutConn waits for room,
// Accept hands out what was queued before Close and then fails with "listener closed", and its
// address is an empty TCP address. A connection PutConn refuses (the listener is closed) is
// closed.
class Listener : public base::net::Listener {
 public:
  Listener();
  base::Error PutConn(std::shared_ptr<base::net::Conn> conn);
  base::Result<std::shared_ptr<base::net::Conn>> Accept() override { return inner_.Accept(); }
  base::Error Close() override { return inner_.Close(); }
  const base::net::Addr& Addr() const override;

 private:
  base::net::InternalListener inner_;
};

std::shared_ptr<Listener> NewProxyListener();

// unix_domain_socket: each work connection is joined with a new connection to a Unix stream
// socket.
class UnixDomainSocketPlugin : public Plugin {
 public:
  explicit UnixDomainSocketPlugin(std::string unixPath) : UnixAddr(std::move(unixPath)) {}
  base::Error Close() override { return {}; }
  void Handle(const base::Context& ctx, const ConnectionInfo& info) override;
  std::string Name() const override { return std::string(config::v1::PluginUnixDomainSocket); }

  // The socket's path, unchanged.
  const std::string UnixAddr;
};

base::Result<std::shared_ptr<Plugin>> NewUnixDomainSocketPlugin(
    const PluginContext& pluginCtx, const config::v1::ClientPluginOptions& options);

// virtual_net: every work connection is a peer's link into the service's virtual network, read
// by the controller as a server connection. Without a controller the connection is closed with a
// warning.
class VirtualNetPlugin : public Plugin, public std::enable_shared_from_this<VirtualNetPlugin> {
 public:
  explicit VirtualNetPlugin(PluginContext pluginCtx) : pluginCtx_(std::move(pluginCtx)) {}
  // Closes every link it handed to the controller.
  base::Error Close() override;
  void Handle(const base::Context& ctx, const ConnectionInfo& info) override;
  std::string Name() const override { return std::string(config::v1::PluginVirtualNet); }
  // Forgets a link that ended.
  void RemoveConn(const std::shared_ptr<base::net::Conn>& conn);

 private:
  PluginContext pluginCtx_;
  std::mutex mu_;
  std::optional<std::set<std::shared_ptr<base::net::Conn>>> conns_;
};

base::Result<std::shared_ptr<Plugin>> NewVirtualNetPlugin(const PluginContext& pluginCtx,
                                                          const config::v1::ClientPluginOptions& options);

}  // namespace tunnel::plugin::client
