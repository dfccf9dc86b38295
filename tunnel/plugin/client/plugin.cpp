/*
 * Holds the process-wide table of plugin creators, the queue-backed listener and the current time
 * limits. Start-up fills the table through RegisterBuiltinPlugins; afterwards Create looks a name
 * up and lets the creator found build the plugin. The table has no lock, so registration must be
 * over before other threads call Create, while the limits are guarded by a mutex and handed out as
 * copies.
 */
#include "tunnel/plugin/client/plugin.h"

#include <mutex>

#include "base/format.h"
#include "tunnel/plugin/client/http_proxy.h"
#include "tunnel/plugin/client/limits.h"
#include "tunnel/plugin/client/socks5.h"
#include "tunnel/plugin/client/static_file.h"
#include "tunnel/plugin/client/tls2raw.h"
#include "tunnel/plugin/client/http_bridge.h"
#include "tunnel/plugin/registry.h"

namespace tunnel::plugin::client {

namespace {

plugin::Registry<CreatorFn>& creators() {
  // Made on first use and never deleted, so it is ready for callers during static initialization
  // and still there during static destruction.
  static auto* r = new plugin::Registry<CreatorFn>();
  return *r;
}

}  // namespace

void Register(std::string_view name, CreatorFn fn) { creators().Register(name, std::move(fn)); }

base::Result<std::shared_ptr<Plugin>> Create(std::string_view name, const PluginContext& pluginCtx,
                                             const config::v1::ClientPluginOptions& options) {
  auto fn = creators().Find(name);
  if (!fn) return std::unexpected(fn.error());
  return (**fn)(pluginCtx, options);
}

void RegisterBuiltinPlugins() {
  static std::once_flag once;
  // Registering a name twice stops the program, so the whole list must run once even when several
  // threads call this together.
  std::call_once(once, [] {
    Register(config::v1::PluginHTTPProxy, NewHTTPProxyPlugin);
    Register(config::v1::PluginSocks5, NewSocks5Plugin);
    Register(config::v1::PluginStaticFile, NewStaticFilePlugin);
    Register(config::v1::PluginTLS2Raw, NewTLS2RawPlugin);
    Register(config::v1::PluginUnixDomainSocket, NewUnixDomainSocketPlugin);
    Register(config::v1::PluginVirtualNet, NewVirtualNetPlugin);
    Register(config::v1::PluginHTTP2HTTP, NewHTTP2HTTPPlugin);
    Register(config::v1::PluginHTTP2HTTPS, NewHTTP2HTTPSPlugin);
    Register(config::v1::PluginHTTPS2HTTP, NewHTTPS2HTTPPlugin);
    Register(config::v1::PluginHTTPS2HTTPS, NewHTTPS2HTTPSPlugin);
  });
}

namespace {

base::net::InternalListenerOptions listenerOptions() {
  base::net::InternalListenerOptions o;
  o.capacity = 64;
  // With 64 connections queued, the 65th PutConn waits until an Accept frees a place.
  o.when_full = base::net::InternalListenerOptions::WhenFull::kBlock;
  o.drain_after_close = true;
  o.accept_closed_text = "listener closed";
  o.put_closed_text = "listener closed";
  return o;
}

}  // namespace

Listener::Listener() : inner_(listenerOptions()) {}

base::Error Listener::PutConn(std::shared_ptr<base::net::Conn> conn) {
  // The connection is closed on refusal, so the caller has only the error to deal with.
  if (auto err = inner_.PutConn(conn)) {
    (void)conn->Close();
    return err;
  }
  return {};
}

const base::net::Addr& Listener::Addr() const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const base::net::TCPAddr empty;
  return empty;
}

namespace {

std::mutex limitsMu;
Limits limits;

}  // namespace

Limits CurrentLimits() {
  std::lock_guard lock(limitsMu);
  return limits;
}

void SetLimitsForTest(const Limits& l) {
  std::lock_guard lock(limitsMu);
  limits = l;
}

std::shared_ptr<Listener> NewProxyListener() { return std::make_shared<Listener>(); }

}  // namespace tunnel::plugin::client
