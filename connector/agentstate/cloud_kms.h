// The key providers that seal the data key with a cloud key service (aws-kms, gcp-kms) and the
// attested ones built on them (aws-nitro, gcp-confidential-space).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "connector/agentstate/agentstate.h"

namespace connector::agentstate {

inline constexpr std::string_view kEnvAWSKMSKeyID = "OMBRIX_AWS_KMS_KEY_ID";
// Optional, unlike the key ID: when it is unset, AWS_REGION, AWS_DEFAULT_REGION and the profile's
// region are tried in turn.
inline constexpr std::string_view kEnvAWSKMSRegion = "OMBRIX_AWS_KMS_REGION";
inline constexpr std::string_view kEnvGCPKMSKeyName = "OMBRIX_GCP_KMS_KEY_NAME";
inline constexpr std::string_view kEnvNitroDocumentFile = "OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_FILE";
inline constexpr std::string_view kEnvNitroDocumentEncoding = "OMBRIX_AWS_NITRO_ATTESTATION_DOCUMENT_ENCODING";
inline constexpr std::string_view kEnvNitroUnwrapCommand = "OMBRIX_AWS_NITRO_RECIPIENT_UNWRAP_COMMAND";
inline constexpr std::string_view kEnvConfidentialSpaceTokenFile = "OMBRIX_GCP_CONFIDENTIAL_SPACE_TOKEN_FILE";
inline constexpr std::string_view kEnvConfidentialSpaceImageDigest = "OMBRIX_GCP_CONFIDENTIAL_SPACE_IMAGE_DIGEST";
inline constexpr std::string_view kEnvConfidentialSpaceServiceAccount =
    "OMBRIX_GCP_CONFIDENTIAL_SPACE_SERVICE_ACCOUNT";
// The path where the Confidential Space launcher places the workload's attestation token.
inline constexpr std::string_view kDefaultConfidentialSpaceTokenFile =
    "/run/container_launcher/attestation_verifier_claims_token";
inline constexpr size_t kUnwrapOutputLimit = 4096;

// ---- the service operations the providers use

struct AWSKMSRecipient {
  // Raw bytes; the HTTP client encodes them as Base64 when it writes the request.
  std::vector<uint8_t> AttestationDocument;
  std::string KeyEncryptionAlgorithm;
};
// Plaintext is a view, so whoever fills the request must keep the data key's buffer alive until
// Encrypt returns.
struct AWSKMSEncryptRequest {
  std::string KeyId;
  base::ByteSpan Plaintext;
  ContextMap EncryptionContext;
};
struct AWSKMSEncryptResponse {
  std::vector<uint8_t> CiphertextBlob;
};
// EncryptionContext must match the one given to Encrypt, pair for pair. KeyId may be empty, in
// which case the HTTP client leaves it out of the request.
struct AWSKMSDecryptRequest {
  std::vector<uint8_t> CiphertextBlob;
  ContextMap EncryptionContext;
  std::string KeyId;
  // Set for an attested decrypt; the plain aws-kms provider passes std::nullopt.
  std::optional<AWSKMSRecipient> Recipient;
};
// Which field is filled depends on the request: Plaintext for an ordinary decrypt,
// CiphertextForRecipient when a recipient was given. The second still has to be unwrapped with the
// recipient's private key.
struct AWSKMSDecryptResponse {
  base::SecretBytes Plaintext;
  std::vector<uint8_t> CiphertextForRecipient;
};

// The seam between the provider and the service. The provider checks both the Result and the
// pointer inside it, so an implementation may report a missing answer without making up an error.
class awsKMSClient {
 public:
  virtual ~awsKMSClient() = default;
  // A null response is a response the service did not give.
  virtual base::Result<std::unique_ptr<AWSKMSEncryptResponse>> Encrypt(const base::Context& ctx,
                                                                       const AWSKMSEncryptRequest& req) = 0;
  virtual base::Result<std::unique_ptr<AWSKMSDecryptResponse>> Decrypt(const base::Context& ctx,
                                                                       const AWSKMSDecryptRequest& req) = 0;
};

// Providers fill this by position, so the order of the fields matters. plaintext is a view and
// must outlive the call, while the associated data is copied in.
struct GCPEncryptRequest {
  std::string name;
  base::ByteSpan plaintext;
  std::string additional_authenticated_data;
  std::optional<uint32_t> plaintext_crc32c;
  // Set only when there is associated data; the provider then also demands the matching verified
  // flag in the response.
  std::optional<uint32_t> additional_authenticated_data_crc32c;
};
struct GCPEncryptResponse {
  std::vector<uint8_t> ciphertext;
  std::optional<uint32_t> ciphertext_crc32c;
  // Both flags start as false, so a client that does not set them makes Seal fail instead of
  // passing unverified data.
  bool verified_plaintext_crc32c = false;
  bool verified_additional_authenticated_data_crc32c = false;
};
// Not laid out like the encrypt request: here the ciphertext's checksum stands before the
// associated data. The ciphertext is an owned copy, as it is decoded from the record.
struct GCPDecryptRequest {
  std::string name;
  std::vector<uint8_t> ciphertext;
  std::optional<uint32_t> ciphertext_crc32c;
  std::string additional_authenticated_data;
  std::optional<uint32_t> additional_authenticated_data_crc32c;
};
struct GCPDecryptResponse {
  base::SecretBytes plaintext;
  // Unseal compares this with its own CRC-32C of plaintext and treats an absent value as a
  // mismatch.
  std::optional<uint32_t> plaintext_crc32c;
};

class gcpKMSClient {
 public:
  virtual ~gcpKMSClient() = default;
  // Separate from the destructor because closing can fail and a destructor cannot return an error.
  // The provider calls it once, just before the client is destroyed.
  virtual base::Error Close() = 0;
  virtual base::Result<std::unique_ptr<GCPEncryptResponse>> Encrypt(const base::Context& ctx,
                                                                    const GCPEncryptRequest& req) = 0;
  virtual base::Result<std::unique_ptr<GCPDecryptResponse>> Decrypt(const base::Context& ctx,
                                                                    const GCPDecryptRequest& req) = 0;
};

// region is the one the client was really built with, which can differ from the one asked for when
// that was empty. It may itself be empty if nothing supplied a region, so a caller that stores it
// has to check first.
struct AWSKMSClientAndRegion {
  std::unique_ptr<awsKMSClient> client;
  std::string region;
};

// The clients' factories; tests replace them (Ops::newAWSKMSClient, Ops::newGCPKMSClient).
base::Result<AWSKMSClientAndRegion> newAWSKMSClient(const base::Context& ctx, std::string_view region);
// Takes no region, unlike the AWS factory, because a Google key's resource name already contains
// its location.
base::Result<std::unique_ptr<gcpKMSClient>> newGCPKMSClient(const base::Context& ctx);

// ---- providers

base::Result<std::shared_ptr<KeyProvider>> newAWSKMSKeyProviderFromEnv();
base::Result<std::shared_ptr<KeyProvider>> newGCPKMSKeyProviderFromEnv();
base::Result<std::shared_ptr<KeyProvider>> newAWSNitroKeyProviderFromEnv();
base::Result<std::shared_ptr<KeyProvider>> newGCPConfidentialSpaceKeyProviderFromEnv();

// ---- attestation pieces

base::Result<std::vector<uint8_t>> readAWSNitroAttestationDocument(std::string_view path,
                                                                  std::string_view encoding);
using RecipientUnwrap = std::function<base::Result<base::SecretBytes>(const base::Context& ctx,
                                                                      base::ByteSpan ciphertext)>;
// Resolves the program once; the operation runs it by that absolute path, never through a shell.
base::Result<RecipientUnwrap> awsNitroRecipientUnwrapCommand(std::string_view commandLine);

// exceeded is kept apart from err, so output that is too long can be told from a failed read.
// Reading one byte past the limit is what settles it: with a limit of 4096, a 4097th byte proves
// overflow, while exactly 4096 bytes still fit.
struct BoundedOutput {
  base::SecretBytes bytes;
  bool exceeded = false;
  base::Error err;
};
// Reads at most limit + 1 bytes from fd; on overflow the rest is drained and discarded.
BoundedOutput readBoundedCommandOutput(int fd, size_t limit);
// ": " and the trimmed standard error, cut to 512 bytes, or nothing.
std::string commandStderrSuffix(std::string_view stderrBytes);

struct gcpConfidentialSpaceClaims {
  int64_t exp = 0;
  std::string swname;
  std::string dbgstat;
  std::vector<std::string> google_service_accounts;
  std::vector<std::string> support_attributes;
  std::string image_digest;
};
base::Result<gcpConfidentialSpaceClaims> parseGCPConfidentialSpaceClaims(std::string_view token);

struct gcpConfidentialSpaceAttestation {
  std::string TokenFile;
  std::string ExpectedImageDigest;
  std::string ExpectedServiceAccount;
  base::Error Validate() const;
};

}  // namespace connector::agentstate
