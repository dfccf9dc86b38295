#include "tunnel/transport/tls.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <memory>

#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"

namespace tunnel::transport {

namespace {

constexpr size_t kMaxPEMFileSize = 16 << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<std::string> readFile(std::string_view path) {
  return base::fs::ReadFileAt(AT_FDCWD, path, kMaxPEMFileSize, base::fs::Follow::kYes);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Every certificate PEM block of text, written again as PEM; blocks of other types are skipped.
std::string certificatesOf(std::string_view text) {
  BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return {};
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    // Other block types are skipped by the reader; it stops at the end or a broken block.
    if (!cert) break;
    PEM_write_bio_X509(out.get(), cert.get());
  }
  ERR_clear_error();
  return bioText(out.get());
}

base::Error loadPair(const std::string& cert_pem, const std::string& key_pem) {
  if (certificatesOf(cert_pem).empty())
    return base::Errorf("tls: failed to find any PEM data in certificate input");
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!leaf) return base::Errorf("tls: failed to parse certificate");
  if (!key) return base::Errorf("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Errorf("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

TLSKeyPair::~TLSKeyPair() { base::WipeString(KeyPEM); }

base::Result<TLSKeyPair> newCustomTLSKeyPair(std::string_view cert_file,
                                             std::string_view key_file) {
  auto cert = readFile(cert_file);
  if (!cert) return std::unexpected(cert.error());
  auto key = readFile(key_file);
  if (!key) return std::unexpected(key.error());
  TLSKeyPair pair;
  pair.CertPEM = std::move(*cert);
  pair.KeyPEM = std::move(*key);
  if (base::Error err = loadPair(pair.CertPEM, pair.KeyPEM)) return std::unexpected(err);
  return pair;
}

base::Result<std::string> newCertPool(std::string_view path) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  std::string pem = certificatesOf(*text);
  if (pem.empty())
    return std::unexpected(base::Errorf(
        "failed to parse CA certificate from file %q: no valid PEM certificates found", path));
  return pem;
}

base::Result<TLSKeyPair> newRandomTLSKeyPair() {
  auto fail = [](const char* what) {
    ERR_clear_error();
    return std::unexpected(base::Errorf("create self-signed certificate: %s failed", what));
  };
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return fail("RSA key generation");
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("X509_new");

  std::array<uint8_t, 16> serial{};
  if (base::Error err = base::RandomBytes(serial)) return std::unexpected(err);
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  if (!bn) return fail("serial");
  if (BN_is_zero(bn.get())) BN_one(bn.get());
  if (BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return fail("serial");

  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 87600L * 3600) == nullptr)
    return fail("validity");
  // No subject and no issuer: both names stay empty.
  if (X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail("signing");

  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1)
    return fail("PEM encoding");
  TLSKeyPair pair;
  pair.CertPEM = bioText(cb.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(kb.get(), &data);
  pair.KeyPEM.reserve(static_cast<size_t>(n));
  pair.KeyPEM.assign(data, static_cast<size_t>(n));
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  // Read back, as any loaded pair is.
  if (base::Error err = loadPair(pair.CertPEM, pair.KeyPEM)) return std::unexpected(err);
  return pair;
}

base::Result<base::net::TLSConfig> NewClientTLSConfig(std::string_view cert_file,
                                                      std::string_view key_file,
                                                      std::string_view trusted_ca_file,
                                                      std::string_view server_name) {
  base::net::TLSConfig cfg;
  if (!cert_file.empty() && !key_file.empty()) {
    auto pair = newCustomTLSKeyPair(cert_file, key_file);
    if (!pair) return std::unexpected(pair.error());
    cfg.CertPEM = std::move(pair->CertPEM);
    cfg.KeyPEM = pair->KeyPEM;
  }
  cfg.ServerName = std::string(server_name);
  if (!trusted_ca_file.empty()) {
    auto pool = newCertPool(trusted_ca_file);
    if (!pool) return std::unexpected(pool.error());
    cfg.RootCAPEM = std::move(*pool);
    cfg.InsecureSkipVerify = false;
  } else {
    cfg.InsecureSkipVerify = true;
  }
  return cfg;
}

base::Result<base::net::TLSConfig> NewServerTLSConfig(std::string_view cert_file,
                                                      std::string_view key_file,
                                                      std::string_view ca_file) {
  auto pair = (!cert_file.empty() && !key_file.empty()) ? newCustomTLSKeyPair(cert_file, key_file)
                                                        : newRandomTLSKeyPair();
  if (!pair) return std::unexpected(pair.error());
  base::net::TLSConfig cfg;
  cfg.CertPEM = std::move(pair->CertPEM);
  cfg.KeyPEM = pair->KeyPEM;
  if (!ca_file.empty()) {
    auto pool = newCertPool(ca_file);
    if (!pool) return std::unexpected(pool.error());
    cfg.ClientCAPEM = std::move(*pool);
  }
  return cfg;
}

}  // namespace tunnel::transport
