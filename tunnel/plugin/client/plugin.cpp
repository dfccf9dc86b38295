#include "tunnel/plugin/client/plugin.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/format.h"

namespace tunnel::plugin::client {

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
                                             const config::v1::ClientPluginOptions& options) {
  auto& m = creators();
  auto it = m.find(name);
  if (it == m.end()) return std::unexpected(base::Errorf("plugin [%s] is not registered", name));
  return it->second(pluginCtx, options);
}

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  std::call_once(once, [] {
    Register(config::v1::PluginUnixDomainSocket, NewUnixDomainSocketPlugin);
  });
}

namespace {

base::net::InternalListenerOptions listenerOptions() {
  base::net::InternalListenerOptions o;
  o.capacity = 64;
  o.when_full = base::net::InternalListenerOptions::WhenFull::kBlock;
  o.drain_after_close = true;
  o.accept_closed_text = "listener closed";
  o.put_closed_text = "listener closed";
  return o;
}

}  // namespace

Listener::Listener() : inner_(listenerOptions()) {}

base::Error Listener::PutConn(std::shared_ptr<base::net::Conn> conn) {
  if (auto err = inner_.PutConn(conn)) {
    (void)conn->Close();
    return err;
  }
  return {};
}

const base::net::Addr& Listener::Addr() const {
  static const base::net::TCPAddr empty;
  return empty;
}

std::shared_ptr<Listener> NewProxyListener() { return std::make_shared<Listener>(); }

}  // namespace tunnel::plugin::client
