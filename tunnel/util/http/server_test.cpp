/*
 * Runs the admin web server on a real loopback socket and checks who it answers, how it refuses
 * and what it logs. A test builds a config, Start turns it into a running server with a few sample
 * routes, and Do sends requests whose Host and headers the test can forge. The server's clock is a
 * fake one, so the delay before a refused login passes only when a test advances it. The logger
 * and the assets file system outlive a single server, so the order of log capture, server start
 * and requests matters.
 */
#include "tunnel/util/http/server.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "testsupport/fake_clock.h"
#include "testsupport/locked_writer.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_ca.h"
#include "tunnel/util/log/log.h"

namespace tunnel::util::http {
namespace {

namespace bhttp = base::http;

// The outcome of one request. A status of -1 means that no HTTP answer arrived, and body then
// holds the client's error text.
struct Answer {
  int status = 0;
  bhttp::Header header;
  std::string body;
};

class AdminServer : public ::testing::Test {
 protected:
  // Close makes Run return, and the task started in Start passes its result through done_. The
  // wait is bounded so that a server that does not stop fails the test instead of hanging it.
  // Tests that call NewServer themselves leave svr_ null and have nothing to wait for here.
  void TearDown() override {
    if (svr_) {
      (void)svr_->Close();
      auto served = done_.RecvTimeout(base::kSecond * 10);
      ASSERT_TRUE(served.has_value());
      EXPECT_TRUE(base::Is(*served, bhttp::ErrServerClosed));
    }
    log::SetLogger(saved_log_);
  }

  // Builds, registers a few routes on and runs a server.
  void Start(config::v1::WebServerConfig cfg) {
    auto svr = NewServer(cfg, clock_);
    ASSERT_TRUE(svr.has_value()) << svr.error().Message();
    svr_ = *svr;
    // Registration returns an error that is true on failure, hence ASSERT_FALSE. A failed
    // assertion leaves only this lambda, not Start or the test.
    svr_->RouteRegister([](const RouterRegisterHelper& h) {
      ASSERT_FALSE(h.Router->HandleFunc("/open", [](bhttp::ResponseWriter& w, bhttp::Request&) { (void)w.Write("open"); }));
      // The logger sits inside the authentication wrapper, so a request refused for its login or
      // answered by the router itself leaves no log line.
      auto api = NewRequestLogger(bhttp::MakeHandler([](bhttp::ResponseWriter& w, bhttp::Request& r) {
        // Only POST sets a status. GET goes straight to Write, which exercises the logger's
        // default of 200.
        if (r.Method == "POST") w.WriteHeader(bhttp::kStatusCreated);
        (void)w.Write("api " + r.Method);
      }));
      // The patterns name GET and POST only, which is what makes a DELETE on this path a 405
      // rather than a 404.
      ASSERT_FALSE(h.Router->Handle("GET /api/thing", h.AuthMiddleware->Middleware(api)));
      ASSERT_FALSE(h.Router->Handle("POST /api/thing", h.AuthMiddleware->Middleware(api)));
      ASSERT_FALSE(h.Router->Handle("/static/", bhttp::FileServer(h.AssetsFS)));
    });
    // NewServer has already bound the socket, so tests may send requests without waiting for this
    // task to reach Run. The task holds its own reference to the server.
    base::Go("admin", [svr = svr_, done = done_] { done.Send(svr->Run()); });
  }

  // Sends one request and reads the whole answer. The connection goes to the bound address even
  // when host names something else, which is how a test plays a rebound DNS name; an empty host
  // leaves the choice to the client.
  Answer Do(std::string method, std::string path, const bhttp::Header& header = {}, std::string host = "") {
    // A CA certificate on the client is the switch to https, so a TLS test must set CAPEM before
    // its first request.
    std::string scheme = client_.CAPEM.empty() ? "http://" : "https://";
    auto req = bhttp::NewRequest(base::Background(), std::move(method), scheme + svr_->Address() + path);
    EXPECT_TRUE(req.has_value());
    for (const auto& [k, vs] : header) {
      for (const auto& v : vs) req->Header.Add(k, v);
    }
    req->Host = std::move(host);
    auto resp = client_.Do(*req);
    if (!resp) return Answer{.status = -1, .body = resp.error().Message()};
    auto body = base::net::ReadAll(*resp->Body);
    return Answer{.status = resp->StatusCode, .header = resp->Header, .body = body.value_or("")};
  }

  // Replaces the current logger, so call it before the requests whose lines are to be read;
  // TearDown puts the earlier one back.
  std::shared_ptr<testsupport::LockedWriter> CaptureLog() {
    auto out = std::make_shared<testsupport::LockedWriter>();
    log::SetLogger(std::make_shared<log::Logger>(log::Options{.output = out, .caller = false}));
    return out;
  }

