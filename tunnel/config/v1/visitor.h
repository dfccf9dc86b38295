// Visitor records: the client side of another client's secret proxy (stcp, sudp, xtcp), the
// visitor plugin and the registries of both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {

using VisitorType = std::string;
inline constexpr std::string_view VisitorTypeSTCP = "stcp";
inline constexpr std::string_view VisitorTypeXTCP = "xtcp";
inline constexpr std::string_view VisitorTypeSUDP = "sudp";

inline constexpr std::string_view VisitorPluginVirtualNet = "virtual_net";

// The options of a visitor plugin.
class VisitorPluginOptions {
 public:
  virtual ~VisitorPluginOptions() = default;
  virtual std::unique_ptr<VisitorPluginOptions> Clone() const = 0;
  virtual void Complete() = 0;
  virtual bool Equals(const VisitorPluginOptions& other) const = 0;
  virtual void WriteJSON(base::json::Writer& w) const = 0;
  virtual base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                               const std::string& path) = 0;
};

struct VirtualNetVisitorPluginOptions final
    : detail::OptionsBase<VirtualNetVisitorPluginOptions, VisitorPluginOptions> {
  std::string Type;
  std::string DestinationIP;

  bool operator==(const VirtualNetVisitorPluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kAlways);
    v("destinationIP", self.DestinationIP, jsonx::kAlways);
  }
};

// A new, empty visitor plugin options record with its Type set; none for another name.
std::unique_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type);

// `TypedVisitorPluginOptions`: a visitor's plugin.
struct TypedVisitorPluginOptions : TypedOptions<VisitorPluginOptions> {
  using TypedOptions::TypedOptions;
  bool operator==(const TypedVisitorPluginOptions&) const = default;
  // Always lenient: DecodeVisitorPluginOptionsJSON of the value; a null clears the plugin.
  base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                       const std::string& path);
};

// As DecodeClientPluginOptionsJSON, with "visitor plugin type is empty", "unknown visitor plugin
// type: %s" and "unmarshal VisitorPluginOptions error: %v".
base::Result<TypedVisitorPluginOptions> DecodeVisitorPluginOptionsJSON(
    std::string_view data, const jsonx::Options& options);
base::Result<TypedVisitorPluginOptions> DecodeVisitorPluginOptionsJSON(
    const base::json::Value& v, const jsonx::Options& options);

struct VisitorTransport {
  bool UseEncryption = false;
  bool UseCompression = false;

  bool operator==(const VisitorTransport&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("useEncryption", self.UseEncryption, jsonx::kOmitEmpty);
    v("useCompression", self.UseCompression, jsonx::kOmitEmpty);
  }
};

struct VisitorBaseConfig {
  std::string Name;
  std::string Type;
  std::optional<bool> Enabled;  // an explicit false keeps the visitor from running
  VisitorTransport Transport;
  std::string SecretKey;
  // With ServerName, the visited proxy's name on the server: "ServerUser.ServerName", this
  // client's own user standing in for an empty ServerUser.
  std::string ServerUser;
  std::string ServerName;
  std::string BindAddr;
  int64_t BindPort = 0;
  TypedVisitorPluginOptions Plugin;  // written as null when there is none

  bool operator==(const VisitorBaseConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("name", self.Name, jsonx::kAlways);
    v("type", self.Type, jsonx::kAlways);
    v("enabled", self.Enabled, jsonx::kOmitEmpty);
    v("transport", self.Transport, jsonx::kAlways);
    v("secretKey", self.SecretKey, jsonx::kOmitEmpty);
    v("serverUser", self.ServerUser, jsonx::kOmitEmpty);
    v("serverName", self.ServerName, jsonx::kOmitEmpty);
    v("bindAddr", self.BindAddr, jsonx::kOmitEmpty);
    v("bindPort", self.BindPort, jsonx::kOmitEmpty);
    v("plugin", self.Plugin, jsonx::kAlways);
  }
};

