// AES-256-GCM, XChaCha20-Poly1305 (libsodium) and AES-128-CFB.
#include "base/check.h"
#include "base/crypto_internal.h"

namespace base {

using namespace crypto_internal;

// ---- AES-256-GCM ----

namespace {

// Seal and open share one path so that their checks, limits and layout stay alike; seal picks the
// EVP calls and the side that carries the tag. The order is fixed by OpenSSL: key and nonce, then
// aad, then text, then the tag. A context is made and freed on each call, unlike AeadInPlace,
// which keeps its own.
Result<std::vector<uint8_t>> aesGcm(bool seal, ByteSpan key, ByteSpan nonce, ByteSpan in,
                                    ByteSpan aad) {
  if (Error err = checkSize(ErrInvalidKeySize, key, kAes256KeySize); err) {
    return std::unexpected(err);
  }
  if (Error err = checkSize(ErrInvalidNonceSize, nonce, kAesGcmNonceSize); err) {
    return std::unexpected(err);
  }
  // Input shorter than a tag cannot be authentic, so it fails like a forged message. The test also
  // keeps the subtraction for textLen below from wrapping around.
  if (!seal && in.size() < kAesGcmTagSize) return std::unexpected(Error(ErrAuthFailed));
  // EVP lengths are int, so both sizes must fit before the casts in update. Taking the tag size
  // off the limit rather than adding it to in.size() keeps the comparison from overflowing.
  if (in.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - kAesGcmTagSize ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Errorf("%w: AES-GCM input too large", ErrInvalidLength));
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr || aes256GcmCipher() == nullptr) {
    return std::unexpected(libraryError("AES-GCM context"));
  }
  // textLen counts the text without its tag in either direction. Sealing 100 bytes gives textLen
  // 100 and an out of 116; opening those 116 bytes gives textLen 100 and an out of 100.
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
  // A null output pointer is how EVP is told that the bytes are aad, which is authenticated and
  // not encrypted. It has to be fed before any text.
  if (!aad.empty() && update(nullptr, aad.data(), aad.size()) != 1) {
    return std::unexpected(libraryError("AES-GCM aad"));
  }
  // Empty text is skipped: data() of an empty vector may be null, and EVP would take a null output
  // for aad.
  if (textLen > 0 && update(out.data(), in.data(), textLen) != 1) {
    return std::unexpected(libraryError("AES-GCM update"));
  }
  if (seal) {
    // In GCM the final call writes no bytes, so pointing it at the tag's place is harmless. The
    // tag can be read only after it, and lands right behind the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + textLen, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                            out.data() + textLen) != 1) {
      return std::unexpected(libraryError("AES-GCM seal"));
    }
    return out;
  }
  // The expected tag must be set before the final call, which does the comparison. The cast is
  // needed because the ctrl call takes a mutable pointer, though it only reads the tag.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize,
                          const_cast<uint8_t*>(in.data() + textLen)) != 1) {
    return std::unexpected(libraryError("AES-GCM tag"));
  }
  uint8_t tail[kAesBlockSize];
  // The text was already deciphered into out before the tag was checked, so a mismatch wipes it
  // and nothing unauthenticated is left in freed memory. Clearing the error queue keeps this
  // expected failure from showing up in a later, unrelated OpenSSL error.
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(Error(ErrAuthFailed));
  }
  return out;
}

}  // namespace

// The nonce is the caller's and is not tracked here; it must not repeat under the same key, or GCM
// loses both its secrecy and its authentication.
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

// Runs before both XChaCha20-Poly1305 calls, since libsodium takes bare pointers and would read 32
// and 24 bytes whatever the spans hold. Caller mistakes are reported before a library that failed
// to start.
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

// The header spells these sizes out as numbers; the build stops if they ever differ from
// libsodium's, because buffers are sized with one set and filled by the other.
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
  // The null argument is the secret nonce of libsodium's general AEAD interface, which this
  // construction does not use. len comes back as the plaintext size plus 16.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, ptr(plaintext), plaintext.size(),
                                             ptr(aad), aad.size(), nullptr, nonce.data(),
                                             key.data());
  out.resize(len);
  return out;
}

