/*
 * Answers admin API requests by passing them to the configuration manager and turning its results
 * into text, JSON or HTTP errors. Proxies and visitors share one set of handler templates; a small
 * kind struct tells each template which manager calls, definition type and wording to use. Written
 * definitions pass through reading, parsing, validation and conversion before the manager sees
 * them, and records coming back are converted to definitions for the answer. The controller keeps
 * no state of its own beyond the server address and a reference to the manager.
 */
#include "tunnel/client/http/controller.h"

#include <algorithm>

#include "base/net/addr.h"
#include "base/net/io.h"
#include "base/sync.h"
#include "tunnel/client/http/model.h"

namespace tunnel::client::http {

namespace {

using util::http::NewError;

constexpr base::Duration kStopGrace = base::kMillisecond * 100;

base::Error badRequest(std::string message) { return NewError(base::http::kStatusBadRequest, std::move(message)); }

// A request without a body reads as an empty string, not as an error, so callers that need content
// must check for it themselves. Both callers turn a read error into a 400.
base::Result<std::string> readBody(base::http::Request& r, size_t cap) {
  if (!r.Body) return std::string();
  return base::net::ReadAll(*r.Body, cap);
}

// Go's strconv.ParseBool, with anything unreadable counting as false.
bool parseBool(std::string_view s) {
  // The match is exact: "True" and "T" count as true, while "tRUE" and "yes" count as false.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// What differs between the proxy and the visitor store handlers.
struct proxyKind {
  using Ptr = configmgmt::ProxyPtr;
  using Definition = ProxyDefinition;
  using ListResp = ProxyListResp;
  // Goes into the error messages, as in "proxy name is required".
  static constexpr std::string_view kWhat = "proxy";
  static auto FromConfigurer(const Ptr& p) { return ProxyDefinitionFromConfigurer(p); }
  static auto List(configmgmt::ConfigManager& m) { return m.ListStoreProxies(); }
  static auto Get(configmgmt::ConfigManager& m, std::string_view n) { return m.GetStoreProxy(n); }
  static auto Create(configmgmt::ConfigManager& m, Ptr p) { return m.CreateStoreProxy(std::move(p)); }
  static auto Update(configmgmt::ConfigManager& m, std::string_view n, Ptr p) {
    return m.UpdateStoreProxy(n, std::move(p));
  }
  static auto Delete(configmgmt::ConfigManager& m, std::string_view n) { return m.DeleteStoreProxy(n); }
  // Unlike Get, which returns a result with an error, this yields something that is tested for
  // null, so runningConfig has to make its own 404.
  static auto Running(configmgmt::ConfigManager& m, std::string_view n) { return m.GetProxyConfig(n); }
  static void SetList(ListResp& r, std::vector<Definition> d) { r.Proxies = std::move(d); }
};

// Must offer the same member names as proxyKind, since the templates below look them up through K
// at compile time. A new operation therefore needs an entry in both structs.
struct visitorKind {
  using Ptr = configmgmt::VisitorPtr;
  using Definition = VisitorDefinition;
  using ListResp = VisitorListResp;
  static constexpr std::string_view kWhat = "visitor";
  static auto FromConfigurer(const Ptr& p) { return VisitorDefinitionFromConfigurer(p); }
  static auto List(configmgmt::ConfigManager& m) { return m.ListStoreVisitors(); }
  static auto Get(configmgmt::ConfigManager& m, std::string_view n) { return m.GetStoreVisitor(n); }
  static auto Create(configmgmt::ConfigManager& m, Ptr p) { return m.CreateStoreVisitor(std::move(p)); }
  static auto Update(configmgmt::ConfigManager& m, std::string_view n, Ptr p) {
    return m.UpdateStoreVisitor(n, std::move(p));
  }
  static auto Delete(configmgmt::ConfigManager& m, std::string_view n) { return m.DeleteStoreVisitor(n); }
  static auto Running(configmgmt::ConfigManager& m, std::string_view n) { return m.GetVisitorConfig(n); }
  static void SetList(ListResp& r, std::vector<Definition> d) { r.Visitors = std::move(d); }
};

// Takes the name from the route variable and rejects an empty one with 400 before the manager is
// asked.
template <class K>
base::Result<std::string> requiredName(util::http::Context& ctx) {
  std::string name = ctx.Var("name");
  if (name.empty()) return std::unexpected(badRequest(base::Sprintf("%s name is required", K::kWhat)));
  return name;
}

// A record that cannot be converted gives 500 rather than 400, because it came from the manager
// and not from the client's body.
template <class K>
base::Result<APIValue> definitionOf(const typename K::Ptr& p) {
  auto def = K::FromConfigurer(p);
  if (!def) return std::unexpected(NewError(base::http::kStatusInternalServerError, def.error().Message()));
  return APIValue::JSON(*def);
}

// Looks the name up through Running rather than through the store calls, so the answer does not
// depend on the store's error kinds.
template <class K>
base::Result<APIValue> runningConfig(configmgmt::ConfigManager& m, util::http::Context& ctx) {
  auto name = requiredName<K>(ctx);
  if (!name) return std::unexpected(name.error());
  auto p = K::Running(m, *name);
  if (!p) return std::unexpected(NewError(base::http::kStatusNotFound, base::Sprintf("%s %q not found", K::kWhat, *name)));
  return definitionOf<K>(p);
}

// One record that cannot be converted fails the whole list; no partial list is returned.
template <class K>
base::Result<APIValue> listStore(configmgmt::ConfigManager& m) {
  auto all = K::List(m);
  if (!all) return std::unexpected(toHTTPError(all.error()));
  std::vector<typename K::Definition> defs;
  defs.reserve(all->size());
  for (const auto& p : *all) {
    auto def = K::FromConfigurer(p);
    if (!def) return std::unexpected(NewError(base::http::kStatusInternalServerError, def.error().Message()));
    defs.push_back(std::move(*def));
  }
  // Gives the answer an order by name, compared byte by byte, so "B" comes before "a" whatever
  // order the manager returned.
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  typename K::ListResp resp;
  K::SetList(resp, std::move(defs));
  return APIValue::JSON(resp);
}

template <class K>
base::Result<APIValue> getStore(configmgmt::ConfigManager& m, util::http::Context& ctx) {
  auto name = requiredName<K>(ctx);
  if (!name) return std::unexpected(name.error());
  auto p = K::Get(m, *name);
  if (!p) return std::unexpected(toHTTPError(p.error()));
  return definitionOf<K>(*p);
}

// The body as a validated record; pathName is compared with the body's name when not empty.
template <class K>
base::Result<typename K::Ptr> decodeDefinition(util::http::Context& ctx, std::string_view pathName, bool compare) {
  // The steps run from cheap to specific, and each failure is a 400 with its own text, so the
  // client can tell an unreadable body from bad JSON or a bad definition.
  auto body = readBody(ctx.Req, kMaxDefinitionBody);
  if (!body) return std::unexpected(badRequest(base::Sprintf("read body error: %v", body.error())));
  typename K::Definition def;
  if (base::Error err = util::jsonx::UnmarshalWithOptions(*body, &def, util::jsonx::Options{})) {
    return std::unexpected(badRequest(base::Sprintf("parse JSON error: %v", err)));
  }
  // Has to come before ToConfigurer, which takes the first block it finds. A body with both a tcp
  // and a udp block would otherwise become a udp record without complaint; here it is refused.
  if (base::Error err = def.Validate(pathName, compare)) return std::unexpected(badRequest(err.Message()));
  auto p = def.ToConfigurer();
  if (!p) return std::unexpected(badRequest(p.error().Message()));
  return *p;
}

// There is no name in the URL to compare with, so the body's name decides. The decoded record is
// moved into the manager, and the answer is built from the record that Create returns.
template <class K>
base::Result<APIValue> createStore(configmgmt::ConfigManager& m, util::http::Context& ctx) {
  auto p = decodeDefinition<K>(ctx, "", false);
  if (!p) return std::unexpected(p.error());
  auto created = K::Create(m, std::move(*p));
  if (!created) return std::unexpected(toHTTPError(created.error()));
  return definitionOf<K>(*created);
}

// The name in the path must equal the name in the body, so an update cannot rename: path "a" with
// body "b" is a 400 and never reaches the manager.
template <class K>
base::Result<APIValue> updateStore(configmgmt::ConfigManager& m, util::http::Context& ctx) {
  auto name = requiredName<K>(ctx);
  if (!name) return std::unexpected(name.error());
  auto p = decodeDefinition<K>(ctx, *name, true);
  if (!p) return std::unexpected(p.error());
  auto updated = K::Update(m, *name, std::move(*p));
  if (!updated) return std::unexpected(toHTTPError(updated.error()));
  return definitionOf<K>(*updated);
}

template <class K>
base::Result<APIValue> deleteStore(configmgmt::ConfigManager& m, util::http::Context& ctx) {
  auto name = requiredName<K>(ctx);
  if (!name) return std::unexpected(name.error());
  // Delete returns a plain error, where a set value means failure, unlike the other store calls,
  // which return a result.
  if (base::Error err = K::Delete(m, *name)) return std::unexpected(toHTTPError(err));
  return APIValue::None();
}

}  // namespace

// Only the status and the text go into the new error. The manager's error is not wrapped, so a
// caller that needs its kind must test it before this call. Kinds not listed fall through to 500.
base::Error toHTTPError(const base::Error& err) {
  if (!err) return {};
  int code = base::http::kStatusInternalServerError;
  if (base::Is(err, configmgmt::InvalidArgument)) {
    code = base::http::kStatusBadRequest;
  } else if (base::Is(err, configmgmt::NotFound) || base::Is(err, configmgmt::StoreDisabled)) {
    code = base::http::kStatusNotFound;
  } else if (base::Is(err, configmgmt::Conflict)) {
    code = base::http::kStatusConflict;
  }
  return NewError(code, err.Message());
}

base::Result<APIValue> Controller::Reload(util::http::Context& ctx) {
  bool strict = parseBool(ctx.Query("strictConfig"));
  if (base::Error err = manager_.ReloadFromFile(strict)) return std::unexpected(toHTTPError(err));
  return APIValue::None();
}

base::Result<APIValue> Controller::Stop(util::http::Context&) {
  // Closing runs in the background so that this handler can return its answer without waiting for
  // the shutdown it asked for. The capture binds to the manager itself, not to the controller, so
  // the manager is what must stay alive until the close is done.
  base::Go("admin stop", [&m = manager_] { m.GracefulClose(kStopGrace); });
  return APIValue::None();
}

ProxyStatusResp buildProxyStatusResp(const proxy::WorkingStatus& status, std::string_view serverAddr,
                                     configmgmt::ConfigManager& manager) {
  ProxyStatusResp resp{.Name = status.Name, .Type = status.Type, .Status = status.Phase, .Err = status.Err};
  // A status may come without a configuration; the local address and the plugin then stay empty.
  if (status.Cfg) {
    const config::v1::ProxyBaseConfig& base = status.Cfg->GetBaseConfig();
    // Port 0 means there is no local address to show, so the field stays empty instead of ending
    // in ":0".
    if (base.LocalPort != 0) resp.LocalAddr = base::net::JoinHostPort(base.LocalIP, std::to_string(base.LocalPort));
    resp.Plugin = base.Plugin.Type;
  }
  if (status.Err.empty()) {
    resp.RemoteAddr = status.RemoteAddr;
    // The two strings are joined with nothing between them, so the status must bring its own
    // colon: "host" and ":6000" give "host:6000". Other types show their remote address unchanged.
    if (status.Type == "tcp" || status.Type == "udp") resp.RemoteAddr = std::string(serverAddr) + resp.RemoteAddr;
  }
  // Otherwise the source stays empty and is left out of the JSON.
  if (manager.IsStoreProxyEnabled(status.Name)) resp.Source = "store";
  return resp;
}

base::Result<APIValue> Controller::Status(util::http::Context&) {
  StatusResp resp;
  for (const auto& status : manager_.GetProxyStatus()) {
    if (!status) continue;
    // Indexing creates a type's list on its first status, so a type without proxies has no key in
    // the answer.
    resp[status->Type].push_back(buildProxyStatusResp(*status, serverAddr_, manager_));
  }
  for (auto& [type, list] : resp) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  }
  return APIValue::JSON(resp);
}

base::Result<APIValue> Controller::GetConfig(util::http::Context&) {
  auto text = manager_.ReadConfigFile();
  if (!text) return std::unexpected(toHTTPError(text.error()));
  return APIValue::Text(std::move(*text));
}

// Writes the file and stops there; applying it takes a separate Reload request. An empty body is
// refused before the write, so a request without a body cannot blank the file.
base::Result<APIValue> Controller::PutConfig(util::http::Context& ctx) {
  auto body = readBody(ctx.Req, kMaxConfigFileBody);
  if (!body) return std::unexpected(badRequest(base::Sprintf("read request body error: %v", body.error())));
  if (body->empty()) return std::unexpected(badRequest("body can't be empty"));
  if (base::Error err = manager_.WriteConfigFile(*body)) return std::unexpected(toHTTPError(err));
  return APIValue::None();
}

// From here on the methods just choose the kind for a template. This one and GetVisitorConfig go
// through runningConfig, while the methods with Store in their names use the store calls.
base::Result<APIValue> Controller::GetProxyConfig(util::http::Context& ctx) {
  return runningConfig<proxyKind>(manager_, ctx);
}
base::Result<APIValue> Controller::GetVisitorConfig(util::http::Context& ctx) {
  return runningConfig<visitorKind>(manager_, ctx);
}
base::Result<APIValue> Controller::ListStoreProxies(util::http::Context&) { return listStore<proxyKind>(manager_); }
base::Result<APIValue> Controller::GetStoreProxy(util::http::Context& ctx) { return getStore<proxyKind>(manager_, ctx); }
base::Result<APIValue> Controller::CreateStoreProxy(util::http::Context& ctx) {
  return createStore<proxyKind>(manager_, ctx);
}
base::Result<APIValue> Controller::UpdateStoreProxy(util::http::Context& ctx) {
  return updateStore<proxyKind>(manager_, ctx);
}
base::Result<APIValue> Controller::DeleteStoreProxy(util::http::Context& ctx) {
  return deleteStore<proxyKind>(manager_, ctx);
}
// The visitor methods mirror the proxy ones above; a change in behaviour belongs in the shared
// template, so that both kinds keep the same statuses and messages.
base::Result<APIValue> Controller::ListStoreVisitors(util::http::Context&) {
  return listStore<visitorKind>(manager_);
}
base::Result<APIValue> Controller::GetStoreVisitor(util::http::Context& ctx) {
  return getStore<visitorKind>(manager_, ctx);
}
base::Result<APIValue> Controller::CreateStoreVisitor(util::http::Context& ctx) {
  return createStore<visitorKind>(manager_, ctx);
}
base::Result<APIValue> Controller::UpdateStoreVisitor(util::http::Context& ctx) {
  return updateStore<visitorKind>(manager_, ctx);
}
base::Result<APIValue> Controller::DeleteStoreVisitor(util::http::Context& ctx) {
  return deleteStore<visitorKind>(manager_, ctx);
}

}  // namespace tunnel::client::http
