#include "sdk/zarn/agent/binding.h"

#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/device_credential.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/store_client.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/store_continuity.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/resource_ids.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

// Strict standard Base64 of exactly 32 bytes that encodes back to the same text.
base::Result<base::SecretBytes> decodeCanonicalKey32(std::string_view text) {
  auto raw = base::DecodeBase64(text);
  if (!raw) return std::unexpected(raw.error());
  base::SecretBytes out{base::ByteSpan(raw->data(), raw->size())};
  wipeBytes(*raw);
  if (out.size() != 32 || base::EncodeBase64(out.span()) != text) {
    out.Wipe();
    return std::unexpected(base::NewError("not a canonical 32-byte key"));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The key holder

base::Error agentRuntimePrivateKey::withBorrow(const base::Kind* kind,
                                               const std::function<base::Error(base::ByteSpan)>& fn) {
  const base::Kind& k = kind != nullptr ? *kind : ErrInvalidNativeKnockInput;
  if (!fn) return base::Errorf("%w: runtime binding does not own a device key", k);
  std::lock_guard lock(mu_);
  if (value_.empty()) return base::Errorf("%w: runtime binding device key was already transferred or destroyed", k);
  return fn(value_.span());
}

base::SecretBytes agentRuntimePrivateKey::take() {
  std::lock_guard lock(mu_);
  return std::move(value_);
}

void agentRuntimePrivateKey::destroy() {
  std::lock_guard lock(mu_);
  value_.Wipe();
}

// ---------------------------------------------------------------------------------------------
// The binding

std::shared_ptr<AgentRuntimeBinding> newAgentRuntimeBinding(const AgentState& state, base::SecretBytes key) {
  auto b = std::make_shared<AgentRuntimeBinding>();
  b->authoritativeAssignment_ = state.Assignment;
  b->key_ = std::make_unique<agentRuntimePrivateKey>(std::move(key));
  b->AgentID = state.AgentID;
  b->PublicKeyB64 = state.PublicKeyB64;
  b->RegisteredAt = state.RegisteredAt.value_or(Timestamp());
  b->DeviceAPIKeyID = state.DeviceAPIKeyID;
  if (state.Assignment) {
    const AgentAssignment& a = *state.Assignment;
    b->CellID = a.CellID;
    b->AssignmentGeneration = a.AssignmentGeneration;
    b->EndpointRevision = a.EndpointRevision;
    b->LeaseExpiresAt = a.LeaseExpiresAt;
    b->Endpoint = a.Endpoint;
  }
  b->authoritativeAgentID_ = state.AgentID;
  b->authoritativePublicKeyB64_ = state.PublicKeyB64;
  b->enrollmentCredentialKind_ = state.EnrollmentCredentialKind;
  return b;
}

AgentAssignment AgentRuntimeBinding::Assignment() const {
  std::lock_guard lock(renewalMu_);
  if (renewedAssignment_) return *renewedAssignment_;
  if (authoritativeAssignment_) return *authoritativeAssignment_;
  return {};
}

base::SecretBytes AgentRuntimeBinding::TakeDeviceStaticPrivateKey() {
  return key_ ? key_->take() : base::SecretBytes();
}

void AgentRuntimeBinding::Destroy() {
  if (key_) key_->destroy();
}

std::string AgentRuntimeBinding::String() const {
  return base::Sprintf(
      "zarn.AgentRuntimeBinding{AgentID:%q, CellID:%q, AssignmentGeneration:%d, EndpointRevision:%d, "
      "LeaseExpiresAt:%q, NHPUDPEndpoint:{Host:%q, Port:%d, ServerPublicKeyB64:[REDACTED]}, DeviceAPIKeyID:%q, "
      "DeviceStaticPrivateKey:[REDACTED]}",
      AgentID, CellID, AssignmentGeneration, EndpointRevision, LeaseExpiresAt.Instant.FormatRFC3339Nano(),
      Endpoint.Host, Endpoint.Port, DeviceAPIKeyID);
}

base::Result<base::SecretBytes> decodeRuntimePrivateKey(const AgentState& state, const base::Kind& kind) {
  auto raw = base::DecodeBase64(state.PrivateKeyB64);
  if (!raw) return std::unexpected(base::Errorf("%w: decode agent runtime private key: %w", kind, raw.error()));
  base::SecretBytes key{base::ByteSpan(raw->data(), raw->size())};
  wipeBytes(*raw);
  if (key.size() != 32) {
    key.Wipe();
    return std::unexpected(base::Errorf("%w: agent runtime private key must be %d bytes", kind, 32));
  }
  return key;
}

base::Result<AgentAssignment> checkedAssignment(const AgentRuntimeBinding* b, const AgentAssignment* a) {
  if (b == nullptr || a == nullptr) {
    return std::unexpected(base::Errorf("%w: runtime binding has no authoritative assignment", ErrInvalidNativeKnockInput));
  }
  const std::optional<AgentAssignment>& auth = b->authoritativeAssignment_;
  if (!auth || b->CellID != auth->CellID || b->AssignmentGeneration != auth->AssignmentGeneration ||
      b->EndpointRevision != auth->EndpointRevision || b->Endpoint.Host != auth->Endpoint.Host ||
      b->Endpoint.Port != auth->Endpoint.Port || b->Endpoint.ServerPublicKeyB64 != auth->Endpoint.ServerPublicKeyB64) {
    return std::unexpected(
        base::Errorf("%w: runtime binding does not match its authoritative assignment", ErrInvalidNativeKnockInput));
  }
  return *a;
}

base::Error validateRuntimeBindingIdentity(const AgentRuntimeBinding* b, base::ByteSpan key) {
  const base::Kind& kind = ErrInvalidNativeKnockInput;
  if (b == nullptr || b->authoritativeAgentID_.empty() || b->authoritativeAgentID_ != b->AgentID ||
      b->authoritativePublicKeyB64_.empty() || b->authoritativePublicKeyB64_ != b->PublicKeyB64) {
    return base::Errorf("%w: runtime binding identity does not match its authoritative snapshot", kind);
  }
  auto pub = decodeCanonicalKey32(b->authoritativePublicKeyB64_);
  if (!pub) return base::Errorf("%w: runtime binding has a malformed authoritative public key", kind);
  auto computed = base::X25519PublicKey(key);
  if (!computed) return base::Errorf("%w: device static private key is not X25519", kind);
  const bool same = base::ConstantTimeEqual(pub->span(), base::ByteSpan(computed->data(), computed->size()));
  wipeBytes(*computed);
  if (!same) return base::Errorf("%w: device static private key does not match the runtime binding", kind);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Loaders and openers

void clearOwnedAgentState(AgentState& state) { state.wipe(); }

base::Result<AgentState> loadExistingAgentState(const base::Context& ctx, AgentStateStore& store,
                                                const base::Kind& kind) {
  base::Result<AgentState> state = store.LoadAgentState(ctx);
  if (!state) return std::unexpected(base::Errorf("%w: load agent state: %w", kind, state.error()));
  if (base::Error err = prepareLoadedAgentState(&*state, kind)) {
    clearOwnedAgentState(*state);
    return std::unexpected(err);
  }
  return state;
}

base::Result<AgentState> loadCompletedRegisteredState(const base::Context& ctx, AgentStateStore& store,
                                                      const base::Kind& kind) {
  base::Result<AgentState> state = loadExistingAgentState(ctx, store, kind);
  if (!state) return state;
  base::Error err = validateCompletedAgentIdentity(&*state, kind);
  if (!err) err = validatePersistedCredentialForState(&*state, kind);
  if (err) {
    clearOwnedAgentState(*state);
    return std::unexpected(err);
  }
  return state;
}

base::Result<Client> OpenRegisteredAgent(const base::Context& ctx, std::shared_ptr<AgentStateStore> store,
                                         const std::vector<ClientOptionPtr>& options) {
  if (store == nullptr) return std::unexpected(base::Errorf("%w: agent state store must not be nil", ErrInvalidClientConfig));
  if (base::Error err = validateContext(ctx, ErrInvalidClientConfig)) return std::unexpected(err);
  base::Result<clientOptions> opts = applyClientOptions(options);
  if (!opts) return std::unexpected(opts.error());
  if (!opts->issuerStatePath.empty()) {
    return std::unexpected(base::Errorf("%w: WithIssuerStatePath is not valid with registered-agent open APIs",
                                        ErrInvalidClientConfig));
  }
  std::shared_ptr<AgentStateStore> plain = store;
  return withAgentStoreContinuity<Client>(
      store, [](Client&) {},
      [&](const std::shared_ptr<AgentStateStore>& retained) -> base::Result<Client> {
        base::Result<AgentState> state = loadCompletedRegisteredState(ctx, *retained, ErrInvalidClientConfig);
        if (!state) return std::unexpected(state.error());
        // The client reads through the caller's store; the retained view ends with this call.
        Client c = newStoreBackedClientWithCredential(plain, opts->baseURL, opts->httpClient,
                                                      opts->maxResponseBodyBytes, state->DeviceAPIKey,
                                                      state->AgentID, nullptr);
        clearOwnedAgentState(*state);
        return c;
      });
}

base::Result<std::string> AnonymousEnrollmentCredential(const base::Context& ctx,
                                                        const AgentEnrollmentCredentialRequest& req) {
  if (base::Error err = validateContext(ctx, ErrInvalidRegisterConfig)) return std::unexpected(err);
  auto pub = decodeCanonicalKey32(req.PublicKeyB64);
  if (!pub) {
    return std::unexpected(
        base::Errorf("%w: anonymous enrollment requires a canonical 32-byte device public key", ErrInvalidRegisterConfig));
  }
  if (base::Error err = validatePersistedNativeAgentID(req.AgentID)) {
    return std::unexpected(base::Errorf("%w: anonymous enrollment agent ID: %w", ErrInvalidRegisterConfig, err));
  }
  base::Sha256Hasher h;
  h.Write(base::BytesOf(kAnonymousEnrollmentLabel));
  h.Write(base::BytesOf(req.PublicKeyB64));
  const uint8_t nul = 0;
  h.Write(base::ByteSpan(&nul, 1));
  h.Write(base::BytesOf(req.AgentID));
  auto digest = h.Sum();
  std::string out = std::string(kLiveKeyPrefix) + base::EncodeBase64(digest, base::Base64::kRawURL);
  wipeBytes(digest);
  return out;
}

}  // namespace sdk::zarn
