// The connector's wrapper of the sealed store's data key: a KeyProvider seals the key under an
// encryption context bound to the envelope, and the record it returns is the wrapped key.
#pragma once

#include <memory>
#include <string_view>

#include "connector/agentstate/agentstate.h"
#include "sdk/zarn/agentstate/agent_state.h"

namespace connector::agentstate {

// Names this module and the data-key purpose; it is part of every stored key and never changes.
inline constexpr std::string_view kStateKeyPurposePrefix = "zarn-sdk-agentstate-dek/";
static_assert(kStateKeyPurposePrefix.size() == 24);

// How long one Seal or Unseal may take (an earlier deadline of the caller still applies).
inline constexpr base::Duration kStateKeyProviderTimeout = base::kSecond * 30;

// The encryption context a data key is sealed under.
ContextMap sdkKeyEncryptionContext(const sdk::zarn::AgentStateKeyBinding& binding);

inline bool isNilKeyProvider(const KeyProvider* provider) { return provider == nullptr; }

class sdkStateKeyWrapper final : public sdk::zarn::AgentStateKeyWrapper {
 public:
  explicit sdkStateKeyWrapper(std::shared_ptr<KeyProvider> provider)
      : provider_(std::move(provider)) {}

  base::Result<base::SecretBytes> UnwrapKey(const base::Context& ctx,
                                            const sdk::zarn::WrappedAgentStateKey& wrapped,
                                            const sdk::zarn::AgentStateKeyBinding& binding) override;
  base::Result<sdk::zarn::WrappedAgentStateKey> WrapKey(
      const base::Context& ctx, base::ByteSpan key,
      const sdk::zarn::AgentStateKeyBinding& binding) override;

 private:
  std::shared_ptr<KeyProvider> provider_;
};

}  // namespace connector::agentstate
