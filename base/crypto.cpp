// Crypto primitives over OpenSSL 3 (and libsodium for XChaCha20-Poly1305).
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

namespace base {
namespace {

// OpenSSL refuses some null pointers even with a zero length; empty spans point here.
const uint8_t kEmpty[1] = {0};
const uint8_t* ptr(ByteSpan s) { return s.empty() ? kEmpty : s.data(); }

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
const EVP_MD* sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* blake2sMd() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}
const EVP_MD* md5Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_CIPHER* aes256GcmCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}
const EVP_CIPHER* aes128CfbCipher() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
  return c;
}
EVP_KDF* hkdfKdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}
const EC_GROUP* p256Group() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// A failure that no input explains; the library's error queue is dropped.
Error libraryError(const char* what) {
  ERR_clear_error();
  return Errorf("%w: %s", ErrCryptoLibrary, what);
}

template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, ByteSpan data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != N) {
    // Only an allocation failure or a missing provider gets here; there is no answer to give.
    std::abort();
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> hmac(const EVP_MD* md, ByteSpan key, ByteSpan data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (md == nullptr ||
      HMAC(md, ptr(key), static_cast<int>(key.size()), ptr(data), data.size(), out.data(), &len) ==
          nullptr ||
      len != N) {
    std::abort();
  }
  return out;
}

Error checkSize(const Kind& kind, ByteSpan b, size_t want) {
  if (b.size() != want) return Errorf("%w %d", kind, b.size());
  return Error();
}

// Big-endian helpers on 32-byte scalars.
int compare32(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 32); }
bool isZero32(const uint8_t* a) {
  return std::all_of(a, a + 32, [](uint8_t c) { return c == 0; });
}
void subtractFromOrder(const uint8_t* s, uint8_t* out) {  // out = N - s
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = kP256Order[i] - s[i] - borrow;
    borrow = v < 0;
    out[i] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
}

}  // namespace

// ---- Secrets ----

SecretBytes::SecretBytes(size_t size) : data_(new uint8_t[size > 0 ? size : 1]()), size_(size) {}

SecretBytes::SecretBytes(ByteSpan data) : SecretBytes(data.size()) {
  if (!data.empty()) std::memcpy(data_.get(), data.data(), data.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
  if (data_ != nullptr) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void WipeString(std::string& s) {
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min<size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return ErrRandom;
    }
    done += n;
  }
  return Error();
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (Error err = RandomBytes(std::span<uint8_t>(out)); err) return std::unexpected(err);
  return out;
}

// ---- Hashes ----

std::array<uint8_t, kSha256Size> Sha256(ByteSpan data) {
  return digest<kSha256Size>(sha256Md(), data);
}
std::array<uint8_t, kBlake2s256Size> Blake2s256(ByteSpan data) {
  return digest<kBlake2s256Size>(blake2sMd(), data);
}
std::array<uint8_t, kMd5Size> Md5(ByteSpan data) { return digest<kMd5Size>(md5Md(), data); }

namespace {

// The state shared by the streaming hashes.
struct StreamingDigest {
  const EVP_MD* md;
  MdCtxPtr ctx;

  explicit StreamingDigest(const EVP_MD* m) : md(m), ctx(EVP_MD_CTX_new()) {
    if (md == nullptr || ctx == nullptr) std::abort();
    Reset();
  }
  void Reset() {
    if (EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) std::abort();
  }
  void Write(ByteSpan data) {
    if (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) std::abort();
  }
  template <size_t N>
  std::array<uint8_t, N> Sum() const {
    MdCtxPtr copy(EVP_MD_CTX_new());
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy.get(), ctx.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != N) {
      std::abort();
    }
    return out;
  }
};

}  // namespace

struct Sha256Hasher::Impl : StreamingDigest {
  Impl() : StreamingDigest(sha256Md()) {}
};
Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;
void Sha256Hasher::Write(ByteSpan data) { impl_->Write(data); }
std::array<uint8_t, kSha256Size> Sha256Hasher::Sum() const { return impl_->Sum<kSha256Size>(); }
void Sha256Hasher::Reset() { impl_->Reset(); }

