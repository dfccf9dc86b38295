// Proxy records: the eight proxy types, each a ProxyBaseConfig followed by its own fields, the
// registry of their type names, and their mapping to and from the NewProxy message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tunnel/config/types/bandwidth.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/msg/messages.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {

using ProxyType = std::string;
inline constexpr std::string_view ProxyTypeTCP = "tcp";
inline constexpr std::string_view ProxyTypeUDP = "udp";
inline constexpr std::string_view ProxyTypeTCPMUX = "tcpmux";
inline constexpr std::string_view ProxyTypeHTTP = "http";
inline constexpr std::string_view ProxyTypeHTTPS = "https";
inline constexpr std::string_view ProxyTypeSTCP = "stcp";
inline constexpr std::string_view ProxyTypeXTCP = "xtcp";
inline constexpr std::string_view ProxyTypeSUDP = "sudp";

struct ProxyTransport {
  bool UseEncryption = false;
  bool UseCompression = false;
  types::BandwidthQuantity BandwidthLimit;
  std::string BandwidthLimitMode;  // "client" or "server"
  std::string ProxyProtocolVersion;

  bool operator==(const ProxyTransport&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("useEncryption", self.UseEncryption, jsonx::kOmitEmpty);
    v("useCompression", self.UseCompression, jsonx::kOmitEmpty);
    v("bandwidthLimit", self.BandwidthLimit, jsonx::kAlways);
    v("bandwidthLimitMode", self.BandwidthLimitMode, jsonx::kOmitEmpty);
    v("proxyProtocolVersion", self.ProxyProtocolVersion, jsonx::kOmitEmpty);
  }
};

struct LoadBalancerConfig {
  std::string Group;
  std::string GroupKey;

  bool operator==(const LoadBalancerConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("group", self.Group, jsonx::kAlways);
    v("groupKey", self.GroupKey, jsonx::kOmitEmpty);
  }
};

struct HealthCheckConfig {
  std::string Type;  // "tcp", "http" or empty
  int64_t TimeoutSeconds = 0;
  int64_t MaxFailed = 0;
  int64_t IntervalSeconds = 0;
  std::string Path;
  std::vector<HTTPHeader> HTTPHeaders;

  bool operator==(const HealthCheckConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kAlways);
    v("timeoutSeconds", self.TimeoutSeconds, jsonx::kOmitEmpty);
    v("maxFailed", self.MaxFailed, jsonx::kOmitEmpty);
    v("intervalSeconds", self.IntervalSeconds, jsonx::kAlways);
    v("path", self.Path, jsonx::kOmitEmpty);
    v("httpHeaders", self.HTTPHeaders, jsonx::kOmitEmpty);
  }
};

struct ProxyBackend {
  std::string LocalIP;
  int64_t LocalPort = 0;
  TypedClientPluginOptions Plugin;  // written as null when there is none

  bool operator==(const ProxyBackend&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("localIP", self.LocalIP, jsonx::kOmitEmpty);
    v("localPort", self.LocalPort, jsonx::kOmitEmpty);
    v("plugin", self.Plugin, jsonx::kAlways);
  }
};

// The fields every proxy begins with; its keys sit at the top level of the proxy's object.
struct ProxyBaseConfig : ProxyBackend {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;  // an explicit false keeps the proxy from running
  std::map<std::string, std::string> Annotations;
  ProxyTransport Transport;
  std::map<std::string, std::string> Metadatas;
  LoadBalancerConfig LoadBalancer;
  HealthCheckConfig HealthCheck;

  bool operator==(const ProxyBaseConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("name", self.Name, jsonx::kAlways);
    v("type", self.Type, jsonx::kAlways);
    v("enabled", self.Enabled, jsonx::kOmitEmpty);
    v("annotations", self.Annotations, jsonx::kOmitEmpty);
    v("transport", self.Transport, jsonx::kAlways);
    v("metadatas", self.Metadatas, jsonx::kOmitEmpty);
    v("loadBalancer", self.LoadBalancer, jsonx::kAlways);
    v("healthCheck", self.HealthCheck, jsonx::kAlways);
    ProxyBackend::JSONFields(self, v);
  }
};

