// What every key provider shares: names, the explicit choice, the provider constructor, the
// sealed record and its stored form, and the associated data of an encryption context.

#include <mutex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "connector/agentstate/cloud_kms.h"
#include "connector/agentstate/internal.h"
#include "connector/agentstate/tpm_provider.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

// ---- replaceable operations

namespace {

// Built on first use from DefaultOps and shared by the whole process. ops() hands out a reference
// to it and ScopedOps rewrites it in place, so a held reference sees replacements too.
Ops& Current() {
  static Ops table = DefaultOps();
  return table;
}

}  // namespace

Ops DefaultOps() {
  Ops o;
  o.env = []() -> const base::env::Env& { return base::env::Process(); };
  o.clock = []() -> base::Clock& { return base::RealClock(); };
  o.newKeyProvider = [](std::string_view name) { return defaultKeyProviderForName(name); };
  o.ensurePrivateStateDir = [](std::string_view path) {
    return pinnedfs::EnsurePrivate(path, 0700);
  };
  o.systemStateDirCreatable = [] { return dirCreatableOrWritable(kSystemStateDir); };
  o.closeRefreshMarkerFile = [](base::fs::Fd& file) {
    if (!file.Valid()) return base::MakeSyscallError("close", EINVAL);
    return file.Close();
  };
  o.removeInStateDir = [](const pinnedfs::Directory& dir, std::string_view name) {
    return dir.Remove(name);
  };
  o.syncStateDir = [](const pinnedfs::Directory& dir) { return dir.Sync(); };
  // Both hooks do nothing by default. They mark the moment between reading the marker and checking
  // it again, and the moment before the last checks ahead of the rename, so a replacement can
  // change the directory there.
  o.afterRefreshMarkerRead = [](const pinnedfs::Directory&) {};
  o.beforeRefreshMarkerCommit = [](const pinnedfs::Directory&, std::string_view) {};
  // ops() is read when the probe runs, so replacing openSystemTPM alone also changes what this
  // default probe opens. Reading it while the table is being built would re-enter the
  // initialisation of the static in Current().
  o.probeTPMOnce = [] { return probeTPMOnce(ops().openSystemTPM); };
  o.openSystemTPM = openSystemTPMDevice;
  o.chooseDefaultKeyProvider = [] { return chooseDefaultKeyProvider(); };
  o.newAWSKMSClient = newAWSKMSClient;
  o.newGCPKMSClient = newGCPKMSClient;
  return o;
}

const Ops& ops() { return Current(); }

// previous_ copies the whole table before anything is overwritten, so the destructor can undo any
// mix of replacements.
ScopedOps::ScopedOps(Ops replacement) : previous_(Current()) {
  Ops& table = Current();
  // A replacement that leaves an operation out keeps the one in place.
  if (replacement.env) table.env = std::move(replacement.env);
  if (replacement.clock) table.clock = std::move(replacement.clock);
  if (replacement.newKeyProvider) table.newKeyProvider = std::move(replacement.newKeyProvider);
  if (replacement.ensurePrivateStateDir) {
    table.ensurePrivateStateDir = std::move(replacement.ensurePrivateStateDir);
  }
  if (replacement.systemStateDirCreatable) {
    table.systemStateDirCreatable = std::move(replacement.systemStateDirCreatable);
  }
  if (replacement.closeRefreshMarkerFile) {
    table.closeRefreshMarkerFile = std::move(replacement.closeRefreshMarkerFile);
  }
  if (replacement.removeInStateDir) table.removeInStateDir = std::move(replacement.removeInStateDir);
  if (replacement.syncStateDir) table.syncStateDir = std::move(replacement.syncStateDir);
  if (replacement.afterRefreshMarkerRead) {
    table.afterRefreshMarkerRead = std::move(replacement.afterRefreshMarkerRead);
  }
  if (replacement.beforeRefreshMarkerCommit) {
    table.beforeRefreshMarkerCommit = std::move(replacement.beforeRefreshMarkerCommit);
  }
  if (replacement.probeTPMOnce) table.probeTPMOnce = std::move(replacement.probeTPMOnce);
  if (replacement.openSystemTPM) table.openSystemTPM = std::move(replacement.openSystemTPM);
  if (replacement.chooseDefaultKeyProvider) {
    table.chooseDefaultKeyProvider = std::move(replacement.chooseDefaultKeyProvider);
  }
  if (replacement.newAWSKMSClient) table.newAWSKMSClient = std::move(replacement.newAWSKMSClient);
  if (replacement.newGCPKMSClient) table.newGCPKMSClient = std::move(replacement.newGCPKMSClient);
}

// Puts back every operation, replaced here or not, so nested scopes have to end in reverse order.
// If the outer one ended first, the inner one would bring the outer replacements back.
ScopedOps::~ScopedOps() { Current() = std::move(previous_); }

// ---- names and environment

base::Result<std::string> explicitKeyProviderName() {
  // An unset variable and one of white space alone both give an empty string, which means no
  // explicit choice and is not an error. " TPM " becomes "tpm" before the comparison.
  std::string value;
  if (auto v = ops().env().Lookup(kEnvKeyProvider)) {
    value = base::ToLower(base::TrimSpace(*v));
  }
  if (value.empty()) return std::string();
  for (std::string_view name : kKeyProviderNames) {
    if (value == name) return value;
  }
  std::vector<std::string_view> names(kKeyProviderNames.begin(), kKeyProviderNames.end());
  return std::unexpected(Errorf("%s must be one of %s; got %q", kEnvKeyProvider,
                                base::Join(std::span<const std::string_view>(names), ", "), value));
}

