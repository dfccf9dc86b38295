/*
 * Turns a caller's method, path, body and optional key into at most one call to doRESTRequest, and
 * the reply into JSON text. The target check is a pipeline: parse the path, swap its identifiers
 * for "{id}", look the pattern up in a fixed table, then check the identifiers and the query.
 * Request runs the client, target, key and body checks in that order and returns the first
 * failure, so nothing is sent unless they all pass. The only state kept between calls is the
 * constant route table.
 */
#include "apps/cli/api/raw_request.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/rest.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/agent/resource_transport.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidClientConfig;
using sdk::zarn::ErrInvalidResourceRequest;
using sdk::zarn::ErrRegisteredAgentResourceRequestDenied;

const std::unordered_map<std::string_view, std::vector<std::string_view>>& requestRoutes() {
  // Built on the first call and shared afterwards. The views point at string literals, so they
  // stay valid for the life of the program.
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> routes = {
      {"/v1/account/link", {"POST"}},
      {"/v1/zarns", {"POST"}},
      {"/v1/me", {"GET"}},
      {"/v1/resources", {"GET", "POST"}},
      {"/v1/resources/{id}", {"GET", "PATCH", "DELETE"}},
      {"/v1/resources/{id}/preview", {"GET", "PATCH"}},
      {"/v1/resources/{id}/preview/uploads", {"POST"}},
      {"/v1/resources/{id}/sharing", {"GET", "PUT"}},
      {"/v1/resources/{id}/sharing/restart", {"POST"}},
      {"/v1/resources/{id}/share", {"POST"}},
      {"/v1/resources/{id}/zarns", {"GET", "POST"}},
      {"/v1/resources/{id}/zarns/{id}", {"PATCH", "DELETE"}},
      {"/v1/resources/{id}/sessions", {"GET", "DELETE"}},
      {"/v1/resources/{id}/sessions/{id}", {"DELETE"}},
  };
  return routes;
}

// The parsed path when it is a canonical /v1/ path: no authority, fragment or escaping of its
// own, and unchanged by cleaning.
std::optional<base::http::URL> canonicalRequestPath(std::string_view path) {
  // The raw text is searched for "#" so that even an empty fragment, as in "/v1/me#", is refused
  // whatever the parser reports.
  if (!path.starts_with("/v1/") || path.find('#') != std::string_view::npos) return std::nullopt;
  auto u = base::http::Parse(path);
  if (!u) return std::nullopt;
  if (!u->Scheme.empty() || !u->Host.empty() || u->User.has_value() || !u->Opaque.empty() || !u->Fragment.empty() ||
      !u->RawFragment.empty() || !u->RawPath.empty() || !u->Path.starts_with("/v1/")) {
    return std::nullopt;
  }
  // A path that cleaning would change is refused, not rewritten, because Request passes on the
  // caller's text: "/v1/resources/../me" must not be judged as "/v1/me".
  if (base::http::CleanPath(u->Path) != u->Path) return std::nullopt;
  return std::move(*u);
}

// The route pattern of a decoded path and the identifiers it replaced.
std::string requestRoutePattern(std::string_view path, std::vector<std::string>& ids) {
  std::vector<std::string> seg;
  for (std::string_view s : base::Split(path, "/")) seg.emplace_back(s);
  // The leading slash makes the first segment empty, so "/v1/resources/r1" splits into "", "v1",
  // "resources", "r1" and the identifier sits at index 3.
  if (seg.size() >= 4 && seg[2] == "resources") {
    ids.push_back(seg[3]);
    seg[3] = "{id}";
    // "/v1/resources/r1/zarns/z9" becomes "/v1/resources/{id}/zarns/{id}" with r1 and z9
    // collected. Other tails, such as "preview/uploads", stay literal and must match the table
    // word for word.
    if (seg.size() == 6 && (seg[4] == "zarns" || seg[4] == "sessions")) {
      ids.push_back(seg[5]);
      seg[5] = "{id}";
    }
  }
  return base::Join(std::span<const std::string>(seg), "/");
}

bool queryCharAllowed(char c) {
  // Leaves printable ASCII without the space. Bytes above 0x7F fail whether char is signed or not:
  // they are either negative or greater than '~'.
  if (c < '!' || c > '~') return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

// The body as one JSON string, each byte outside valid UTF-8 as U+FFFD, "<", ">" and "&" kept.
std::string bodyAsJSONString(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  while (!body.empty()) {
    const base::unicode::Decoded d = base::unicode::DecodeRune(body);
    // A genuine U+FFFD in the body also decodes to kRuneError but is three bytes long, so the size
    // of 1 singles out a bad byte.
    if (d.rune == base::unicode::kRuneError && d.size == 1) {
      text += base::unicode::kReplacement;
    } else {
      text.append(body.substr(0, d.size));
    }
    body.remove_prefix(d.size);
  }
  base::json::Writer w({.escape_html = false});
  w.String(text);
  return w.Finish().value_or("null");
}

// A JSON body is returned byte for byte, keeping its spacing and key order. Plain text such as
// oops comes back as "oops" with the quotes, so callers can embed either result as a JSON value.
std::string responseBody(const std::string& body) {
  if (body.empty()) return "null";
  if (base::unicode::ValidString(body) && base::json::Parse(body).has_value()) return body;
  return bodyAsJSONString(body);
}

}  // namespace

