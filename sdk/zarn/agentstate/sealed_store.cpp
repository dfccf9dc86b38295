/*
 * Keeps agent state encrypted at rest. A save seals the compact state JSON with AES-256-GCM under
 * a fresh data key and writes a JSON envelope that holds the ciphertext beside that key, wrapped
 * by the caller's AgentStateKeyWrapper. A load goes the other way through decodeSealedAgentState,
 * which the writable store and the read-only reader share. The outer fields are bound twice, in
 * the binding handed to the wrapper and in the additional data from aad(), so save and load must
 * build both alike. The store class itself only fills in the hooks of localFileStoreFront.
 */
#include "sdk/zarn/agentstate/sealed_store.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/agentstate/file_store.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/json_structure.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {
namespace {

constexpr std::string_view kSealedLabel = "sealed agent state";
constexpr std::string_view kSealedTempPrefix = ".zarn-sealed-agent-state-";
constexpr size_t kMaxProviderID = 64;
constexpr size_t kMaxSealedAgentID = 256;
constexpr size_t kDataKeyBytes = 32;
// A GCM ciphertext includes its 16-byte tag, so even an empty plaintext seals to 16 bytes and a
// 15-byte ciphertext can be refused before any key is unwrapped.
constexpr size_t kMinSealedCiphertext = base::kAesGcmTagSize;
// Matches the plaintext limit in encode: 1048576 bytes of state plus the 16-byte tag gives
// 1048592, and 1048593 is refused.
constexpr size_t kMaxSealedCiphertext = kMaxAgentStateBytes + base::kAesGcmTagSize;
// Used only in the error text. validateProviderID matches by hand, so a change to the rule has to
// be made in both places.
constexpr std::string_view kProviderIDPattern = "^[a-z][a-z0-9]*([.-][a-z0-9]+)*$";

// Wrapping ErrAgentStateCorrupt lets callers use base::Is to tell a damaged or foreign file from a
// wrapper that failed.
base::Error invalidSealedState(std::string_view text) {
  return base::Errorf("%w: sealed agent state %s", ErrAgentStateCorrupt, text);
}

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The bytes are overwritten before clear(), because clear() only sets the size to zero and leaves
// the old contents in the buffer.
void wipe(std::vector<uint8_t>& v) {
  wipeBytes(v);
  v.clear();
}

// The wrapper gets a record of its own, so nothing it does to its argument can change the record
// that aad() and encode() use afterwards.
WrappedAgentStateKey copyWrapped(const WrappedAgentStateKey& k) {
  return WrappedAgentStateKey{k.Version, k.Ciphertext, k.Metadata};
}

// Save-side binding. decodeSealedAgentState builds the same four values in the same order from the
// envelope; if the two drifted apart, a wrapper that authenticates its binding would refuse to
// unwrap.
AgentStateKeyBinding bindingFor(std::string_view providerID, std::string_view agentID) {
  return AgentStateKeyBinding{std::string(kAgentStateKeyPurpose), kSealedAgentStateEnvelopeVersion,
                              std::string(providerID), std::string(agentID)};
}

}  // namespace

base::Error validateProviderID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxProviderID && id.front() >= 'a' && id.front() <= 'z';
  // Words of lower-case letters and digits joined by single dots or hyphens.
  bool afterSeparator = false;
  // Tracks whether the previous character was a separator. In "a..b" the second dot finds
  // afterSeparator already true and fails.
  for (size_t i = 0; ok && i < id.size(); ++i) {
    char c = id[i];
    if (c == '.' || c == '-') {
      ok = !afterSeparator;
      afterSeparator = true;
    } else {
      ok = lowerOrDigit(c);
      afterSeparator = false;
    }
  }
  // A trailing separator gets through the loop and is caught here: "a-" ends with afterSeparator
  // still true.
  if (ok && !afterSeparator) return {};
  return base::Errorf("%w: provider id must be 1-%d lowercase characters matching %s",
                      ErrInvalidBootstrapConfig, kMaxProviderID, kProviderIDPattern);
}

