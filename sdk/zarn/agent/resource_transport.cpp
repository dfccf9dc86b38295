/*
 * Lets callers send requests with a registered agent's credentials, but only to a fixed list of
 * methods and paths below the client's own base URL. Client::RegisteredAgentResourceHTTPDoer
 * parses that base URL once and hands it to the doer. For each request, Do runs the validator,
 * which checks origin, base path, route and query in that order, and only then authorizes and
 * sends a copy. A new endpoint stays refused until it is added to the fixed table or to the
 * resource switch.
 */
#include "sdk/zarn/agent/resource_transport.h"

#include <array>
#include <string>
#include <vector>

#include "base/strings.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

base::Error denied(std::string_view message) {
  return base::Errorf("%w: %s", ErrRegisteredAgentResourceRequestDenied, message);
}

// Leading zeros count, so "004217" passes; only ASCII digits do.
bool isSixDigits(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four groups of four lower-case base32 characters joined by "-".
bool isPasskeyID(std::string_view s) {
  // Four groups of four plus three hyphens make 19.
  if (s.size() != 19) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Picks out indexes 4, 9 and 14, the places of the hyphens in "abcd-2345-efgh-67ab".
    if (i % 5 == 4) {
      if (c != '-') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) {
      return false;
    }
  }
  return true;
}

// The comparison is exact, so "get" does not match "GET".
bool oneOf(std::string_view method, std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) {
    if (method == m) return true;
  }
  return false;
}

// The method list only points at an array created where the entry is initialized. Entries
// therefore belong directly in the static table, where those arrays last as long as the table.
struct fixedRoute {
  std::string_view path;
  std::initializer_list<std::string_view> methods;
};

// The array size must follow the number of rows: too many rows do not compile, too few leave
// entries with an empty path and no methods.
const std::array<fixedRoute, 10>& fixedRoutes() {
  static const std::array<fixedRoute, 10> routes = {{
      {"/v1/me", {"GET"}},
      {"/v1/zarns", {"POST"}},
      {"/v1/api-keys", {"POST"}},
      {"/v1/resources", {"GET", "POST"}},
      {"/v1/account/link", {"POST"}},
      {"/v1/me/publisher", {"GET", "PATCH"}},
      {"/v1/access-requests", {"GET"}},
      {"/v1/me/access-rules", {"GET", "PUT"}},
      {"/v1/payments/account", {"GET", "DELETE"}},
      {"/v1/payments/connect", {"POST"}},
  }};
  return routes;
}

// Needs at least one segment, as seg[0] is read before the count is looked at.
bool resourceRouteAllowed(std::string_view method, const std::vector<std::string_view>& seg) {
  // seg[0] is the resource id; the rest decides.
  if (!validResourceToken(seg[0])) return false;
  switch (seg.size()) {
    case 1:
      return oneOf(method, {"GET", "PATCH", "DELETE"});
    case 2: {
      const std::string_view s = seg[1];
      if (s == "zarns") return oneOf(method, {"GET", "POST"});
      if (s == "share") return method == "POST";
      if (s == "preview") return oneOf(method, {"GET", "PATCH"});
      if (s == "sharing") return oneOf(method, {"GET", "PUT"});
      if (s == "sessions") return oneOf(method, {"GET", "DELETE"});
      if (s == "access-requests") return method == "GET";
      return false;
    }
    case 3: {
      const std::string_view s = seg[1];
      const std::string_view t = seg[2];
      if (s == "zarns") return validResourceToken(t) && oneOf(method, {"PATCH", "DELETE"});
      if (s == "preview") return t == "uploads" && method == "POST";
      if (s == "sharing") return t == "restart" && method == "POST";
      if (s == "sessions") return validResourceToken(t) && method == "DELETE";
      // A request can be deleted by six-digit code or by passkey id, whereas approving one, below,
      // takes the code only.
      if (s == "access-requests") return (isSixDigits(t) || isPasskeyID(t)) && method == "DELETE";
      if (s == "allowed-passkeys") return isPasskeyID(t) && method == "DELETE";
      return false;
    }
    case 4:
      return seg[1] == "access-requests" && isSixDigits(seg[2]) && seg[3] == "approve" && method == "POST";
    default:
      return false;
  }
}

}  // namespace

