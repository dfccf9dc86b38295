#include "base/net/tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEAP_FROM_SANITIZER 1
#endif
#if HEAP_FROM_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

#include "base/encoding.h"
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

TEST(TLSSuitesTest, TheFasterBulkCipherOnTheProcessorComesFirst) {
  const struct {
    CipherHardware hw;
    std::string_view first;
  } rows[] = {
      {{.aesgcm = true, .avx512 = false}, "TLS_AES_128_GCM_SHA256"},
      {{.aesgcm = true, .avx512 = true}, "TLS_CHACHA20_POLY1305_SHA256"},
      {{.aesgcm = false, .avx512 = false}, "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.first));
    const std::string_view suites = TLS13Suites(row.hw);
    EXPECT_TRUE(suites.starts_with(std::string(row.first) + ":")) << suites;
    // All three suites are offered whatever the order.
    for (std::string_view s :
         {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_256_GCM_SHA384"}) {
      EXPECT_NE(suites.find(s), std::string_view::npos) << s;
    }
  }
}

// Writes that must not wait: what the socket does not take is kept and goes out, in order,
// ahead of the next Write.
TEST_F(TLSTest, WriteNoWaitKeepsWhatTheSocketRefuses) {
  std::shared_ptr<TLSConn> c, s;
  Handshakes h = Handshake(ClientConfig(), ServerConfig(), false, &c, &s);
  ASSERT_FALSE(h.client) << h.client.Message();
  ASSERT_FALSE(h.server) << h.server.Message();
  // The client's first choice on this processor.
  const std::string_view suites = TLS13Suites(DetectCipherHardware());
  EXPECT_EQ(c->CipherSuite(), suites.substr(0, suites.find(':')));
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
    SSL_CTX_set_keylog_callback(ctx_, KeepSecret);
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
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
  int fd() const { return fd_; }

  // From here on the records this peer makes are returned instead of sent, to be sent (or
  // not) by hand.
  std::string Seal(const std::string& s) {
    if (held_ == nullptr) {
      held_ = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl_, held_);
    }
    if (s.empty()) SSL_shutdown(ssl_);
    else EXPECT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), static_cast<int>(s.size()));
    std::string out(static_cast<size_t>(BIO_pending(held_)), '\0');
    EXPECT_EQ(BIO_read(held_, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    return out;
  }
  void Send(std::string_view bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The application traffic secrets, from OpenSSL's key log.
  std::vector<uint8_t> client_secret, server_secret;

 private:
  static void KeepSecret(const SSL* ssl, const char* line) {
    auto* self = static_cast<PlainPeer*>(SSL_get_app_data(ssl));
    std::string_view text(line);
    const size_t at = text.rfind(' ');
    auto secret = DecodeHex(text.substr(at + 1));
    if (text.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) self->client_secret = *secret;
    if (text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) self->server_secret = *secret;
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
  BIO* held_ = nullptr;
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
  // Larger than a write that one thread seals alone.
  std::string big(600 * 1024, '\0');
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
      // Once more, and ours turns again first, in a write sealed by two threads.
      ASSERT_EQ(SSL_key_update(peer.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
      ASSERT_TRUE(peer.Write("again"));
      ASSERT_FALSE(ReadFull(*ours, std::span(reinterpret_cast<uint8_t*>(after.data()), 5)));
      std::thread w2([&] { EXPECT_FALSE(ours->Write(big)); });
      EXPECT_TRUE(peer.Read(big.size()) == big);
      w2.join();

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

// A plain OpenSSL peer over TCP and our side of the same connection, handshaken.
struct PeerPair {
  std::unique_ptr<PlainPeer> peer;
  std::shared_ptr<TLSConn> ours;
};

PeerPair ConnectPlain(const testsupport::TestCA& ca, bool ours_server, int version,
                      bool tickets = true) {
  static const testsupport::TestCert leaf = ca.Issue({"server.test"});
  auto l = Listen("tcp", "127.0.0.1:0");
  EXPECT_TRUE(l.has_value());
  PeerPair p;
  p.peer = std::make_unique<PlainPeer>(!ours_server, "TLS_AES_128_GCM_SHA256", &leaf,
                                       DialRaw((*l)->Addr()));
  SSL_set_min_proto_version(p.peer->ssl(), version);
  SSL_set_max_proto_version(p.peer->ssl(), version);
  if (!tickets) SSL_set_num_tickets(p.peer->ssl(), 0);
  auto raw = (*l)->Accept();
  EXPECT_TRUE(raw.has_value());
  TLSConfig c;
  if (ours_server) {
    c.CertPEM = leaf.CertPEM;
    c.KeyPEM = leaf.KeyPEM;
    p.ours = *TLSServer(*raw, c);
  } else {
    c.InsecureSkipVerify = true;
    p.ours = *TLSClient(*raw, c);
  }
  Error ours_hs;
  std::thread hs([&] { ours_hs = p.ours->Handshake(Background()); });
  EXPECT_TRUE(p.peer->Handshake());
  hs.join();
  EXPECT_FALSE(ours_hs) << ours_hs.Message();
  return p;
}

// Reads until an error; what came before it is in got.
Error ReadToEnd(Conn& c, std::string& got) {
  uint8_t buf[4096];
  for (int i = 0; i < 10000; i++) {
    auto n = c.Read(buf);
    if (!n) return n.error();
    got.append(reinterpret_cast<const char*>(buf), *n);
  }
  return NewError("no end");
}

// A stream that ends inside a record was cut short; one that ends between records ends, and
// the connection says whether close_notify marked that end. The same on our records (TLS 1.3)
// and OpenSSL's (TLS 1.2).
TEST_F(TLSTest, EndOfStreamTellsACutFromAClose) {
  enum End { kInHeader, kInBody, kAtBoundary, kCloseNotify };
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (End end : {kInHeader, kInBody, kAtBoundary, kCloseNotify}) {
      SCOPED_TRACE(testing::Message() << "version " << std::hex << version << " end " << end);
      PeerPair p = ConnectPlain(ca_, false, version);
      EXPECT_EQ(p.ours->Version(), version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
      // A first record read whole, so that a 1.3 server's tickets are out of the way.
      p.peer->Send(p.peer->Seal("first"));
      std::string first(5, '\0');
      ASSERT_FALSE(ReadFull(*p.ours, std::span(reinterpret_cast<uint8_t*>(first.data()), 5)));
      std::string record = p.peer->Seal("tail");
      switch (end) {
        case kInHeader: record.resize(3); break;
        case kInBody: record.pop_back(); break;
        case kAtBoundary: break;
        case kCloseNotify: record += p.peer->Seal(""); break;
      }
      p.peer->Send(record);
      ::shutdown(p.peer->fd(), SHUT_WR);
      std::string got;
      Error err = ReadToEnd(*p.ours, got);
      const bool cut = end == kInHeader || end == kInBody;
      EXPECT_EQ(got, cut ? "" : "tail");
      EXPECT_TRUE(Is(err, cut ? ErrUnexpectedEOF : ErrEOF)) << err.Message();
      EXPECT_EQ(p.ours->CloseNotifyReceived(), end == kCloseNotify);
    }
  }
}

// What RFC 8446 forbids a peer to send ends reading with the matching error, fails every later
// write, and is answered on Close with the matching fatal alert instead of close_notify.
TEST_F(TLSTest, RecordsRefuseWhatThePeerMustNotSend) {
  using namespace tlsrecord;
  struct Forged {
    uint8_t type;
    std::string data;
    size_t padding = 0;
    bool flip = false;  // a changed byte in the sealed record
  };
  struct Case {
    const char* name;
    bool ours_server;
    std::vector<Forged> records;
    std::string error;
    int alert;  // -1: none goes back
  };
  const std::string full(kMaxPlaintext, 'f');
  const Case cases[] = {
      {"data too long", false, {{kApplicationData, full + "x"}}, "tls: record overflow", 22},
      {"padding past the limit", false, {{kApplicationData, full, 1}}, "tls: record overflow", 22},
      {"changed byte", false, {{kApplicationData, "data", 0, true}}, "tls: bad record MAC", 20},
      {"empty handshake record", false, {{kHandshake, ""}},
       "tls: empty record of type 22", 10},
      {"empty alert record", false, {{kAlert, ""}}, "tls: empty record of type 21", 10},
      {"all padding", false, {{0, "", 3}}, "tls: record without a content type", 10},
      {"data inside a split ticket", false,
       {{kHandshake, std::string("\x04\x00\x00\x08\x00\x01", 6)}, {kApplicationData, "x"}},
       "tls: record of type 23 inside a handshake message", 10},
      {"ticket from a client", true,
       {{kHandshake, std::string("\x04\x00\x00\x02\x00\x00", 6)}},
       "tls: unexpected post-handshake message 4", 10},
      {"the peer's fatal alert", false, {{kAlert, "\x02\x28"}}, "tls: remote error: alert 40",
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair p = ConnectPlain(ca_, c.ours_server, TLS1_3_VERSION, false);
    auto suite = SuiteFor(0x1301);
    auto seal = Keys::New(*suite, SecretBytes(c.ours_server ? p.peer->client_secret
                                                            : p.peer->server_secret));
    auto open = Keys::New(*suite, SecretBytes(c.ours_server ? p.peer->server_secret
                                                            : p.peer->client_secret));
    ASSERT_TRUE(seal.has_value() && open.has_value());
    // First a record that is fine, then the forged ones.
    std::vector<Forged> records = {{kApplicationData, "fine"}};
    records.insert(records.end(), c.records.begin(), c.records.end());
    std::string wire;
    for (const Forged& f : records) {
      // Padding is sealed as data followed by zeros, with a zero "type" as the last of them.
      std::string text = f.data;
      uint8_t type = f.type;
      if (f.padding > 0) {
        if (type != 0) text += static_cast<char>(type);
        text.append(f.padding - (type != 0 ? 1 : 0), '\0');
        type = 0;
      }
      std::string rec(SealedSize(text.size()), '\0');
      ASSERT_FALSE(seal->Seal(type, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              reinterpret_cast<uint8_t*>(rec.data())));
      if (f.flip) rec[7] ^= 1;
      wire += rec;
    }
    std::thread sender([&] {
      p.peer->Send(wire);
      ::shutdown(p.peer->fd(), SHUT_WR);
    });
    std::string got;
    Error err = ReadToEnd(*p.ours, got);
    sender.join();
    EXPECT_TRUE(got == "fine") << "read " << got.size() << " bytes";
    EXPECT_EQ(err.Message(), c.error);
    Error werr = p.ours->Write("after");
    EXPECT_TRUE(werr);
    if (werr) EXPECT_EQ(werr.Message(), c.error);

    // What goes back on Close: the one alert, sealed under our keys.
    (void)p.ours->Close();
    std::string back;
    char buf[4096];
    for (ssize_t n; (n = ::read(p.peer->fd(), buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
    if (c.alert < 0) {
      EXPECT_EQ(back.size(), 0u);
      continue;
    }
    if (back.size() != SealedSize(2)) {
      ADD_FAILURE() << "sent back " << back.size() << " bytes";
      continue;
    }
    uint8_t alert[3];
    auto opened = open->Open(ByteSpan(reinterpret_cast<const uint8_t*>(back.data()), back.size()), alert);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(opened->type, kAlert);
    EXPECT_EQ(alert[0], 2);  // fatal
    EXPECT_EQ(alert[1], c.alert);
  }
}

// The bytes the heap holds now (the sanitizers' count where one runs).
size_t HeapInUse() {
#if HEAP_FROM_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// After a burst, a connection that has gone quiet holds its buffers' first sizes again: the
// reader's input buffer grew while the burst came, the writer's sealed records and those the
// socket refused were as large as the burst.
TEST_F(TLSTest, QuietConnectionLetsGoOfABurstsBuffers) {
  std::shared_ptr<TLSConn> c, s;
  Handshakes h = Handshake(ClientConfig(), ServerConfig(), false, &c, &s);
  ASSERT_FALSE(h.client) << h.client.Message();
  ASSERT_FALSE(h.server) << h.server.Message();
  std::string burst(4 << 20, 'b'), got(burst.size(), '\0');
  auto exchange = [&] {
    uint8_t buf[4];
    ASSERT_FALSE(s->Write("ping"));
    ASSERT_FALSE(ReadFull(*c, buf));
    ASSERT_FALSE(c->Write("pong"));
    ASSERT_FALSE(ReadFull(*s, buf));
  };
  exchange();
  // The socket must refuse part of the burst. Left to its own tuning it takes close to 4 MiB,
  // more or less as its bytes happen to be packed, so its buffers are set well below the burst.
  for (auto [conn, option] : {std::pair{s, SO_SNDBUF}, std::pair{c, SO_RCVBUF}}) {
    auto* tcp = dynamic_cast<TCPConn*>(conn->NetConn().get());
    ASSERT_NE(tcp, nullptr);
    const int bytes = 64 * 1024;
    ASSERT_EQ(::setsockopt(tcp->Fd(), SOL_SOCKET, option, &bytes, sizeof bytes), 0);
  }
  const size_t before = HeapInUse();

  auto kept = s->WriteNoWait(std::span(reinterpret_cast<const uint8_t*>(burst.data()), burst.size()));
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_TRUE(*kept);
  // The reader starts once the socket is full, so that its reads fill its buffer and grow it.
  std::thread reader([&] {
    EXPECT_FALSE(ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  });
  EXPECT_FALSE(s->Write(std::span<const uint8_t>()));
  reader.join();
  EXPECT_TRUE(got == burst);
  // The reader's next read finds nothing there.
  ASSERT_FALSE(c->SetReadDeadline(Time::FromSystem(std::chrono::system_clock::now())));
  uint8_t b[1];
  EXPECT_TRUE(Is(c->Read(b).error(), ErrDeadlineExceeded));
  ASSERT_FALSE(c->SetReadDeadline(Time()));
  exchange();
  const size_t after = HeapInUse();
  EXPECT_LT(after, before + 256 * 1024) << "grew from " << before << " to " << after;

  // The same after a write large enough to be sealed by two threads.
  std::thread bigReader([&] {
    EXPECT_FALSE(ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  });
  ASSERT_FALSE(s->Write(burst));
  bigReader.join();
  EXPECT_TRUE(got == burst);
  ASSERT_FALSE(c->SetReadDeadline(Time::FromSystem(std::chrono::system_clock::now())));
  EXPECT_TRUE(Is(c->Read(b).error(), ErrDeadlineExceeded));
  ASSERT_FALSE(c->SetReadDeadline(Time()));
  // (No write follows on s, which would let go of what the last one kept anyway.)
  const size_t afterBig = HeapInUse();
  EXPECT_LT(afterBig, before + 256 * 1024) << "grew from " << before << " to " << afterBig;
}

// The connection below a TLS connection, keeping what each write carried; armed, its next
// write passes on only its first bytes and fails as a passed deadline would.
class RecordingConn : public Conn {
 public:
  explicit RecordingConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  using Conn::Write;
  Error Write(std::span<const uint8_t> data) override {
    std::optional<size_t> cut;
    {
      std::lock_guard lock(mu_);
      cut = std::exchange(cut_, std::nullopt);
      if (cut) data = data.first(std::min(*cut, data.size()));
      writes_.emplace_back(data.begin(), data.end());
    }
    if (!cut) return c_->Write(data);
    if (Error err = c_->Write(data)) return err;
    return NewTimeoutError();
  }
  void CutNextWrite(size_t pass) {
    std::lock_guard lock(mu_);
    cut_ = pass;
  }
  Error Close() override { return c_->Close(); }
  const Addr& LocalAddr() const override { return c_->LocalAddr(); }
  const Addr& RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(Time t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return c_->SetWriteDeadline(t); }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(writes_, {});
  }

 private:
  std::shared_ptr<Conn> c_;
  std::mutex mu_;
  std::vector<std::string> writes_;
  std::optional<size_t> cut_;
};

// A handshaken pair over TCP whose client writes through a RecordingConn, emptied of the
// handshake's writes.
struct RecordedPair {
  std::shared_ptr<RecordingConn> below;
  std::shared_ptr<TLSConn> client, server;
};

void HandshakeRecorded(const TLSConfig& client, const TLSConfig& server, RecordedPair& p) {
  auto [a, b] = TCPPair();
  p.below = std::make_shared<RecordingConn>(a);
  p.client = *TLSClient(p.below, client);
  p.server = *TLSServer(b, server);
  Error server_hs;
  std::thread hs([&] { server_hs = p.server->Handshake(Background()); });
  Error client_hs = p.client->Handshake(Background());
  hs.join();
  ASSERT_FALSE(client_hs) << client_hs.Message();
  ASSERT_FALSE(server_hs) << server_hs.Message();
  p.below->Take();
}

// The sizes of the data of the records in one write of ours (our records carry no padding).
std::vector<size_t> RecordSizes(const std::string& w) {
  std::vector<size_t> sizes;
  for (size_t off = 0; off + tlsrecord::kHeaderSize <= w.size();) {
    const size_t len = size_t{static_cast<uint8_t>(w[off + 3])} << 8 | static_cast<uint8_t>(w[off + 4]);
    sizes.push_back(len - 1 - AeadInPlace::kTagSize);
    off += tlsrecord::kHeaderSize + len;
  }
  return sizes;
}

// A gathered write seals each part from a record boundary on and sends the records of all parts
// in one write below, up to the buffer a connection keeps between writes; a plain write of a
// little more than a whole number of records goes out in one write too.
TEST_F(TLSTest, GatheredPartsStartRecordsAndLeaveTogether) {
  RecordedPair p;
  ASSERT_NO_FATAL_FAILURE(HandshakeRecorded(ClientConfig(), ServerConfig(), p));
  std::shared_ptr<RecordingConn> below = p.below;
  std::shared_ptr<TLSConn> c = p.client, s = p.server;

  auto text = [](size_t n, char seed) {
    std::string t(n, '\0');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>(seed + i % 23);
    return t;
  };
  const std::vector<size_t> whole8(8, 16384);
  auto concat = [](std::vector<size_t> a, const std::vector<size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool gathered;
    size_t writes;
    std::vector<size_t> records;  // of each write
  };
  const std::vector<Case> cases = {
      {"a frame's header apart from its payload, then a small frame",
       {text(12, 'h'), text(128 * 1024, 'p'), text(12, 'H'), text(100, 's')},
       true, 1, concat(concat({12}, whole8), {12, 100})},
      {"a write a few bytes over a whole number of records", {text(128 * 1024 + 12, 'w')}, false, 1,
       concat(whole8, {12})},
      {"more than the connection keeps between writes", {text(300 * 1024, 'x'), text(300 * 1024, 'y')},
       true, 2, concat(std::vector<size_t>(18, 16384), {12288})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string want;
    std::vector<std::span<const uint8_t>> spans;
    for (const std::string& part : tc.parts) {
      want += part;
      spans.emplace_back(reinterpret_cast<const uint8_t*>(part.data()), part.size());
    }
    std::string got(want.size(), '\0');
    std::thread reader([&] {
      EXPECT_FALSE(ReadFull(*s, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    });
    if (tc.gathered) {
      EXPECT_FALSE(c->WriteGathered(spans));
    } else {
      EXPECT_FALSE(c->Write(want));
    }
    reader.join();
    EXPECT_TRUE(got == want);
    std::vector<std::string> writes = below->Take();
    ASSERT_EQ(writes.size(), tc.writes);
    // Each write carries whole records: of all parts, or (over the kept size) of one part each.
    for (const std::string& w : writes) EXPECT_EQ(RecordSizes(w), tc.records);
  }
}

// A write that fails may have put some of its records on the wire, sealed under the sequence
// numbers the next records would take: the connection sends nothing more. Later writes return
// the first error and Close sends no close_notify, whether the failed write was sealed on two
// threads, on one, or gathered; the peer reads the records that went whole, then the end.
TEST_F(TLSTest, FailedWriteEndsWriting) {
  const size_t record = tlsrecord::SealedSize(tlsrecord::kMaxPlaintext);
  struct Case {
    const char* name;
    size_t size;
    bool gathered;
  };
  const Case cases[] = {
      {"a write sealed on two threads", 1 << 20, false},
      {"a write sealed on one thread", 64 * 1024, false},
      {"a gathered write", 64 * 1024, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordedPair p;
    ASSERT_NO_FATAL_FAILURE(HandshakeRecorded(ClientConfig(), ServerConfig(), p));
    std::string data(tc.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 241);
    std::string got;
    Error end;
    std::thread reader([&] { end = ReadToEnd(*p.server, got); });

    // The first write below passes on two whole records, then fails.
    p.below->CutNextWrite(2 * record);
    const std::span<const uint8_t> half(reinterpret_cast<const uint8_t*>(data.data()), tc.size / 2);
    const std::span<const uint8_t> parts[] = {half,
                                              std::span(half.data() + half.size(), half.size())};
    Error first = tc.gathered ? p.client->WriteGathered(parts) : p.client->Write(data);
    EXPECT_TRUE(IsTimeout(first)) << first.Message();
    EXPECT_EQ(p.below->Take().size(), 1u);

    for (int i = 0; i < 2; ++i) {
      Error again = p.client->Write("seventeen bytes!!");
      EXPECT_TRUE(again && again.Message() == first.Message()) << again.Message();
    }
    Error closeWrite = p.client->CloseWrite();
    EXPECT_TRUE(closeWrite && closeWrite.Message() == first.Message()) << closeWrite.Message();
    EXPECT_FALSE(p.client->Close());
    EXPECT_TRUE(p.below->Take().empty()) << "sent after the failed write";

    reader.join();
    EXPECT_TRUE(got == data.substr(0, 2 * tlsrecord::kMaxPlaintext)) << "read " << got.size();
    EXPECT_TRUE(Is(end, ErrEOF)) << end.Message();
    EXPECT_FALSE(p.server->CloseNotifyReceived());
  }
}

// A reader that waits on the relay pool: bytes kept here, still enciphered or deciphered past
// the end of a read, are read at once (no byte from below would ever end the wait for them); a
// quiet connection's next record, or its end, wakes the waiter, and the next read has it.
TEST_F(TLSTest, AwaitReadableWaitsOnlyWhenNothingIsKept) {
  std::shared_ptr<TLSConn> c, s;
  Handshakes h = Handshake(ClientConfig(), ServerConfig(), false, &c, &s);
  ASSERT_FALSE(h.client) << h.client.Message();
  ASSERT_FALSE(h.server) << h.server.Message();
  auto bytes = [](std::string_view t) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  };
  auto read = [&](size_t n) {
    std::string b(n, '\0');
    auto r = s->Read(std::span(reinterpret_cast<uint8_t*>(b.data()), n));
    return r ? b.substr(0, *r) : "error: " + r.error().Message();
  };
  // Whether the reader may read on: at once, or once ready has run.
  auto readable = [&] {
    EXPECT_TRUE(s->WaitReadable(kSecond)) << "a wait on the thread";
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> readied = ready->get_future();
    return !s->AwaitReadable([ready] { ready->set_value(); }) ||
           readied.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };

  // Two records in one write: the second stays enciphered behind the read of the first.
  const std::span<const uint8_t> two[] = {bytes("hello"), bytes("world")};
  ASSERT_FALSE(c->WriteGathered(two));
  EXPECT_EQ(read(5), "hello");
  EXPECT_TRUE(readable()) << "a record kept enciphered";
  EXPECT_EQ(read(5), "world");
  // A record longer than the read: its rest stays deciphered.
  ASSERT_FALSE(c->Write(bytes("abcdefgh")));
  EXPECT_EQ(read(3), "abc");
  EXPECT_TRUE(readable()) << "a record's rest kept deciphered";
  EXPECT_EQ(read(16), "defgh");

  // Nothing kept: the wait holds no thread nor read buffers, and ends with the peer's next
  // record, then its end.
  for (bool last : {false, true}) {
    auto ready = std::make_shared<std::promise<void>>();
    std::future<void> readied = ready->get_future();
    EXPECT_FALSE(s->WaitReadable(kMillisecond)) << "a quiet connection";
    const size_t held = HeapInUse();
    ASSERT_TRUE(s->AwaitReadable([ready] { ready->set_value(); })) << "a quiet connection";
    if (!last) EXPECT_LT(HeapInUse() + 32 * 1024, held) << "the read buffers are kept";
    ASSERT_FALSE(last ? c->Close() : c->Write(bytes("later")));
    ASSERT_EQ(readied.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(read(16), last ? "error: EOF" : "later");
  }
}

// The traffic of the "Simple 1-RTT Handshake" in RFC 8448 (TLS_AES_128_GCM_SHA256): the key
// and IV made from published traffic secrets, and the server's published application data and
// close_notify records, sealed and opened, so that one mistake made on both ends of the record
// layer cannot pass the interoperation tests.
TEST(TLSRecordTrace, MatchesRFC8448SimpleHandshake) {
  using namespace tlsrecord;
  auto hex = [](std::string_view h) {
    std::string compact;
    for (char ch : h) if (ch != ' ') compact += ch;
    auto raw = DecodeHex(compact);
    EXPECT_TRUE(raw.has_value()) << h;
    return raw.value_or(std::vector<uint8_t>{});
  };
  const Suite suite = *SuiteFor(0x1301);

  // Each secret's key and IV: a record sealed by Keys opens under them at sequence number 0.
  struct Derived {
    const char* secret;
    const char* key;
    const char* iv;
  };
  const Derived derived[] = {
      {"b3 ed db 12 6e 06 7f 35 a7 80 b3 ab f4 5e 2d 8f 3b 1a 95 07 38 f5 2e 96 00 74 6a 0e 27 a5 5a 21",
       "db fa a6 93 d1 76 2c 5b 66 6a f5 d9 50 25 8d 01", "5b d3 c7 1b 83 6e 0b 76 bb 73 26 5f"},
      {"b6 7b 7d 69 0c c1 6c 4e 75 e5 42 13 cb 2d 37 b4 e9 c9 12 bc de d9 10 5d 42 be fd 59 d3 91 ad 38",
       "3f ce 51 60 09 c2 17 27 d0 f2 e4 e8 6e e4 03 bc", "5d 31 3e b2 67 12 76 ee 13 00 0b 30"},
      {"a1 1a f9 f0 55 31 f8 56 ad 47 11 6b 45 a9 50 32 82 04 b4 f4 4b fb 6b 3a 4b 4f 1f 3f cb 63 16 43",
       "9f 02 28 3b 6c 9c 07 ef c2 6b b9 f2 ac 92 e3 56", "cf 78 2b 88 dd 83 54 9a ad f1 e9 84"},
  };
  for (const Derived& d : derived) {
    SCOPED_TRACE(d.secret);
    auto keys = Keys::New(suite, SecretBytes(hex(d.secret)));
    ASSERT_TRUE(keys.has_value());
    const uint8_t text[] = {'h', 'i'};
    std::vector<uint8_t> rec(SealedSize(sizeof text));
    ASSERT_FALSE(keys->Seal(kApplicationData, text, rec.data()));
    auto aead = AeadInPlace::New(AeadAlgorithm::kAes128Gcm, hex(d.key));
    ASSERT_TRUE(aead.has_value());
    std::vector<uint8_t> body(rec.begin() + kHeaderSize, rec.end() - AeadInPlace::kTagSize);
    EXPECT_FALSE(aead->Open(hex(d.iv), body,
                            ByteSpan(rec).subspan(rec.size() - AeadInPlace::kTagSize),
                            ByteSpan(rec).first(kHeaderSize)));
    EXPECT_EQ(body, (std::vector<uint8_t>{'h', 'i', kApplicationData}));
  }

  // The server's published records: its application data, which follows its session ticket
  // (sequence number 0), and its close_notify.
  std::vector<uint8_t> data(50);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> close_notify = {1, 0};
  struct Published {
    const char* secret;
    uint64_t seq;
    uint8_t type;
    const std::vector<uint8_t>& text;
    const char* record;
  };
  const char* server = derived[2].secret;
  const Published published[] = {
      {server, 1, kApplicationData, data,
       "17 03 03 00 43 2e 93 7e 11 ef 4a c7 40 e5 38 ad 36 00 5f c4 a4 69 32 fc 32 25 d0 5f 82 aa"
       "1b 36 e3 0e fa f9 7d 90 e6 df fc 60 2d cb 50 1a 59 a8 fc c4 9c 4b f2 e5 f0 a2 1c 00 47 c2"
       "ab f3 32 54 0d d0 32 e1 67 c2 95 5d"},
      {server, 2, kAlert, close_notify,
       "17 03 03 00 13 b5 8f d6 71 66 eb f5 99 d2 47 20 cf be 7e fa 7a 88 64 a9"},
  };
  for (const Published& p : published) {
    SCOPED_TRACE(p.record);
    auto sealer = Keys::New(suite, SecretBytes(hex(p.secret)));
    auto opener = Keys::New(suite, SecretBytes(hex(p.secret)));
    ASSERT_TRUE(sealer.has_value() && opener.has_value());
    const std::vector<uint8_t> want = hex(p.record);
    std::vector<uint8_t> rec(SealedSize(p.text.size())), out(p.text.size() + 1);
    for (uint64_t i = 0; i < p.seq; i++) {  // the records before it
      ASSERT_FALSE(sealer->Seal(kHandshake, p.text, rec.data()));
      ASSERT_TRUE(opener->Open(rec, out.data()).has_value());
    }
    ASSERT_FALSE(sealer->Seal(p.type, p.text, rec.data()));
    EXPECT_EQ(rec, want);
    auto opened = opener->Open(want, out.data());
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(opened->type, p.type);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + opened->size), p.text);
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

// Records sealed out of order on two lanes at sequence numbers given out up front are the
// records sealed one after another; and a record opens straight into a buffer that its data
// fills exactly, its content type (and any padding) set aside.
TEST_F(TLSTest, RecordKeysSealOnLanesAndOpenIntoExactBuffers) {
  using namespace tlsrecord;
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    SCOPED_TRACE(id);
    const Suite suite = *SuiteFor(id);
    const std::vector<uint8_t> secret(suite.sha384 ? 48 : 32, 9);
    auto inOrder = Keys::New(suite, SecretBytes(secret));
    auto onLanes = Keys::New(suite, SecretBytes(secret));
    auto opener = Keys::New(suite, SecretBytes(secret));
    ASSERT_TRUE(inOrder.has_value() && onLanes.has_value() && opener.has_value());
    std::vector<std::vector<uint8_t>> texts;
    for (size_t n : {kMaxPlaintext, size_t{1}, size_t{5000}, kMaxPlaintext, size_t{77}}) {
      std::vector<uint8_t> t(n);
      for (size_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(i * 7 + n);
      texts.push_back(std::move(t));
    }
    auto seal = [&](Keys& k) {
      std::vector<uint8_t> rec(SealedSize(texts[0].size()));
      EXPECT_FALSE(k.Seal(kApplicationData, texts[0], rec.data()));
      return rec;
    };
    (void)seal(*inOrder);  // both start past a first record
    (void)seal(*onLanes);
    (void)opener->Open(seal(*opener), std::vector<uint8_t>(kMaxInner).data());
    std::vector<std::vector<uint8_t>> want, got(texts.size());
    for (const auto& t : texts) {
      want.emplace_back(SealedSize(t.size()));
      ASSERT_FALSE(inOrder->Seal(kApplicationData, t, want.back().data()));
    }
    for (size_t i : {3, 0, 4, 2, 1}) {
      got[i].resize(SealedSize(texts[i].size()));
      ASSERT_FALSE(onLanes->SealAt(static_cast<int>(i % 2), onLanes->Seq() + i, kApplicationData,
                                   texts[i], got[i].data()));
    }
    EXPECT_EQ(got, want);
    onLanes->Skip(texts.size());
    EXPECT_EQ(seal(*onLanes), seal(*inOrder));

    // Each opens in order into a buffer of exactly its data's size.
    for (size_t i = 0; i < want.size(); ++i) {
      std::vector<uint8_t> out(texts[i].size());
      auto opened = opener->Open(want[i], std::span(out));
      ASSERT_TRUE(opened.has_value()) << i << ": " << opened.error().Message();
      EXPECT_EQ(opened->type, kApplicationData);
      EXPECT_EQ(opened->size, texts[i].size());
      EXPECT_EQ(out, texts[i]);
    }
    // A padded record (its content type then a zero) and one with no content type at all, into a
    // buffer one byte short of their inner plaintext.
    auto sealer = Keys::New(suite, SecretBytes(secret));
    auto reader = Keys::New(suite, SecretBytes(secret));
    ASSERT_TRUE(sealer.has_value() && reader.has_value());
    const std::vector<uint8_t> padded = {'a', 'b', 'c', kHandshake}, empty = {0, 0};
    for (const auto& [inner, type, size] :
         {std::tuple{padded, kHandshake, size_t{3}}, std::tuple{empty, uint8_t{0}, size_t{0}}}) {
      std::vector<uint8_t> rec(SealedSize(inner.size()));
      ASSERT_FALSE(sealer->Seal(0, inner, rec.data()));  // 0: the byte after inner is padding
      std::vector<uint8_t> out(inner.size());
      auto opened = reader->Open(rec, std::span(out));
      if (type == 0) {
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(Is(opened.error(), ErrNoContentType)) << opened.error().Message();
        continue;
      }
      ASSERT_TRUE(opened.has_value()) << opened.error().Message();
      EXPECT_EQ(opened->type, type);
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + opened->size),
                std::vector<uint8_t>(inner.begin(), inner.begin() + size));
    }
    // A changed byte is refused the same way.
    std::vector<uint8_t> rec(SealedSize(5));
    ASSERT_FALSE(sealer->Seal(kApplicationData, std::vector<uint8_t>(5, 1), rec.data()));
    rec[kHeaderSize + 2] ^= 4;
    std::vector<uint8_t> out(5);
    auto refused = reader->Open(rec, std::span(out));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(Is(refused.error(), ErrBadRecordMAC));
  }
}

}  // namespace
}  // namespace base::net
