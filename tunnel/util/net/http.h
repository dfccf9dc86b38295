// HTTP handler wrappers: gzip compression of responses, and HTTP basic authentication.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/time.h"

namespace tunnel::util::net {

// Compresses the response body with gzip when the request's Accept-Encoding mentions "gzip"
// (and then sets Content-Encoding: gzip and drops a Content-Length the inner handler set, which
// would count the uncompressed body).
class HTTPGzipWrapper : public base::http::Handler {
 public:
  explicit HTTPGzipWrapper(std::shared_ptr<base::http::Handler> h) : h_(std::move(h)) {}
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override;

 private:
  std::shared_ptr<base::http::Handler> h_;
};

std::shared_ptr<base::http::Handler> MakeHTTPGzipHandler(std::shared_ptr<base::http::Handler> h);

// Lets a request through when both user and password are empty, or when its basic credentials
// equal them; otherwise, after the fail delay, answers 401 with WWW-Authenticate.
class HTTPAuthMiddleware {
 public:
  HTTPAuthMiddleware(std::string user, std::string passwd, base::Clock& clock = base::RealClock())
      : user_(std::move(user)), passwd_(std::move(passwd)), clock_(clock) {}
  HTTPAuthMiddleware& SetAuthFailDelay(base::Duration delay) {
    authFailDelay_ = delay;
    return *this;
  }
  std::shared_ptr<base::http::Handler> Middleware(std::shared_ptr<base::http::Handler> next) const;

 private:
  std::string user_;
  std::string passwd_;
  base::Duration authFailDelay_;
  base::Clock& clock_;
};

std::shared_ptr<HTTPAuthMiddleware> NewHTTPAuthMiddleware(std::string user, std::string passwd,
                                                          base::Clock& clock = base::RealClock());

}  // namespace tunnel::util::net