struct Blake2s256Hasher::Impl : StreamingDigest {
  Impl() : StreamingDigest(blake2sMd()) {}
};
Blake2s256Hasher::Blake2s256Hasher() : impl_(std::make_unique<Impl>()) {}
Blake2s256Hasher::Blake2s256Hasher(Blake2s256Hasher&&) noexcept = default;
Blake2s256Hasher& Blake2s256Hasher::operator=(Blake2s256Hasher&&) noexcept = default;
Blake2s256Hasher::~Blake2s256Hasher() = default;
void Blake2s256Hasher::Write(ByteSpan data) { impl_->Write(data); }
std::array<uint8_t, kBlake2s256Size> Blake2s256Hasher::Sum() const {
  return impl_->Sum<kBlake2s256Size>();
}
void Blake2s256Hasher::Reset() { impl_->Reset(); }

// CRC-32C, slicing by eight over tables for the reflected Castagnoli polynomial.
namespace {
struct Crc32cTables {
  uint32_t t[8][256];
  constexpr Crc32cTables() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};
constexpr Crc32cTables kCrc32c;
}  // namespace

uint32_t Crc32c(ByteSpan data, uint32_t crc) {
  const auto& t = kCrc32c.t;
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    const uint32_t lo =
        c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

// ---- MACs and key derivation ----

std::array<uint8_t, kSha256Size> HmacSha256(ByteSpan key, ByteSpan data) {
  return hmac<kSha256Size>(sha256Md(), key, data);
}

std::array<uint8_t, kBlake2s256Size> HmacBlake2s256(ByteSpan key, ByteSpan data) {
  return hmac<kBlake2s256Size>(blake2sMd(), key, data);
}

std::array<uint8_t, kSha256Size> HkdfSha256Extract(ByteSpan salt, ByteSpan secret) {
  // HMAC pads its key with zeros, so an empty salt is the same as HashLen zero bytes.
  return HmacSha256(salt, secret);
}

namespace {

Result<std::vector<uint8_t>> hkdf(int mode, ByteSpan key, ByteSpan salt, ByteSpan info,
                                  size_t length) {
  if (length == 0 || length > 255 * kSha256Size) {
    return std::unexpected(Errorf("%w: HKDF-SHA256 output of %d bytes", ErrInvalidLength, length));
  }
  if (hkdfKdf() == nullptr) return std::unexpected(libraryError("HKDF unavailable"));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdfKdf()));
  if (ctx == nullptr) return std::unexpected(libraryError("HKDF context"));
  char digestName[] = "SHA256";
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(ptr(key)), key.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::vector<uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(libraryError("HKDF derive"));
  }
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> HkdfSha256Expand(ByteSpan prk, ByteSpan info, size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

Result<std::vector<uint8_t>> HkdfSha256(ByteSpan secret, ByteSpan salt, ByteSpan info,
                                        size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, secret, salt, info, length);
}

Result<std::vector<uint8_t>> Pbkdf2Sha1(ByteSpan password, ByteSpan salt, int iterations,
                                        size_t length) {
  if (iterations < 1) {
    return std::unexpected(Errorf("%w: PBKDF2 iteration count %d", ErrInvalidLength, iterations));
  }
  if (length == 0 || length > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      password.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      salt.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Errorf("%w: PBKDF2 output of %d bytes", ErrInvalidLength, length));
  }
  std::vector<uint8_t> out(length);
  if (PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(ptr(password)),
                             static_cast<int>(password.size()), ptr(salt),
                             static_cast<int>(salt.size()), iterations, static_cast<int>(length),
                             out.data()) != 1) {
    return std::unexpected(libraryError("PBKDF2"));
  }
  return out;
}

// ---- AES-256-GCM ----

