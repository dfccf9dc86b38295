// HTTP requests and responses with streamed bodies, handlers, and the Doer interface that every
// outgoing request goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/http/url.h"
#include "base/net/conn.h"
#include "base/net/io.h"
#include "base/time.h"

namespace base::http {

inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusCreated = 201;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusSeeOther = 303;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusTemporaryRedirect = 307;
inline constexpr int kStatusPermanentRedirect = 308;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusProxyAuthRequired = 407;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusGone = 410;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusMisdirectedRequest = 421;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;

// "OK", "Not Found", ...; "" for a code without a text.
std::string_view StatusText(int code);

// The credentials of an "Authorization: Basic ..." header.
struct BasicCredentials {
  std::string User;
  std::string Password;
  // False when the header is absent or not a well-formed Basic value (then both are empty).
  bool Present = false;
};

// The TLS state of the connection a request arrived on (server side).
struct ConnectionState {
  // The server name the client asked for (SNI); "" when it sent none.
  std::string ServerName;
  // The protocol ALPN agreed on; "" for none.
  std::string NegotiatedProtocol;
};

// A request: built by the caller for Doer::Do, or by the Server for a handler.
struct Request {
  std::string Method = "GET";
  http::URL URL;
  http::Header Header;
  // The body; null for none. A Doer reads it once.
  std::shared_ptr<net::Reader> Body;
  // Client: makes a fresh copy of the body, so that a redirect that keeps the method (307, 308)
  // can send it again. Set by NewRequest for in-memory bodies.
  std::function<Result<std::shared_ptr<net::Reader>>()> GetBody;
  // The body's length; -1 when unknown (sent chunked). Ignored without a Body.
  int64_t ContentLength = 0;
  // Client: the Host header to send instead of URL.Host. Server: the Host the client sent.
  std::string Host;
  // Cancels the exchange (client) or ends when the client goes or the handler returns (server).
  base::Context Context;

  // Server side only.
  std::string RemoteAddr;  // "ip:port", or the path of a Unix socket listener
  std::string RequestURI;  // the target as sent
  std::string Proto = "HTTP/1.1";
  // Present when the request arrived over TLS.
  std::optional<ConnectionState> TLS;

  // Go's Request.BasicAuth: the user and password of a Basic Authorization header (scheme
  // matched without regard to case, standard Base64, split at the first ':').
  BasicCredentials BasicAuth() const;

  // The value a ServeMux wildcard ({name} or {name...}) matched, or "".
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { path_values_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> path_values_;
};

// A request for method and url; a string body gets its ContentLength and GetBody.
Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url);
Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url, std::string body);

// A response; its Body streams the content as it arrives and must be read or closed (the
// destructor closes it).
struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto = "HTTP/1.1";
  http::Header Header;
  std::unique_ptr<net::ReadCloser> Body;
  // -1 when unknown.
  int64_t ContentLength = -1;
  // The body was decompressed by the client (Content-Encoding and Content-Length removed).
  bool Uncompressed = false;
  // The URL of the request this is the answer to (the last hop after followed redirects).
  http::URL RequestURL;

  // The Location header resolved against RequestURL; ErrNoLocation when there is none.
  Result<http::URL> Location() const;
};

inline constexpr Kind ErrNoLocation{"http: no Location header in response"};

// Sends requests: implemented by Client over libcurl, and by test doubles.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<Response> Do(const Request& req) = 0;
};

// A connection a handler took over from the server (ResponseWriter::Hijack).
struct HijackedConn {
  std::shared_ptr<net::Conn> Conn;
  // What the server had already read from Conn beyond the request header: the first bytes the
  // new owner must consume, before reading Conn itself.
  std::string Buffered;
};

// Hijack on a writer that cannot hand its connection over.
inline constexpr Kind ErrNotSupported{"feature not supported"};
// Hijack called twice, or a write after the connection was taken over.
inline constexpr Kind ErrHijacked{"http: connection has been hijacked"};

// How a handler answers. Write sends the header (status 200 unless WriteHeader was called)
// before the first body byte.
class ResponseWriter : public net::Writer {
 public:
  using net::Writer::Write;
  virtual http::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Sends what is buffered to the client now.
  virtual Error Flush() = 0;
  // Takes the connection over, to speak another protocol on it (an upgrade, a tunnel). The
  // server writes nothing more on it: a response not yet sent is dropped, and later writes fail
  // with ErrHijacked. Deadlines are cleared and the request's context no longer follows the
  // client. The handler owns the connection and closes it; the server only closes it on Close
  // (or at the end of Shutdown) while the handler still runs, so that no task outlives it.
  virtual Result<HijackedConn> Hijack() { return std::unexpected(Error(ErrNotSupported)); }
};

// A body write after WriteHeader with a status (1xx, 204, 304) or method (HEAD) without one.
inline constexpr Kind ErrBodyNotAllowed{"http: request method or response status code does not allow body"};
// A write beyond the Content-Length the handler declared.
inline constexpr Kind ErrContentLength{"http: wrote more than the declared Content-Length"};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc fn);

// Go's http.DetectContentType: the type of content by its first 512 bytes (HTML, XML, PDF,
// common image, font and archive signatures, then text or "application/octet-stream").
std::string DetectContentType(std::string_view data);
// An HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(Time t);
// Go's http.ParseTime: that form, the RFC 850 form and the ANSI C asctime form.
Result<Time> ParseHTTPDate(std::string_view text);

// Go's http.Error: the text and a newline as text/plain, with X-Content-Type-Options: nosniff.
void WriteError(ResponseWriter& w, std::string_view text, int code);
// Go's http.NotFound: "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Routes requests by method and path pattern (Go 1.22 ServeMux patterns without hosts):
//   "/static/"            the path and everything below it
//   "GET /items/{id}"     one segment as a wildcard (GET also serves HEAD)
//   "POST /files/{path...}"  the rest of the path
//   "/{$}"                exactly "/"
// The most specific pattern wins. A path matched only for other methods gets 405 with Allow;
// an unclean path ("/a/../b") is redirected to its clean form.
class ServeMux : public Handler {
 public:
  // Registers handler for pattern; a malformed or duplicate pattern is an error.
  Error Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  Error HandleFunc(std::string_view pattern, HandlerFunc fn) { return Handle(pattern, MakeHandler(std::move(fn))); }
  // Answers a path matched only for other methods, after Allow has been set; by default the
  // text "Method Not Allowed". Set it before serving.
  void SetMethodNotAllowedHandler(std::shared_ptr<Handler> handler) { method_not_allowed_ = std::move(handler); }
  void ServeHTTP(ResponseWriter& w, Request& r) override;

 private:
  struct Pattern;
  std::vector<std::shared_ptr<Pattern>> patterns_;
  std::shared_ptr<Handler> method_not_allowed_;
};

}  // namespace base::http
