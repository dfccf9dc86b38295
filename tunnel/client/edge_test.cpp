// Whole roads through the stand-in's edge: users reach local origins through the client's
// proxies, over TCP and HTTP, with and without encryption, compression, a user prefix, PROXY
// headers, a Unix-socket origin and a bandwidth limit.
#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/service.h"
#include "tunnel/client/service_env_testing.h"
#include "tunnel/config/source/source.h"
#include "tunnel/plugin/client/plugin.h"

namespace tunnel::client {
namespace {

namespace v1 = config::v1;
namespace ts = standin::tunnelserver;
using namespace std::chrono_literals;

using testsupport::Eventually;
using testenv::kWait;

// A local HTTP app: answers "<path> via <host>" and serves /big as 64 KiB.
struct httpApp {
  // The handler keeps no state of its own, so one app can serve several roads one after another,
  // as HTTPThroughTheEdge does. Echoing the path and the Host lets a test see that both came
  // through the tunnel unchanged.
  explicit httpApp(std::shared_ptr<base::net::Listener> l) {
    server.Handler = base::http::MakeHandler([](base::http::ResponseWriter& w,
                                                base::http::Request& r) {
      if (r.URL.Path == "/big") {
        (void)w.Write(std::string(64 * 1024, 'x'));
        return;
      }
      (void)w.Write(r.URL.Path + " via " + r.Host);
    });
    // Serve gets a task of its own so that the constructor can return while the app is serving.
    // The task uses this, so the app must stay where it was built; it holds the listener by value.
    base::Go("app", [this, l] { (void)server.Serve(l); });
  }
  ~httpApp() { (void)server.Close(); }
  base::http::Server server;
};

// The stand-in with its edge, and GET through the edge.
struct road : testenv::ServiceStand {
  road() : ServiceStand(true) {}

  // Builds the service from the configuration and then runs it. Faults that must hit the
  // registration of a proxy have to be set on the edge before this call, since the client
  // registers its proxies once it runs.
  void start(std::shared_ptr<v1::ClientCommonConfig> cfg,
             std::vector<std::shared_ptr<v1::ProxyConfigurer>> proxies) {
    make({.Common = std::move(cfg)}, std::move(proxies));
    run();
  }

