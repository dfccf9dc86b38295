// http_proxy and socks5 behind the stand-in's edge, with curl as the user's client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/net/socket.h"
#include "tunnel/plugin/client/stand_env_testing.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/util/socks5/socks5.h"

namespace tunnel::plugin::client {
namespace {

using namespace testenv;

v1::HTTPProxyPluginOptions httpProxyOpts(std::string user, std::string pass) {
  v1::HTTPProxyPluginOptions o;
  o.Type = "http_proxy";
  o.HTTPUser = std::move(user);
  o.HTTPPassword = std::move(pass);
  return o;
}

v1::Socks5PluginOptions socksOpts(std::string user, std::string pass) {
  v1::Socks5PluginOptions o;
  o.Type = "socks5";
  o.Username = std::move(user);
  o.Password = std::move(pass);
  return o;
}

// Sends raw bytes to a proxy and reads the answer until it ends or n bytes have come.
std::string exchange(const std::string& proxy, const std::string& bytes, size_t n) {
  auto c = base::net::Dial("tcp", proxy);
  EXPECT_TRUE(c);
  if (!c) return "";
  EXPECT_FALSE((*c)->Write(bytes));
  (void)(*c)->SetReadDeadline(base::RealClock().Now().Add(kWait));
  return readUpTo(**c, n);
}

std::string connectHead(const std::string& target, const std::string& extra = "") {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extra + "\r\n";
}

TEST(HTTPProxyPluginTest, PlainRequestsAndConnectTunnels) {
  HTTPApp app;
  EchoServer echo;
  PluginStand s({testenv::pluginProxy("open", httpProxyOpts("", "")),
                 testenv::pluginProxy("locked", httpProxyOpts("alice", "s3cret"))});
  const std::string open = "http://" + s.addr("open"), locked = "http://" + s.addr("locked");

  // A plain GET goes to the origin with the client's Accept-Encoding unchanged.
  auto r = curl({"-x", open, "-H", "Accept-Encoding: br", "http://" + app.addr + "/hello"});
  EXPECT_EQ(r.out, "GET /hello ae=br") << r.err;
  // Names are looked up by the process resolver, and the origin is reached at the address
  // looked up (the system knows nothing of this name).
  auto resolver = std::make_shared<base::net::StaticResolver>(&base::net::DefaultResolver());
  resolver->Add("origin.pinned.test", {base::net::IP::IPv4Loopback()});
  base::net::SetDefaultResolver(resolver);
  r = curl({"-x", open, "http://origin.pinned.test:" + portOf(app.addr) + "/pinned"});
  base::net::SetDefaultResolver(nullptr);
  // A proxy in this process's environment would take the request and look the name up itself.
  if (std::getenv("HTTP_PROXY") == nullptr && std::getenv("http_proxy") == nullptr) {
    EXPECT_EQ(r.out, "GET /pinned ae=") << r.err;
  }
  // An unreachable origin: 500 with the error's text.
  r = curl({"-x", open, "-w", "\n%{http_code}", "http://" + closedAddr() + "/"});
  EXPECT_TRUE(r.out.ends_with("\n500")) << r.out;
  EXPECT_GT(r.out.size(), 5u) << "the error text is the body";
  // CONNECT, then HTTP through the tunnel.
  r = curl({"-p", "-x", open, "http://" + app.addr + "/tunnelled"});
  EXPECT_EQ(r.out, "GET /tunnelled ae=") << r.err;

  // Exactly the 19-byte answer, and bytes sent right after the head reach the target.
  EXPECT_EQ(exchange(s.addr("open"), connectHead(echo.addr) + "early", 24), "HTTP/1.1 200 OK\r\n\r\nearly");
  // A CONNECT after a plain request on the same connection.
  {
    auto c = base::net::Dial("tcp", s.addr("open"));
    ASSERT_TRUE(c);
    (void)(*c)->SetReadDeadline(base::RealClock().Now().Add(kWait));
    ASSERT_FALSE((*c)->Write("GET http://" + app.addr + "/first HTTP/1.1\r\nHost: " + app.addr + "\r\n\r\n"));
    std::string got;
    while (!got.ends_with("GET /first ae=")) {
      std::string more = readUpTo(**c, 1);
      ASSERT_FALSE(more.empty()) << got;
      got += more;
    }
    ASSERT_FALSE((*c)->Write(connectHead(echo.addr) + "later"));
    EXPECT_EQ(readUpTo(**c, 24), "HTTP/1.1 200 OK\r\n\r\nlater");
  }
  // An unreachable target.
  EXPECT_TRUE(exchange(s.addr("open"), connectHead(closedAddr()), 64).starts_with("HTTP/1.1 400 Bad Request\r\n"));

  // Credentials: right, wrong (answered once the fail delay has passed on the service's clock,
  // not before) and missing (at once).
  const std::string url = "http://" + app.addr + "/auth";
  r = curl({"-x", locked, "--proxy-user", "alice:s3cret", url});
  EXPECT_EQ(r.out, "GET /auth ae=");
  const base::Duration delay = Limits{}.AuthFailDelay;
  auto refusedAfterDelay = [&](std::vector<std::string> args) {
    auto answer = std::async(std::launch::async, [args] { return curl(args); });
    EXPECT_TRUE(Eventually([&] { return s.clock.NextWake() == delay; })) << "no wait for the delay on the clock";
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    s.clock.Advance(delay);
    return answer.get().out;
  };
  EXPECT_EQ(refusedAfterDelay({"-x", locked, "--proxy-user", "alice:wrong", "-w", "%{http_code}", "-o",
                               "/dev/null", url}),
            "407");
  r = curl({"-x", locked, "-D", "-", "-o", "/dev/null", url});
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 407 Proxy Authentication Required\r\n")) << r.out;
  EXPECT_NE(r.out.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(refusedAfterDelay({"-p", "-x", locked, "--proxy-user", "alice:wrong", "-w", "%{http_connect}",
                               "-o", "/dev/null", url}),
            "407");
  // The scheme word is not looked at.
  const std::string pair = base::EncodeBase64(std::string_view("alice:s3cret"));
  EXPECT_EQ(exchange(s.addr("locked"), connectHead(echo.addr, "Proxy-Authorization: Bearer " + pair + "\r\n") + "x", 20),
            "HTTP/1.1 200 OK\r\n\r\nx");
}

TEST(HTTPProxyPluginTest, ClientsThatStaySilentAreCut) {
  PluginStand s({testenv::pluginProxy("open", httpProxyOpts("", ""))},
                Limits{.Handshake = base::kMillisecond * 300});
  for (std::string sent : {"", "GET /"}) expectCutWithoutAnswer(s.addr("open"), sent);
}

TEST(Socks5PluginTest, CurlThroughTheServer) {
  HTTPApp app;
  PluginStand s({testenv::pluginProxy("open", socksOpts("", "")),
                 testenv::pluginProxy("locked", socksOpts("alice", "s3cret")),
                 testenv::pluginProxy("user-only", socksOpts("bob", ""))});
  const std::string url = "http://" + app.addr + "/x";
  const std::string byName = "http://localhost:" + portOf(app.addr) + "/named";
  struct Case {
    std::string proxy, flag, user, url, want;
  } cases[] = {
      {"open", "--socks5", "", url, "GET /x ae="},
      {"open", "--socks5-hostname", "", byName, "GET /named ae="},
      {"locked", "--socks5", "alice:s3cret", url, "GET /x ae="},
      {"locked", "--socks5-hostname", "alice:s3cret", byName, "GET /named ae="},
      {"locked", "--socks5", "alice:wrong", url, ""},
      {"locked", "--socks5", "", url, ""},
      {"user-only", "--socks5", "bob:", url, "GET /x ae="},
      {"user-only", "--socks5", "bob:x", url, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.flag + " " + c.user);
    std::vector<std::string> args = {c.flag, s.addr(c.proxy)};
    if (!c.user.empty()) args.insert(args.end(), {"--proxy-user", c.user});
    args.push_back(c.url);
    auto r = curl(args);
    EXPECT_EQ(r.out, c.want) << r.err;
    EXPECT_EQ(r.status == 0, !c.want.empty()) << r.status;
  }

  // BIND and UDP ASSOCIATE get "command not supported".
  using namespace std::string_literals;
  for (char cmd : {'\x02', '\x03'}) {
    std::string got = exchange(s.addr("open"), "\x05\x01\x00"s + "\x05"s + cmd + "\x00\x01\x7f\x00\x00\x01\x00\x50"s, 12);
    EXPECT_EQ(got, "\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00"s) << int{cmd};
  }
}

// The reply names the outgoing connection's local address, and a silent client is cut at the
// negotiation limit.
TEST(Socks5PluginTest, BoundAddressAndSilentClients) {
  EchoServer echo;
  PluginStand s({testenv::pluginProxy("open", socksOpts("", ""))}, Limits{.Handshake = base::kMillisecond * 300});
  using namespace std::string_literals;
  auto c = base::net::Dial("tcp", s.addr("open"));
  ASSERT_TRUE(c);
  uint16_t port = static_cast<uint16_t>(std::stoi(portOf(echo.addr)));
  ASSERT_FALSE((*c)->Write("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01"s + char(port >> 8) + char(port & 0xff)));
  (void)(*c)->SetReadDeadline(base::RealClock().Now().Add(kWait));
  std::string reply = readUpTo(**c, 12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply.substr(0, 8), "\x05\x00\x05\x00\x00\x01\x7f\x00"s);
  EXPECT_NE(reply.substr(10, 2), "\x00\x00"s) << "a port is named";
  // The relay outlives the negotiation limit.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_FALSE((*c)->Write("ping"));
  EXPECT_EQ(readUpTo(**c, 4), "ping");

  expectCutWithoutAnswer(s.addr("open"));
}

// Without credentials a proxy is open and says so once; with or without them, the client's
// admin listener is answered as an unreachable host, by address or by a name for it.
TEST(OpenProxyTest, WarnLineAndTheAdminListener) {
  EchoServer echo;
  auto log = util::log::CaptureLines();
  auto probe = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string adminPort = portOf((*probe)->Addr().String());
  (void)(*probe)->Close();
  std::vector<std::shared_ptr<v1::ProxyConfigurer>> proxies = {
      testenv::pluginProxy("http-open", httpProxyOpts("", "")),
      testenv::pluginProxy("http-locked", httpProxyOpts("alice", "s3cret")),
      testenv::pluginProxy("socks-open", socksOpts("", "")),
      testenv::pluginProxy("socks-locked", socksOpts("alice", "s3cret")),
  };
  PluginStand s(proxies, {}, [&](v1::ClientCommonConfig& c) {
    c.WebServer.Addr = "127.0.0.1";
    c.WebServer.Port = std::stoi(adminPort);
  });
  std::string text = log->Text();
  for (std::string_view plugin : {"http_proxy", "socks5"}) {
    std::string open = std::string(plugin == "http_proxy" ? "http" : "socks") + "-open";
    std::string warn = "proxy [" + open + "]: plugin " + std::string(plugin) +
                       " has no credentials: anyone who reaches it can connect through this machine";
    EXPECT_NE(text.find(warn), std::string::npos) << text;
  }
  EXPECT_EQ(text.find("proxy [http-locked]: plugin"), std::string::npos);
  EXPECT_EQ(text.find("proxy [socks-locked]: plugin"), std::string::npos);
  // The admin server answers its own clients.
  auto health = curl({"-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + adminPort + "/healthz"});
  ASSERT_EQ(health.out, "200");

  struct Case {
    std::string proxy;
    std::string target;  // host:port
    bool reached;
  };
  std::vector<Case> cases;
  for (std::string p : {"http-open", "http-locked", "socks-open", "socks-locked"}) {
    cases.push_back({p, echo.addr, true});
    cases.push_back({p, "127.0.0.1:" + adminPort, false});
    cases.push_back({p, "localhost:" + adminPort, false});
    cases.push_back({p, "[::ffff:127.0.0.1]:" + adminPort, false});
  }
  using namespace std::string_literals;
  const std::string pair = base::EncodeBase64(std::string_view("alice:s3cret"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " -> " + c.target);
    bool locked = c.proxy.ends_with("locked");
    if (c.proxy.starts_with("http")) {
      std::string extra = locked ? "Proxy-Authorization: Basic " + pair + "\r\n" : "";
      std::string got = exchange(s.addr(c.proxy), connectHead(c.target, extra) + "ping", c.reached ? 23 : 64);
      if (c.reached) {
        EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\nping");
      } else {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
      }
      continue;
    }
    auto conn = base::net::Dial("tcp", s.addr(c.proxy));
    ASSERT_TRUE(conn);
    std::optional<util::socks5::Credentials> creds;
    if (locked) creds = util::socks5::Credentials{"alice", "s3cret"};
    base::Error err = util::socks5::ClientHandshake(base::Background(), **conn, c.target, creds);
    if (c.reached) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, util::socks5::ErrConnectRefused)) << err.Message();
      EXPECT_TRUE(err.Message().ends_with(": host unreachable")) << err.Message();
    }
  }
  // The plain path answers as for an origin it cannot reach.
  auto r = curl({"-x", "http://" + s.addr("http-open"), "-w", "\n%{http_code}", "http://localhost:" + adminPort + "/healthz"});
  EXPECT_TRUE(r.out.ends_with("\n500")) << r.out;
}

}  // namespace
}  // namespace tunnel::plugin::client
