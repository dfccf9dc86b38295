// libFuzzer target: the access-rule journal decoder with its rule never crashes, and what it
// accepts encodes to a journal that decodes again and encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/connector/state/access_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::local::state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<accessRuleJournal> journal = decodeAccessRuleJournal(text);
  if (!journal) return 0;
  base::Result<std::string> encoded = encodeAccessRuleJournal(*journal);
  if (!encoded) std::abort();
  base::Result<accessRuleJournal> again = decodeAccessRuleJournal(*encoded);
  if (!again) std::abort();
  base::Result<std::string> twice = encodeAccessRuleJournal(*again);
  if (!twice || *twice != *encoded) std::abort();
  return 0;
}
