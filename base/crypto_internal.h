// Private to base's crypto files: OpenSSL owners, the algorithms fetched once, and small helpers
// that the hash, cipher, key agreement and signature files share. Not for other modules.
#pragma once

#include "base/check.h"
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace base::crypto_internal {

// OpenSSL refuses some null pointers even with a zero length; empty spans point here.
inline const uint8_t kEmpty[1] = {0};
// Use this for any span that may be empty when the callee objects to null. The byte behind it is
// not meant to be read, as the length passed along is still zero.
inline const uint8_t* ptr(ByteSpan s) { return s.empty() ? kEmpty : s.data(); }

// Owners of OpenSSL objects.
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct EvpKdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
// Clears the number before freeing it, because BnPtr also holds private scalars.
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct EcGroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct P8InfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, EvpKdfCtxFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using P8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree>;

// Algorithms are fetched once and kept for the life of the process.
inline const EVP_MD* sha256Md() {
  // A local static is initialized once even when several threads arrive together. A failed fetch
  // leaves null for good, so callers have to check; digest, hmac and StreamingDigest do.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
inline const EVP_MD* blake2sMd() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
inline const EVP_MD* md5Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
inline const EVP_CIPHER* aes256GcmCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
inline const EVP_CIPHER* aes128CfbCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  return c;
}
// Not const, unlike the getters above, because EVP_KDF_CTX_new takes a non-const EVP_KDF.
inline EVP_KDF* hkdfKdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}
inline const EC_GROUP* p256Group() {
  // Null if OpenSSL cannot create the curve, which p256KeyFromScalar tests before it uses the
  // group. The object is shared, so callers must not free or change it.
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

inline bool sodiumReady() {
  // sodium_init returns 0 the first time, 1 if already initialized and -1 on failure, so any
  // result of zero or more means ready.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// A failure that no input explains; the library's error queue is dropped.
inline Error libraryError(const char* what) {
  // Old entries left in the thread's queue could be mistaken for the cause of a later failure.
  ERR_clear_error();
  return Errorf("%w: %s", ErrCryptoLibrary, what);
}

// One-shot hash. N must match the output size of md, or the length check fails.
template <size_t N>
inline std::array<uint8_t, N> digest(const EVP_MD* md, ByteSpan data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // Only an allocation failure or a missing provider fails here; there is no answer to give.
  ZARN_CHECK(md != nullptr &&
                 EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) == 1 && len == N,
             "crypto: digest failed (no memory or no provider)");
  return out;
}

// An empty key or message is valid and goes through ptr(), so OpenSSL does not see a null pointer.
// As in digest, N must match the output size of md.
template <size_t N>
inline std::array<uint8_t, N> hmac(const EVP_MD* md, ByteSpan key, ByteSpan data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  ZARN_CHECK(md != nullptr &&
                 HMAC(md, ptr(key), static_cast<int>(key.size()), ptr(data), data.size(),
                      out.data(), &len) != nullptr &&
                 len == N,
             "crypto: HMAC failed (no memory or no provider)");
  return out;
}

// On a mismatch the error wraps kind and ends with the size that was given, not the one wanted.
inline Error checkSize(const Kind& kind, ByteSpan b, size_t want) {
  if (b.size() != want) return Errorf("%w %d", kind, b.size());
  return Error();
}

// Big-endian helpers on 32-byte scalars.
inline int compare32(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 32); }
inline bool isZero32(const uint8_t* a) {
  return std::all_of(a, a + 32, [](uint8_t c) { return c == 0; });
}
// Subtracts from the last byte upwards, as on paper. s must not exceed N, or the final borrow is
// lost. out may be the same array as s, because each byte is read before it is written.
inline void subtractFromOrder(const uint8_t* s, uint8_t* out) {  // out = N - s
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    // v lies between -256 and 255. For example, 0x10 - 0x20 gives -16, which is stored as 240 with
    // a borrow of 1 for the next byte.
    int v = kP256Order[i] - s[i] - borrow;
    borrow = v < 0;
    out[i] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
}

}  // namespace base::crypto_internal
