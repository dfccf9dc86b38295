// A certificate authority made at run time for tests: EC P-256 keys, a self-signed root and
// leaf certificates for DNS names and IP addresses, all as PEM.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct TestCert {
  std::string CertPEM;  // the leaf only
  std::string KeyPEM;   // PKCS#8
};

class TestCA {
 public:
  explicit TestCA(std::string_view common_name = "zarn test CA");
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
  ~TestCA();

  const std::string& CertPEM() const { return cert_pem_; }
  const std::string& KeyPEM() const { return key_pem_; }

  // A leaf for server and client authentication, valid for each of names: an IP literal
  // ("127.0.0.1", "::1") becomes an IP address entry, anything else a DNS name. The first name is
  // also the subject's common name. valid_hours < 0 makes a certificate that has already expired.
  TestCert Issue(const std::vector<std::string>& names, int valid_hours = 24) const;

  // Writes text to dir/name (mode 0600) and returns the path.
  static std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text);

 private:
  void* key_ = nullptr;   // EVP_PKEY
  void* cert_ = nullptr;  // X509
  std::string cert_pem_, key_pem_;
};

}  // namespace testsupport
