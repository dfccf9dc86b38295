// libFuzzer target: the duplicate-key and surrogate scans and the strict decoder (into the shape
// of the supervision policy record) never crash, and the decoder accepts nothing the scans refuse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/cli/connector/state/internal.h"
#include "apps/cli/connector/state/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::local::state;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Error dup = rejectDuplicateResourceFields(text);
  base::Error sur = rejectUnpairedJSONSurrogates(text);
  int64_t schema = 0;
  std::string supervision;
  base::Error decoded = DecodeStrictJSON(text, [&](base::json::ObjectReader& r) {
    r.Required("schema_version", &schema);
    r.Required("supervision", &supervision);
    return base::Error();
  });
  if (!decoded && (dup || sur)) std::abort();
  return 0;
}
