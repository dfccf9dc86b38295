// Hashes, MACs, key derivation, ciphers, key agreement and signatures, and secret buffers.
//
// Inputs are byte spans; outputs are std::array (fixed sizes) or std::vector. Calls that can
// fail on their input (key and nonce sizes, authentication, parsing) return Result or Error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using ByteSpan = std::span<const uint8_t>;

// The bytes of a text, for hashing and MACs over strings.
inline ByteSpan BytesOf(std::string_view s) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

inline constexpr Kind ErrAuthFailed{"crypto: message authentication failed"};
inline constexpr Kind ErrInvalidKeySize{"crypto: invalid key size"};
inline constexpr Kind ErrInvalidNonceSize{"crypto: invalid nonce size"};
inline constexpr Kind ErrInvalidLength{"crypto: invalid length"};
inline constexpr Kind ErrLowOrderPoint{"crypto: bad X25519 remote input: low order point"};
inline constexpr Kind ErrInvalidPrivateKey{"crypto: invalid private key"};
inline constexpr Kind ErrInvalidPublicKey{"crypto: invalid public key"};
inline constexpr Kind ErrInvalidSignature{"crypto: invalid signature encoding"};
inline constexpr Kind ErrNotP256{"crypto: key is not on the P-256 curve"};
inline constexpr Kind ErrRandom{"crypto: random source failed"};
// A failure inside the crypto library that no input explains.
inline constexpr Kind ErrCryptoLibrary{"crypto: library failure"};

// ---- Secrets ----

// A byte buffer for secrets. It is wiped (OPENSSL_cleanse) when destroyed, when assigned over
// and when moved from; it cannot be copied implicitly, printed or formatted.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size);  // zero-filled
  explicit SecretBytes(ByteSpan data);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  SecretBytes Clone() const { return SecretBytes(span()); }
  // Moves a secret text (an encoded request, a key) into a buffer of its own and wipes the text.
  static SecretBytes Take(std::string& text);
  // Wipes and empties the buffer.
  void Wipe();

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteSpan span() const { return ByteSpan(data_.get(), size_); }
  std::span<uint8_t> mutable_span() { return std::span<uint8_t>(data_.get(), size_); }
  operator ByteSpan() const { return span(); }  // NOLINT: passes as a key argument

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// The one way to wipe a buffer that held a secret: zeros written in a way the compiler does not
// remove (OPENSSL_cleanse).
void Wipe(std::span<uint8_t> bytes);
// Wipes a string's whole buffer, its capacity and not only its size, and empties it. A string
// that is to hold a secret reserves its room first, so that growing it leaves no copy behind.
void WipeString(std::string& s);
// Appends to a string that holds a secret without reserving all its room up front: a string that
// must grow moves to an allocation of at least twice its room and the old one is wiped, so that
// no copy is freed unwiped and the room never exceeds twice what was written.
void AppendWiped(std::string& s, std::string_view data);

// Wipes a buffer when the scope ends, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<uint8_t> bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { Wipe(bytes_); }

 private:
  std::span<uint8_t> bytes_;
};

// Compares in time that depends only on the lengths (CRYPTO_memcmp); different lengths are
// unequal.
bool ConstantTimeEqual(ByteSpan a, ByteSpan b);

// Fills out from the system's CSPRNG.
Error RandomBytes(std::span<uint8_t> out);
Result<std::vector<uint8_t>> RandomBytes(size_t n);

// ---- Hashes ----

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha384Size = 48;
inline constexpr size_t kBlake2s256Size = 32;
inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kMd4Size = 16;

std::array<uint8_t, kSha256Size> Sha256(ByteSpan data);
std::array<uint8_t, kBlake2s256Size> Blake2s256(ByteSpan data);
std::array<uint8_t, kMd5Size> Md5(ByteSpan data);
// RFC 1320 MD4, for the protocols that still require it (NTLM); never for anything new.
std::array<uint8_t, kMd4Size> Md4(ByteSpan data);

