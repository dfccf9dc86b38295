// Feeds arbitrary bytes to the acknowledgement reader and the token form check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/zarn/knock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ack = sdk::zarn::parseAck(text)) {
    (void)ack->isSuccess();
    (void)sdk::zarn::isCanonicalKnockDenyCode(ack->ErrCode);
    (void)sdk::zarn::validAuthProviderToken(ack->AuthProviderToken);
    (void)sdk::zarn::ValidateCycleRunID(ack->RunID);
  }
  (void)sdk::zarn::validAuthProviderToken(text);
  return 0;
}
