// The device agent's durable record, its strict JSON form and load checks, and what the agent
// runtime calls to read it from a store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/error.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/recovery.h"
#include "sdk/zarn/agent/registration.h"
#include "sdk/zarn/agent/timestamp.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

// The schema version the runtime writes; versions 0 to this one load.
inline constexpr int64_t kAgentStateSchemaVersion = 8;

// The fields of the record, in the order they are written.
struct agentStateFields {
  std::string AgentID;                      // "agent_id", omitted when empty
  std::string PrivateKeyB64;                // "private_key_b64" (a secret)
  std::string PublicKeyB64;                 // "public_key_b64"
  std::optional<Timestamp> RegisteredAt;    // "registered_at"
  int64_t SchemaVersion = 0;                // "schema_version", omitted when 0
  std::string DeviceAPIKey;                 // "device_api_key" (a secret), omitted when empty
  std::optional<AgentAssignment> Assignment;  // "assignment"
  std::string DeviceAPIKeyID;               // "device_api_key_id", omitted when empty
  std::string EnrollmentCredentialKind;     // "enrollment_credential_kind", omitted when empty
  std::optional<PendingAgentActivation> PendingActivation;  // "pending_activation"
  std::optional<PendingAgentCompletion> PendingCompletion;  // "pending_completion"
  std::optional<PendingAgentCredentialRecovery> PendingCredentialRecovery;
  // "pending_credential_recovery"
  std::optional<PendingAgentCredentialRecoveryIssue> PendingCredentialRecoveryIssue;
  // "pending_credential_recovery_issue"
  bool CredentialRecoveryRefreshRequired = false;  // "credential_recovery_refresh_required"
};

// The record. Its secret texts (private key, device credentials, recovery grant) are wiped when
// it is destroyed or assigned over; a copy is a deep copy.
struct AgentState : agentStateFields {
  AgentState() = default;
  AgentState(const AgentState& other) = default;
  AgentState(AgentState&& other) noexcept;
  AgentState& operator=(const AgentState& other);
  AgentState& operator=(AgentState&& other) noexcept;
  ~AgentState();

  // The strict decoder of one JSON value; every JSON read of the record goes through it.
  base::Error UnmarshalJSON(std::string_view data);
  // The JSON form: keys in field order, two-space indentation, no final newline.
  base::Result<std::string> MarshalJSON() const;
  // The same members without any white space (the sealed store's plaintext).
  base::Result<std::string> marshalCompactJSON() const;

  // A deep copy.
  AgentState clone() const { return *this; }
  // Checks the key pair and fills a missing public key.
  base::Error ensureKeypair(const base::Kind& kind);

  // Whether the record holds lifecycle data (assignment, a pending record, the refresh flag or
  // a credential identifier).
  bool hasProgress() const;

  // Wipes the secret texts and resets every field.
  void wipe();

 private:
  base::Result<std::string> marshal(bool indent) const;
};

// Decode plus load checks.
base::Result<AgentState> decodePlaintextAgentState(std::string_view data);
// The load checks; a null record passes.
base::Error validateLoadedAgentAssignment(const AgentState* state);
// The agent-id rule for a record that holds lifecycle data.
base::Error validatePersistedNativeAgentID(std::string_view agentID);
// A fresh record with a new key pair.
base::Result<AgentState> newAgentState();
// Load checks and key-pair check of a record a store returned.
base::Error prepareLoadedAgentState(AgentState* state, const base::Kind& kind);
base::Error validatePersistedAgentID(const AgentState* state, const base::Kind& kind);
base::Error validateCompletedAgentIdentity(const AgentState* state, const base::Kind& kind);
// Zeroes the buffer in place and returns it.
std::span<uint8_t> wipeBytes(std::span<uint8_t> buffer);

// Where the runtime loads and saves the record.
class AgentStateStore {
 public:
  virtual ~AgentStateStore() = default;
  // The saved record; an error of kind ErrAgentStateNotFound when none is saved.
  virtual base::Result<AgentState> LoadAgentState(const base::Context& ctx) = 0;
  virtual base::Error SaveAgentState(const base::Context& ctx, const AgentState& state) = 0;
};

// A store's hold on its pinned state directory.
class AgentStateContinuity {
 public:
  virtual ~AgentStateContinuity() = default;
  // Releases the directory once every running operation has ended; every call returns the
  // first result. Afterwards every operation fails with ErrAgentStateNamespaceLost.
  virtual base::Error Close() = 0;
  // Proves that the directory is still the one the store opened.
  virtual base::Error ValidateContinuity() = 0;
};

// Looks at an agent-state file without locking or writing anything.
class AgentStateReader {
 public:
  virtual ~AgentStateReader() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<AgentState> LoadAgentState(const base::Context& ctx) = 0;
};

// The plaintext store: agent_state.json in an owner-only, pinned directory. Dropping it
// unclosed closes its directory.
class FileAgentStateStore : public AgentStateStore, public AgentStateContinuity {};

