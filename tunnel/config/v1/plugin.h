// Client plugins: option records of the plugins that serve a proxy's connections in place of
// its local service, the registry of their type names, and the typed slot a proxy holds.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {

namespace jsonx = util::jsonx;

struct HeaderOperations {
  std::map<std::string, std::string> Set;

  bool operator==(const HeaderOperations&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("set", self.Set, jsonx::kOmitEmpty);
  }
};

struct HTTPHeader {
  std::string Name;
  std::string Value;

  bool operator==(const HTTPHeader&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("name", self.Name, jsonx::kAlways);
    v("value", self.Value, jsonx::kAlways);
  }
};

// The options of one client plugin. Implementations outside the registry (made in code) are
// welcome; they are simply never read from JSON.
class ClientPluginOptions {
 public:
  virtual ~ClientPluginOptions() = default;
  // A deep copy.
  virtual std::unique_ptr<ClientPluginOptions> Clone() const = 0;
  // Fills defaults in place.
  virtual void Complete() = 0;
  // Same record type and equal fields.
  virtual bool Equals(const ClientPluginOptions& other) const = 0;
  // The options' own JSON object.
  virtual void WriteJSON(base::json::Writer& w) const = 0;
  virtual base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                               const std::string& path) = 0;
};

namespace detail {
// Clone, Equals and the JSON form of an options record T from its field table.
template <class T, class Interface>
class OptionsBase : public Interface {
 public:
  std::unique_ptr<Interface> Clone() const override {
    return std::make_unique<T>(static_cast<const T&>(*this));
  }
  void Complete() override {}
  bool Equals(const Interface& other) const override {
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
  bool operator==(const OptionsBase&) const { return true; }
};
}  // namespace detail

inline constexpr std::string_view PluginHTTP2HTTPS = "http2https";
inline constexpr std::string_view PluginHTTPProxy = "http_proxy";
inline constexpr std::string_view PluginHTTPS2HTTP = "https2http";
inline constexpr std::string_view PluginHTTPS2HTTPS = "https2https";
inline constexpr std::string_view PluginHTTP2HTTP = "http2http";
inline constexpr std::string_view PluginSocks5 = "socks5";
inline constexpr std::string_view PluginStaticFile = "static_file";
inline constexpr std::string_view PluginUnixDomainSocket = "unix_domain_socket";
inline constexpr std::string_view PluginTLS2Raw = "tls2raw";
inline constexpr std::string_view PluginVirtualNet = "virtual_net";

struct HTTP2HTTPSPluginOptions final
    : detail::OptionsBase<HTTP2HTTPSPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;

  bool operator==(const HTTP2HTTPSPluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("localAddr", self.LocalAddr, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", self.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", self.RequestHeaders, jsonx::kOmitEmpty);
  }
};

struct HTTPProxyPluginOptions final
    : detail::OptionsBase<HTTPProxyPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string HTTPUser;
  std::string HTTPPassword;

  bool operator==(const HTTPProxyPluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("httpUser", self.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", self.HTTPPassword, jsonx::kOmitEmpty);
  }
};

// The fields of the two HTTPS front plugins.
struct HTTPSFrontOptions {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;
  std::optional<bool> EnableHTTP2;
  std::string CrtPath;
  std::string KeyPath;

  bool operator==(const HTTPSFrontOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("localAddr", self.LocalAddr, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", self.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", self.RequestHeaders, jsonx::kOmitEmpty);
    v("enableHTTP2", self.EnableHTTP2, jsonx::kOmitEmpty);
    v("crtPath", self.CrtPath, jsonx::kOmitEmpty);
    v("keyPath", self.KeyPath, jsonx::kOmitEmpty);
  }
};

struct HTTPS2HTTPPluginOptions final
    : detail::OptionsBase<HTTPS2HTTPPluginOptions, ClientPluginOptions>,
      HTTPSFrontOptions {
  bool operator==(const HTTPS2HTTPPluginOptions&) const = default;
  // EnableHTTP2 true when absent.
  void Complete() override;
};

struct HTTPS2HTTPSPluginOptions final
    : detail::OptionsBase<HTTPS2HTTPSPluginOptions, ClientPluginOptions>,
      HTTPSFrontOptions {
  bool operator==(const HTTPS2HTTPSPluginOptions&) const = default;
  // EnableHTTP2 true when absent.
  void Complete() override;
};

struct HTTP2HTTPPluginOptions final
    : detail::OptionsBase<HTTP2HTTPPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;
  std::string HostHeaderRewrite;
  HeaderOperations RequestHeaders;

  bool operator==(const HTTP2HTTPPluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("localAddr", self.LocalAddr, jsonx::kOmitEmpty);
    v("hostHeaderRewrite", self.HostHeaderRewrite, jsonx::kOmitEmpty);
    v("requestHeaders", self.RequestHeaders, jsonx::kOmitEmpty);
  }
};

