#include "base/net/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/net/tls_record.h"
#include "testsupport/test_ca.h"

namespace base::net {
namespace {

struct Handshakes {
  Error client, server;
};

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> TCPPair() {
  auto l = Listen("tcp", "127.0.0.1:0");
  std::shared_ptr<Conn> server;
  std::thread t([&] { server = *(*l)->Accept(); });
  auto c = Dial("tcp", (*l)->Addr().String());
  t.join();
  return {*c, server};
}

// Runs both handshakes, over an in-memory pipe or a TCP connection. (Over the synchronous pipe
// a side that fails after the other has finished would wait for its alert to be read.)
Handshakes Handshake(const TLSConfig& client_cfg, const TLSConfig& server_cfg, bool pipe = false,
                     std::shared_ptr<TLSConn>* client_out = nullptr,
                     std::shared_ptr<TLSConn>* server_out = nullptr) {
  auto [a, b] = pipe ? Pipe() : TCPPair();
  auto client = TLSClient(a, client_cfg);
  auto server = TLSServer(b, server_cfg);
  EXPECT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  Handshakes h;
  std::thread t([&] {
    h.server = (*server)->Handshake(Background());
    if (h.server) (void)(*server)->Close();
  });
  h.client = (*client)->Handshake(Background());
  if (h.client) (void)(*client)->Close();
  t.join();
  if (client_out) *client_out = *client;
  if (server_out) *server_out = *server;
  return h;
}

class TLSTest : public ::testing::Test {
 protected:
  TLSConfig ServerConfig(std::vector<std::string> names = {"server.test", "127.0.0.1"}) {
    testsupport::TestCert leaf = ca_.Issue(names);
    TLSConfig c;
    c.CertPEM = leaf.CertPEM;
    c.KeyPEM = leaf.KeyPEM;
    return c;
  }
  TLSConfig ClientConfig(std::string name = "server.test") {
    TLSConfig c;
    c.ServerName = std::move(name);
    c.RootCAPEM = ca_.CertPEM();
    return c;
  }
  testsupport::TestCA ca_;
};

TEST_F(TLSTest, HandshakeALPNAndDataBothWays) {
  TLSConfig server = ServerConfig();
  server.NextProtos = {"zarn/1", "http/1.1"};
  TLSConfig client = ClientConfig();
  client.NextProtos = {"http/1.1", "zarn/1"};
  // Bytes that show a lost, repeated or shifted piece; over TCP, records arrive split at any
  // point between reads.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "pipe" : "tcp");
    std::shared_ptr<TLSConn> c, s;
    Handshakes h = Handshake(client, server, pipe, &c, &s);
    ASSERT_FALSE(h.client) << h.client.Message();
    ASSERT_FALSE(h.server) << h.server.Message();
    EXPECT_EQ(c->NegotiatedProtocol(), "zarn/1");  // the server's preference
    EXPECT_EQ(s->ServerName(), "server.test");

    // Both sides write a large amount at once while reading: reads and writes must not block
    // each other.
    std::string got_by_client, got_by_server;
    std::thread ts([&] {
      std::thread w([&] {
        EXPECT_FALSE(s->Write(big));
        EXPECT_FALSE(s->CloseWrite());
      });
      got_by_server = *ReadAll(*s);
      w.join();
    });
    std::thread w([&] {
      EXPECT_FALSE(c->Write(big));
      EXPECT_FALSE(c->CloseWrite());
    });
    auto r = ReadAll(*c);
    w.join();
    ts.join();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(*r == big) << "the client read " << r->size() << " bytes";
    EXPECT_TRUE(got_by_server == big) << "the server read " << got_by_server.size() << " bytes";
  }
}

// Writes that must not wait: what the socket does not take is kept and goes out, in order,
// ahead of the next Write.
TEST_F(TLSTest, WriteNoWaitKeepsWhatTheSocketRefuses) {
  std::shared_ptr<TLSConn> c, s;
  Handshakes h = Handshake(ClientConfig(), ServerConfig(), false, &c, &s);
  ASSERT_FALSE(h.client) << h.client.Message();
  ASSERT_FALSE(h.server) << h.server.Message();
  EXPECT_EQ(c->CipherSuite(), "TLS_CHACHA20_POLY1305_SHA256");  // the client's first choice
  int size = 16 * 1024;
  ::setsockopt(dynamic_cast<StreamConn&>(*c->NetConn()).Fd(), SOL_SOCKET, SO_SNDBUF, &size,
               sizeof size);
  ::setsockopt(dynamic_cast<StreamConn&>(*s->NetConn()).Fd(), SOL_SOCKET, SO_RCVBUF, &size,
               sizeof size);
  std::string a(1 << 20, '\0'), b(1000, 'b'), tail(300 * 1024, '\0');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i % 251);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(i % 241);

  // Nobody reads yet: the socket takes a little and the rest of a's records is kept.
  auto kept = c->WriteNoWait(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_TRUE(*kept);
  // While they wait, another such write takes nothing.
  auto again = c->WriteNoWait(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrWouldBlock));

