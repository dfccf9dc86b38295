#include "tunnel/plugin/visitor/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/format.h"

namespace tunnel::plugin::visitor {

namespace {

std::map<std::string, CreatorFn, std::less<>>& creators() {
  static auto* m = new std::map<std::string, CreatorFn, std::less<>>();
  return *m;
}

}  // namespace

void Register(std::string_view name, CreatorFn fn) {
  auto& m = creators();
  if (m.contains(name)) {
    std::fprintf(stderr, "%s\n", base::Sprintf("plugin [%s] is already registered", name).c_str());
    std::fflush(stderr);
    std::abort();
  }
  m.emplace(std::string(name), std::move(fn));
}

base::Result<std::shared_ptr<Plugin>> Create(std::string_view name, const PluginContext& pluginCtx,
                                             const config::v1::VisitorPluginOptions& options) {
  auto& m = creators();
  auto it = m.find(name);
  if (it == m.end()) return std::unexpected(base::Errorf("plugin [%s] is not registered", name));
  return it->second(pluginCtx, options);
}

}  // namespace tunnel::plugin::visitor
