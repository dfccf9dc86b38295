// The connector's custody of the device agent's state: where the state directory is, the key
// providers that protect a sealed state's data key, and the registration-refresh marker.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <shared_mutex>

#include "base/crypto.h"
#include "base/error.h"
#include "base/sync.h"
#include "sdk/zarn/agentstate/agent_state.h"

namespace base {
class Context;
}
namespace connector::pinnedfs {
class Directory;
}

namespace connector::agentstate {

struct SessionOperationRecord;
class SessionOperationChange;
struct SessionOperationResourceScan;

// ---- key providers

// The provider names, in the order messages list them. "file" means plaintext state and has
// no KeyProvider.
inline constexpr std::string_view kProviderFile = "file";
inline constexpr std::string_view kProviderAWSKMS = "aws-kms";
inline constexpr std::string_view kProviderGCPKMS = "gcp-kms";
inline constexpr std::string_view kProviderAWSNitro = "aws-nitro";
inline constexpr std::string_view kProviderGCPConfidentialSpace = "gcp-confidential-space";
inline constexpr std::string_view kProviderLocalKey = "local-key";
inline constexpr std::string_view kProviderTPM = "tpm";
inline constexpr std::array<std::string_view, 7> kKeyProviderNames = {
    kProviderFile,      kProviderAWSKMS,   kProviderGCPKMS, kProviderAWSNitro,
    kProviderGCPConfidentialSpace, kProviderLocalKey, kProviderTPM};

// The variables that select and configure a provider.
inline constexpr std::string_view kEnvKeyProvider = "OMBRIX_KEY_PROVIDER";
inline constexpr std::string_view kEnvLocalKeyFD = "OMBRIX_LOCAL_KEY_FD";

// A sealed data key that the local key given does not open: another key sealed it (or its record
// was altered). Nothing is written on the way, so the right key still opens the state.
inline constexpr base::Kind ErrLocalKeyDoesNotOpen{"local-key AES-GCM authentication failed"};

// An encryption context: the strings a sealed data key is bound to.
using ContextMap = std::map<std::string, std::string>;

// The record in which a provider returns a sealed data key; stored as compact JSON inside the
// sealed envelope's wrapped key.
struct SealedPrivateKey {
  int64_t Version = 0;
  std::string Provider;
  std::string KeyID;
  std::string Region;  // left out when empty
  std::string CiphertextBase64;
  ContextMap EncryptionContext;  // left out when empty
  std::string CreatedAt;

  bool operator==(const SealedPrivateKey&) const = default;
};

// The stored form: members in declared order, context keys sorted, "<", ">" and "&" escaped.
base::Result<std::string> EncodeSealedPrivateKey(const SealedPrivateKey& record);
// Reads exactly one record: undeclared members refused, a repeated member's last occurrence
// counts, only white space may follow ("trailing JSON value" for a second value).
base::Result<SealedPrivateKey> DecodeSealedPrivateKey(std::string_view data);

// Protects a data key under an encryption context that it binds into its ciphertext.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // The name written into every record it seals.
  virtual std::string Name() const = 0;
  virtual base::Result<SealedPrivateKey> Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                              const ContextMap& context) const = 0;
  virtual base::Result<base::SecretBytes> Unseal(const base::Context& ctx,
                                                 const SealedPrivateKey& record) const = 0;
};

// ---- the state directory

// The directory that holds the agent state: dir when given, else ZARN_CONNECTOR_STATE_DIR,
// else the system directory when this process could create it, else the per-user directory
// below the state home, else the system directory. Always absolute and clean.
std::string ResolveDir(std::string_view dir);

// Creates the directory and its missing parents, each exactly 0700. An existing directory is
// tightened to 0700 only through a descriptor opened without following a link, and only when
// this (non-root) user owns it and it is not sticky; anything else is left for the pin to judge.
base::Error EnsureDirMode(std::string_view dir);

// ---- the registration-refresh marker

inline constexpr base::Kind ErrInvalidRefreshMarker{"invalid assignment refresh marker"};

inline constexpr std::string_view kRefreshMarkerName = "registration_refresh.json";

struct RefreshMarker {
  int64_t Version = 0;
  std::string Reason;
  uint32_t AttemptCount = 0;
  int64_t StartedAtUnix = 0;
  int64_t LastAttemptUnixMilli = 0;
  int64_t NextAttemptUnixMilli = 0;
  int64_t RefreshSucceededUnixMilli = 0;

  bool operator==(const RefreshMarker&) const = default;
};

// ---- the TPM

// A machine without a TPM this program can use: the default choice falls back to plaintext.
inline constexpr base::Kind ErrTPMUnavailable{"TPM 2.0 is unavailable"};
// A TPM that is present but failing, and may work later.
inline constexpr base::Kind ErrTPMNotResponding{"TPM 2.0 is not responding"};

// Whether this machine has a usable TPM: none, or an error of one of the two kinds above. Every
// outcome but "not responding" is kept for the life of the process.
base::Error ProbeTPM();

// ---- key-provider resolution

inline constexpr std::string_view kPlaintextEnvelopeName = "agent_state.json";
inline constexpr std::string_view kSealedEnvelopeName = "agent_state.sealed.json";

