/*
 * Runs the session group factory against an in-process tunnel server, edge and admission book, and
 * checks which configurations it accepts and how its sessions log in, serve, drain and fail. The
 * first test needs no network; the others use StandinTest, whose SetUp starts the server side and
 * whose helpers build a factory, issue an admission and start a session. Requests go in through
 * the edge by host name, cross the tunnel and reach a small local origin that echoes its name and
 * one header, so an answer shows which session and route carried it. Tests wait on the session's
 * Ready and Done signals or poll the server's records. TearDown stops the servers first and then
 * searches the captured log for admission tokens.
 */
#include "connector/share/factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/eventually.h"
#include "testsupport/temp_dir.h"
#include "testsupport/threads.h"
#include "tunnel/client/service.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/util/log/log.h"

namespace connector::share {
namespace {

namespace v1 = tunnel::config::v1;
namespace ts = standin::tunnelserver;

// Shared by the server and the client's common configuration. It is not one of the admission
// tokens that TearDown looks for in the log.
constexpr std::string_view kServerToken = "server-auth-token";
constexpr base::Duration kWait = base::kSecond * 20;

// Each row changes a default configuration and names the expected error, where an empty string
// means the factory is built. The cases after the loop cover a null configuration and the checks
// that depend on the routes.
TEST(NewKIVSessionGroupFactoryTest, Table) {
  struct Row {
    std::string name;
    std::function<void(v1::ClientCommonConfig&)> change;
    std::string want;
  };
  const std::string refused =
      "build KIV session group factory: the admission token requires encrypted KIV transport";
  const Row rows[] = {
      {"TLS unset", [](auto&) {}, ""},
      {"start filter", [](auto& c) { c.Start = {"web"}; },
       "build KIV session group factory: common config must not set a proxy start filter"},
      {"plain tcp verifying", [](auto& c) {
         c.Transport.TLS.Enable = false;
         c.Transport.TLS.VerifyServerCertificate = true;
       },
       "build KIV session group factory: certificate verification requires encrypted KIV "
       "transport"},
      {"plain tcp", [](auto& c) { c.Transport.TLS.Enable = false; }, refused},
      {"plain websocket", [](auto& c) {
         c.Transport.TLS.Enable = false;
         c.Transport.Protocol = "websocket";
       },
       refused},
      {"wss without the TLS switch", [](auto& c) {
         c.Transport.TLS.Enable = false;
         c.Transport.Protocol = "wss";
       },
       ""},
  };
  for (const Row& row : rows) {
    v1::ClientCommonConfig common;
    common.Metadatas = {{"keep", "me"}};
    row.change(common);
    // Taken after the row's change and compared after the call: the factory fills in its defaults
    // on its own copy, and the caller's configuration has to stay as it was.
    const v1::ClientCommonConfig before = common;
    auto f = NewKIVSessionGroupFactory(&common, "1.2.3", "", base::Duration());
    EXPECT_EQ(f ? "" : f.error().Message(), row.want) << row.name;
    EXPECT_EQ(common, before) << row.name;
    if (!f) continue;
    // No accepted row sets this flag, so a true value here was put in by the factory.
    EXPECT_TRUE((*f)->config().Common->Transport.TLS.VerifyServerCertificate) << row.name;
    // The zero duration passed above is replaced by the default period of 100 ms.
    EXPECT_EQ((*f)->config().ReadyPoll, kDefaultReadyPoll);
  }
  EXPECT_EQ(NewKIVSessionGroupFactory(nullptr, "", "", base::Duration()).error().Message(),
            "build KIV session group factory: common config is nil");

  // Unset TLS counts as encrypted: headers need a verified certificate, then no web server.
  v1::ClientCommonConfig quic;
  quic.Transport.Protocol = "quic";
  quic.Transport.TLS.TrustedCaFile = "/ca.pem";
  auto f = NewKIVSessionGroupFactory(&quic, "", "", base::kSecond);
  ASSERT_TRUE(f);
  LocalHTTPRoute headers;
  headers.RequestHeaders = {{"X-A", "b"}};
  // A false error means the route is accepted. The route has no origin address at all, which shows
  // that ValidateRoutes looks at transport preconditions and leaves the origin alone.
  EXPECT_FALSE((*f)->ValidateRoutes({headers}));
  v1::ClientCommonConfig web;
  // The web server port alone makes both kinds of route fail below: one with a socket origin and
  // one with request headers.
  web.WebServer.Port = 7400;
  f = NewKIVSessionGroupFactory(&web, "", "", base::kSecond);
  ASSERT_TRUE(f);
  LocalHTTPRoute socket;
  socket.LocalSocketPath = "/tmp/app.sock";
  EXPECT_EQ((*f)->ValidateRoutes({socket}).Message(),
            "private origins require KIV web server to be disabled");
  EXPECT_EQ((*f)->ValidateRoutes({headers}).Message(),
            "runtime request headers require KIV web server to be disabled");
}

// A loopback HTTP origin that answers every request with its name and the X-Route header it
// got; a request for /slow is answered once release is closed.
class origin {
 public:
  // Port 0 in a TCP address lets the system choose a free port, so addr is read back from the
  // listener. A failed listen aborts because a constructor cannot use the ASSERT macros.
  origin(std::string network, std::string address, std::string name)
      : name_(std::move(name)) {
    auto l = base::net::Listen(network, address);
    if (!l) std::abort();
    listener_ = *l;
    addr = listener_->Addr().String();
    // The accept loop holds its own reference to the listener and ends when Accept fails, which
    // the destructor brings about by closing it. Each connection gets its own task, so a held
    // /slow request does not block others.
    base::Go("origin", [this, l = listener_] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        base::Go("origin-conn", [this, c = *c] { serve(c); });
      }
    });
  }
  ~origin() { (void)listener_->Close(); }