Result<std::vector<uint8_t>> XChaCha20Poly1305Open(ByteSpan key, ByteSpan nonce, ByteSpan sealed,
                                                   ByteSpan aad) {
  if (Error err = checkXChaCha(key, nonce); err) return std::unexpected(err);
  // Guards the subtraction on the next line: a 10-byte input would otherwise wrap to a huge
  // allocation. Exactly 16 bytes is valid and opens to an empty message.
  if (sealed.size() < kXChaCha20Poly1305TagSize) return std::unexpected(Error(ErrAuthFailed));
  std::vector<uint8_t> out(sealed.size() - kXChaCha20Poly1305TagSize);
  unsigned long long len = 0;
  // The output buffer must not be null even for an empty message.
  uint8_t empty[1];
  // libsodium checks the tag before it deciphers, so on failure out holds no plaintext and needs
  // no wipe, unlike in aesGcm.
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
  // Holds the key, the direction, the feedback block and the position within it. That running
  // state is what lets calls split the stream at any byte, and it makes the order of calls matter.
  CipherCtxPtr ctx;
  bool encrypt = true;
};

Aes128Cfb::Aes128Cfb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here and not in the header because unique_ptr needs
// the complete Impl to delete it. A moved-from object has no Impl and can only be assigned to or
// destroyed.
Aes128Cfb::Aes128Cfb(Aes128Cfb&&) noexcept = default;
Aes128Cfb& Aes128Cfb::operator=(Aes128Cfb&&) noexcept = default;
Aes128Cfb::~Aes128Cfb() = default;

namespace {

// Both factories build their context here, so they differ only in direction. The direction matters
// even though CFB XORs a keystream both ways: the feedback is the ciphertext, which is the output
// when encrypting and the input when decrypting.
Result<std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>> newCfb(bool encrypt, ByteSpan key,
                                                                 ByteSpan iv) {
  if (Error err = checkSize(ErrInvalidKeySize, key, kAes128KeySize); err) {
    return std::unexpected(err);
  }
  // EVP reads a whole block from the iv pointer without being given its length, so a shorter span
  // would be read past its end.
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
  // Checked up front because EVP writes as many bytes as it reads and knows nothing of the room in
  // dst.
  ZARN_CHECK(dst.size() >= src.size(), "crypto: AES-CFB output shorter than its input");
  size_t done = 0;
  while (done < src.size()) {
    // EVP takes an int length, so long input goes in pieces of at most 1 GiB: 2.5 GiB takes three
    // rounds of 1, 1 and 0.5 GiB. The context carries the feedback across, so the output is the
    // same as from a single call.
    const int n = static_cast<int>(std::min<size_t>(src.size() - done, 1 << 30));
    int len = 0;
    // A stream mode holds no bytes back, so len must equal n; a shorter count would leave a gap in
    // dst as done moves on by n.
    ZARN_CHECK(
        EVP_CipherUpdate(impl_->ctx.get(), dst.data() + done, &len, src.data() + done, n) == 1 &&
            len == n,
        "crypto: AES-CFB update failed");
    done += static_cast<size_t>(n);
  }
}

// Advances the same stream as XORKeyStream, so the two can be mixed on one object.
std::vector<uint8_t> Aes128Cfb::Process(ByteSpan src) {
  std::vector<uint8_t> out(src.size());
  XORKeyStream(out, src);
  return out;
}

}  // namespace base

// ---- In-place AEAD ----

