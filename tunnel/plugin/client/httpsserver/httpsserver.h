// The HTTPS server of the plugins that terminate TLS: the handler behind a check that answers
// 421 to a request whose Host names another host than the TLS server name it came with.
//
//   auto srv = httpsserver::New(handler, crtPath, keyPath, enableHTTP2);
//   base::Go("serve", [srv = *srv, l] { (void)srv->ServeTLS(l); });
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/time.h"

namespace tunnel::plugin::client::httpsserver {

// How long a client may take to send a request's header.
inline constexpr base::Duration kReadHeaderTimeout = base::kSecond * 60;

struct Server {
  std::shared_ptr<base::http::Server> HTTP;
  base::net::TLSConfig TLSConfig;

  // Serves TLS connections of l (the handshake runs on each connection's task) until the server
  // or l closes.
  base::Error ServeTLS(std::shared_ptr<base::net::Listener> l);
  base::Error Close() { return HTTP->Close(); }
};

// The server for handler with the certificate and key files (a fresh self-signed certificate
// unless both are named): "gen TLS config error: %v" when they do not load. The handshake offers
// HTTP/2 and HTTP/1.1 when enableHTTP2 holds, else HTTP/1.1 only.
base::Result<std::shared_ptr<Server>> New(std::shared_ptr<base::http::Handler> handler,
                                          std::string_view crtPath, std::string_view keyPath,
                                          std::optional<bool> enableHTTP2);

// The misdirected-request check in front of next.
std::shared_ptr<base::http::Handler> withMisdirectedRequestCheck(std::shared_ptr<base::http::Handler> next);

}  // namespace tunnel::plugin::client::httpsserver
