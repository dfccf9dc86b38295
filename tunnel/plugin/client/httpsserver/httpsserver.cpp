/*
 * Puts a host check in front of a handler and serves the result over TLS. New loads the
 * certificate settings, wraps the handler and picks the protocols to offer; ServeTLS then lays TLS
 * over the caller's listener and runs the HTTP server on it. The check runs per request, because
 * one TLS connection can carry requests that name different hosts.
 */
#include "tunnel/plugin/client/httpsserver/httpsserver.h"

#include "base/format.h"
#include "tunnel/transport/tls.h"
#include "tunnel/util/http/server.h"

namespace tunnel::plugin::client::httpsserver {

std::shared_ptr<base::http::Handler> withMisdirectedRequestCheck(std::shared_ptr<base::http::Handler> next) {
  return base::http::MakeHandler([next](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!r.TLS) return next->ServeHTTP(w, r);
    auto serverName = util::http::CanonicalHost(r.TLS->ServerName);
    std::string sni = serverName ? *serverName : "";
    // A client that sent no usable server name gives nothing to compare with, so its request
    // passes.
    if (sni.empty()) return next->ServeHTTP(w, r);
    auto host = util::http::CanonicalHost(r.Host);
    // A Host that cannot be made canonical counts as empty, which never equals the non-empty sni,
    // so it gets 421 as well.
    if ((host ? *host : "") != sni) {
      w.WriteHeader(base::http::kStatusMisdirectedRequest);
      return;
    }
    next->ServeHTTP(w, r);
  });
}

base::Result<std::shared_ptr<Server>> New(std::shared_ptr<base::http::Handler> handler,
                                          std::string_view crtPath, std::string_view keyPath,
                                          std::optional<bool> enableHTTP2) {
  auto tlsConfig = transport::NewServerTLSConfig(crtPath, keyPath, "");
  if (!tlsConfig) return std::unexpected(base::Errorf("gen TLS config error: %w", tlsConfig.error()));
  auto s = std::make_shared<Server>();
  s->HTTP = std::make_shared<base::http::Server>(withMisdirectedRequestCheck(std::move(handler)));
  s->HTTP->ReadHeaderTimeout = kReadHeaderTimeout;
  s->TLSConfig = std::move(*tlsConfig);
  // Without enableHTTP2 (absent or false) the handshake offers HTTP/1.1 only.
  if (enableHTTP2.value_or(false)) {
    s->TLSConfig.NextProtos = {"h2", "http/1.1"};
  } else {
    s->TLSConfig.NextProtos = {"http/1.1"};
  }
  return s;
}

base::Error Server::ServeTLS(std::shared_ptr<base::net::Listener> l) {
  // TLSConfig is handed over here, so changes to it belong between New and this call.
  auto tl = base::net::NewTLSListener(std::move(l), TLSConfig);
  if (!tl) return tl.error();
  return HTTP->Serve(*tl);
}

}  // namespace tunnel::plugin::client::httpsserver
