#include "base/net/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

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

}  // namespace
}  // namespace base::net
