// The stand-in's REST side: a route table of method and path patterns, the requests and answers
// its handlers see, and the one in-memory store that every resource family keeps its state in.
//
// A resource family is one file (items_routes.cpp, ...) with a Register...Routes function that
// adds its patterns; families.cpp calls each. A handler returns an ordinary Answer and the server
// frames it; fault switches (faults.h) act before any handler runs.
//
//   void RegisterWidgetRoutes(Router& r) {
//     r.Handle("GET /v1/widgets/{id}", "read a widget", [](const RestRequest& req, Backend& b) {
//       std::lock_guard lock(b.store.mu);
//       auto& widgets = b.store.Section<Widgets>();
//       ...
//       return DataAnswer(200, [&](base::json::Writer& w) { ... });
//     });
//   }
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "standin/faults.h"

namespace standin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Content;        // content.h
class ResourceStore;  // resources.h
class Issuer;         // issuer.h
struct Resource;      // resources.h

// A request as a handler sees it.
struct RestRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  HeaderList headers;
  std::string body;
  std::string request_id;                                  // "req_000001", also in X-Request-Id
  std::map<std::string, std::string, std::less<>> params;  // what the pattern's wildcards matched

  // The first field of that name (any case), or "".
  std::string Header(std::string_view name) const;
  // The wildcard's value, or "".
  std::string Param(std::string_view name) const;
  // The first query parameter of that name, as sent, or "".
  std::string Query(std::string_view key) const;
};

// An ordinary answer; the server adds the framing, the request id and the length.
struct Answer {
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body instead: written from the shared bytes without a copy of them.
  std::shared_ptr<const Content> content = nullptr;
};

// A JSON body as given.
Answer JSONAnswer(int status, std::string body);
// {"data": ...} with what write writes as the value.
Answer DataAnswer(int status, const std::function<void(base::json::Writer&)>& write);
// A problem document: {"error":{"code","title","detail"},"request_id",...,"meta":{"request_id"}}.
Answer ProblemAnswer(int status, std::string_view code, std::string_view title,
                     std::string_view detail, const RestRequest& req);
// 204 with no body.
Answer NoContentAnswer();
// Any other body with its content type.
Answer TextAnswer(int status, std::string content_type, std::string body);

// The in-memory state of every family. A family keeps its own record type as a section, made on
// first use; handlers hold mu while they read or change any section.
class Store {
 public:
  std::mutex mu;

  template <class T>
  T& Section() {
    std::lock_guard lock(sections_mu_);
    auto& slot = sections_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex sections_mu_;
  std::map<std::type_index, std::shared_ptr<void>> sections_;
};

// What handlers may use besides the request.
struct Backend {
  Store store;
  FaultSet faults;
  // Device credentials that registered agents committed with the agent platform's cells, by
  // agent id; each is accepted as a bearer like the device key.
  // A credential of an agent with an owner answers /v1/me as a device of that owner.
  void AddDeviceBearer(const std::string& agentID, const std::string& credential, const std::string& owner = "");
  bool DeviceBearer(const RestRequest& req) const;
  // The owner of the agent whose device credential the request carries; empty when none.
  std::string DeviceBearerOwner(const RestRequest& req) const;
  mutable std::mutex device_bearers_mu;
  std::map<std::string, std::string> device_bearers;
  std::map<std::string, std::string> device_bearer_owners;  // by agent id
  // Told of every enrolment key POST /v1/api-keys mints: the key, its id, the key kind a hub
  // reports for it ("bootstrap" for an agent key, "connector_bootstrap" for a Connector key) and
  // the account owner it acts for. Set before the server serves.
  std::function<void(const std::string& key, const std::string& keyID, const std::string& keyKind,
                      const std::string& owner)>
      on_enrollment_key;
  std::string api_key;
  std::string admin_token;
  std::string account_token;  // links an account (account.h)
  std::string device_key;     // the registered device's key, a second bearer
  std::string base_url;
  // The protected resources and the issuer that signs their links, made by the server and shared
  // with the rest of the service (service.h).
  std::shared_ptr<ResourceStore> resources;
  std::shared_ptr<const Issuer> issuer;
  // Mints a fresh link to a resource that lives for ttl: by default one issued for the API's own
  // relay, with no cell; the whole service names its cell and content origin instead.
  std::function<base::Result<std::string>(const Resource& r, base::Duration ttl)> mint_link;
  // The time the handlers stamp and compare records with: the server's (ServerOptions::clock).
  base::Clock* clock = &base::RealClock();

  // Whether the request carries "Authorization: Bearer" with the API key, the device key or the
  // account token a sign-in gives.
  bool Authorized(const RestRequest& req) const;
};

using Handler = std::function<Answer(const RestRequest& req, Backend& backend)>;

// Routes by method and path pattern, as base::http::ServeMux writes them: "GET /v1/items/{id}",
// "/relay/{rest...}" (any method). Segments match literally or as a {name} wildcard; a final
// {name...} takes the rest of the path. Of the patterns that match, the one with the most literal
// segments wins. Thread-safe: routes may be added while requests are served.
class Router {
 public:
  // A malformed pattern, or one registered twice, is an error. Routes below /v1/ need the
  // bearer (Backend::Authorized) unless they are open.
  enum class Access { kBearer, kOpen };
  base::Error Handle(std::string_view pattern, std::string description, Handler handler,
                     Access access = Access::kBearer);
  // The answer of the route for req (its params filled), 405 with "Allow" when only the method
  // is wrong, 401 for a /v1 path without the bearer, or nullopt when no pattern matches the path.
  std::optional<Answer> Serve(RestRequest& req, Backend& backend) const;

  struct Entry {
    std::string pattern;
    std::string description;
  };
  // Every route in registration order, for the program's help.
  std::vector<Entry> Routes() const;

 private:
  struct Route;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Route>> routes_;
};

}  // namespace standin
