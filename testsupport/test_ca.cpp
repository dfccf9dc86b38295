/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. The constructor
 * makes a key and a root certificate signed with that same key; Issue makes a new key for each
 * leaf and signs the leaf with the root's. Both fill in the fields, add the extensions and sign
 * last, since the signature covers all of these. A failed check ends the process through Die, so
 * tests get no error to handle.
 */
#include "testsupport/test_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testsupport::TestCA: %s failed\n", what);
  std::abort();
}

void Check(int ok, const char* what) {
  // Success is any positive value, not just 1: X509_sign, for one, returns the size of the
  // signature.
  if (ok <= 0) Die(what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("EVP_EC_gen");
  return key;
}

std::string KeyToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The BIO owns the bytes and does not end them with a null, so they are copied by length before
  // BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert), "PEM_write_bio_X509");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies both certificates: "hash" is computed from the public key of cert, and
  // "keyid" is read from the issuer. So cert needs its key, and the issuer its subject key
  // identifier, before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Die("X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1), "X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long valid_seconds) {
  X509* cert = X509_new();
  // Versions count from zero: 2 means version 3, which extensions require.
  Check(X509_set_version(cert, 2), "X509_set_version");
  unsigned char serial[16];
  Check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
  // With the top bit clear the serial fits in 16 bytes; otherwise its encoding would need a
  // leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zarn tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  Check(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name), "X509_set_issuer_name");
  if (valid_seconds < 0) {
    // For -3600 the validity runs from two hours ago to one hour ago, so the start still comes
    // before the end.
    X509_gmtime_adj(X509_getm_notBefore(cert), 2 * valid_seconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), valid_seconds);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), valid_seconds);
  }
  Check(X509_set_pubkey(cert, key), "X509_set_pubkey");
  return cert;
}

}  // namespace

TestCA::TestCA(std::string_view common_name) {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, std::string(common_name), nullptr, 7L * 24 * 3600);
  AddExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  AddExt(cert, cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(cert, key, EVP_sha256()), "X509_sign");
  key_ = key;
  cert_ = cert;
  cert_pem_ = CertToPEM(cert);
  key_pem_ = KeyToPEM(key);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TestCert TestCA::Issue(const std::vector<std::string>& names, int valid_hours) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(key_);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, names.empty() ? "leaf" : names.front(), ca_cert, valid_hours * 3600L);
  AddExt(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert, ca_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  AddExt(cert, ca_cert, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(cert, ca_cert, NID_authority_key_identifier, "keyid:always");
  // Without names the leaf gets the common name "leaf" and no subject alternative name, as an
  // empty list is not a valid value for it.
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      unsigned char buf[16];
      bool ip = inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
      if (!san.empty()) san += ",";
      // The names "localhost" and "::1" give "DNS:localhost,IP:::1".
      san += (ip ? "IP:" : "DNS:") + n;
    }
    AddExt(cert, ca_cert, NID_subject_alt_name, san);
  }
  Check(X509_sign(cert, ca_key, EVP_sha256()), "X509_sign");
  TestCert out{CertToPEM(cert), KeyToPEM(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string TestCA::WriteFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Die("open");
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) Die("write");
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace testsupport