  // GET http://<edge><path> with the Host header host.
  base::Result<std::string> get(const std::string& host, const std::string& path) {
    // The URL names the edge's own address, so a made-up domain such as app.test never has to
    // resolve. The domain travels only in the Host header, set below.
    auto req = base::http::NewRequest(base::Background(), "GET", "http://" + edge->HTTPAddr() + path);
    if (!req) return std::unexpected(req.error());
    req->Host = host;
    base::http::Client client;  // a connection of its own: the edge routes by the first request
    auto resp = client.Do(*req);
    if (!resp) return std::unexpected(resp.error());
    auto body = base::net::ReadAll(*resp->Body);
    if (!body) return std::unexpected(body.error());
    // Any status but 200 becomes an error, so a test can expect a plain failure whether the edge
    // answers with an error page or the connection breaks.
    if (resp->StatusCode != 200) return std::unexpected(base::Errorf("status %d", resp->StatusCode));
    return *body;
  }
};

// Works for TCP listeners only: the cast to a reference throws std::bad_cast for another kind of
// address, such as that of a Unix socket.
uint16_t portOf(const base::net::Listener& l) {
  return dynamic_cast<const base::net::TCPAddr&>(l.Addr()).AddrPort().Port();
}

// The port may be a dummy when nothing will be dialled there: UnixSocketOrigin passes 0 because
// its plugin reaches the origin, and ServerRefusalsReachTheStatus passes 1 because its proxy never
// starts.
std::shared_ptr<v1::HTTPProxyConfig> httpProxy(const std::string& name, uint16_t port,
                                                std::vector<std::string> domains) {
  auto c = std::make_shared<v1::HTTPProxyConfig>();
  c->Name = name;
  c->Type = "http";
  c->LocalPort = port;
  c->CustomDomains = std::move(domains);
  return c;
}

// One origin serves all four cases, while each case gets a fresh road, so that no session, proxy
// name or route of one case is left over for the next.
TEST(EdgeTest, HTTPThroughTheEdge) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  uint16_t port = portOf(**l);
  httpApp app(*l);
  struct tc {
    std::string user;
    bool enc, comp;
    std::string wire;
  };
  // Encryption and compression appear in all four combinations, and each wire version runs twice,
  // once with a user prefix and once without.
  for (const tc& c : {tc{"", false, false, "v1"}, tc{"alice", true, false, "v1"},
                      tc{"", false, true, "v2"}, tc{"bob", true, true, "v2"}}) {
    SCOPED_TRACE(base::Sprintf("user %q encryption %t compression %t %s", c.user, c.enc, c.comp,
                               c.wire));
    road r;
    auto web = httpProxy("web", port, {"app.test"});
    web->Transport.UseEncryption = c.enc;
    web->Transport.UseCompression = c.comp;
    // Both proxies claim the same domain and differ only in Locations: /api/v1 falls under api's
    // prefix, while /hello and /big match only web, which names no location.
    auto api = httpProxy("api", port, {"app.test"});
    api->Locations = {"/api"};
    r.start(r.common(c.user, c.wire), {web, api});
    ASSERT_TRUE(Eventually([&] { return r.phase("web") == "running" && r.phase("api") == "running"; }));
    // The prefix belongs to the names the server sees: user alice registers "alice.api" and
    // "alice.web", while the status on the client is still asked for by the bare "web" and "api".
    std::string prefix = c.user.empty() ? "" : c.user + ".";
    auto names = r.edge->Proxies();
    // Sorted so that the comparison does not depend on the order in which the two registrations
    // were listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{prefix + "api", prefix + "web"}));
    auto body = r.get("app.test", "/hello");
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, "/hello via app.test");
    // The edge must match the domain without regard to case or port, yet pass the Host on as the
    // user wrote it, which the echoed reply shows.
    body = r.get("APP.test:80", "/api/v1");
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(*body, "/api/v1 via APP.test:80");
    auto big = r.get("app.test", "/big");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 64u * 1024);
    // No proxy claims this domain, so the request must fail at the edge instead of falling through
    // to one of the two proxies.
    EXPECT_FALSE(r.get("other.test", "/"));
  }
}

// A TCP origin that reports what arrives before the payload "!".
TEST(EdgeTest, TCPWithProxyProtocolHeaders) {
  for (std::string version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l);
    road r;
    auto tcp = std::make_shared<v1::TCPProxyConfig>();
    tcp->Name = "db";
    tcp->Type = "tcp";
    tcp->LocalPort = portOf(**l);
    tcp->Transport.ProxyProtocolVersion = version;
    r.start(r.common(), {tcp});
    ASSERT_TRUE(Eventually([&] { return r.phase("db") == "running"; }));
    auto edgeAddr = r.edge->ProxyAddr("db");
    ASSERT_TRUE(edgeAddr);
    auto user = base::net::Dial("tcp", *edgeAddr);
    ASSERT_TRUE(user);
    // Write returns an error value that is true on failure, hence ASSERT_FALSE. The payload is
    // sent before the origin accepts, so the header has to be put in front of bytes that may
    // already be waiting.
    ASSERT_FALSE((*user)->Write("!"));
    auto origin = (*l)->Accept();
    ASSERT_TRUE(origin);
    std::string got;
    // Reading a single byte at a time lets the loop stop right at the payload, without asking for
    // bytes that never come.
    std::vector<uint8_t> b(1);
    // A version-2 header is 28 bytes for IPv4 (and may hold a "!" itself).
    while (version == "v2" ? got.size() < 29 : got.empty() || got.back() != '!') {
      ASSERT_FALSE(base::net::ReadFull(**origin, b));
      got.push_back(static_cast<char>(b[0]));
    }
    // The header must carry the user's own port as the source, not that of the client's local
    // connection to the origin. The destination is the edge's public port for this proxy.
    auto userPort = dynamic_cast<const base::net::TCPAddr&>((*user)->LocalAddr()).AddrPort().Port();
    auto edgePort = base::net::SplitHostPort(*edgeAddr)->second;
    if (version == "v1") {
      EXPECT_EQ(got, base::Sprintf("PROXY TCP4 127.0.0.1 127.0.0.1 %d %s\r\n!", userPort, edgePort));
    } else {
      // 16 fixed bytes, then 12 of addresses (two IPv4 addresses of 4 bytes and two ports of 2),
      // then the "!".
      ASSERT_EQ(got.size(), 16u + 12u + 1u);
      // The length is given because the signature holds a NUL, at which a string built from the
      // bare literal would end.
      EXPECT_EQ(got.substr(0, 12), std::string("\r\n\r\n\0\r\nQUIT\n", 12));
      // 0x11 stands for TCP over IPv4.
      EXPECT_EQ(static_cast<uint8_t>(got[13]), 0x11);
      // The source port follows the 16 fixed bytes and the two addresses, so it starts at 16 + 4 +
      // 4 = 24, high byte first: 0xC3 0x50 reads as 50000.
      EXPECT_EQ((static_cast<uint8_t>(got[24]) << 8) | static_cast<uint8_t>(got[25]), userPort);
    }
    // The way back carries no header: the user must receive exactly these four bytes.
    ASSERT_FALSE((*origin)->Write("back"));
    std::vector<uint8_t> back(4);
    ASSERT_FALSE(base::net::ReadFull(**user, back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "back");
  }
}

