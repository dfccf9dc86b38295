/*
 * Decodes a client document in two passes over one parsed tree. The first pass reads the common
 * fields and notes where each proxy and visitor sits in the tree; the second decodes those
 * elements one by one, so that an error can name the index.
 */
#include "tunnel/config/v1/client.h"

namespace tunnel::config::v1 {

namespace json = base::json;

namespace {

// One element of a raw list: the value as parsed, decoded later.
struct RawElement {
  // Borrowed from the parsed document, which must outlive this element.
  const json::Value* value = nullptr;

  void WriteJSON(json::Writer& w) const {
    if (value == nullptr) {
      w.Null();
    } else {
      w.Tree(*value);
    }
  }
  base::Error ReadJSON(const json::Value& v, const jsonx::Options&, const std::string&) {
    // Takes a value of any kind; a wrong kind is reported later, when the element is decoded under
    // its index.
    value = &v;
    return {};
  }
};

// Declares both list keys, so strict reading of the common fields does not refuse them as unknown.
struct RawClientConfig : ClientCommonConfig {
  std::vector<RawElement> Proxies;
  std::vector<RawElement> Visitors;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ClientCommonConfig::JSONFields(self, v);
    v("proxies", self.Proxies, jsonx::kOmitEmpty);
    v("visitors", self.Visitors, jsonx::kOmitEmpty);
  }
};

}  // namespace

base::Result<ClientConfig> DecodeClientConfigJSON(std::string_view data,
                                                  const jsonx::Options& options) {
  auto doc = jsonx::ParseDocument(data, options);
  if (!doc) return std::unexpected(doc.error());
  RawClientConfig raw;
  if (base::Error err = jsonx::ReadValue(*doc, &raw, options, std::string()))
    return std::unexpected(err);

  ClientConfig out;
  // Moves the common base part alone; the two raw lists stay in place for the loops below.
  static_cast<ClientCommonConfig&>(out) = std::move(static_cast<ClientCommonConfig&>(raw));
  out.Proxies.reserve(raw.Proxies.size());
  for (size_t i = 0; i < raw.Proxies.size(); ++i) {
    auto rec = DecodeProxyConfigurerJSON(*raw.Proxies[i].value, options);
    if (!rec) return std::unexpected(base::Errorf("decode proxy at index %d: %w", i, rec.error()));
    // Copied out before the record's pointer is moved away in the next statement.
    std::string type = (*rec)->GetBaseConfig().Type;
    out.Proxies.push_back(TypedProxyConfig{std::move(type), std::move(*rec)});
  }
  out.Visitors.reserve(raw.Visitors.size());
  for (size_t i = 0; i < raw.Visitors.size(); ++i) {
    auto rec = DecodeVisitorConfigurerJSON(*raw.Visitors[i].value, options);
    if (!rec)
      return std::unexpected(base::Errorf("decode visitor at index %d: %w", i, rec.error()));
    std::string type = (*rec)->GetBaseConfig().Type;
    out.Visitors.push_back(TypedVisitorConfig{std::move(type), std::move(*rec)});
  }
  return out;
}

}  // namespace tunnel::config::v1
