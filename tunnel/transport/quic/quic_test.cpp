/*
 * Runs the QUIC transport end to end over real UDP sockets on the loopback address, with a dialer
 * and a listener in one process. The shared fixture issues a certificate from a test CA and starts
 * a listener; each test then dials it, or a listener of its own, and checks streams, refusals,
 * limits or timeouts from both ends. Where the two ends have to act at the same time, the
 * accepting side runs in a thread that is joined before the connection is closed. Blocking calls
 * take a context with a deadline, so a broken handshake shows as a failed check and not as a hang.
 */
#include "tunnel/transport/quic/quic.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/test_ca.h"
#include "tunnel/transport/tls.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::transport::quic {
namespace {

constexpr base::Duration kWait = base::kSecond * 10;

// Each call starts a new ten-second deadline, so the steps of a test do not share one budget.
base::Context WaitCtx() { return base::WithTimeout(base::Background(), kWait).first; }

// Reads until n bytes have come or a read fails. The error is swallowed, so the caller sees a
// failure or an early end as a string shorter than n. It asks for no more than n bytes, which
// leaves the end of the stream for the caller's next Read to observe.
std::string ReadAll(base::net::Conn& c, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + got, n - got));
    if (!r) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

// Tests may replace ln and addr, but both must change together, because dials go to addr and the
// destructor closes whatever ln then holds.
struct QuicFixture {
  testsupport::TestCA ca;
  base::net::TLSConfig server_tls, client_tls;
  std::shared_ptr<Listener> ln;
  base::net::AddrPort addr;

  explicit QuicFixture(Config server_config = {}) {
    auto leaf = ca.Issue({"quic.test", "127.0.0.1"});
    server_tls.CertPEM = leaf.CertPEM;
    server_tls.KeyPEM = leaf.KeyPEM;
    client_tls.RootCAPEM = ca.CertPEM();
    // Dials go to an IP address and port, so the name to verify is set here; it must be one of the
    // names the leaf was issued for.
    client_tls.ServerName = "quic.test";
    auto pc = base::net::ListenUDP("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc.has_value());
    // Binding to port 0 lets the system pick a free port, so the real one has to be read back from
    // the socket.
    addr = dynamic_cast<const base::net::UDPAddr&>((*pc)->LocalAddr()).AddrPort();
    auto l = Listen(*pc, server_tls, server_config);
    EXPECT_TRUE(l.has_value());
    ln = *l;
  }
  ~QuicFixture() { (void)ln->Close(); }
};

TEST(QuicTest, StreamsBothWays) {
  QuicFixture f;
  // Declared outside the thread so that the accepted connection is held until the test returns,
  // not just until the lambda ends.
  std::shared_ptr<Connection> server;
  std::thread accept([&] {
    auto c = f.ln->Accept(WaitCtx());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    server = *c;
    auto s = server->AcceptStream(WaitCtx());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    // 200000 bytes exceed the largest UDP datagram (under 65536 bytes), so the data has to be
    // split over several packets and put together in order.
    const std::string got = ReadAll(**s, 200000);
    EXPECT_EQ(got.size(), 200000u);
    // Write and Close return an error that tests true on failure, so EXPECT_FALSE means success.
    // The reply is "pong:" plus the first four bytes received, nine bytes in all.
    EXPECT_FALSE((*s)->Write(std::string_view("pong:" + got.substr(0, 4))));
    EXPECT_FALSE((*s)->Close());
  });
  auto conn = Dial(WaitCtx(), f.addr.String(), f.client_tls, Config{});
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto s = (*conn)->OpenStream(WaitCtx());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::string big(200000, 'a');
  big.replace(0, 4, "ping");
  ASSERT_FALSE((*s)->Write(std::string_view(big)));
  EXPECT_EQ(ReadAll(**s, 9), "pong:ping");
  std::array<uint8_t, 1> one;
  // The nine reply bytes are already consumed, so this read can only meet the FIN from the
  // server's Close, which must appear as EOF.
  auto end = (*s)->Read(one);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF)) << end.error().Message();
  accept.join();
  EXPECT_FALSE((*conn)->CloseWithError(0, ""));
}

