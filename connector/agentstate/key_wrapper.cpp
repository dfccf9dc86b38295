/*
 * Turns a state key into a provider-sealed record and back. Both directions derive the same
 * context from the binding through sdkKeyEncryptionContext, so a change to its entries makes keys
 * wrapped earlier fail to unwrap. WrapKey checks the record after the provider returns it, while
 * UnwrapKey checks the stored record before the provider is called and the key's length
 * afterwards.
 */
#include "connector/agentstate/key_wrapper.h"

#include "base/context.h"
#include "connector/agentstate/internal.h"
#include "sdk/zarn/errors.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

namespace {

constexpr size_t kStateDEKSize = 32;

}  // namespace

ContextMap sdkKeyEncryptionContext(const sdk::zarn::AgentStateKeyBinding& binding) {
  return ContextMap{
      {"purpose", std::string(kStateKeyPurposePrefix) + binding.Purpose},
      {"envelope_version", std::to_string(binding.EnvelopeVersion)},
      {"provider_id", binding.ProviderID},
      {"agent_id", binding.AgentID},
  };
}

base::Result<sdk::zarn::WrappedAgentStateKey> sdkStateKeyWrapper::WrapKey(
    const base::Context& ctx, base::ByteSpan key, const sdk::zarn::AgentStateKeyBinding& binding) {
  if (isNilKeyProvider(provider_.get())) {
    return std::unexpected(base::NewError("state key provider is nil"));
  }
  if (key.size() != kStateDEKSize) {
    return std::unexpected(Errorf("state DEK must be %d bytes", kStateDEKSize));
  }
  ContextMap context = sdkKeyEncryptionContext(binding);
  // The timeout is ended by hand right after the provider returns, before any early return, so no
  // path leaves it pending.
  auto [seal_ctx, cancel] = base::WithTimeout(ctx, kStateKeyProviderTimeout);
  auto record = provider_->Seal(seal_ctx, key, context);
  cancel();
  if (!record) return std::unexpected(record.error());
  // Checked here because UnwrapKey would refuse such a record later, when the only copy of the key
  // may already depend on it.
  if (record->Provider != provider_->Name() || record->EncryptionContext != context) {
    return std::unexpected(
        base::NewError("state key provider returned a record outside the requested binding"));
  }
  auto json = EncodeSealedPrivateKey(*record);
  if (!json) return std::unexpected(Errorf("encode wrapped state DEK: %w", json.error()));
  sdk::zarn::WrappedAgentStateKey wrapped;
  wrapped.Version = 1;
  wrapped.Ciphertext.assign(json->begin(), json->end());
  return wrapped;
}

base::Result<base::SecretBytes> sdkStateKeyWrapper::UnwrapKey(
    const base::Context& ctx, const sdk::zarn::WrappedAgentStateKey& wrapped,
    const sdk::zarn::AgentStateKeyBinding& binding) {
  if (isNilKeyProvider(provider_.get())) {
    return std::unexpected(base::NewError("state key provider is nil"));
  }
  // Nothing reaches the provider unless the record is bound to this very envelope.
  const Error invalid(sdk::zarn::ErrInvalidWrappedAgentStateKey);
  // WrapKey writes version 1 and leaves the metadata empty, so anything else did not come from it.
  if (wrapped.Version != 1 || !wrapped.Metadata.text.empty()) return std::unexpected(invalid);
  auto record = DecodeSealedPrivateKey(std::string_view(
      reinterpret_cast<const char*>(wrapped.Ciphertext.data()), wrapped.Ciphertext.size()));
  // The decoder's error is dropped, so a malformed record and a foreign binding give the same bare
  // error kind.
  if (!record) return std::unexpected(invalid);
  if (record->Version != 1 || record->Provider != provider_->Name() ||
      record->EncryptionContext != sdkKeyEncryptionContext(binding)) {
    return std::unexpected(invalid);
  }
  auto [unseal_ctx, cancel] = base::WithTimeout(ctx, kStateKeyProviderTimeout);
  auto key = provider_->Unseal(unseal_ctx, *record);
  cancel();
  if (!key) return std::unexpected(key.error());
  if (key->size() != kStateDEKSize) {
    // The length is read before Wipe because the message below still reports it.
    size_t n = key->size();
    key->Wipe();
    return std::unexpected(Errorf("state key provider returned %d bytes, want %d", n, kStateDEKSize));
  }
  return std::move(*key);
}

}  // namespace connector::agentstate
