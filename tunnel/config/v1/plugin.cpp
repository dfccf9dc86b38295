/*
 * Turns plugin JSON into a typed holder with the matching options record. Text is screened for
 * blank or null, parsed, and passed to the value overload, which reads the type name, creates the
 * record through a table and lets it read the object. Filling defaults is a separate step that the
 * decoders here do not call.
 */
#include "tunnel/config/v1/plugin.h"

#include <functional>

#include "base/strings.h"

namespace tunnel::config::v1 {

namespace json = base::json;

void HTTPS2HTTPPluginOptions::Complete() {
  // Tests for presence, not truth, so an explicit false stays false.
  if (!EnableHTTP2) EnableHTTP2 = true;
}

void HTTPS2HTTPSPluginOptions::Complete() {
  if (!EnableHTTP2) EnableHTTP2 = true;
}

namespace {

// Needs the concrete class, because Type is a field of the records and not of the
// ClientPluginOptions interface.
template <class T>
std::unique_ptr<ClientPluginOptions> make(std::string_view type) {
  auto p = std::make_unique<T>();
  p->Type = type;
  return p;
}

struct PluginEntry {
  std::string_view type;
  std::unique_ptr<ClientPluginOptions> (*make)(std::string_view);
};

// A plugin without a row here is rejected by the decoder as an unknown type.
constexpr PluginEntry kPlugins[] = {
    {PluginHTTP2HTTPS, make<HTTP2HTTPSPluginOptions>},
    {PluginHTTPProxy, make<HTTPProxyPluginOptions>},
    {PluginHTTPS2HTTP, make<HTTPS2HTTPPluginOptions>},
    {PluginHTTPS2HTTPS, make<HTTPS2HTTPSPluginOptions>},
    {PluginHTTP2HTTP, make<HTTP2HTTPPluginOptions>},
    {PluginSocks5, make<Socks5PluginOptions>},
    {PluginStaticFile, make<StaticFilePluginOptions>},
    {PluginUnixDomainSocket, make<UnixDomainSocketPluginOptions>},
    {PluginTLS2Raw, make<TLS2RawPluginOptions>},
    {PluginVirtualNet, make<VirtualNetPluginOptions>},
};

}  // namespace

std::unique_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type) {
  for (const PluginEntry& e : kPlugins) {
    if (e.type == type) return e.make(type);
  }
  return nullptr;
}

bool IsEmptyOrNull(std::string_view data) {
  size_t b = data.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return true;
  size_t e = data.find_last_not_of(" \t\r\n");
  // For " null\n", b is 1 and e is 4, so the four characters "null" are compared. Once b is found,
  // e must exist too.
  return data.substr(b, e - b + 1) == "null";
}

// The returned Plugin points into v, so v has to outlive the envelope.
base::Result<TypedEnvelope> ReadTypedEnvelope(const json::Value& v) {
  TypedEnvelope env;
  if (v.IsNull()) return env;
  if (!v.IsObject()) return std::unexpected(jsonx::TypeMismatch(v, "object", ""));
  json::ObjectReader r = jsonx::MakeObjectReader(v, jsonx::Options{}, "");
  // A missing or null type leaves Type empty, and the caller decides whether that is an error.
  if (const json::Value* t = r.Find("type"); t != nullptr && !t->IsNull()) {
    if (!t->IsString()) return std::unexpected(jsonx::TypeMismatch(*t, "string", "type"));
    env.Type.assign(t->Text());
  }
  env.Plugin = r.Find("plugin");
  if (base::Error err = r.Finish()) return std::unexpected(err);
  return env;
}

base::Result<TypedClientPluginOptions> DecodeClientPluginOptionsJSON(
    const json::Value& v, const jsonx::Options& options) {
  // Must come before the envelope is read: null yields an empty type there, which would be
  // reported as an error below.
  if (v.IsNull()) return TypedClientPluginOptions{};
  auto env = ReadTypedEnvelope(v);
  if (!env) return std::unexpected(env.error());
  if (env->Type.empty()) return std::unexpected(base::NewError("plugin type is empty"));
  std::unique_ptr<ClientPluginOptions> opts = NewClientPluginOptionsByType(env->Type);
  if (!opts) return std::unexpected(base::Errorf("unknown plugin type: %s", env->Type));
  // The record reads all of v, because its options sit beside type in the same object.
  if (base::Error err = opts->ReadJSON(v, options, ""))
    return std::unexpected(base::Errorf("unmarshal ClientPluginOptions error: %v", err));
  return TypedClientPluginOptions(std::move(env->Type), std::move(opts));
}

base::Result<TypedClientPluginOptions> DecodeClientPluginOptionsJSON(
    std::string_view data, const jsonx::Options& options) {
  if (IsEmptyOrNull(data)) return TypedClientPluginOptions{};
  auto v = json::Parse(data);
  if (!v) return std::unexpected(v.error());
  return DecodeClientPluginOptionsJSON(*v, options);
}

base::Error TypedClientPluginOptions::ReadJSON(const json::Value& v, const jsonx::Options&,
                                               const std::string&) {
  auto decoded = DecodeClientPluginOptionsJSON(v, jsonx::Options{});
  // Returning before the assignment leaves the current plugin untouched when decoding fails.
  if (!decoded) return decoded.error();
  *this = std::move(*decoded);
  return {};
}

}  // namespace tunnel::config::v1