namespace base {

using namespace crypto_internal;

// Only one half is filled: the two contexts for an OpenSSL cipher, or the key for
// XChaCha20-Poly1305. Sealing and opening change their context, so one object must not seal, or
// open, on two threads at once.
struct AeadInPlace::Impl {
  AeadAlgorithm algorithm = AeadAlgorithm::kAes256Gcm;
  // The OpenSSL ciphers: one context each way, keyed once; only the nonce changes per message.
  CipherCtxPtr seal;
  // Kept apart from seal because a context has one direction; messages both ways can then
  // alternate without setting the key again.
  CipherCtxPtr open;
  // XChaCha20-Poly1305 keeps the key itself.
  SecretBytes key;
};

AeadInPlace::AeadInPlace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AeadInPlace::AeadInPlace(AeadInPlace&&) noexcept = default;
AeadInPlace& AeadInPlace::operator=(AeadInPlace&&) noexcept = default;
AeadInPlace::~AeadInPlace() = default;

namespace {

// Neither pointer is owned: the name is a literal and the cipher lives as long as the process.
struct AeadCipher {
  const char* name;
  const EVP_CIPHER* cipher;  // null for XChaCha20-Poly1305, which is libsodium's
};

// The algorithm's name, which is OpenSSL's too, and its cipher, fetched once for the life of the
// process.
AeadCipher aeadCipher(AeadAlgorithm algorithm) {
  auto fetch = [](const char* name) {
    return AeadCipher{name, EVP_CIPHER_fetch(nullptr, name, nullptr)};
  };
  // Both are fetched on the first call for whichever algorithm, and C++ makes that initialisation
  // thread-safe. A failed fetch stays as a null cipher, which New turns into an error.
  static const AeadCipher aes128 = fetch("AES-128-GCM"), chacha = fetch("ChaCha20-Poly1305");
  switch (algorithm) {
    case AeadAlgorithm::kAes256Gcm:
      return {"AES-256-GCM", aes256GcmCipher()};
    case AeadAlgorithm::kAes128Gcm:
      return aes128;
    case AeadAlgorithm::kChaCha20Poly1305:
      return chacha;
    case AeadAlgorithm::kXChaCha20Poly1305:
      break;
  }
  return {"XChaCha20-Poly1305", nullptr};
}

Error aeadFailure(AeadAlgorithm algorithm, const char* op) {
  return libraryError((std::string(aeadCipher(algorithm).name) + " " + op).c_str());
}

// Compares each size by itself against the largest int, since the two go to EVP in separate calls.
bool tooLarge(size_t a, size_t b) {
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  return a > kMax || b > kMax;
}

}  // namespace

Result<AeadInPlace> AeadInPlace::New(AeadAlgorithm algorithm, ByteSpan key) {
  const size_t keySize = algorithm == AeadAlgorithm::kAes128Gcm ? 16 : 32;
  if (Error err = checkSize(ErrInvalidKeySize, key, keySize); err) return std::unexpected(err);
  auto impl = std::make_unique<Impl>();
  impl->algorithm = algorithm;
  if (algorithm == AeadAlgorithm::kXChaCha20Poly1305) {
    if (!sodiumReady()) return std::unexpected(libraryError("libsodium initialisation"));
    // The only branch that keeps key bytes in Impl; SecretBytes wipes them when the object goes.
    impl->key = SecretBytes(key);
    return AeadInPlace(std::move(impl));
  }
  const EVP_CIPHER* cipher = aeadCipher(algorithm).cipher;
  impl->seal.reset(EVP_CIPHER_CTX_new());
  impl->open.reset(EVP_CIPHER_CTX_new());
  // The key is set now and the nonce left null, so the costly key setup happens once and each
  // message supplies only its nonce. The null tests come first and short-circuit, so no init runs
  // on a missing context or cipher.
  if (impl->seal == nullptr || impl->open == nullptr || cipher == nullptr ||
      EVP_EncryptInit_ex2(impl->seal.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(impl->open.get(), cipher, key.data(), nullptr, nullptr) != 1) {
    return std::unexpected(aeadFailure(algorithm, "init"));
  }
  return AeadInPlace(std::move(impl));
}

AeadAlgorithm AeadInPlace::Algorithm() const { return impl_->algorithm; }

size_t AeadInPlace::NonceSize() const {
  return impl_->algorithm == AeadAlgorithm::kXChaCha20Poly1305 ? kXChaCha20Poly1305NonceSize
                                                               : kAesGcmNonceSize;
}

Error AeadInPlace::Seal(ByteSpan nonce, std::span<uint8_t> text, std::span<uint8_t> tag,
                        ByteSpan aad) {
  // Input and output are the same span; both libraries allow such an exact overlap, but not a
  // partly shifted one.
  return SealTo(nonce, text, {}, text, tag, aad);
}

Error AeadInPlace::SealTo(ByteSpan nonce, ByteSpan text, ByteSpan tail, std::span<uint8_t> out,
                          std::span<uint8_t> tag, ByteSpan aad) {
  if (Error err = checkSize(ErrInvalidNonceSize, nonce, NonceSize()); err) return err;
  if (tag.size() != kTagSize)
    return Errorf("%w: tag buffer of %d bytes", ErrInvalidLength, tag.size());
  // Exact equality is required because out is written by position: with 100 bytes of text and a
  // 1-byte tail, out must have 101 and the tail goes to offset 100.
  if (out.size() != text.size() + tail.size()) {
    return Errorf("%w: output of %d bytes for %d", ErrInvalidLength, out.size(),
                  text.size() + tail.size());
  }
  // out.size() is text plus tail, so this one test bounds each part's cast to int as well.
  if (tooLarge(out.size(), aad.size())) return Errorf("%w: AEAD input too large", ErrInvalidLength);
  if (impl_->algorithm == AeadAlgorithm::kXChaCha20Poly1305) {
    if (!tail.empty()) return Errorf("%w: XChaCha20-Poly1305 seals one part", ErrInvalidLength);
    unsigned long long tag_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out.empty() ? const_cast<uint8_t*>(kEmpty) : out.data(), tag.data(), &tag_len, ptr(text),
        text.size(), ptr(aad), aad.size(), nullptr, nonce.data(), impl_->key.data());
    return {};
  }
  EVP_CIPHER_CTX* ctx = impl_->seal.get();
  int len = 0;
  // Null cipher and key keep those set by New, while the new nonce starts a fresh message,
  // whatever state the last one ended in. Text and tail continue one keystream and one tag, so the
  // result equals sealing their concatenation. Empty parts are skipped so that no null output is
  // taken for aad.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!text.empty() &&
       EVP_EncryptUpdate(ctx, out.data(), &len, text.data(), static_cast<int>(text.size())) != 1) ||
      (!tail.empty() && EVP_EncryptUpdate(ctx, out.data() + text.size(), &len, tail.data(),
                                          static_cast<int>(tail.size())) != 1)) {
    return aeadFailure(impl_->algorithm, "seal");
  }
  // These ciphers write nothing at the end, but the final call wants somewhere to point, and out
  // may be empty.
  uint8_t last[kAesBlockSize];
  if (EVP_EncryptFinal_ex(ctx, last, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) != 1) {
    return aeadFailure(impl_->algorithm, "seal");
  }
  return {};
}