// The interface of every visitor record. Visitors travel as std::shared_ptr<VisitorConfigurer>.
class VisitorConfigurer {
 public:
  virtual ~VisitorConfigurer() = default;
  virtual std::shared_ptr<VisitorConfigurer> Clone() const = 0;
  // bindAddr "127.0.0.1" when empty, and the type's own defaults. The plugin is not completed.
  virtual void Complete() = 0;
  virtual VisitorBaseConfig& GetBaseConfig() = 0;
  virtual const VisitorBaseConfig& GetBaseConfig() const = 0;
  virtual bool Equals(const VisitorConfigurer& other) const = 0;
  virtual void WriteJSON(base::json::Writer& w) const = 0;
  virtual base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                               const std::string& path) = 0;
};

namespace detail {
template <class T>
class VisitorRecord : public VisitorConfigurer {
 public:
  std::shared_ptr<VisitorConfigurer> Clone() const override {
    return std::make_shared<T>(static_cast<const T&>(*this));
  }
  void Complete() override {
    VisitorBaseConfig& base = GetBaseConfig();
    if (base.BindAddr.empty()) base.BindAddr = "127.0.0.1";
  }
  VisitorBaseConfig& GetBaseConfig() override { return static_cast<T&>(*this); }
  const VisitorBaseConfig& GetBaseConfig() const override { return static_cast<const T&>(*this); }
  bool Equals(const VisitorConfigurer& other) const override {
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
  bool operator==(const VisitorRecord&) const { return true; }
};
}  // namespace detail

struct STCPVisitorConfig final : detail::VisitorRecord<STCPVisitorConfig>, VisitorBaseConfig {
  bool operator==(const STCPVisitorConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    VisitorBaseConfig::JSONFields(self, v);
  }
};

struct SUDPVisitorConfig final : detail::VisitorRecord<SUDPVisitorConfig>, VisitorBaseConfig {
  bool operator==(const SUDPVisitorConfig&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    VisitorBaseConfig::JSONFields(self, v);
  }
};

struct XTCPVisitorConfig final : detail::VisitorRecord<XTCPVisitorConfig>, VisitorBaseConfig {
  std::string Protocol;
  bool KeepTunnelOpen = false;
  int64_t MaxRetriesAnHour = 0;
  int64_t MinRetryInterval = 0;  // seconds
  std::string FallbackTo;
  int64_t FallbackTimeoutMs = 0;
  std::optional<NatTraversalConfig> NatTraversal;

  bool operator==(const XTCPVisitorConfig&) const = default;
  // The base default, then protocol "quic", 8 retries an hour, 90 s between retries and a
  // 1000 ms fall-back time-out where unset.
  void Complete() override;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    VisitorBaseConfig::JSONFields(self, v);
    v("protocol", self.Protocol, jsonx::kOmitEmpty);
    v("keepTunnelOpen", self.KeepTunnelOpen, jsonx::kOmitEmpty);
    v("maxRetriesAnHour", self.MaxRetriesAnHour, jsonx::kOmitEmpty);
    v("minRetryInterval", self.MinRetryInterval, jsonx::kOmitEmpty);
    v("fallbackTo", self.FallbackTo, jsonx::kOmitEmpty);
    v("fallbackTimeoutMs", self.FallbackTimeoutMs, jsonx::kOmitEmpty);
    v("natTraversal", self.NatTraversal, jsonx::kOmitEmpty);
  }
};

// A new, empty visitor record of a registered type with its Type set; none for another name.
std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type);

// As DecodeProxyConfigurerJSON, with "type is required", "unknown visitor type: %s",
// "unmarshal VisitorConfig error: %v" and "unmarshal visitor plugin error: %v".
base::Result<std::shared_ptr<VisitorConfigurer>> DecodeVisitorConfigurerJSON(
    std::string_view data, const jsonx::Options& options);
base::Result<std::shared_ptr<VisitorConfigurer>> DecodeVisitorConfigurerJSON(
    const base::json::Value& v, const jsonx::Options& options);

// A visitor with its type name. Copies share the record.
struct TypedVisitorConfig {
  std::string Type;
  std::shared_ptr<VisitorConfigurer> Config;

  bool operator==(const TypedVisitorConfig& o) const;
  void WriteJSON(base::json::Writer& w) const;
  // DecodeVisitorConfigurerJSON in lenient mode.
  base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                       const std::string& path);
};

}  // namespace tunnel::config::v1
