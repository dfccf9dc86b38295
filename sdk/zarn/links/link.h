// zv2 links: web addresses whose fragment carries issuer-signed claims, a per-link secret and
// the issuer's signature. This package only reads and checks them; the service issues them.
//
// Everything here is a pure function of its inputs: no clock, no network, no files. Claim times
// are not compared with the current time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace sdk::zarn {

// The label in front of the claims text in the issuer's signing input:
// SHA-256(label || 0x00 || claims base64url text). A protocol constant shared with the service's
// issuers (and the local stand-in); never change it alone.
inline constexpr std::string_view kIssuerSigningLabel = "zarn-zv2-claims-v1";
static_assert(kIssuerSigningLabel.size() == 18);

// The fixed claim values.
inline constexpr int64_t kClaimsVersion = 2;
inline constexpr std::string_view kClaimsIssuer = "zarn-service";

// Transport form limits.
inline constexpr std::string_view kTransportPrefix = "zv2t1";
inline constexpr size_t kMaxTransportFragment = 6826;
inline constexpr size_t kTransportChunkLength = 240;
inline constexpr size_t kMaxClaimsChunks = 26, kMaxSecretChunks = 3, kMaxSignatureChunks = 1;
inline constexpr size_t kMaxClaimsField = 6144, kMaxSecretField = 512, kMaxSignatureField = 128;

// Issuer keys are ECDSA P-256 public keys.
using P256PublicKey = base::EcdsaP256PublicKey;

// The signed claims of a link.
struct Claims {
  int64_t V = 0;
  std::string Iss;
  std::string Kid;
  int64_t Iat = 0;
  int64_t Nbf = 0;
  int64_t Exp = 0;
  std::string Jti;
  std::string CellPublicKeyB64;
  std::optional<std::string> CellID;
  std::string RelayURL;
  std::string ResourcePublicKeyB64;
  std::string ZarnUserPublicKeyB64;
};

// The per-link secret: the X25519 private key whose public half the claims carry. The text is
// overwritten with zeros when the record goes away.
struct Secret {
  Secret() = default;
  explicit Secret(std::string key) : ZarnUserPrivateKeyB64(std::move(key)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&&) noexcept = default;
  ~Secret();

  std::string ZarnUserPrivateKeyB64;
};

class TrustStore;

// A parsed link credential.
struct Fragment {
  std::string ClaimsB64;
  std::string SecretB64;
  std::string SigB64;
  std::optional<zarn::Claims> Claims;
  std::optional<zarn::Secret> Secret;

  // Checks the issuer signature over ClaimsB64 with the key the trust store holds for the kid.
  base::Error verify(const TrustStore* store) const;
};

// Issuer keys by kid. Immutable once built; holds at least one valid key.
class TrustStore {
 public:
  // publicKeyForKID: the key of an issuer, or ErrUnknownIssuerKID.
  base::Result<P256PublicKey> publicKeyForKID(std::string_view kid) const;
  bool empty() const { return keys_.empty(); }

 private:
  friend base::Result<TrustStore> NewTrustStore(
      const std::unordered_map<std::string, P256PublicKey>& keys);
  std::unordered_map<std::string, P256PublicKey> keys_;
};

base::Result<TrustStore> NewTrustStore(const std::unordered_map<std::string, P256PublicKey>& keys);
base::Result<TrustStore> NewTrustStoreFromDER(
    const std::unordered_map<std::string, std::vector<uint8_t>>& der);
base::Result<P256PublicKey> ParseP256PublicKeyDER(std::span<const uint8_t> der);

// Relay hosts a link may name, lower-cased, with or without a port. Immutable once built.
// A default-constructed list has no set at all and refuses as "no allowlist configured".
class RelayAllowlist {
 public:
  bool Configured() const { return hosts_.has_value(); }
  bool Contains(const std::string& host) const { return hosts_ && hosts_->contains(host); }

 private:
  friend RelayAllowlist NewRelayAllowlist(const std::vector<std::string>& hosts);
  std::optional<std::unordered_set<std::string>> hosts_;
};

RelayAllowlist NewRelayAllowlist(const std::vector<std::string>& hosts);
// Checks a relay address against the allow-list; a null list refuses everything.
base::Error ValidateRelayURL(std::string_view url, const RelayAllowlist* allowlist);

// Decodes, parses and verifies the credential of a link.
base::Result<Fragment> VerifyLink(std::string_view link, const TrustStore* store);
// VerifyLink, and proves that the link opens the resource the CRID names.
base::Result<Fragment> VerifyLinkForCRID(std::string_view link, std::string_view crid,
                                         const TrustStore* store);
// Whether the text is a URL whose fragment starts with the transport prefix and a dot.
bool IsCredentialLink(std::string_view link);

}  // namespace sdk::zarn
