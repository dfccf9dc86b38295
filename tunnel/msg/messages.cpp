#include "tunnel/msg/messages.h"

#include <cstdlib>
#include <utility>

namespace tunnel::msg {

namespace json = base::json;

namespace {

// One field list drives both directions: f(key, member) for every field in declared order.
template <class Self, class F>
void forEachField(Self& m, F&& f) {
  f("proxy_name", m.ProxyName);
  f("proxy_type", m.ProxyType);
  f("use_encryption", m.UseEncryption);
  f("use_compression", m.UseCompression);
  f("bandwidth_limit", m.BandwidthLimit);
  f("bandwidth_limit_mode", m.BandwidthLimitMode);
  f("group", m.Group);
  f("group_key", m.GroupKey);
  f("metas", m.Metas);
  f("annotations", m.Annotations);
  f("remote_port", m.RemotePort);
  f("custom_domains", m.CustomDomains);
  f("subdomain", m.SubDomain);
  f("locations", m.Locations);
  f("http_user", m.HTTPUser);
  f("http_pwd", m.HTTPPwd);
  f("host_header_rewrite", m.HostHeaderRewrite);
  f("headers", m.Headers);
  f("response_headers", m.ResponseHeaders);
  f("route_by_http_user", m.RouteByHTTPUser);
  f("sk", m.Sk);
  f("allow_users", m.AllowUsers);
  f("multiplexer", m.Multiplexer);
}

}  // namespace

void NewProxy::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  forEachField(*this, [&](std::string_view key, const auto& v) { w.MemberOmitEmpty(key, v); });
  w.EndObject();
}

void NewProxy::ReadJSON(json::ObjectReader& r) {
  r.IgnoreCase().NullClearsLists();
  forEachField(*this, [&](std::string_view key, auto& v) { r.Optional(key, &v); });
}

std::string NewProxy::MarshalJSON() const {
  json::Writer w;
  WriteJSON(w);
  auto text = w.Finish();
  // Every member is a string, flag, integer, list or map: the writer cannot fail.
  if (!text) std::abort();
  return std::move(*text);
}

base::Error NewProxy::UnmarshalJSON(std::string_view data) {
  NewProxy m = *this;
  if (base::Error err = json::ReadObject(data, json::Mode::kLenient,
                                         [&](json::ObjectReader& r) { m.ReadJSON(r); }))
    return err;
  *this = std::move(m);
  return {};
}

}  // namespace tunnel::msg