namespace {

Result<std::vector<uint8_t>> aesGcm(bool seal, ByteSpan key, ByteSpan nonce, ByteSpan in,
                                    ByteSpan aad) {
  if (Error err = checkSize(ErrInvalidKeySize, key, kAes256KeySize); err) {
    return std::unexpected(err);
  }
  if (Error err = checkSize(ErrInvalidNonceSize, nonce, kAesGcmNonceSize); err) {
    return std::unexpected(err);
  }
  if (!seal && in.size() < kAesGcmTagSize) return std::unexpected(Error(ErrAuthFailed));
  if (in.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - kAesGcmTagSize ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Errorf("%w: AES-GCM input too large", ErrInvalidLength));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || aes256GcmCipher() == nullptr) {
    return std::unexpected(libraryError("AES-GCM context"));
  }
  const size_t textLen = seal ? in.size() : in.size() - kAesGcmTagSize;
  std::vector<uint8_t> out(seal ? in.size() + kAesGcmTagSize : textLen);
  int len = 0;
  const int init =
      seal ? EVP_EncryptInit_ex2(ctx.get(), aes256GcmCipher(), key.data(), nonce.data(), nullptr)
           : EVP_DecryptInit_ex2(ctx.get(), aes256GcmCipher(), key.data(), nonce.data(), nullptr);
  if (init != 1) return std::unexpected(libraryError("AES-GCM init"));
  auto update = [&](uint8_t* o, const uint8_t* i, size_t n) {
    return seal ? EVP_EncryptUpdate(ctx.get(), o, &len, i, static_cast<int>(n))
                : EVP_DecryptUpdate(ctx.get(), o, &len, i, static_cast<int>(n));
  };
  if (!aad.empty() && update(nullptr, aad.data(), aad.size()) != 1) {
    return std::unexpected(libraryError("AES-GCM aad"));
  }
  if (textLen > 0 && update(out.data(), in.data(), textLen) != 1) {
    return std::unexpected(libraryError("AES-GCM update"));
  }
  if (seal) {
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + textLen, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                            out.data() + textLen) != 1) {
      return std::unexpected(libraryError("AES-GCM seal"));
    }
    return out;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize,
                          const_cast<uint8_t*>(in.data() + textLen)) != 1) {
    return std::unexpected(libraryError("AES-GCM tag"));
  }
  uint8_t tail[kAesBlockSize];
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error(ErrAuthFailed));
  }
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> Aes256GcmSeal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext,
                                           ByteSpan aad) {
  return aesGcm(true, key, nonce, plaintext, aad);
}

Result<std::vector<uint8_t>> Aes256GcmOpen(ByteSpan key, ByteSpan nonce, ByteSpan sealed,
                                           ByteSpan aad) {
  return aesGcm(false, key, nonce, sealed, aad);
}

// ---- XChaCha20-Poly1305 ----

