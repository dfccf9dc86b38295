// The cloud providers' types, shared by the attested providers that build on them.
#pragma once

#include <string>

#include "connector/agentstate/cloud_kms.h"

namespace connector::agentstate {

// A variable of the environment, trimmed ("" when unset).
std::string envTrimmed(std::string_view name);
// "%s=%s requires %s" with OMBRIX_KEY_PROVIDER, the provider and the variable.
base::Error missingVariable(std::string_view provider, std::string_view variable);
// "sealed key provider %q does not match selected provider %q", or nothing when they match.
base::Error providerMismatch(const SealedPrivateKey& record, std::string_view selected);

class awsKMSKeyProvider : public KeyProvider {
 public:
  std::string keyID;
  std::string region;
  std::string name;  // empty: aws-kms

  std::string Name() const override;
  base::Result<SealedPrivateKey> Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                      const ContextMap& context) const override;
  base::Result<base::SecretBytes> Unseal(const base::Context& ctx, const SealedPrivateKey& record) const override;
  // A client for the override region when given, else the configured one.
  base::Result<AWSKMSClientAndRegion> client(const base::Context& ctx, std::string_view override) const;
};

class gcpKMSKeyProvider : public KeyProvider {
 public:
  std::string keyName;
  std::string name;  // empty: gcp-kms

  std::string Name() const override;
  base::Result<SealedPrivateKey> Seal(const base::Context& ctx, base::ByteSpan plaintext,
                                      const ContextMap& context) const override;
  base::Result<base::SecretBytes> Unseal(const base::Context& ctx, const SealedPrivateKey& record) const override;
};

}  // namespace connector::agentstate
