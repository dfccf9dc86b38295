// The connector's custody of the device agent's state: where the state directory is, the key
// providers that protect a sealed state's data key, and the registration-refresh marker.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace base {
class Context;
}

namespace connector::agentstate {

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

}  // namespace connector::agentstate
