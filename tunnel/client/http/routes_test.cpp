/*
 * Runs the admin routes on a real HTTP server on the loopback address and checks status, headers,
 * bodies and log lines from the client's side. A fake manager stands behind the controller: tests
 * set its fields, and the calls it records show what got through. Settings that decide which
 * routes exist, above all the store flag, must be in place before Start, and Start must come
 * before Do. The global logger is swapped for the length of a test so that its text can be read.
 */
#include "tunnel/client/http/routes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/sync.h"
#include "testsupport/fake_clock.h"
#include "testsupport/locked_writer.h"
#include "testsupport/temp_dir.h"
#include "tunnel/util/log/log.h"

namespace tunnel::client::http {
namespace {

namespace bhttp = base::http;
namespace v1 = config::v1;
using configmgmt::ProxyPtr;
using configmgmt::VisitorPtr;

// A manager that answers from its fields and records what it was asked.
class fakeManager final : public configmgmt::ConfigManager {
 public:
  base::Error err;  // what every operation that can fail returns
  bool store = false;
  std::string file = "serverAddr = \"tunnel.example\"\n";
  // The transparent comparison lets find take a string_view without building a string first.
  std::map<std::string, ProxyPtr, std::less<>> running;
  std::vector<ProxyPtr> stored;
  std::vector<VisitorPtr> storedVisitors;
  std::vector<std::shared_ptr<proxy::WorkingStatus>> statuses;
  // Names listed here are reported as coming from the store; the status test expects
  // "source":"store" for them.
  std::set<std::string, std::less<>> enabledInStore;
  // Room for one value lets GracefulClose return even when the test is not yet receiving.
  base::Chan<base::Duration> closed{1};

  // Returns a copy made under the lock, because server handlers may be adding calls while the test
  // reads.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  base::Result<ProxyPtr> CreateStoreProxy(ProxyPtr p) override { return answer("CreateStoreProxy " + p->GetBaseConfig().Name, p); }
  base::Result<VisitorPtr> CreateStoreVisitor(VisitorPtr v) override {
    return answer("CreateStoreVisitor " + v->GetBaseConfig().Name, v);
  }
  base::Error DeleteStoreProxy(std::string_view name) override { return fail("DeleteStoreProxy " + std::string(name)); }
  base::Error DeleteStoreVisitor(std::string_view name) override { return fail("DeleteStoreVisitor " + std::string(name)); }
  // The lookups for running records neither record a call nor return err; a missing name shows up
  // as null, which the controller turns into a 404.
  ProxyPtr GetProxyConfig(std::string_view name) override {
    auto it = running.find(name);
    return it == running.end() ? nullptr : it->second;
  }
  base::Result<ProxyPtr> GetStoreProxy(std::string_view name) override {
    // The name is recorded but not looked up: the first stored proxy is returned whatever was
    // asked for, or null when none is stored.
    return answer("GetStoreProxy " + std::string(name), stored.empty() ? nullptr : stored[0]);
  }
  base::Result<VisitorPtr> GetStoreVisitor(std::string_view name) override {
    return answer("GetStoreVisitor " + std::string(name), storedVisitors.empty() ? nullptr : storedVisitors[0]);
  }
  VisitorPtr GetVisitorConfig(std::string_view) override { return nullptr; }
  void GracefulClose(base::Duration grace) override { closed.Send(grace); }
  bool IsStoreProxyEnabled(std::string_view name) override { return enabledInStore.contains(name); }
  std::vector<std::shared_ptr<proxy::WorkingStatus>> GetProxyStatus() override { return statuses; }
  base::Result<std::vector<ProxyPtr>> ListStoreProxies() override { return answer("ListStoreProxies", stored); }
  base::Result<std::vector<VisitorPtr>> ListStoreVisitors() override {
    return answer("ListStoreVisitors", storedVisitors);
  }
  base::Result<std::string> ReadConfigFile() override { return answer("ReadConfigFile", file); }
  // The strict flag becomes part of the recorded text, so the query parsing can be checked from
  // the list of calls.
  base::Error ReloadFromFile(bool strict) override { return fail(strict ? "ReloadFromFile strict" : "ReloadFromFile"); }
  bool StoreEnabled() override { return store; }
  base::Result<ProxyPtr> UpdateStoreProxy(std::string_view name, ProxyPtr p) override {
    return answer("UpdateStoreProxy " + std::string(name), p);
  }
  base::Result<VisitorPtr> UpdateStoreVisitor(std::string_view name, VisitorPtr v) override {
    return answer("UpdateStoreVisitor " + std::string(name), v);
  }
  base::Error WriteConfigFile(std::string_view content) override {
    return fail("WriteConfigFile " + std::string(content));
  }