// Checks the id and returns it unchanged. An id with outer blanks is refused rather than trimmed,
// so ids can be compared byte for byte everywhere else.
base::Result<std::string> normalizeSealedAgentID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= kMaxSealedAgentID && base::unicode::ValidString(id) &&
            base::TrimSpace(id) == id;
  // Runs only on valid UTF-8, since ok is already false otherwise. It looks at decoded runes
  // because a control such as U+0085 takes two bytes, and a test on single bytes would also hit
  // the continuation bytes of ordinary letters.
  for (std::string_view rest = id; ok && !rest.empty();) {
    auto d = base::unicode::DecodeRune(rest);
    ok = !(d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F));
    rest.remove_prefix(d.size);
  }
  if (ok) return std::string(id);
  return std::unexpected(base::Errorf(
      "agent id must be non-empty, valid UTF-8, canonical (no surrounding whitespace or control "
      "characters), and at most %d bytes",
      kMaxSealedAgentID));
}

// Applied to the wrapper's output on save and to the stored record on load, so a save cannot write
// a record that a load would reject. The errors carry no sentinel: encode puts them behind
// ErrAgentStateKeyWrapper, while the envelope decoder replaces them with its own corrupt-state
// text.
base::Error validateWrappedAgentStateKey(const WrappedAgentStateKey& key) {
  if (key.Version <= 0) return base::NewError("wrapper version must be positive");
  if (key.Ciphertext.empty() || key.Ciphertext.size() > kMaxWrappedKeyCiphertext) {
    return base::NewError("wrapped key length is invalid");
  }
  if (key.Metadata.text.size() > kMaxWrappedKeyMetadata) {
    return base::NewError("wrapped key metadata is too large");
  }
  // Empty text means there is no metadata, and both aad() and encode() then leave the member out.
  if (!key.Metadata.text.empty() && !base::json::Parse(key.Metadata.text)) {
    return base::NewError("wrapped key metadata is not valid JSON");
  }
  return {};
}

