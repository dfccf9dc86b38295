// Reads arbitrary bytes with the INI reader, then loads them as legacy proxies and visitors and
// converts whatever loads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/config/legacy/ini.h"
#include "tunnel/config/legacy/legacy.h"

namespace legacy = tunnel::config::legacy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!legacy::ParseIni(text)) return 0;
  if (auto common = legacy::UnmarshalClientConfFromIni(text))
    (void)legacy::Convert_ClientCommonConf_To_v1(*common);
  auto all = legacy::LoadAllProxyConfsFromIni("user", text, {});
  if (!all) return 0;
  for (const auto& [k, p] : all->first) (void)legacy::Convert_ProxyConf_To_v1(*p);
  for (const auto& [k, v] : all->second) (void)legacy::Convert_VisitorConf_To_v1(*v);
  return 0;
}
