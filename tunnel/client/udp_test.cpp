// UDP proxies through the stand-in's edge: datagrams of users reach a local echo service and come
// back, in each packet form a session can use.
#include <gtest/gtest.h>

#include <chrono>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "standin/tunnelserver/edge.h"
#include "tunnel/client/service_env_testing.h"
#include "tunnel/msg/messages.h"
#include "tunnel/msg/v2_read_writer.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::client {
namespace {

namespace v1 = config::v1;
using testsupport::Eventually;
using testenv::kWait;
using namespace std::chrono_literals;

// A local UDP service that sends every datagram back to its sender.
struct udpEcho {
  udpEcho() {
    auto s = base::net::ListenUDP("udp", "127.0.0.1:0");
    EXPECT_TRUE(s);
    sock = *s;
    port = dynamic_cast<const base::net::UDPAddr&>(sock->LocalAddr()).AddrPort().Port();
    base::Go("udp-echo", [s = sock] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto got = s->ReadFrom(buf);
        if (!got) return;
        (void)s->WriteTo(std::span(buf.data(), got->first), got->second);
      }
    });
  }
  ~udpEcho() { (void)sock->Close(); }
  std::shared_ptr<base::net::UDPConn> sock;
  uint16_t port = 0;
};

// Sends text to addr from a fresh socket until the same text comes back; the edge drops
// datagrams while the proxy has no work connection.
bool echoes(const std::string& addr, const std::string& text) {
  auto u = base::net::ListenUDP("udp", "127.0.0.1:0");
  auto to = base::net::ParseAddrPort(addr);
  if (!u || !to) return false;
  std::vector<uint8_t> buf(2048);
  for (int i = 0; i < 50; ++i) {
    if ((*u)->WriteTo(base::BytesOf(text), *to)) return false;
    (void)(*u)->SetReadDeadline(base::RealClock().Now().Add(base::kMillisecond * 200));
    auto got = (*u)->ReadFrom(buf);
    if (got && std::string(buf.begin(), buf.begin() + got->first) == text) return true;
  }
  return false;
}

std::shared_ptr<v1::UDPProxyConfig> udpProxy(uint16_t port, std::string localIP = "127.0.0.1") {
  auto c = std::make_shared<v1::UDPProxyConfig>();
  c->Name = "dns";
  c->Type = "udp";
  c->LocalIP = std::move(localIP);
  c->LocalPort = port;
  return c;
}

// The first line of text that holds needle, or "".
std::string lineWith(const std::string& text, std::string_view needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, text.find('\n', at) - start);
}

struct packetForm {
  std::string name;
  std::string wire;
  // The UDP packet codec the server selects in version 2 ("" for JSON packets).
  std::string udpCodec;
};

const std::vector<packetForm> kForms = {
    {"v1 JSON", "v1", ""}, {"v2 JSON", "v2", ""}, {"v2 binary-v1", "v2", "binary-v1"}};

void selectUDPCodec(testenv::ServiceStand& st, const packetForm& f) {
  auto faults = st.srv->GetFaults();
  faults.select_udp_codec = f.udpCodec;
  st.srv->SetFaults(faults);
}

TEST(UDPProxyTest, EchoReplacementAndHeartbeatInEachPacketForm) {
  udpEcho echo;
  for (const auto& f : kForms) {
    SCOPED_TRACE(f.name);
    testenv::ServiceStand st(true);
    selectUDPCodec(st, f);
    st.make({.Common = st.common("", f.wire)}, {udpProxy(echo.port)});
    st.run();
    ASSERT_TRUE(Eventually([&] { return st.phase("dns") == "running"; })) << st.phase("dns");
    auto addr = st.edge->ProxyAddr("dns");
    ASSERT_TRUE(addr);
    EXPECT_TRUE(echoes(*addr, "hello " + f.name));
    EXPECT_TRUE(echoes(*addr, std::string(1200, 'x')));

    // An idle stream sends one empty Ping per 30 s of the proxy's clock.
    EXPECT_EQ(st.edge->UDPPings("dns"), 0);
    size_t sleepers = st.clock.Sleepers();
    st.clock.Advance(base::kSecond * 29);
    st.clock.Advance(base::kSecond * 1);
    EXPECT_TRUE(Eventually([&] { return st.edge->UDPPings("dns") == 1; }));
    EXPECT_TRUE(Eventually([&] { return st.clock.Sleepers() >= sleepers; }));
    st.clock.Advance(base::kSecond * 30);
    EXPECT_TRUE(Eventually([&] { return st.edge->UDPPings("dns") == 2; }));

    // A second work connection replaces the first, which the client closes.
    ASSERT_FALSE(st.edge->RenewUDPWorkConn("dns", kWait));
    EXPECT_TRUE(Eventually([&] { return st.edge->UDPWorkConnsEnded("dns") == 1; }));
    EXPECT_TRUE(echoes(*addr, "again"));
    EXPECT_EQ(st.phase("dns"), "running");
  }
}