  std::string addr;
  // Counts /slow requests that have reached the origin. A test waits for it before draining, so
  // that a request is known to be in flight.
  std::atomic<int> slowArrived{0};
  base::Broadcast release;

 private:
  // Handles one request per connection: reads up to the blank line that ends the headers, ignores
  // any request body, answers and closes. A connection that fails before the blank line gets no
  // answer.
  void serve(std::shared_ptr<base::net::Conn> c) {
    std::string head;
    std::vector<uint8_t> buf(4096);
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = c->Read(buf);
      if (!n) return;
      head.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string route;
    for (std::string_view line : base::Split(head, "\r\n")) {
      // The prefix is nine characters long and is compared without regard to case, so a route
      // header written "x-route" is found too. If the header occurs twice, the later one is kept.
      if (base::EqualFold(line.substr(0, 9), "X-Route: ")) route = std::string(line.substr(9));
    }
    if (head.starts_with("GET /slow ")) {
      ++slowArrived;
      base::BlockOn(release.Wait());
    }
    // The origin "web" answers "web tcp-route" for a header value of tcp-route, and "web " with a
    // trailing space when the header is missing.
    std::string body = name_ + " " + route;
    (void)c->Write(base::Sprintf(
        "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", body.size(), body));
    (void)c->Close();
  }

  std::string name_;
  std::shared_ptr<base::net::Listener> listener_;
};

// One request through the edge to the host; the answer's body, or the error.
std::string get(const std::string& edge, const std::string& host, const std::string& path = "/") {
  // Every request carries "X-Route: user". An answer ending in "user" therefore means the route
  // left the header alone, and another ending means the route's own value arrived. Failures come
  // back as text, so that a failed comparison prints the cause.
  auto got = ts::UserGet(edge, host, path, "X-Route: user\r\n", kWait);
  if (!got) return "get: " + got.error().Message();
  size_t body = got->find("\r\n\r\n");
  if (!got->starts_with("HTTP/1.1 200 ") || body == std::string::npos) return "answer: " + *got;
  return got->substr(body + 4);
}

// How long the stand-in's effects over real sockets may take on a loaded machine.
constexpr base::Duration kOnTheWire = base::kSecond * 20;

bool waitFor(base::Broadcast b) {
  // Select yields the index of what finished first: 0 is the broadcast, 1 the deadline. True thus
  // means the signal came within kWait.
  return base::BlockOn(base::Select(b, base::DeadlineAfter(base::RealClock(), kWait))) == 0;
}

// Route 7 becomes conn-007, res-007 and rt-007. The origin address must be host and port; a test
// with a socket origin overwrites those fields afterwards.
GroupRoute route(int i, const std::string& originAddr) {
  GroupRoute r;
  r.RouteID = base::Sprintf("conn-%03d", i);
  auto hp = base::net::SplitHostPort(originAddr);
  r.LocalIP = std::string(hp->first);
  r.LocalPort = std::stoi(std::string(hp->second));
  r.ResourcePublicKey = base::Sprintf("res-%03d", i);
  r.ConnectorRoutingID = base::Sprintf("rt-%03d", i);
  return r;
}

