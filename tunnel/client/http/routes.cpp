/*
 * Binds the controller's methods to URL patterns and turns what they return into HTTP responses. A
 * controller method is wrapped first in the result writer, then in the request logger, then in
 * authentication, so a request passes these in the reverse order. One controller is shared by the
 * route closures, which keep it alive after registration ends. Registration stops at the first
 * error and returns it, leaving earlier patterns on the router.
 */
#include "tunnel/client/http/routes.h"

#include "base/json.h"
#include "base/unicode.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/http.h"

namespace tunnel::client::http {

namespace bhttp = base::http;

namespace {

class apiHandler final : public bhttp::Handler {
 public:
  explicit apiHandler(APIHandler h) : h_(std::move(h)) {}

  // Each branch keeps the order header, status, body, which is the order they take on the wire.
  void ServeHTTP(bhttp::ResponseWriter& w, bhttp::Request& r) override {
    util::http::Context ctx = util::http::NewContext(w, r);
    base::Result<APIValue> res = h_(ctx);
    if (!res) {
      const base::Error& err = res.error();
      util::log::Warnf("http response [%s]: error: %v", r.URL.Path, err);
      int code = bhttp::kStatusInternalServerError;
      // The cast looks at the outermost error and does not unwrap: a 409 wrapped by Errorf("outer:
      // %w", ...) is answered with 500.
      if (const auto* e = dynamic_cast<const util::http::Error*>(err.Value())) code = e->Code;
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(code);
      (void)w.Write(util::jsonx::Marshal(util::http::GeneralResponse{.Code = code, .Msg = err.Message()}) + "\n");
      return;
    }
    switch (res->form) {
      case APIValue::Form::kBytes:
      case APIValue::Form::kText:
        // The data decides the content type, not the form: text that is not valid UTF-8 also goes
        // out as application/octet-stream.
        w.Header().Set("Content-Type", base::unicode::ValidString(res->data) ? "text/plain; charset=utf-8"
                                                                             : "application/octet-stream");
        w.WriteHeader(bhttp::kStatusOK);
        (void)w.Write(res->data);
        return;
      case APIValue::Form::kJSON:
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(bhttp::kStatusOK);
        (void)w.Write(res->data + "\n");
        return;
      case APIValue::Form::kNone:
        w.WriteHeader(bhttp::kStatusOK);
        return;
    }
  }

 private:
  APIHandler h_;
};

// Hands on a copy of the request with prefix taken off its path; 404 for a path without it.
class stripPrefix final : public bhttp::Handler {
 public:
  stripPrefix(std::string prefix, std::shared_ptr<bhttp::Handler> next)
      : prefix_(std::move(prefix)), next_(std::move(next)) {}

  void ServeHTTP(bhttp::ResponseWriter& w, bhttp::Request& r) override {
    // RawPath is tested only when it is set. If it is, both spellings must carry the prefix,
    // because both are cut by the same length below.
    if (!r.URL.Path.starts_with(prefix_) || (!r.URL.RawPath.empty() && !r.URL.RawPath.starts_with(prefix_))) {
      return bhttp::NotFound(w, r);
    }
    // The copy leaves r intact for the wrappers outside, such as the request logger. With prefix
    // "/static/", the path "/static/app.js" becomes "app.js" for the next handler.
    bhttp::Request r2 = r;
    r2.URL.Path = r.URL.Path.substr(prefix_.size());
    if (!r.URL.RawPath.empty()) r2.URL.RawPath = r.URL.RawPath.substr(prefix_.size());
    next_->ServeHTTP(w, r2);
  }

