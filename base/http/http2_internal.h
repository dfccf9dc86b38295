// HTTP/2 serving (over libnghttp2), used by the Server for TLS connections that chose "h2" and
// by its fuzz target. Not part of base::http's public interface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/http.h"
#include "base/net/conn.h"

namespace base::http::internal {

struct HTTP2Settings {
  std::shared_ptr<Handler> handler;
  // The parent of every request's context.
  base::Context base;
  std::string remote_addr;
  std::optional<ConnectionState> tls;
  std::function<void(std::string_view)> error_log;
};

// Serves conn (past the TLS handshake) as an HTTP/2 connection: each stream's request runs the
// handler on a task of its own. Returns once the connection has ended and every handler has
// returned; conn is closed.
void ServeHTTP2(std::shared_ptr<net::Conn> conn, const HTTP2Settings& settings);

}  // namespace base::http::internal