// Matches exactly, so the name must already be in lower case, as explicitKeyProviderName returns
// it. That function also accepts "file", which has no envelope provider and ends in the error
// below.
base::Result<std::shared_ptr<KeyProvider>> defaultKeyProviderForName(std::string_view name) {
  if (name == kProviderLocalKey) return newLocalKeyProviderFromEnv();
  if (name == kProviderTPM) return newTPMKeyProvider();
  if (name == kProviderAWSKMS) return newAWSKMSKeyProviderFromEnv();
  if (name == kProviderGCPKMS) return newGCPKMSKeyProviderFromEnv();
  if (name == kProviderAWSNitro) return newAWSNitroKeyProviderFromEnv();
  if (name == kProviderGCPConfidentialSpace) return newGCPConfidentialSpaceKeyProviderFromEnv();
  return std::unexpected(Errorf("unsupported envelope key provider %q", name));
}

// ---- the sealed record

SealedPrivateKey sealedCiphertextRecord(std::string_view provider, std::string_view key_id,
                                        base::ByteSpan ciphertext, const ContextMap& context) {
  SealedPrivateKey record;
  record.Version = 1;
  record.Provider = std::string(provider);
  record.KeyID = std::string(key_id);
  record.CiphertextBase64 = base::EncodeBase64(ciphertext);
  record.EncryptionContext = context;
  record.CreatedAt = ops().clock().Now().FormatRFC3339Nano();
  return record;
}

base::Result<std::vector<uint8_t>> sealedCiphertextBytes(const SealedPrivateKey& record) {
  auto bytes = base::DecodeBase64(record.CiphertextBase64);
  if (!bytes) return std::unexpected(Errorf("decode sealed ciphertext: %w", bytes.error()));
  // Empty text decodes without an error, so it needs a check of its own.
  if (bytes->empty()) {
    return std::unexpected(base::NewError("decode sealed ciphertext: ciphertext is empty"));
  }
  return bytes;
}

// Associated data has to be the same, byte for byte, when sealing and when opening, so a change in
// key order or escaping here would make stored ciphertexts unreadable. An empty context gives an
// empty string, not "{}".
base::Result<std::string> encryptionContextAAD(const ContextMap& context) {
  if (context.empty()) return std::string();
  base::json::Writer w;
  w.Write(context);
  auto text = w.Finish();
  if (!text) return std::unexpected(Errorf("marshal encryption context AAD: %w", text.error()));
  return text;
}

void scrubBytes(std::span<uint8_t> bytes) {
  base::Wipe(bytes);
}

base::Result<std::string> EncodeSealedPrivateKey(const SealedPrivateKey& record) {
  base::json::Writer w;
  // Members come out in this fixed order. An empty region or context is left out, while the others
  // are written even when empty.
  w.BeginObject()
      .Member("version", record.Version)
      .Member("provider", record.Provider)
      .Member("key_id", record.KeyID)
      .MemberOmitEmpty("region", record.Region)
      .Member("ciphertext_b64", record.CiphertextBase64)
      .MemberOmitEmpty("encryption_context", record.EncryptionContext)
      .Member("created_at", record.CreatedAt)
      .EndObject();
  return w.Finish();
}

// Tells two failures apart: a complete second value ends in "trailing JSON value", while a broken
// one such as a lone brace returns the parser's own error. White space passes.
Error rejectTrailingJSON(std::string_view rest) {
  if (base::TrimSpace(rest).empty()) return {};
  base::json::Options options;
  options.allow_trailing_data = true;
  auto next = base::json::Parse(rest, options);
  if (!next) return next.error();
  return base::NewError("trailing JSON value");
}

base::Result<SealedPrivateKey> DecodeSealedPrivateKey(std::string_view data) {
  base::json::Options options;
  options.allow_trailing_data = true;
  auto value = base::json::Parse(data, options);
  if (!value) return std::unexpected(value.error());
  SealedPrivateKey record;
  // Strict mode refuses unknown members, so a new field must be readable here before anything
  // writes it. A repeated member is accepted and its last value counts.
  base::json::ObjectReader r(*value, base::json::Mode::kStrict);
  r.AllowDuplicates();
  // Missing members keep their defaults without an error, so judging the version or the provider
  // is left to the caller.
  r.Optional("version", &record.Version);
  r.Optional("provider", &record.Provider);
  r.Optional("key_id", &record.KeyID);
  r.Optional("region", &record.Region);
  r.Optional("ciphertext_b64", &record.CiphertextBase64);
  r.Optional("encryption_context", &record.EncryptionContext);
  r.Optional("created_at", &record.CreatedAt);
  if (Error err = r.Finish()) return std::unexpected(err);
  // This is where the first value ends within data, leading white space included. For
  // {"version":1} {} the object takes 13 bytes from offset 0, so " {}" is what gets checked.
  size_t end = value->Offset() + value->Raw().size();
  if (Error err = rejectTrailingJSON(data.substr(end))) return std::unexpected(err);
  return record;
}

}  // namespace connector::agentstate
