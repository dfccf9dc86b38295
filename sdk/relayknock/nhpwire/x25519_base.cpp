// X25519 with the base point, through the Edwards form of the curve.
//
// The library's X25519 base multiplication runs the same Montgomery ladder as any other point.
// Its Ed25519 base multiplication uses precomputed tables and costs less than half as much;
// the birational map u = (1 + y) / (1 - y) takes the Edwards point s*B to the Montgomery point
// s*9, whose u-coordinate is the X25519 public key. Both clamp the scalar the same way.
#include <sodium.h>

#include <array>
#include <cstdint>

#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {

bool x25519BaseViaEdwards(base::ByteSpan privateKey, std::span<uint8_t, 32> out) {
  if (privateKey.size() != 32) return false;
  std::array<uint8_t, 32> edwards{};
  // Fails only for the identity, which no clamped scalar reaches, and for an all-zero input
  // (whose clamped scalar is valid for X25519): the caller falls back then.
  if (crypto_scalarmult_ed25519_base(edwards.data(), privateKey.data()) != 0) return false;
  return crypto_sign_ed25519_pk_to_curve25519(out.data(), edwards.data()) == 0;
}

}  // namespace sdk::relayknock::nhpwire