struct DomainConfig {
  std::vector<std::string> CustomDomains;
  std::string SubDomain;

  bool operator==(const DomainConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("customDomains", self.CustomDomains, jsonx::kOmitEmpty);
    v("subdomain", self.SubDomain, jsonx::kOmitEmpty);
  }
};

struct NatTraversalConfig {
  bool DisableAssistedAddrs = false;

  bool operator==(const NatTraversalConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("disableAssistedAddrs", self.DisableAssistedAddrs, jsonx::kOmitEmpty);
  }
};

// The interface of every proxy record. Proxies travel as std::shared_ptr<ProxyConfigurer>.
class ProxyConfigurer {
 public:
  virtual ~ProxyConfigurer() = default;
  // An independent deep copy.
  virtual std::shared_ptr<ProxyConfigurer> Clone() const = 0;
  // localIP "127.0.0.1" and transport.bandwidthLimitMode "client" when empty, then the
  // plugin's own defaults.
  virtual void Complete() = 0;
  // The record's embedded base itself (changes through it change the record).
  virtual ProxyBaseConfig& GetBaseConfig() = 0;
  virtual const ProxyBaseConfig& GetBaseConfig() const = 0;
  // Fills the message's common fields, then the type's own.
  virtual void MarshalToMsg(msg::NewProxy& m) const = 0;
  // Sets the same fields from the message.
  virtual void UnmarshalFromMsg(const msg::NewProxy& m) = 0;
  // Same record type and equal in every field.
  virtual bool Equals(const ProxyConfigurer& other) const = 0;
  // The record's object: base keys first, then the type's own.
  virtual void WriteJSON(base::json::Writer& w) const = 0;
  virtual base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                               const std::string& path) = 0;
};

namespace detail {
void CompleteProxyBase(ProxyBaseConfig& base);
void MarshalProxyBase(const ProxyBaseConfig& base, msg::NewProxy& m);
void UnmarshalProxyBase(ProxyBaseConfig& base, const msg::NewProxy& m);

template <class T>
class ProxyRecord : public ProxyConfigurer {
 public:
  std::shared_ptr<ProxyConfigurer> Clone() const override {
    return std::make_shared<T>(static_cast<const T&>(*this));
  }
  void Complete() override {
    ProxyBaseConfig& base = GetBaseConfig();
    CompleteProxyBase(base);
  }
  ProxyBaseConfig& GetBaseConfig() override { return static_cast<T&>(*this); }
  const ProxyBaseConfig& GetBaseConfig() const override { return static_cast<const T&>(*this); }
  bool Equals(const ProxyConfigurer& other) const override {
    const T* o = dynamic_cast<const T*>(&other);
    return o != nullptr && *o == static_cast<const T&>(*this);
  }
  void WriteJSON(base::json::Writer& w) const override {
    jsonx::WriteObject(w, static_cast<const T&>(*this));
  }
  base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                       const std::string& path) override {
    return jsonx::ReadObject(v, static_cast<T*>(this), options, path);
  }
  // Records compare their fields; this part holds none.
  bool operator==(const ProxyRecord&) const { return true; }
};
}  // namespace detail

struct TCPProxyConfig final : detail::ProxyRecord<TCPProxyConfig>, ProxyBaseConfig {
  int64_t RemotePort = 0;

  bool operator==(const TCPProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    v("remotePort", self.RemotePort, jsonx::kOmitEmpty);
  }
};

struct UDPProxyConfig final : detail::ProxyRecord<UDPProxyConfig>, ProxyBaseConfig {
  int64_t RemotePort = 0;

  bool operator==(const UDPProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    v("remotePort", self.RemotePort, jsonx::kOmitEmpty);
  }
};

struct HTTPProxyConfig final : detail::ProxyRecord<HTTPProxyConfig>, ProxyBaseConfig, DomainConfig {
  std::vector<std::string> Locations;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  HeaderOperations ResponseHeaders;
  std::string RouteByHTTPUser;