  std::string got;
  std::thread reader([&] {
    auto r = ReadAll(*s);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    got = *r;
  });
  EXPECT_FALSE(c->Write(tail));
  EXPECT_FALSE(c->CloseWrite());
  reader.join();
  EXPECT_TRUE(got == a + tail) << "the server read " << got.size() << " bytes";

  // Once nothing is kept, a small write goes out whole at once.
  auto small = s->WriteNoWait(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_FALSE(*small);
  std::string echo(b.size(), '\0');
  EXPECT_FALSE(ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(echo.data()), echo.size())));
  EXPECT_EQ(echo, b);
}

TEST_F(TLSTest, RefusesWrongNameUnknownCAAndExpiredCertificate) {
  Handshakes wrong_name = Handshake(ClientConfig("other.test"), ServerConfig());
  EXPECT_TRUE(Is(wrong_name.client, ErrCertificateVerification));
  EXPECT_EQ(wrong_name.client.Message(),
            "tls: failed to verify certificate: x509: certificate is not valid for other.test");

  testsupport::TestCA other;
  TLSConfig unknown_ca = ClientConfig();
  unknown_ca.RootCAPEM = other.CertPEM();
  Handshakes unknown = Handshake(unknown_ca, ServerConfig());
  EXPECT_EQ(unknown.client.Message(),
            "tls: failed to verify certificate: x509: certificate signed by unknown authority");

  testsupport::TestCert expired = ca_.Issue({"server.test"}, -1);
  TLSConfig server;
  server.CertPEM = expired.CertPEM;
  server.KeyPEM = expired.KeyPEM;
  Handshakes old = Handshake(ClientConfig(), server);
  EXPECT_TRUE(Is(old.client, ErrCertificateVerification)) << old.client.Message();

  // Verification off accepts all of these.
  TLSConfig insecure;
  insecure.InsecureSkipVerify = true;
  EXPECT_FALSE(Handshake(insecure, server).client);
  EXPECT_FALSE(TLSClient(Pipe().first, TLSConfig()).has_value());  // no name and verification on
}

TEST_F(TLSTest, ClientCertificates) {
  TLSConfig server = ServerConfig();
  server.ClientCAPEM = ca_.CertPEM();
  Handshakes without = Handshake(ClientConfig(), server);
  EXPECT_TRUE(without.server);

  testsupport::TestCert mine = ca_.Issue({"client.test"});
  TLSConfig client = ClientConfig();
  client.CertPEM = mine.CertPEM;
  client.KeyPEM = mine.KeyPEM;
  Handshakes with = Handshake(client, server);
  EXPECT_FALSE(with.client) << with.client.Message();
  EXPECT_FALSE(with.server) << with.server.Message();
}

TEST_F(TLSTest, DialByIPAndHandshakeUnderContext) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  auto tl = NewTLSListener(*l, ServerConfig());
  ASSERT_TRUE(tl.has_value());
  std::thread t([&] {
    auto c = (*tl)->Accept();
    ASSERT_TRUE(c.has_value());
    uint8_t buf[8];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    EXPECT_FALSE((*c)->Write(std::span<const uint8_t>(buf, *n)));
    (void)(*c)->Close();
  });
  Dialer d;
  TLSConfig cfg = ClientConfig("");  // the name comes from the address: an IP entry
  auto c = DialTLS(Background(), d, "tcp", (*l)->Addr().String(), cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  ASSERT_FALSE((*c)->Write("echo"));
  EXPECT_EQ(*ReadAll(**c), "echo");
  t.join();

  // A server that never answers: the context's deadline ends the handshake.
  auto silent = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(silent.has_value());
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 50);
  auto start = std::chrono::steady_clock::now();
  auto stuck = DialTLS(ctx, d, "tcp", (*silent)->Addr().String(), ClientConfig());
  cancel();
  ASSERT_FALSE(stuck.has_value());
  EXPECT_TRUE(Is(stuck.error(), ErrDeadlineExceeded)) << stuck.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A peer made of OpenSSL alone, on a blocking socket: our connection must speak its records
// with every suite, in either role, through its session tickets, key updates and closes.
class PlainPeer {
 public:
  PlainPeer(bool server, const char* suite, const testsupport::TestCert* cert, int fd) : fd_(fd) {
    ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_, suite);
    if (server) {  // with its default session tickets
      BIO* cb = BIO_new_mem_buf(cert->CertPEM.data(), static_cast<int>(cert->CertPEM.size()));
      BIO* kb = BIO_new_mem_buf(cert->KeyPEM.data(), static_cast<int>(cert->KeyPEM.size()));
      X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx_, x);
      SSL_CTX_use_PrivateKey(ctx_, k);
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cb);
      BIO_free(kb);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    if (server) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
  }
  ~PlainPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool Handshake() { return SSL_do_handshake(ssl_) == 1; }
  bool Write(const std::string& s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // Reads n bytes, or up to the peer's close_notify when n is 0.
  std::string Read(size_t n) {
    std::string out;
    char buf[16384];
    while (n == 0 || out.size() < n) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n == 0 ? sizeof buf
                                                          : std::min(sizeof buf, n - out.size())));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
};

