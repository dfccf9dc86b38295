// The aws-kms and gcp-kms providers: the data key is sent to the service, which returns the
// ciphertext stored in the sealed record; the record is bound to the store's encryption
// context (AWS: the native encryption context; Google: associated data with CRC-32C checks both
// ways). Every call makes its own client and no client outlives it.
#include "connector/agentstate/cloud_kms.h"

#include "base/log.h"
#include "base/strings.h"
#include "connector/agentstate/cloud_kms_internal.h"
#include "connector/agentstate/internal.h"

namespace connector::agentstate {

using base::Error;
using base::Errorf;

// Unset and blank variables both come back empty, so callers need to test for emptiness alone.
std::string envTrimmed(std::string_view name) {
  auto v = ops().env().Lookup(name);
  return v ? std::string(base::TrimSpace(*v)) : std::string();
}

Error missingVariable(std::string_view provider, std::string_view variable) {
  return Errorf("%s=%s requires %s", kEnvKeyProvider, provider, variable);
}

// An empty Error means the names match. Both Unseal methods run this first, so a record of another
// provider is refused before a client is made or its ciphertext is sent anywhere.
Error providerMismatch(const SealedPrivateKey& record, std::string_view selected) {
  if (record.Provider == selected) return {};
  return Errorf("sealed key provider %q does not match selected provider %q", record.Provider, selected);
}

// ---- aws-kms

std::string awsKMSKeyProvider::Name() const { return name.empty() ? std::string(kProviderAWSKMS) : name; }

// A non-empty override beats the configured region. If both are empty, the factory receives an
// empty region and looks further, in newAWSKMSClient through the AWS variables and the profile.
base::Result<AWSKMSClientAndRegion> awsKMSKeyProvider::client(const base::Context& ctx,
                                                             std::string_view override) const {
  return ops().newAWSKMSClient(ctx, override.empty() ? std::string_view(region) : override);
}

base::Result<SealedPrivateKey> awsKMSKeyProvider::Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                                       const ContextMap& context) const {
  auto c = client(ctx, "");
  if (!c) return std::unexpected(c.error());
  // Checked before the data key is sent, because the region is stored in the record and Unseal
  // needs it to reach the same key later.
  if (c->region.empty()) {
    return std::unexpected(Errorf(
        "aws kms region could not be resolved; set %s or AWS_REGION before sealing the native state DEK",
        kEnvAWSKMSRegion));
  }
  // The request holds a view of plaintext, not a copy, so the caller's buffer must stay valid
  // during the call.
  auto out = c->client->Encrypt(ctx, AWSKMSEncryptRequest{keyID, plaintext, context});
  if (!out) return std::unexpected(Errorf("aws kms encrypt: %w", out.error()));
  if (!*out) return std::unexpected(base::NewError("aws kms encrypt returned nil response"));
  if ((*out)->CiphertextBlob.empty()) {
    return std::unexpected(base::NewError("aws kms encrypt returned empty ciphertext"));
  }
  // Name() and the context become part of the record. Unseal compares the first and passes the
  // second back to KMS, so a provider given another name afterwards will refuse this record.
  SealedPrivateKey record = sealedCiphertextRecord(Name(), keyID, (*out)->CiphertextBlob, context);
  // The region the client really resolved, which may have come from the environment or the profile
  // rather than from this provider's own setting.
  record.Region = c->region;
  return record;
}

base::Result<base::SecretBytes> awsKMSKeyProvider::Unseal(const base::Context& ctx,
                                                          const SealedPrivateKey& record) const {
  if (Error err = providerMismatch(record, Name())) return std::unexpected(err);
  auto blob = sealedCiphertextBytes(record);
  if (!blob) return std::unexpected(blob.error());
  // The record's region goes first, so a record sealed in eu-west-1 is still opened there after
  // the configured region changes. A blank one falls back to the provider's region.
  auto c = client(ctx, base::TrimSpace(record.Region));
  if (!c) return std::unexpected(c.error());
  // The key ID comes from the record, not from the provider, so changing the configured key leaves
  // earlier records readable. The context must equal the one used in Seal, or KMS refuses.
  AWSKMSDecryptRequest req{std::move(*blob), record.EncryptionContext, record.KeyID, std::nullopt};
  auto out = c->client->Decrypt(ctx, req);
  if (!out) return std::unexpected(Errorf("aws kms decrypt: %w", out.error()));
  if (!*out) return std::unexpected(base::NewError("aws kms decrypt returned nil response"));
  // An answer that carries only CiphertextForRecipient also ends here, as this provider sends no
  // recipient and has no way to unwrap one.
  if ((*out)->Plaintext.empty()) return std::unexpected(base::NewError("aws kms decrypt returned empty plaintext"));
  return std::move((*out)->Plaintext);
}

// The key ID is required, but the region may stay empty here because the client factory can still
// resolve it.
base::Result<std::shared_ptr<KeyProvider>> newAWSKMSKeyProviderFromEnv() {
  auto p = std::make_shared<awsKMSKeyProvider>();
  p->keyID = envTrimmed(kEnvAWSKMSKeyID);
  if (p->keyID.empty()) return std::unexpected(missingVariable(kProviderAWSKMS, kEnvAWSKMSKeyID));
  p->region = envTrimmed(kEnvAWSKMSRegion);
  return p;
}

// ---- gcp-kms

std::string gcpKMSKeyProvider::Name() const { return name.empty() ? std::string(kProviderGCPKMS) : name; }

