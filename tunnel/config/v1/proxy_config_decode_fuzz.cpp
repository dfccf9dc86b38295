// Decodes arbitrary bytes as a typed proxy, strictly and leniently. A proxy that decodes
// survives its JSON form, a clone equals it, and completing and mapping it to the proxy
// message and back never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/config/v1/proxy.h"

namespace v1 = tunnel::config::v1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    const tunnel::util::jsonx::Options options{.Strict = strict};
    auto rec = v1::DecodeProxyConfigurerJSON(text, options);
    if (!rec) continue;
    std::string written = tunnel::util::jsonx::Marshal(v1::TypedProxyConfig{"", *rec});
    auto back = v1::DecodeProxyConfigurerJSON(written, options);
    if (!back || !(*back)->Equals(**rec)) std::abort();
    auto copy = (*rec)->Clone();
    if (!copy->Equals(**rec)) std::abort();
    copy->Complete();
    tunnel::msg::NewProxy m;
    copy->MarshalToMsg(m);
    auto fresh = v1::NewProxyConfigurerByType(copy->GetBaseConfig().Type);
    if (!fresh) std::abort();
    fresh->UnmarshalFromMsg(m);
    tunnel::msg::NewProxy again;
    fresh->MarshalToMsg(again);
    if (!(again == m)) std::abort();
  }
  return 0;
}
