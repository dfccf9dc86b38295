// The four HTTP bridging plugins between curl (or a raw client) and origins of our own, plain and
// TLS with a self-signed certificate. Work connections come from a loopback listener in front.
#include "tunnel/plugin/client/http_bridge.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/format.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/strings.h"
#include "base/sync.h"
#include "testsupport/run.h"
#include "testsupport/threads.h"
#include "tunnel/transport/tls.h"
#include "tunnel/util/log/capture_testing.h"

namespace tunnel::plugin::client {
namespace {

namespace v1 = config::v1;
using util::log::CaptureLines;

// An origin that reports what reached it, and echoes after an upgrade.
struct origin {
  // Port zero lets the system pick a free port, and addr keeps the outcome for the bridge's
  // localAddr. The socket already listens before the serving task starts, so a connection made
  // right after construction waits instead of being refused.
  explicit origin(bool tls) {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    addr = (*l)->Addr().String();
    std::shared_ptr<base::net::Listener> serving = *l;
    // The TLS listener replaces the plain one in serving, so the server and its handler below are
    // the same for both kinds of origin.
    if (tls) {
      auto cfg = transport::NewServerTLSConfig("", "", "");  // self-signed
      EXPECT_TRUE(cfg);
      auto tl = base::net::NewTLSListener(serving, *cfg);
      EXPECT_TRUE(tl);
      serving = *tl;
    }
    server.Handler = base::http::MakeHandler([this](base::http::ResponseWriter& w, base::http::Request& r) {
      if (r.URL.Path == "/ws") {
        // After Hijack the handler writes the 101 itself. Bytes the server read past the request
        // head are in Buffered, and they go out right behind the 101, so payload sent together
        // with the upgrade is echoed too.
        auto hc = w.Hijack();
        if (!hc) return;
        (void)hc->Conn->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + r.Header.Get("Upgrade") +
                              "\r\nConnection: Upgrade\r\n\r\n" + hc->Buffered);
        std::vector<uint8_t> buf(1024);
        for (;;) {
          auto n = hc->Conn->Read(buf);
          if (!n || hc->Conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
        (void)hc->Conn->Close();
        return;
      }
      // The whole body is read before the answer: an answer that ends its stream while the
      // client is still uploading leaves some HTTP/2 clients waiting to finish an upload that
      // they no longer send (curl 7.88 times out).
      if (r.Body) {
        auto body = base::net::ReadAll(*r.Body);
        if (body) bodyBytes += body->size();
      }
      // Joining with "|" makes a repeated header visible: if the bridge added its configured
      // X-Custom beside the client's, the report would read "incoming|configured". An absent
      // header gives an empty string.
      auto all = [&](std::string_view name) {
        std::vector<std::string> v = r.Header.Values(name);
        return base::Join(std::span<const std::string>(v), "|");
      };
      (void)w.Write(base::Sprintf("host=%s xff=%s xfh=%s xfp=%s custom=%s conn-named=%s", r.Host, all("X-Forwarded-For"),
                                  all("X-Forwarded-Host"), all("X-Forwarded-Proto"), all("X-Custom"),
                                  all("X-Named")));
    });
    serving_.Go("origin", [this, serving] { (void)server.Serve(serving); });
  }
  // The serving task uses server through this, so it has to end before the members are destroyed.
  ~origin() {
    (void)server.Close();
    serving_.Wait();
  }
  base::http::Server server;
  std::string addr;
  // Atomic because handlers add to it on the server's threads while a test reads and zeroes it.
  std::atomic<size_t> bodyBytes{0};  // of the requests' bodies
  base::WaitGroup serving_;
};

// A loopback listener whose connections are handed to a plugin as work connections, announcing
// srcAddr as the visitor's address.
struct front {
  front(std::shared_ptr<Plugin> p, std::string srcAddr = "203.0.113.7:4000") : plugin(std::move(p)) {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = *l;
    port = base::net::SplitHostPort(listener->Addr().String())->second;
    auto src = std::make_shared<base::net::TCPAddr>(*base::net::ParseAddrPort(srcAddr));
    accepting_.Go("front", [this, src] {
      for (;;) {
        auto c = listener->Accept();
        if (!c) return;
        // Handle runs on the accepting task, so the next connection is accepted only once it
        // returns. Nothing wraps the connection here, hence the same object as Conn and
        // UnderlyingConn.
        plugin->Handle(base::Background(), {.Conn = *c, .UnderlyingConn = *c, .SrcAddr = src, .DstAddr = src});
      }
    });
  }
  // Closing the listener makes Accept fail, which ends the loop. The plugin is closed only after
  // the wait, so no Handle call can still be running or start on a closed plugin.
  ~front() {
    (void)listener->Close();
    accepting_.Wait();
    (void)plugin->Close();
  }
  std::shared_ptr<Plugin> plugin;
  std::shared_ptr<base::net::Listener> listener;
  std::string port;
  base::WaitGroup accepting_;
};

// The options of all four types in one place; the last three fields are ignored for the types that
// take plain HTTP in.
struct bridgeOpts {
  std::string localAddr;
  std::string hostHeaderRewrite;
  std::map<std::string, std::string> set;
  std::optional<bool> enableHTTP2;
  std::string crtPath, keyPath;
};

// Goes through the registry and Create instead of the NewXxx functions, so the type name is tested
// as well. A name other than the first three falls through to https2https.
base::Result<std::shared_ptr<Plugin>> makeBridge(std::string_view type, const bridgeOpts& o) {
  RegisterBuiltinPlugins();
  // Generic because the four option structs are distinct types that merely share these field
  // names.
  auto fill = [&](auto& opts) {
    opts.Type = std::string(type);
    opts.LocalAddr = o.localAddr;
    opts.HostHeaderRewrite = o.hostHeaderRewrite;
    opts.RequestHeaders.Set = o.set;
  };
  auto fillTLS = [&](auto& opts) {
    fill(opts);
    opts.EnableHTTP2 = o.enableHTTP2;
    opts.CrtPath = o.crtPath;
    opts.KeyPath = o.keyPath;
    // Runs after the fields are filled, so it sees the test's choices, including an enableHTTP2
    // left unset.
    opts.Complete();
  };
  // This name shows up as "proxy [web]" in the log line that the last test looks for.
  PluginContext pctx{.Name = "web"};
  if (type == "http2http") {
    v1::HTTP2HTTPPluginOptions opts;
    fill(opts);
    return Create(type, pctx, opts);
  }
  if (type == "http2https") {
    v1::HTTP2HTTPSPluginOptions opts;
    fill(opts);
    return Create(type, pctx, opts);
  }
  if (type == "https2http") {
    v1::HTTPS2HTTPPluginOptions opts;
    fillTLS(opts);
    return Create(type, pctx, opts);
  }
  v1::HTTPS2HTTPSPluginOptions opts;
  fillTLS(opts);
  return Create(type, pctx, opts);
}

// The part before the "2" is the incoming side and the part after it the origin's. "http2https"
// does not start with "https2", so only its origin side counts as TLS.
bool tlsIn(std::string_view type) { return type.starts_with("https2"); }
bool tlsOut(std::string_view type) { return type.ends_with("2https"); }

// The -k accepts the bridge's self-signed certificate. The extra arguments come before the final
// URL, so a test may end them with a URL of its own, which curl then fetches first, in the same
// run.
testsupport::RunResult curl(std::string_view type, const std::string& port, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-k"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(std::string(tlsIn(type) ? "https" : "http") + "://127.0.0.1:" + port + "/path?q=1");
  return testsupport::RunProgram(argv);
}

TEST(HTTPBridgeTest, ForwardedHeadersHostRewriteAndConfiguredHeaders) {
  struct tc {
    std::string type;
    // PORT stands for the front's port, which is known only once the front listens; the loop below
    // puts it in.
    std::string xff, xfh, xfp;  // what the origin sees
  };
  // Every case sends X-Forwarded-For: 198.51.100.1. The expected values say that http2http drops
  // it, http2https passes it on unchanged, and the two TLS types append the visitor's address and
  // fill in host and proto themselves.
  const std::vector<tc> cases = {
      {"http2http", "", "", ""},
      {"http2https", "198.51.100.1", "in.test", "http"},
      {"https2http", "198.51.100.1, 203.0.113.7", "127.0.0.1:PORT", "https"},
      {"https2https", "198.51.100.1, 203.0.113.7", "127.0.0.1:PORT", "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    origin o(tlsOut(c.type));
    for (bool rewrite : {false, true}) {
      SCOPED_TRACE(rewrite ? "hostHeaderRewrite" : "incoming Host");
      // The key is in lower case while curl sends "X-Custom: incoming", so the expected lone
      // "configured" shows both the canonical naming and the replacement.
      auto p = makeBridge(c.type, {.localAddr = o.addr,
                                   .hostHeaderRewrite = rewrite ? "rewritten.test" : "",
                                   .set = {{"x-custom", "configured"}}});
      ASSERT_TRUE(p) << p.error().Message();
      front f(*p);
      // HTTP/1.1, where Connection names hop-by-hop headers (HTTP/2 has no Connection header).
      std::vector<std::string> headers = {"--http1.1", "-H", "X-Forwarded-For: 198.51.100.1", "-H", "X-Custom: incoming", "-H",
                                          "Connection: X-Named", "-H", "X-Named: hop"};
      if (c.type == "http2https") {
        headers.insert(headers.end(), {"-H", "X-Forwarded-Host: in.test", "-H", "X-Forwarded-Proto: http"});
      }
      auto r = curl(c.type, f.port, headers);
      ASSERT_EQ(r.status, 0) << r.err;
      std::string host = rewrite ? "rewritten.test" : "127.0.0.1:" + f.port;
      // For the TLS types X-Forwarded-Host stays the host the client asked for, also in the round
      // where Host is rewritten.
      std::string xfh = c.xfh == "127.0.0.1:PORT" ? "127.0.0.1:" + f.port : c.xfh;
      // The whole line is compared, so conn-named= with nothing after it proves that X-Named,
      // listed in Connection, stopped at the bridge.
      EXPECT_EQ(r.out, base::Sprintf("host=%s xff=%s xfh=%s xfp=%s custom=configured conn-named=", host, c.xff, xfh,
                                     c.xfp));
    }
  }
}

// Two keys that differ only in letter case name one header: the later in byte order wins.
TEST(HTTPBridgeTest, SetKeysDifferingInCase) {
  origin o(false);
  // The map iterates in byte order and 'X' sorts before 'x', so "upper" is set first and "lower"
  // then replaces it.
  auto p = makeBridge("http2http", {.localAddr = o.addr, .set = {{"X-CUSTOM", "upper"}, {"x-custom", "lower"}}});
  ASSERT_TRUE(p);
  front f(*p);
  auto r = curl("http2http", f.port, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" custom=lower "), std::string::npos) << r.out;
}

// A raw TLS client with a chosen server name (none when empty) sends a request with host.
std::string statusWithSNI(const std::string& port, const std::string& sni, const std::string& host) {
  base::net::TLSConfig cfg;
  cfg.InsecureSkipVerify = true;
  cfg.ServerName = sni;
  auto c = base::net::Dial("tcp", "127.0.0.1:" + port);
  if (!c) return c.error().Message();
  auto tc = base::net::TLSClient(*c, cfg);
  if (!tc) return tc.error().Message();
  (void)(*tc)->SetDeadline(base::RealClock().Now().Add(base::kSecond * 10));
  // Connection: close makes the server end the stream after its answer; without it the ReadAll
  // below would wait for more until the deadline.
  if (auto err = (*tc)->Write("GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")) return err.Message();
  // Failures come back as text too, so the caller's comparison fails and prints the reason.
  auto all = base::net::ReadAll(**tc);
  return all ? *all : all.error().Message();
}

TEST(HTTPBridgeTest, MisdirectedRequests) {
  origin o(false);
  auto p = makeBridge("https2http", {.localAddr = o.addr});
  ASSERT_TRUE(p);
  front f(*p);
  struct tc {
    std::string sni, host;
    std::string status;
  };
  // The first case matches although letter case, the trailing dot and the port differ. The second
  // names two different hosts. The third sends no server name, so there is nothing for Host to
  // contradict.
  for (const tc& c : {tc{"EXAMPLE.test.", "example.test:443", "HTTP/1.1 200 OK\r\n"},
                      tc{"a.test", "b.test", "HTTP/1.1 421 Misdirected Request\r\n"},
                      tc{"", "whatever.test", "HTTP/1.1 200 OK\r\n"}}) {
    SCOPED_TRACE(c.sni + " / " + c.host);
    std::string got = statusWithSNI(f.port, c.sni, c.host);
    EXPECT_TRUE(got.starts_with(c.status)) << got;
    // Ending in the blank line after the headers means that nothing follows the head.
    if (c.status.find("421") != std::string::npos) EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;  // no body
  }
}

// HTTP/2 when enableHTTP2 holds (its default), with requests of both protocols reaching the
// origin the same way; HTTP/1.1 only when it is false.
TEST(HTTPBridgeTest, HTTP2ByDefaultAndHTTP1WhenDisabled) {
  origin o(false);
  struct tc {
    std::optional<bool> enableHTTP2;
    std::string version;
  };
  for (const tc& c : {tc{std::nullopt, "2"}, tc{true, "2"}, tc{false, "1.1"}}) {
    SCOPED_TRACE(c.version);
    auto p = makeBridge("https2http", {.localAddr = o.addr, .enableHTTP2 = c.enableHTTP2});
    ASSERT_TRUE(p);
    front f(*p);
    // The -w text is printed after the body, so one string checks both what the origin saw and the
    // protocol curl negotiated, for example a trailing " 2".
    auto r = curl("https2http", f.port, {"--http2", "-w", " %{http_version}", "-H", "X-Custom: c"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "host=127.0.0.1:" + f.port + " xff=203.0.113.7 xfh=127.0.0.1:" + f.port +
                         " xfp=https custom=c conn-named= " + c.version);
    // A body travels both ways (the origin answers a POST the same way, so only the exchange is
    // checked), and several requests share the connection.
    auto post = curl("https2http", f.port,
                     {"--http2", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{http_version} %{num_connects}\n", "-d",
                      std::string(100000, 'b'), "https://127.0.0.1:" + f.port + "/second"});
    ASSERT_EQ(post.status, 0) << post.err;
    // One line for each of the two transfers, /second and then /path. The final number counts new
    // connections: 1 for the first and 0 for the second, which reused it.
    EXPECT_EQ(post.out, "200 " + c.version + " 1\n200 " + c.version + " 0\n");
    // Twice 100000 bytes, since -d applies to both URLs. The exchange also resets the counter,
    // because the origin is shared by the three cases.
    EXPECT_EQ(o.bodyBytes.exchange(0), 200000u);
  }
}

TEST(HTTPBridgeTest, BadCertificateFilesFailCreation) {
  // The failure has to come from creation itself; no front is started, so no request ever needs
  // the origin's address.
  auto bad = makeBridge("https2http", {.localAddr = "127.0.0.1:1", .crtPath = "/nonexistent/crt.pem", .keyPath = "/nonexistent/key.pem"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("gen TLS config error: ")) << bad.error().Message();
}

TEST(HTTPBridgeTest, WebSocketUpgradeIsRelayed) {
  // One type with plain streams on both sides and one with TLS on both sides, so each way of
  // relaying is exercised.
  for (std::string type : {"http2http", "https2https"}) {
    SCOPED_TRACE(type);
    origin o(tlsOut(type));
    auto p = makeBridge(type, {.localAddr = o.addr});
    ASSERT_TRUE(p);
    front f(*p);
    auto raw = base::net::Dial("tcp", "127.0.0.1:" + f.port);
    ASSERT_TRUE(raw);
    std::shared_ptr<base::net::Conn> c = *raw;
    if (tlsIn(type)) {
      base::net::TLSConfig cfg;
      cfg.InsecureSkipVerify = true;
      auto tc = base::net::TLSClient(c, cfg);
      ASSERT_TRUE(tc);
      c = *tc;
    }
    (void)c->SetDeadline(base::RealClock().Now().Add(base::kSecond * 10));
    // "early" travels in the same write as the head, so a server may already have buffered it when
    // it handles the upgrade. It must still reach the origin and come back.
    ASSERT_FALSE(c->Write("GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly"));
    std::string got;
    std::vector<uint8_t> buf(1024);
    // The 101 head and the echo may arrive in several pieces, so reading goes on until the echo is
    // complete.
    while (!got.ends_with("early")) {
      auto n = c->Read(buf);
      ASSERT_TRUE(n) << n.error().Message() << " after " << got;
      got.append(buf.begin(), buf.begin() + *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n")) << got;
    // A second exchange shows that the relay stays open both ways after the buffered bytes have
    // been delivered.
    ASSERT_FALSE(c->Write("ping"));
    std::string echo(4, '\0');
    ASSERT_FALSE(base::net::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(echo.data()), 4)));
    EXPECT_EQ(echo, "ping");
    // Between plain streams the splice runs on the relay pool: no thread of its own copies
    // either direction. TLS streams offer no non-blocking access and keep a thread each way.
    if (!tlsIn(type) && !tlsOut(type)) EXPECT_EQ(testsupport::Threads("proxy-upgrade"), 0u);
    (void)c->Close();
  }
}

TEST(HTTPBridgeTest, UnreachableOriginAndUnverifiedOriginWarning) {
  // Capturing starts before the bridge is created, so the warning is caught whether it is logged
  // at creation or at the first request.
  auto lines = CaptureLines();
  // Listening and closing again yields an address where very likely nobody accepts connections.
  auto closed = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(closed);
  std::string dead = (*closed)->Addr().String();
  (void)(*closed)->Close();
  auto p = makeBridge("http2https", {.localAddr = dead});
  ASSERT_TRUE(p);
  front f(*p);
  // Two requests, so that a warning logged per request would appear twice and fail the last check.
  for (int i = 0; i < 2; ++i) {
    auto r = curl("http2https", f.port, {"-o", "/dev/null", "-w", "%{http_code}"});
    EXPECT_EQ(r.out, "502");
  }
  std::string text = lines->Text();
  EXPECT_NE(text.find("[W] http: proxy error: "), std::string::npos) << text;
  const std::string warn = "[W] proxy [web]: plugin http2https does not verify the certificate of its origin " + dead;
  size_t first = text.find(warn);
  EXPECT_NE(first, std::string::npos) << text;
  // The search resumes behind the first match, so any hit is a second warning.
  EXPECT_EQ(text.find("does not verify", first + warn.size()), std::string::npos) << "logged more than once:\n" << text;
}

}  // namespace
}  // namespace tunnel::plugin::client