Error AeadInPlace::Open(ByteSpan nonce, std::span<uint8_t> text, ByteSpan tag, ByteSpan aad) {
  return OpenTo(nonce, text, text, tag, aad);
}

Error AeadInPlace::OpenTo(ByteSpan nonce, ByteSpan sealed, std::span<uint8_t> out, ByteSpan tag,
                          ByteSpan aad) {
  return OpenTo(nonce, sealed, out, {}, tag, aad);
}

Error AeadInPlace::OpenTo(ByteSpan nonce, ByteSpan sealed, std::span<uint8_t> out,
                          std::span<uint8_t> tail, ByteSpan tag, ByteSpan aad) {
  if (Error err = checkSize(ErrInvalidNonceSize, nonce, NonceSize()); err) return err;
  if (tag.size() != kTagSize) return ErrAuthFailed;
  if (out.size() + tail.size() != sealed.size()) {
    return Errorf("%w: output of %d bytes for %d", ErrInvalidLength, out.size() + tail.size(),
                  sealed.size());
  }
  if (tooLarge(sealed.size(), aad.size()))
    return Errorf("%w: AEAD input too large", ErrInvalidLength);
  // OpenSSL deciphers as it goes, before the tag is known to match, so each failure after that
  // point must clear both outputs. When opening in place this destroys the ciphertext too, so a
  // failed message cannot be tried again from the same buffer.
  auto wipe = [&] {
    Wipe(out);
    Wipe(tail);
  };
  if (impl_->algorithm == AeadAlgorithm::kXChaCha20Poly1305) {
    if (!tail.empty()) return Errorf("%w: XChaCha20-Poly1305 opens into one part", ErrInvalidLength);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            out.empty() ? const_cast<uint8_t*>(kEmpty) : out.data(), nullptr, ptr(sealed),
            sealed.size(), tag.data(), ptr(aad), aad.size(), nonce.data(),
            impl_->key.data()) != 0) {
      Wipe(out);
      return ErrAuthFailed;
    }
    return {};
  }
  EVP_CIPHER_CTX* ctx = impl_->open.get();
  int len = 0;
  // The split follows the output sizes: 101 sealed bytes with an out of 100 and a tail of 1 send
  // byte 100 to tail. The tag goes in last, ahead of the final call that compares it.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!out.empty() && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(),
                                         static_cast<int>(out.size())) != 1) ||
      (!tail.empty() && EVP_DecryptUpdate(ctx, tail.data(), &len, sealed.data() + out.size(),
                                          static_cast<int>(tail.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(tag.data())) !=
          1) {
    // An update may have written part of the text before a later step failed, so a library failure
    // wipes as well.
    wipe();
    return aeadFailure(impl_->algorithm, "open");
  }
  uint8_t last[kAesBlockSize];
  // Until this call succeeds, the bytes in out and tail are unauthenticated and must not be used.
  if (EVP_DecryptFinal_ex(ctx, last, &len) != 1) {
    ERR_clear_error();
    wipe();
    return ErrAuthFailed;
  }
  return {};
}

}  // namespace base