namespace {

Error checkXChaCha(ByteSpan key, ByteSpan nonce) {
  if (Error err = checkSize(ErrInvalidKeySize, key, crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
      err) {
    return err;
  }
  if (Error err =
          checkSize(ErrInvalidNonceSize, nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
      err) {
    return err;
  }
  if (!sodiumReady()) return libraryError("libsodium initialisation");
  return Error();
}

static_assert(kXChaCha20Poly1305KeySize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(kXChaCha20Poly1305NonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(kXChaCha20Poly1305TagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

}  // namespace

Result<std::vector<uint8_t>> XChaCha20Poly1305Seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext,
                                                   ByteSpan aad) {
  if (Error err = checkXChaCha(key, nonce); err) return std::unexpected(err);
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return std::unexpected(Errorf("%w: XChaCha20-Poly1305 input too large", ErrInvalidLength));
  }
  std::vector<uint8_t> out(plaintext.size() + kXChaCha20Poly1305TagSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, ptr(plaintext), plaintext.size(),
                                             ptr(aad), aad.size(), nullptr, nonce.data(),
                                             key.data());
  out.resize(len);
  return out;
}

Result<std::vector<uint8_t>> XChaCha20Poly1305Open(ByteSpan key, ByteSpan nonce, ByteSpan sealed,
                                                   ByteSpan aad) {
  if (Error err = checkXChaCha(key, nonce); err) return std::unexpected(err);
  if (sealed.size() < kXChaCha20Poly1305TagSize) return std::unexpected(Error(ErrAuthFailed));
  std::vector<uint8_t> out(sealed.size() - kXChaCha20Poly1305TagSize);
  unsigned long long len = 0;
  // The output buffer must not be null even for an empty message.
  uint8_t empty[1];
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.empty() ? empty : out.data(), &len, nullptr,
                                                 sealed.data(), sealed.size(), ptr(aad), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return std::unexpected(Error(ErrAuthFailed));
  }
  out.resize(len);
  return out;
}

// ---- AES-128-CFB ----

struct Aes128Cfb::Impl {
  CipherCtxPtr ctx;
  bool encrypt = true;
};

Aes128Cfb::Aes128Cfb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Aes128Cfb::Aes128Cfb(Aes128Cfb&&) noexcept = default;
Aes128Cfb& Aes128Cfb::operator=(Aes128Cfb&&) noexcept = default;
Aes128Cfb::~Aes128Cfb() = default;

namespace {

Result<std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>> newCfb(bool encrypt, ByteSpan key,
                                                                 ByteSpan iv) {
  if (Error err = checkSize(ErrInvalidKeySize, key, kAes128KeySize); err) {
    return std::unexpected(err);
  }
  if (iv.size() != kAesBlockSize) {
    return std::unexpected(
        Errorf("%w: IV length %d must equal block size", ErrInvalidLength, iv.size()));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || aes128CfbCipher() == nullptr ||
      EVP_CipherInit_ex2(ctx.get(), aes128CfbCipher(), key.data(), iv.data(), encrypt ? 1 : 0,
                         nullptr) != 1) {
    return std::unexpected(libraryError("AES-CFB init"));
  }
  return ctx;
}

}  // namespace

Result<Aes128Cfb> Aes128Cfb::NewEncrypter(ByteSpan key, ByteSpan iv) {
  auto ctx = newCfb(true, key, iv);
  if (!ctx) return std::unexpected(ctx.error());
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(*ctx);
  impl->encrypt = true;
  return Aes128Cfb(std::move(impl));
}

Result<Aes128Cfb> Aes128Cfb::NewDecrypter(ByteSpan key, ByteSpan iv) {
  auto ctx = newCfb(false, key, iv);
  if (!ctx) return std::unexpected(ctx.error());
  auto impl = std::make_unique<Impl>();
  impl->ctx = std::move(*ctx);
  impl->encrypt = false;
  return Aes128Cfb(std::move(impl));
}

void Aes128Cfb::XORKeyStream(std::span<uint8_t> dst, ByteSpan src) {
  if (dst.size() < src.size()) std::abort();  // a caller's bug, as in Go (panic)
  size_t done = 0;
  while (done < src.size()) {
    const int n = static_cast<int>(std::min<size_t>(src.size() - done, 1 << 30));
    int len = 0;
    if (EVP_CipherUpdate(impl_->ctx.get(), dst.data() + done, &len, src.data() + done, n) != 1 ||
        len != n) {
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> Aes128Cfb::Process(ByteSpan src) {
  std::vector<uint8_t> out(src.size());
  XORKeyStream(out, src);
  return out;
}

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

// ---- ECDSA P-256 ----

namespace {

// SubjectPublicKeyInfo of a P-256 key up to the point: SEQUENCE { SEQUENCE { id-ecPublicKey,
// prime256v1 }, BIT STRING (0 unused bits) }.
constexpr uint8_t kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
static_assert(sizeof(kP256SpkiPrefix) + kP256PointSize == kP256SpkiSize);

Result<PkeyPtr> p256PublicFromPoint(ByteSpan point) {
  if (point.size() != kP256PointSize || point[0] != 0x04) {
    return std::unexpected(Errorf("%w: P-256 point must be uncompressed (%d bytes)",
                                  ErrInvalidPublicKey, kP256PointSize));
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return std::unexpected(libraryError("EC params"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    return std::unexpected(libraryError("EC fromdata"));
  }
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: point is not on the P-256 curve", ErrInvalidPublicKey));
  }
  return PkeyPtr(raw);
}

Result<std::array<uint8_t, kP256PointSize>> p256Point(EVP_PKEY* key) {
  std::array<uint8_t, kP256PointSize> point{};
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &len) != 1 ||
      len != point.size() || point[0] != 0x04) {
    ERR_clear_error();
    return std::unexpected(
        Errorf("%w: P-256 point is not in uncompressed form", ErrInvalidPublicKey));
  }
  return point;
}

std::string groupName(EVP_PKEY* key) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) !=
      1) {
    ERR_clear_error();
    return "";
  }
  return std::string(name, len);
}

// The Go type that its x509 parser gives for a non-ECDSA key.
std::string goKeyTypeName(int id) {
  switch (id) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "*rsa.PublicKey";
    case EVP_PKEY_DSA:
      return "*dsa.PublicKey";
    case EVP_PKEY_ED25519:
      return "ed25519.PublicKey";
    case EVP_PKEY_X25519:
      return "*ecdh.PublicKey";
    default:
      return "";
  }
}

// The digest an ECDSA call takes; OpenSSL uses its leftmost 256 bits.
Error checkDigest(ByteSpan digest) {
  if (digest.empty() || digest.size() > 64) {
    return Errorf("%w: digest of %d bytes", ErrInvalidLength, digest.size());
  }
  return Error();
}

Result<EcdsaRawSignature> derToRaw(ByteSpan der, bool strict) {
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (sig == nullptr || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER ECDSA signature", ErrInvalidSignature));
  }
  if (strict) {
    // Refuse BER forms that the parser tolerates: the bytes must re-encode exactly.
    unsigned char* again = nullptr;
    const int n = i2d_ECDSA_SIG(sig.get(), &again);
    const bool same = n > 0 && static_cast<size_t>(n) == der.size() &&
                      std::memcmp(again, der.data(), der.size()) == 0;
    OPENSSL_free(again);
    if (!same) {
      return std::unexpected(Errorf("%w: not a DER ECDSA signature", ErrInvalidSignature));
    }
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  EcdsaRawSignature raw{};
  if (BN_is_negative(r) || BN_is_negative(s) || BN_bn2binpad(r, raw.data(), 32) != 32 ||
      BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
    ERR_clear_error();
    return std::unexpected(
        Errorf("%w: signature scalar does not fit in 32 bytes", ErrInvalidSignature));
  }
  return raw;
}

}  // namespace

struct EcdsaP256PublicKey::Impl {
  PkeyPtr key;
  std::array<uint8_t, kP256PointSize> point{};
};

struct EcdsaP256PrivateKey::Impl {
  Impl(PkeyPtr k, EcdsaP256PublicKey p) : key(std::move(k)), pub(std::move(p)) {}
  PkeyPtr key;
  EcdsaP256PublicKey pub;
};

std::string KeyTypeError::Message() const {
  return "crypto: public key is " + typeName_ + ", want *ecdsa.PublicKey";
}

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::FromPoint(ByteSpan point) {
  auto key = p256PublicFromPoint(point);
  if (!key) return std::unexpected(key.error());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(*key);
  std::copy(point.begin(), point.end(), impl->point.begin());
  return EcdsaP256PublicKey(std::move(impl));
}

Result<EcdsaP256PublicKey> EcdsaP256PublicKey::FromDer(ByteSpan spki) {
  if (spki.empty()) {
    return std::unexpected(Errorf("%w: empty SubjectPublicKeyInfo", ErrInvalidPublicKey));
  }
  const unsigned char* p = spki.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER SubjectPublicKeyInfo", ErrInvalidPublicKey));
  }
  if (p != spki.data() + spki.size()) {
    return std::unexpected(
        Errorf("%w: trailing data after SubjectPublicKeyInfo", ErrInvalidPublicKey));
  }
  const int id = EVP_PKEY_get_base_id(key.get());
  if (id != EVP_PKEY_EC) {
    std::string name = goKeyTypeName(id);
    if (name.empty()) {
      return std::unexpected(Errorf("%w: unsupported public key algorithm", ErrInvalidPublicKey));
    }
    return std::unexpected(MakeError<KeyTypeError>(std::move(name)));
  }
  const std::string group = groupName(key.get());
  if (group != "prime256v1") {
    if (group == "secp224r1" || group == "secp384r1" || group == "secp521r1") {
      return std::unexpected(Error(ErrNotP256));
    }
    return std::unexpected(Errorf("%w: unsupported elliptic curve", ErrInvalidPublicKey));
  }
  auto point = p256Point(key.get());
  if (!point) return std::unexpected(point.error());
  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  impl->point = *point;
  EcdsaP256PublicKey out(std::move(impl));
  // Explicit curve parameters and other forms that decode to the same key are not canonical.
  const std::vector<uint8_t> canonical = out.Der();
  if (canonical.size() != spki.size() ||
      !std::equal(canonical.begin(), canonical.end(), spki.begin())) {
    return std::unexpected(
        Errorf("%w: SubjectPublicKeyInfo is not in canonical form", ErrInvalidPublicKey));
  }
  return out;
}

