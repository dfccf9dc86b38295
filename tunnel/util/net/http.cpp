/*
 * Wraps HTTP handlers to compress their responses or to demand basic credentials. For compression
 * the inner handler gets a substitute response writer that sends body bytes through a gzip stream
 * into the real one, and the stream is closed after the handler returns. For authentication the
 * wrapper either passes the request on untouched or answers it itself.
 */
#include "tunnel/util/net/http.h"

#include "base/gzip.h"
#include "tunnel/util/util.h"

namespace tunnel::util::net {

namespace {

class gzipResponseWriter : public base::http::ResponseWriter {
 public:
  explicit gzipResponseWriter(base::http::ResponseWriter& w) : ResponseWriter(w), Writer(w) {}

  base::http::Header& Header() override { return ResponseWriter.Header(); }
  void WriteHeader(int status) override {
    // Must come before the status is sent, as headers can't change afterwards. Write does the same
    // for handlers that never call WriteHeader.
    ResponseWriter.Header().Del("Content-Length");
    ResponseWriter.WriteHeader(status);
  }
  using base::http::ResponseWriter::Write;
  base::Error Write(std::span<const uint8_t> data) override {
    ResponseWriter.Header().Del("Content-Length");
    return Writer.Write(data);
  }
  base::Error Flush() override {
    // The gzip stream goes first: it pushes its pending bytes into the response, which is then
    // flushed. The other order would leave the newest data behind.
    if (base::Error err = Writer.Flush()) return err;
    return ResponseWriter.Flush();
  }

  // The member hides the type of the same name inside this class, so the type is written with its
  // namespace.
  base::http::ResponseWriter& ResponseWriter;
  base::GzipWriter Writer;
};

class authHandler : public base::http::Handler {
 public:
  authHandler(std::string user, std::string passwd, base::Duration delay, base::Clock& clock,
              std::shared_ptr<base::http::Handler> next)
      : user_(std::move(user)),
        passwd_(std::move(passwd)),
        delay_(delay),
        clock_(clock),
        next_(std::move(next)) {}

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    // Both must be empty; a user with an empty password still has to log in.
    if (user_.empty() && passwd_.empty()) return next_->ServeHTTP(w, r);
    base::http::BasicCredentials c = r.BasicAuth();
    // Both compared in full, whatever the first says.
    bool user_ok = ConstantTimeEqString(c.User, user_);
    bool passwd_ok = ConstantTimeEqString(c.Password, passwd_);
    if (c.Present && user_ok && passwd_ok) return next_->ServeHTTP(w, r);
    // The result is ignored: the 401 is sent even if the sleep ends early.
    if (delay_ > base::Duration()) (void)clock_.Sleep(r.Context, delay_);
    w.Header().Set("WWW-Authenticate", "Basic realm=\"Restricted\"");
    base::http::WriteError(w, base::http::StatusText(base::http::kStatusUnauthorized),
                           base::http::kStatusUnauthorized);
  }

 private:
  std::string user_, passwd_;
  base::Duration delay_;
  base::Clock& clock_;
  std::shared_ptr<base::http::Handler> next_;
};

}  // namespace

void HTTPGzipWrapper::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.Header.Get("Accept-Encoding").find("gzip") == std::string::npos) return h_->ServeHTTP(w, r);
  // Set before the handler runs, because its first write can send the headers.
  w.Header().Set("Content-Encoding", "gzip");
  gzipResponseWriter gz(w);
  h_->ServeHTTP(gz, r);
  (void)gz.Writer.Close();
}

std::shared_ptr<base::http::Handler> MakeHTTPGzipHandler(std::shared_ptr<base::http::Handler> h) {
  return std::make_shared<HTTPGzipWrapper>(std::move(h));
}

std::shared_ptr<base::http::Handler> HTTPAuthMiddleware::Middleware(
    std::shared_ptr<base::http::Handler> next) const {
  // The handler copies the credentials and delay, so a later SetAuthFailDelay affects just
  // handlers made after it. The clock is held by reference and must outlive them.
  return std::make_shared<authHandler>(user_, passwd_, authFailDelay_, clock_, std::move(next));
}

std::shared_ptr<HTTPAuthMiddleware> NewHTTPAuthMiddleware(std::string user, std::string passwd,
                                                          base::Clock& clock) {
  return std::make_shared<HTTPAuthMiddleware>(std::move(user), std::move(passwd), clock);
}

}  // namespace tunnel::util::net