namespace {

// Closes the client on every way out; a failure to close is only worth a debug line.
struct closingClient {
  std::unique_ptr<gcpKMSClient> c;
  // This body runs before the member c is destroyed, so Close is called on a live client. A
  // destructor has no way to return the error, and the sealing or unsealing result already stands.
  ~closingClient() {
    if (!c) return;
    if (Error err = c->Close()) base::log::Debug("could not close gcp kms client", {{"err", err.Message()}});
  }
};

// A missing checksum counts as a mismatch, so an answer without one is refused rather than taken
// unchecked.
bool crcMatches(const std::optional<uint32_t>& got, base::ByteSpan bytes) {
  return got && *got == base::Crc32c(bytes);
}

}  // namespace

base::Result<SealedPrivateKey> gcpKMSKeyProvider::Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                                       const ContextMap& context) const {
  auto made = ops().newGCPKMSClient(ctx);
  if (!made) return std::unexpected(Errorf("create gcp kms client: %w", made.error()));
  // Held from here on, so the early returns below also close the client.
  closingClient client{std::move(*made)};
  auto aad = encryptionContextAAD(context);
  if (!aad) return std::unexpected(aad.error());
  // The fields are filled by position. The last one, the checksum of the associated data, stays
  // unset when that data is empty, and the matching check below is then skipped as well.
  GCPEncryptRequest req{keyName, plaintext, *aad, base::Crc32c(plaintext), std::nullopt};
  if (!aad->empty()) req.additional_authenticated_data_crc32c = base::Crc32c(base::BytesOf(*aad));
  auto out = client.c->Encrypt(ctx, req);
  if (!out) return std::unexpected(Errorf("gcp kms encrypt: %w", out.error()));
  const GCPEncryptResponse* r = out->get();
  if (r == nullptr) return std::unexpected(base::NewError("gcp kms encrypt returned nil response"));
  // Without this flag there is no proof that the service received the plaintext intact. Sealing a
  // damaged data key would go unnoticed until the record had to be opened.
  if (!r->verified_plaintext_crc32c) {
    return std::unexpected(base::NewError("gcp kms encrypt did not verify plaintext crc32c"));
  }
  if (!aad->empty() && !r->verified_additional_authenticated_data_crc32c) {
    return std::unexpected(base::NewError("gcp kms encrypt did not verify AAD crc32c"));
  }
  if (r->ciphertext.empty()) return std::unexpected(base::NewError("gcp kms encrypt returned empty ciphertext"));
  // The reverse direction: the checksum the service computed is compared with the bytes that
  // arrived, before they go into a record.
  if (!crcMatches(r->ciphertext_crc32c, r->ciphertext)) {
    return std::unexpected(base::NewError("gcp kms encrypt ciphertext crc32c mismatch"));
  }
  return sealedCiphertextRecord(Name(), keyName, r->ciphertext, context);
}

base::Result<base::SecretBytes> gcpKMSKeyProvider::Unseal(const base::Context& ctx,
                                                          const SealedPrivateKey& record) const {
  if (Error err = providerMismatch(record, Name())) return std::unexpected(err);
  auto blob = sealedCiphertextBytes(record);
  if (!blob) return std::unexpected(blob.error());
  std::string name(base::TrimSpace(record.KeyID));
  // A record that names no key is tried with the configured one. Otherwise the record's name is
  // used, so records made under an earlier key can still be opened.
  if (name.empty()) name = keyName;
  auto made = ops().newGCPKMSClient(ctx);
  if (!made) return std::unexpected(Errorf("create gcp kms client: %w", made.error()));
  closingClient client{std::move(*made)};
  auto aad = encryptionContextAAD(record.EncryptionContext);
  if (!aad) return std::unexpected(aad.error());
  // The order here differs from the encrypt request: the ciphertext's checksum comes before the
  // associated data, not after it.
  GCPDecryptRequest req{name, *blob, base::Crc32c(*blob), *aad, std::nullopt};
  if (!aad->empty()) req.additional_authenticated_data_crc32c = base::Crc32c(base::BytesOf(*aad));
  auto out = client.c->Decrypt(ctx, req);
  if (!out) return std::unexpected(Errorf("gcp kms decrypt: %w", out.error()));
  GCPDecryptResponse* r = out->get();
  if (r == nullptr) return std::unexpected(base::NewError("gcp kms decrypt returned nil response"));
  if (r->plaintext.empty()) return std::unexpected(base::NewError("gcp kms decrypt returned empty plaintext"));
  if (!crcMatches(r->plaintext_crc32c, r->plaintext)) {
    // The bytes are damaged but may still hold most of the data key, so they are wiped before the
    // error is returned.
    r->plaintext.Wipe();
    return std::unexpected(base::NewError("gcp kms decrypt plaintext crc32c mismatch"));
  }
  return std::move(r->plaintext);
}

// Reads just the key name and makes no client, so a wrong name or missing access shows up at the
// first Seal or Unseal.
base::Result<std::shared_ptr<KeyProvider>> newGCPKMSKeyProviderFromEnv() {
  auto p = std::make_shared<gcpKMSKeyProvider>();
  p->keyName = envTrimmed(kEnvGCPKMSKeyName);
  if (p->keyName.empty()) return std::unexpected(missingVariable(kProviderGCPKMS, kEnvGCPKMSKeyName));
  return p;
}

}  // namespace connector::agentstate
