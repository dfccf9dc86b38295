// The whole client document: the common fields at the top level, then the typed proxies and
// visitors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::config::v1 {

struct ClientConfig : ClientCommonConfig {
  std::vector<TypedProxyConfig> Proxies;
  std::vector<TypedVisitorConfig> Visitors;

  bool operator==(const ClientConfig&) const = default;

  // Completes the common part only; proxies and visitors are completed by their users.
  using ClientCommonConfig::Complete;

  template <class Self, class V>
  static void JSONFields(Self& self, V& v) {
    ClientCommonConfig::JSONFields(self, v);
    v("proxies", self.Proxies, jsonx::kOmitEmpty);
    v("visitors", self.Visitors, jsonx::kOmitEmpty);
  }
};

// Decodes a whole document: the common fields with options (so that strict mode refuses an
// undeclared key among them at any depth; their errors are returned unchanged), then each proxy
// and each visitor in list order with the same options. The first failure ends decoding with
// "decode proxy at index %d: %w" or "decode visitor at index %d: %w". Nothing is returned on
// failure.
base::Result<ClientConfig> DecodeClientConfigJSON(std::string_view data,
                                                  const jsonx::Options& options);

}  // namespace tunnel::config::v1