// Builds a fresh server, edge, book and TCP origin for each test, so records such as closed
// proxies and logins start out empty.
struct StandinTest : ::testing::Test {
  testsupport::TempDir dir{"share-factory"};
  std::shared_ptr<ts::Server> srv;
  std::shared_ptr<ts::Edge> edge;
  std::shared_ptr<ts::AdmissionBook> book = std::make_shared<ts::AdmissionBook>();
  std::shared_ptr<ts::ShareRoad> road;
  std::string relay;
  std::shared_ptr<tunnel::util::log::CapturedLines> logs;
  std::vector<std::string> tokens;
  origin web{"tcp", "127.0.0.1:0", "web"};

  void SetUp() override {
    // Capture starts before the server and the clients do, so the token search in TearDown covers
    // the whole test.
    logs = tunnel::util::log::CaptureLines();
    auto s = ts::Server::Start({.token = std::string(kServerToken)});
    ASSERT_TRUE(s);
    srv = *s;
    auto e = ts::Edge::Attach(srv);
    ASSERT_TRUE(e);
    edge = *e;
    // The road shares the book with the fixture, so a test can change an admission's state through
    // book and see the server side act on it.
    road = ts::ShareRoad::Attach(srv, edge, book);
    // The listener opens after the edge and the road are attached, so no client can connect before
    // they are in place.
    auto addr = srv->Listen({.tls = ts::TLSMode::kTLS});
    ASSERT_TRUE(addr);
    relay = *addr;
  }
  // The servers are stopped before the log is read. The last statement replaces the capturing
  // logger with an ordinary one.
  void TearDown() override {
    edge->Stop();
    srv->Stop();
    // Every engine line of the test, at debug level, is free of the admission tokens.
    for (const std::string& token : tokens) {
      EXPECT_EQ(logs->Text().find(token), std::string::npos) << token;
    }
    tunnel::util::log::SetLogger(
        std::make_shared<tunnel::util::log::Logger>(tunnel::util::log::Options{}));
  }

  std::shared_ptr<KIVSessionGroupFactory> factory(kivFactoryRuntime runtime = {}) {
    v1::ClientCommonConfig common;
    common.Auth.Token = std::string(kServerToken);
    common.Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", srv->CACertPEM());
    common.Transport.TLS.ServerName = "localhost";
    auto f = NewKIVSessionGroupFactory(&common, "9.9.9", "", base::kMillisecond * 50,
                                       std::move(runtime));
    if (!f) std::abort();
    return *f;
  }

  // Issues a new admission on every call and notes its token for TearDown. Only the routes passed
  // here get a resource on the server, so leaving a route out makes its registration fail. An
  // empty host means the relay opened in SetUp.
  Admission admit(const std::vector<GroupRoute>& routes, const std::string& host = "") {
    for (const auto& r : routes) road->AddResource(r.ResourcePublicKey);
    ts::BookAdmission b = book->Issue("knock-1", "res-000", base::kHour);
    tokens.push_back(b.token);
    Admission a;
    a.KnockResourceID = b.knock_resource;
    a.ResourcePublicKey = b.protected_resource;
    a.RunID = b.run_id;
    a.RunAttempt = 1;
    a.Token = AdmissionToken(b.token);
    a.ResourceHost = host.empty() ? relay : host;
    a.SessionID = b.session_id;
    // The receipt repeats the session ID, run ID and attempt of the admission itself, so the two
    // agree.
    a.SessionReceipt.CellID = "cell-a";
    a.SessionReceipt.SessionID = b.session_id;
    a.SessionReceipt.SessionIssuedAtMillis = 1700000000000;
    a.SessionReceipt.RunID = b.run_id;
    a.SessionReceipt.RunAttempt = 1;
    a.OpenTime = base::kHour;
    return a;
  }