// An empty error means accepted. Methods are compared exactly, so "get" is refused.
base::Error ValidateRequestTarget(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") {
    return base::Errorf("%w: request method must be GET, POST, PUT, PATCH, or DELETE",
                        ErrRegisteredAgentResourceRequestDenied);
  }
  std::optional<base::http::URL> u = canonicalRequestPath(path);
  if (!u) return base::Errorf("%w: request path must be a canonical /v1/ path", ErrRegisteredAgentResourceRequestDenied);

  std::vector<std::string> ids;
  const std::string pattern = requestRoutePattern(u->Path, ids);
  const auto route = requestRoutes().find(pattern);
  // An unknown path and a known path with the wrong method, such as PUT /v1/me, get the same
  // refusal.
  if (route == requestRoutes().end() || std::find(route->second.begin(), route->second.end(), method) == route->second.end()) {
    return base::Errorf("%w: %s %s is not a registered-device route", ErrRegisteredAgentResourceRequestDenied, method,
                        u->Path);
  }
  // The pattern lookup accepts anything in an "{id}" place, so "/v1/resources/a.b" gets this far
  // and is stopped here.
  for (const std::string& id : ids) {
    if (!sdk::zarn::validResourceToken(id)) {
      return base::Errorf("%w: request path identifiers must be letters, digits, hyphens or underscores",
                          ErrRegisteredAgentResourceRequestDenied);
    }
  }
  // ForceQuery catches a bare trailing "?", which leaves RawQuery empty but is still a query.
  if (!u->RawQuery.empty() || u->ForceQuery) {
    if (method != "GET" || (pattern != "/v1/resources" && pattern != "/v1/resources/{id}/zarns")) {
      return base::Errorf("%w: queries are allowed only for GET /v1/resources and GET /v1/resources/{id}/zarns",
                          ErrRegisteredAgentResourceRequestDenied);
    }
    for (char c : u->RawQuery) {
      if (!queryCharAllowed(c)) {
        return base::Errorf("%w: request query must be URL-encoded", ErrRegisteredAgentResourceRequestDenied);
      }
    }
  }
  return {};
}

base::Error ValidateRequestIdempotencyKey(std::string_view key) {
  if (key.empty()) return {};
  // Both bounds are inclusive: 32 and 256 characters pass, 31 and 257 do not.
  if (key.size() < kRequestIdempotencyKeyMin || key.size() > kRequestIdempotencyKeyMax || !sdk::zarn::validResourceToken(key)) {
    return base::Errorf("%w: idempotency key must be %d-%d letters, digits, hyphens or underscores",
                        ErrInvalidResourceRequest, kRequestIdempotencyKeyMin, kRequestIdempotencyKeyMax);
  }
  return {};
}

base::Result<RequestResponse> Request(const base::Context& ctx, Client& c, std::string_view method,
                                      std::string_view path, std::string_view body, std::string_view idempotencyKey) {
  const auto* registered = dynamic_cast<const registeredClient*>(&c);
  if (registered == nullptr) {
    return std::unexpected(base::Errorf("%w: request requires a registered device", ErrInvalidClientConfig));
  }
  // Being a registeredClient is not enough: the wrapped client must also have its registeredDoer
  // set, or the request could not go out through the device's transport.
  const auto* inner = dynamic_cast<const client*>(registered->inner().get());
  if (inner == nullptr || !inner->rest().registeredDoer) {
    return std::unexpected(base::Errorf("%w: registered transport is unavailable", ErrInvalidClientConfig));
  }
  if (base::Error err = ValidateRequestTarget(method, path)) return std::unexpected(err);
  if (base::Error err = ValidateRequestIdempotencyKey(idempotencyKey)) return std::unexpected(err);
  if (!idempotencyKey.empty() && method == "GET") {
    return std::unexpected(base::Errorf("%w: idempotency keys apply only to mutations", ErrInvalidResourceRequest));
  }
  // Size is tested first, so an oversized body is never parsed. Exactly 1048576 bytes is still
  // accepted.
  if (body.size() > kRequestBodyLimit || (!body.empty() && !base::json::Parse(body).has_value())) {
    return std::unexpected(
        base::Errorf("%w: request body must be JSON of at most %d MiB", ErrInvalidResourceRequest, 1));
  }
  // Runs after the JSON check, so a GET with a malformed body reports the JSON error, not this
  // one.
  if (!body.empty() && (method == "GET" || method == "DELETE")) {
    return std::unexpected(
        base::Errorf("%w: GET and DELETE requests must not include a body", ErrInvalidResourceRequest));
  }

  base::http::Header extra;
  if (!idempotencyKey.empty()) extra.Set("Idempotency-Key", std::string(idempotencyKey));
  auto reply = doRESTRequest(inner->rest(), ctx, method, path, restBody::Raw(std::string(body)),
                             idempotencyKey.empty() ? nullptr : &extra, false);
  // Only a call that yields no reply ends here; a 404 answer goes on and fills Status like a 200.
  if (!reply) return std::unexpected(reply.error());

  RequestResponse out;
  out.Status = reply->status;
  for (std::string_view name : {"content-type", "retry-after", "x-request-id"}) {
    std::string value = reply->header.Get(name);
    if (!value.empty()) out.Headers.emplace(name, std::move(value));
  }
  out.Body = responseBody(reply->body);
  return out;
}

}  // namespace cli::api