struct Socks5PluginOptions final : detail::OptionsBase<Socks5PluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string Username;
  std::string Password;

  bool operator==(const Socks5PluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("username", self.Username, jsonx::kOmitEmpty);
    v("password", self.Password, jsonx::kOmitEmpty);
  }
};

struct StaticFilePluginOptions final
    : detail::OptionsBase<StaticFilePluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalPath;
  std::string StripPrefix;
  std::string HTTPUser;
  std::string HTTPPassword;

  bool operator==(const StaticFilePluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("localPath", self.LocalPath, jsonx::kOmitEmpty);
    v("stripPrefix", self.StripPrefix, jsonx::kOmitEmpty);
    v("httpUser", self.HTTPUser, jsonx::kOmitEmpty);
    v("httpPassword", self.HTTPPassword, jsonx::kOmitEmpty);
  }
};

struct UnixDomainSocketPluginOptions final
    : detail::OptionsBase<UnixDomainSocketPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string UnixPath;

  bool operator==(const UnixDomainSocketPluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("unixPath", self.UnixPath, jsonx::kOmitEmpty);
  }
};

struct TLS2RawPluginOptions final : detail::OptionsBase<TLS2RawPluginOptions, ClientPluginOptions> {
  std::string Type;
  std::string LocalAddr;
  std::string CrtPath;
  std::string KeyPath;

  bool operator==(const TLS2RawPluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
    v("localAddr", self.LocalAddr, jsonx::kOmitEmpty);
    v("crtPath", self.CrtPath, jsonx::kOmitEmpty);
    v("keyPath", self.KeyPath, jsonx::kOmitEmpty);
  }
};

struct VirtualNetPluginOptions final
    : detail::OptionsBase<VirtualNetPluginOptions, ClientPluginOptions> {
  std::string Type;

  bool operator==(const VirtualNetPluginOptions&) const = default;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    v("type", self.Type, jsonx::kOmitEmpty);
  }
};

// A new, empty options record of a registered plugin type with its Type set; none for another
// name (compared exactly).
std::unique_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type);

// A typed holder of an options record that copies deeply: copying it clones the options.
template <class Interface>
struct TypedOptions {
  std::string Type;  // empty: no plugin
  std::unique_ptr<Interface> Options;

  TypedOptions() = default;
  TypedOptions(std::string type, std::unique_ptr<Interface> options)
      : Type(std::move(type)), Options(std::move(options)) {}
  TypedOptions(const TypedOptions& o)
      : Type(o.Type), Options(o.Options ? o.Options->Clone() : nullptr) {}
  TypedOptions(TypedOptions&&) noexcept = default;
  TypedOptions& operator=(const TypedOptions& o) {
    if (this != &o) *this = TypedOptions(o);
    return *this;
  }
  TypedOptions& operator=(TypedOptions&&) noexcept = default;

  bool operator==(const TypedOptions& o) const {
    if (Type != o.Type || (Options == nullptr) != (o.Options == nullptr)) return false;
    return Options == nullptr || Options->Equals(*o.Options);
  }
  // Options present.
  bool Present() const { return Options != nullptr; }

  // The options' object, or null when there are none.
  void WriteJSON(base::json::Writer& w) const {
    if (Options) {
      Options->WriteJSON(w);
    } else {
      w.Null();
    }
  }
};

// `TypedClientPluginOptions`: a proxy's plugin.
struct TypedClientPluginOptions : TypedOptions<ClientPluginOptions> {
  using TypedOptions::TypedOptions;
  bool operator==(const TypedClientPluginOptions&) const = default;
  // Always lenient, whatever options says: DecodeClientPluginOptionsJSON of the value; a null
  // clears the plugin.
  base::Error ReadJSON(const base::json::Value& v, const jsonx::Options& options,
                       const std::string& path);
};

// Reads typed plugin options: empty input or null gives no type and no options; an empty type
// "plugin type is empty"; an unregistered one "unknown plugin type: %s"; a record that does not
// decode "unmarshal ClientPluginOptions error: %v". JSON errors of the envelope are returned
// unchanged.
base::Result<TypedClientPluginOptions> DecodeClientPluginOptionsJSON(std::string_view data,
                                                                     const jsonx::Options& options);
base::Result<TypedClientPluginOptions> DecodeClientPluginOptionsJSON(const base::json::Value& v,
                                                                     const jsonx::Options& options);

// Internal to the typed decoders: the envelope of a typed object, read leniently (the `type`
// text and the raw `plugin` value, or null when absent).
struct TypedEnvelope {
  std::string Type;
  const base::json::Value* Plugin = nullptr;
};
base::Result<TypedEnvelope> ReadTypedEnvelope(const base::json::Value& v);
// Empty input (only white space) or the literal null.
bool IsEmptyOrNull(std::string_view data);

}  // namespace tunnel::config::v1
