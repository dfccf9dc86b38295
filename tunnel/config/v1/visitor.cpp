/*
 * Builds visitor records and their plugin options from JSON by type name. Decoding takes two
 * passes: ReadTypedEnvelope finds the type, a registry function creates the matching empty record,
 * and that record then reads the same value in full. The text overloads handle empty input, parse,
 * and pass on to the value overloads. The Typed wrappers decode with default options, whatever
 * options their caller gives.
 */
#include "tunnel/config/v1/visitor.h"

namespace tunnel::config::v1 {

namespace json = base::json;

void XTCPVisitorConfig::Complete() {
  // The override hides the shared step, so it must be called by name or BindAddr would stay empty.
  detail::VisitorRecord<XTCPVisitorConfig>::Complete();
  if (Protocol.empty()) Protocol = "quic";
  // Zero counts as unset, so an explicit 0 also becomes 8, while a negative number is kept.
  if (MaxRetriesAnHour == 0) MaxRetriesAnHour = 8;
  if (MinRetryInterval == 0) MinRetryInterval = 90;
  if (FallbackTimeoutMs == 0) FallbackTimeoutMs = 1000;
}

std::unique_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type) {
  if (type != VisitorPluginVirtualNet) return nullptr;
  auto p = std::make_unique<VirtualNetVisitorPluginOptions>();
  p->Type = type;
  return p;
}

base::Result<TypedVisitorPluginOptions> DecodeVisitorPluginOptionsJSON(
    const json::Value& v, const jsonx::Options& options) {
  // A null means no plugin and succeeds, whereas an object without a type fails below.
  if (v.IsNull()) return TypedVisitorPluginOptions{};
  auto env = ReadTypedEnvelope(v);
  if (!env) return std::unexpected(env.error());
  if (env->Type.empty()) return std::unexpected(base::NewError("visitor plugin type is empty"));
  // The options must be created before env->Type is moved into the result.
  std::unique_ptr<VisitorPluginOptions> opts = NewVisitorPluginOptionsByType(env->Type);
  if (!opts) return std::unexpected(base::Errorf("unknown visitor plugin type: %s", env->Type));
  if (base::Error err = opts->ReadJSON(v, options, ""))
    return std::unexpected(base::Errorf("unmarshal VisitorPluginOptions error: %v", err));
  return TypedVisitorPluginOptions(std::move(env->Type), std::move(opts));
}

base::Result<TypedVisitorPluginOptions> DecodeVisitorPluginOptionsJSON(
    std::string_view data, const jsonx::Options& options) {
  if (IsEmptyOrNull(data)) return TypedVisitorPluginOptions{};
  auto v = json::Parse(data);
  if (!v) return std::unexpected(v.error());
  return DecodeVisitorPluginOptionsJSON(*v, options);
}

base::Error TypedVisitorPluginOptions::ReadJSON(const json::Value& v, const jsonx::Options&,
                                                const std::string&) {
  auto decoded = DecodeVisitorPluginOptionsJSON(v, jsonx::Options{});
  // Returning here leaves the current plugin as it was; it is replaced only after a full decode.
  if (!decoded) return decoded.error();
  *this = std::move(*decoded);
  return {};
}

namespace {

// Each instance has the same signature whatever T is, which lets the table below hold them as
// plain function pointers.
template <class T>
std::shared_ptr<VisitorConfigurer> make(std::string_view type) {
  auto p = std::make_shared<T>();
  p->Type = type;
  return p;
}

struct VisitorEntry {
  std::string_view type;
  std::shared_ptr<VisitorConfigurer> (*make)(std::string_view);
};

// A new visitor type needs a row here; without one, decoding reports it as unknown.
constexpr VisitorEntry kVisitors[] = {
    {VisitorTypeSTCP, make<STCPVisitorConfig>},
    {VisitorTypeXTCP, make<XTCPVisitorConfig>},
    {VisitorTypeSUDP, make<SUDPVisitorConfig>},
};

}  // namespace

std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type) {
  for (const VisitorEntry& e : kVisitors) {
    if (e.type == type) return e.make(type);
  }
  return nullptr;
}

base::Result<std::shared_ptr<VisitorConfigurer>> DecodeVisitorConfigurerJSON(
    const json::Value& v, const jsonx::Options& options) {
  if (v.IsNull()) return std::unexpected(base::NewError("type is required"));
  auto env = ReadTypedEnvelope(v);
  if (!env) return std::unexpected(env.error());
  // An empty type matches no row, so it ends as "unknown visitor type: " rather than "type is
  // required".
  std::shared_ptr<VisitorConfigurer> rec = NewVisitorConfigurerByType(env->Type);
  if (!rec) return std::unexpected(base::Errorf("unknown visitor type: %s", env->Type));
  if (base::Error err = rec->ReadJSON(v, options, ""))
    return std::unexpected(base::Errorf("unmarshal VisitorConfig error: %v", err));
  if (env->Plugin == nullptr || env->Plugin->IsNull()) return rec;
  // TypedVisitorPluginOptions::ReadJSON drops its caller's options, so the plugin is decoded here
  // with the real ones, and this result replaces whatever the record holds.
  auto plugin = DecodeVisitorPluginOptionsJSON(*env->Plugin, options);
  if (!plugin)
    return std::unexpected(base::Errorf("unmarshal visitor plugin error: %v", plugin.error()));
  rec->GetBaseConfig().Plugin = std::move(*plugin);
  return rec;
}

base::Result<std::shared_ptr<VisitorConfigurer>> DecodeVisitorConfigurerJSON(
    std::string_view data, const jsonx::Options& options) {
  // Checked before parsing, so that blank text gives the same error as a null value.
  if (IsEmptyOrNull(data)) return std::unexpected(base::NewError("type is required"));
  auto v = json::Parse(data);
  if (!v) return std::unexpected(v.error());
  return DecodeVisitorConfigurerJSON(*v, options);
}

bool TypedVisitorConfig::operator==(const TypedVisitorConfig& o) const {
  // Both sides have a record or neither has one after this line, which makes the dereference below
  // valid.
  if (Type != o.Type || (Config == nullptr) != (o.Config == nullptr)) return false;
  return Config == nullptr || Config->Equals(*o.Config);
}

void TypedVisitorConfig::WriteJSON(json::Writer& w) const {
  if (Config) {
    Config->WriteJSON(w);
  } else {
    w.Null();
  }
}

base::Error TypedVisitorConfig::ReadJSON(const json::Value& v, const jsonx::Options&,
                                         const std::string&) {
  auto rec = DecodeVisitorConfigurerJSON(v, jsonx::Options{});
  if (!rec) return rec.error();
  // Type is copied before the record is moved out of rec, as the pointer is null afterwards.
  Type = (*rec)->GetBaseConfig().Type;
  Config = std::move(*rec);
  return {};
}

}  // namespace tunnel::config::v1