// Built from the decoded fields, not from the file's bytes, so layout in the file does not matter
// but values do. Member names and order are part of the format: changing either would make
// existing envelopes fail authentication. Nonce and ciphertext are left out because GCM
// authenticates those itself.
base::Result<std::string> sealedAgentStateEnvelope::aad() const {
  base::json::Writer w;
  w.BeginObject();
  w.Member("purpose", Purpose);
  w.Member("envelope_version", Version);
  w.Member("provider_id", ProviderID);
  w.Member("agent_id", AgentID);
  w.Key("wrapped_key").BeginObject();
  w.Member("version", WrappedKey.Version);
  w.Key("ciphertext").Bytes(WrappedKey.Ciphertext);
  if (!WrappedKey.Metadata.text.empty()) {
    // Metadata is kept as raw text, so its spacing can differ between what the wrapper returned
    // and what is read back. Compacting it first makes { "a": 1 } and {"a":1} give the same
    // additional data.
    base::json::Writer probe;
    probe.Raw(WrappedKey.Metadata.text, base::json::RawForm::kCompact);
    auto canonical = probe.Finish();
    if (!canonical) {
      return std::unexpected(
          base::Errorf("canonicalize wrapped key metadata: %w", canonical.error()));
    }
    w.Key("metadata").Raw(*canonical);
  }
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

// The member order here differs from aad() and need not match it, because a load rebuilds the
// additional data from the fields. Metadata goes in as raw text, and aad() compacts it whatever
// its spacing.
base::Result<std::string> sealedAgentStateEnvelope::encode() const {
  base::json::Writer w(base::json::WriterOptions{.indent = true});
  w.BeginObject();
  w.Member("version", Version);
  w.Member("purpose", Purpose);
  w.Member("agent_id", AgentID);
  w.Member("provider_id", ProviderID);
  w.Key("wrapped_key").BeginObject();
  w.Member("version", WrappedKey.Version);
  w.Key("ciphertext").Bytes(WrappedKey.Ciphertext);
  if (!WrappedKey.Metadata.text.empty()) w.Key("metadata").Raw(WrappedKey.Metadata.text);
  w.EndObject();
  w.Key("nonce").Bytes(Nonce);
  w.Key("ciphertext").Bytes(Ciphertext);
  w.EndObject();
  return w.Finish();
}

// Checks form only and needs neither key nor wrapper. Each refusal wraps ErrAgentStateCorrupt with
// a fixed text that quotes nothing from the file. Duplicates and nesting are checked on the raw
// text first, because after decoding a repeated "nonce" would no longer be visible.
base::Result<sealedAgentStateEnvelope> decodeSealedAgentStateEnvelope(std::string_view data) {
  if (base::Error err = rejectDuplicateJSONKeys(
          data, {errDuplicateSealedEnvelopeField, errSealedEnvelopeNesting})) {
    if (base::Is(err, errSealedEnvelopeNesting)) {
      return std::unexpected(invalidSealedState("JSON nesting exceeds limit"));
    }
    if (base::Is(err, errDuplicateSealedEnvelopeField)) {
      return std::unexpected(invalidSealedState("envelope contains duplicate object fields"));
    }
    return std::unexpected(invalidSealedState("envelope contains malformed JSON"));
  }
  sealedAgentStateEnvelope env;
  // Members are read as optional because the checks below refuse the defaults a missing one leaves
  // behind: no version means 0, which is not the supported version, and no nonce means length 0.
  // An undeclared member makes the decode fail.
  base::Error err = strictDecodeJSON(data, [&](base::json::ObjectReader& r) {
    r.Optional("version", &env.Version);
    r.Optional("purpose", &env.Purpose);
    r.Optional("agent_id", &env.AgentID);
    r.Optional("provider_id", &env.ProviderID);
    r.Optional("wrapped_key", [&](base::json::ObjectReader& k) {
      k.Optional("version", &env.WrappedKey.Version);
      k.Optional("ciphertext", &env.WrappedKey.Ciphertext);
      // A null metadata member counts as absent, so it adds nothing to the additional data.
      // Otherwise the raw text is kept, ready for aad() to compact.
      if (const base::json::Value* m = k.Find("metadata"); m != nullptr && !m->IsNull()) {
        env.WrappedKey.Metadata.text = std::string(m->Raw());
      }
    });
    r.Optional("nonce", &env.Nonce);
    r.Optional("ciphertext", &env.Ciphertext);
  });
  if (err) return std::unexpected(invalidSealedState("decode envelope"));
  if (env.Version != kSealedAgentStateEnvelopeVersion || env.Purpose != kAgentStateKeyPurpose) {
    return std::unexpected(invalidSealedState("unsupported envelope purpose or version"));
  }
  if (!normalizeSealedAgentID(env.AgentID)) {
    return std::unexpected(invalidSealedState("invalid outer agent id"));
  }
  // Mind the opposite senses: validateProviderID returns an error that is true on failure, while
  // the result of normalizeSealedAgentID above is true on success.
  if (validateProviderID(env.ProviderID)) {
    return std::unexpected(invalidSealedState("invalid envelope provider id"));
  }
  if (validateWrappedAgentStateKey(env.WrappedKey)) {
    return std::unexpected(invalidSealedState("invalid wrapped-key record"));
  }
  if (env.Nonce.size() != base::kAesGcmNonceSize) {
    return std::unexpected(invalidSealedState("invalid AES-GCM nonce length"));
  }
  if (env.Ciphertext.size() < kMinSealedCiphertext ||
      env.Ciphertext.size() > kMaxSealedCiphertext) {
    return std::unexpected(invalidSealedState("invalid ciphertext length"));
  }
  return env;
}

// The envelope's form, provider and agent are checked before the wrapper is called, so a file
// meant for another provider or agent costs no unwrap. Bad data comes back as ErrAgentStateCorrupt
// and wrapper trouble as ErrAgentStateKeyWrapper, and callers can tell the two apart.
base::Result<AgentState> decodeSealedAgentState(const base::Context& ctx, std::string_view data,
                                                std::string_view providerID,
                                                std::string_view expectedAgentID,
                                                AgentStateKeyWrapper* wrapper) {
  auto env = decodeSealedAgentStateEnvelope(data);
  if (!env) return std::unexpected(env.error());
  if (env->ProviderID != providerID) {
    return std::unexpected(invalidSealedState("provider id does not match configured wrapper"));
  }
  // An empty expectation turns this check off. WithExpectedSealedAgentID cannot turn it off by
  // accident, since an empty id is refused when the option is applied.
  if (!expectedAgentID.empty() && env->AgentID != expectedAgentID) {
    return std::unexpected(invalidSealedState("agent id does not match configured expectation"));
  }
  // Stores and readers had their wrapper checked at open; this covers callers that come here
  // directly.
  if (isNilAgentStateKeyWrapper(wrapper)) {
    return std::unexpected(
        base::Errorf("%w: agent state key wrapper must not be nil", ErrInvalidBootstrapConfig));
  }
  WrappedAgentStateKey wrapped = copyWrapped(env->WrappedKey);
  auto key = wrapper->UnwrapKey(
      ctx, wrapped,
      AgentStateKeyBinding{env->Purpose, env->Version, env->ProviderID, env->AgentID});
  if (!key) {
    // Only this sentinel says the wrapped key itself is bad, which makes the file corrupt. Another
    // error, such as a busy provider, says nothing about the file and stays a wrapper failure.
    if (base::Is(key.error(), ErrInvalidWrappedAgentStateKey)) {
      return std::unexpected(invalidSealedState("wrapped key authentication failed"));
    }
    return std::unexpected(base::Errorf("%w: unwrap sealed agent state DEK: %w",
                                        ErrAgentStateKeyWrapper, key.error()));
  }
  // AES-256 needs exactly 32 bytes, and a key of 31 is the wrapper's failure, not damage to the
  // file.
  if (key->size() != kDataKeyBytes) {
    return std::unexpected(
        base::Errorf("%w: unwrap returned a DEK with invalid length", ErrAgentStateKeyWrapper));
  }
  auto aad = env->aad();
  if (!aad) {
    return std::unexpected(base::Errorf("zarn: encode sealed agent state AAD: %w", aad.error()));
  }
  auto plain = base::Aes256GcmOpen(
      *key, env->Nonce, env->Ciphertext,
      base::ByteSpan(reinterpret_cast<const uint8_t*>(aad->data()), aad->size()));
  // A wrong key and a change to the nonce, ciphertext, tag or bound outer fields all end here with
  // one message, because GCM does not reveal which of them failed.
  if (!plain) return std::unexpected(invalidSealedState("envelope authentication failed"));
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  AgentState state;
  // The outcome is kept in a flag so that the plaintext is wiped whether or not it parsed. The
  // view in text points into that buffer and must not be used after the wipe.
  bool decoded = !state.UnmarshalJSON(text);
  wipe(*plain);
  if (!decoded)
    return std::unexpected(invalidSealedState("decrypted agent state is not valid JSON"));
  // Authentication proves that the outer id is unchanged since sealing, not that the sealer put
  // the same id inside, so the two are compared here.
  if (!normalizeSealedAgentID(state.AgentID) || state.AgentID != env->AgentID) {
    return std::unexpected(
        invalidSealedState("authenticated outer agent id does not match decrypted state"));
  }
  if (base::Error err = validateLoadedAgentAssignment(&state)) return std::unexpected(err);
  return state;
}

namespace {

base::Error validateSealedFileAgentStateOptions(
    std::string_view providerID, const AgentStateKeyWrapper* wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options, sealedFileAgentStateOptions& out) {
  if (base::Error err = validateProviderID(providerID)) return err;
  if (isNilAgentStateKeyWrapper(wrapper)) {
    return base::Errorf("%w: agent state key wrapper must not be nil", ErrInvalidBootstrapConfig);
  }
  // Options run in order and the first error stops the open. If an expected agent id is given
  // twice, the later one wins.
  for (const auto& option : options) {
    if (!option)
      return base::Errorf("%w: nil SealedFileAgentStateOption", ErrInvalidBootstrapConfig);
    if (base::Error err = option->applySealedFileAgentStateOption(out)) return err;
  }
  return {};
}

// The id is checked when the option is applied, not when it is made, because
// WithExpectedSealedAgentID has no way to return an error. A bad id therefore shows up as a failed
// open.
class expectedAgentIDOption final : public SealedFileAgentStateOption {
 public:
  explicit expectedAgentIDOption(std::string id) : id_(std::move(id)) {}
  base::Error applySealedFileAgentStateOption(sealedFileAgentStateOptions& o) const override {
    auto id = normalizeSealedAgentID(id_);
    if (!id)
      return base::Errorf("%w: expected sealed agent id: %w", ErrInvalidBootstrapConfig,
                          id.error());
    o.expectedAgentID = *id;
    return {};
  }

 private:
  std::string id_;
};

base::Error systemRandom(std::span<uint8_t> out) { return base::RandomBytes(out); }

// What a sealed store and a sealed reader check before touching the disk.
base::Result<sealedFileAgentStateOptions> checkSealedOpen(
    std::string_view path, std::string_view providerID, const AgentStateKeyWrapper* wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options) {
  if (base::TrimSpace(path).empty()) {
    return std::unexpected(
        base::Errorf("%w: sealed agent state path must not be empty", ErrInvalidBootstrapConfig));
  }
  sealedFileAgentStateOptions opts;
  if (base::Error err = validateSealedFileAgentStateOptions(providerID, wrapper, options, opts)) {
    return std::unexpected(err);
  }
  return opts;
}

class sealedFileAgentStateStore final
    : public localFileStoreFront<SealedFileAgentStateStore, sealedFileAgentStateStore> {
 public:
  sealedFileAgentStateStore(pinnedStatePath pinned, std::string path, std::string providerID,
                            std::string expectedAgentID,
                            std::shared_ptr<AgentStateKeyWrapper> wrapper,
                            agentStateRandomSource random)
      : localFileStoreFront(std::move(pinned), std::move(path)),
        providerID_(std::move(providerID)),
        expectedAgentID_(std::move(expectedAgentID)),
        wrapper_(std::move(wrapper)),
        random_(std::move(random)) {}

 protected:
  std::string_view label() const override { return kSealedLabel; }
  std::string_view tempPrefix() const override { return kSealedTempPrefix; }
  // Larger than the state limit because the envelope holds base64: 1048592 ciphertext bytes become
  // 1398124 characters, which leaves 699028 of the 2097152 for the wrapped key, metadata and
  // layout.
  size_t readCap() const override { return kMaxSealedEnvelopeBytes; }
  base::Error nilStore() const override {
    return base::Errorf("%w: sealed agent state store is not open", ErrAgentStateNamespaceLost);
  }
  base::Result<AgentState> decode(const base::Context& ctx, std::string_view data) override {
    return decodeSealedAgentState(ctx, data, providerID_, expectedAgentID_, wrapper_.get());
  }
  base::Result<std::string> encode(const base::Context& ctx, const AgentState& state) override;

 private:
  std::string providerID_;
  std::string expectedAgentID_;
  std::shared_ptr<AgentStateKeyWrapper> wrapper_;
  agentStateRandomSource random_;
};

// Turns a state into envelope text, and returns text only after the wrapped key has been unwrapped
// again and the finished envelope reopened. The state is checked before any key is drawn, so a
// refused state never reaches the wrapper.
base::Result<std::string> sealedFileAgentStateStore::encode(const base::Context& ctx,
                                                            const AgentState& state) {
  auto agentID = normalizeSealedAgentID(state.AgentID);
  if (!agentID) {
    return std::unexpected(base::Errorf("%w: %w", ErrInvalidBootstrapConfig, agentID.error()));
  }
  if (!expectedAgentID_.empty() && *agentID != expectedAgentID_) {
    return std::unexpected(
        base::Errorf("%w: agent id does not match configured sealed-state expectation",
                     ErrInvalidBootstrapConfig));
  }
  auto plainText = state.marshalCompactJSON();
  if (!plainText) {
    return std::unexpected(base::Errorf("zarn: encode agent state: %w", plainText.error()));
  }
  std::string plain = std::move(*plainText);
  // Wipes the plaintext on each return below. It holds a reference and is declared after plain, so
  // it runs while the string still exists; moving plain elsewhere would leave the wiper with
  // nothing to wipe.
  struct wiper {
    std::string& s;
    ~wiper() { base::WipeString(s); }
  } plainWiper{plain};
  if (plain.size() > kMaxAgentStateBytes) {
    return std::unexpected(base::Errorf("%w: encoded agent state exceeds %d bytes",
                                        ErrInvalidBootstrapConfig, kMaxAgentStateBytes));
  }
  // Each save gets a new data key. GCM loses its protection when a nonce repeats under one key,
  // and a fresh key for a single seal avoids that.
  base::SecretBytes dek(kDataKeyBytes);
  if (base::Error err = random_(dek.mutable_span())) {
    return std::unexpected(base::Errorf("zarn: generate agent state DEK: %w", err));
  }
  AgentStateKeyBinding binding = bindingFor(providerID_, *agentID);
  base::Result<WrappedAgentStateKey> wrappedResult = [&] {
    // The wrapper sees a clone, so one that keeps or overwrites its buffer cannot alter the key
    // used for sealing. The clone is wiped whether wrapping worked or not.
    base::SecretBytes copy = dek.Clone();
    auto r = wrapper_->WrapKey(ctx, copy, binding);
    copy.Wipe();
    return r;
  }();
  if (!wrappedResult) {
    return std::unexpected(base::Errorf("%w: wrap sealed agent state DEK: %w",
                                        ErrAgentStateKeyWrapper, wrappedResult.error()));
  }
  if (base::Error err = validateWrappedAgentStateKey(*wrappedResult)) {
    return std::unexpected(
        base::Errorf("%w: wrapper returned invalid wrapped key: %w", ErrAgentStateKeyWrapper, err));
  }
  WrappedAgentStateKey wrapped = copyWrapped(*wrappedResult);
  {
    // A wrapped key that cannot be unwrapped would make the saved state unreadable, so it is tried
    // now, at the cost of one UnwrapKey call per save. A refusal here is always a wrapper failure,
    // never corruption, since no stored file is involved.
    WrappedAgentStateKey probe = copyWrapped(wrapped);
    auto unwrapped = wrapper_->UnwrapKey(ctx, probe, binding);
    if (!unwrapped) {
      return std::unexpected(base::Errorf("%w: verify wrapped agent state DEK: %w",
                                          ErrAgentStateKeyWrapper, unwrapped.error()));
    }
    if (unwrapped->size() != kDataKeyBytes || !base::ConstantTimeEqual(*unwrapped, dek)) {
      return std::unexpected(
          base::Errorf("%w: wrapped-key verification did not reproduce the 32-byte DEK",
                       ErrAgentStateKeyWrapper));
    }
  }
  // Purpose, version, ids and wrapped key must all be set before aad() is called below, because it
  // reads them from env. Ciphertext is filled in last and is not part of it.
  sealedAgentStateEnvelope env;
  env.Version = kSealedAgentStateEnvelopeVersion;
  env.Purpose = std::string(kAgentStateKeyPurpose);
  env.AgentID = *agentID;
  env.ProviderID = providerID_;
  env.WrappedKey = std::move(wrapped);
  env.Nonce.resize(base::kAesGcmNonceSize);
  if (base::Error err = random_(env.Nonce)) {
    return std::unexpected(base::Errorf("zarn: generate agent state nonce: %w", err));
  }
  auto aad = env.aad();
  if (!aad) {
    return std::unexpected(base::Errorf("zarn: encode sealed agent state AAD: %w", aad.error()));
  }
  auto aadBytes = base::ByteSpan(reinterpret_cast<const uint8_t*>(aad->data()), aad->size());
  auto plainBytes = base::ByteSpan(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  auto sealedBytes = base::Aes256GcmSeal(dek, env.Nonce, plainBytes, aadBytes);
  if (!sealedBytes) {
    return std::unexpected(
        base::Errorf("zarn: initialize agent state AEAD: %w", sealedBytes.error()));
  }
  env.Ciphertext = std::move(*sealedBytes);
  auto encoded = env.encode();
  if (!encoded) {
    return std::unexpected(
        base::Errorf("zarn: encode sealed agent state envelope: %w", encoded.error()));
  }
  // The same cap applies on reading, so a larger envelope could be written but not loaded again.
  if (encoded->size() > kMaxSealedEnvelopeBytes) {
    return std::unexpected(base::Errorf("%w: sealed agent state envelope exceeds %d bytes",
                                        ErrInvalidBootstrapConfig, kMaxSealedEnvelopeBytes));
  }
  // What is about to be written must reopen to exactly what was sealed.
  auto commitCheck = [&]() -> std::optional<std::string> {
    // Starts from the encoded text instead of env, so it also covers the JSON round trip. It opens
    // with the data key still in hand and needs no further wrapper call.
    auto decoded = decodeSealedAgentStateEnvelope(*encoded);
    if (!decoded) return decoded.error().Message();
    auto again = decoded->aad();
    if (!again) return "recompute persisted AAD: " + again.error().Message();
    // A mismatch would also make the open below fail, but checking it first names the cause.
    if (*again != *aad) return "persisted envelope AAD does not match sealed AAD";
    auto reopened = base::Aes256GcmOpen(
        dek, decoded->Nonce, decoded->Ciphertext,
        base::ByteSpan(reinterpret_cast<const uint8_t*>(again->data()), again->size()));
    if (!reopened) return "persisted envelope ciphertext cannot be reopened";
    bool same = reopened->size() == plain.size() && base::ConstantTimeEqual(*reopened, plainBytes);
    // Wiped before the verdict is returned, so a mismatch does not leave the second copy of the
    // plaintext behind.
    wipe(*reopened);
    if (!same) return "persisted envelope plaintext does not match sealed plaintext";
    return std::nullopt;
  };
  if (auto finding = commitCheck()) {
    return std::unexpected(base::Errorf("%w: wrapper produced state the SDK cannot reopen: %s",
                                        ErrAgentStateKeyWrapper, *finding));
  }
  return encoded;
}

}  // namespace

SealedFileAgentStateOptionPtr WithExpectedSealedAgentID(std::string_view agentID) {
  return std::make_shared<expectedAgentIDOption>(std::string(agentID));
}

base::Result<std::shared_ptr<SealedFileAgentStateStore>> newSealedFileAgentStateWithRandom(
    std::string_view path, std::string_view providerID,
    std::shared_ptr<AgentStateKeyWrapper> wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options, agentStateRandomSource random) {
  // Arguments and options are checked before the path is opened in create mode, so a refused call
  // leaves nothing on disk.
  auto opts = checkSealedOpen(path, providerID, wrapper.get(), options);
  if (!opts) return std::unexpected(opts.error());
  auto pinned = openPinnedStatePathWithMode(path, kSealedLabel, pinnedOpenCreate);
  if (!pinned) return std::unexpected(pinned.error());
  return std::make_shared<sealedFileAgentStateStore>(std::move(*pinned), std::string(path),
                                                     std::string(providerID), opts->expectedAgentID,
                                                     std::move(wrapper), std::move(random));
}

base::Result<std::shared_ptr<SealedFileAgentStateStore>> NewSealedFileAgentState(
    std::string_view path, std::string_view providerID,
    std::shared_ptr<AgentStateKeyWrapper> wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options) {
  return newSealedFileAgentStateWithRandom(path, providerID, std::move(wrapper), options,
                                           systemRandom);
}

base::Result<std::shared_ptr<AgentStateReader>> openLocalAgentStateReader(
    pinnedStatePath pinned, std::string label, size_t cap,
    std::function<base::Result<AgentState>(const base::Context&, std::string_view)> decode);

// Makes the same argument checks as the store but opens with pinnedOpenExisting and needs no
// random source, as it never seals.
base::Result<std::shared_ptr<AgentStateReader>> OpenSealedFileAgentStateReadOnly(
    std::string_view path, std::string_view providerID,
    std::shared_ptr<AgentStateKeyWrapper> wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options) {
  auto opts = checkSealedOpen(path, providerID, wrapper.get(), options);
  if (!opts) return std::unexpected(opts.error());
  auto pinned = openPinnedStatePathWithMode(path, kSealedLabel, pinnedOpenExisting);
  if (!pinned) return std::unexpected(pinned.error());
  std::string provider(providerID);
  std::string expected = opts->expectedAgentID;
  // The callback outlives this call, so it owns copies of both strings instead of the views passed
  // in, and its shared pointer keeps the wrapper alive as long as the callback.
  return openLocalAgentStateReader(
      std::move(*pinned), std::string(kSealedLabel), kMaxSealedEnvelopeBytes,
      [provider, expected, wrapper](const base::Context& ctx, std::string_view data) {
        return decodeSealedAgentState(ctx, data, provider, expected, wrapper.get());
      });
}

}  // namespace sdk::zarn
