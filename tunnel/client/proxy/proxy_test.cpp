/*
 * Runs TCP proxies against a real loopback listener or a registered plugin, with the test playing
 * the server at the far end of a Pipe. newProxy builds a proxy from a tcpProxy configuration and
 * runs it once; InWorkConn then gets the near end of the pipe, on its own thread wherever the test
 * must exchange bytes meanwhile. What comes out at the local service, at the far end or in the
 * captured log is then checked. The resolver and the plugin registry are shared by the process, so
 * tests that touch them affect later ones.
 */
#include "tunnel/client/proxy/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net/socket.h"
#include "testsupport/fake_clock.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::client::proxy {
namespace {

using namespace std::chrono_literals;

using util::log::CaptureLines;

// The local service a proxy dials, one per case, on a port chosen by the system so that cases
// cannot collide.
struct origin {
  origin() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    // EXPECT rather than ASSERT, because ASSERT expands to a return with a value, which a
    // constructor cannot contain.
    EXPECT_TRUE(l);
    listener = *l;
    port = dynamic_cast<const base::net::TCPAddr&>(listener->Addr()).AddrPort().Port();
  }
  std::shared_ptr<base::net::Listener> listener;
  uint16_t port = 0;
};

// Waits for exactly n bytes. A failed read is recorded but does not stop the test, and the result
// is still n bytes long.
std::string readN(base::net::Reader& r, size_t n) {
  std::string s(n, '\0');
  auto err = base::net::ReadFull(r, std::span(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(err) << err.Message();
  return s;
}

std::shared_ptr<config::v1::TCPProxyConfig> tcpProxy(uint16_t port) {
  auto c = std::make_shared<config::v1::TCPProxyConfig>();
  c->Name = "web";
  c->Type = "tcp";
  c->LocalPort = port;
  c->Complete();
  return c;
}

// The factories are registered before NewProxy looks for one. The clock is passed by reference, so
// a caller's own clock must be declared before the proxy to be destroyed after it.
std::shared_ptr<Proxy> newProxy(std::shared_ptr<config::v1::ProxyConfigurer> cfg,
                                EncryptionKey key = nullptr,
                                base::Clock& clock = base::RealClock()) {
  RegisterBuiltinProxyFactories();
  auto p = NewProxy(base::Background(), cfg, std::make_shared<config::v1::ClientCommonConfig>(),
                    std::move(key), nullptr, nullptr, "", nullptr, clock);
  EXPECT_TRUE(p);
  // An Error is true when it holds a failure, so EXPECT_FALSE is the check for success, here and
  // on Write.
  EXPECT_FALSE(p->Run());
  return p;
}

TEST(ProxyTest, ProxyProtocolHeaders) {
  // The length is explicit because the signature holds a NUL as its fifth byte; without it the
  // string would end after four.
  const std::string v2sig("\r\n\r\n\0\r\nQUIT\n", 12);
  struct tc {
    std::string name;
    std::string version;
    msg::StartWorkConn m;
    std::string wantPrefix;  // the bytes before the payload; a v2 header is checked by its
                             // signature and family byte
    uint8_t v2family = 0;
  };
  std::vector<tc> cases = {
      {"no source port", "v2", {.ProxyName = "web", .SrcAddr = "1.2.3.4"}, ""},
      {"v1 over IPv4 to 127.0.0.1", "v1",
       {.ProxyName = "web", .SrcAddr = "1.2.3.4", .SrcPort = 5000, .DstPort = 8080},
       "PROXY TCP4 1.2.3.4 127.0.0.1 5000 8080\r\n"},
      {"v2", "v2",
       {.ProxyName = "web", .SrcAddr = "1.2.3.4", .DstAddr = "5.6.7.8", .SrcPort = 5000,
        .DstPort = 80},
       v2sig, 0x11},
      {"any other word is v2", "yes",
       {.ProxyName = "web", .SrcAddr = "1.2.3.4", .DstAddr = "5.6.7.8", .SrcPort = 5000,
        .DstPort = 80},
       v2sig, 0x11},
      {"IPv6 source, IPv4 destination", "v2",
       {.ProxyName = "web", .SrcAddr = "2001:db8::1", .DstAddr = "5.6.7.8", .SrcPort = 5000,
        .DstPort = 80},
       v2sig, 0x21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin o;
    auto cfg = tcpProxy(o.port);
    cfg->Transport.ProxyProtocolVersion = c.version;
    auto p = newProxy(cfg);
    auto [work, user] = base::net::Pipe();
    std::thread t([&, work = work] { p->InWorkConn(work, c.m); });
    auto local = o.listener->Accept();
    ASSERT_TRUE(local);
    // One marker byte as payload: reading it straight after the header proves that nothing is
    // missing or left over in between.
    ASSERT_FALSE(user->Write("!"));
    if (c.v2family == 0) {
      EXPECT_EQ(readN(**local, c.wantPrefix.size() + 1), c.wantPrefix + "!");
    } else {
      // The fixed part of a v2 header: 12 signature bytes, version and command, family, and a
      // two-byte length.
      std::string head = readN(**local, 16);
      EXPECT_EQ(head.substr(0, 12), v2sig);
      EXPECT_EQ(static_cast<uint8_t>(head[12]), 0x21);  // version 2, PROXY
      EXPECT_EQ(static_cast<uint8_t>(head[13]), c.v2family);
      // Big-endian length of the address block that follows. Two IPv4 addresses and two ports take
      // 4 + 4 + 2 + 2 = 12 bytes, sent as 0x00 0x0C.
      size_t len = (static_cast<uint8_t>(head[14]) << 8) | static_cast<uint8_t>(head[15]);
      readN(**local, len);
      EXPECT_EQ(readN(**local, 1), "!");
    }
    (void)user->Close();
    // The thread uses p and c by reference, so it has to end before this iteration does; closing
    // the server's end lets InWorkConn return.
    t.join();
  }
}

TEST(ProxyTest, EncryptionAndCompressionRoundTrip) {
  auto key = std::make_shared<const base::SecretBytes>(base::ByteSpan(
      reinterpret_cast<const uint8_t*>("token"), 5));
  for (bool enc : {false, true}) {
    for (bool comp : {false, true}) {
      SCOPED_TRACE(base::Sprintf("encryption %t compression %t", enc, comp));
      origin o;
      auto cfg = tcpProxy(o.port);
      cfg->Transport.UseEncryption = enc;
      cfg->Transport.UseCompression = comp;
      auto p = newProxy(cfg, key);
      auto [work, user] = base::net::Pipe();
      std::thread t([&, work = work] { p->InWorkConn(work, msg::StartWorkConn{}); });
      // The server's side of the same layers.
      std::shared_ptr<base::net::Conn> server = user;
      // Encryption goes next to the wire and compression on top of it, so data is compressed first
      // and then encrypted. The order must match the proxy's, or neither side can decode the
      // other.
      if (enc) server = *util::io::WithEncryption(server, key->span());
      util::io::CompressedConn cc{server, nullptr};
      if (comp) cc = util::io::WithCompressionFromPool(server);
      auto local = o.listener->Accept();
      ASSERT_TRUE(local);
      std::string payload(100000, 'z');
      // Sent from another task, so that a write waiting for its reader cannot hold up the read
      // below.
      base::Go("send", [conn = cc.Conn, payload] { (void)conn->Write(payload); });
      EXPECT_EQ(readN(**local, payload.size()), payload);
      ASSERT_FALSE((*local)->Write("reply"));
      EXPECT_EQ(readN(*cc.Conn, 5), "reply");
      (void)(*local)->Close();
      t.join();
      // Release is empty when compression is off, and is called only after the last use of
      // cc.Conn.
      if (cc.Release) cc.Release();
    }
  }
}

TEST(ProxyTest, LocalDialFailureClosesTheWorkConnection) {
  auto log = CaptureLines();
  origin o;
  // The port is noted before the listener closes, which leaves a port where the dial is refused.
  uint16_t port = o.port;
  (void)o.listener->Close();
  auto p = newProxy(tcpProxy(port));
  auto [work, user] = base::net::Pipe();
  p->InWorkConn(work, msg::StartWorkConn{});
  std::vector<uint8_t> buf(1);
  // Read returns a Result, which is false on failure, the reverse of an Error: this expects the
  // read to fail because the proxy closed its end.
  EXPECT_FALSE(user->Read(buf));
  EXPECT_NE(log->Text().find(base::Sprintf("connect to local service [127.0.0.1:%d] error:", port)),
            std::string::npos)
      << log->Text();
}

TEST(ProxyTest, UnresolvableSourceClosesTheWorkConnection) {
  auto log = CaptureLines();
  auto resolver = std::make_shared<base::net::StaticResolver>();
  // A resolver with no entries makes the names fail without asking a real DNS server.
  base::net::SetDefaultResolver(resolver);
  auto p = newProxy(tcpProxy(1));
  // The second case gets past its source, an IP literal, and fails on the destination, whose unset
  // port appears as 0. No proxy protocol version is set here, so the addresses are resolved even
  // when no header was asked for.
  for (auto [m, want] : std::vector<std::pair<msg::StartWorkConn, std::string>>{
           {{.SrcAddr = "nowhere.test", .SrcPort = 1}, "resolve source address [nowhere.test:1]"},
           {{.SrcAddr = "1.2.3.4", .DstAddr = "nowhere.test", .SrcPort = 1},
            "resolve destination address [nowhere.test:0]"}}) {
    auto [work, user] = base::net::Pipe();
    p->InWorkConn(work, m);
    std::vector<uint8_t> buf(1);
    EXPECT_FALSE(user->Read(buf));
    EXPECT_NE(log->Text().find(want), std::string::npos) << log->Text();
  }
  // The default resolver is process-wide, so the empty one must not stay for later tests.
  base::net::SetDefaultResolver(nullptr);
}

TEST(ProxyTest, CallbackMayTakeTheConnection) {
  origin o;
  auto p = newProxy(tcpProxy(o.port));
  std::shared_ptr<base::net::Conn> taken;
  std::string seenName;
  p->SetInWorkConnCallback([&](const config::v1::ProxyBaseConfig* cfg,
                               std::shared_ptr<base::net::Conn> conn, const msg::StartWorkConn*) {
    seenName = cfg->Name;
    taken = conn;
    // False ends InWorkConn's handling: the connection is neither forwarded nor closed, and
    // belongs to the callback.
    return false;
  });
  auto [work, user] = base::net::Pipe();
  p->InWorkConn(work, msg::StartWorkConn{});
  EXPECT_EQ(seenName, "web");
  EXPECT_EQ(taken, work);
  // Still open: the callback's owner holds it.
  base::Go("echo", [taken] {
    std::vector<uint8_t> b(2);
    if (!base::net::ReadFull(*taken, b)) (void)taken->Write(std::span<const uint8_t>(b));
  });
  ASSERT_FALSE(user->Write("hi"));
  EXPECT_EQ(readN(*user, 2), "hi");
}

TEST(ProxyTest, BandwidthLimitInClientModeOnly) {
  for (std::string mode : {"client", "server"}) {
    SCOPED_TRACE(mode);
    testsupport::FakeClock clock;
    origin o;
    auto cfg = tcpProxy(o.port);
    // With 1024 bytes a second, the first half of the 2048-byte payload passes at once and the
    // rest has to wait. In server mode the client does not limit, so both halves arrive without
    // the clock moving.
    ASSERT_FALSE(cfg->Transport.BandwidthLimit.UnmarshalString("1KB"));
    cfg->Transport.BandwidthLimitMode = mode;
    auto p = newProxy(cfg, nullptr, clock);
    auto [work, user] = base::net::Pipe();
    std::thread t([&, work = work] { p->InWorkConn(work, msg::StartWorkConn{}); });
    auto local = o.listener->Accept();
    ASSERT_TRUE(local);
    std::string payload(2048, 'b');
    ASSERT_FALSE((*local)->Write(payload));
    EXPECT_EQ(readN(*user, 1024), std::string(1024, 'b'));
    if (mode == "client") {
      // The second kilobyte waits for a second of the clock.
      ASSERT_TRUE(clock.BlockUntil(1));
      // Only after BlockUntil has seen the sleeper: advancing earlier would leave a sleep begun
      // later waiting for time that never comes.
      clock.Advance(base::kSecond);
    }
    EXPECT_EQ(readN(*user, 1024), std::string(1024, 'b'));
    (void)user->Close();
    t.join();
  }
}

// Counts its instances' closes.
class countingPlugin : public plugin::client::Plugin {
 public:
  // The counter is borrowed and must outlive the plugin.
  explicit countingPlugin(std::atomic<int>* closes) : closes(closes) {}
  base::Error Close() override {
    ++*closes;
    return {};
  }
  void Handle(const base::Context&, const plugin::client::ConnectionInfo& info) override {
    (void)info.Conn->Write("from plugin");
    (void)info.Conn->Close();
  }
  std::string Name() const override { return "counting_test"; }
  std::atomic<int>* closes;
};

class countingOptions final
    : public config::v1::detail::OptionsBase<countingOptions, config::v1::ClientPluginOptions> {
 public:
  bool operator==(const countingOptions&) const = default;
  template <class Self, class V>
  static void JSONFields(Self&, V&) {}
};

TEST(ProxyTest, PluginsAreMadeOnEachRunAndTheReplacedOneClosed) {
  // Static, so that the factory can use the counters without captures and their addresses stay
  // valid as long as any plugin made by it.
  static std::atomic<int> closes{0};
  static std::atomic<int> made{0};
  plugin::client::Register("counting_test", [](const plugin::client::PluginContext& pctx,
                                                const config::v1::ClientPluginOptions&)
                                                 -> base::Result<std::shared_ptr<plugin::client::Plugin>> {
    EXPECT_EQ(pctx.Name, "web");
    ++made;
    return std::make_shared<countingPlugin>(&closes);
  });
  auto cfg = tcpProxy(0);
  cfg->Plugin = config::v1::TypedClientPluginOptions("counting_test",
                                                     std::make_unique<countingOptions>());
  auto p = newProxy(cfg);  // runs once
  EXPECT_FALSE(p->Run());
  // The run in newProxy made the first plugin; the second Run made another and closed the first,
  // giving 2 made and 1 closed.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(closes, 1);
  auto [work, user] = base::net::Pipe();
  std::thread t([&, work = work] { p->InWorkConn(work, msg::StartWorkConn{}); });
  EXPECT_EQ(readN(*user, 11), "from plugin");
  t.join();
  p->Close();
  // Closing the proxy closes the plugin still in use, the second one.
  EXPECT_EQ(closes, 2);

  auto missing = tcpProxy(0);
  missing->Plugin = config::v1::TypedClientPluginOptions("absent_test",
                                                         std::make_unique<countingOptions>());
  RegisterBuiltinProxyFactories();
  // Built without newProxy, which expects Run to succeed: an unknown plugin is reported by Run,
  // not by NewProxy.
  auto q = NewProxy(base::Background(), missing, std::make_shared<config::v1::ClientCommonConfig>(),
                    nullptr, nullptr, nullptr, "");
  EXPECT_EQ(q->Run().Message(), "plugin [absent_test] is not registered");
}

}  // namespace
}  // namespace tunnel::client::proxy
