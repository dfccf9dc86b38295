// Admin API definition bodies: decoded leniently, validated, turned into records, checked as
// the store would check them, and turned back into documents. Nothing may crash, and a record
// made from a valid definition must come back as a definition of the same name and type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/client/http/model.h"
#include "tunnel/config/validation/validation.h"

namespace {

template <class Def, class FromConfigurer, class Check>
void run(std::string_view body, FromConfigurer from, Check check) {
  Def def;
  if (tunnel::util::jsonx::UnmarshalWithOptions(body, &def, tunnel::util::jsonx::Options{})) return;
  bool valid = !def.Validate("fuzz", true);
  auto rec = def.ToConfigurer();
  if (!rec) {
    if (valid) std::abort();
    return;
  }
  auto copy = (*rec)->Clone();
  copy->Complete();
  (void)check(*copy);
  auto back = from(*rec);
  if (!back || back->Name != def.Name || back->Type != (*rec)->GetBaseConfig().Type) std::abort();
  (void)tunnel::util::jsonx::Marshal(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace h = tunnel::client::http;
  namespace val = tunnel::config::validation;
  run<h::ProxyDefinition>(body, h::ProxyDefinitionFromConfigurer,
                          [](const auto& p) { return val::ValidateProxyConfigurerForClient(p); });
  run<h::VisitorDefinition>(body, h::VisitorDefinitionFromConfigurer,
                            [](const auto& v) { return val::ValidateVisitorConfigurer(v); });
  return 0;
}
