// X25519 key agreement.
#include "base/crypto_internal.h"

namespace base {

using namespace crypto_internal;

// ---- X25519 ----
//
// libsodium's scalar multiplication: the same function as RFC 7748 (clamped scalar, the top bit of
// the u-coordinate ignored), without building an EVP key (which also derives the public key) for
// each call, which cost several times the multiplication itself.

Result<SecretBytes> X25519NewPrivateKey() {
  SecretBytes key(kX25519KeySize);
  if (Error err = RandomBytes(key.mutable_span()); err) return std::unexpected(err);
  return key;
}

Result<std::array<uint8_t, kX25519KeySize>> X25519PublicKey(ByteSpan privateKey) {
  if (Error err = checkSize(ErrInvalidKeySize, privateKey, kX25519KeySize); err) {
    return std::unexpected(err);
  }
  if (!sodiumReady()) return std::unexpected(libraryError("libsodium initialisation"));
  std::array<uint8_t, kX25519KeySize> out{};
  if (crypto_scalarmult_curve25519_base(out.data(), privateKey.data()) != 0) {
    return std::unexpected(libraryError("X25519 public key"));
  }
  return out;
}

Result<std::array<uint8_t, kX25519KeySize>> X25519SharedSecret(ByteSpan privateKey,
                                                               ByteSpan peerPublicKey) {
  if (Error err = checkSize(ErrInvalidKeySize, peerPublicKey, kX25519KeySize); err) {
    return std::unexpected(err);
  }
  if (Error err = checkSize(ErrInvalidKeySize, privateKey, kX25519KeySize); err) {
    return std::unexpected(err);
  }
  if (!sodiumReady()) return std::unexpected(libraryError("libsodium initialisation"));
  std::array<uint8_t, kX25519KeySize> out{};
  // Fails for a low-order peer key, whose result would be all zeros.
  if (crypto_scalarmult_curve25519(out.data(), privateKey.data(), peerPublicKey.data()) != 0 ||
      isZero32(out.data())) {
    sodium_memzero(out.data(), out.size());
    return std::unexpected(Error(ErrLowOrderPoint));
  }
  return out;
}

}  // namespace base
