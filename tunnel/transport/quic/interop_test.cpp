// Our QUIC listener and dialer against the Go QUIC peers (quicclient, quicpeer).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"
#include "tunnel/transport/quic/quic.h"
#include "tunnel/transport/yamux/go_peer_testing.h"

namespace tunnel::transport::quic {
namespace {

using yamux::peer::GoPeer;
using yamux::peer::Pattern;
using yamux::peer::Sha;

base::Context waitCtx() { return base::WithTimeout(base::Background(), base::kSecond * 60).first; }

// Echoes (or, as a sink, only reads) every stream of every connection the listener accepts,
// and ends each stream after the peer's end.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<Listener> ln, bool sink = false) : ln_(std::move(ln)) {
    wg_.Go("quic-echo-accept", [this, sink] {
      while (auto c = ln_->Accept(base::Background())) {
        wg_.Go("quic-echo-conn", [this, sink, conn = *c] {
          while (auto s = conn->AcceptStream(base::Background())) {
            wg_.Go("quic-echo-stream", [sink, st = *s] {
              std::vector<uint8_t> buf(64 * 1024);
              while (auto n = st->Read(buf))
                if (!sink && st->Write(std::span<const uint8_t>(buf).first(*n))) break;
              (void)st->CloseWrite();
              (void)st->Close();
            });
          }
        });
      }
    });
  }
  ~EchoServer() {
    (void)ln_->Close();
    wg_.Wait();
  }

 private:
  std::shared_ptr<Listener> ln_;
  base::WaitGroup wg_;
};

// Our listener with a certificate for localhost, and the CA file the Go client trusts.
struct GoClientFixture {
  testsupport::TestCA ca;
  testsupport::TempDir dir;
  std::string ca_file = dir.WriteFile("ca.pem", ca.CertPEM());
  std::shared_ptr<Listener> ln;

  GoClientFixture() {
    const auto leaf = ca.Issue({"localhost", "127.0.0.1"});
    base::net::TLSConfig tls;
    tls.CertPEM = leaf.CertPEM;
    tls.KeyPEM = leaf.KeyPEM;
    auto pc = base::net::ListenUDP("udp", "127.0.0.1:0");
    EXPECT_TRUE(pc.has_value());
    auto l = Listen(*pc, tls, Config{});
    EXPECT_TRUE(l.has_value());
    ln = *l;
  }

  // Runs n clients at once with the extra flags; each must finish cleanly. Their time-out is a
  // guard against a hang, not a measure: a sanitized listener on a busy machine moves a few
  // megabits a second.
  void Run(int n, const std::vector<std::string>& flags) {
    std::vector<std::unique_ptr<GoPeer>> clients;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> args = {"-connect", ln->Addr().String(), "-cert", ca_file, "-timeout", "240s"};
      args.insert(args.end(), flags.begin(), flags.end());
      auto c = GoPeer::Start(args, "quicclient");
      ASSERT_TRUE(c.has_value()) << c.error().Message();
      clients.push_back(std::move(*c));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE("client " + std::to_string(i));
      auto result = clients[i]->Wait("result", base::kSecond * 250);
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->Get("ok"), "true") << result->line;
      EXPECT_EQ(result->Get("alpn"), "kiv") << result->line;
      EXPECT_EQ(clients[i]->Wait(base::kSecond * 10), 0);
    }
  }
};

// quic-go moves to a connection ID our listener issued right after the handshake: every
// connection, with all its streams, must go on being routed.
TEST(QuicInterop, GoClientsToOurListener) {
  GoClientFixture f;
  EchoServer echo(f.ln);
  f.Run(6, {"-streams", "4", "-bytes", "262144"});
}

// quic-go moves on to a fresh connection ID every 5,000 to 15,000 packets it sends; by the
// fourth move it uses one our listener issued in place of a retired one. 64 MiB per
// connection takes it that far.
TEST(QuicInterop, GoClientsMovingThroughReplacedIDs) {
  GoClientFixture f;
  EchoServer sink(f.ln, true);
  f.Run(2, {"-sink", "-streams", "4", "-bytes", "16777216"});
}

TEST(QuicInterop, OurDialerToGoServer) {
  testsupport::TempDir dir;
  const std::string cert = dir.Join("peer.pem");
  auto peer = GoPeer::Start({"-cert", cert}, "quicpeer");
  ASSERT_TRUE(peer.has_value()) << peer.error().Message();
  auto ready = (*peer)->Wait("listening", base::kSecond * 30);
  ASSERT_TRUE(ready.has_value());
  const std::string addr = ready->Get("addr");
  base::net::TLSConfig tls;
  tls.RootCAFile = cert;
  tls.ServerName = "localhost";

  auto conn = Dial(waitCtx(), addr, tls, Config{});
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  constexpr int kStreams = 4;
  constexpr size_t kBytes = 256 * 1024;
  std::vector<std::string> sums(kStreams);
  std::vector<std::vector<uint8_t>> echoed(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    auto s = (*conn)->OpenStream(waitCtx());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    readers.emplace_back([&, i, st = *s] {
      std::vector<uint8_t> buf(32 * 1024);
      while (auto n = st->Read(buf)) echoed[i].insert(echoed[i].end(), buf.begin(), buf.begin() + *n);
    });
    const auto data = Pattern(kBytes, i);
    sums[i] = Sha(data);
    EXPECT_FALSE((*s)->Write(data));
    EXPECT_FALSE((*s)->CloseWrite());
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(Sha(echoed[i]), sums[i]) << "stream " << i;
  EXPECT_FALSE((*conn)->CloseWithError(0, ""));
  for (int i = 0; i < kStreams; ++i) {
    auto ended = (*peer)->Wait("stream", base::kSecond * 10);
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(std::find(sums.begin(), sums.end(), ended->Get("sha256")), sums.end()) << ended->line;
  }
  EXPECT_EQ((*peer)->Stop(), 0);
  auto totals = (*peer)->Wait("totals", base::kSecond);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->Get("protocol_errors"), "0") << totals->line;

  // A protocol the server does not speak: its alert's meaning is in the error. (The peer
  // counts the refused handshake as a protocol error, so it runs apart.)
  auto other = GoPeer::Start({"-cert", dir.Join("other.pem")}, "quicpeer");
  ASSERT_TRUE(other.has_value());
  auto other_ready = (*other)->Wait("listening", base::kSecond * 30);
  ASSERT_TRUE(other_ready.has_value());
  tls.RootCAFile = dir.Join("other.pem");
  Config h3;
  h3.NextProtos = {"h3"};
  auto refused = Dial(waitCtx(), other_ready->Get("addr"), tls, h3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("transport error 0x178 \"\" (no application protocol)"),
            std::string::npos)
      << refused.error().Message();
  (void)(*other)->Stop();
}

}  // namespace
}  // namespace tunnel::transport::quic
