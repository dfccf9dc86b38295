/*
 * Holds the plumbing that HTTP clients and handlers share: status texts, request construction,
 * Basic credentials, redirect targets, function handlers and plain-text errors. The NewRequest
 * overload with a body builds on the one without, so both apply the same URL and method checks.
 * Parse failures come back as error results, while BasicAuth reports failure through Present.
 */
#include "base/http/http.h"

#include "base/encoding.h"

namespace base::http {

// The views point at string literals, so they stay valid for the life of the program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string Request::PathValue(std::string_view name) const {
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string.
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

BasicCredentials Request::BasicAuth() const {
  constexpr std::string_view kPrefix = "Basic ";
  std::string auth = Header.Get("Authorization");
  // Keeps the loop below within auth; a bare "Basic" without the space is already too short.
  if (auth.size() < kPrefix.size()) return {};
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = auth[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char p = kPrefix[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    if (c != p) return {};
  }
  auto decoded = DecodeBase64Lenient(std::string_view(auth).substr(kPrefix.size()));
  if (!decoded) return {};
  std::string text(decoded->begin(), decoded->end());
  // Later colons stay in the password: "bob:a:b" gives user "bob" and password "a:b". A lone ":"
  // gives two empty strings with Present true, so test Present rather than User.
  size_t colon = text.find(':');
  if (colon == std::string::npos) return {};
  return {text.substr(0, colon), text.substr(colon + 1), true};
}

Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url) {
  auto u = Parse(url);
  if (!u) return std::unexpected(u.error());
  if (method.empty()) method = "GET";
  for (char c : method) {
    // Bytes from 0x80 up are refused whether char is signed (they are negative, hence below the
    // space) or unsigned (above 0x7f).
    if (c <= ' ' || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return std::unexpected(Errorf("net/http: invalid method %q", method));
    }
  }
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(*u);
  r.Context = ctx;
  // Read from r.URL because *u has been moved from by now.
  r.Host = r.URL.Host;
  return r;
}

Result<Request> NewRequest(const base::Context& ctx, std::string method, std::string_view url, std::string body) {
  auto r = NewRequest(ctx, std::move(method), url);
  if (!r) return r;
  // The length must be taken before body is moved into the shared string on the next line.
  r->ContentLength = static_cast<int64_t>(body.size());
  auto shared = std::make_shared<const std::string>(std::move(body));
  // The lambda co-owns the text, so it lives as long as GetBody or a copy of it does, and each
  // call starts a new reader over the whole text.
  r->GetBody = [shared]() -> Result<std::shared_ptr<net::Reader>> {
    return std::make_shared<net::StringReader>(*shared);
  };
  r->Body = std::make_shared<net::StringReader>(*shared);
  return r;
}

Result<http::URL> Response::Location() const {
  std::string loc = Header.Get("Location");
  // Get returns "" for an absent and for an empty field, so an empty Location also ends in
  // ErrNoLocation.
  if (loc.empty()) return std::unexpected(Error(ErrNoLocation));
  auto ref = Parse(loc);
  if (!ref) return ref;
  return RequestURL.ResolveReference(*ref);
}

namespace {
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  // fn_ must hold a callable: an empty std::function throws std::bad_function_call here, when a
  // request is served, not when MakeHandler wraps it.
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};
}  // namespace

std::shared_ptr<Handler> MakeHandler(HandlerFunc fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

void WriteError(ResponseWriter& w, std::string_view text, int code) {
  // A length declared for the intended answer would not fit the error text; the HTTP/2 writer, for
  // one, fails a write that exceeds it with ErrContentLength.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // Comes after the header edits because a writer may read the header here, as the HTTP/2 one does
  // for Content-Length. That writer also ignores a second call, so an earlier status stands.
  w.WriteHeader(code);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", kStatusNotFound); }

}  // namespace base::http
