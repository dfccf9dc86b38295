// Renders arbitrary bytes as a configuration template over an empty environment: it must end
// with text or an error, never crash, and stay under the output cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/config/load.h"
#include "tunnel/config/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = tunnel::config::RenderWithTemplate(text, tunnel::config::Values{});
  if (out && out->size() > tunnel::config::tmpl::kMaxOutput) std::abort();
  return 0;
}
