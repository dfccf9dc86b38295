// X25519 key agreement.
#include "base/crypto_internal.h"

namespace base {

using namespace crypto_internal;

// ---- X25519 ----

namespace {

Result<PkeyPtr> x25519Private(ByteSpan privateKey) {
  if (Error err = checkSize(ErrInvalidKeySize, privateKey, kX25519KeySize); err) {
    return std::unexpected(err);
  }
  PkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
  if (key == nullptr) return std::unexpected(libraryError("X25519 private key"));
  return key;
}

}  // namespace

Result<SecretBytes> X25519NewPrivateKey() {
  SecretBytes key(kX25519KeySize);
  if (Error err = RandomBytes(key.mutable_span()); err) return std::unexpected(err);
  return key;
}

Result<std::array<uint8_t, kX25519KeySize>> X25519PublicKey(ByteSpan privateKey) {
  auto key = x25519Private(privateKey);
  if (!key) return std::unexpected(key.error());
  std::array<uint8_t, kX25519KeySize> out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(libraryError("X25519 public key"));
  }
  return out;
}

Result<std::array<uint8_t, kX25519KeySize>> X25519SharedSecret(ByteSpan privateKey,
                                                               ByteSpan peerPublicKey) {
  if (Error err = checkSize(ErrInvalidKeySize, peerPublicKey, kX25519KeySize); err) {
    return std::unexpected(err);
  }
  auto key = x25519Private(privateKey);
  if (!key) return std::unexpected(key.error());
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(),
                                           peerPublicKey.size()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (peer == nullptr || ctx == nullptr || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return std::unexpected(libraryError("X25519 derive setup"));
  }
  std::array<uint8_t, kX25519KeySize> out{};
  size_t len = out.size();
  // OpenSSL itself fails the derivation when the result is all zeros.
  const int ok = EVP_PKEY_derive(ctx.get(), out.data(), &len);
  ERR_clear_error();
  if (ok != 1 || len != out.size() || isZero32(out.data())) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error(ErrLowOrderPoint));
  }
  return out;
}

}  // namespace base