std::vector<uint8_t> EcdsaP256PublicKey::Der() const {
  std::vector<uint8_t> out(kP256SpkiSize);
  std::memcpy(out.data(), kP256SpkiPrefix, sizeof(kP256SpkiPrefix));
  std::memcpy(out.data() + sizeof(kP256SpkiPrefix), impl_->point.data(), impl_->point.size());
  return out;
}

const std::array<uint8_t, kP256PointSize>& EcdsaP256PublicKey::Point() const {
  return impl_->point;
}

bool EcdsaP256PublicKey::VerifyDigestDer(ByteSpan digest, ByteSpan derSignature) const {
  if (checkDigest(digest) || derSignature.empty()) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_verify_init(ctx.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  const int rc = EVP_PKEY_verify(ctx.get(), derSignature.data(), derSignature.size(), digest.data(),
                                 digest.size());
  ERR_clear_error();
  return rc == 1;
}

bool EcdsaP256PublicKey::VerifyDigest(ByteSpan digest, ByteSpan rawSignature) const {
  if (rawSignature.size() != kP256SignatureSize) return false;
  auto der = EcdsaRawToDer(rawSignature);
  return der && VerifyDigestDer(digest, *der);
}

bool EcdsaP256PublicKey::Verify(ByteSpan message, ByteSpan rawSignature) const {
  return VerifyDigest(Sha256(message), rawSignature);
}

namespace {

// Builds a key pair from a private scalar, computing the public point.
Result<PkeyPtr> p256KeyFromScalar(ByteSpan scalar) {
  if (scalar.size() != kP256ScalarSize || !EcdsaScalarInRange(scalar)) {
    return std::unexpected(
        Errorf("%w: P-256 scalar must be 32 bytes in [1, N-1]", ErrInvalidPrivateKey));
  }
  const EC_GROUP* group = p256Group();
  BnPtr d(BN_secure_new());
  EcPointPtr pub(group != nullptr ? EC_POINT_new(group) : nullptr);
  if (d == nullptr || pub == nullptr ||
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr ||
      EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(libraryError("P-256 point multiplication"));
  }
  uint8_t point[kP256PointSize];
  if (EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point),
                         nullptr) != sizeof(point)) {
    return std::unexpected(libraryError("P-256 point encoding"));
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1) {
    return std::unexpected(libraryError("EC params"));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return std::unexpected(libraryError("EC key from scalar"));
  }
  return PkeyPtr(raw);
}

