// RSASSA-PKCS1-v1_5 with SHA-256 (JWT "RS256") over PEM keys.
#include <openssl/pem.h>

#include "base/crypto_internal.h"

namespace base {

using namespace crypto_internal;

namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads straight from the caller's buffer without copying it, so the text behind `pem`
// must stay alive until the key has been parsed.
BioPtr memBio(std::string_view pem) { return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Takes null so that a failed parse and a key of another type, such as EC, are refused by one
// check.
bool isRSA(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_is_a(key, "RSA"); }

// Returns an empty string on failure. The data pointer belongs to `out`, so the bytes are copied
// into the string before the BIO is freed.
std::string writePEM(int (*write)(BIO*, EVP_PKEY*), EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get(), key) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

Result<std::vector<uint8_t>> RsaSha256Sign(std::string_view privateKeyPEM, ByteSpan message) {
  BioPtr in = memBio(privateKeyPEM);
  PkeyPtr key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where later calls could
  // mistake them for their own.
  ERR_clear_error();
  if (!isRSA(key.get())) return std::unexpected(NewError("rsa: private key is not an RSA key in PEM"));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t n = 0;
  // With a null output buffer, EVP_DigestSign only reports in `n` the largest size the signature
  // can have.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, sha256Md(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, ptr(message), message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(NewError("rsa: sign failed"));
  }
  std::vector<uint8_t> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, ptr(message), message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(NewError("rsa: sign failed"));
  }
  // The second call has set `n` to the length really written.
  sig.resize(n);
  return sig;
}

bool RsaSha256Verify(std::string_view publicKeyPEM, ByteSpan message, ByteSpan signature) {
  BioPtr in = memBio(publicKeyPEM);
  PkeyPtr key(in ? PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr) : nullptr);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // only exactly 1 counts as valid.
  bool ok = isRSA(key.get()) && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, sha256Md(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), ptr(signature), signature.size(), ptr(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<RsaKeyPEM> RsaGenerateKeyPEM(unsigned bits) {
  PkeyPtr key(EVP_RSA_gen(bits));
  if (!key) {
    ERR_clear_error();
    return std::unexpected(NewError("rsa: key generation failed"));
  }
  RsaKeyPEM out;
  // With no cipher or passphrase given, the private key is written unencrypted.
  out.PrivatePEM = writePEM([](BIO* b, EVP_PKEY* k) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); },
                            key.get());
  out.PublicPEM = writePEM([](BIO* b, EVP_PKEY* k) { return PEM_write_bio_PUBKEY(b, k); }, key.get());
  if (out.PrivatePEM.empty() || out.PublicPEM.empty()) return std::unexpected(NewError("rsa: encode key failed"));
  return out;
}

}  // namespace base