  // ADD_FAILURE marks the test as failed but does not stop it; callers check the returned pointer
  // with ASSERT_TRUE before using it.
  std::shared_ptr<GroupServingSession> start(KIVSessionGroupFactory& f, const Admission& a,
                                             const std::vector<GroupRoute>& routes) {
    auto s = base::BlockOn(f.Start(base::Background(), a, routes));
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      return nullptr;
    }
    return *s;
  }

  // The edge selects a proxy by host name, and the routing ID is the label in front of its default
  // domain, as in "rt-000." plus that domain.
  std::string host(const GroupRoute& r) {
    return r.ConnectorRoutingID + "." + std::string(ts::Edge::kDefaultSubdomainHost);
  }
};

TEST_F(StandinTest, ServesTCPAndUnixOriginsWithTheirHeadersThenDrains) {
  origin unix{"unix", dir.Join("app.sock"), "unix"};
  std::vector<GroupRoute> routes{route(0, web.addr), route(1, web.addr)};
  routes[0].RequestHeaders = {{"X-Route", "tcp-route"}};
  // The second route is turned into a socket route: address and port are cleared, so the socket
  // path is its only origin.
  routes[1].LocalIP.clear();
  routes[1].LocalPort = 0;
  routes[1].LocalSocketPath = unix.addr;
  routes[1].RequestHeaders = {{"x-route", "unix-route"}};
  auto f = factory();
  Admission a = admit(routes);
  auto s = start(*f, a, routes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor(s->Ready()));
  EXPECT_EQ(get(edge->HTTPAddr(), host(routes[0])), "web tcp-route");
  EXPECT_EQ(get(edge->HTTPAddr(), host(routes[1])), "unix unix-route");
  // A single entry means one login served both routes, and the set shows that it carried exactly
  // these two metadata keys.
  EXPECT_EQ(road->LoginMetadataKeys(),
            (std::vector<std::set<std::string>>{{"client_version", "zarn_knock_token"}}));
  // The same set again: a push that changes nothing.
  EXPECT_FALSE(base::BlockOn(s->Update(base::Background(), routes)));

  // A request in flight completes while the drain withdraws every proxy.
  auto slow = std::async(std::launch::async,
                         [&] { return get(edge->HTTPAddr(), host(routes[0]), "/slow"); });
  // The drain must not begin before the request has reached the origin, or nothing would be in
  // flight for it to wait for.
  ASSERT_TRUE(testsupport::Eventually([&] { return web.slowArrived == 1; }, kOnTheWire));
  auto* draining = dynamic_cast<drainingSession*>(s.get());
  ASSERT_NE(draining, nullptr);
  auto drained = std::async(std::launch::async,
                            [&] { return base::BlockOn(draining->Drain(base::Background())); });
  auto names = s->RouteStates();
  ASSERT_TRUE(
      testsupport::Eventually([&] { return road->ClosedProxies().size() == 2; }, kOnTheWire));
  EXPECT_EQ(road->ClosedProxies(),
            (std::map<std::string, int>{{names["conn-000"].ProxyName, 1},
                                        {names["conn-001"].ProxyName, 1}}));
  // Both proxies are already withdrawn, yet Drain is still waiting because the origin holds its
  // answer. Releasing the origin lets the request finish, then the drain.
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  web.release.Close();
  EXPECT_EQ(slow.get(), "web tcp-route");
  EXPECT_FALSE(drained.get());
  ASSERT_TRUE(waitFor(s->Done()));
  EXPECT_FALSE(s->Err());

  // Proves that the engine's lines were captured at all. With an empty log, the token search in
  // TearDown would pass without checking anything.
  EXPECT_NE(logs->Text().find("login to server success"), std::string::npos) << logs->Text();
}

TEST_F(StandinTest, RotatedSessionsShareTheHostUntilTheOldOneDrains) {
  origin next{"tcp", "127.0.0.1:0", "next"};
  auto f = factory();
  std::vector<GroupRoute> first{route(0, web.addr)};
  // Both routes have the index 0 and so the same routing ID and host; only the origin differs,
  // which is how the answers tell the sessions apart.
  std::vector<GroupRoute> second{route(0, next.addr)};
  auto old = start(*f, admit(first), first);
  auto fresh = start(*f, admit(second), second);
  ASSERT_TRUE(old && fresh);
  ASSERT_TRUE(waitFor(old->Ready()) && waitFor(fresh->Ready()));
  std::map<std::string, int> answers;
  for (int i = 0; i < 4; ++i) ++answers[get(edge->HTTPAddr(), host(first[0]))];
  // The edge alternates between the two proxies of the host, so four requests split two and two.
  EXPECT_EQ(answers, (std::map<std::string, int>{{"next user", 2}, {"web user", 2}}));
  auto* draining = dynamic_cast<drainingSession*>(old.get());
  ASSERT_NE(draining, nullptr);
  // Read before the drain, as the name is needed afterwards to find this proxy among the withdrawn
  // ones.
  std::string oldName = old->RouteStates()["conn-000"].ProxyName;
  EXPECT_FALSE(base::BlockOn(draining->Drain(base::Background())));
  // Nothing was in flight: the withdrawal still reached the server before the session closed.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return road->ClosedProxies()[oldName] == 1; }, kOnTheWire));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(edge->HTTPAddr(), host(first[0])), "next user");
  EXPECT_FALSE(base::BlockOn(fresh->Stop(base::Background())));
}

