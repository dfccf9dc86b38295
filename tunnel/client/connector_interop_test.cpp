// The connector over WebSocket against the Go WebSocket peer: with the multiplexer, its streams
// echoed inside one WebSocket stream while the peer pings, and without it, each connection a
// WebSocket stream of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/net/addr.h"
#include "base/sync.h"
#include "tunnel/client/connector.h"
#include "tunnel/transport/yamux/go_peer_testing.h"

namespace tunnel::client {
namespace {

using Bytes = std::vector<uint8_t>;
using transport::yamux::peer::GoPeer;
using transport::yamux::peer::Pattern;
using transport::yamux::peer::Sha;
namespace v1 = config::v1;

// Starts the peer and a connector of protocol "websocket", TLS off, toward it.
std::pair<std::unique_ptr<GoPeer>, std::shared_ptr<Connector>> Start(std::vector<std::string> args, bool mux) {
  auto p = GoPeer::Start(args, "wspeer");
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return {};
  auto listening = (*p)->Wait("listening");
  EXPECT_TRUE(listening.has_value());
  if (!listening) return {};
  auto split = base::net::SplitHostPort(listening->Get("addr"));
  auto cfg = std::make_shared<v1::ClientCommonConfig>();
  cfg->ServerAddr = split->first;
  cfg->ServerPort = std::stoi(split->second);
  cfg->Transport.Protocol = "websocket";
  cfg->Transport.TLS.Enable = false;
  cfg->Transport.TCPMux = mux;
  base::env::MapEnv env;  // no http_proxy
  EXPECT_FALSE(cfg->Complete(env));
  auto connector = NewConnector(base::Background(), cfg);
  base::Error err = connector->Open();
  EXPECT_FALSE(err) << err.Message();
  return {std::move(*p), connector};
}

// Sends data in pieces, each after the echo of the one before, so that little is in flight and
// the peer's pings never queue behind megabytes of echo; then half-closes and reads to the end.
base::Error LockstepEcho(base::net::Conn& s, const Bytes& data, size_t piece) {
  Bytes echo(piece);
  for (size_t off = 0; off < data.size(); off += piece) {
    auto part = std::span<const uint8_t>(data).subspan(off, std::min(piece, data.size() - off));
    if (base::Error err = s.Write(part); err) return err;
    if (base::Error err = base::net::ReadFull(s, std::span<uint8_t>(echo).first(part.size())); err) return err;
    if (!std::equal(part.begin(), part.end(), echo.begin())) return base::NewError("the echo differs");
  }
  return {};
}

// The peer's hashes of its streams, sorted, next to ours.
void ExpectHashes(GoPeer& p, const std::vector<Bytes>& sent) {
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_TRUE(p.Wait("stream").has_value());
  std::vector<std::string> theirs, ours;
  for (const auto& e : p.Events("stream")) theirs.push_back(e.Get("sha256"));
  for (const auto& d : sent) ours.push_back(Sha(d));
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(theirs, ours);
}

void ExpectCleanExit(GoPeer& p) {
  EXPECT_EQ(p.Stop(), 0);
  std::string all;
  for (const auto& e : p.Events()) all += e.line + "\n";
  EXPECT_TRUE(p.Events("protocol_error").empty()) << all;
}

TEST(ConnectorInteropTest, WebSocketWithMultiplexerAgainstPings) {
  auto [peer, connector] = Start({"-mux", "-ping", "200ms"}, true);
  ASSERT_TRUE(peer && connector);
  constexpr int kStreams = 4;
  std::vector<Bytes> sent;
  std::mutex mu;
  base::WaitGroup wg;
  for (int i = 0; i < kStreams; ++i) {
    wg.Go("stream", [&, i] {
      auto st = connector->Connect();
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      Bytes data = Pattern((8 << 20) / kStreams, i);
      base::Error err = LockstepEcho(**st, data, 64 << 10);
      if (!err) err = (*st)->CloseWrite();
      if (!err) {
        auto rest = base::net::ReadAll(**st);
        if (!rest) err = rest.error();
      }
      EXPECT_FALSE(err) << err.Message();
      (void)(*st)->Close();
      std::lock_guard lock(mu);
      sent.push_back(std::move(data));
    });
  }
  wg.Wait();
  if (!HasFailure()) ExpectHashes(*peer, sent);
  EXPECT_FALSE(connector->Close());
  ExpectCleanExit(*peer);
}

TEST(ConnectorInteropTest, WebSocketWithoutMultiplexerAgainstReframedEcho) {
  auto [peer, connector] = Start({"-echo-chunk", "1000"}, false);
  ASSERT_TRUE(peer && connector);
  // Each Connect is a WebSocket connection of its own.
  std::vector<Bytes> sent;
  for (int i = 0; i < 2; ++i) {
    auto conn = connector->Connect();
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    Bytes data = Pattern(1 << 20, 10 + i);
    base::Error err = LockstepEcho(**conn, data, 256 << 10);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE((*conn)->Close());
    sent.push_back(std::move(data));
  }
  ExpectHashes(*peer, sent);
  EXPECT_FALSE(connector->Close());
  ExpectCleanExit(*peer);
}

}  // namespace
}  // namespace tunnel::client
