#include "tunnel/transport/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <thread>

#include "base/net/conn.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"

namespace tunnel::transport {
namespace {

// Runs both handshakes over a pipe; the errors of the client and the server.
std::pair<base::Error, base::Error> Handshake(const base::net::TLSConfig& client,
                                              const base::net::TLSConfig& server) {
  auto [a, b] = base::net::Pipe();
  auto c = base::net::TLSClient(a, client);
  auto s = base::net::TLSServer(b, server);
  if (!c) return {c.error(), {}};
  if (!s) return {{}, s.error()};
  base::Error serr;
  std::thread t([&, s = *s] {
    serr = s->Handshake(base::Background());
    (void)s->Close();
  });
  base::Error cerr = (*c)->Handshake(base::Background());
  // The server learns of a refused client certificate on the client's first read.
  if (!cerr) {
    std::array<uint8_t, 1> one{};
    auto n = (*c)->Read(one);
    if (!n && !base::Is(n.error(), base::ErrEOF)) cerr = n.error();
  }
  (void)(*c)->Close();
  t.join();
  return {cerr, serr};
}

class TLSConfigTest : public testing::Test {
 protected:
  testsupport::TempDir dir;
  testsupport::TestCA ca;
  testsupport::TestCert server = ca.Issue({"tunnel.test"});
  testsupport::TestCert client = ca.Issue({"client"});
  std::string ca_file = dir.WriteFile("ca.pem", ca.CertPEM());
  std::string server_cert = dir.WriteFile("server.crt", server.CertPEM);
  std::string server_key = dir.WriteFile("server.key", server.KeyPEM);
  std::string client_cert = dir.WriteFile("client.crt", client.CertPEM);
  std::string client_key = dir.WriteFile("client.key", client.KeyPEM);
};

TEST_F(TLSConfigTest, ClientVerifiesOnlyWithATrustedCAFile) {
  auto srv = NewServerTLSConfig(server_cert, server_key, "");
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  struct Case {
    std::string name, ca, server_name;
    bool ok;
  };
  const Case cases[] = {
      {"trusted file", ca_file, "tunnel.test", true},
      {"trusted file, other name", ca_file, "other.test", false},
      {"no file: not verified", "", "other.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = NewClientTLSConfig("", "", c.ca, c.server_name);
    ASSERT_TRUE(cli.has_value()) << cli.error().Message();
    auto [cerr, serr] = Handshake(*cli, *srv);
    EXPECT_EQ(!cerr, c.ok) << cerr.Message();
  }
  // A file of another CA does not trust this server; nor do the system roots once the caller
  // turns verification on.
  testsupport::TestCA other("another CA");
  auto cli = NewClientTLSConfig("", "", dir.WriteFile("other.pem", other.CertPEM()), "tunnel.test");
  base::Error refused = Handshake(*cli, *srv).first;
  EXPECT_TRUE(refused);
  auto strict = NewClientTLSConfig("", "", "", "tunnel.test");
  strict->InsecureSkipVerify = false;
  EXPECT_TRUE(Handshake(*strict, *srv).first);
}

TEST_F(TLSConfigTest, ServerWithCAFileRequiresAClientCertificate) {
  auto srv = NewServerTLSConfig(server_cert, server_key, ca_file);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  auto with_cert = NewClientTLSConfig(client_cert, client_key, ca_file, "tunnel.test");
  ASSERT_TRUE(with_cert.has_value()) << with_cert.error().Message();
  EXPECT_FALSE(with_cert->CertPEM.empty());
  auto [cerr, serr] = Handshake(*with_cert, *srv);
  EXPECT_FALSE(cerr) << cerr.Message();
  EXPECT_FALSE(serr) << serr.Message();

  // A certificate file without its key file presents nothing, and is refused.
  auto cert_only = NewClientTLSConfig(client_cert, "", ca_file, "tunnel.test");
  ASSERT_TRUE(cert_only.has_value());
  EXPECT_TRUE(cert_only->CertPEM.empty());
  EXPECT_TRUE(Handshake(*cert_only, *srv).second);
}

TEST_F(TLSConfigTest, FileErrors) {
  const std::string junk = dir.WriteFile("junk.pem", "not a certificate\n");
  auto no_pem = NewClientTLSConfig("", "", junk, "x");
  ASSERT_FALSE(no_pem.has_value());
  EXPECT_EQ(no_pem.error().Message(), "failed to parse CA certificate from file \"" + junk +
                                          "\": no valid PEM certificates found");
  EXPECT_FALSE(NewServerTLSConfig("", "", junk).has_value());
  auto missing = NewClientTLSConfig("", "", dir.Join("absent.pem"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  // A key that belongs to another certificate.
  auto mismatch = NewServerTLSConfig(server_cert, client_key, "");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "tls: private key does not match public key");
  EXPECT_FALSE(NewClientTLSConfig(client_cert, junk, "", "x").has_value());
}

TEST(SelfSignedTest, FreshPairEachTimeValidForTenYears) {
  auto a = NewServerTLSConfig("", "", "");
  auto b = NewServerTLSConfig("", "", "");
  ASSERT_TRUE(a.has_value() && b.has_value()) << a.error().Message();
  EXPECT_NE(a->CertPEM, b->CertPEM);
  EXPECT_TRUE(a->KeyPEM.starts_with("-----BEGIN RSA PRIVATE KEY-----"));

  BIO* bio = BIO_new_mem_buf(a->CertPEM.data(), static_cast<int>(a->CertPEM.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert)), 1);
  EXPECT_NEAR(days * 86400 + secs, -3600, 60);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)), 1);
  EXPECT_NEAR(static_cast<double>(days) * 86400 + secs, 87600.0 * 3600, 60);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(X509_get_ext_count(cert), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
  X509_free(cert);

  // A client that does not verify completes a handshake with it.
  auto cli = NewClientTLSConfig("", "", "", "");
  auto [cerr, serr] = Handshake(*cli, *a);
  EXPECT_FALSE(cerr) << cerr.Message();
}

}  // namespace
}  // namespace tunnel::transport