// The provider that protects, or would protect, the state directory ("file", "tpm", ...).
// Creates nothing; a directory without state may run the TPM probe.
base::Result<std::string> ResolveKeyProvider(std::string_view dir);

// ---- the connector's agent-state store and reader

// The connector's handle on the device agent's state directory: the directory pinned once, the
// SDK store of its envelope, and the registration-refresh marker kept beside it.
class SDKStore {
 public:
  ~SDKStore();
  SDKStore(const SDKStore&) = delete;
  SDKStore& operator=(const SDKStore&) = delete;

  // The SDK store, once the directory has been proved unchanged. It stays owned by this store
  // and must not be used after Close.
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff();
  base::Error ValidateContinuity();
  // Idempotent: later calls return the first one's result.
  base::Error Close();

  // The marker when present (the flag says whether it is).
  base::Result<std::pair<RefreshMarker, bool>> LoadRegistrationRefreshMarker();
  base::Error RequestRegistrationRefresh(std::string_view reason);
  base::Error MarkRegistrationRefreshAttempted();
  base::Error MarkRegistrationRefreshSucceeded();
  base::Error ClearRegistrationRefreshMarker();

  // The native session-operation journal (journal.h), every call under the directory's one
  // journal lock, waited for no longer than ctx.
  base::Error CreateSessionOperation(const base::Context& ctx, const SessionOperationRecord& record);
  base::Error TransitionSessionOperation(const base::Context& ctx, const SessionOperationRecord& expected,
                                         const SessionOperationRecord& next);
  base::Error DeleteSessionOperation(const base::Context& ctx, const SessionOperationRecord& record);
  // The steps change takes on the resource's journal (journal.h's SessionOperationChange), all
  // under one hold of the journal lock; change's error is returned as it is.
  base::Error ChangeSessionOperations(const base::Context& ctx, std::string_view protectedResourceID,
                                      const std::function<base::Error(SessionOperationChange&)>& change);
  base::Result<std::vector<SessionOperationRecord>> LoadSessionOperations(const base::Context& ctx,
                                                                         std::string_view protectedResourceID);
  // Lists the resources that have a journal and removes the temporaries of writers that died.
  SessionOperationResourceScan ScanSessionOperationResources(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<SDKStore>> NewSDKStore(std::string_view, std::string_view);
  SDKStore();
  base::Error validateContinuityLocked() const;
  // The continuity checks that open and close a span of work in the directory (a hold of the
  // journal lock): the pinned directory and the state store each, in that order and reversed.
  base::Error openSpanLocked() const;
  base::Error closeSpanLocked() const;
  base::Error withRefreshMarkerMutation(
      const std::function<base::Error(const pinnedfs::Directory&)>& operation);
  // What a hold of the journal lock does: only a change is checked again once it succeeded.
  enum class journalAccess { kRead, kChange };
  base::Error withSessionOperationNamespaceLock(
      const base::Context& ctx, journalAccess access,
      const std::function<base::Error(const pinnedfs::Directory&)>& operation);
  base::Error withSessionOperationLock(
      const base::Context& ctx, std::string_view protectedResourceID, journalAccess access,
      const std::function<base::Error(const pinnedfs::Directory&, std::string_view name)>& operation);

  mutable std::shared_mutex mu_;
  // The turn at the journal lock among this process's callers, one token handed to the waiters
  // in the order they came: only its holder polls the lock file, so the callers here queue
  // instead of racing each other's polls, and the lock file stands only between processes.
  base::Chan<int> journalTurn_{1};
  std::shared_ptr<sdk::zarn::AgentStateStore> state_;
  std::shared_ptr<sdk::zarn::AgentStateContinuity> continuity_;
  std::unique_ptr<pinnedfs::Directory> namespace_;
  bool closed_ = false;
  base::Error closeErr_;
};

// Opens (creating when missing) the state directory and the store of its envelope. An empty
// expected agent identifier requires none of a sealed envelope.
base::Result<std::unique_ptr<SDKStore>> NewSDKStore(std::string_view dir,
                                                    std::string_view expected_agent_id);

// Read-only access to an existing state directory: creates nothing, locks nothing, never
// probes the TPM.
class SDKStateReader final : public sdk::zarn::AgentStateReader {
 public:
  ~SDKStateReader() override;
  base::Error Close() override;
  // A record read while the directory changed is wiped and not returned.
  base::Result<sdk::zarn::AgentState> LoadAgentState(const base::Context& ctx) override;

 private:
  friend base::Result<std::shared_ptr<sdk::zarn::AgentStateReader>> OpenSDKStateReader(
      std::string_view, std::string_view);
  SDKStateReader();
  base::Error validateContinuityLocked() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<sdk::zarn::AgentStateReader> state_;
  std::unique_ptr<pinnedfs::Directory> namespace_;
  bool closed_ = false;
  base::Error closeErr_;
};

base::Result<std::shared_ptr<sdk::zarn::AgentStateReader>> OpenSDKStateReader(
    std::string_view dir, std::string_view expected_agent_id);

}  // namespace connector::agentstate
