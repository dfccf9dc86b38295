// Our WebSocket client, alone and carrying a yamux session, against the Go WebSocket peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/transport/websocket/websocket.h"
#include "tunnel/transport/yamux/go_peer_test.h"
#include "tunnel/transport/yamux/yamux.h"

namespace tunnel::transport::websocket {
namespace {

using Bytes = std::vector<uint8_t>;
using yamux::peer::GoPeer;

using yamux::peer::Pattern;
using yamux::peer::Sha;

// Starts the peer and opens our WebSocket client to it.
std::pair<std::unique_ptr<GoPeer>, std::shared_ptr<base::net::Conn>> Connect(std::vector<std::string> args) {
  auto p = GoPeer::Start(args, "wspeer");
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return {};
  auto listening = (*p)->Wait("listening");
  EXPECT_TRUE(listening.has_value());
  if (!listening) return {};
  const std::string addr = listening->Get("addr");
  auto tcp = base::net::Dial("tcp", addr);
  EXPECT_TRUE(tcp.has_value());
  if (!tcp) return {};
  auto ws = Client(base::Background(), *tcp, addr);
  EXPECT_TRUE(ws.has_value()) << ws.error().Message();
  if (!ws) return {};
  return {std::move(*p), *ws};
}

// Sends data in pieces, each after the echo of the one before, so that little is in flight and
// the peer's pings never queue behind megabytes of echo; then half-closes and reads to the end.
base::Error LockstepEcho(base::net::Conn& s, const Bytes& data) {
  constexpr size_t kPiece = 64 << 10;
  Bytes echo(kPiece);
  for (size_t off = 0; off < data.size(); off += kPiece) {
    auto piece = std::span<const uint8_t>(data).subspan(off, std::min(kPiece, data.size() - off));
    if (base::Error err = s.Write(piece); err) return err;
    if (base::Error err = base::net::ReadFull(s, std::span<uint8_t>(echo).first(piece.size())); err) return err;
    if (!std::equal(piece.begin(), piece.end(), echo.begin())) return base::NewError("the echo differs");
  }
  if (base::Error err = s.CloseWrite(); err) return err;
  auto rest = base::net::ReadAll(s);
  if (!rest) return rest.error();
  if (!rest->empty()) return base::NewError("more echo than was sent");
  return {};
}

void ExpectCleanExit(GoPeer& p) {
  EXPECT_EQ(p.Stop(), 0);
  auto errors = p.Events("protocol_error");
  std::string all;
  for (const auto& e : p.Events()) all += e.line + "\n";
  EXPECT_TRUE(errors.empty()) << all;
}

TEST(WebSocketInteropTest, YamuxOverWebSocketWithPings) {
  auto [peer, ws] = Connect({"-mux", "-ping", "200ms"});
  ASSERT_TRUE(peer && ws);
  yamux::Config cfg;
  cfg.MaxStreamWindowSize = 6 << 20;
  auto session = yamux::Client(ws, cfg);
  ASSERT_TRUE(session.has_value());
  constexpr int kStreams = 4;
  std::map<uint32_t, Bytes> sent;
  std::mutex mu;
  base::WaitGroup wg;
  for (int i = 0; i < kStreams; ++i) {
    wg.Go("stream", [&, i] {
      auto st = (*session)->OpenStream();
      ASSERT_TRUE(st.has_value());
      Bytes data = Pattern((8 << 20) / kStreams, i);
      base::Error err = LockstepEcho(**st, data);
      EXPECT_FALSE(err) << err.Message();
      (void)(*st)->Close();
      std::lock_guard lock(mu);
      sent[(*st)->StreamID()] = std::move(data);
    });
  }
  wg.Wait();
  if (HasFailure()) {
    (void)peer->Stop();
    for (const auto& e : peer->Events()) ADD_FAILURE() << e.line;
    return;
  }
  for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(peer->Wait("stream").has_value());
  std::map<std::string, std::string> hashes;
  for (auto& e : peer->Events("stream")) hashes[e.Get("stream")] = e.Get("sha256");
  for (const auto& [id, data] : sent) EXPECT_EQ(hashes[std::to_string(id)], Sha(data)) << "stream " << id;
  (void)(*session)->Close();
  ExpectCleanExit(*peer);
}

TEST(WebSocketInteropTest, PlainStreamAgainstReframedEcho) {
  auto [peer, ws] = Connect({"-echo-chunk", "1000"});
  ASSERT_TRUE(peer && ws);
  const Bytes data = Pattern(3 << 20, 7);
  base::Chan<base::Error> wrote(1);
  base::Go("write", [ws, &data, wrote] { wrote.Send(ws->Write(data)); });
  // The reader runs until the stream ends, so that Close meets the peer's close frame.
  auto echo = std::make_shared<Bytes>();
  base::Chan<bool> complete(1);
  base::Chan<base::Error> ended(1);
  base::Go("read", [ws, echo, want = data.size(), complete, ended] {
    uint8_t buf[16384];
    for (;;) {
      auto n = ws->Read(buf);
      if (!n) {
        ended.Send(n.error());
        return;
      }
      echo->insert(echo->end(), buf, buf + *n);
      if (echo->size() == want) complete.Send(true);
    }
  });
  ASSERT_TRUE(complete.RecvTimeout(base::kSecond * 60).has_value());
  ASSERT_FALSE(*wrote.Recv());
  EXPECT_TRUE(*echo == data);
  ASSERT_FALSE(ws->Close());
  (void)ended.Recv();
  auto line = peer->Wait("stream");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->Get("sha256"), Sha(data)) << line->line;
  ExpectCleanExit(*peer);
}

}  // namespace
}  // namespace tunnel::transport::websocket
