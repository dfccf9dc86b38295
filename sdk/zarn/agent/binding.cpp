/*
 * Builds the in-memory binding of a registered agent from its saved state, guards the device
 * private key and turns the binding into a cell endpoint for each exchange. A session call first
 * checks the identity and key, then takes the live assignment, renewing it through the hub when
 * the lease runs short, and finally extracts host, port and server key. The public snapshot fields
 * are compared with private copies made at creation, so an edited snapshot is refused. Two
 * separate mutexes protect the key and the renewal state. The loaders hand out a saved state only
 * after validation and wipe it on failure, and the client opener builds on them.
 */
#include "sdk/zarn/agent/binding.h"

#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/agent/assignment_continuity.h"
#include "sdk/zarn/agent/credentials.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/runtime_config.h"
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
  // 32 bytes encode to 44 characters: 43 that carry data and one "=". Those 43 hold 258 bits for
  // 256 bits of key, so several texts could decode to the same bytes; encoding again and comparing
  // accepts just one of them.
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
  // The kind picks the error category the caller wants to see. It is resolved first because both
  // refusals below wrap it.
  const base::Kind& k = kind != nullptr ? *kind : ErrInvalidNativeKnockInput;
  if (!fn) return base::Errorf("%w: runtime binding does not own a device key", k);
  std::lock_guard lock(mu_);
  if (value_.empty()) return base::Errorf("%w: runtime binding device key was already transferred or destroyed", k);
  // fn runs with mu_ held, and the mutex is not recursive. A callback that calls take, destroy or
  // withBorrow on the same holder would lock it twice; in exchange, another thread cannot wipe the
  // bytes while fn reads them.
  return fn(value_.span());
}

base::SecretBytes agentRuntimePrivateKey::take() {
  std::lock_guard lock(mu_);
  // Moving under the lock gives the key to exactly one taker. Later borrowers and takers find
  // value_ empty, which is the state withBorrow tests for.
  return std::move(value_);
}

void agentRuntimePrivateKey::destroy() {
  std::lock_guard lock(mu_);
  value_.Wipe();
}

// ---------------------------------------------------------------------------------------------
// The binding