// The private scalar of a decoded P-256 key; the key is rebuilt from it so that its public
// point is always computed, never taken on trust from the encoding.
Result<SecretBytes> p256Scalar(PkeyPtr key) {
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER private key", ErrInvalidPrivateKey));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || groupName(key.get()) != "prime256v1") {
    return std::unexpected(Errorf("%w: not a P-256 key", ErrInvalidPrivateKey));
  }
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: no private scalar", ErrInvalidPrivateKey));
  }
  BnPtr owned(d);
  SecretBytes scalar(kP256ScalarSize);
  if (BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size())) != 32) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: scalar out of range", ErrInvalidPrivateKey));
  }
  return scalar;
}

}  // namespace

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::FromScalar(ByteSpan scalar) {
  auto key = p256KeyFromScalar(scalar);
  if (!key) return std::unexpected(key.error());
  auto point = p256Point(key->get());
  if (!point) return std::unexpected(point.error());
  auto pubImpl = std::make_shared<EcdsaP256PublicKey::Impl>();
  // The public half holds its own reference to the same key object.
  if (EVP_PKEY_up_ref(key->get()) != 1) return std::unexpected(libraryError("EVP_PKEY_up_ref"));
  pubImpl->key.reset(key->get());
  pubImpl->point = *point;
  return EcdsaP256PrivateKey(
      std::make_shared<Impl>(std::move(*key), EcdsaP256PublicKey(std::move(pubImpl))));
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::Generate() {
  // Rejection sampling of a scalar in [1, N-1]; almost always one draw.
  SecretBytes scalar(kP256ScalarSize);
  for (int i = 0; i < 64; ++i) {
    if (Error err = RandomBytes(scalar.mutable_span()); err) return std::unexpected(err);
    if (EcdsaScalarInRange(scalar)) return FromScalar(scalar);
  }
  return std::unexpected(Error(ErrRandom));
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::FromPkcs8Der(ByteSpan der) {
  const unsigned char* p = der.data();
  P8InfoPtr info(der.empty() ? nullptr
                             : d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (info == nullptr || p != der.data() + der.size()) {
    ERR_clear_error();
    return std::unexpected(Errorf("%w: not a DER PKCS #8 private key", ErrInvalidPrivateKey));
  }
  auto scalar = p256Scalar(PkeyPtr(EVP_PKCS82PKEY(info.get())));
  if (!scalar) return std::unexpected(scalar.error());
  return FromScalar(*scalar);
}

Result<EcdsaP256PrivateKey> EcdsaP256PrivateKey::FromSec1Der(ByteSpan der) {
  const unsigned char* p = der.data();
  PkeyPtr key(der.empty()
                  ? nullptr
                  : d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (key != nullptr && p != der.data() + der.size()) key.reset();
  auto scalar = p256Scalar(std::move(key));
  if (!scalar) return std::unexpected(scalar.error());
  return FromScalar(*scalar);
}

SecretBytes EcdsaP256PrivateKey::Scalar() const {
  SecretBytes out(kP256ScalarSize);
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) std::abort();
  BnPtr owned(d);
  if (BN_bn2binpad(d, out.data(), static_cast<int>(out.size())) != 32) std::abort();
  return out;
}

namespace {

// Copies an OpenSSL-allocated DER buffer into a SecretBytes and wipes and frees it.
SecretBytes takeSecretDer(unsigned char* der, int len) {
  SecretBytes out(ByteSpan(der, static_cast<size_t>(len)));
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

}  // namespace

Result<SecretBytes> EcdsaP256PrivateKey::Pkcs8Der() const {
  P8InfoPtr info(EVP_PKEY2PKCS8(impl_->key.get()));
  unsigned char* der = nullptr;
  const int len = info == nullptr ? -1 : i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return std::unexpected(libraryError("PKCS #8 encoding"));
  return takeSecretDer(der, len);
}

Result<SecretBytes> EcdsaP256PrivateKey::Sec1Der() const {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(impl_->key.get(), &der);
  if (len <= 0) return std::unexpected(libraryError("SEC 1 encoding"));
  return takeSecretDer(der, len);
}

const EcdsaP256PublicKey& EcdsaP256PrivateKey::PublicKey() const { return impl_->pub; }

Result<EcdsaRawSignature> EcdsaP256PrivateKey::SignDigest(ByteSpan digest) const {
  if (Error err = checkDigest(digest); err) return std::unexpected(err);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1) {
    return std::unexpected(libraryError("ECDSA sign init"));
  }
  uint8_t der[80];
  size_t len = sizeof(der);
  if (EVP_PKEY_sign(ctx.get(), der, &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(libraryError("ECDSA sign"));
  }
  auto raw = derToRaw(ByteSpan(der, len), false);
  if (!raw) return std::unexpected(raw.error());
  return EcdsaNormalizeLowS(*raw);
}

Result<EcdsaRawSignature> EcdsaP256PrivateKey::Sign(ByteSpan message) const {
  return SignDigest(Sha256(message));
}

// ---- Signature forms ----

Result<std::vector<uint8_t>> EcdsaRawToDer(ByteSpan raw) {
  if (raw.size() != kP256SignatureSize) {
    return std::unexpected(Errorf("%w: raw signature must be %d bytes (r||s), got %d",
                                  ErrInvalidSignature, kP256SignatureSize, raw.size()));
  }
  EcdsaSigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(libraryError("ECDSA_SIG"));
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return std::unexpected(libraryError("ECDSA_SIG encoding"));
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Result<EcdsaRawSignature> EcdsaDerToRaw(ByteSpan der) { return derToRaw(der, true); }

bool EcdsaScalarInRange(ByteSpan scalar) {
  return scalar.size() == 32 && !isZero32(scalar.data()) &&
         compare32(scalar.data(), kP256Order.data()) < 0;
}

bool EcdsaIsLowS(ByteSpan raw) {
  return raw.size() == kP256SignatureSize && compare32(raw.data() + 32, kP256HalfOrder.data()) <= 0;
}

Result<EcdsaRawSignature> EcdsaNormalizeLowS(ByteSpan raw) {
  if (raw.size() != kP256SignatureSize) {
    return std::unexpected(Errorf("%w: raw signature must be %d bytes (r||s), got %d",
                                  ErrInvalidSignature, kP256SignatureSize, raw.size()));
  }
  if (!EcdsaScalarInRange(raw.subspan(32))) {
    return std::unexpected(Errorf("%w: signature scalar out of range", ErrInvalidSignature));
  }
  EcdsaRawSignature out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  if (!EcdsaIsLowS(raw)) subtractFromOrder(raw.data() + 32, out.data() + 32);
  return out;
}

}  // namespace base
