// Visitor plugins: the registry of creators of in-process plugins that feed a visitor with
// connections, the twin of the client plugin registry, and the built-in virtual_net plugin.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/config/v1/visitor.h"

namespace tunnel::vnet {
class Controller;
}

namespace tunnel::plugin::visitor {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual base::Error Close() = 0;
  virtual std::string Name() const = 0;
  virtual void Start() = 0;
};

struct PluginContext {
  // The visitor's name.
  std::string Name;
  // The visitor's context, with its prefixed logger.
  base::Context Ctx;
  std::shared_ptr<vnet::Controller> VnetController;
  // Serves conn as if a local user had connected to the visitor.
  std::function<void(std::shared_ptr<base::net::Conn> conn)> SendConnToVisitor;
  // The plugins' waits; the real clock when none.
  base::Clock* Clock = nullptr;
};

using CreatorFn = std::function<base::Result<std::shared_ptr<Plugin>>(
    const PluginContext& pluginCtx, const config::v1::VisitorPluginOptions& options)>;

// Adds a creator under name; a name registered twice stops the program with "plugin [%s] is
// already registered". Register during start-up only.
void Register(std::string_view name, CreatorFn fn);

// "plugin [%s] is not registered" for an unknown name, else what the creator returns.
base::Result<std::shared_ptr<Plugin>> Create(std::string_view name, const PluginContext& pluginCtx,
                                             const config::v1::VisitorPluginOptions& options);

// Registers the built-in plugins (virtual_net). The first call does it; later calls do nothing.
void RegisterBuiltinPlugins();

// virtual_net: registers a host route for the destination in the virtual network and feeds the
// visitor an in-memory link carrying that route's packets, linking again after each end: 10 s
// after a link closed cleanly, 60 s doubling to at most 300 s after links that closed with an
// error in a row.
class VirtualNetPlugin : public Plugin, public std::enable_shared_from_this<VirtualNetPlugin> {
 public:
  VirtualNetPlugin(PluginContext pluginCtx, base::net::Prefix route);
  base::Error Close() override;
  std::string Name() const override { return std::string(config::v1::VisitorPluginVirtualNet); }
  void Start() override;
  // The host route registered for the destination.
  const std::vector<base::net::Prefix>& Routes() const { return routes_; }

 private:
  void run();
  void cleanupControllerConn();

  PluginContext pluginCtx_;
  std::vector<base::net::Prefix> routes_;
  base::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<base::net::Conn> controllerConn_;
  int consecutiveErrors_ = 0;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

base::Result<std::shared_ptr<Plugin>> NewVirtualNetPlugin(const PluginContext& pluginCtx,
                                                          const config::v1::VisitorPluginOptions& options);

}  // namespace tunnel::plugin::visitor