  bool operator==(const HTTPProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    DomainConfig::JSONFields(self, v);
    v("locations", self.Locations, jsonx::kOmitEmpty);
    v("httpUser", self.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", self.HTTPPassword, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", self.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", self.RequestHeaders, jsonx::kAlways);
    v("responseHeaders", self.ResponseHeaders, jsonx::kAlways);
    v("routeByHTTPUser", self.RouteByHTTPUser, jsonx::kOmitEmpty);
  }
};

struct HTTPSProxyConfig final : detail::ProxyRecord<HTTPSProxyConfig>,
                                ProxyBaseConfig,
                                DomainConfig {
  bool operator==(const HTTPSProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    DomainConfig::JSONFields(self, v);
  }
};

struct TCPMuxProxyConfig final : detail::ProxyRecord<TCPMuxProxyConfig>,
                                 ProxyBaseConfig,
                                 DomainConfig {
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string RouteByHTTPUser;
  std::string Multiplexer;

  bool operator==(const TCPMuxProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    DomainConfig::JSONFields(self, v);
    v("httpUser", self.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", self.HTTPPassword, jsonx::kOmitEmpty);
    v("routeByHTTPUser", self.RouteByHTTPUser, jsonx::kOmitEmpty);
    v("multiplexer", self.Multiplexer, jsonx::kOmitEmpty);
  }
};

struct STCPProxyConfig final : detail::ProxyRecord<STCPProxyConfig>, ProxyBaseConfig {
  std::string Secretkey;
  std::vector<std::string> AllowUsers;

  bool operator==(const STCPProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    v("secretKey", self.Secretkey, jsonx::kOmitEmpty);
    v("allowUsers", self.AllowUsers, jsonx::kOmitEmpty);
  }
};

struct XTCPProxyConfig final : detail::ProxyRecord<XTCPProxyConfig>, ProxyBaseConfig {
  std::string Secretkey;
  std::vector<std::string> AllowUsers;
  std::optional<NatTraversalConfig> NatTraversal;

  bool operator==(const XTCPProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    v("secretKey", self.Secretkey, jsonx::kOmitEmpty);
    v("allowUsers", self.AllowUsers, jsonx::kOmitEmpty);
    v("natTraversal", self.NatTraversal, jsonx::kOmitEmpty);
  }
};

struct SUDPProxyConfig final : detail::ProxyRecord<SUDPProxyConfig>, ProxyBaseConfig {
  std::string Secretkey;
  std::vector<std::string> AllowUsers;

  bool operator==(const SUDPProxyConfig&) const = default;
  void MarshalToMsg(msg::NewProxy& m) const override;
  void UnmarshalFromMsg(const msg::NewProxy& m) override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ProxyBaseConfig::JSONFields(self, v);
    v("secretKey", self.Secretkey, jsonx::kOmitEmpty);
    v("allowUsers", self.AllowUsers, jsonx::kOmitEmpty);
  }
};

// A new, empty record of a registered type with its Type set; none for another name (compared
// exactly).
std::shared_ptr<ProxyConfigurer> NewProxyConfigurerByType(std::string_view type);

// Decodes a typed proxy object: the record is chosen by its "type" key, decoded with options,
// and its plugin decoded again with the same options. Failures: "type is required",
// "unknown proxy type: %s", "unmarshal ProxyConfig error: %v", "unmarshal proxy plugin error:
// %v"; JSON errors of the envelope are returned unchanged.
base::Result<std::shared_ptr<ProxyConfigurer>> DecodeProxyConfigurerJSON(
    std::string_view data, const jsonx::Options& options);
base::Result<std::shared_ptr<ProxyConfigurer>> DecodeProxyConfigurerJSON(
    const base::json::Value& v, const jsonx::Options& options);

// A proxy with its type name. Copies share the record.
struct TypedProxyConfig {
  std::string Type;
  std::shared_ptr<ProxyConfigurer> Config;

  // Same type and equal records (or both absent).
  bool operator==(const TypedProxyConfig& o) const;

  // The record's object, or null without one.
  void WriteJSON(base::json::Writer& w) const;
  // DecodeProxyConfigurerJSON in lenient mode.
  base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                       const std::string& path);
};

}  // namespace tunnel::config::v1
