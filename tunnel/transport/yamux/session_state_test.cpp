#include "tunnel/transport/yamux/session_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tunnel::transport::yamux {
namespace {

using base::kSecond;
using Bytes = std::vector<uint8_t>;

Bytes FrameBytes(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, size_t payload = 0) {
  Bytes b(kHeaderSize + payload, 'x');
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, b.data());
  return b;
}

// What the core sent since the last call.
std::vector<Header> Sent(SessionState& core) { return std::exchange(core.sent, {}); }

bool Logged(const SessionState& core, const std::string& line) {
  return std::find(core.logged.begin(), core.logged.end(), line) != core.logged.end();
}

Config NoKeepAlive() {
  Config cfg;
  cfg.EnableKeepAlive = false;
  return cfg;
}

// The receive window: bytes count against it when they arrive, are credited back only once half
// of it is free again, and a frame beyond it ends the session with a protocol-error go-away. The
// send window stops at its cap, whether the peer raises it or a write gives back what it took.
TEST(SessionStateTest, Windows) {
  SessionState core(NoKeepAlive(), false);
  // The SYN and a first data frame arrive cut into single bytes.
  Bytes in = FrameBytes(kTypeWindowUpdate, kFlagSYN, 1, 0);
  Bytes data = FrameBytes(kTypeData, 0, 1, 100, 100);
  in.insert(in.end(), data.begin(), data.end());
  for (uint8_t b : in) ASSERT_TRUE(core.Receive(std::span<const uint8_t>(&b, 1)).ok());
  auto s = core.Accept();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->chunks.size(), 1u);
  EXPECT_EQ(s->chunks.front().size(), 100u);
  EXPECT_EQ(s->buffered, 100u);
  // Nothing to credit while everything in flight is still buffered.
  EXPECT_EQ(Sent(core), (std::vector<Header>{{0, kTypeWindowUpdate, kFlagACK, 1, 0}}));

  s->chunks.clear();
  core.Consumed(*s, 100);
  EXPECT_TRUE(Sent(core).empty());  // 100 bytes free: less than half the window
  const uint32_t rest = kInitialStreamWindow / 2 - 100;
  ASSERT_TRUE(core.Receive(FrameBytes(kTypeData, 0, 1, rest, rest)).ok());
  s->chunks.clear();
  core.Consumed(*s, rest);
  EXPECT_EQ(Sent(core),
            (std::vector<Header>{{0, kTypeWindowUpdate, 0, 1, kInitialStreamWindow / 2}}));
  EXPECT_EQ(s->recvWindow, kInitialStreamWindow);

  // A write takes from the send window; the peer raises it to the cap meanwhile, and the write
  // fails and gives back what it took.
  s->sendWindow -= 1000;
  ASSERT_TRUE(core.Receive(FrameBytes(kTypeWindowUpdate, 0, 1, UINT32_MAX)).ok());
  EXPECT_EQ(s->sendWindow, UINT32_MAX);
  s->AddToSendWindow(1000);
  EXPECT_EQ(s->sendWindow, UINT32_MAX);

  // One byte beyond the window.
  base::Error err = core.Receive(
      FrameBytes(kTypeData, 0, 1, kInitialStreamWindow + 1, kInitialStreamWindow + 1));
  EXPECT_TRUE(base::Is(err, ErrRecvWindowExceeded));
  EXPECT_TRUE(Logged(core, "[ERR] yamux: receive window exceeded (stream: 1, remain: 262144, "
                           "recv: 262145)"));
  EXPECT_EQ(Sent(core), (std::vector<Header>{{0, kTypeGoAway, 0, 0, kGoAwayProtoErr}}));
  EXPECT_TRUE(core.IsShutdown());
  EXPECT_TRUE(s->forgotten);
  EXPECT_EQ(core.NumStreams(), 0u);
}

// The keep-alive runs on the time it is given: a ping each interval after the previous answer,
// and the session ends when an answer is late by the write timeout.
TEST(SessionStateTest, KeepAliveOnTheGivenTime) {
  Config cfg;
  cfg.KeepAliveInterval = kSecond * 30;
  cfg.ConnectionWriteTimeout = kSecond * 10;
  SessionState core(cfg, true);
  const base::Duration t0 = kSecond * 100;
  core.timeNow = t0;
  core.Start();
  EXPECT_EQ(core.NextWake(), t0 + kSecond * 30);
  core.OnWake(t0 + kSecond * 29);
  EXPECT_TRUE(Sent(core).empty());
  core.OnWake(t0 + kSecond * 30);
  EXPECT_EQ(Sent(core), (std::vector<Header>{{0, kTypePing, kFlagSYN, 0, 0}}));
  EXPECT_EQ(core.NextWake(), t0 + kSecond * 40);

  // Answered 5 s later: the next ping is due an interval after the answer.
  core.timeNow = t0 + kSecond * 35;
  ASSERT_TRUE(core.Receive(FrameBytes(kTypePing, kFlagACK, 0, 0)).ok());
  EXPECT_EQ(core.NextWake(), t0 + kSecond * 65);
  // A late wake-up (the driver's timer fired after its time) sends one ping, timed from then.
  core.OnWake(t0 + kSecond * 70);
  EXPECT_EQ(Sent(core), (std::vector<Header>{{0, kTypePing, kFlagSYN, 0, 1}}));
  EXPECT_EQ(core.NextWake(), t0 + kSecond * 80);
  // An answer to a ping nobody sent changes nothing.
  ASSERT_TRUE(core.Receive(FrameBytes(kTypePing, kFlagACK, 0, 7)).ok());
  EXPECT_EQ(core.NextWake(), t0 + kSecond * 80);

  core.OnWake(t0 + kSecond * 80);
  EXPECT_TRUE(core.IsShutdown());
  EXPECT_TRUE(base::Is(core.Err(), ErrKeepAliveTimeout));
  EXPECT_TRUE(Logged(core, "[ERR] yamux: keepalive failed: i/o deadline reached"));
  EXPECT_EQ(core.NextWake(), std::nullopt);
}

// Go-away in both directions: after ours, streams the peer opens are refused with a reset while
// the session goes on; after the peer's, opening fails.
TEST(SessionStateTest, GoAway) {
  SessionState core(NoKeepAlive(), false);
  auto opened = core.Open();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)->id, 2u);
  Sent(core);
  ASSERT_TRUE(core.GoAway().ok());
  ASSERT_TRUE(core.Receive(FrameBytes(kTypeWindowUpdate, kFlagSYN, 1, 0)).ok());
  EXPECT_EQ(Sent(core), (std::vector<Header>{{0, kTypeGoAway, 0, 0, kGoAwayNormal},
                                             {0, kTypeWindowUpdate, kFlagRST, 1, 0}}));
  EXPECT_EQ(core.Accept(), nullptr);
  EXPECT_EQ(core.NumStreams(), 1u);

  ASSERT_TRUE(core.Receive(FrameBytes(kTypeGoAway, 0, 0, kGoAwayNormal)).ok());
  auto refused = core.Open();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrRemoteGoAway));
  EXPECT_FALSE(core.IsShutdown());
  // The open stream goes on: the peer's data still reaches it.
  ASSERT_TRUE(core.Receive(FrameBytes(kTypeData, kFlagACK, 2, 3, 3)).ok());
  EXPECT_EQ((*opened)->buffered, 3u);
  EXPECT_TRUE((*opened)->established);
}

}  // namespace
}  // namespace tunnel::transport::yamux
