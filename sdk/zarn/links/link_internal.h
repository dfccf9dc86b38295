// The link machinery that other parts of the SDK (portal entry, CRID-link requests and their
// reply checks) use directly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "sdk/zarn/links/link.h"

namespace sdk::zarn {

// Transport decoding and parsing, without the signature check.
base::Result<Fragment> fragmentFromLink(std::string_view link);
// The compact form "zv2.<claims>.<secret>.<sig>" of a transport fragment.
base::Result<std::string> decodeTransportFragment(std::string_view fragment);
base::Result<size_t> parseTransportCount(std::string_view part, size_t max, std::string_view field);
base::Result<std::string> joinTransportChunks(std::span<const std::string_view> chunks, size_t max,
                                              std::string_view field);
// Parses the compact form (one leading "#" allowed).
base::Result<Fragment> parseFragment(std::string_view compact);

base::Result<Claims> parseClaims(std::string_view document);
base::Result<Secret> parseSecret(std::string_view document);
// The structure walk of a signed document: an object, no key twice, no key outside allowed, no
// null member. Returns the document's keys.
base::Result<std::unordered_set<std::string>> strictObjectWalk(
    std::string_view document, const std::unordered_set<std::string>& allowed);
base::Error requireKeys(const std::unordered_set<std::string>& present,
                        std::span<const std::string_view> required);
base::Error validateClaimValues(const Claims& claims);

// Strict unpadded base64url: zero spare bits, canonical text.
base::Result<std::vector<uint8_t>> decodeB64(std::string_view text);
std::string encodeB64(std::span<const uint8_t> bytes);
base::Result<std::array<uint8_t, 32>> decodeX25519PublicKey(std::string_view field,
                                                            std::string_view text);
base::Result<std::array<uint8_t, 32>> decodeX25519PrivateKey(std::string_view field,
                                                             std::string_view text);
// The resource's public key: 80 to 160 bytes.
base::Result<std::vector<uint8_t>> decodeResourcePublicKey(std::string_view text);

base::Result<std::array<uint8_t, 32>> decodeClaimsCellPublicKey(const Fragment& f);
base::Result<std::array<uint8_t, 32>> decodeClaimsZarnUserPublicKey(const Fragment& f);
base::Result<std::array<uint8_t, 32>> decodeSecretZarnUserPrivateKey(const Fragment& f);

// label || 0x00 || claims text, and its SHA-256.
std::string signingInput(std::string_view claims_b64);
std::array<uint8_t, 32> signingDigest(std::string_view claims_b64);

struct scalars {
  std::array<uint8_t, 32> r{};
  std::array<uint8_t, 32> s{};
};
base::Result<scalars> rawToScalars(std::span<const uint8_t> sig);
// 1 <= v <= N-1 for the P-256 group order N.
bool scalarInRange(const std::array<uint8_t, 32>& v);
// A null key is refused ("nil public key").
base::Error verifyRawSignature(const P256PublicKey* key, std::string_view claims_b64,
                               std::span<const uint8_t> sig);

base::Error validateP256PublicKey(const P256PublicKey* key);
base::Error validateExpectedCRID(std::string_view crid);

}  // namespace sdk::zarn
