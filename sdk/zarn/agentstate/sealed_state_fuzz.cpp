// Feeds arbitrary bytes to the sealed read path: envelope walk, strict decode, additional data,
// unwrap by a test wrapper, authentication, record decode and load checks. The first input byte
// picks whether the wrapper unwraps anything to a fixed key or refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/zarn/agentstate/agent_state.h"

namespace {

class fuzzWrapper : public sdk::zarn::AgentStateKeyWrapper {
 public:
  bool refuse = false;
  base::Result<base::SecretBytes> UnwrapKey(const base::Context&,
                                            const sdk::zarn::WrappedAgentStateKey&,
                                            const sdk::zarn::AgentStateKeyBinding&) override {
    if (refuse) return std::unexpected(base::Error(sdk::zarn::ErrInvalidWrappedAgentStateKey));
    base::SecretBytes key(32);
    return key;
  }
  base::Result<sdk::zarn::WrappedAgentStateKey> WrapKey(
      const base::Context&, base::ByteSpan, const sdk::zarn::AgentStateKeyBinding&) override {
    return std::unexpected(base::NewError("not used"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzzWrapper wrapper;
  wrapper.refuse = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)sdk::zarn::decodeSealedAgentState(base::Background(), text, "tpm", "", &wrapper);
  return 0;
}