 private:
  // The call is recorded before err is returned, so failing operations appear in the list too.
  base::Error fail(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    return err;
  }
  template <class T>
  base::Result<T> answer(std::string call, T value) {
    // With err set, the value is dropped and the error returned; with err empty, the value goes
    // back as given.
    if (base::Error e = fail(std::move(call))) return std::unexpected(e);
    return value;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A request that got no HTTP response has status -1 and the transport error's text as its body.
// The gunzipped flag says that the client itself unpacked the body.
struct Answer {
  int status = 0;
  bhttp::Header header;
  std::string body;
  bool gunzipped = false;
};

ProxyPtr TCP(std::string name, int64_t remote_port = 0) {
  auto p = std::make_shared<v1::TCPProxyConfig>();
  p->Name = std::move(name);
  p->Type = "tcp";
  p->RemotePort = remote_port;
  return p;
}

class AdminRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testsupport::LockedWriter>();
    // The caller field is switched off, and the log checks match the level followed directly by
    // the message.
    util::log::SetLogger(std::make_shared<util::log::Logger>(util::log::Options{.output = log_, .caller = false}));
  }
  void TearDown() override {
    // A test whose server never came up has nothing to close. Otherwise Close makes Run end, and
    // the wait of up to ten seconds keeps the server from running on into the next test. The old
    // logger returns last, so lines written during shutdown still land in this test's log.
    if (svr_) {
      (void)svr_->Close();
      (void)done_.RecvTimeout(base::kSecond * 10);
    }
    util::log::SetLogger(saved_log_);
  }

  // An empty user leaves auth_ empty too, and Do then sends no login.
  void Start(std::string user = "", std::string password = "", std::string assets = "") {
    v1::WebServerConfig cfg{.Addr = "127.0.0.1", .User = user, .Password = password, .AssetsDir = assets};
    auto svr = util::http::NewServer(cfg, clock_);
    ASSERT_TRUE(svr.has_value()) << svr.error().Message();
    svr_ = *svr;
    svr_->RouteRegister([&](const util::http::RouterRegisterHelper& h) {
      ASSERT_FALSE(RegisterRouteHandlers(h, mgr_, "tunnel.example"));
      // Handlers that fail in the ways the controller does not.
      ASSERT_FALSE(h.Router->Handle("/test/plain", MakeHTTPHandlerFunc([](util::http::Context&) -> base::Result<APIValue> {
        return std::unexpected(base::NewError("plain <failure>"));
      })));
      ASSERT_FALSE(h.Router->Handle("/test/wrapped", MakeHTTPHandlerFunc([](util::http::Context&) -> base::Result<APIValue> {
        return std::unexpected(base::Errorf("outer: %w", util::http::NewError(409, "inner")));
      })));
      ASSERT_FALSE(h.Router->Handle("/test/bytes", MakeHTTPHandlerFunc([](util::http::Context&) -> base::Result<APIValue> {
        return APIValue::Bytes(std::string("\xff\x00<", 3));
      })));
    });
    // The task holds its own copies of the server pointer and the channel, so it does not reach
    // into the fixture. Run's result travels to TearDown through the channel.
    base::Go("admin", [svr = svr_, done = done_] { done.Send(svr->Run()); });
    if (!user.empty()) auth_ = "Basic " + base::EncodeBase64(user + ":" + password);
  }

