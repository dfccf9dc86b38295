// libFuzzer target: job versions come from the job's arguments and from whatever answers on the
// control socket. The input is split at its first newline into a running job version and an
// encoded client product. Neither reader crashes; an accepted product encodes back to its text
// and makes a job version that matches itself; a match never claims more than the text says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/cli/connector/daemon/launchagent.h"
#include "base/encoding.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cli::local::daemon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view running = text.substr(0, nl);
  const std::string_view encoded = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  base::Result<std::optional<std::string>> product = DecodeClientProduct(encoded);
  std::string p;
  if (product) {
    if (*product) {
      p = **product;
      if (base::EncodeBase64(p, base::Base64::kRawURL) != encoded) std::abort();
    } else if (!encoded.empty()) {
      std::abort();
    }
    for (std::string_view mode : {kGroupModeSingle, kGroupModePerShare}) {
      base::Result<std::string> own = JobVersion("4.8.0", mode, p);
      if (!own) std::abort();
      JobVersionMatchResult self = MatchJobVersion(*own, "4.8.0", mode, p);
      if (self.err || self.kind != JobVersionMatch::kIdentical || self.expected != *own) std::abort();
    }
  }
  for (std::string_view mode : {kGroupModeSingle, kGroupModePerShare}) {
    JobVersionMatchResult r = MatchJobVersion(running, "4.8.0", mode, p);
    if (r.err) std::abort();
    switch (r.kind) {
      case JobVersionMatch::kIdentical:
        if (running != r.expected) std::abort();
        break;
      case JobVersionMatch::kOtherProgramVersion:
        if (running == r.expected || !(base::HasPrefix(running, "6/") || base::HasPrefix(running, "5/"))) std::abort();
        break;
      case JobVersionMatch::kUnrelated:
        if (running == r.expected) std::abort();
        break;
    }
  }
  return 0;
}
