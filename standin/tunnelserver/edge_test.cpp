// The stand-in's edge and share road as a tunnel client meets them: an HTTP request that the client
// cannot carry to its local app is a 502, and a resource is reported lost once no live session
// carries it.
#include <gtest/gtest.h>

#include <mutex>

#include "base/http/server.h"
#include "base/log.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/tcp_echo.h"
#include "testsupport/threads.h"
#include "tunnel/client/service_env_testing.h"

namespace standin::tunnelserver {
namespace {

namespace v1 = tunnel::config::v1;
using testsupport::Eventually;
using tunnel::client::testenv::ServiceStand;

uint16_t portOf(const base::net::Listener& l) {
  return dynamic_cast<const base::net::TCPAddr&>(l.Addr()).AddrPort().Port();
}

std::shared_ptr<v1::HTTPProxyConfig> httpProxy(const std::string& name, uint16_t port, const std::string& domain) {
  auto c = std::make_shared<v1::HTTPProxyConfig>();
  c->Name = name;
  c->Type = "http";
  c->LocalPort = port;
  if (!domain.empty()) c->CustomDomains = {domain};
  return c;
}

// An app on l that answers each request with its method and body.
struct EchoApp {
  explicit EchoApp(std::shared_ptr<base::net::Listener> l) {
    server.Handler = base::http::MakeHandler([](base::http::ResponseWriter& w, base::http::Request& r) {
      (void)w.Write(r.Method + " " + base::net::ReadAll(*r.Body).value_or("?"));
    });
    base::Go("app", [this, l] { (void)server.Serve(l); });
  }
  ~EchoApp() { (void)server.Close(); }
  base::http::Server server;
};

// request sent as it is on a connection of its own; the whole answer.
std::string ask(const std::string& addr, const std::string& request) {
  auto c = base::net::Dial("tcp", addr);
  if (!c) return "dial: " + c.error().Message();
  (void)(*c)->SetDeadline(base::RealClock().Now().Add(base::kSecond * 20));
  if (base::Error err = (*c)->Write(request)) return "write: " + err.Message();
  std::string got = base::net::ReadAll(**c).value_or("");
  (void)(*c)->Close();
  return got;
}

TEST(EdgeTest, RequestsTheClientCannotCarryAreABadGateway) {
  // A port nothing listens on, and an app that answers with what it was sent.
  auto gone = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(gone);
  const uint16_t closed = portOf(**gone);
  (void)(*gone)->Close();
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  EchoApp app(*l);

  ServiceStand st(true);
  st.make({}, {httpProxy("down", closed, "down.test"), httpProxy("up", portOf(**l), "up.test")});
  st.run();
  ASSERT_TRUE(Eventually([&] { return st.phase("down") == "running" && st.phase("up") == "running"; }));

  // The edge says why it answered 502.
  std::mutex logMu;
  std::string logs;
  const base::log::Logger saved = base::log::Default();
  base::log::SetDefault(base::log::Logger(base::log::NewTextHandler([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logs += line;
  })));
  struct Restore {
    const base::log::Logger& saved;
    ~Restore() { base::log::SetDefault(saved); }
  } restore{saved};

  const std::string get = "GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n";
  const std::string post = "POST /form HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello";
  for (const std::string& request : {get, post}) {
    SCOPED_TRACE(request);
    const std::string bad = ask(st.edge->HTTPAddr(), base::Sprintf(request, "down.test"));
    ASSERT_TRUE(bad.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << bad;
    const std::string body = bad.substr(bad.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "502 Bad Gateway: the tunnel client could not reach the published app\n");
    EXPECT_NE(bad.find(base::Sprintf("\r\nContent-Length: %d\r\n", body.size())), std::string::npos) << bad;

    {
      std::lock_guard lock(logMu);
      EXPECT_NE(logs.find("level=WARN msg=\"edge: "), std::string::npos) << logs;
      EXPECT_NE(logs.find(" proxy=down "), std::string::npos) << logs;
      logs.clear();
    }

    const std::string good = ask(st.edge->HTTPAddr(), base::Sprintf(request, "up.test"));
    EXPECT_TRUE(good.starts_with("HTTP/1.1 200 ")) << good;
    EXPECT_TRUE(good.ends_with(request == get ? "GET " : "POST hello")) << good;
  }
}

TEST(EdgeTest, KeepsTheLoginsPoolOfWorkConnsReady) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  EchoApp app(*l);
  ServiceStand st(true);
  auto cfg = st.common();
  cfg->Transport.PoolCount = 3;
  st.make({.Common = cfg}, {httpProxy("web", portOf(**l), "pool.test")});
  st.run();
  ASSERT_TRUE(Eventually([&] { return st.phase("web") == "running"; }));
  // Ready before any user comes, and ready again after each one took its own.
  ASSERT_TRUE(Eventually([&] { return st.edge->IdleWorkConns() == 3; }));
  for (int i = 0; i < 4; ++i) {
    const std::string got =
        ask(st.edge->HTTPAddr(), "GET / HTTP/1.1\r\nHost: pool.test\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    ASSERT_TRUE(Eventually([&] { return st.edge->IdleWorkConns() == 3; }));
  }
  // The client logs in again under the same run ID: what the ended session left in the pool is
  // not handed out.
  st.edge->CloseControls();
  ASSERT_TRUE(Eventually([&] { return st.srv->Logins().size() == 2 && st.phase("web") == "running"; }));
  const std::string got =
      ask(st.edge->HTTPAddr(), "GET / HTTP/1.1\r\nHost: pool.test\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
}

// A user of a "tcp" proxy whose session has a work connection ready is spliced to it as it is
// accepted: no task of the edge waits for either while they talk, and the pool is filled again.
TEST(EdgeTest, UsersGivenAReadyWorkConnHoldNoTask) {
  auto echo = testsupport::StartTCPEcho();
  ASSERT_TRUE(echo);
  ServiceStand st(true);
  auto cfg = st.common();
  cfg->Transport.PoolCount = 2;
  auto tcp = std::make_shared<v1::TCPProxyConfig>();
  tcp->Name = "echo";
  tcp->Type = "tcp";
  tcp->LocalPort = portOf(*echo);
  st.make({.Common = cfg}, {tcp});
  st.run();
  ASSERT_TRUE(Eventually([&] { return st.phase("echo") == "running" && st.edge->IdleWorkConns() == 2; }));
  auto addr = st.edge->ProxyAddr("echo");
  ASSERT_TRUE(addr);

  std::vector<std::shared_ptr<base::net::Conn>> users;
  for (int i = 0; i < 2; ++i) {
    auto c = base::net::Dial("tcp", *addr);
    ASSERT_TRUE(c);
    (void)(*c)->SetDeadline(base::RealClock().Now().Add(base::kSecond * 20));
    const std::string hello = "hello " + std::to_string(i);
    ASSERT_FALSE((*c)->Write(hello));
    std::string got(hello.size(), '\0');
    ASSERT_FALSE(base::net::ReadFull(**c, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, hello);
    users.push_back(*c);
  }
  EXPECT_EQ(testsupport::Threads("edge-conn"), 0u);
  EXPECT_TRUE(Eventually([&] { return st.edge->IdleWorkConns() == 2; })) << st.edge->IdleWorkConns();
  for (auto& c : users) (void)c->Close();
}

TEST(ShareRoadTest, ResourceIsLostWhenNoLiveSessionCarriesIt) {
  auto l = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  ServiceStand st(true);
  auto book = std::make_shared<AdmissionBook>();
  auto road = ShareRoad::Attach(st.srv, st.edge, book);
  road->AddResource("res-1");
  std::mutex mu;
  std::vector<std::pair<std::string, size_t>> lost;
  road->SetServingLost([&](const std::string& resource, const std::vector<base::Time>& still) {
    std::lock_guard lock(mu);
    lost.emplace_back(resource, still.size());
  });
  auto lostSoFar = [&] {
    std::lock_guard lock(mu);
    return lost;
  };

  // Two sessions, each admitted for the resource, carry it on a proxy of its route.
  std::vector<std::shared_ptr<tunnel::client::Service>> sessions;
  for (const std::string name : {"web-1", "web-2"}) {
    auto cfg = st.common();
    cfg->Metadatas["zarn_knock_token"] = book->Issue("knock-1", "res-1", base::kMinute).token;
    auto web = httpProxy(name, portOf(**l), "");
    web->SubDomain = "r1";
    web->Metadatas["resource_id"] = "res-1";
    sessions.push_back(st.make({.Common = cfg}, {web}));
    st.run();
    ASSERT_TRUE(Eventually([&] { return st.phase(name) == "running"; }));
  }
  EXPECT_TRUE(lostSoFar().empty());

  // The first one goes: one session still carries the resource. The second: none.
  sessions[0]->Close();
  ASSERT_TRUE(Eventually([&] { return lostSoFar().size() == 1; }));
  EXPECT_EQ(lostSoFar()[0], (std::pair<std::string, size_t>{"res-1", 1}));
  sessions[1]->Close();
  ASSERT_TRUE(Eventually([&] { return lostSoFar().size() == 2; }));
  EXPECT_EQ(lostSoFar()[1], (std::pair<std::string, size_t>{"res-1", 0}));
}

}  // namespace
}  // namespace standin::tunnelserver