  Answer Do(std::string method, std::string path, std::string body = "",
            std::vector<std::pair<std::string, std::string>> header = {}) {
    auto req = bhttp::NewRequest(base::Background(), std::move(method), "http://" + svr_->Address() + path, body);
    EXPECT_TRUE(req.has_value());
    for (const auto& [k, v] : header) req->Header.Add(k, v);
    // A header given by the test takes precedence over the fixture's login, which is how a test
    // sends a wrong one.
    if (!auth_.empty() && !req->Header.Has("Authorization")) req->Header.Set("Authorization", auth_);
    auto resp = client_.Do(*req);
    if (!resp) return Answer{.status = -1, .body = resp.error().Message()};
    auto got = base::net::ReadAll(*resp->Body);
    return Answer{.status = resp->StatusCode, .header = resp->Header, .body = got.value_or(""), .gunzipped = resp->Uncompressed};
  }

  // The log once the request logger's closing line for path is there (it may follow the answer).
  std::string LogAfter(std::string_view path) {
    std::string text;
    // Polls for at most 400 times 5 ms, two seconds, and then returns the text as it is, so that a
    // failing check can print it. The "]: code" part tells the request logger's closing line from
    // the wrapper's "]: error:" warning.
    for (int i = 0; i < 400; ++i) {
      text = log_->Text();
      if (text.find("http response [" + std::string(path) + "]: code") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
  }

  // The clock and the manager are declared before the server and so destroyed after it; the
  // server's handlers use both.
  testsupport::FakeClock clock_;
  fakeManager mgr_;
  std::shared_ptr<util::http::Server> svr_;
  base::Chan<base::Error> done_{1};
  bhttp::Client client_;
  std::string auth_;
  std::shared_ptr<testsupport::LockedWriter> log_;
  // Set while the fixture is constructed, before SetUp installs the test logger, so it holds the
  // logger that was current before the test.
  std::shared_ptr<util::log::Logger> saved_log_ = util::log::Current();
};

TEST_F(AdminRoutes, RouterAnswersBeforeTheMiddlewares) {
  Start("admin", "pw");
  // The login in this header is one the API refuses below, and DELETE is no usual method for a
  // health check; both must make no difference here.
  Answer health = Do("DELETE", "/healthz", "", {{"Authorization", "Basic eDp5"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");

  // A refused login is held back on the fake clock, so the request needs a task of its own; made
  // directly, Do would block with nobody left to advance the time.
  base::Chan<Answer> refused(1);
  base::Go("get", [&] { refused.Send(Do("GET", "/api/config", "", {{"Authorization", "Basic eDp5"}})); });
  // Waits until the handler is waiting on the clock. Advancing earlier could miss it, and the
  // check for a missing answer would prove nothing.
  ASSERT_TRUE(clock_.BlockUntil(1));
  EXPECT_FALSE(refused.TryRecv().has_value());
  clock_.Advance(base::kMillisecond * 200);
  auto a = refused.RecvTimeout(base::kSecond * 10);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 401);
  EXPECT_EQ(a->header.Get("WWW-Authenticate"), "Basic realm=\"Restricted\"");

  // These requests carry the right login. The 405 rows, the absent store route and the cleaned
  // "/api//config" are answered by the router, while "/" and the asset paths reach registered
  // handlers. Redirects are expected back as 301, not followed. With no asset directory given, the
  // asset paths give 404.
  struct Case {
    std::string method, path;
    int status;
    std::string body, location;
  } cases[] = {
      {"POST", "/api/reload", 405, "", ""},
      {"GET", "/api/stop", 405, "", ""},
      {"DELETE", "/api/config", 405, "", ""},
      {"POST", "/api/config", 405, "", ""},
      {"GET", "/api/store/proxies", 404, "404 page not found\n", ""},  // no store: no route
      {"GET", "/api//config", 301, "", "/api/config"},
      {"GET", "/", 301, "", "/static/"},
      {"POST", "/", 301, "", "/static/"},
      {"GET", "/static/", 404, "404 page not found\n", ""},
      {"GET", "/favicon.ico", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    Answer got = Do(c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(got.header.Get("Location"), c.location) << c.method << " " << c.path;
  }
  // None of the requests so far may have reached the manager, including the refused GET and the
  // 405s on paths that have other methods.
  EXPECT_TRUE(mgr_.Calls().empty());

  // Only what passed the login and reached a route is logged.
  (void)Do("GET", "/api/config");
  // Waiting for the closing line of the last request also gives the earlier lines time to appear,
  // which makes the checks for absent text meaningful.
  std::string log = LogAfter("/api/config");
  EXPECT_EQ(log.find("/healthz"), std::string::npos) << log;
  EXPECT_EQ(log.find("/api/reload"), std::string::npos) << log;
  EXPECT_EQ(log.find("/api/store"), std::string::npos) << log;
  // The first and last match coincide when the line is not repeated, so the refused GET and the
  // 405s on the same path have added none.
  EXPECT_EQ(log.find("http request: [/api/config]"), log.rfind("http request: [/api/config]")) << log;
  // The redirect from "/" is a registered route behind the logger, so unlike the router's own
  // answers it is logged.
  EXPECT_NE(log.find("http response [/]: code [301]"), std::string::npos) << log;
}

TEST_F(AdminRoutes, StaticAssetsAreCompressedOnRequest) {
  testsupport::TempDir dir;
  // Only "pub" is handed to the server as the asset directory; "secret" lies beside it, outside
  // the served tree.
  ASSERT_EQ(mkdirat(dir.fd(), "pub", 0700), 0);
  dir.WriteFile("pub/app.js", std::string(4000, 'a'));
  dir.WriteFile("pub/favicon.ico", "ICON");
  dir.WriteFile("secret", "SECRET");
  Start("", "", dir.Join("pub"));
  Answer zipped = Do("GET", "/static/app.js");
  EXPECT_EQ(zipped.status, 200);
  // The client asks for gzip by itself and unpacks the answer, so the flag is the sign that
  // compression took place; the body alone would look the same either way.
  EXPECT_TRUE(zipped.gunzipped);
  EXPECT_EQ(zipped.body, std::string(4000, 'a'));
  // From here on the client no longer asks for gzip, and the same file has to arrive without a
  // Content-Encoding.
  client_.DisableCompression = true;
  Answer plain = Do("GET", "/static/app.js");
  EXPECT_EQ(plain.header.Get("Content-Encoding"), "");
  EXPECT_EQ(plain.header.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Do("GET", "/favicon.ico").body, "ICON");
  // The encoded dots stand for "..", which from "pub" would lead to the file beside it; the answer
  // has to be 404, not its content.
  EXPECT_EQ(Do("GET", "/static/%2e%2e/secret").status, 404);
}

// Sends 13 requests for each of 6 errors, 78 in all, so that every listed route is shown to map
// the manager's errors in the same way. The store flag is set before Start because the store
// routes are registered there.
TEST_F(AdminRoutes, ManagerErrorKindsBecomeStatusesWithJSONBodies) {
  mgr_.store = true;
  mgr_.stored = {TCP("a")};
  mgr_.storedVisitors = {std::make_shared<v1::STCPVisitorConfig>()};
  Start();
  // Both bodies pass validation and carry the name used in the URLs, so the requests get as far as
  // the manager and its error.
  const std::string proxy = R"({"name":"a","type":"tcp","tcp":{}})";
  const std::string visitor = R"({"name":"a","type":"stcp","stcp":{}})";
  struct Request {
    std::string method, path, body;
  } requests[] = {
      {"GET", "/api/reload", ""},
      {"GET", "/api/config", ""},
      {"PUT", "/api/config", "x"},
      {"GET", "/api/store/proxies", ""},
      {"POST", "/api/store/proxies", proxy},
      {"GET", "/api/store/proxies/a", ""},
      {"PUT", "/api/store/proxies/a", proxy},
      {"DELETE", "/api/store/proxies/a", ""},
      {"GET", "/api/store/visitors", ""},
      {"POST", "/api/store/visitors", visitor},
      {"GET", "/api/store/visitors/a", ""},
      {"PUT", "/api/store/visitors/a", visitor},
      {"DELETE", "/api/store/visitors/a", ""},
  };
  // The errors wrap the manager's kinds with %w and add text of their own, so the status has to
  // follow from the kind and not from the wording.
  struct Kind {
    base::Error err;
    int status;
  } kinds[] = {
      {base::Errorf("%w: bad <input>", configmgmt::InvalidArgument), 400},
      {base::Errorf("%w: proxy \"a\"", configmgmt::NotFound), 404},
      {base::Errorf("%w: store API is disabled", configmgmt::StoreDisabled), 404},
      {base::Errorf("%w: already exists: proxy \"a\"", configmgmt::Conflict), 409},
      {base::Errorf("%w: failed to apply config: boom", configmgmt::ApplyConfigFailed), 500},
      {base::Errorf("write a: %w", base::ErrInvalid), 500},  // an EINVAL from a file is no caller error
  };
  for (const Kind& k : kinds) {
    // The fake returns this error from each operation that can fail, so one assignment covers the
    // whole request table.
    mgr_.err = k.err;
    std::string msg = k.err.Message();
    std::string escaped;
    for (char c : msg) {
      if (c == '<') {
        escaped += "\\u003c";
      } else if (c == '>') {
        escaped += "\\u003e";
      } else if (c == '"') {
        escaped += "\\\"";
      } else {
        escaped += c;
      }
    }
    for (const Request& r : requests) {
      Answer a = Do(r.method, r.path, r.body);
      EXPECT_EQ(a.status, k.status) << r.method << " " << r.path << " " << msg;
      EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
      EXPECT_EQ(a.body, R"({"Code":)" + std::to_string(k.status) + R"(,"Msg":")" + escaped + "\"}\n")
          << r.method << " " << r.path;
    }
  }

  // Failures that are not util::http::Errors at the top are 500s.
  Answer plain = Do("GET", "/test/plain");
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(plain.body, "{\"Code\":500,\"Msg\":\"plain \\u003cfailure\\u003e\"}\n");
  Answer wrapped = Do("GET", "/test/wrapped");
  EXPECT_EQ(wrapped.status, 500);
  EXPECT_EQ(wrapped.body, "{\"Code\":500,\"Msg\":\"outer: inner\"}\n");
  // The wrapper logs its warning before it writes the answer. The line keeps the whole error text,
  // unescaped, unlike the JSON body.
  EXPECT_NE(LogAfter("/test/wrapped").find("[W] http response [/test/wrapped]: error: outer: inner\n"), std::string::npos);
}

TEST_F(AdminRoutes, HandlersOnSuccess) {
  mgr_.store = true;
  mgr_.running["web"] = TCP("web", 8080);
  // Stored out of alphabetical order on purpose: the list below must come back sorted.
  mgr_.stored = {TCP("zeta"), TCP("alpha")};
  Start();

  // The file comes back as it is; strictConfig reads as a boolean.
  Answer file = Do("GET", "/api/config");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, mgr_.file);
  EXPECT_EQ(file.header.Get("Content-Type"), "text/plain; charset=utf-8");
  Answer bytes = Do("GET", "/test/bytes");
  EXPECT_EQ(bytes.body, std::string("\xff\x00<", 3));
  EXPECT_EQ(bytes.header.Get("Content-Type"), "application/octet-stream");
  // Of these, "1" and "True" count as true. "yes" and "tRUE" are no accepted spellings and read as
  // false without an error, so these requests still get 200.
  for (std::string q : {"", "?strictConfig=yes", "?strictConfig=1", "?strictConfig=True", "?strictConfig=tRUE"}) {
    EXPECT_EQ(Do("GET", "/api/reload" + q).status, 200);
  }
  EXPECT_EQ(Do("PUT", "/api/config", "").body, "{\"Code\":400,\"Msg\":\"body can't be empty\"}\n");
  EXPECT_EQ(Do("PUT", "/api/config", "new = 1\n").body, "");
  // The order follows the requests above. The PUT with an empty body is missing from the list, as
  // it is refused before the manager is asked.
  EXPECT_EQ(mgr_.Calls(), (std::vector<std::string>{"ReadConfigFile", "ReloadFromFile", "ReloadFromFile",
                                                     "ReloadFromFile strict", "ReloadFromFile strict",
                                                     "ReloadFromFile", "WriteConfigFile new = 1\n"}));

  Answer stop = Do("POST", "/api/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "");
  // The close may come after the answer to the client, so the test waits on the channel instead of
  // looking at once. The value received is the grace period, 100 ms.
  auto grace = mgr_.closed.RecvTimeout(base::kSecond * 10);
  ASSERT_TRUE(grace.has_value());
  EXPECT_EQ(*grace, base::kMillisecond * 100);

  Answer web = Do("GET", "/api/proxy/web/config");
  EXPECT_EQ(web.status, 200);
  EXPECT_TRUE(web.body.starts_with(R"({"name":"web","type":"tcp","tcp":{"name":"web","type":"tcp",)")) << web.body;
  // The port set on the running record is the block's last field, followed by the braces that
  // close block and document.
  EXPECT_TRUE(web.body.ends_with("\"remotePort\":8080}}\n")) << web.body;
  EXPECT_EQ(Do("GET", "/api/proxy/nope/config").body, R"({"Code":404,"Msg":"proxy \"nope\" not found"})" "\n");
  EXPECT_EQ(Do("GET", "/api/visitor/v/config").body, R"({"Code":404,"Msg":"visitor \"v\" not found"})" "\n");

  Answer list = Do("GET", "/api/store/proxies");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with(R"({"proxies":[{"name":"alpha",)")) << list.body;
  EXPECT_NE(list.body.find(R"(},{"name":"zeta",)"), std::string::npos) << list.body;
  // With nothing stored, the list is an empty array and not null.
  EXPECT_EQ(Do("GET", "/api/store/visitors").body, "{\"visitors\":[]}\n");

  // Requests refused with 400 before the manager does anything. The msg column is compared with
  // the raw body and is therefore written in JSON-escaped form. The visitor row without a block
  // shows that the type is checked first, and the last row exceeds the body limit by one byte.
  struct Bad {
    std::string method, path, body, msg;
  } bad[] = {
      {"POST", "/api/store/proxies", R"({"name":"a","type":"tcp","tcp":{},"http":{}})",
       "exactly one proxy type block is required"},
      {"POST", "/api/store/proxies", R"({"name":"a","type":"tcp","http":{}})",
       R"(proxy type block \"http\" does not match type \"tcp\")"},
      {"PUT", "/api/store/proxies/a", R"({"name":"b","type":"tcp","tcp":{}})", "proxy name in URL must match name in body"},
      {"PUT", "/api/store/visitors/a", R"({"name":"b","type":"stcp","stcp":{}})",
       "visitor name in URL must match name in body"},
      {"POST", "/api/store/visitors", R"({"name":"v","type":"tcp"})", "invalid visitor type: tcp"},
      {"POST", "/api/store/proxies", std::string(kMaxDefinitionBody + 1, ' '), "read body error: read limit exceeded"},
  };
  for (const Bad& b : bad) {
    Answer a = Do(b.method, b.path, b.body);
    EXPECT_EQ(a.status, 400) << b.msg;
    EXPECT_EQ(a.body, "{\"Code\":400,\"Msg\":\"" + b.msg + "\"}\n");
  }
  Answer malformed = Do("POST", "/api/store/proxies", "{\"name\":");
  EXPECT_EQ(malformed.status, 400);
  // Only the start is compared; the rest is the JSON parser's own wording.
  EXPECT_TRUE(malformed.body.starts_with(R"({"Code":400,"Msg":"parse JSON error: )")) << malformed.body;

  // The list already holds calls from the requests above, so the comparison starts at this offset.
  size_t before = mgr_.Calls().size();
  Answer created = Do("POST", "/api/store/proxies", R"({"name":"new","type":"tcp","tcp":{"remotePort":9,"x":1}})");
  EXPECT_EQ(created.status, 200);
  // The unknown key "x" does not stop the request, and the block comes back with the document's
  // name and type filled in.
  EXPECT_TRUE(created.body.starts_with(R"({"name":"new","type":"tcp","tcp":{"name":"new","type":"tcp",)")) << created.body;
  EXPECT_EQ(Do("DELETE", "/api/store/visitors/v").status, 200);
  auto calls = mgr_.Calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"CreateStoreProxy new", "DeleteStoreVisitor v"}));
}

// The expected body shows groups ordered by type and entries by name, so "db" precedes "zz"
// although it was added later. A remote address that is just a port gets the server's host,
// ":6001" becoming "tunnel.example:6001", while "web.example" stays as it is.
TEST_F(AdminRoutes, StatusGroupsByTypeAndCompletesRemoteAddresses) {
  auto status = [](std::string name, std::string type, std::string phase, std::string err, std::string remote,
                   ProxyPtr cfg) {
    return std::make_shared<proxy::WorkingStatus>(proxy::WorkingStatus{
        .Name = std::move(name), .Type = std::move(type), .Phase = std::move(phase), .Err = std::move(err),
        .Cfg = std::move(cfg), .RemoteAddr = std::move(remote)});
  };
  auto local = TCP("db");
  // An IPv6 address has to gain brackets when joined with its port: "::1" and 5432 give
  // "[::1]:5432". The other records have no local port, and their local_addr is empty.
  local->GetBaseConfig().LocalIP = "::1";
  local->GetBaseConfig().LocalPort = 5432;
  auto plugged = std::make_shared<v1::HTTPProxyConfig>();
  plugged->Plugin.Type = "unix_domain_socket";
  // The failed entry has no config, so its local address and plugin come out empty. Its remote
  // address is empty as well, although the status holds ":7000".
  mgr_.statuses = {
      status("zz", "tcp", "running", "", ":6000", TCP("zz")),
      status("db", "tcp", "running", "", ":6001", local),
      status("web", "http", "running", "", "web.example", plugged),
      status("bad", "udp", "start error", "port <taken>", ":7000", nullptr),
  };
  // Only "db" gets a source field in the answer; for the other entries the key is left out.
  mgr_.enabledInStore = {"db"};
  Start();
  Answer a = Do("GET", "/api/status");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(a.body,
            R"({"http":[{"name":"web","type":"http","status":"running","err":"","local_addr":"","plugin":"unix_domain_socket","remote_addr":"web.example"}],)"
            R"("tcp":[{"name":"db","type":"tcp","status":"running","err":"","local_addr":"[::1]:5432","plugin":"","remote_addr":"tunnel.example:6001","source":"store"},)"
            R"({"name":"zz","type":"tcp","status":"running","err":"","local_addr":"","plugin":"","remote_addr":"tunnel.example:6000"}],)"
            R"("udp":[{"name":"bad","type":"udp","status":"start error","err":"port \u003ctaken\u003e","local_addr":"","plugin":"","remote_addr":""}]})"
            "\n");
  // Without any status the answer is an empty object: types with no proxies have no group.
  mgr_.statuses.clear();
  EXPECT_EQ(Do("GET", "/api/status").body, "{}\n");
}

}  // namespace
}  // namespace tunnel::client::http
