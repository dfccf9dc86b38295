// URLs with Go's net/url parsing, escaping and printing rules, and Go's path.Clean.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::http {

// User name and optional password of a URL.
class Userinfo {
 public:
  static Userinfo User(std::string username) { return Userinfo(std::move(username), "", false); }
  static Userinfo UserPassword(std::string username, std::string password) {
    return Userinfo(std::move(username), std::move(password), true);
  }
  const std::string& Username() const { return username_; }
  // The password and whether one is set.
  std::pair<std::string, bool> Password() const { return {password_, password_set_}; }
  // "user" or "user:password", escaped.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;

 private:
  Userinfo(std::string u, std::string p, bool set) : username_(std::move(u)), password_(std::move(p)), password_set_(set) {}
  std::string username_, password_;
  bool password_set_ = false;
};

// Query parameters; keys keep every value in the order given.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  void Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
  void Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }
  void Del(std::string_view key);
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  const std::vector<std::string>* Find(std::string_view key) const;
  bool empty() const { return m_.empty(); }
  const Map& map() const { return m_; }
  // "a=1&b=2&b=3": keys sorted, query-escaped.
  std::string Encode() const;

 private:
  Map m_;
};

// Go's url.ParseQuery: an error for a bad escape or a ";" separator (the other pairs are kept in
// *out when it is given).
Result<Values> ParseQuery(std::string_view query, Values* out = nullptr);

struct URL {
  std::string Scheme;
  std::string Opaque;  // encoded opaque data
  std::optional<Userinfo> User;
  std::string Host;     // host or host:port, decoded
  std::string Path;     // decoded
  std::string RawPath;  // the encoded path, when it differs from the default encoding of Path
  bool OmitHost = false;
  bool ForceQuery = false;  // a "?" with an empty query
  std::string RawQuery;     // encoded, without "?"
  std::string Fragment;     // decoded, without "#"
  std::string RawFragment;

  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The parsed RawQuery; malformed pairs are dropped.
  Values Query() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Host without the port, and without brackets around an IPv6 literal.
  std::string Hostname() const;
  std::string Port() const;
  // The encoded path?query for a request line ("/" for an empty path).
  std::string RequestURI() const;
  // RFC 3986 reference resolution against this URL.
  URL ResolveReference(const URL& ref) const;
  // The path with elem joined to it and cleaned (at least one trailing slash kept).
  URL JoinPath(const std::vector<std::string>& elem) const;
  // Sets Path from an encoded path (and RawPath when needed).
  Error SetPath(std::string_view escaped);

  bool operator==(const URL&) const = default;
};

// `parse "http://[::1": missing ']' in host`.
class URLError : public ErrorValue {
 public:
  URLError(std::string op, std::string url, Error err) : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  std::string op_, url_;
  Error err_;
};

// Go's url.Parse (an absolute or relative URL with an optional fragment) and
// url.ParseRequestURI (the target of a request line: absolute URL or absolute path, no
// fragment).
Result<URL> Parse(std::string_view raw);
Result<URL> ParseRequestURI(std::string_view raw);

std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Go's path.Clean (base::filepath::Clean) and path.Join (slash-separated paths).
std::string CleanPath(std::string_view path);
std::string JoinPaths(const std::vector<std::string>& elem);

}  // namespace base::http