TEST_F(StandinTest, HundredRoutesRegisterSixteenAtATimeAndAllServe) {
  std::vector<GroupRoute> routes;
  for (int i = 0; i < 100; ++i) routes.push_back(route(i, web.addr));
  auto f = factory();
  // The edge records each registration but leaves it unanswered, so the first window stays full
  // and no further registration can take a free place.
  edge->SetFaults({.unanswered_new_proxy = true});
  auto held = start(*f, admit(routes), routes);
  ASSERT_TRUE(held);
  ASSERT_TRUE(
      testsupport::Eventually([&] { return edge->NewProxySizes().size() == 16; }, kOnTheWire));
  // Ten observation periods later, still no more than the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(edge->NewProxySizes().size(), 16u);
  EXPECT_FALSE(base::BlockOn(held->Stop(base::Background())));

  edge->SetFaults({});
  auto s = start(*f, admit(routes), routes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor(s->Ready()));
  for (const auto& [id, st] : s->RouteStates()) EXPECT_EQ(st.Phase, RoutePhase::kServing) << id;
  // The last route lies well past the first sixteen, so its answer shows that the window moved on
  // to the end.
  EXPECT_EQ(get(edge->HTTPAddr(), host(routes[99])), "web user");
  EXPECT_FALSE(base::BlockOn(s->Stop(base::Background())));
  EXPECT_FALSE(s->Err());
}

// A serving session between requests holds no call on the blocking pool: the tunnel service
// logs in there and is then awaited with no thread, and the multiplexer's writer runs only while
// it has frames. A daemon with a session per share pays for every thread that waits.
TEST_F(StandinTest, AnIdleSessionHoldsNoBlockingCall) {
  base::Executor ex(2);
  std::vector<GroupRoute> routes{route(0, web.addr)};
  // With its own executor, the blocking calls counted below belong to this factory's sessions. The
  // executor is declared first and thus destroyed after the factory and the session.
  auto f = factory({.executor = &ex});
  auto s = start(*f, admit(routes), routes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor(s->Ready()));
  EXPECT_EQ(get(edge->HTTPAddr(), host(routes[0])), "web user");
  EXPECT_TRUE(testsupport::Eventually([&] { return ex.BlockingOut() == 0; }, kOnTheWire))
      << ex.BlockingOut() << " blocking calls out";
  EXPECT_TRUE(testsupport::Eventually([] { return testsupport::Threads("yamux-send") == 0; },
                                      kOnTheWire));
  // A second request after the idle state shows that the session still serves once its waiting
  // threads are gone.
  EXPECT_EQ(get(edge->HTTPAddr(), host(routes[0])), "web user");
  EXPECT_FALSE(base::BlockOn(s->Stop(base::Background())));
  EXPECT_FALSE(s->Err());
}

TEST_F(StandinTest, MissingResourceFailsItsRouteAlone) {
  std::vector<GroupRoute> routes{route(0, web.addr), route(1, web.addr)};
  auto f = factory();
  // Only the first route's resource is registered, so the server answers the second with
  // resource_not_found.
  Admission a = admit({routes[0]});
  auto s = start(*f, a, routes);
  ASSERT_TRUE(s);
  // Ready still fires with one failed route, since a failed route counts as settled.
  ASSERT_TRUE(waitFor(s->Ready()));
  auto states = s->RouteStates();
  EXPECT_EQ(states["conn-000"].Phase, RoutePhase::kServing);
  EXPECT_EQ(states["conn-001"].Phase, RoutePhase::kFailed);
  EXPECT_TRUE(base::Is(states["conn-001"].Err, ErrResourceUnavailable));
  EXPECT_EQ(states["conn-001"].Err.Message(),
            "Zarn share resource is permanently unavailable: resource_not_found: no resource "
            "\"res-001\"");
  // Withdrawn at the next push.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return road->ClosedProxies().contains(states["conn-001"].ProxyName); }, kOnTheWire));
  EXPECT_EQ(get(edge->HTTPAddr(), host(routes[0])), "web user");
  EXPECT_FALSE(base::BlockOn(s->Stop(base::Background())));
}