TEST(QuicTest, RefusedHandshakes) {
  QuicFixture f;
  struct Case {
    std::string name;
    // Edits this case's own copies of the TLS and QUIC settings, so one case's fault does not
    // carry over to the next.
    std::function<void(base::net::TLSConfig&, Config&)> change;
    std::string want;  // in the error
  };
  // The first two cases fail in the client's own certificate check, so the error names the TLS
  // alert directly. The third fails in the listener and comes back as a transport error, where
  // QUIC carries a TLS alert as 0x100 plus its number: 120 is 0x78, giving 0x178.
  const Case cases[] = {
      {"untrusted certificate", [](base::net::TLSConfig& t, Config&) {
         testsupport::TestCA other;
         t.RootCAPEM = other.CertPEM();
       }, "TLS alert 42"},
      {"wrong name", [](base::net::TLSConfig& t, Config&) { t.ServerName = "other.test"; }, "TLS alert 42"},
      {"other ALPN", [](base::net::TLSConfig&, Config& c) { c.NextProtos = {"h3"}; },
       // no_application_protocol (120) from the listener
       "transport error 0x178 \"\" (no application protocol)"},
  };
  // Capturing has to start before the first dial, or the listener's early lines would be missed.
  auto lines = util::log::CaptureLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::net::TLSConfig tls = f.client_tls;
    Config config;
    config.MaxIdleTimeout = base::kSecond * 3;
    c.change(tls, config);
    auto conn = Dial(WaitCtx(), f.addr.String(), tls, config);
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
  }
  // The listener tells of each refusal once, at debug level (its task may log a little after
  // the dialer has its answer).
  const std::string refusal = "failed: quic: handshake: TLS alert 120 (no application protocol)";
  // Counts occurrences, resuming one character after each match, so overlapping ones count too:
  // "aa" occurs twice in "aaa".
  auto count = [](std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // The prefix stops before the port because each dial comes from a new socket with a port of its
  // own.
  const std::string_view handshake = "[D] quic listener: handshake with 127.0.0.1:";
  EXPECT_TRUE(lines->WaitUntil([&](std::string_view text) { return count(text, handshake) >= 3; },
                               std::chrono::seconds(5)));
  const std::string text = lines->Text();
  // The wait above accepts three or more; the exact count here catches a refusal that was logged
  // twice.
  EXPECT_EQ(count(text, handshake), 3u) << text;
  EXPECT_EQ(count(text, refusal), 1u) << text;
}

// The peer's stream limit makes OpenStream wait until a stream ends; dial and accept each run
// over a socket bound beforehand.
TEST(QuicTest, StreamLimitOverBoundSockets) {
  Config server_config;
  server_config.MaxIncomingStreams = 1;
  QuicFixture f(server_config);
  auto pc = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.has_value());
  // Holds the server's Close back until the client has seen its second OpenStream time out. With
  // room for one value, Send need not wait for the receiver.
  base::Chan<bool> waited(1);
  std::thread accept([&] {
    auto c = f.ln->Accept(WaitCtx());
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto s = (*c)->AcceptStream(WaitCtx());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(ReadAll(**s, 1), "1");
    (void)waited.RecvTimeout(kWait);
    EXPECT_FALSE((*s)->Close());
    auto s2 = (*c)->AcceptStream(WaitCtx());
    ASSERT_TRUE(s2.has_value());
    EXPECT_EQ(ReadAll(**s2, 1), "2");
    EXPECT_FALSE((*s2)->Close());
  });
  auto conn = DialPacketConn(WaitCtx(), *pc, f.addr, f.client_tls, Config{});
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(dynamic_cast<const base::net::UDPAddr&>((*conn)->LocalAddr()).AddrPort(),
            dynamic_cast<const base::net::UDPAddr&>((*pc)->LocalAddr()).AddrPort());
  auto s1 = (*conn)->OpenStream(WaitCtx());
  ASSERT_TRUE(s1.has_value());
  ASSERT_FALSE((*s1)->Write(std::string_view("1")));
  // The first stream is still open on both sides, so this wait can only run out; the error check
  // tells a timeout from any other failure.
  auto short_ctx = base::WithTimeout(base::Background(), base::kMillisecond * 200).first;
  auto blocked = (*conn)->OpenStream(short_ctx);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(base::Is(blocked.error(), base::ErrDeadlineExceeded)) << blocked.error().Message();
  waited.Send(true);
  // Ending the first stream both ways gives the credit back.
  std::array<uint8_t, 1> one;
  // This read waits for the server's FIN. It must come before Close, which stops reading.
  EXPECT_FALSE((*s1)->Read(one).has_value());
  EXPECT_FALSE((*s1)->Close());
  auto s2 = (*conn)->OpenStream(WaitCtx());
  ASSERT_TRUE(s2.has_value()) << s2.error().Message();
  ASSERT_FALSE((*s2)->Write(std::string_view("2")));
  accept.join();
  EXPECT_FALSE((*conn)->CloseWithError(0, ""));
}