TEST(UDPProxyTest, UnresolvableLocalIPIsAStartError) {
  testenv::ServiceStand st(true);
  st.make({}, {udpProxy(53, "no-such-host.invalid")});
  st.run();
  ASSERT_TRUE(Eventually([&] { return st.phase("dns") == "start error"; })) << st.phase("dns");
  auto [status, found] = st.svc->StatusExporter()->GetProxyStatus("dns");
  ASSERT_TRUE(found);
  EXPECT_NE(status->Err.find("no-such-host.invalid"), std::string::npos) << status->Err;
}

// A work connection that reaches the client before the proxy runs there is refused (the edge
// answers the NewProxy only once that has happened); the edge asks for another, which serves.
TEST(UDPProxyTest, AWorkConnRefusedBeforeTheProxyRunsIsFollowedByAnother) {
  udpEcho echo;
  testenv::ServiceStand st(true);
  st.edge->SetFaults({.udp_resp_after_work_conn = true});
  st.make({}, {udpProxy(echo.port)});
  st.run();
  ASSERT_TRUE(Eventually([&] { return st.phase("dns") == "running"; })) << st.phase("dns");
  EXPECT_GE(st.edge->UDPWorkConnsEnded("dns"), 1);  // the refused one
  EXPECT_TRUE(echoes(*st.edge->ProxyAddr("dns"), "after a refusal"));
}

// Bytes the reader cannot take end that work connection with the reader's warning; the proxy
// stays running and serves the next work connection.
TEST(UDPProxyTest, BadInputEndsOnlyItsWorkConnection) {
  udpEcho echo;
  auto v1Frame = [](uint8_t type, uint64_t len, std::string body) {
    std::string f(1, static_cast<char>(type));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((len >> shift) & 0xff));
    return f + body;
  };
  const uint8_t udpType = *msg::TypeByte(msg::UDPPacket{});
  struct tc {
    std::string name;
    packetForm form;
    std::function<void(base::net::Conn&)> send;
    std::string err;  // how the reader's warning begins after "error: "
  };
  std::vector<tc> cases = {
      {"garbage", kForms[0], [&](base::net::Conn& c) { (void)c.Write(v1Frame(udpType, 5, "{{{{{")); }, "json: invalid character"},
      {"oversized v1 frame", kForms[0],
       [&](base::net::Conn& c) { (void)c.Write(v1Frame(udpType, 10241, std::string(10241, ' '))); }, "message length exceed the limit"},
      {"JSON packet after the binary codec", kForms[2], [](base::net::Conn& c) {
         auto to = base::net::ParseAddrPort("127.0.0.1:9");
         (void)msg::NewV2ReadWriter(c, c)->WriteMsg(msg::UDPPacket{.Content = {1}, .RemoteAddr = *to});
       }, "received JSON UDP packet after binary codec negotiation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = util::log::CaptureLines();
    testenv::ServiceStand st(true);
    selectUDPCodec(st, c.form);
    st.make({.Common = st.common("", c.form.wire)}, {udpProxy(echo.port)});
    st.run();
    ASSERT_TRUE(Eventually([&] { return st.phase("dns") == "running"; }));
    ASSERT_TRUE(echoes(*st.edge->ProxyAddr("dns"), "first"));  // the edge's own stream is in place
    auto work = st.edge->OpenWorkConn("dns", kWait);
    ASSERT_TRUE(work) << work.error().Message();
    c.send(**work);
    std::string want = "[dns] read from workConn for udp error: " + c.err;
    EXPECT_TRUE(Eventually([&] { return !lineWith(lines->Text(), want).empty(); })) << lines->Text();
    EXPECT_NE(lineWith(lines->Text(), want).find("[W] "), std::string::npos);
    EXPECT_EQ(st.phase("dns"), "running");
    ASSERT_FALSE(st.edge->RenewUDPWorkConn("dns", kWait));
    EXPECT_TRUE(echoes(*st.edge->ProxyAddr("dns"), "still served"));
    (void)(*work)->Close();
  }
}

}  // namespace
}  // namespace tunnel::client
