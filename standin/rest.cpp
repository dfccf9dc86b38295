/*
 * Routes REST requests to handlers by method and path pattern, checks their bearer, and builds the
 * answers handlers return. Router::Handle parses a pattern into a Route and appends it to the
 * table; Router::Serve matches a request against a copy of that table, picks the best route,
 * checks the bearer, fills in the wildcard values and runs the handler. The table and the device
 * credentials each have their own mutex. The table's mutex is not held while a handler runs.
 */
#include "standin/rest.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/strings.h"
#include "standin/account.h"

namespace standin {

// A missing field and an empty one both give "", so a caller cannot tell them apart.
std::string RestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::string RestRequest::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Nothing is percent-decoded, and the first match wins: for "x=1&x=2" the key x gives "1".
std::string RestRequest::Query(std::string_view key) const {
  for (auto part : base::Split(query, "&")) {
    auto kv = base::Cut(part, "=");
    if (kv.before == key) return std::string(kv.after);
  }
  return "";
}

Answer JSONAnswer(int status, std::string body) {
  return Answer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// write must produce exactly one JSON value, since the key is already written when it runs. If the
// writer reports an error, the body becomes "{}" while the status stays as given.
Answer DataAnswer(int status, const std::function<void(base::json::Writer&)>& write) {
  base::json::Writer w;
  w.BeginObject().Key("data");
  write(w);
  w.EndObject();
  return JSONAnswer(status, w.Finish().value_or("{}"));
}

Answer ProblemAnswer(int status, std::string_view code, std::string_view title, std::string_view detail,
                     const RestRequest& req) {
  return Answer{status, {{"Content-Type", "application/problem+json"}}, ProblemBody(code, title, detail, req.request_id)};
}

Answer NoContentAnswer() { return Answer{204, {}, ""}; }

// An empty content_type leaves the header out instead of sending it blank.
Answer TextAnswer(int status, std::string content_type, std::string body) {
  Answer a{status, {}, std::move(body)};
  if (!content_type.empty()) a.headers.emplace_back("Content-Type", std::move(content_type));
  return a;
}

// The scheme is matched exactly, including its case. A missing header reads as "", which cannot
// equal a string that starts with "Bearer ". Credentials added by AddDeviceBearer are not covered
// here; Serve asks DeviceBearer for those separately.
bool Backend::Authorized(const RestRequest& req) const {
  const std::string auth = req.Header("Authorization");
  // Both compared, so that the time taken does not tell which one was close.
  const bool account = base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf("Bearer " + api_key));
  const bool device = base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf("Bearer " + device_key));
  const bool signedIn = base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf("Bearer " + account_token));
  return account || device || signedIn;
}

// One parsed pattern. "GET /v1/items/{id}" has the method GET, the segments v1, items and {id},
// two literals and an empty rest. Handle fills it in before publishing it as const, so Serve can
// read it without the lock.
struct Router::Route {
  std::string pattern;
  std::string description;
  std::string method;                  // "" for any
  std::vector<std::string> segments;   // "{name}" for a wildcard
  std::string rest;                    // the name of a final {name...}, or ""
  int literals = 0;
  bool open = false;
  Handler handler;

  // The path with every wildcard's name left out: two routes of one shape clash.
  std::string Shape() const {
    // "/v1/items/{id}" and "/v1/items/{key}" both give "/v1/items/{}", which is how Handle finds
    // the clash.
    std::string out;
    for (const auto& s : segments) out += "/" + (s.starts_with('{') ? std::string("{}") : s);
    return rest.empty() ? out : out + "/{...}";
  }

  // params is written only on a full match, so a failed attempt leaves it as it was.
  bool Match(const std::vector<std::string_view>& path, std::map<std::string, std::string, std::less<>>* params) const {
    // Without a final {name...} the segment counts must be equal. With one, the path may be longer
    // or may stop right before it: "/relay/{rest...}" also matches "/relay", with rest empty.
    if (rest.empty() ? path.size() != segments.size() : path.size() < segments.size()) return false;
    std::map<std::string, std::string, std::less<>> got;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& s = segments[i];
      if (s.starts_with('{')) {
        // A wildcard needs some text, so "/v1/items/" does not match "/v1/items/{id}".
        if (path[i].empty()) return false;
        got[s.substr(1, s.size() - 2)] = std::string(path[i]);
      } else if (s != path[i]) {
        return false;
      }
    }
    if (!rest.empty()) {
      std::string tail;
      // Slashes go only between the parts: "/relay/a/b" gives "a/b".
      for (size_t i = segments.size(); i < path.size(); ++i) tail += (i > segments.size() ? "/" : "") + std::string(path[i]);
      got[rest] = tail;
    }
    *params = std::move(got);
    return true;
  }
};

namespace {

// "/v1/items/" -> {"v1", "items", ""}.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (auto s : base::Split(path, "/")) out.push_back(s);
  return out;
}