// The plaintext store on the file at path; missing directories are created owner-only.
base::Result<std::shared_ptr<FileAgentStateStore>> OpenFileAgentState(std::string_view path);
// A read-only reader of a plaintext file; creates nothing.
base::Result<std::shared_ptr<AgentStateReader>> OpenFileAgentStateReadOnly(std::string_view path);

// The largest encoded plaintext record, written or read.
inline constexpr size_t kMaxAgentStateBytes = 1 << 20;

// The runtime's first read of a store: the saved record, or a fresh unsaved one when none is
// saved.
base::Result<AgentState> loadOrCreateAgentState(const base::Context& ctx, AgentStateStore* store,
                                                const base::Kind& kind);

// ---- Sealed agent state: the data key and its wrapper ----

// Names the sealed agent-state format: the envelope's purpose, a member of the additional
// authenticated data and of every binding a key wrapper gets (key providers put it into their
// encryption context as well).
inline constexpr std::string_view kAgentStateKeyPurpose = "zarn-agent-state-v1";
// The sealed envelope's version.
inline constexpr int64_t kSealedAgentStateEnvelopeVersion = 1;

// What a wrapped data key is bound to; unwrapping under any other binding fails.
struct AgentStateKeyBinding {
  std::string Purpose;          // kAgentStateKeyPurpose
  int64_t EnvelopeVersion = 0;  // kSealedAgentStateEnvelopeVersion
  std::string ProviderID;
  std::string AgentID;
};

// A data key as a wrapper returns it and the sealed envelope stores it.
struct WrappedAgentStateKey {
  int64_t Version = 0;              // "version", positive
  std::vector<uint8_t> Ciphertext;  // "ciphertext", standard padded Base64 of 1 to 65,536 bytes
  base::json::RawValue Metadata;    // "metadata": any JSON value, absent when empty
};

// Protects the sealed store's data keys (a key provider stands behind it).
class AgentStateKeyWrapper {
 public:
  virtual ~AgentStateKeyWrapper() = default;
  // The data key. A wrapped key that is not authentic or was not made for this binding is
  // reported with an error of kind ErrInvalidWrappedAgentStateKey.
  virtual base::Result<base::SecretBytes> UnwrapKey(const base::Context& ctx,
                                                    const WrappedAgentStateKey& wrapped,
                                                    const AgentStateKeyBinding& binding) = 0;
  // Wraps a 32-byte data key for the binding.
  virtual base::Result<WrappedAgentStateKey> WrapKey(const base::Context& ctx, base::ByteSpan key,
                                                     const AgentStateKeyBinding& binding) = 0;
};

// A wrapper that refers to nothing.
inline bool isNilAgentStateKeyWrapper(const AgentStateKeyWrapper* wrapper) {
  return wrapper == nullptr;
}

// Options of the sealed store and its reader.
struct sealedFileAgentStateOptions {
  std::string expectedAgentID;
};
class SealedFileAgentStateOption {
 public:
  virtual ~SealedFileAgentStateOption() = default;
  virtual base::Error applySealedFileAgentStateOption(sealedFileAgentStateOptions& o) const = 0;
};
using SealedFileAgentStateOptionPtr = std::shared_ptr<const SealedFileAgentStateOption>;
// Only envelopes (and records) of this agent identifier load and save.
SealedFileAgentStateOptionPtr WithExpectedSealedAgentID(std::string_view agentID);

// The sealed store: the record encrypted under a fresh data key per save, the data key wrapped
// by the wrapper, all in one JSON envelope in an owner-only, pinned directory.
class SealedFileAgentStateStore : public AgentStateStore, public AgentStateContinuity {};

base::Result<std::shared_ptr<SealedFileAgentStateStore>> NewSealedFileAgentState(
    std::string_view path, std::string_view providerID,
    std::shared_ptr<AgentStateKeyWrapper> wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options = {});
base::Result<std::shared_ptr<AgentStateReader>> OpenSealedFileAgentStateReadOnly(
    std::string_view path, std::string_view providerID,
    std::shared_ptr<AgentStateKeyWrapper> wrapper,
    const std::vector<SealedFileAgentStateOptionPtr>& options = {});

// The whole read path of a sealed envelope: structure, strict decode, provider and agent checks,
// unwrap, authentication, record decode and load checks.
base::Result<AgentState> decodeSealedAgentState(const base::Context& ctx, std::string_view data,
                                                std::string_view providerID,
                                                std::string_view expectedAgentID,
                                                AgentStateKeyWrapper* wrapper);

// Limits of the sealed envelope.
inline constexpr size_t kMaxSealedEnvelopeBytes = 2 << 20;
inline constexpr size_t kMaxWrappedKeyCiphertext = 65536;
inline constexpr size_t kMaxWrappedKeyMetadata = 16384;

}  // namespace sdk::zarn