// Streaming hashes: Write any number of times; Sum does not change the state; Reset starts
// over.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();
  void Write(ByteSpan data);
  std::array<uint8_t, kSha256Size> Sum() const;
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Blake2s256Hasher {
 public:
  Blake2s256Hasher();
  Blake2s256Hasher(Blake2s256Hasher&&) noexcept;
  Blake2s256Hasher& operator=(Blake2s256Hasher&&) noexcept;
  ~Blake2s256Hasher();
  void Write(ByteSpan data);
  std::array<uint8_t, kBlake2s256Size> Sum() const;
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// CRC-32C (Castagnoli). crc continues an earlier checksum (Go's crc32.Update).
uint32_t Crc32c(ByteSpan data, uint32_t crc = 0);

// ---- MACs and key derivation ----

std::array<uint8_t, kSha256Size> HmacSha256(ByteSpan key, ByteSpan data);
std::array<uint8_t, kBlake2s256Size> HmacBlake2s256(ByteSpan key, ByteSpan data);
std::array<uint8_t, kMd5Size> HmacMd5(ByteSpan key, ByteSpan data);

// RFC 5869. An empty salt means HashLen zero bytes. Expand gives at most 255*32 bytes
// (ErrInvalidLength beyond).
std::array<uint8_t, kSha256Size> HkdfSha256Extract(ByteSpan salt, ByteSpan secret);
Result<std::vector<uint8_t>> HkdfSha256Expand(ByteSpan prk, ByteSpan info, size_t length);
Result<std::vector<uint8_t>> HkdfSha384Expand(ByteSpan prk, ByteSpan info, size_t length);
Result<std::vector<uint8_t>> HkdfSha256(ByteSpan secret, ByteSpan salt, ByteSpan info,
                                        size_t length);

// PKCS #5 PBKDF2 with HMAC-SHA1; iterations must be at least 1.
Result<std::vector<uint8_t>> Pbkdf2Sha1(ByteSpan password, ByteSpan salt, int iterations,
                                        size_t length);

// ---- Authenticated encryption ----

inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// AES-256-GCM with a 12-byte nonce. Seal returns ciphertext || 16-byte tag; Open takes that
// form and fails with ErrAuthFailed when the tag, nonce, key or aad does not match.
Result<std::vector<uint8_t>> Aes256GcmSeal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext,
                                           ByteSpan aad = {});
Result<std::vector<uint8_t>> Aes256GcmOpen(ByteSpan key, ByteSpan nonce, ByteSpan sealed,
                                           ByteSpan aad = {});

inline constexpr size_t kXChaCha20Poly1305KeySize = 32;
inline constexpr size_t kXChaCha20Poly1305NonceSize = 24;
inline constexpr size_t kXChaCha20Poly1305TagSize = 16;

// XChaCha20-Poly1305 (the IETF construction) with a 24-byte nonce; same shapes as AES-GCM.
Result<std::vector<uint8_t>> XChaCha20Poly1305Seal(ByteSpan key, ByteSpan nonce, ByteSpan plaintext,
                                                   ByteSpan aad = {});
Result<std::vector<uint8_t>> XChaCha20Poly1305Open(ByteSpan key, ByteSpan nonce, ByteSpan sealed,
                                                   ByteSpan aad = {});

// Sealing and opening over caller buffers, with one cipher context per key that is reused for
// every message: a record stream seals or opens each record without allocating.
//
//   auto aead = AeadInPlace::New(AeadAlgorithm::kAes256Gcm, key);
//   aead->Seal(nonce, text, tag, aad);   // text is encrypted where it lies; tag receives 16 bytes
//   aead->Open(nonce, text, tag, aad);   // ErrAuthFailed, and text wiped, when anything differs
enum class AeadAlgorithm : uint8_t { kAes256Gcm, kXChaCha20Poly1305, kAes128Gcm, kChaCha20Poly1305 };

class AeadInPlace {
 public:
  static constexpr size_t kTagSize = 16;

  // ErrInvalidKeySize unless the key has 32 bytes (16 for AES-128-GCM). The key is copied and
  // wiped with the context.
  static Result<AeadInPlace> New(AeadAlgorithm algorithm, ByteSpan key);
  AeadInPlace(AeadInPlace&&) noexcept;
  AeadInPlace& operator=(AeadInPlace&&) noexcept;
  ~AeadInPlace();