// A listener with client roots takes a certificate that chains to them and refuses a client
// without one or with another CA's.
TEST(QuicTest, ClientCertificates) {
  testsupport::TestCA client_ca, other_ca;
  struct Case {
    std::string name;
    const testsupport::TestCA* issuer;  // of the client's certificate; none when null
    bool accepted;
  };
  const Case cases[] = {
      {"a certificate of the client CA", &client_ca, true},
      {"no certificate", nullptr, false},
      {"another CA's certificate", &other_ca, false},
  };
  QuicFixture f;
  f.server_tls.ClientCAPEM = client_ca.CertPEM();
  (void)f.ln->Close();
  // The fixture's listener was started without client roots, so another is started on a new
  // socket, and addr is read again to follow its port.
  auto pc = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(pc.has_value());
  f.addr = dynamic_cast<const base::net::UDPAddr&>((*pc)->LocalAddr()).AddrPort();
  f.ln = *Listen(*pc, f.server_tls, Config{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::net::TLSConfig tls = f.client_tls;
    if (c.issuer != nullptr) {
      auto leaf = c.issuer->Issue({"client.test"});
      tls.CertPEM = leaf.CertPEM;
      tls.KeyPEM = leaf.KeyPEM;
    }
    auto conn = Dial(WaitCtx(), f.addr.String(), tls, Config{});
    if (c.accepted) {
      ASSERT_TRUE(conn.has_value()) << conn.error().Message();
      auto server = f.ln->Accept(WaitCtx());
      ASSERT_TRUE(server.has_value()) << server.error().Message();
      auto s = (*conn)->OpenStream(WaitCtx());
      ASSERT_TRUE(s.has_value());
      // A QUIC peer learns of a stream from its first frame, so something must be written before
      // AcceptStream can return it.
      ASSERT_FALSE((*s)->Write(std::string_view("x")));
      auto got = (*server)->AcceptStream(WaitCtx());
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(ReadAll(**got, 1), "x");
      EXPECT_FALSE((*conn)->CloseWithError(0, ""));
      continue;
    }
    // TLS 1.3 ends the client's handshake before the server has checked its certificate, so the
    // refusal may come after the dial.
    base::Error err;
    if (!conn) {
      err = conn.error();
    } else {
      // The listener opens no streams in this test, so this call serves to wait for the
      // connection's closing error.
      auto s = (*conn)->AcceptStream(WaitCtx());
      ASSERT_FALSE(s.has_value());
      err = s.error();
    }
    // TLS alerts arrive as codes 0x100 to 0x1ff, so "0x1" matches whichever alert the listener
    // chose.
    EXPECT_NE(err.Message().find("0x1"), std::string::npos) << err.Message();
    // A refused client must not reach Accept either; the accepted case has already taken its own
    // connection off the listener.
    auto none = f.ln->Accept(base::WithTimeout(base::Background(), base::kMillisecond * 100).first);
    EXPECT_FALSE(none.has_value());
  }
}

// Over a punched hole the accepting side presents a fresh self-signed certificate and the dialling
// side checks nothing, naming the peer by its address text.
TEST(QuicTest, SelfSignedOverPunchedSockets) {
  auto server_tls = NewServerTLSConfig("", "", "");
  ASSERT_TRUE(server_tls.has_value()) << server_tls.error().Message();
  auto spc = base::net::ListenUDP("udp", "127.0.0.1:0");
  auto cpc = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(spc && cpc);
  const auto saddr = dynamic_cast<const base::net::UDPAddr&>((*spc)->LocalAddr()).AddrPort();
  auto ln = Listen(*spc, *server_tls, Config{});
  ASSERT_TRUE(ln.has_value());
  auto client_tls = NewClientTLSConfig("", "", "", saddr.String());
  ASSERT_TRUE(client_tls.has_value());
  auto conn = DialPacketConn(WaitCtx(), *cpc, saddr, *client_tls, Config{});
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto server = (*ln)->Accept(WaitCtx());
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  EXPECT_EQ((*server)->RemoteAddr().String(), (*cpc)->LocalAddr().String());
  // Here the accepting side opens the stream, the reverse of the other tests.
  auto s = (*server)->OpenStream(WaitCtx());
  ASSERT_TRUE(s.has_value());
  ASSERT_FALSE((*s)->Write(std::string_view("hi")));
  auto got = (*conn)->AcceptStream(WaitCtx());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(ReadAll(**got, 2), "hi");
  EXPECT_FALSE((*conn)->CloseWithError(0, ""));
  (void)(*ln)->Close();
}

// Without keep-alive a silent connection ends at the idle timeout; with it, it lives on.
TEST(QuicTest, IdleTimeoutAndKeepAlive) {
  Config short_idle;
  short_idle.MaxIdleTimeout = base::kMillisecond * 600;
  QuicFixture f(short_idle);
  Config quiet = short_idle;
  Config chatty = short_idle;
  // 150 ms fits four times into the 600 ms idle timeout, so one late PING does not end the
  // connection.
  chatty.KeepAlivePeriod = base::kMillisecond * 150;
  // Taken before the dials, so the measured span includes the whole idle period and the lower
  // bound below holds however long the handshakes take.
  const base::Duration start = base::RealClock().Steady();
  auto idle = Dial(WaitCtx(), f.addr.String(), f.client_tls, quiet);
  auto alive = Dial(WaitCtx(), f.addr.String(), f.client_tls, chatty);
  ASSERT_TRUE(idle && alive);
  // The idle timeout is never shorter than three probe timeouts, which a loaded machine stretches:
  // wait for the silent connection to end rather than for a fixed time.
  auto dead = (*idle)->AcceptStream(base::WithTimeout(base::Background(), base::kSecond * 30).first);
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().Message(), "quic: idle timeout");
  EXPECT_GE(base::RealClock().Steady() - start, short_idle.MaxIdleTimeout);
  // The chatty one has been as quiet for as long, and lives on.
  auto s = (*alive)->OpenStream(WaitCtx());
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_FALSE((*alive)->CloseWithError(0, ""));
}

}  // namespace
}  // namespace tunnel::transport::quic
