/*
 * Keeps one process-wide table of visitor plugin creators and builds plugins from it by type name.
 */
#include "tunnel/plugin/visitor/plugin.h"

#include <mutex>

#include "base/format.h"
#include "tunnel/plugin/registry.h"

namespace tunnel::plugin::visitor {

namespace {

plugin::Registry<CreatorFn>& creators() {
  // Never freed, so the registry stays usable while other statics are destroyed at exit.
  static auto* r = new plugin::Registry<CreatorFn>();
  return *r;
}

}  // namespace

void Register(std::string_view name, CreatorFn fn) { creators().Register(name, std::move(fn)); }

base::Result<std::shared_ptr<Plugin>> Create(std::string_view name, const PluginContext& pluginCtx,
                                             const config::v1::VisitorPluginOptions& options) {
  auto fn = creators().Find(name);
  if (!fn) return std::unexpected(fn.error());
  return (**fn)(pluginCtx, options);
}

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  // Register stops the program on a repeated name; the once flag is what makes a second call
  // harmless.
  std::call_once(once, [] { Register(config::v1::VisitorPluginVirtualNet, NewVirtualNetPlugin); });
}

}  // namespace tunnel::plugin::visitor
