// Feeds arbitrary bytes to the session-operation record decoder: whatever it accepts must encode
// back to exactly the input and pass validation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sdk/zarn/agent/native_session_operation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sdk::zarn::NativeSessionOperation op;
  if (op.UnmarshalJSON(text)) return 0;
  if (op.MarshalJSON() != text || sdk::zarn::validateNativeSessionOperation(op)) std::abort();
  return 0;
}
