#include "tunnel/proto/udp/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net/socket.h"
#include "testsupport/fake_clock.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::proto::udp {
namespace {

using base::net::AddrPort;
using base::net::IP;

constexpr base::Duration kWait = base::kSecond * 5;

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

AddrPort LocalAddr(const base::net::PacketConn& c) {
  return dynamic_cast<const base::net::UDPAddr&>(c.LocalAddr()).AddrPort();
}

// A UDP origin on loopback that reports each datagram it gets and answers with `reply(datagram)`.
struct EchoOrigin {
  std::shared_ptr<base::net::UDPConn> conn;
  base::Chan<std::string> got{64};

  explicit EchoOrigin(std::function<std::string(const std::string&)> reply) {
    auto c = base::net::ListenUDP("udp", "127.0.0.1:0");
    EXPECT_TRUE(c.has_value());
    conn = *c;
    base::Go("echo origin", [conn = conn, got = got, reply = std::move(reply)] {
      std::vector<uint8_t> buf(4096);
      while (auto r = conn->ReadFrom(buf)) {
        std::string d(reinterpret_cast<const char*>(buf.data()), r->first);
        got.TrySend(d);
        const std::string answer = reply(d);
        (void)conn->WriteTo(Bytes(answer), r->second);
      }
    });
  }
  ~EchoOrigin() { (void)conn->Close(); }
  AddrPort Addr() const { return LocalAddr(*conn); }
};

const AddrPort kUserA(IP::From4({203, 0, 113, 7}), 4000);
const AddrPort kUserB(IP::From4({203, 0, 113, 8}), 4001);
const AddrPort kUserC(IP::From4({203, 0, 113, 9}), 4002);

TEST(ForwarderTest, ProxyHeaderOnEachNewSocketAndIdleClose) {
  EchoOrigin origin([](const std::string& d) { return d.substr(d.size() - 5) + std::string(1995, 'x'); });
  // The forwarder's sockets outlive the test until they idle out, so its clock does too.
  static testsupport::FakeClock clock;
  base::Chan<msg::UDPPacket> from_server(16);
  base::Chan<msg::Message> to_server(16);
  Forwarder(origin.Addr(), from_server, to_server, 1500, "v2", {.clock = &clock});

  const std::string header_start("\r\n\r\n\0\r\nQUIT\n", 12);
  auto send = [&](std::string_view payload) {
    ASSERT_TRUE(from_server.Send(NewUDPPacket(Bytes(payload), std::nullopt, kUserA)));
  };
  send("first");
  auto first = origin.got.RecvTimeout(kWait);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->substr(0, 12), header_start);
  EXPECT_EQ(first->substr(first->size() - 5), "first");
  // The origin's 2000-byte answer comes back cut to the buffer, as a packet for the user.
  auto answer = to_server.RecvTimeout(kWait);
  ASSERT_TRUE(answer.has_value());
  const auto& packet = std::get<msg::UDPPacket>(*answer);
  EXPECT_EQ(packet.RemoteAddr, kUserA);
  EXPECT_FALSE(packet.LocalAddr.has_value());
  ASSERT_EQ(packet.Content.size(), 1500u);
  EXPECT_EQ(Str(packet.Content).substr(0, 6), "firstx");

  send("again");
  auto second = origin.got.RecvTimeout(kWait);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "again");
  ASSERT_TRUE(to_server.RecvTimeout(kWait).has_value());

  // Thirty seconds of silence close the socket; the next datagram opens one with a header.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(kSocketIdleTimeout);
  std::optional<std::string> reopened;
  for (int i = 0; i < 50 && !reopened; ++i) {
    send("later");
    if (auto d = origin.got.RecvTimeout(base::kMillisecond * 100)) reopened = *d;
  }
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->substr(0, 12), header_start);
  from_server.Close();
  clock.Advance(kSocketIdleTimeout);
}

TEST(ForwarderTest, SocketCapDropsNewAddressesOnce) {
  auto lines = util::log::CaptureLines();
  EchoOrigin origin([](const std::string& d) { return d; });
  base::Chan<msg::UDPPacket> from_server(16);
  base::Chan<msg::Message> to_server(16);
  Forwarder(origin.Addr(), from_server, to_server, 1500, "", {.max_sockets = 2});
  for (const auto& [who, text] : std::vector<std::pair<AddrPort, std::string>>{
           {kUserA, "a"}, {kUserB, "b"}, {kUserC, "c1"}, {kUserC, "c2"}, {kUserA, "a2"}}) {
    ASSERT_TRUE(from_server.Send(NewUDPPacket(Bytes(text), std::nullopt, who)));
  }
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto d = origin.got.RecvTimeout(kWait);
    ASSERT_TRUE(d.has_value());
    got.push_back(*d);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "a2"}));
  size_t warns = 0;
  for (size_t pos = 0; (pos = lines->Text().find("[W] udp forwarder", pos)) != std::string::npos;
       ++pos)
    ++warns;
  EXPECT_EQ(warns, 1u);
  from_server.Close();
}

