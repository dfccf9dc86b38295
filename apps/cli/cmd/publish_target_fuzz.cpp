// libFuzzer target: classifying a publish target never crashes, and an accepted local target's
// canonical origin classifies to the same target.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/cmd/publish_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::cmd;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<publishTarget> target = classifyPublishTarget(text);
  if (!target || target->kind != publishTargetKind::kLocal) return 0;
  base::Result<publishTarget> again = classifyPublishTarget(target->canonicalOrigin);
  if (!again || again->kind != publishTargetKind::kLocal || again->localTarget() != target->localTarget()) std::abort();
  return 0;
}