TEST_F(StandinTest, AdmissionRefusalsAndAnotherRunIDEndTheSession) {
  std::vector<GroupRoute> routes{route(0, web.addr)};
  auto f = factory();

  Admission unknown = admit(routes);
  unknown.Token = AdmissionToken("kt_not_in_the_book");
  tokens.push_back("kt_not_in_the_book");
  auto s = start(*f, unknown, routes);
  // Start succeeds even with a bad token. The refusal arrives later, on a route's registration,
  // and ends the session through Done and Err.
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor(s->Done()));
  EXPECT_TRUE(base::Is(s->Err(), ErrAdmissionUnusable)) << s->Err().Message();
  EXPECT_EQ(s->Err().Message(),
            "route \"conn-000\": Zarn share admission is no longer usable: knock_invalid: the "
            "admission token is unknown or expired");

  Admission closed = admit(routes);
  book->SetState(std::string(closed.Token.Reveal()), ts::AdmissionState::kClosed);
  s = start(*f, closed, routes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor(s->Done()));
  EXPECT_TRUE(base::Is(s->Err(), ErrAdmissionUnusable)) << s->Err().Message();

  ts::Faults faults;
  // The server now answers a login with a run ID other than the admission's, and the client must
  // end the session rather than serve under it. The fault stays set, so this case comes last.
  faults.answer_run_id = "ffffffffffffffff";
  srv->SetFaults(faults);
  s = start(*f, admit(routes), routes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor(s->Done()));
  const auto* hook = base::As<tunnel::client::firstLoginSuccessHookError>(s->Err());
  ASSERT_NE(hook, nullptr) << s->Err().Message();
  EXPECT_EQ(hook->cause.Message(), "KIV accepted Login under a different NHP RunID");
}

TEST_F(StandinTest, StartsThatFailLeaveNoLogin) {
  std::vector<GroupRoute> routes{route(0, web.addr), route(1, web.addr)};
  routes[1].RouteID = routes[0].RouteID;
  auto f = factory();
  auto dup = base::BlockOn(f->Start(base::Background(), admit(routes), routes));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "routes[1]: route ID \"conn-000\" is already used by routes[0]");

  routes = {route(0, web.addr)};
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(base::BlockOn(f->Start(ended, admit(routes), routes)).error(),
                       base::ErrCanceled));

  // Cancelled between building the service and starting it.
  auto [ctx, cancelLater] = base::WithCancel(base::Background());
  // The hook runs after the service is built and cancels the context there, which tests the last
  // point at which a start can still be called off.
  auto late = factory({.afterServiceBuilt = cancelLater});
  EXPECT_TRUE(base::Is(base::BlockOn(late->Start(ctx, admit(routes), routes)).error(),
                       base::ErrCanceled));
  // Gives a stray login time to arrive before the checks that the server saw neither a login nor a
  // connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(srv->Logins().empty());
  EXPECT_TRUE(srv->Connections().empty());
}

TEST_F(StandinTest, AnIPv6RelayLogsIn) {
  // A second listener on the same server. Its address goes into the admission as the resource
  // host, so the client has to handle an IPv6 literal. Machines without IPv6 loopback skip the
  // test.
  auto addr = srv->Listen({.address = "[::1]:0", .tls = ts::TLSMode::kTLS});
  if (!addr) GTEST_SKIP() << "no IPv6 loopback: " << addr.error().Message();
  std::vector<GroupRoute> routes{route(0, web.addr)};
  auto f = factory();
  auto s = start(*f, admit(routes, *addr), routes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitFor(s->Ready()));
  EXPECT_EQ(get(edge->HTTPAddr(), host(routes[0])), "web user");
  EXPECT_FALSE(base::BlockOn(s->Stop(base::Background())));
}

}  // namespace
}  // namespace connector::share