TEST(ForwardUserConnTest, BothWaysUntilClosed) {
  auto local = base::net::ListenUDP("udp", "127.0.0.1:0");
  auto user = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(local && user);
  base::Chan<msg::UDPPacket> from_server(16);
  base::Chan<msg::UDPPacket> to_server(16);
  base::Chan<bool> done(1);
  base::Go("forward", [from_server, to_server, done, conn = *local] {
    ForwardUserConn(conn, from_server, to_server, 1500);
    done.Send(true);
  });

  ASSERT_FALSE((*user)->WriteTo(std::vector<uint8_t>(2000, 'q'), LocalAddr(**local)));
  auto up = to_server.RecvTimeout(kWait);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->RemoteAddr, LocalAddr(**user));
  EXPECT_EQ(up->Content.size(), 1500u);

  ASSERT_TRUE(from_server.Send(NewUDPPacket(Bytes("down"), std::nullopt, LocalAddr(**user))));
  std::vector<uint8_t> buf(64);
  ASSERT_FALSE((*user)->SetReadDeadline(base::RealClock().Now().Add(kWait)));
  auto down = (*user)->ReadFrom(buf);
  ASSERT_TRUE(down.has_value());
  EXPECT_EQ(Str(std::span(buf).first(down->first)), "down");

  // A closed outgoing queue ends the loop at the next datagram.
  to_server.Close();
  ASSERT_FALSE((*user)->WriteTo(Bytes("late"), LocalAddr(**local)));
  EXPECT_TRUE(done.RecvTimeout(kWait).has_value());
  from_server.Close();
  (void)(*local)->Close();
}

// Packets from the server go only to local senders, as long as datagrams flow either way
// between them; one for any other address is dropped, with one warning however many come.
TEST(ForwardUserConnTest, DeliversOnlyToLiveSenders) {
  auto lines = util::log::CaptureLines();
  // The delivery task may outlive the test by a moment, so its clock does too.
  static testsupport::FakeClock clock;
  auto local = base::net::ListenUDP("udp", "127.0.0.1:0");
  auto user = base::net::ListenUDP("udp", "127.0.0.1:0");
  auto bystander = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(local && user && bystander);
  base::Chan<msg::UDPPacket> from_server(16);
  base::Chan<msg::UDPPacket> to_server(16);
  base::Chan<bool> done(1);
  base::Go("forward", [from_server, to_server, done, conn = *local] {
    ForwardUserConn(conn, from_server, to_server, 1500, {.clock = &clock});
    done.Send(true);
  });
  auto send = [&](const std::string& text) {
    ASSERT_FALSE((*user)->WriteTo(Bytes(text), LocalAddr(**local)));
    auto up = to_server.RecvTimeout(kWait);
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->RemoteAddr, LocalAddr(**user));
  };
  auto down = [&](const base::net::UDPConn& to, const std::string& text) {
    ASSERT_TRUE(from_server.Send(NewUDPPacket(Bytes(text), std::nullopt, LocalAddr(to))));
  };
  // The next datagram a socket has. Loopback delivers at once, so a datagram sent before the
  // one awaited is read first.
  auto next = [&](base::net::UDPConn& at) {
    std::vector<uint8_t> buf(64);
    EXPECT_FALSE(at.SetReadDeadline(base::RealClock().Now().Add(kWait)));
    auto got = at.ReadFrom(buf);
    return got ? Str(std::span(buf).first(got->first)) : std::string("(nothing)");
  };

  send("up");
  down(**bystander, "injected");
  down(**user, "answer");
  EXPECT_EQ(next(**user), "answer");
  ASSERT_FALSE((*user)->WriteTo(Bytes("marker"), LocalAddr(**bystander)));
  EXPECT_EQ(next(**bystander), "marker") << "nothing came for an address that never sent";

  // Answers keep the sender alive; 30 s without a datagram either way forget it.
  for (const char* text : {"after 20 s", "after 40 s"}) {
    clock.Advance(base::kSecond * 20);
    down(**user, text);
    EXPECT_EQ(next(**user), text);
  }
  clock.Advance(base::kSecond * 30);
  // The bystander becomes a sender; its answer, sent after the one for the forgotten user, shows
  // that one was handled (the two tasks of the forwarding do not race then).
  ASSERT_FALSE((*bystander)->WriteTo(Bytes("hello"), LocalAddr(**local)));
  ASSERT_TRUE(to_server.RecvTimeout(kWait).has_value());
  down(**user, "forgotten");
  down(**bystander, "welcome");
  EXPECT_EQ(next(**bystander), "welcome");
  send("again");
  down(**user, "heard again");
  EXPECT_EQ(next(**user), "heard again");

  size_t warns = 0;
  const std::string text = lines->Text();
  for (size_t at = 0; (at = text.find("[W] udp visitor socket", at)) != std::string::npos; ++at) ++warns;
  EXPECT_EQ(warns, 1u) << text;
  EXPECT_NE(text.find("dropping packets from the server for " + LocalAddr(**bystander).String()),
            std::string::npos)
      << text;
  from_server.Close();
  (void)(*local)->Close();
  EXPECT_TRUE(done.RecvTimeout(kWait).has_value());
}

}  // namespace
}  // namespace tunnel::proto::udp