  AeadAlgorithm Algorithm() const;
  // 24 for XChaCha20-Poly1305, 12 for the others.
  size_t NonceSize() const;

  // Encrypts text in place and writes the tag (tag.size() must be kTagSize). Errors:
  // ErrInvalidNonceSize, ErrInvalidLength.
  Error Seal(ByteSpan nonce, std::span<uint8_t> text, std::span<uint8_t> tag, ByteSpan aad);
  // Decrypts text in place after checking the tag; on ErrAuthFailed text is wiped.
  Error Open(ByteSpan nonce, std::span<uint8_t> text, ByteSpan tag, ByteSpan aad);

  // The same into another buffer: out.size() must be the message's size. SealTo enciphers
  // text and then tail as one message (a tail is for the cipher contexts only, not
  // XChaCha20-Poly1305); OpenTo wipes out on ErrAuthFailed.
  Error SealTo(ByteSpan nonce, ByteSpan text, ByteSpan tail, std::span<uint8_t> out,
               std::span<uint8_t> tag, ByteSpan aad);
  Error OpenTo(ByteSpan nonce, ByteSpan sealed, std::span<uint8_t> out, ByteSpan tag,
               ByteSpan aad);
  // OpenTo into two buffers: the message's start fills out, its rest tail (the cipher contexts
  // only, as SealTo's tail). Both are wiped on ErrAuthFailed.
  Error OpenTo(ByteSpan nonce, ByteSpan sealed, std::span<uint8_t> out, std::span<uint8_t> tail,
               ByteSpan tag, ByteSpan aad);

