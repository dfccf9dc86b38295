// Reads arbitrary bytes as an access rule; a rule that reads must write, read back to the same
// modelled fields and unmodelled keys, and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/zarn/client/access_rules.h"

namespace {

using sdk::zarn::AccessRule;

// The rule with its unmodelled values blanked (their texts may be re-escaped by writing).
AccessRule withoutUnknownTexts(AccessRule rule) {
  for (auto& [key, value] : rule.Unknown) value.text.clear();
  if (rule.LinkLimits) {
    for (auto& [key, value] : rule.LinkLimits->Unknown) value.text.clear();
  }
  if (rule.Payment) {
    for (auto& [key, value] : rule.Payment->Unknown) value.text.clear();
  }
  return rule;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  AccessRule first;
  if (first.UnmarshalJSON(text)) return 0;
  auto written = first.MarshalJSON();
  if (!written) std::abort();
  AccessRule second;
  if (second.UnmarshalJSON(*written)) std::abort();
  if (withoutUnknownTexts(first) != withoutUnknownTexts(second)) std::abort();
  if (first.HasUnknownFields() != second.HasUnknownFields()) std::abort();
  auto again = second.MarshalJSON();
  if (!again || *again != *written) std::abort();
  return 0;
}