std::shared_ptr<AgentRuntimeBinding> newAgentRuntimeBinding(const AgentState& state, base::SecretBytes key) {
  // Each identity and assignment value is stored twice from the same state: in a public field that
  // holders may edit and in a private copy that the checks trust. A state without an assignment
  // leaves the public cell fields at their defaults and the private optional empty, which
  // checkedAssignment later refuses.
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

// What a binding needs to renew its assignment: the caller's store, the hub and a copy of the
// settings without credentials.
struct agentRuntimeRenewal {
  std::shared_ptr<AgentStateStore> store;
  HubBootstrap hub;
  nativeAgentRuntimeConfig cfg;
};

// The pointer refers into the binding's own optionals, and a renewal may replace what it points
// to. Callers hold renewalMu_ while they use it and copy the value before letting go.
const AgentAssignment* AgentRuntimeBinding::liveAssignmentLocked() const {
  if (renewedAssignment_) return &*renewedAssignment_;
  if (authoritativeAssignment_) return &*authoritativeAssignment_;
  return nullptr;
}

AgentAssignment AgentRuntimeBinding::Assignment() const {
  std::lock_guard lock(renewalMu_);
  const AgentAssignment* live = liveAssignmentLocked();
  return live != nullptr ? *live : AgentAssignment{};
}

std::shared_ptr<AgentStateStore> undecoratedAgentStateStore(std::shared_ptr<AgentStateStore> store) {
  // Wrappers may be nested in either order and to any depth, so each layer removed restarts both
  // tests. A null store fails both casts and comes back as null.
  for (;;) {
    if (auto* view = dynamic_cast<const retainedLocalAgentStateStore*>(store.get())) {
      store = view->base();
      continue;
    }
    if (auto* deco = dynamic_cast<const agentStateStoreDecorator*>(store.get())) {
      store = deco->decoratedAgentStateStore();
      continue;
    }
    return store;
  }
}

bool AgentRuntimeBinding::hasRenewal() const {
  std::lock_guard lock(renewalMu_);
  return renewal_ != nullptr;
}

base::Clock& AgentRuntimeBinding::renewalClock() const {
  std::lock_guard lock(renewalMu_);
  // The caller uses the returned reference after the lock is released. That relies on renewal_
  // being set once and not replaced, since the clock belongs to its settings.
  return renewal_ != nullptr && renewal_->cfg.clock != nullptr ? *renewal_->cfg.clock : base::RealClock();
}

void attachRenewal(AgentRuntimeBinding* b, std::shared_ptr<AgentStateStore> store,
                   const nativeAgentRuntimeConfig* cfg) {
  // Doing nothing here is a valid outcome: the binding then keeps its original assignment, and
  // hasRenewal reports false.
  if (b == nullptr || store == nullptr || cfg == nullptr || !cfg->hub) return;
  auto r = std::make_shared<agentRuntimeRenewal>();
  // The renewal outlives the call that attaches it, so it keeps the underlying store and not a
  // retained view whose lifetime belongs to that call.
  r->store = undecoratedAgentStateStore(std::move(store));
  r->hub = *cfg->hub;
  r->cfg = *cfg;
  // The settings were copied whole, so the copy briefly holds credentials. Their bytes are
  // overwritten before clear, because clear alone only resets the length and leaves the old
  // characters in the buffer. The providers are dropped too, so a renewal cannot ask them for
  // fresh credentials.
  base::WipeString(r->cfg.enrollCredential);
  r->cfg.enrollCredential.clear();
  r->cfg.enrollCredentialSet = false;
  r->cfg.enrollCredentialProvider = nullptr;
  r->cfg.otpProvider = nullptr;
  base::WipeString(r->cfg.deviceCredential);
  r->cfg.deviceCredential.clear();
  r->cfg.continuityStore = nullptr;
  // The record is complete before it is published, and the lock covers just the pointer
  // assignment. Readers see either no renewal or a finished one, which stays const from then on.
  std::lock_guard lock(b->renewalMu_);
  b->renewal_ = std::move(r);
}

base::Result<AgentAssignment> liveSessionAssignmentWithPolicy(AgentRuntimeBinding* b, const base::Context& ctx,
                                                              base::ByteSpan key, base::Time t,
                                                              bool requireHeadroom) {
  // Passing two nulls reuses the standard "no authoritative assignment" error.
  if (b == nullptr) return checkedAssignment(nullptr, nullptr);
  const base::Time margin = t.Add(kSessionAssignmentRenewalMargin);
  // A lease that ends exactly at the margin counts as too short. If the margin were 5 minutes and
  // t were 12:00:00, a lease ending at 12:05:00 would lack headroom and one ending at 12:05:01
  // would have it.
  auto lacksHeadroom = [&](const AgentAssignment& a) { return !a.LeaseExpiresAt.Instant.After(margin); };
  std::unique_lock lock(b->renewalMu_);
  std::shared_ptr<const agentRuntimeRenewal> renewal = b->renewal_;
  // Without a renewal the current assignment is all there is. A short or even expired lease is
  // refused here only when headroom is required; otherwise the caller has to check the lease
  // itself, as registeredAgentSessionEndpointWithAssignment does.
  if (renewal == nullptr) {
    base::Result<AgentAssignment> live = checkedAssignment(b, b->liveAssignmentLocked());
    if (!live) return live;
    if (requireHeadroom && lacksHeadroom(*live)) {
      return std::unexpected(base::Error(ErrAgentRuntimeAssignmentRenewalUnavailable));
    }
    return live;
  }
  // The lock is held across the renewal, so that concurrent callers wait for one renewal.
  const AgentAssignment* current = b->liveAssignmentLocked();
  // While the hub is contacted, Assignment, hasRenewal and renewalClock block as well, since they
  // take the same mutex. A caller that waited here reads the assignment its predecessor renewed
  // and normally skips its own renewal.
  if (current == nullptr || lacksHeadroom(*current)) {
    // Lacking headroom and having ended are different things: a lease that ends one second after t
    // is short but still usable. The distinction decides whether a failed renewal is fatal.
    const bool ended = current == nullptr || !current->LeaseExpiresAt.Instant.After(t);
    base::Result<AgentAssignment> renewed =
        renewSessionAssignment(renewal->cfg, ctx, renewal->hub, renewal->store, b->AgentID, key, t);
    if (renewed) {
      // Only the private renewed copy changes. The public snapshot and authoritativeAssignment_
      // keep their creation values, so the comparison in checkedAssignment still holds after a
      // renewal.
      b->renewedAssignment_ = std::move(*renewed);
    } else if (ended || requireHeadroom) {
      return std::unexpected(renewed.error());
    }
  }
  // A failed renewal also reaches this point when the old lease is still running and no headroom
  // was asked for; the old assignment is then used. The headroom test is repeated because a
  // renewed lease may itself be too short.
  base::Result<AgentAssignment> live = checkedAssignment(b, b->liveAssignmentLocked());
  if (!live) return live;
  if (requireHeadroom && lacksHeadroom(*live)) {
    return std::unexpected(base::Error(ErrAgentRuntimeAssignmentRenewalUnavailable));
  }
  return live;
}

base::Result<registeredAgentSession> registeredAgentSessionEndpointWithAssignment(
    const base::Context& ctx, AgentRuntimeBinding* b, base::ByteSpan key,
    const std::vector<AgentRuntimeUDPOptionPtr>& options) {
  const base::Kind& kind = ErrInvalidNativeKnockInput;
  if (b == nullptr) return std::unexpected(base::Errorf("%w: runtime binding must not be nil", kind));
  if (key.size() != 32) {
    return std::unexpected(base::Errorf("%w: device static private key must be %d bytes", kind, 32));
  }
  // The identity is checked before any renewal, because the renewal sends b->AgentID and this key
  // onward. An edited ID or a foreign key therefore fails before the hub is contacted.
  if (base::Error err = validateRuntimeBindingIdentity(b, key)) return std::unexpected(err);
  registeredAgentSession out;
  out.cfg = std::make_shared<nativeAgentRuntimeConfig>();
  out.cfg->httpClient = defaultHTTPClient();
  for (const AgentRuntimeUDPOptionPtr& opt : options) {
    if (opt == nullptr) return std::unexpected(base::Errorf("%w: nil native UDP transport option", kind));
    if (base::Error err = opt->applyAgentRuntimeOption(*out.cfg)) {
      return std::unexpected(base::Errorf("%w: native UDP transport option: %w", kind, err));
    }
  }
  // The clock is read after the options have been applied, since an option may replace it. The
  // same instant then serves the renewal decision and the lease validation, so the two cannot
  // disagree about the time.
  const base::Time now = out.cfg->clock->Now();
  base::Result<AgentAssignment> live = liveSessionAssignmentWithPolicy(b, ctx, key, now, false);
  if (!live) return std::unexpected(live.error());
  if (base::Error err = validateAgentAssignmentAt(&*live, now)) {
    return std::unexpected(base::Errorf("%w: runtime assignment: %w", kind, err));
  }
  auto ep = assignmentNativeEndpoint(&*live);
  if (!ep) return std::unexpected(ep.error());
  out.host = ep->host;
  out.port = ep->port;
  out.serverPublicKey = ep->serverPublicKey;
  out.assignment = std::move(*live);
  return out;
}

base::SecretBytes AgentRuntimeBinding::TakeDeviceStaticPrivateKey() {
  // A binding without a key holder yields the same empty result as one whose key is already gone,
  // so callers test for empty in both cases.
  return key_ ? key_->take() : base::SecretBytes();
}

void AgentRuntimeBinding::Destroy() {
  if (key_) key_->destroy();
}

std::string AgentRuntimeBinding::String() const {
  // These are the snapshot fields. After a renewal they still show the generation and lease from
  // creation, while Assignment returns the renewed values.
  return base::Sprintf(
      "zarn.AgentRuntimeBinding{AgentID:%q, CellID:%q, AssignmentGeneration:%d, EndpointRevision:%d, "
      "LeaseExpiresAt:%q, NHPUDPEndpoint:{Host:%q, Port:%d, ServerPublicKeyB64:[REDACTED]}, DeviceAPIKeyID:%q, "
      "DeviceStaticPrivateKey:[REDACTED]}",
      AgentID, CellID, AssignmentGeneration, EndpointRevision, LeaseExpiresAt.Instant.FormatRFC3339Nano(),
      Endpoint.Host, Endpoint.Port, DeviceAPIKeyID);
}

base::Result<base::SecretBytes> decodeRuntimePrivateKey(const AgentState& state, const base::Kind& kind) {
  // Unlike decodeCanonicalKey32, this checks the length but not that the text is the canonical
  // encoding. The decoded buffer is wiped on both paths, since it is a second copy of the key.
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
  // The snapshot is compared with the creation-time copy, and a itself is not compared. That is
  // how a renewed assignment with a newer generation passes. No lock is taken here because
  // liveSessionAssignmentWithPolicy calls in while holding renewalMu_.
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
  // The empty tests matter for a default-constructed binding, whose public and private strings are
  // all empty and would otherwise count as equal.
  if (b == nullptr || b->authoritativeAgentID_.empty() || b->authoritativeAgentID_ != b->AgentID ||
      b->authoritativePublicKeyB64_.empty() || b->authoritativePublicKeyB64_ != b->PublicKeyB64) {
    return base::Errorf("%w: runtime binding identity does not match its authoritative snapshot", kind);
  }
  auto pub = decodeCanonicalKey32(b->authoritativePublicKeyB64_);
  if (!pub) return base::Errorf("%w: runtime binding has a malformed authoritative public key", kind);
  // The public key is derived from the private key offered and compared with the recorded one.
  // This proves that the key belongs to this agent without the binding's own holder being opened.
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
  // The record already holds secrets when preparation fails, so it is wiped before the error goes
  // back.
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
  // The credential is checked only once the identity has passed, and the first failure is the one
  // reported.
  base::Error err = validateCompletedAgentIdentity(&*state, kind);
  if (!err) err = validatePersistedCredentialForState(&*state, kind);
  if (err) {
    clearOwnedAgentState(*state);
    return std::unexpected(err);
  }
  return state;
}

base::Result<AgentState> loadCompletedRegisteredStateForRefresh(const base::Context& ctx, AgentStateStore& store,
                                                                const base::Kind& kind) {
  base::Result<AgentState> state = loadExistingAgentState(ctx, store, kind);
  if (!state) return state;
  base::Error err = validateCompletedAgentIdentity(&*state, kind);
  if (!err) {
    const AgentState& s = *state;
    // A single trace of native registration is enough: an assignment, a pending step, a recovery
    // flag or a device API key ID. A completed state with none of them gets a typed error carrying
    // the agent ID, so callers can tell it from ordinary validation failures.
    const bool nativeState = s.Assignment || s.PendingActivation || s.PendingCompletion ||
                             s.PendingCredentialRecovery || s.PendingCredentialRecoveryIssue ||
                             s.CredentialRecoveryRefreshRequired || !s.DeviceAPIKeyID.empty();
    if (!nativeState) {
      auto e = std::make_shared<NativeCredentialRecoveryRequiredError>();
      e->AgentID = s.AgentID;
      e->Cause = base::Errorf("%w: completed state is not a native UDP runtime state", ErrAgentStateCorrupt);
      err = base::Error(std::move(e));
    } else if (s.CredentialRecoveryRefreshRequired) {
      // While a credential recovery still awaits its refresh, a different check, on the credential
      // material, replaces the full one.
      err = validatePersistedNativeDeviceCredentialMaterial(&s, kind);
    } else {
      err = validatePersistedNativeDeviceCredential(&s, kind);
    }
  }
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
  // Two handles to the store are in play: the state is loaded through the retained view, while the
  // client keeps this one.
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
        // The wipe has to follow the construction, which reads DeviceAPIKey and AgentID from the
        // state. Wiping earlier would give the client blanks.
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
  // The credential is a plain function of label, key text and agent ID, so a device that repeats
  // the request gets the same value. The NUL marks where the key ends and the ID begins. The
  // 32-byte digest becomes 43 unpadded characters after the prefix. PendingActivationRecovery is
  // not hashed and does not affect the result.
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
