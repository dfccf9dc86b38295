// Feeds arbitrary bytes to the agent-state decoder and, for what it accepts, the load
// preparation; a record that decodes must write back to text that decodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/zarn/agentstate/agent_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = sdk::zarn::decodePlaintextAgentState(text);
  if (!state) return 0;
  auto encoded = state->MarshalJSON();
  if (!encoded || !sdk::zarn::decodePlaintextAgentState(*encoded)) __builtin_trap();
  (void)sdk::zarn::prepareLoadedAgentState(&*state, sdk::zarn::ErrInvalidRegisterConfig);
  return 0;
}