bool validName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// The route is added as the last step, so any error leaves the table unchanged.
base::Error Router::Handle(std::string_view pattern, std::string description, Handler handler, Access access) {
  auto r = std::make_shared<Route>();
  r->open = access == Access::kOpen;
  r->pattern = std::string(pattern);
  r->description = std::move(description);
  r->handler = std::move(handler);
  std::string_view path = pattern;
  // Without a space the whole pattern is the path, and the empty method matches any request
  // method.
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    r->method = std::string(pattern.substr(0, sp));
    path = base::TrimSpace(pattern.substr(sp + 1));
  }
  if (!path.starts_with('/')) return base::Errorf("standin: route %q: the path must start with /", pattern);
  std::vector<std::string_view> parts = splitPath(path);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    // {name...} counts as a tail only in last place. Elsewhere it falls to the next branch, where
    // validName refuses its dots.
    if (s.starts_with('{') && s.ends_with("...}") && i + 1 == parts.size()) {
      std::string_view name = s.substr(1, s.size() - 5);
      if (!validName(name)) return base::Errorf("standin: route %q: bad wildcard %q", pattern, s);
      r->rest = std::string(name);
    } else if (s.starts_with('{')) {
      std::string_view name = s.size() >= 2 && s.ends_with('}') ? s.substr(1, s.size() - 2) : "";
      if (!validName(name)) return base::Errorf("standin: route %q: bad wildcard %q", pattern, s);
      r->segments.emplace_back(s);
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) return base::Errorf("standin: route %q: bad segment %q", pattern, s);
      r->segments.emplace_back(s);
      ++r->literals;
    }
  }
  std::lock_guard lock(mu_);
  for (const auto& other : routes_) {
    // The method is part of the clash test, so "GET /a/{x}" and "/a/{x}" may both be registered.
    // They have equal literals, and for a GET the one registered first wins.
    if (other->method == r->method && other->Shape() == r->Shape()) {
      return base::Errorf("standin: route %q is already registered", pattern);
    }
  }
  routes_.push_back(std::move(r));
  return {};
}

std::optional<Answer> Router::Serve(RestRequest& req, Backend& backend) const {
  std::vector<std::shared_ptr<const Route>> routes;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointers keeps each route alive for this call, including the one best
    // points to, and lets the handler run without the lock.
    routes = routes_;
  }
  const std::vector<std::string_view> path = splitPath(req.path);
  const Route* best = nullptr;
  std::map<std::string, std::string, std::less<>> best_params;
  std::vector<std::string> allowed;
  for (const auto& r : routes) {
    std::map<std::string, std::string, std::less<>> params;
    if (!r->Match(path, &params)) continue;
    // A route with the wrong method is noted only for the Allow header. A less specific route with
    // the right method can still serve the request.
    if (!r->method.empty() && r->method != req.method) {
      allowed.push_back(r->method);
      continue;
    }
    // The strict comparison leaves ties to the earlier route. For "/v1/items/export" a pattern
    // spelling it out has three literals and beats "/v1/items/{id}" with two.
    if (best == nullptr || r->literals > best->literals) {
      best = r.get();
      best_params = std::move(params);
    }
  }
  // An unmatched path or wrong method below /v1/ needs the bearer as well, so a caller without one
  // gets 401 rather than learning which routes exist. Outside /v1/ the route's access setting has
  // no effect here.
  const bool needsBearer = req.path.starts_with("/v1/") && (best == nullptr || !best->open);
  if (needsBearer && !backend.Authorized(req) && !backend.DeviceBearer(req)) {
    return ProblemAnswer(401, "unauthorized", "Unauthorized", "missing or invalid bearer token", req);
  }
  if (best != nullptr) {
    req.params = std::move(best_params);
    return best->handler(req, backend);
  }
  if (allowed.empty()) return std::nullopt;
  // unique drops only adjacent repeats, so the sort must come first: GET, DELETE, GET becomes
  // "DELETE, GET".
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  Answer a = ProblemAnswer(405, "method_not_allowed", "Method Not Allowed", req.method, req);
  a.headers.emplace_back("Allow", base::Join(allowed, ", "));
  return a;
}

std::vector<Router::Entry> Router::Routes() const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& r : routes_) out.push_back({r->pattern, r->description});
  return out;
}

// Adding an agent again replaces its credential. An empty owner also erases the earlier one, so no
// stale owner stays behind.
void Backend::AddDeviceBearer(const std::string& agentID, const std::string& credential, const std::string& owner) {
  std::lock_guard lock(device_bearers_mu);
  device_bearers[agentID] = credential;
  if (owner.empty()) {
    device_bearer_owners.erase(agentID);
  } else {
    device_bearer_owners[agentID] = owner;
  }
}

std::string Backend::DeviceBearerOwner(const RestRequest& req) const {
  const std::string auth = req.Header("Authorization");
  std::lock_guard lock(device_bearers_mu);
  // The loop does not stop at a match. If agents share a credential, the last one in agent id
  // order that has an owner decides. An empty result can mean no match or a match without an
  // owner.
  std::string owner;
  for (const auto& [agent, credential] : device_bearers) {
    if (!base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf("Bearer " + credential))) continue;
    if (auto it = device_bearer_owners.find(agent); it != device_bearer_owners.end()) owner = it->second;
  }
  return owner;
}

bool Backend::DeviceBearer(const RestRequest& req) const {
  const std::string auth = req.Header("Authorization");
  std::lock_guard lock(device_bearers_mu);
  bool found = false;
  for (const auto& [agent, credential] : device_bearers) {
    // The |= compares against every credential even after a match, so the number of comparisons
    // does not depend on which one matched.
    found |= base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf("Bearer " + credential));
  }
  return found;
}

}  // namespace standin
