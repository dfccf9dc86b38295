// Feeds arbitrary bodies to the readers of the cell's RAK and completion answer. What they
// accept must satisfy the rules they promise, and no error may carry the body's message text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "sdk/zarn/agent/cell_registration.h"
#include "sdk/zarn/agent/completion.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sdk::zarn;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto ack = parseNativeRegisterAck(body)) {
    if (ack->AspID != "agent" || ack->ErrCode.empty() || base::TrimSpace(ack->ErrCode) != ack->ErrCode) std::abort();
    if (ack->ErrCode != "0") {
      base::Error err = classifyNativeRegisterError(&*ack, "account");
      if (!err) std::abort();
      if (ack->ErrMsg.size() > 8 && err.Message().find(ack->ErrMsg) != std::string::npos) std::abort();
    }
  }
  auto id = parseCompletionReply(body);
  if (id) {
    if (validateAPIKeyID(*id, "id", ErrRegistrationReplyMalformed)) std::abort();
  } else if (!base::Is(id.error(), ErrRegistrationReplyMalformed) && base::As<CompletionError>(id.error()) == nullptr) {
    std::abort();
  }
  return 0;
}
