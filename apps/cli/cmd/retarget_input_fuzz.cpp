// libFuzzer target: the standard input of daemon retarget-local comes from an operator's program.
// The decoder never crashes; what it accepts is one object whose three strings encode back to an
// input it accepts with the same values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/cmd/daemon.h"
#include "base/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > cli::cmd::kRetargetInputMax) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<cli::cmd::retargetInput> in = cli::cmd::decodeRetargetInput(text);
  if (!in) return 0;
  base::json::Writer w;
  w.BeginObject();
  w.Member("owner_id", in->ownerID);
  w.Member("connector_id_prefix", in->connectorIDPrefix);
  w.Member("target", in->target);
  w.EndObject();
  base::Result<std::string> encoded = w.Finish();
  if (!encoded) return 0;  // invalid UTF-8 cannot be written back
  base::Result<cli::cmd::retargetInput> again = cli::cmd::decodeRetargetInput(*encoded);
  if (!again || again->ownerID != in->ownerID ||
      again->connectorIDPrefix != in->connectorIDPrefix || again->target != in->target) {
    std::abort();
  }
  return 0;
}
