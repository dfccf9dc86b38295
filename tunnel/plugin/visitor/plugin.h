// Visitor plugins: the registry of creators of in-process plugins that feed a visitor with
// connections, the twin of the client plugin registry. Nothing is registered by default.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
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
};

using CreatorFn = std::function<base::Result<std::shared_ptr<Plugin>>(
    const PluginContext& pluginCtx, const config::v1::VisitorPluginOptions& options)>;

// Adds a creator under name; a name registered twice stops the program with "plugin [%s] is
// already registered". Register during start-up only.
void Register(std::string_view name, CreatorFn fn);

// "plugin [%s] is not registered" for an unknown name, else what the creator returns.
base::Result<std::shared_ptr<Plugin>> Create(std::string_view name, const PluginContext& pluginCtx,
                                             const config::v1::VisitorPluginOptions& options);

}  // namespace tunnel::plugin::visitor