 private:
  std::string prefix_;
  std::shared_ptr<bhttp::Handler> next_;
};

}  // namespace

std::shared_ptr<bhttp::Handler> MakeHTTPHandlerFunc(APIHandler handler) {
  return std::make_shared<apiHandler>(std::move(handler));
}

base::Error RegisterRouteHandlers(const util::http::RouterRegisterHelper& helper, configmgmt::ConfigManager& manager,
                                  std::string serverAddr) {
  auto c = std::make_shared<Controller>(std::move(serverAddr), manager);
  bhttp::ServeMux& router = *helper.Router;

  // The pattern names no method, so a DELETE is answered with 200 as well.
  if (base::Error err = router.HandleFunc("/healthz", [](bhttp::ResponseWriter& w, bhttp::Request&) {
        w.WriteHeader(bhttp::kStatusOK);
      })) {
    return err;
  }

  // Authentication first, so that a refused request is not logged.
  auto api = [&](std::string_view pattern, std::shared_ptr<bhttp::Handler> h) {
    return router.Handle(pattern, helper.AuthMiddleware->Middleware(util::http::NewRequestLogger(std::move(h))));
  };
  using Method = base::Result<APIValue> (Controller::*)(util::http::Context&);
  auto route = [&](std::string_view pattern, Method m) {
    // The closure holds its own shared pointer to the controller and the member to call on it, so
    // it stays usable after this function returns.
    return api(pattern, MakeHTTPHandlerFunc([c, m](util::http::Context& ctx) { return ((*c).*m)(ctx); }));
  };

  struct Route {
    std::string_view pattern;
    Method method;
  };
  // With the method in the pattern, the router itself answers a wrong one: POST /api/reload gives
  // 405 without reaching the wrappers.
  static constexpr Route kRoutes[] = {
      {"GET /api/reload", &Controller::Reload},
      {"POST /api/stop", &Controller::Stop},
      {"GET /api/status", &Controller::Status},
      {"GET /api/config", &Controller::GetConfig},
      {"PUT /api/config", &Controller::PutConfig},
      {"GET /api/proxy/{name}/config", &Controller::GetProxyConfig},
      {"GET /api/visitor/{name}/config", &Controller::GetVisitorConfig},
  };
  static constexpr Route kStoreRoutes[] = {
      {"GET /api/store/proxies", &Controller::ListStoreProxies},
      {"POST /api/store/proxies", &Controller::CreateStoreProxy},
      {"GET /api/store/proxies/{name}", &Controller::GetStoreProxy},
      {"PUT /api/store/proxies/{name}", &Controller::UpdateStoreProxy},
      {"DELETE /api/store/proxies/{name}", &Controller::DeleteStoreProxy},
      {"GET /api/store/visitors", &Controller::ListStoreVisitors},
      {"POST /api/store/visitors", &Controller::CreateStoreVisitor},
      {"GET /api/store/visitors/{name}", &Controller::GetStoreVisitor},
      {"PUT /api/store/visitors/{name}", &Controller::UpdateStoreVisitor},
      {"DELETE /api/store/visitors/{name}", &Controller::DeleteStoreVisitor},
  };
  for (const Route& r : kRoutes) {
    if (base::Error err = route(r.pattern, r.method)) return err;
  }
  // The manager is asked once, at registration. Without a store these patterns do not exist, and
  // requests for them get the router's 404.
  if (manager.StoreEnabled()) {
    for (const Route& r : kStoreRoutes) {
      if (base::Error err = route(r.pattern, r.method)) return err;
    }
  }

  // One file server serves both patterns. The icon needs no prefix cut, as its path already names
  // a file at the root of the assets.
  auto files = bhttp::FileServer(helper.AssetsFS);
  if (base::Error err = api("GET /favicon.ico", files)) return err;
  // The prefix is cut inside the gzip wrapper, so compression applies to what the file server
  // writes.
  if (base::Error err = api("GET /static/",
                            util::net::MakeHTTPGzipHandler(std::make_shared<stripPrefix>("/static/", files)))) {
    return err;
  }
  // The {$} restricts the pattern to "/" itself; a plain "/" would catch every path that no other
  // pattern claims and turn its 404 into a redirect.
  return api("/{$}", bhttp::MakeHandler([](bhttp::ResponseWriter& w, bhttp::Request&) {
               w.Header().Set("Location", "/static/");
               w.WriteHeader(bhttp::kStatusMovedPermanently);
             }));
}

}  // namespace tunnel::client::http
