/*
 * Fills in proxy defaults, copies proxy records to and from the NewProxy message, and turns JSON
 * into a record of the right type. In both message directions a record first hands its base to a
 * shared helper in detail, then copies the fields of its own type. Decoding starts from the "type"
 * key, which picks a factory from a table; the empty record it makes reads the whole object, and a
 * plugin is then decoded once more with the caller's options. TypedProxyConfig sits on top of that
 * decoder and takes its type name from the decoded record.
 */
#include "tunnel/config/v1/proxy.h"

namespace tunnel::config::v1 {

namespace json = base::json;

namespace detail {

// Only empty strings are replaced, so values set by the user survive and a second call changes
// neither string. Plugin defaults are skipped when there are no plugin options.
void CompleteProxyBase(ProxyBaseConfig& base) {
  if (base.LocalIP.empty()) base.LocalIP = "127.0.0.1";
  if (base.Transport.BandwidthLimitMode.empty()) base.Transport.BandwidthLimitMode = "client";
  if (base.Plugin.Options) base.Plugin.Options->Complete();
}

// The local address and port, plugin, enabled flag, health check and proxy protocol version are
// not copied, so the receiver cannot learn them from the message. Pass a fresh message: a "client"
// mode leaves m.BandwidthLimitMode untouched, and a reused message would keep its earlier mode.
void MarshalProxyBase(const ProxyBaseConfig& base, msg::NewProxy& m) {
  m.ProxyName = base.Name;
  m.ProxyType = base.Type;
  m.UseEncryption = base.Transport.UseEncryption;
  m.UseCompression = base.Transport.UseCompression;
  m.BandwidthLimit = base.Transport.BandwidthLimit.String();
  // The server's default is "client": only the other mode is sent.
  if (base.Transport.BandwidthLimitMode != "client") {
    m.BandwidthLimitMode = base.Transport.BandwidthLimitMode;
  }
  m.Group = base.LoadBalancer.Group;
  m.GroupKey = base.LoadBalancer.GroupKey;
  m.Metas = base.Metadatas;
  m.Annotations = base.Annotations;
}

// The limit and its mode are replaced only when the message carries them, while the other fields
// here are overwritten even by empty values. A "client" mode is not sent, so it comes back as an
// empty string in a new record until Complete fills it in.
void UnmarshalProxyBase(ProxyBaseConfig& base, const msg::NewProxy& m) {
  base.Name = m.ProxyName;
  base.Type = m.ProxyType;
  base.Transport.UseEncryption = m.UseEncryption;
  base.Transport.UseCompression = m.UseCompression;
  if (!m.BandwidthLimit.empty()) {
    // A text that does not parse leaves the limit empty.
    types::BandwidthQuantity q;
    // The parse error is dropped, not reported. Because q is assigned either way, a record holding
    // 4KB loses that limit when the message says "1 MB".
    if (q.UnmarshalString(m.BandwidthLimit)) q = types::BandwidthQuantity{};
    base.Transport.BandwidthLimit = q;
  }
  if (!m.BandwidthLimitMode.empty()) base.Transport.BandwidthLimitMode = m.BandwidthLimitMode;
  base.LoadBalancer.Group = m.Group;
  base.LoadBalancer.GroupKey = m.GroupKey;
  base.Metadatas = m.Metas;
  base.Annotations = m.Annotations;
}

}  // namespace detail

using detail::MarshalProxyBase;
using detail::UnmarshalProxyBase;

void TCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.RemotePort = RemotePort;
}

void TCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  RemotePort = m.RemotePort;
}

void UDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.RemotePort = RemotePort;
}

void UDPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  RemotePort = m.RemotePort;
}

void HTTPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Locations = Locations;
  m.HostHeaderRewrite = HostHeaderRewrite;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  // Only the Set table of the header operations travels, here and on the way back.
  m.Headers = RequestHeaders.Set;
  m.ResponseHeaders = ResponseHeaders.Set;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void HTTPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
  Locations = m.Locations;
  HostHeaderRewrite = m.HostHeaderRewrite;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RequestHeaders.Set = m.Headers;
  ResponseHeaders.Set = m.ResponseHeaders;
  RouteByHTTPUser = m.RouteByHTTPUser;
}

void HTTPSProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
}

void HTTPSProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
}

void TCPMuxProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.CustomDomains = CustomDomains;
  m.SubDomain = SubDomain;
  m.Multiplexer = Multiplexer;
  m.HTTPUser = HTTPUser;
  m.HTTPPwd = HTTPPassword;
  m.RouteByHTTPUser = RouteByHTTPUser;
}

void TCPMuxProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  CustomDomains = m.CustomDomains;
  SubDomain = m.SubDomain;
  Multiplexer = m.Multiplexer;
  HTTPUser = m.HTTPUser;
  HTTPPassword = m.HTTPPwd;
  RouteByHTTPUser = m.RouteByHTTPUser;
}

void STCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.Sk = Secretkey;
  m.AllowUsers = AllowUsers;
}

void STCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  Secretkey = m.Sk;
  AllowUsers = m.AllowUsers;
}

// NatTraversal is copied in neither direction, so a new record filled from a message has none.
void XTCPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.Sk = Secretkey;
  m.AllowUsers = AllowUsers;
}

void XTCPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  Secretkey = m.Sk;
  AllowUsers = m.AllowUsers;
}

void SUDPProxyConfig::MarshalToMsg(msg::NewProxy& m) const {
  MarshalProxyBase(*this, m);
  m.Sk = Secretkey;
  m.AllowUsers = AllowUsers;
}

void SUDPProxyConfig::UnmarshalFromMsg(const msg::NewProxy& m) {
  UnmarshalProxyBase(*this, m);
  Secretkey = m.Sk;
  AllowUsers = m.AllowUsers;
}

namespace {

// Type is an owned string, so the name passed in need not outlive the call.
template <class T>
std::shared_ptr<ProxyConfigurer> make(std::string_view type) {
  auto p = std::make_shared<T>();
  p->Type = type;
  return p;
}

struct ProxyEntry {
  std::string_view type;
  std::shared_ptr<ProxyConfigurer> (*make)(std::string_view);
};

// Both lookup by name and JSON decoding go through this table, so a record type without an entry
// can be reached by neither. The names are distinct, which makes the order of entries irrelevant.
constexpr ProxyEntry kProxies[] = {
    {ProxyTypeTCP, make<TCPProxyConfig>},       {ProxyTypeUDP, make<UDPProxyConfig>},
    {ProxyTypeTCPMUX, make<TCPMuxProxyConfig>}, {ProxyTypeHTTP, make<HTTPProxyConfig>},
    {ProxyTypeHTTPS, make<HTTPSProxyConfig>},   {ProxyTypeSTCP, make<STCPProxyConfig>},
    {ProxyTypeXTCP, make<XTCPProxyConfig>},     {ProxyTypeSUDP, make<SUDPProxyConfig>},
};

}  // namespace

std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type) {
  for (const ProxyEntry& e : kProxies) {
    if (e.type == type) return e.make(type);
  }
  return nullptr;
}

// No partly filled record escapes: any failure returns an error instead of the record built so
// far.
base::Result<std::shared_ptr<ProxyConfigurer>> DecodeProxyConfigurerJSON(
    const json::Value& v, const jsonx::Options& options) {
  if (v.IsNull()) return std::unexpected(base::NewError("type is required"));
  auto env = ReadTypedEnvelope(v);
  if (!env) return std::unexpected(env.error());
  std::shared_ptr<ProxyConfigurer> rec = NewProxyConfigurerByType(env->Type);
  if (!rec) return std::unexpected(base::Errorf("unknown proxy type: %s", env->Type));
  // The record reads the same object the envelope came from, so its base fields, "type" included,
  // are filled here and not from the envelope.
  if (base::Error err = rec->ReadJSON(v, options, ""))
    return std::unexpected(base::Errorf("unmarshal ProxyConfig error: %v", err));
  if (env->Plugin == nullptr || env->Plugin->IsNull()) return rec;
  // This second decode applies the caller's options to the plugin object, and its result replaces
  // whatever the record read for that key.
  auto plugin = DecodeClientPluginOptionsJSON(*env->Plugin, options);
  if (!plugin)
    return std::unexpected(base::Errorf("unmarshal proxy plugin error: %v", plugin.error()));
  rec->GetBaseConfig().Plugin = std::move(*plugin);
  return rec;
}

base::Result<std::shared_ptr<ProxyConfigurer>> DecodeProxyConfigurerJSON(
    std::string_view data, const jsonx::Options& options) {
  if (IsEmptyOrNull(data)) return std::unexpected(base::NewError("type is required"));
  auto v = json::Parse(data);
  if (!v) return std::unexpected(v.error());
  return DecodeProxyConfigurerJSON(*v, options);
}

bool TypedProxyConfig::operator==(const TypedProxyConfig& o) const {
  // Once this check has passed, both records are present or both are absent, so testing one
  // pointer below is enough before dereferencing the two.
  if (Type != o.Type || (Config == nullptr) != (o.Config == nullptr)) return false;
  return Config == nullptr || Config->Equals(*o.Config);
}

void TypedProxyConfig::WriteJSON(json::Writer& w) const {
  // The Type member is not written; the "type" key comes from the record's own base, so the two
  // should agree.
  if (Config) {
    Config->WriteJSON(w);
  } else {
    w.Null();
  }
}

base::Error TypedProxyConfig::ReadJSON(const json::Value& v, const jsonx::Options&,
                                       const std::string&) {
  // The options passed in are ignored in favour of default ones. On failure the function returns
  // before touching Type or Config, so the old value stays whole.
  auto rec = DecodeProxyConfigurerJSON(v, jsonx::Options{});
  if (!rec) return rec.error();
  // Type has to be read before the move below, which leaves the decoded pointer null.
  Type = (*rec)->GetBaseConfig().Type;
  Config = std::move(*rec);
  return {};
}

}  // namespace tunnel::config::v1
