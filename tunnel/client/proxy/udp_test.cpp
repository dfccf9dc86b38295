#include "tunnel/client/proxy/udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/net/socket.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "tunnel/msg/udp_packet_codec.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::client::proxy {
namespace {

using testsupport::Eventually;

// Two visitor connections of one SUDP proxy are served at once, each with its own sockets
// toward the local service; closing the proxy ends both.
TEST(SUDPProxyTest, ConcurrentConnectionsAndCloseWithBothLive) {
  auto lines = util::log::CaptureLines();
  auto echo = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(echo);
  base::Go("udp-echo", [s = *echo] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto got = s->ReadFrom(buf);
      if (!got) return;
      (void)s->WriteTo(std::span(buf.data(), got->first), got->second);
    }
  });
  auto cfg = std::make_shared<config::v1::SUDPProxyConfig>();
  cfg->Name = "game";
  cfg->Type = "sudp";
  cfg->LocalIP = "127.0.0.1";
  cfg->LocalPort = dynamic_cast<const base::net::UDPAddr&>((*echo)->LocalAddr()).AddrPort().Port();
  auto common = std::make_shared<config::v1::ClientCommonConfig>();
  common->Transport.WireProtocol = "v1";
  testsupport::FakeClock clock;
  RegisterBuiltinProxyFactories();
  auto p = NewProxy(base::Background(), cfg, common, nullptr, nullptr, nullptr, "", nullptr, clock);
  ASSERT_TRUE(std::dynamic_pointer_cast<SUDPProxy>(p));
  ASSERT_FALSE(p->Run());

  struct visitor {
    std::shared_ptr<base::net::Conn> server;
    std::shared_ptr<msg::ReadWriter> rw;
    msg::UDPAddr user;
  };
  std::vector<visitor> visitors;
  for (const char* user : {"10.0.0.1:1000", "10.0.0.2:2000"}) {
    auto [work, server] = base::net::Pipe();
    p->InWorkConn(work, msg::StartWorkConn{});
    auto rw = msg::NewUDPPacketReadWriter(*server, *server, "v1", "");
    ASSERT_TRUE(rw);
    visitors.push_back({server, *rw, *base::net::ParseAddrPort(user)});
  }
  for (auto& v : visitors) {
    std::string text = "from " + v.user.String();
    ASSERT_FALSE(v.rw->WriteMsg(msg::UDPPacket{.Content = std::vector<uint8_t>(text.begin(), text.end()),
                                               .RemoteAddr = v.user}));
  }
  for (auto& v : visitors) {
    msg::UDPPacket back;
    ASSERT_FALSE(v.rw->ReadMsgInto(back));
    EXPECT_EQ(std::string(back.Content.begin(), back.Content.end()), "from " + v.user.String());
    EXPECT_EQ(back.RemoteAddr, v.user);
  }

  p->Close();
  // Close returns once the heartbeats have ended: nothing sleeps on the clock any more.
  auto closedLines = [&] {
    std::string text = lines->Text();
    size_t n = 0;
    for (size_t at = text.find("[T] kivc sudp proxy is closed"); at != std::string::npos;
         at = text.find("[T] kivc sudp proxy is closed", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_GE(closedLines(), 2u) << lines->Text();
  EXPECT_EQ(clock.Sleepers(), 0u);
  for (auto& v : visitors) {
    (void)v.server->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 5));
    msg::UDPPacket more;
    base::Error err = v.rw->ReadMsgInto(more);
    EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
  }
  // A visitor connection that arrives after the close is closed and starts no task.
  auto [late, lateServer] = base::net::Pipe();
  p->InWorkConn(late, msg::StartWorkConn{});
  std::vector<uint8_t> buf(1);
  EXPECT_TRUE(base::Is(lateServer->Read(buf).error(), base::ErrEOF));
  p->Close();  // a second close does nothing
  EXPECT_EQ(clock.Sleepers(), 0u);
  (void)(*echo)->Close();
}

// Close ends the work connection's tasks before it returns, so that none of them wakes on the
// proxy's clock after the owner has gone; a connection that arrives after the close is not
// served.
TEST(UDPProxyTest, CloseWaitsForTheWorkConnectionTasks) {
  auto cfg = std::make_shared<config::v1::UDPProxyConfig>();
  cfg->Name = "dns";
  cfg->Type = "udp";
  cfg->LocalIP = "127.0.0.1";
  cfg->LocalPort = 9;
  auto common = std::make_shared<config::v1::ClientCommonConfig>();
  common->Transport.WireProtocol = "v1";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto lines = util::log::CaptureLines();
    auto clock = std::make_unique<testsupport::FakeClock>();
    RegisterBuiltinProxyFactories();
    auto p = NewProxy(base::Background(), cfg, common, nullptr, nullptr, nullptr, "", nullptr, *clock);
    ASSERT_TRUE(std::dynamic_pointer_cast<UDPProxy>(p));
    ASSERT_FALSE(p->Run());
    auto [work, server] = base::net::Pipe();
    p->InWorkConn(work, msg::StartWorkConn{});
    ASSERT_TRUE(Eventually([&] { return clock->Sleepers() == 1; }));
    p->Close();
    EXPECT_EQ(clock->Sleepers(), 0u);
    std::string text = lines->Text();
    EXPECT_NE(text.find("heartbeat goroutine for udp work connection closed"), std::string::npos) << text;
    EXPECT_NE(text.find("writer goroutine for udp work connection closed"), std::string::npos) << text;
    auto [late, lateServer] = base::net::Pipe();
    p->InWorkConn(late, msg::StartWorkConn{});
    std::vector<uint8_t> buf(1);
    EXPECT_TRUE(base::Is(lateServer->Read(buf).error(), base::ErrEOF));
    EXPECT_EQ(clock->Sleepers(), 0u);
    // The clock goes before the proxy, as a session's may: a task still on it would wake on
    // freed memory.
    clock.reset();
    p.reset();
  }
}

}  // namespace
}  // namespace tunnel::client::proxy
