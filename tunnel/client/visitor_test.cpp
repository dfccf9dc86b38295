// Visitors against the stand-in's tunnel server: one client publishes a secret proxy, another
// reaches it through a visitor.
#include <gtest/gtest.h>

#include "base/net/socket.h"
#include "testsupport/fake_clock.h"
#include "tunnel/client/visitor/manager.h"
#include "tunnel/client/visitor/xtcp.h"
#include "tunnel/client/visitor_env_testing.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/vnet/mem_device_testing.h"

namespace tunnel::client {
namespace {

using testsupport::Eventually;
using testenv::kWait;
using namespace testenv;
namespace v1 = config::v1;

// The visitor asks for the proxy by serverUser, else by its own user, else by the bare name; the
// stand-in lets the proxy's own user in, and others it lists. Encryption and compression on the
// visitor side are keyed by the secret key, independently of the proxy side's.
TEST(STCPVisitorTest, ReachesTheSecretProxy) {
  struct Case {
    std::string name;
    std::string publisherUser, visitorUser, serverUser;
    std::vector<std::string> allowUsers;
    bool visitorWrapped, proxyWrapped;
    std::string wantTarget;
  };
  const Case cases[] = {
      {"serverUser", "bob", "alice", "bob", {"alice"}, true, false, "bob.secret"},
      {"own user", "bob", "bob", "", {}, false, true, "bob.secret"},
      {"neither", "", "", "", {}, true, true, "secret"},
      {"anyone", "bob", "carol", "bob", {"*"}, false, false, "bob.secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echoTCP echo;
    twoClients f;
    auto proxy = secretProxy<v1::STCPProxyConfig>("stcp", "secret", "sk-1", echo.port);
    proxy->AllowUsers = c.allowUsers;
    proxy->Transport.UseEncryption = proxy->Transport.UseCompression = c.proxyWrapped;
    f.publish(f.common(c.publisherUser), {proxy});
    int port = freePort("tcp");
    auto v = visitorOf<v1::STCPVisitorConfig>("stcp", "v", "secret", "sk-1", port);
    v->ServerUser = c.serverUser;
    v->Transport.UseEncryption = v->Transport.UseCompression = c.visitorWrapped;
    f.visit(f.common(c.visitorUser), {v});
    auto conn = dialVisitor(port);
    ASSERT_TRUE(conn);
    EXPECT_EQ(roundTrip(*conn, "hello"), "hello");
    EXPECT_EQ(roundTrip(*conn, std::string(100000, 'x')), std::string(100000, 'x'));
    (void)conn->Close();
    EXPECT_EQ(f.edge->VisitorConnNames(), std::vector<std::string>{c.wantTarget});
  }
}

// A refused visitor connection ends the user's connection without a byte; the warning carries
// the server's text. Each change of the list restarts the changed visitor; the same list again
// leaves it running.
TEST(STCPVisitorTest, RefusalsEndTheUsersConnection) {
  echoTCP echo;
  twoClients f;
  auto log = util::log::CaptureLines();
  auto open = secretProxy<v1::STCPProxyConfig>("stcp", "secret", "sk-1", echo.port);
  open->AllowUsers = {"alice"};
  f.publish(f.common("bob"), {open, secretProxy<v1::STCPProxyConfig>("stcp", "private", "sk-1", echo.port)});
  int port = freePort("tcp");
  f.visit(f.common("alice"), {});
  auto visitor = [&](const std::string& serverUser, const std::string& serverName, const std::string& sk) {
    auto v = visitorOf<v1::STCPVisitorConfig>("stcp", "v", serverName, sk, port);
    v->ServerUser = serverUser;
    return v;
  };
  struct Case {
    std::string name;
    std::shared_ptr<v1::STCPVisitorConfig> cfg;
    std::string refusal;  // the fault switch's text
    std::string want;
  };
  const Case cases[] = {
      {"wrong key", visitor("bob", "secret", "sk-2"), "", "authorization failed for proxy [bob.secret]"},
      {"user not allowed", visitor("bob", "private", "sk-1"), "", "proxy [bob.private] does not allow user [alice]"},
      {"no such proxy", visitor("nobody", "secret", "sk-1"), "", "specified proxy [nobody.secret] not found"},
      {"switch", visitor("bob", "secret", "sk-1"), "closed for maintenance", "closed for maintenance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.edge->SetFaults({.refuse_visitor_conn = c.refusal});
    ASSERT_FALSE(f.svc->UpdateAllConfigurer({}, {c.cfg}));
    auto conn = dialVisitor(port, &f.clock);
    ASSERT_TRUE(conn);
    EXPECT_EQ(roundTrip(*conn, "hello"), "");
    const std::string want = "dialRawVisitorConn error: start new visitor connection error: " + c.want;
    EXPECT_TRUE(Eventually([&] { return log->Text().find(want) != std::string::npos; })) << want << log->Text();
  }
  auto added = [&] {
    const std::string text = log->Text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("visitor added: [v]", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(added(), std::size(cases));
  // An answer after which the server closes: the user's connection ends as well.
  f.edge->SetFaults({.close_visitor_after_answer = true});
  ASSERT_FALSE(f.svc->UpdateAllConfigurer({}, {visitor("bob", "secret", "sk-1")}));
  EXPECT_EQ(added(), std::size(cases));
  auto conn = dialVisitor(port, &f.clock);
  EXPECT_EQ(roundTrip(*conn, "hello"), "");
  f.edge->SetFaults({});
  conn = dialVisitor(port, &f.clock);
  EXPECT_EQ(roundTrip(*conn, "hello"), "hello");
}

// Datagrams from two local senders share one visitor connection, opened by the first datagram,
// which travels on it first; each answer goes back to its sender. The packets take the form of the
// session's wire protocol and codec on both clients.
TEST(SUDPVisitorTest, CarriesDatagramsBothWays) {
  struct Case {
    std::string name;
    std::string wire;
    std::optional<std::string> udpCodec;  // the server's selection; binary-v1 when offered if none
  };
  const Case cases[] = {
      {"v1 messages", "v1", std::nullopt},
      {"v2 binary", "v2", std::nullopt},
      {"v2 JSON", "v2", std::string("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    echoUDP echo;
    twoClients f;
    auto log = util::log::CaptureLines();
    f.srv->SetFaults({.select_udp_codec = c.udpCodec});
    f.publish(f.common("bob", c.wire),
              {secretProxy<v1::SUDPProxyConfig>("sudp", "dns", "sk-u", std::stoi(echo.port))});
    const int port = freePort("udp");
    auto v = visitorOf<v1::SUDPVisitorConfig>("sudp", "u", "dns", "sk-u", port);
    v->ServerUser = "bob";
    v->Transport.UseEncryption = true;
    f.visit(f.common("bob", c.wire), {v});
    auto to = base::net::ParseAddrPort(base::Sprintf("127.0.0.1:%d", port));
    std::shared_ptr<base::net::UDPConn> senders[2];
    for (auto& sender : senders) {
      auto l = base::net::ListenUDP("udp", "127.0.0.1:0");
      ASSERT_TRUE(l);
      sender = *l;
      (void)sender->SetReadDeadline(base::RealClock().Now().Add(kWait));
    }
    std::vector<uint8_t> buf(64);
    ASSERT_TRUE(Eventually([&] { return log->Text().find("sudp start to work, listen on") != std::string::npos; }));
    ASSERT_FALSE(senders[0]->WriteTo(base::BytesOf(std::string("first")), *to));
    auto echoed = senders[0]->ReadFrom(buf);
    ASSERT_TRUE(echoed) << echoed.error().Message();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + echoed->first), "first");
    for (int i = 0; i < 2; ++i) {
      const std::string text = "to sender " + std::to_string(i);
      (void)senders[i]->SetReadDeadline(base::RealClock().Now().Add(kWait));
      ASSERT_FALSE(senders[i]->WriteTo(base::BytesOf(text), *to));
      auto got = senders[i]->ReadFrom(buf);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->first), text);
    }
    EXPECT_EQ(f.edge->VisitorConnNames(), std::vector<std::string>{"bob.dns"});
  }
}

// An IPv4 or IPv6 packet byte vector from src to dst (a header and nothing else).
std::vector<uint8_t> ipPacket(const std::string& src, const std::string& dst) {
  auto s = base::net::ParseIP(src), d = base::net::ParseIP(dst);
  if (s->Is4()) {
    std::vector<uint8_t> p(20);
    p[0] = 0x45;
    p[3] = 20;
    auto a = s->As4(), b = d->As4();
    std::copy(a.begin(), a.end(), p.begin() + 12);
    std::copy(b.begin(), b.end(), p.begin() + 16);
    return p;
  }
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  auto a = s->As16(), b = d->As16();
  std::copy(a.begin(), a.end(), p.begin() + 8);
  std::copy(b.begin(), b.end(), p.begin() + 24);
  return p;
}

// The virtual network over a visitor: client B publishes an stcp proxy with the client plugin,
// client A reaches it with an stcp visitor and the visitor plugin. Packets travel between the two
// in-memory devices both ways.
TEST(VirtualNetVisitorTest, PacketsTravelBetweenTwoClients) {
  struct Case {
    std::string a, b;  // the devices' addresses
  };
  const Case cases[] = {{"100.86.0.1/24", "100.86.0.2/24"}, {"fd00::1/64", "fd00::2/64"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    const std::string ipA = c.a.substr(0, c.a.find('/')), ipB = c.b.substr(0, c.b.find('/'));
    auto memA = std::make_shared<vnet::MemDevice>(), memB = std::make_shared<vnet::MemDevice>();
    auto opener = [](std::shared_ptr<vnet::MemDevice> mem) {
      return [mem](const base::Context&, std::string_view) {
        return base::Result<std::shared_ptr<vnet::TunDevice>>(vnet::WrapBatchDevice(mem));
      };
    };
    twoClients f;
    linkVirtualNet(f, c.a, opener(memA), c.b, opener(memB));

    const auto toB = ipPacket(ipA, ipB), toA = ipPacket(ipB, ipA);
    ASSERT_TRUE(Eventually([&] { return !f.edge->VisitorConnNames().empty(); }));
    ASSERT_EQ(memA->batches.Send({toB}), true);
    auto got = memB->written.RecvTimeout(kWait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, toB);
    ASSERT_EQ(memB->batches.Send({toA}), true);
    got = memA->written.RecvTimeout(kWait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, toA);
  }
}

// A manager without a server: connecting fails with "no server here".
struct managerAlone {
  managerAlone() {
    visitor::RegisterBuiltinVisitorFactories();
    auto cfg = std::make_shared<v1::ClientCommonConfig>();
    vm = visitor::NewManager(base::Background(), cfg,
                             {.connectServerFn = []() -> base::Result<std::shared_ptr<msg::Conn>> {
                               return std::unexpected(base::Errorf("no server here"));
                             }},
                             clock);
  }
  // The keep-running task, which sleeps on clock, has ended before the clock goes.
  ~managerAlone() {
    vm->Close();
    EXPECT_TRUE(Eventually([&] { return count("gracefully shutdown visitor manager") == 1; }));
  }
  size_t count(const std::string& line) {
    const std::string text = log->Text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  std::shared_ptr<util::log::CapturedLines> log = util::log::CaptureLines();
  testsupport::FakeClock clock;
  std::shared_ptr<visitor::Manager> vm;
};

// A visitor whose port is taken is tried again on every check until the port frees up; until
// then no connection can be handed to it. A type without a visitor class (xtcp with its factory
// taken away for the test) is retried the same way.
TEST(VisitorManagerTest, RetriesWhatFailedToStart) {
  managerAlone f;
  visitor::RegisterBuiltinVisitorFactories();
  visitor::RegisterVisitorFactory<v1::XTCPVisitorConfig>(
      [](std::shared_ptr<visitor::BaseVisitor>, std::shared_ptr<v1::VisitorConfigurer>) { return nullptr; });
  struct Restore {
    ~Restore() { visitor::RegisterVisitorFactory<v1::XTCPVisitorConfig>(visitor::newXTCPVisitor); }
  } restore;
  auto busy = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy);
  const int port = std::stoi(base::net::SplitHostPort((*busy)->Addr().String())->second);
  auto xtcp = visitorOf<v1::XTCPVisitorConfig>("xtcp", "x", "secret", "sk", -1);
  f.vm->UpdateAll({visitorOf<v1::STCPVisitorConfig>("stcp", "v", "secret", "sk", port), xtcp});
  EXPECT_EQ(f.count("[W] start error: listen tcp 127.0.0.1:"), 1u);
  EXPECT_EQ(f.count("[W] new visitor error: unsupported visitor type: xtcp"), 1u);
  auto [pipeA, pipeB] = base::net::Pipe();
  EXPECT_EQ(f.vm->TransferConn("v", pipeA).Message(), "visitor [v] not found");
  EXPECT_TRUE(f.vm->GetVisitorCfg("v").second);

  ASSERT_TRUE(f.clock.BlockUntil(1));
  f.clock.Advance(visitor::kVisitorCheckInterval);
  EXPECT_TRUE(Eventually([&] { return f.count("try to start visitor [v]") == 1; }));
  EXPECT_TRUE(Eventually([&] { return f.count("[W] start error: listen tcp") == 2; }));
  // "x" is tried after "v" in the same round.
  EXPECT_TRUE(Eventually([&] { return f.count("[W] new visitor error: unsupported visitor type: xtcp") == 2; }));

  (void)(*busy)->Close();
  ASSERT_TRUE(f.clock.BlockUntil(1));
  f.clock.Advance(visitor::kVisitorCheckInterval);
  EXPECT_TRUE(Eventually([&] { return f.count("start visitor success") == 1; }));
  EXPECT_FALSE(f.vm->TransferConn("v", pipeA));
  // Handed over, the connection is served: the dial fails and closes it.
  std::vector<uint8_t> b(1);
  EXPECT_FALSE(pipeB->Read(b));
  EXPECT_EQ(f.count("[W] [v] dialRawVisitorConn error: connect to server error: no server here"), 1u);

  // An empty list closes it; the configuration is gone.
  f.vm->UpdateAll({});
  EXPECT_EQ(f.count("visitor removed: [v x]"), 1u);
  EXPECT_FALSE(f.vm->GetVisitorCfg("v").second);
}

// With the server unreachable each datagram costs one warning and is dropped; nothing is tried in
// between.
TEST(SUDPVisitorTest, UnreachableServerCostsTheDatagram) {
  managerAlone f;
  const int port = freePort("udp");
  f.vm->UpdateAll({visitorOf<v1::SUDPVisitorConfig>("sudp", "u", "secret", "sk", port)});
  ASSERT_EQ(f.count("sudp start to work, listen on 127.0.0.1:"), 1u);
  auto local = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(local);
  auto to = base::net::ParseAddrPort(base::Sprintf("127.0.0.1:%d", port));
  const std::string warn = "[W] [u] newVisitorConn to kivs error: connect to server error: no server here, try to reconnect";
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_FALSE((*local)->WriteTo(base::BytesOf(std::string("d")), *to));
    EXPECT_TRUE(Eventually([&] { return f.count(warn) == i; })) << i;
  }
  f.vm->Close();
  EXPECT_TRUE(Eventually([&] { return f.count("kivc sudp visitor proxy is closed") == 1; }));
}

// A host name as bindAddr is resolved, to its IPv4 address first.
TEST(SUDPVisitorTest, HostNameBindAddrResolvesIPv4First) {
  auto resolver = std::make_shared<base::net::StaticResolver>(&base::net::DefaultResolver());
  resolver->Add("visitor.test", {*base::net::ParseIP("::1"), base::net::IP::From4({127, 0, 0, 1})});
  base::net::SetDefaultResolver(resolver);
  struct Restore {
    ~Restore() { base::net::SetDefaultResolver(nullptr); }
  } restore;
  managerAlone f;
  const int port = freePort("udp");
  auto v = visitorOf<v1::SUDPVisitorConfig>("sudp", "u", "secret", "sk", port);
  v->BindAddr = "visitor.test";
  f.vm->UpdateAll({v});
  ASSERT_EQ(f.count(base::Sprintf("sudp start to work, listen on 127.0.0.1:%d", port)), 1u) << f.log->Text();
  auto local = base::net::ListenUDP("udp", "127.0.0.1:0");
  ASSERT_TRUE(local);
  auto to = base::net::ParseAddrPort(base::Sprintf("127.0.0.1:%d", port));
  ASSERT_FALSE((*local)->WriteTo(base::BytesOf(std::string("d")), *to));
  EXPECT_TRUE(Eventually([&] { return f.count("newVisitorConn to kivs error") == 1; }))
      << "the datagram came";
}

}  // namespace
}  // namespace tunnel::client