TEST(EdgeTest, UnixSocketOrigin) {
  // Declared before the app, so it is destroyed after it: the socket's directory outlasts the
  // server that listens in it.
  testsupport::TempDir dir("tunnel-unix");
  auto l = base::net::ListenUnix(dir.Join("app.sock"), 0600);
  ASSERT_TRUE(l);
  httpApp app(*l);
  road r;
  // The local port stays 0 because the plugin set below supplies the origin.
  auto web = httpProxy("web", 0, {"sock.test"});
  v1::UnixDomainSocketPluginOptions opts;
  opts.Type = "unix_domain_socket";
  opts.UnixPath = dir.Join("app.sock");
  web->Plugin = v1::TypedClientPluginOptions("unix_domain_socket", opts.Clone());
  r.start(r.common(), {web});
  ASSERT_TRUE(Eventually([&] { return r.phase("web") == "running"; }));
  auto body = r.get("sock.test", "/x");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "/x via sock.test");
}

TEST(EdgeTest, BandwidthLimitOnTheClock) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  road r;
  auto tcp = std::make_shared<v1::TCPProxyConfig>();
  tcp->Name = "bulk";
  tcp->Type = "tcp";
  tcp->LocalPort = portOf(**l);
  ASSERT_FALSE(tcp->Transport.BandwidthLimit.UnmarshalString("16KB"));
  r.start(r.common(), {tcp});
  ASSERT_TRUE(Eventually([&] { return r.phase("bulk") == "running"; }));
  auto user = base::net::Dial("tcp", *r.edge->ProxyAddr("bulk"));
  ASSERT_TRUE(user);
  auto origin = (*l)->Accept();
  ASSERT_TRUE(origin);
  // The origin writes on a task of its own, since the write may block while the limiter holds the
  // bytes back and the test has to go on moving the clock.
  base::Go("bulk", [o = *origin] { (void)o->Write(std::string(48 * 1024, 'b')); });
  // The first 16 KiB leave at once (a full bucket); the other 32 KiB need two seconds of the
  // clock, whatever the pieces they travel in.
  std::atomic<bool> done{false};
  base::Go("reader", [u = *user, &done] {
    std::vector<uint8_t> buf(48 * 1024);
    (void)base::net::ReadFull(*u, buf);
    done = true;
  });
  int advances = 0;
  while (!done && advances < 10) {
    // The clock moves only while something sleeps on it, which is the limiter waiting for its
    // bucket. The short real pause then lets bytes already released reach the reader, so that a
    // finished transfer is not charged another second.
    if (r.clock.Sleepers() == 1) {
      std::this_thread::sleep_for(10ms);
      if (done) break;
      r.clock.Advance(base::kSecond);
      ++advances;
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  // 48 KiB less the first 16 leaves 32 KiB, two seconds at 16 KiB each. Fewer advances would mean
  // that bytes slipped past the limit, more than three that they were held too long.
  EXPECT_GE(advances, 2);
  EXPECT_LE(advances, 3);
  (void)(*user)->Close();
}

TEST(EdgeTest, OversizedNewProxyFailsAloneWithoutRelogin) {
  for (std::string wire : {"v1", "v2"}) {
    SCOPED_TRACE(wire);
    road r;
    auto big = std::make_shared<v1::TCPProxyConfig>();
    big->Name = "big";
    big->Type = "tcp";
    big->LocalPort = 1;
    // 300 KiB is above the limit of both wire versions, 10240 and 65534 bytes, so the same proxy
    // is refused in either case.
    big->Annotations["note"] = std::string(300 * 1024, 'a');
    auto small = std::make_shared<v1::TCPProxyConfig>();
    small->Name = "small";
    small->Type = "tcp";
    small->LocalPort = 1;
    r.start(r.common("", wire), {big, small});
    // The small proxy shares the session with the big one, so its running shows that the refusal
    // stayed with one proxy.
    ASSERT_TRUE(Eventually([&] { return r.phase("small") == "running"; }));
    ASSERT_TRUE(Eventually([&] { return r.phase("big") == "start error"; }));
    auto [st, found] = r.svc->StatusExporter()->GetProxyStatus("big");
    EXPECT_TRUE(st->Err.starts_with("proxy [big]: NewProxy message is ")) << st->Err;
    EXPECT_TRUE(st->Err.ends_with(base::Sprintf(" bytes, above the server's limit of %d; shorten "
                                                "annotations or metadatas",
                                                wire == "v2" ? 65534 : 10240)))
        << st->Err;
    // The edge records what reached it: the big message must have been stopped in the client,
    // leaving only small ones here.
    for (size_t size : r.edge->NewProxySizes()) EXPECT_LE(size, 10240u);
    // Leaves time for a mistaken reconnect to show up before the logins are counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(r.srv->Logins().size(), 1u);
    EXPECT_TRUE(r.srv->Rejections().empty());
  }
}

TEST(EdgeTest, ServerRefusalsReachTheStatus) {
  road r;
  // Set before start, so that the first registration already meets the refusal. Its text must
  // arrive in the status word for word.
  r.edge->SetFaults({.refuse_new_proxy = "quota_exceeded: 3 proxies at most"});
  r.start(r.common(), {httpProxy("web", 1, {"a.test"})});
  ASSERT_TRUE(Eventually([&] { return r.phase("web") == "start error"; }));
  auto [st, found] = r.svc->StatusExporter()->GetProxyStatus("web");
  EXPECT_EQ(st->Err, "quota_exceeded: 3 proxies at most");
}

TEST(EdgeTest, StartWorkConnErrorsAndPools) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  httpApp app(*l);
  road r;
  r.edge->SetFaults({.pool_count = 2});
  r.start(r.common(), {httpProxy("web", portOf(**l), {"p.test"})});
  ASSERT_TRUE(Eventually([&] { return r.phase("web") == "running"; }));
  // Served from the pool, which is filled again.
  for (int i = 0; i < 3; ++i) {
    // Each get is a connection of its own, so three of them against a pool of two need at least
    // one work connection beyond the first fill.
    auto body = r.get("p.test", "/pooled");
    ASSERT_TRUE(body) << body.error().Message();
  }
  // From here the edge reports an error in StartWorkConn, so the request fails although the proxy
  // is running and its origin is up.
  r.edge->SetFaults({.start_work_conn_error = "proxy draining"});
  EXPECT_FALSE(r.get("p.test", "/refused"));
  r.edge->SetFaults({});
  // Clearing the faults must be enough to recover. This takes a work connection straight from the
  // edge, without its HTTP front, so the request below is written by hand; "Connection: close"
  // makes the app end the stream, which ReadAll waits for.
  auto work = r.edge->OpenWorkConn("web", kWait);
  ASSERT_TRUE(work) << work.error().Message();
  ASSERT_FALSE((*work)->Write("GET /direct HTTP/1.1\r\nHost: p.test\r\nConnection: close\r\n\r\n"));
  auto reply = base::net::ReadAll(**work);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("/direct via p.test"), std::string::npos) << *reply;
}

}  // namespace
}  // namespace tunnel::client
