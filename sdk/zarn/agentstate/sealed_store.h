// Internals of the sealed store that its tests reach: the random source fixed at open, the
// identifier rules and the envelope's additional data.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/zarn/agentstate/agent_state.h"

namespace sdk::zarn {

// Fills its buffer with secure random bytes.
using agentStateRandomSource = std::function<base::Error(std::span<uint8_t>)>;

base::Result<std::shared_ptr<SealedFileAgentStateStore>> newSealedFileAgentStateWithRandom(
    std::string_view path, std::string_view providerID,
    std::shared_ptr<AgentStateKeyWrapper> wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options, agentStateRandomSource random);

base::Error validateProviderID(std::string_view providerID);
base::Result<std::string> normalizeSealedAgentID(std::string_view agentID);

// The sealed envelope file.
struct sealedAgentStateEnvelope {
  int64_t Version = 0;
  std::string Purpose;
  std::string AgentID;
  std::string ProviderID;
  WrappedAgentStateKey WrappedKey;
  std::vector<uint8_t> Nonce;
  std::vector<uint8_t> Ciphertext;

  // The additional authenticated data: compact JSON of purpose, envelope version, provider, agent
  // and the wrapped key (metadata in canonical form).
  base::Result<std::string> aad() const;
  base::Result<std::string> encode() const;  // two-space indentation, no final newline
};
base::Result<sealedAgentStateEnvelope> decodeSealedAgentStateEnvelope(std::string_view data);
base::Error validateWrappedAgentStateKey(const WrappedAgentStateKey& key);

}  // namespace sdk::zarn