 private:
  struct Impl;
  explicit AeadInPlace(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- AES-128-CFB (full-block feedback), as a stream ----

inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAesBlockSize = 16;

class Aes128Cfb {
 public:
  static Result<Aes128Cfb> NewEncrypter(ByteSpan key, ByteSpan iv);
  static Result<Aes128Cfb> NewDecrypter(ByteSpan key, ByteSpan iv);
  Aes128Cfb(Aes128Cfb&&) noexcept;
  Aes128Cfb& operator=(Aes128Cfb&&) noexcept;
  ~Aes128Cfb();

  // Encrypts or decrypts src into dst (dst.size() >= src.size(); dst may be src). Calls may
  // split the stream anywhere.
  void XORKeyStream(std::span<uint8_t> dst, ByteSpan src);
  std::vector<uint8_t> Process(ByteSpan src);

 private:
  struct Impl;
  explicit Aes128Cfb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- X25519 ----

inline constexpr size_t kX25519KeySize = 32;

// A fresh random private key.
Result<SecretBytes> X25519NewPrivateKey();
Result<std::array<uint8_t, kX25519KeySize>> X25519PublicKey(ByteSpan privateKey);
// Refuses a result of all zeros (a low-order peer key) with ErrLowOrderPoint.
Result<std::array<uint8_t, kX25519KeySize>> X25519SharedSecret(ByteSpan privateKey,
                                                               ByteSpan peerPublicKey);

// ---- ECDSA over P-256 ----

inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256PointSize = 65;      // 0x04 || X || Y
inline constexpr size_t kP256SignatureSize = 64;  // r || s
inline constexpr size_t kP256SpkiSize = 91;

using EcdsaRawSignature = std::array<uint8_t, kP256SignatureSize>;

// N, the order of the P-256 group, and N/2 rounded down (the low-S bound), big-endian.
inline constexpr std::array<uint8_t, 32> kP256Order = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
inline constexpr std::array<uint8_t, 32> kP256HalfOrder = {
    0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b, 0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

// A parsed public key of a type other than ECDSA. TypeName is the type's name as Go's %T
// prints it ("*rsa.PublicKey", "ed25519.PublicKey", "*ecdh.PublicKey", "*dsa.PublicKey").
class KeyTypeError : public ErrorValue {
 public:
  explicit KeyTypeError(std::string typeName) : typeName_(std::move(typeName)) {}
  const std::string& TypeName() const { return typeName_; }
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {Error(ErrInvalidPublicKey)}; }

 private:
  std::string typeName_;
};

class EcdsaP256PublicKey {
 public:
  // Parses a DER SubjectPublicKeyInfo. Only the canonical encoding of a P-256 key with an
  // uncompressed point is taken. Errors: ErrInvalidPublicKey (not SPKI DER, unsupported or
  // not canonical), a KeyTypeError (another kind of key), ErrNotP256 (another curve).
  static Result<EcdsaP256PublicKey> FromDer(ByteSpan spki);
  // Takes an uncompressed point (0x04 || X || Y) that lies on the curve.
  static Result<EcdsaP256PublicKey> FromPoint(ByteSpan point);

  // The canonical SubjectPublicKeyInfo DER (91 bytes).
  std::vector<uint8_t> Der() const;
  const std::array<uint8_t, kP256PointSize>& Point() const;

  // Standard ECDSA verification of a digest (any length; truncated as the standard says).
  // High-S signatures verify; check EcdsaIsLowS where the format requires low S.
  bool VerifyDigest(ByteSpan digest, ByteSpan rawSignature) const;
  bool VerifyDigestDer(ByteSpan digest, ByteSpan derSignature) const;
  // SHA-256 of the message, then VerifyDigest.
  bool Verify(ByteSpan message, ByteSpan rawSignature) const;

  bool operator==(const EcdsaP256PublicKey& o) const { return Point() == o.Point(); }

 private:
  friend class EcdsaP256PrivateKey;
  struct Impl;
  explicit EcdsaP256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

class EcdsaP256PrivateKey {
 public:
  static Result<EcdsaP256PrivateKey> Generate();
  // A 32-byte big-endian scalar in [1, N-1].
  static Result<EcdsaP256PrivateKey> FromScalar(ByteSpan scalar);
  // PKCS #8 PrivateKeyInfo and SEC 1 ECPrivateKey DER, as Go's x509 package writes them.
  static Result<EcdsaP256PrivateKey> FromPkcs8Der(ByteSpan der);
  static Result<EcdsaP256PrivateKey> FromSec1Der(ByteSpan der);

  SecretBytes Scalar() const;
  Result<SecretBytes> Pkcs8Der() const;
  Result<SecretBytes> Sec1Der() const;
  const EcdsaP256PublicKey& PublicKey() const;

  // Signs a digest; the signature is always low-S.
  Result<EcdsaRawSignature> SignDigest(ByteSpan digest) const;
  // SHA-256 of the message, then SignDigest.
  Result<EcdsaRawSignature> Sign(ByteSpan message) const;

 private:
  struct Impl;
  explicit EcdsaP256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Conversions between raw r||s and DER (SEQUENCE of two INTEGERs). DerToRaw takes only strict
// DER with r and s below 2^256.
Result<std::vector<uint8_t>> EcdsaRawToDer(ByteSpan raw);
Result<EcdsaRawSignature> EcdsaDerToRaw(ByteSpan der);
// 1 <= x <= N-1 for a 32-byte big-endian scalar.
bool EcdsaScalarInRange(ByteSpan scalar);
// s <= N/2 for a 64-byte r||s.
bool EcdsaIsLowS(ByteSpan raw);
// Replaces a high s by N - s (the same signature in low-S form).
Result<EcdsaRawSignature> EcdsaNormalizeLowS(ByteSpan raw);

// RSASSA-PKCS1-v1_5 with SHA-256 ("RS256"). The private key is PEM (PKCS #8 or PKCS #1), the
// public key a PEM SubjectPublicKeyInfo; anything but an RSA key is refused.
Result<std::vector<uint8_t>> RsaSha256Sign(std::string_view privateKeyPEM, ByteSpan message);
bool RsaSha256Verify(std::string_view publicKeyPEM, ByteSpan message, ByteSpan signature);
struct RsaKeyPEM {
  std::string PrivatePEM;  // PKCS #8
  std::string PublicPEM;
};
Result<RsaKeyPEM> RsaGenerateKeyPEM(unsigned bits);

}  // namespace base
