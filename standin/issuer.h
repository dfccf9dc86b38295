// The stand-in's link issuer: a P-256 key that signs link claims and writes zv2 links in the
// compact form and in the transport-fragment form, exactly as the service's issuers do.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/links/link.h"

namespace standin {

// A link credential: three unpadded base64url fields.
struct IssuedLink {
  std::string claims_b64;
  std::string secret_b64;
  std::string sig_b64;

  // "zv2.<claims>.<secret>.<sig>"
  std::string Compact() const;
  // "zv2t1.C.S.G." followed by the fields cut into chunks of at most 240 characters.
  std::string TransportFragment() const;
  // base, "#" and the transport fragment.
  std::string Link(std::string_view base) const;
};

// Splits three fields into the transport form (no limits checked: tests use it to build
// oversized and malformed fragments as well).
std::string TransportFragment(std::string_view claims_b64, std::string_view secret_b64,
                              std::string_view sig_b64);

// What a fresh link needs besides the issuer: the resource's public key (SPKI DER), the relay and
// the serving cell.
struct LinkRequest {
  std::vector<uint8_t> resource_public_key;
  std::string relay_url;
  std::array<uint8_t, 32> cell_public_key{};
  std::string cell_id;  // empty: no "cell_id" claim
  base::Time now;
  base::Duration ttl = base::kHour;
};

class Issuer {
 public:
  static base::Result<Issuer> Generate(std::string kid);
  // A fixed key (a 32-byte big-endian scalar), for reproducible tests.
  static base::Result<Issuer> FromScalar(std::string kid, base::ByteSpan scalar);

  const std::string& Kid() const { return kid_; }
  const base::EcdsaP256PublicKey& PublicKey() const { return key_.PublicKey(); }
  std::vector<uint8_t> PublicKeyDER() const { return PublicKey().Der(); }
  // A trust store that holds this issuer's key under its kid.
  base::Result<sdk::zarn::TrustStore> TrustStore() const;

  // Signs the claims text: the raw, low-S r||s over the issuer signing digest.
  base::Result<base::EcdsaRawSignature> Sign(std::string_view claims_b64) const;
  // Writes and signs the documents as given (nothing is checked, so tests can issue links that
  // verifiers must refuse).
  base::Result<IssuedLink> Issue(const sdk::zarn::Claims& claims, const sdk::zarn::Secret& secret) const;
  // Signs a claims document given as JSON text, with a secret document as text.
  base::Result<IssuedLink> IssueRaw(std::string_view claims_json, std::string_view secret_json) const;

  // A fresh, valid link for the request: a new per-link X25519 key pair and a random jti.
  base::Result<IssuedLink> NewLink(const LinkRequest& request) const;

 private:
  Issuer(std::string kid, base::EcdsaP256PrivateKey key) : kid_(std::move(kid)), key_(std::move(key)) {}
  std::string kid_;
  base::EcdsaP256PrivateKey key_;
};

// The claims and secret documents as the service writes them (members in declared order,
// "cell_id" only when present).
std::string ClaimsJSON(const sdk::zarn::Claims& claims);
std::string SecretJSON(const sdk::zarn::Secret& secret);

// The CRID the service gives a resource key: version byte, truncated key digest, CRC-32C,
// lower-case unpadded base32. digest_length is 32 or 24.
std::string MakeCRID(uint8_t version, base::ByteSpan key, size_t digest_length = 32);

}  // namespace standin