int DialRaw(const Addr& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(dynamic_cast<const TCPAddr&>(addr).AddrPort().Port());
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

TEST_F(TLSTest, RecordsInteroperateWithPlainOpenSSL) {
  testsupport::TestCert leaf = ca_.Issue({"server.test"});
  std::string big(200 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
  for (const char* suite :
       {"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"}) {
    for (bool ours_server : {false, true}) {
      SCOPED_TRACE(std::string(suite) + (ours_server ? " ours serving" : " ours dialing"));
      auto l = Listen("tcp", "127.0.0.1:0");
      ASSERT_TRUE(l.has_value());
      PlainPeer peer(!ours_server, suite, &leaf, DialRaw((*l)->Addr()));
      auto raw = (*l)->Accept();
      ASSERT_TRUE(raw.has_value());
      std::shared_ptr<TLSConn> ours;
      if (ours_server) {
        TLSConfig c;
        c.CertPEM = leaf.CertPEM;
        c.KeyPEM = leaf.KeyPEM;
        ours = *TLSServer(*raw, c);
      } else {
        ours = *TLSClient(*raw, ClientConfig());
      }
      Error ours_hs;
      std::thread hs([&] { ours_hs = ours->Handshake(Background()); });
      bool peer_hs = peer.Handshake();
      hs.join();
      ASSERT_TRUE(peer_hs);
      ASSERT_FALSE(ours_hs) << ours_hs.Message();
      EXPECT_EQ(ours->CipherSuite(), suite);

      // Data both ways; a plain server's session tickets come first and are passed over.
      ASSERT_TRUE(peer.Write(big));
      std::string got(big.size(), '\0');
      ASSERT_FALSE(ReadFull(*ours, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
      EXPECT_TRUE(got == big);
      std::thread w([&] { EXPECT_FALSE(ours->Write(big)); });
      EXPECT_TRUE(peer.Read(big.size()) == big);
      w.join();

      // The peer turns its keys and asks for ours to turn: both directions go on.
      ASSERT_EQ(SSL_key_update(peer.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
      ASSERT_TRUE(peer.Write("after the update"));
      std::string after(16, '\0');
      ASSERT_FALSE(ReadFull(*ours, std::span(reinterpret_cast<uint8_t*>(after.data()), 16)));
      EXPECT_EQ(after, "after the update");
      ASSERT_FALSE(ours->Write("ours after it"));
      EXPECT_EQ(peer.Read(13), "ours after it");

      // close_notify each way.
      ASSERT_FALSE(ours->CloseWrite());
      EXPECT_EQ(peer.Read(0), "");
      EXPECT_EQ(SSL_get_error(peer.ssl(), 0), SSL_ERROR_ZERO_RETURN);
      SSL_shutdown(peer.ssl());
      uint8_t b[8];
      auto eof = ours->Read(b);
      ASSERT_FALSE(eof.has_value());
      EXPECT_TRUE(Is(eof.error(), ErrEOF)) << eof.error().Message();
      (void)ours->Close();
    }
  }
}

// A changed byte anywhere in a record, or a record sealed under other keys, is refused.
TEST_F(TLSTest, RecordKeysRefuseWhatTheyDidNotSeal) {
  using namespace tlsrecord;
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(id);
    auto suite = SuiteFor(id);
    ASSERT_TRUE(suite.has_value());
    std::vector<uint8_t> secret(suite->sha384 ? 48 : 32, 7);
    auto a = Keys::New(*suite, SecretBytes(secret));
    auto b = Keys::New(*suite, SecretBytes(secret));
    ASSERT_TRUE(a.has_value() && b.has_value());
    const std::string text = "seventeen bytes!!";
    auto seal = [&](Keys& k) {
      std::vector<uint8_t> rec(SealedSize(text.size()));
      EXPECT_FALSE(k.Seal(kApplicationData, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()),
                                                      text.size()),
                          rec.data()));
      return rec;
    };
    std::vector<uint8_t> out(text.size() + 1);
    auto rec = seal(*a);
    auto opened = b->Open(rec, out.data());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(opened->type, kApplicationData);
    EXPECT_EQ(std::string(out.begin(), out.begin() + opened->size), text);
    for (size_t at : {size_t{3}, size_t{5}, rec.size() - 1}) {  // header, body, tag
      auto bad = seal(*a);
      bad[at] ^= 1;
      auto refused = b->Open(bad, out.data());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().Message(), "tls: bad record MAC");
    }
    // The sequence numbers moved apart with the refusals; after a key update on one side only,
    // nothing opens either.
    ASSERT_FALSE(a->Update());
    EXPECT_FALSE(b->Open(seal(*a), out.data()).has_value());
  }
}

}  // namespace
}  // namespace base::net