  testsupport::FakeClock clock_;
  std::shared_ptr<Server> svr_;
  // Room for one value lets the serving task deliver Run's result and finish even if nobody is
  // receiving yet.
  base::Chan<base::Error> done_{1};
  bhttp::Client client_;
  std::shared_ptr<log::Logger> saved_log_ = log::Current();
};

config::v1::WebServerConfig Web(std::string addr, std::string user = "", std::string password = "") {
  return config::v1::WebServerConfig{.Addr = std::move(addr), .User = std::move(user), .Password = std::move(password)};
}

bhttp::Header Headers(std::initializer_list<std::pair<std::string, std::string>> kv) {
  bhttp::Header h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

// "Example.COM.:8443" has one colon, so it is split to "example.com." and then loses its dot.
// "[::1]" has several colons but no "]:", so it counts as having no port and keeps its brackets.
TEST(CanonicalHost, Forms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Example.COM.:8443", "example.com"},
      {"[::1]:80", "::1"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},  // several colons without brackets carry no port
      {"example.com", "example.com"},
      {"example.com.", "example.com"},
      {"example.com..", "example.com."},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = CanonicalHost(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Both texts count as carrying a port, the first by its "[" and "]:", the second by its single
  // colon, and then fail in the splitter, whose error is passed on.
  EXPECT_FALSE(CanonicalHost("[::1]:80:90").has_value());
  EXPECT_FALSE(CanonicalHost("a]:b").has_value());
}

TEST_F(AdminServer, RefusedSettingsAndBindFailuresLeaveNothingBound) {
  // These settings are refused before NewServer touches the assets or opens a socket. want may be
  // just a part of the message, since it is searched for, not compared whole.
  struct Case {
    config::v1::WebServerConfig cfg;
    std::string want;
  } cases[] = {
      {Web("0.0.0.0"), "webServer: an admin server without user and password must listen on a loopback address, not \"0.0.0.0\""},
      {Web(""), "webServer: an admin server without user and password must listen on a loopback address, not \"\""},
      {Web("admin.example"), "must listen on a loopback address, not \"admin.example\""},
      {[] {
         auto c = Web("127.0.0.1");
         c.PprofEnable = true;
         return c;
       }(),
       "webServer.pprofEnable needs webServer.user and webServer.password"},
  };
  for (const Case& c : cases) {
    auto svr = NewServer(c.cfg, clock_);
    ASSERT_FALSE(svr.has_value()) << c.want;
    EXPECT_NE(svr.error().Message().find(c.want), std::string::npos) << svr.error().Message();
  }

  // A missing key pair fails and frees the port.
  auto probe = base::net::ListenTCP("tcp", "127.0.0.1:0");
  ASSERT_TRUE(probe.has_value());
  // Port 0 let the system pick a free port. Its number is kept and the probe closed, so that the
  // next server can bind exactly that port.
  std::string port = (*probe)->Addr().String().substr((*probe)->Addr().String().rfind(':') + 1);
  (void)(*probe)->Close();
  auto cfg = Web("127.0.0.1");
  cfg.Port = std::stoi(port);
  cfg.TLS = config::v1::TLSConfig{.CertFile = "/nonexistent/cert.pem", .KeyFile = "/nonexistent/key.pem"};
  // Binding succeeds here and loading the key pair fails afterwards, so the half-built server's
  // destructor has to release the port.
  EXPECT_FALSE(NewServer(cfg, clock_).has_value());
  // This listener has a second use: it stays open and keeps the port busy for the last check.
  auto again = base::net::Listen("tcp", "127.0.0.1:" + port);
  EXPECT_TRUE(again.has_value()) << again.error().Message();

  // A busy port is the listener's own error.
  cfg.TLS.reset();
  auto busy = NewServer(cfg, clock_);
  ASSERT_FALSE(busy.has_value());
  EXPECT_NE(busy.error().Message().find("address already in use"), std::string::npos) << busy.error().Message();
}

// An address holding a colon must be bracketed before the port is joined to it. The server is
// never run; its destructor unbinds it.
TEST_F(AdminServer, IPv6AddressIsBracketed) {
  auto svr = NewServer(Web("::1"), clock_);
  if (!svr) GTEST_SKIP() << "no IPv6 loopback: " << svr.error().Message();
  EXPECT_TRUE((*svr)->Address().starts_with("[::1]:")) << (*svr)->Address();
}

TEST_F(AdminServer, WithoutLoginOnlyLoopbackHostsAndSameOriginApiCalls) {
  Start(Web("127.0.0.1"));
  std::string port = svr_->Address().substr(svr_->Address().rfind(':') + 1);
  struct Case {
    std::string method, host;
    bhttp::Header header;
    int status;
  } cases[] = {
      {"GET", "", {}, 200},
      {"GET", "localhost:" + port, {}, 200},
      {"GET", "LOCALHOST.:" + port, {}, 200},
      {"GET", "[::1]:" + port, {}, 200},
      {"GET", "127.1.2.3", {}, 200},
      {"GET", "evil.example:" + port, {}, 403},  // a rebound name
      {"GET", "192.168.1.5:" + port, {}, 403},
      {"GET", "localhost.evil.example", {}, 403},
      {"POST", "", {}, 201},
      {"POST", "", Headers({{"Origin", "http://127.0.0.1:" + port}}), 201},
      {"POST", "", Headers({{"Origin", "http://127.0.0.1:9"}, {"Sec-Fetch-Site", "same-site"}}), 403},
      {"POST", "", Headers({{"Origin", "http://127.0.0.1:9"}}), 403},  // another port of the host
      {"POST", "", Headers({{"Origin", "https://127.0.0.1:" + port}}), 403},  // another scheme
      {"POST", "", Headers({{"Sec-Fetch-Site", "same-site"}}), 403},
      {"POST", "", Headers({{"Origin", "http://127.0.0.1:" + port + "/x"}}), 403},
      {"POST", "", Headers({{"Origin", "https://evil.example"}}), 403},
      {"POST", "", Headers({{"Origin", "null"}}), 403},
      {"POST", "", Headers({{"Origin", "http://localhost:" + port}}), 403},  // another host name
      {"POST", "", Headers({{"Sec-Fetch-Site", "cross-site"}}), 403},
      // Reads too: an image tag can reach a GET.
      {"GET", "", Headers({{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}), 403},
      {"GET", "", Headers({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"GET", "", Headers({{"Origin", "http://127.0.0.1:9"}}), 403},
      {"GET", "", Headers({{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}), 200},
      {"GET", "", Headers({{"Sec-Fetch-Site", "none"}}), 200},  // typed into the address bar
      {"GET", "127.0.0.1", Headers({{"Origin", "http://127.0.0.1:80"}}), 200},  // the default port
      {"POST", "LocalHost:" + port, Headers({{"Origin", "http://localhost:" + port}}), 201},
  };
  for (const Case& c : cases) {
    Answer a = Do(c.method, "/api/thing", c.header, c.host);
    EXPECT_EQ(a.status, c.status) << c.method << " Host " << c.host << " " << a.body;
    if (c.status == 403) EXPECT_EQ(a.body, "Forbidden\n");
  }
  EXPECT_EQ(Do("GET", "/open", {}, "evil.example").status, 403);  // every route
  // Outside the API a page may link and read, but not post.
  EXPECT_EQ(Do("GET", "/open", Headers({{"Sec-Fetch-Site", "cross-site"}})).status, 200);
  // Without a login the origin rule covers every method but GET and HEAD on all paths, not just
  // those under /api/.
  EXPECT_EQ(Do("POST", "/open", Headers({{"Origin", "https://evil.example"}})).status, 403);
}

TEST_F(AdminServer, LoginGuardsProfilingAndTheApiButNotOtherRoutes) {
  auto cfg = Web("127.0.0.1", "admin", "s3cret");
  // NewServer accepts this flag only because the config carries a user and a password.
  cfg.PprofEnable = true;
  Start(cfg);
  auto basic = Headers({{"Authorization", "Basic " + base::EncodeBase64("admin:s3cret")}});

  // With a login, any Host and Origin are served.
  EXPECT_EQ(Do("GET", "/open", {}, "admin.example").status, 200);

  Answer index = Do("GET", "/debug/pprof/", basic);
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("/debug/pprof/cmdline\n"), std::string::npos);
  Answer cmdline = Do("GET", "/debug/pprof/cmdline", basic);
  EXPECT_EQ(cmdline.status, 200);
  // The first argument of the process is the test binary's own path, so its name must show up.
  EXPECT_NE(cmdline.body.find("tunnel_util_http_test"), std::string::npos) << cmdline.body;
  // A 501 shows that the login was accepted and the request reached the placeholder handler.
  EXPECT_EQ(Do("GET", "/debug/pprof/profile", basic).status, 501);
  // A login does not let pages of other origins drive the API: a browser sends the
  // credentials it has saved along.
  auto withLogin = [&](std::initializer_list<std::pair<std::string, std::string>> kv) {
    bhttp::Header h = Headers(kv);
    h.Set("Authorization", basic.Get("Authorization"));
    return h;
  };
  // The origin check wraps the router and so runs before authentication. These refusals come at
  // once, with no delay on the fake clock, which is why Do can be called directly here.
  EXPECT_EQ(Do("POST", "/api/thing", withLogin({{"Origin", "https://elsewhere.example"}})).status, 403);
  EXPECT_EQ(Do("GET", "/api/thing", withLogin({{"Sec-Fetch-Site", "cross-site"}})).status, 403);
  EXPECT_EQ(Do("GET", "/api/thing", withLogin({{"Origin", "http://127.0.0.1:9"}})).status, 403);
  EXPECT_EQ(Do("GET", "/api/thing", withLogin({})).status, 200);
  // Behind a proxy the request's own Host is the reference.
  EXPECT_EQ(Do("POST", "/api/thing", withLogin({{"Origin", "http://admin.example"}}), "admin.example").status, 201);

  for (std::string path : {"/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/trace", "/api/thing"}) {
    base::Chan<Answer> done(1);
    // Do blocks until the refusal is sent, and that waits on the fake clock, so it runs in its own
    // task while the test moves the time.
    base::Go("get", [&, path, done] { done.Send(Do("GET", path)); });
    // The clock may be advanced only once the server is waiting on it; an earlier step would be
    // missed and the answer would not come.
    ASSERT_TRUE(clock_.BlockUntil(1)) << path;  // the refusal waits out its delay
    EXPECT_FALSE(done.TryRecv().has_value());
    // Exactly the server's failure delay. The result is 401 even for the trace path, since the
    // login is checked before its 501 handler.
    clock_.Advance(base::kMillisecond * 200);
    auto a = done.RecvTimeout(base::kSecond * 10);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, 401) << path;
    EXPECT_EQ(a->header.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"");
  }
}

TEST_F(AdminServer, RequestLoggerEmptyMethodAnswersAndAssets) {
  testsupport::TempDir assets;
  ASSERT_EQ(mkdirat(assets.fd(), "static", 0700), 0);
  assets.WriteFile("static/app.css", "body{}");
  auto cfg = Web("localhost");
  // Must be set before Start: NewServer installs the directory and the file route takes the file
  // system when it is registered.
  cfg.AssetsDir = assets.path();
  auto out = CaptureLog();
  Start(cfg);

  Answer created = Do("POST", "/api/thing");
  EXPECT_EQ(created.status, 201);
  // The query must not appear in the log, because the logger prints the URL path alone.
  Answer ok = Do("GET", "/api/thing?x=1");
  EXPECT_EQ(ok.body, "api GET");
  Answer wrong = Do("DELETE", "/api/thing");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
  // The route hands on the full path, "/static/" included, so the file has to lie in a static
  // folder inside the assets directory.
  EXPECT_EQ(Do("GET", "/static/app.css").body, "body{}");
  EXPECT_TRUE(AssetsFS()->Open("/static/app.css").has_value());

  // The "after" line may follow the answer; wait for it briefly.
  std::string text;
  // The logger writes its second line after the handler returns, when the client may already have
  // the answer. The loop polls for up to 200 × 5 ms, about one second.
  for (int i = 0; i < 200; ++i) {
    text = out->Text();
    if (text.find("code [200]") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(text.find("[I] http request: [/api/thing]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[I] http response [/api/thing]: code [201]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[I] http response [/api/thing]: code [200]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("code [405]"), std::string::npos) << text;  // the router answered, nothing logged

  // The next server without a directory replaces the process-wide assets.
  auto bare = NewServer(Web("127.0.0.1"), clock_);
  // Building a server is enough to swap the assets; it need not run.
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(base::Is(AssetsFS()->Open("/static/app.css").error(), base::ErrNotExist));
}

TEST_F(AdminServer, ServesTLSWithItsKeyPair) {
  testsupport::TestCA ca;
  testsupport::TempDir dir;
  // The certificate names the IP address because that is what the client connects to.
  auto leaf = ca.Issue({"127.0.0.1"});
  auto cfg = Web("127.0.0.1");
  cfg.TLS = config::v1::TLSConfig{.CertFile = dir.WriteFile("cert.pem", leaf.CertPEM),
                                  .KeyFile = dir.WriteFile("key.pem", leaf.KeyPEM)};
  Start(cfg);
  client_.CAPEM = ca.CertPEM();
  Answer a = Do("GET", "/open");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "open");
  // Over TLS the server's own origin is https.
  EXPECT_EQ(Do("POST", "/api/thing", Headers({{"Origin", "https://" + svr_->Address()}})).status, 201);
  // Host and port match the server here; the scheme alone makes it another origin.
  EXPECT_EQ(Do("POST", "/api/thing", Headers({{"Origin", "http://" + svr_->Address()}})).status, 403);
}

}  // namespace
}  // namespace tunnel::util::http
