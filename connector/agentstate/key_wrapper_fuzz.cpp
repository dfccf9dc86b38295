// Feeds arbitrary bytes as a wrapped key's record to the key wrapper over a provider that only
// checks what it is given: whatever is not bound to the envelope must never reach the provider.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/context.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/key_wrapper.h"

namespace {

using namespace connector::agentstate;

const sdk::zarn::AgentStateKeyBinding kBinding{std::string(sdk::zarn::kAgentStateKeyPurpose),
                                               sdk::zarn::kSealedAgentStateEnvelopeVersion,
                                               "local-key", "agent-1"};

class CheckingProvider final : public KeyProvider {
 public:
  std::string Name() const override { return "local-key"; }
  base::Result<SealedPrivateKey> Seal(const base::Context&, base::ByteSpan,
                                      const ContextMap&) const override {
    std::abort();
  }
  base::Result<base::SecretBytes> Unseal(const base::Context&,
                                         const SealedPrivateKey& record) const override {
    if (record.Version != 1 || record.Provider != Name() ||
        record.EncryptionContext != sdkKeyEncryptionContext(kBinding)) {
      std::abort();
    }
    auto bytes = sealedCiphertextBytes(record);
    if (!bytes) return std::unexpected(bytes.error());
    return base::SecretBytes(*bytes);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto wrapper = std::make_shared<sdkStateKeyWrapper>(std::make_shared<CheckingProvider>());
  sdk::zarn::WrappedAgentStateKey wrapped;
  wrapped.Version = 1;
  wrapped.Ciphertext.assign(data, data + size);
  auto key = wrapper->UnwrapKey(base::Background(), wrapped, kBinding);
  if (key && key->size() != 32) std::abort();
  return 0;
}
