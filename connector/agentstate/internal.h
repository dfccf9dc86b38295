// The package's own operations, shared between its files and its tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/time.h"
#include "connector/agentstate/agentstate.h"
#include "connector/pinnedfs/pinnedfs.h"

namespace connector::agentstate {

struct AWSKMSClientAndRegion;
class gcpKMSClient;
class tpmTransport;

// ---- replaceable operations

// The operations the package reaches only through this one process-wide table, so that tests
// can stage failures and races. ScopedOps replaces it for a scope.
struct Ops {
  // The environment, read afresh on every call.
  std::function<const base::env::Env&()> env = {};
  std::function<base::Clock&()> clock = {};
  // Builds the provider of a name (defaultKeyProviderForName).
  std::function<base::Result<std::shared_ptr<KeyProvider>>(std::string_view name)> newKeyProvider =
      {};
  // The state directory pinned with mode 0700, created when missing.
  std::function<base::Result<std::unique_ptr<pinnedfs::Directory>>(std::string_view path)>
      ensurePrivateStateDir = {};
  // Whether the system state directory could be created or written by this process.
  std::function<bool()> systemStateDirCreatable = {};
  // The refresh marker's file operations and its two race points.
  std::function<base::Error(base::fs::Fd& file)> closeRefreshMarkerFile = {};
  std::function<base::Error(const pinnedfs::Directory& dir, std::string_view name)>
      removeInStateDir = {};
  std::function<base::Error(const pinnedfs::Directory& dir)> syncStateDir = {};
  std::function<void(const pinnedfs::Directory& dir)> afterRefreshMarkerRead = {};
  std::function<void(const pinnedfs::Directory& dir, std::string_view temp_name)>
      beforeRefreshMarkerCommit = {};
  // One probe of the TPM (not cached); none when it opens and offers a storage parent.
  std::function<base::Error()> probeTPMOnce = {};
  // Opens this machine's TPM for one operation (openSystemTPM).
  std::function<base::Result<std::unique_ptr<tpmTransport>>()> openSystemTPM = {};
  // The provider of a directory that holds no envelope, where probing is allowed.
  std::function<base::Result<std::string>()> chooseDefaultKeyProvider = {};
  // The cloud key services' clients (a region override of "" keeps the configured chain).
  std::function<base::Result<AWSKMSClientAndRegion>(const base::Context& ctx,
                                                    std::string_view region)>
      newAWSKMSClient = {};
  std::function<base::Result<std::unique_ptr<gcpKMSClient>>(const base::Context& ctx)>
      newGCPKMSClient = {};
};

// The table the package uses now.
const Ops& ops();
// The initial table.
Ops DefaultOps();

// Replaces the table while it lives and puts the previous one back.
class ScopedOps {
 public:
  explicit ScopedOps(Ops replacement);
  ~ScopedOps();
  ScopedOps(const ScopedOps&) = delete;
  ScopedOps& operator=(const ScopedOps&) = delete;

