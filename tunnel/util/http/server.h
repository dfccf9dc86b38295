// The tunnel client's admin web server and the small toolkit under its API: the request
// context, errors that carry a status, the JSON shape of error answers, the request logger, the
// process-wide assets file system and host canonicalisation.
//
// Every request under /api/, of any method and with or without a login, is answered 403 when
// a browser sent it for a page of another origin: a Sec-Fetch-Site other than "same-origin" or
// "none", or an Origin whose scheme, host or port differs from the request's own Host. Requests
// that carry neither header (tools, scripts) pass. Without a user and a password the server is
// open to whatever reaches it, so it then listens only on a loopback address, answers 403 to a
// request whose Host is not a loopback name, and applies the same origin rule to every request
// other than GET and HEAD. Profiling paths are served only behind the login.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/file_server.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/util/jsonx/jsonx.h"
#include "tunnel/util/net/http.h"

namespace base::http {
class Server;
}

namespace tunnel::util::http {

// What a route registration receives from the server.
struct RouterRegisterHelper {
  std::shared_ptr<base::http::ServeMux> Router;
  std::shared_ptr<base::http::FileSystem> AssetsFS;
  std::shared_ptr<net::HTTPAuthMiddleware> AuthMiddleware;
};

// One admin request.
class Context {
 public:
  Context(base::http::ResponseWriter& w, base::http::Request& r) : Req(r), Resp(w) {}

  base::http::Request& Req;
  base::http::ResponseWriter& Resp;

  // The path variable the router matched ("name"), empty when there is none.
  std::string Var(std::string_view name) const { return Req.PathValue(name); }
  // The first value of the query parameter key, empty when absent.
  std::string Query(std::string_view key) const;
};

inline Context NewContext(base::http::ResponseWriter& w, base::http::Request& r) { return Context(w, r); }

// An error answered with a chosen HTTP status; its text is Err's.
class Error : public base::ErrorValue {
 public:
  Error(int code, base::Error err) : Code(code), Err(std::move(err)) {}

  int Code;
  base::Error Err;

  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
};

base::Error NewError(int code, std::string message);

// The body of every error answer: {"Code":...,"Msg":...}.
struct GeneralResponse {
  int64_t Code = 0;
  std::string Msg;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("Code", self.Code, jsonx::kAlways);
    v("Msg", self.Msg, jsonx::kAlways);
  }
};

// Logs "http request: [%s]" before and "http response [%s]: code [%d]" after each request, at
// info level, with the URL path and the status written (200 when none was).
std::shared_ptr<base::http::Handler> NewRequestLogger(std::shared_ptr<base::http::Handler> next);

// The host lower-cased, without its port and without one trailing dot. A port counts as
// present with exactly one ":", or with more when the text begins with "[" and holds "]:"; a
// host and port that do not split fail with the splitter's error.
base::Result<std::string> CanonicalHost(std::string_view host);

// The assets file system the last built server set: the configured directory, or one without
// files.
std::shared_ptr<base::http::FileSystem> AssetsFS();

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, host:port.
  const std::string& Address() const { return addr_; }
  // Serves until Close; then returns base::http::ErrServerClosed.
  base::Error Run();
  // Closes the HTTP server (its listener and connections at once), then the listening socket;
  // returns the HTTP server's error.
  base::Error Close();
  // Calls fn once with the router, the assets file system and the authentication wrapper.
  void RouteRegister(const std::function<void(const RouterRegisterHelper&)>& fn);

 private:
  friend base::Result<std::shared_ptr<Server>> NewServer(const config::v1::WebServerConfig&,
                                                         base::Clock&);
  Server() = default;

  std::string addr_;
  std::shared_ptr<base::net::Listener> ln_;
  std::shared_ptr<base::http::ServeMux> router_;
  std::unique_ptr<base::http::Server> hs_;
  std::shared_ptr<net::HTTPAuthMiddleware> authMiddleware_;
};

// Builds and binds the admin server: addr and port joined (an addr holding ":" in brackets),
// read and write time-outs of 60 s, the key pair of tls when given, basic authentication with
// a 200 ms failure delay waited on clock, and the profiling paths when pprofEnable is set. A
// path matched only for other methods is answered 405 with an empty body. Without user and
// password, an addr other than a loopback literal or "localhost" fails with "webServer: an
// admin server without user and password must listen on a loopback address, not %q", and
// pprofEnable with "webServer.pprofEnable needs webServer.user and webServer.password". Bind
// and key-pair failures are returned unchanged and leave nothing bound.
base::Result<std::shared_ptr<Server>> NewServer(const config::v1::WebServerConfig& cfg,
                                                base::Clock& clock = base::RealClock());

}  // namespace tunnel::util::http
