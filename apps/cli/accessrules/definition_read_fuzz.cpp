// Reads arbitrary bytes as an access rule. A rule that reads must validate without trouble and
// write either its own compact text (when it holds unmodelled members) or a text that reads back
// to an equal rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/accessrules/definition.h"
#include "base/json.h"

using cli::accessrules::Definition;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Definition rule;
  if (rule.UnmarshalJSON(text)) return 0;
  (void)rule.Validate(false);
  (void)rule.Validate(true);
  auto written = rule.MarshalJSON();
  if (!written) std::abort();
  if (rule.HasUnknownFields()) {
    auto compact = base::json::Compact(text);
    if (!compact || *compact != *written) std::abort();
    return 0;
  }
  Definition back;
  if (back.UnmarshalJSON(*written)) std::abort();
  if (!cli::accessrules::EqualItems({rule}, {back})) std::abort();
  return 0;
}