 private:
  Ops previous_;
};

// ---- key-provider names and environment

// The explicit choice of OMBRIX_KEY_PROVIDER (trimmed, lower-cased), or "" when unset or blank.
base::Result<std::string> explicitKeyProviderName();
// Builds the provider of a name from the environment: local-key and the four cloud providers;
// every other name, "file" included, is unsupported.
base::Result<std::shared_ptr<KeyProvider>> defaultKeyProviderForName(std::string_view name);
// A record with version 1, the Base64 of the ciphertext, the context and the time now.
SealedPrivateKey sealedCiphertextRecord(std::string_view provider, std::string_view key_id,
                                        base::ByteSpan ciphertext, const ContextMap& context);
base::Result<std::vector<uint8_t>> sealedCiphertextBytes(const SealedPrivateKey& record);
// The associated data bound to a context: none for an empty one, else compact JSON with sorted
// keys.
base::Result<std::string> encryptionContextAAD(const ContextMap& context);
void scrubBytes(std::span<uint8_t> bytes);
// Only white space may follow a decoded value: another value is "trailing JSON value", anything
// else the decoder's error.
base::Error rejectTrailingJSON(std::string_view rest);

// ---- the state directory

std::string absCleanDir(std::string_view dir);
std::string xdgStateDir();
bool dirCreatableOrWritable(std::string_view path);
// Where the system keeps agent state.
inline constexpr std::string_view kSystemStateDir = "/var/lib/ombrix/agent";

// ---- the local-key provider

inline constexpr size_t kLocalWrappingKeySize = 32;
inline constexpr std::string_view kLocalKeyID = "local-key:v1";

base::Result<std::shared_ptr<KeyProvider>> newLocalKeyProviderFromEnv();
// Takes ownership of key: anything but 32 bytes is wiped and refused.
base::Result<std::shared_ptr<KeyProvider>> newLocalKeyProviderOwned(base::SecretBytes key);
// A copy of the key read once per process for this descriptor text.
base::Result<base::SecretBytes> cachedLocalWrappingKey(std::string_view fd_text);
base::Result<base::SecretBytes> readLocalWrappingKey(std::string_view fd_text);
// Reads the key from the descriptor the text names, giving up at deadline. The descriptor is
// closed once it has passed its checks, whatever the outcome.
base::Result<base::SecretBytes> readLocalWrappingKeyUntil(
    std::string_view fd_text, std::chrono::steady_clock::time_point deadline);
base::Error validateLocalKeyDescriptor(int fd, const struct stat& st);
// Empties the process-wide key cache (wiping the key).
void ResetLocalWrappingKeyCache();

// ---- the registration-refresh marker

inline constexpr size_t kRefreshMarkerMaxBytes = 4096;
inline constexpr size_t kRefreshReasonMaxBytes = 256;

// The marker when present, nothing when absent.
base::Result<std::optional<RefreshMarker>> loadRegistrationRefreshMarker(
    const pinnedfs::Directory& dir);
base::Result<RefreshMarker> decodeRefreshMarker(std::string_view data);
bool invalidRefreshMarkerReason(std::string_view reason);
base::Error requestRegistrationRefresh(const pinnedfs::Directory& dir, std::string_view reason);
base::Error markRegistrationRefreshAttempted(const pinnedfs::Directory& dir);
base::Error markRegistrationRefreshSucceeded(const pinnedfs::Directory& dir);
base::Error clearRegistrationRefreshMarker(const pinnedfs::Directory& dir);
// The jittered delay before attempt n + 1 after attempt n (n >= 1).
base::Duration refreshRetryBackoff(uint32_t attempt);
base::Error writeRefreshMarker(const pinnedfs::Directory& dir, const RefreshMarker& marker);
// Removes the temporary marker files of writes that were killed.
base::Error removeRefreshMarkerLeftovers(const pinnedfs::Directory& dir);

// ---- the TPM probe

// Forgets the cached probe outcome.
void resetTPMProbeCache();
// "tpm" on a usable TPM, "file" when there is none, a remedy when it is not responding.
base::Result<std::string> chooseDefaultKeyProvider();

// ---- key-provider resolution

inline constexpr size_t kMaxSealedEnvelopeBytes = 2 * 1024 * 1024;

// What the resolution needs to know of a state directory.
class envelopeView {
 public:
  virtual ~envelopeView() = default;
  // Whether anything, a link included, has the name.
  virtual base::Result<bool> exists(std::string_view name) const = 0;
  // The bytes of the sealed envelope.
  virtual base::Result<std::string> readSealed() const = 0;
};

// Through a pinned directory: the sealed envelope must also be a private, single-link file.
class pinnedEnvelopeView final : public envelopeView {
 public:
  explicit pinnedEnvelopeView(const pinnedfs::Directory& dir) : dir_(dir) {}
  base::Result<bool> exists(std::string_view name) const override;
  base::Result<std::string> readSealed() const override;

 private:
  const pinnedfs::Directory& dir_;
};

// Through plain paths below a directory.
class pathEnvelopeView final : public envelopeView {
 public:
  explicit pathEnvelopeView(std::string dir) : dir_(std::move(dir)) {}
  base::Result<bool> exists(std::string_view name) const override;
  base::Result<std::string> readSealed() const override;

 private:
  std::string dir_;
};

base::Result<std::string> readBoundedSealedEnvelope(int fd);
// The "provider_id" of the sealed envelope (explicit: whether the provider was set explicitly).
base::Result<std::string> sealedEnvelopeProvider(const envelopeView& view, bool explicit_setting);
// The same over the envelope's bytes.
base::Result<std::string> sealedEnvelopeProviderOf(std::string_view data, bool explicit_setting);
base::Result<std::string> resolveKeyProvider(const envelopeView& view, bool allow_probe);
// Refuses a pre-native layout, then resolves the provider through the pinned directory.
base::Result<std::string> validateSDKStoreLayoutInNamespace(const pinnedfs::Directory& dir,
                                                            bool allow_probe);

}  // namespace connector::agentstate