// With no dot, slash or percent sign allowed, an id cannot be ".." or carry an escaped separator.
bool validResourceToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool registeredAgentResourceRouteAllowed(std::string_view method, std::string_view route) {
  for (const fixedRoute& r : fixedRoutes()) {
    // A matching path settles the answer: a wrong method is refused here and does not go on to the
    // resource rules.
    if (route == r.path) return oneOf(method, r.methods);
  }
  constexpr std::string_view kResources = "/v1/resources/";
  if (!route.starts_with(kResources)) return false;
  // "/v1/resources/r1/zarns" becomes the segments "r1" and "zarns".
  return resourceRouteAllowed(method, base::Split(route.substr(kResources.size()), "/"));
}

// The parameter base does not disturb calls such as base::EqualFold, because a name before :: is
// looked up only among namespaces and types.
base::Error validateRegisteredAgentResourceRequest(const base::http::URL& base, const base::http::Request& req) {
  const base::http::URL& u = req.URL;
  if (u.Scheme.empty() && u.Host.empty() && u.Path.empty() && u.Opaque.empty() && u.RawQuery.empty()) {
    return denied("request URL is missing");
  }
  // The checks below judge Path alone, so a URL that also carries a raw or opaque form is refused.
  // A differing Host on the request would override the URL's host.
  if (u.User.has_value() || !u.Fragment.empty() || !u.RawFragment.empty() || !u.Opaque.empty() ||
      !u.RawPath.empty() || (!req.Host.empty() && !base::EqualFold(req.Host, base.Host))) {
    return denied("request URL has unsupported authority or encoding");
  }
  if (!base::EqualFold(u.Scheme, base.Scheme) || !base::EqualFold(u.Host, base.Host)) {
    return denied("request origin does not match the registered client");
  }
  // Base paths "/api" and "/api/" both become "/api", and "/" becomes empty.
  std::string_view prefix = base.Path;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  const std::string_view path = u.Path;
  // The character after the prefix must be a slash, or "/apiv2/v1/me" would count as inside
  // "/api". The size test keeps that index in range.
  if (!path.starts_with(prefix) || path.size() <= prefix.size() || path[prefix.size()] != '/') {
    return denied("request path is outside the registered client base path");
  }
  const std::string_view route = path.substr(prefix.size());
  if (!registeredAgentResourceRouteAllowed(req.Method, route)) {
    return base::Errorf("%w: %s %s", ErrRegisteredAgentResourceRequestDenied, req.Method, route);
  }
  // ForceQuery covers a URL that ends in a bare "?".
  if (!u.RawQuery.empty() || u.ForceQuery) {
    const bool listResources = route == "/v1/resources";
    // Four slashes with that ending mean "/v1/resources/{id}/zarns"; "/v1/zarns" has only two.
    const bool listLinks = std::count(route.begin(), route.end(), '/') == 4 && route.ends_with("/zarns");
    if (req.Method != "GET" || !(listResources || listLinks)) {
      return base::Errorf("%w: query is not allowed on %s %s", ErrRegisteredAgentResourceRequestDenied, req.Method,
                          route);
    }
  }
  return {};
}

base::Result<base::http::Response> registeredAgentResourceHTTPDoer::Do(const base::http::Request& req) {
  if (!client_.credentials() || !client_.httpClient()) {
    return std::unexpected(denied("request and registered client must not be nil"));
  }
  const base::Context ctx = req.Context;
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  // Has to run before Authorize, so that a refused request never gets credentials.
  if (base::Error err = validateRegisteredAgentResourceRequest(base_, req)) return std::unexpected(err);

  base::http::Request clone = req;
  // Drops any Authorization the caller set, leaving the client's credentials to supply it.
  clone.Header.Del("Authorization");
  base::Result<base::http::Response> sent;
  // If authorizing fails, nothing is sent. The result is kept in sent instead of returned at once,
  // so that the wipe below runs on this path too.
  if (base::Error err = client_.credentials()->Authorize(ctx, &clone)) {
    sent = std::unexpected(err);
  } else {
    sent = client_.httpClient()->Do(clone);
  }
  wipeHeaderValues(clone.Header);
  return sent;
}

base::Result<std::shared_ptr<HTTPDoer>> Client::RegisteredAgentResourceHTTPDoer() const {
  if (!registered_ || !credentials_ || !httpClient_) {
    return std::unexpected(
        base::Errorf("%w: client is not a registered agent resource client", ErrInvalidClientConfig));
  }
  // From here on, base as a plain name is the parse result; base:: still means the namespace.
  auto base = base::http::Parse(baseURL_);
  if (!base) {
    return std::unexpected(
        base::Errorf("%w: parse registered-agent resource base URL: %w", ErrInvalidClientConfig, base.error()));
  }
  return std::make_shared<registeredAgentResourceHTTPDoer>(*this, std::move(*base));
}

}  // namespace sdk::zarn
