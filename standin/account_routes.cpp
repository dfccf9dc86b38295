// The account family: the routes of AccountRoutes (account.h) in the table.
#include <mutex>

#include "base/crypto.h"

#include "standin/account.h"
#include "standin/families.h"

namespace standin {

namespace {

// The account's routes, made with the server's account token on first use.
AccountRoutes& accountRoutes(Backend& b) {
  // The state is a type local to this function, so the routes and the flag guarding their creation
  // share one section of the store that no other code can name.
  struct State {
    std::once_flag once;
    std::unique_ptr<AccountRoutes> routes;
  };
  State& s = b.store.Section<State>();
  // Concurrent first requests build one AccountRoutes and the others wait for it. If the
  // construction throws, the flag stays unset and the next request tries again.
  std::call_once(s.once, [&] {
    s.routes = std::make_unique<AccountRoutes>(b.account_token, *b.clock);
    // The hook keeps a reference to the backend, so the backend must outlive the routes. It looks
    // at on_enrollment_key at each mint, so a callback set after the routes were made is still
    // called.
    s.routes->OnMint([&b](const std::string& key, const std::string& keyID, const std::string& target) {
      if (b.on_enrollment_key) {
        // Only the target "connector" becomes "connector_bootstrap"; "agent" or anything else
        // becomes "bootstrap". The owner reported is the fixed account owner, whoever the request
        // acts for.
        b.on_enrollment_key(key, keyID, target == "connector" ? "connector_bootstrap" : "bootstrap",
                            std::string(kAccountOwnerID));
      }
    });
  });
  return *s.routes;
}

// The answer comes by value so its body and headers can be moved. Its headers are appended to
// those TextAnswer has already set.
Answer fromRouteAnswer(Server::RouteAnswer a) {
  Answer out = TextAnswer(a.status, std::move(a.content_type), std::move(a.body));
  for (auto& h : a.headers) out.headers.push_back(std::move(h));
  return out;
}

// Which credential authorised the request (Backend::Authorized let it through).
AccountRoutes::Bearer bearerOf(const RestRequest& req, const Backend& b) {
  const std::string auth = req.Header("Authorization");
  if (base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf("Bearer " + b.device_key))) {
    return AccountRoutes::Bearer::kDeviceKey;
  }
  if (base::ConstantTimeEqual(base::BytesOf(auth), base::BytesOf("Bearer " + b.account_token))) {
    return AccountRoutes::Bearer::kAccountToken;
  }
  // No match is not a refusal, because authorisation has already happened. An enrolled device's
  // own credential also ends up here, and serveAccount corrects it afterwards.
  return AccountRoutes::Bearer::kAPIKey;
}

Answer serveAccount(const RestRequest& req, Backend& b) {
  AccountView view;
  {
    // Copying the view lets the route run without the store's mutex, and lets the owner be
    // replaced below for this request alone.
    std::lock_guard lock(b.store.mu);
    view = b.store.Section<AccountView>();
  }
  AccountRoutes::Bearer bearer = bearerOf(req, b);
  // An enrolled device's own credential acts for the owner it enrolled under.
  if (std::string owner = b.DeviceBearerOwner(req); !owner.empty()) {
    view.device_owner = std::move(owner);
    bearer = AccountRoutes::Bearer::kDeviceKey;
  }
  std::optional<Server::RouteAnswer> a = accountRoutes(b).Serve(SeenRequest{req.method, req.target, req.headers, req.body},
                                                                req.path, req.request_id, bearer, view);
  if (!a) return ProblemAnswer(404, "not_found", "Not Found", "no such route", req);
  return fromRouteAnswer(std::move(*a));
}

// Nothing is classified here, since the route is open to callers without a bearer. The base URL
// goes along because the settings name the server itself.
Answer serveOpen(const RestRequest& req, Backend& b) {
  std::optional<Server::RouteAnswer> a = accountRoutes(b).ServeOpen(
      SeenRequest{req.method, req.target, req.headers, req.body}, req.path, b.base_url, req.request_id);
  if (!a) return ProblemAnswer(404, "not_found", "Not Found", "no such route", req);
  return fromRouteAnswer(std::move(*a));
}

}  // namespace

// The bearer routes share one handler, and AccountRoutes::Serve tells them apart by path. A path
// added here but unknown to Serve would answer 404.
void RegisterAccountRoutes(Router& r) {
  (void)r.Handle("/v1/me", "GET: the account behind the API key", serveAccount);
  (void)r.Handle("/v1/account/link", "POST {\"account_token\"}: links the account", serveAccount);
  (void)r.Handle("/v1/account/owners", "GET: the owners the key may act for", serveAccount);
  (void)r.Handle("/v1/account/auth", "GET: the sign-in settings (no bearer needed)", serveOpen, Router::Access::kOpen);
  (void)r.Handle("/v1/api-keys", "POST: mints an enrolment key (\"Idempotency-Key\" required)", serveAccount);
}

}  // namespace standin
