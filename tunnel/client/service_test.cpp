// The client service and its control sessions against the stand-in's tunnel server, on a fake
// clock: back-off, re-login, drains, revocations, heartbeats and graceful closes.
#include "tunnel/client/service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/net/relay.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "standin/tunnelserver/server.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"
#include "testsupport/threads.h"
#include "tunnel/client/control.h"
#include "tunnel/client/service_env_testing.h"
#include "tunnel/config/source/source.h"
#include "tunnel/util/log/capture_testing.h"
#include "tunnel/vnet/mem_device_testing.h"

namespace tunnel::client {
namespace {

namespace v1 = config::v1;
namespace ts = standin::tunnelserver;
using namespace std::chrono_literals;

using testsupport::Eventually;
using testenv::kWait;

// A connector whose every login attempt fails at once, counting the attempts.
class failingConnector : public Connector {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::shared_ptr<base::net::Conn>> Connect() override {
    return std::unexpected(base::Errorf("dial refused"));
  }
  base::Error Open() override { return base::Errorf("dial refused"); }
};

std::shared_ptr<v1::TCPProxyConfig> tcpProxy(const std::string& name, uint16_t port) {
  auto c = std::make_shared<v1::TCPProxyConfig>();
  c->Name = name;
  c->Type = "tcp";
  c->LocalPort = port;
  return c;
}

// A local origin that echoes what it reads.
struct echoOrigin {
  echoOrigin() {
    auto l = base::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = *l;
    port = dynamic_cast<const base::net::TCPAddr&>(listener->Addr()).AddrPort().Port();
    base::Go("echo-origin", [l = listener] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        base::Go("echo", [c = *c] { (void)base::net::Copy(*c, *c); (void)c->Close(); });
      }
    });
  }
  ~echoOrigin() { (void)listener->Close(); }
  std::shared_ptr<base::net::Listener> listener;
  uint16_t port = 0;
};

using fixture = testenv::ServiceStand;

TEST(ServiceTest, LoginBackOffDoublesToExactlyTenSeconds) {
  fixture f;
  std::atomic<int> attempts{0};
  f.make({.ConnectorCreator = [&](const base::Context&,
                                  std::shared_ptr<const v1::ClientCommonConfig>) {
    ++attempts;
    return std::make_shared<failingConnector>();
  }});
  f.run();
  std::vector<base::Duration> waits;
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(Eventually([&] { return attempts == i && f.clock.Sleepers() == 1; }));
    auto w = f.clock.NextWake();
    ASSERT_TRUE(w);
    waits.push_back(*w);
    f.clock.Advance(*w);
  }
  EXPECT_GE(waits[0], base::kSecond * 2);
  EXPECT_LE(waits[0], base::kMillisecond * 2200);
  for (size_t i = 1; i < waits.size(); ++i) {
    base::Duration grown = base::Duration::FromNanoseconds(waits[i - 1].Nanoseconds() * 2);
    if (grown >= base::kSecond * 10) {
      EXPECT_EQ(waits[i], base::kSecond * 10) << i;
    } else {
      EXPECT_GE(waits[i], grown) << i;
      EXPECT_LE(waits[i].Nanoseconds(), waits[i - 1].Nanoseconds() * 22 / 10 + 1) << i;
    }
  }
  EXPECT_EQ(waits.back(), base::kSecond * 10);
  f.svc->GracefulClose(base::Duration());
  auto res = f.runResult.RecvTimeout(kWait);
  ASSERT_TRUE(res);
  EXPECT_FALSE(*res) << res->Message();
  f.svc.reset();
}

TEST(ServiceTest, RunEndings) {
  // loginFailExit: one attempt, then the login failure.
  {
    fixture f;
    auto common = f.common();
    common->LoginFailExit = true;
    std::atomic<int> attempts{0};
    f.make({.Common = common,
            .ConnectorCreator = [&](const base::Context&,
                                    std::shared_ptr<const v1::ClientCommonConfig>) {
              ++attempts;
              return std::make_shared<failingConnector>();
            }});
    auto err = f.svc->Run(base::Background());
    EXPECT_EQ(err.Message(),
              "login to the server failed: dial refused. With loginFailExit enabled, no "
              "additional retries will be attempted");
    EXPECT_EQ(attempts, 1);
    f.svc.reset();
  }
  // Closed before Run: nil at once, nothing dialled.
  {
    fixture f;
    f.make({});
    f.svc->GracefulClose(base::Duration());
    EXPECT_FALSE(f.svc->Run(base::Background()));
    EXPECT_TRUE(f.srv->Logins().empty());
    f.svc.reset();
  }
  // The caller's context ends before any login: its cause comes back.
  {
    fixture f;
    f.make({.ConnectorCreator = [](const base::Context&,
                                   std::shared_ptr<const v1::ClientCommonConfig>) {
      return std::make_shared<failingConnector>();
    }});
    auto [ctx, cancel] = base::WithCancelCause(base::Background());
    f.run(ctx);
    ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 1; }));
    cancel(base::Errorf("share stopped"));
    auto res = f.runResult.RecvTimeout(kWait);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Message(), "share stopped");
    f.svc.reset();
  }
}

TEST(ServiceTest, NewServiceRefusals) {
  fixture f;
  auto source = config::source::NewConfigSource();
  auto agg = config::source::NewAggregator(source);
  struct tc {
    std::string name;
    std::function<void(ServiceOptions&)> change;
    std::string want;
  };
  std::vector<tc> cases = {
      {"no aggregator", [](ServiceOptions& o) { o.ConfigSourceAggregator = nullptr; },
       "config source aggregator is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o{.Common = f.common(), .ConfigSourceAggregator = agg};
    c.change(o);
    auto s = NewService(std::move(o));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST(ServiceTest, FirstLoginHookRefusal) {
  fixture f;
  auto refused = base::Errorf("run ID mismatch");
  std::string seen;
  f.make({.RunID = "wanted",
          .OnFirstLoginSuccess = [&](const std::string& runID) {
            seen = runID;
            return refused;
          }});
  auto err = f.svc->Run(base::Background());
  EXPECT_EQ(err.Message(), "first login success hook rejected authenticated session");
  EXPECT_TRUE(base::Is(err, refused));
  EXPECT_EQ(seen, "wanted");
  f.svc.reset();
}

TEST(ServiceTest, ReloginAtOnceThenAfterAFastRetry) {
  fixture f;
  f.make({});
  f.run();
  auto s1 = f.srv->WaitSession(kWait);
  ASSERT_TRUE(s1);
  ASSERT_TRUE(Eventually([&] { return f.svc->getAllProxyStatus().empty() && f.srv->Logins().size() == 1; }));
  (*s1)->Close();
  auto s2 = f.srv->WaitSession(kWait);
  ASSERT_TRUE(s2) << "the next login starts at once";
  EXPECT_EQ(f.clock.Sleepers(), 0u);
  (*s2)->Close();
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 1; }));
  auto w = f.clock.NextWake();
  ASSERT_TRUE(w);
  EXPECT_GE(*w, base::kMillisecond * 200);
  EXPECT_LE(*w, base::kMillisecond * 300);
  f.clock.Advance(*w);
  auto s3 = f.srv->WaitSession(kWait);
  ASSERT_TRUE(s3);
  // Every login announced the run ID the server gave first.
  auto logins = f.srv->Logins();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[1].login.RunID, logins[0].run_id);
}

// A running "web" proxy to an echo origin, and a helper that opens one work connection.
struct webFixture : fixture {
  webFixture() {
    srv->SetStartWorkConn({.ProxyName = "web"});
    make({}, {tcpProxy("web", origin.port)});
    run();
    auto s = srv->WaitSession(kWait);
    EXPECT_TRUE(s);
    session = *s;
    EXPECT_TRUE(Eventually([&] { return phase("web") == "running"; }));
  }
  // A work connection through the client to the origin: the server's end of it.
  std::shared_ptr<base::net::Conn> workConn() {
    EXPECT_FALSE(session->Send(msg::ReqWorkConn{}));
    auto w = srv->WaitWorkConn(kWait);
    EXPECT_TRUE(w);
    return w ? w->conn : nullptr;
  }
  echoOrigin origin;
  std::shared_ptr<ts::ControlSession> session;
};

// True when conn echoes a probe; false when it ends.
bool echoes(const std::shared_ptr<base::net::Conn>& conn) {
  if (conn->Write("ping")) return false;
  std::vector<uint8_t> buf(4);
  return !base::net::ReadFull(*conn, buf);
}

// With virtualNet.address the service opens the device before logging in and hands the
// controller to its proxies: a peer's packet on a virtual_net proxy's work connection reaches the
// device. Stopping closes the device; a device that does not open ends Run before any login.
TEST(ServiceTest, VirtualNetwork) {
  {
    fixture f;
    auto log = util::log::CaptureLines();
    auto common = f.common();
    common->VirtualNet.Address = "100.86.0.1/24";
    f.make({.Common = common, .TunOpener = [](const base::Context&, std::string_view) {
              return base::Result<std::shared_ptr<vnet::TunDevice>>(
                  std::unexpected(base::Errorf("no device here")));
            }});
    EXPECT_EQ(f.svc->Run(base::Background()).Message(), "no device here");
    EXPECT_NE(log->Text().find("[E] init virtual network controller error: no device here"), std::string::npos);
    EXPECT_TRUE(f.srv->Logins().empty());
    f.svc.reset();
  }
  fixture f;
  auto mem = std::make_shared<vnet::MemDevice>();
  auto common = f.common();
  common->VirtualNet.Address = "100.86.0.1/24";
  auto proxy = tcpProxy("vnet", 1);
  proxy->GetBaseConfig().Plugin.Type = "virtual_net";
  proxy->GetBaseConfig().Plugin.Options = v1::NewClientPluginOptionsByType("virtual_net");
  f.srv->SetStartWorkConn({.ProxyName = "vnet"});
  f.make({.Common = common, .TunOpener = [mem](const base::Context&, std::string_view) {
            return base::Result<std::shared_ptr<vnet::TunDevice>>(vnet::WrapBatchDevice(mem));
          }},
         {proxy});
  f.run();
  auto session = f.srv->WaitSession(kWait);
  ASSERT_TRUE(session);
  ASSERT_TRUE(Eventually([&] { return f.phase("vnet") == "running"; }));
  EXPECT_FALSE((*session)->Send(msg::ReqWorkConn{}));
  auto w = f.srv->WaitWorkConn(kWait);
  ASSERT_TRUE(w);
  std::vector<uint8_t> packet(20);
  packet[0] = 0x45;
  packet[3] = 20;
  packet[12] = 100, packet[13] = 86, packet[14] = 0, packet[15] = 7;
  packet[16] = 100, packet[17] = 86, packet[18] = 0, packet[19] = 1;
  ASSERT_FALSE(vnet::WriteMessage(*w->conn, packet));
  auto got = mem->written.RecvTimeout(kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, packet);
  f.svc->GracefulClose(base::Duration());
  ASSERT_TRUE(f.runResult.RecvTimeout(kWait));
  EXPECT_EQ(mem->batches.TrySend({}), base::SendStatus::kClosed);
  f.svc.reset();
}

TEST(ServiceTest, RevocationsLastUntilTheConfigurationChanges) {
  webFixture f;
  auto a = f.workConn();
  auto b = f.workConn();
  ASSERT_TRUE(echoes(a));
  ASSERT_TRUE(echoes(b));
  f.svc->CloseProxyConnections("nobody");  // not held: nothing happens
  EXPECT_TRUE(echoes(a));
  f.svc->CloseProxyConnections("web");
  EXPECT_FALSE(echoes(a));
  EXPECT_FALSE(echoes(b));
  EXPECT_FALSE(echoes(f.workConn())) << "refused while revoked";
  // The same set keeps the revocation; a changed configuration lifts it.
  auto same = tcpProxy("web", f.origin.port);
  same->Complete();
  ASSERT_FALSE(f.svc->UpdateAllConfigurer({same}, {}));
  EXPECT_FALSE(echoes(f.workConn()));
  auto changed = tcpProxy("web", f.origin.port);
  changed->Annotations["v"] = "2";
  changed->Complete();
  ASSERT_FALSE(f.svc->UpdateAllConfigurer({changed}, {}));
  ASSERT_TRUE(Eventually([&] { return f.phase("web") == "running"; }));
  EXPECT_TRUE(echoes(f.workConn()));
}

TEST(ServiceTest, ReloadFromTheConfigSource) {
  webFixture f;
  ASSERT_FALSE(f.svc->UpdateConfigSource(f.common(), {tcpProxy("api", f.origin.port)}, {}));
  ASSERT_TRUE(Eventually([&] { return f.phase("api") == "running"; }));
  EXPECT_EQ(f.phase("web"), "(none)");
  f.svc->Close();
  auto res = f.runResult.RecvTimeout(kWait);
  ASSERT_TRUE(res);
  EXPECT_EQ(f.svc->UpdateConfigSource(f.common(), {}, {}).Message(),
            "config source is not available");
  std::lock_guard lock(f.svc->reloadMu);
  EXPECT_EQ(f.svc->reloadConfigFromSourcesLocked().Message(), "config aggregator is not initialized");
  f.svc.reset();
}

TEST(ServiceTest, DrainOutcomes) {
  // Without a control: the context's error (none) and the service stops.
  {
    fixture f;
    f.make({});
    EXPECT_FALSE(f.svc->Drain(base::Background()));
    EXPECT_FALSE(f.svc->Run(base::Background()));
    f.svc.reset();
  }
  // Nothing tracked: nil at once; the proxy is withdrawn.
  {
    webFixture f;
    EXPECT_FALSE(f.svc->Drain(base::Background()));
    auto res = f.runResult.RecvTimeout(kWait);
    ASSERT_TRUE(res);
    EXPECT_FALSE(*res);
    f.svc.reset();
  }
  // A live work connection outlasts the context: the context's error, and Run returns nil.
  {
    webFixture f;
    auto work = f.workConn();
    ASSERT_TRUE(echoes(work));
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Chan<base::Error> drained(1);
    base::Go("drain", [svc = f.svc, ctx = ctx, drained] { (void)drained.TrySend(svc->Drain(ctx)); });
    ASSERT_TRUE(Eventually([&] { return f.phase("web") == "closed"; }));
    ASSERT_TRUE(Eventually([&] { return f.session->ClosedProxies().size() == 1; }));
    EXPECT_EQ(f.session->ClosedProxies(), std::vector<std::string>{"web"});
    EXPECT_TRUE(echoes(work)) << "served while draining";
    cancel();
    auto err = drained.RecvTimeout(kWait);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(*err, base::ErrCanceled)) << err->Message();
    EXPECT_FALSE(echoes(work));
    auto res = f.runResult.RecvTimeout(kWait);
    ASSERT_TRUE(res);
    EXPECT_FALSE(*res);
    f.svc.reset();
  }
  // The control ended and no login replaced it yet: updates are refused and Drain answers the
  // closed-connection error at once.
  {
    webFixture f;
    auto faults = f.srv->GetFaults();
    faults.login_error = "try later";
    f.srv->SetFaults(faults);
    f.session->Close();
    ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 1; }));
    EXPECT_EQ(f.svc->UpdateAllConfigurer({tcpProxy("web", f.origin.port)}, {}).Message(),
              "control is draining");
    EXPECT_EQ(f.svc->Drain(base::Background()).Message(), "use of closed network connection");
    auto res = f.runResult.RecvTimeout(kWait);
    ASSERT_TRUE(res);
    EXPECT_FALSE(*res);
    f.svc.reset();
  }
}

// With nothing in flight the session closes right after the withdrawal; the CloseProxy must
// still reach the server first, every time.
TEST(ServiceTest, DrainDeliversCloseProxyBeforeTheSessionCloses) {
  for (int run = 0; run < 20; ++run) {
    webFixture f;
    EXPECT_FALSE(f.svc->Drain(base::Background()));
    ASSERT_TRUE(f.session->Done().WaitFor(kWait)) << run;
    EXPECT_EQ(f.session->ClosedProxies(), std::vector<std::string>{"web"}) << run;
    ASSERT_TRUE(f.runResult.RecvTimeout(kWait));
    f.svc.reset();
  }
}

// The server may route a request here until it has read the CloseProxy; the work connection it
// asks for meanwhile is served, not refused. Here the Pong that shows the server has read it
// never comes, so the handover ends after its bound and later ones are refused.
TEST(ServiceTest, DrainServesWorkAskedForUntilTheServerReadTheWithdrawal) {
  webFixture f;
  auto faults = f.srv->GetFaults();
  faults.unanswered_ping = true;
  f.srv->SetFaults(faults);
  const size_t sleepers = f.clock.Sleepers();
  base::Chan<base::Error> drained(1);
  base::Go("drain", [svc = f.svc, drained] { (void)drained.TrySend(svc->Drain(base::Background())); });
  ASSERT_TRUE(Eventually([&] { return f.session->ClosedProxies().size() == 1; }));
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() > sleepers; })) << "the handover's bound";
  auto late = f.workConn();
  EXPECT_TRUE(echoes(late)) << "asked for before the server answered";
  f.clock.Advance(kDrainHandoverWait);
  ASSERT_TRUE(Eventually([&] { return !echoes(f.workConn()); })) << "refused after the handover";
  EXPECT_TRUE(echoes(late)) << "still served while draining";
  EXPECT_FALSE(drained.TryRecv()) << "the drain waits for it";
  (void)late->Close();
  auto err = drained.RecvTimeout(kWait);
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();
  ASSERT_TRUE(f.runResult.RecvTimeout(kWait));
  f.svc.reset();
}

// Between messages a logged-in client holds no thread: the message reader and the multiplexer's
// reader wait for their bytes on the relay pool, the caller's Run keeps the control working, the
// dispatcher's end runs the control's clean-up, and writes get a task only while there is
// something to write. Many sessions in one process (a daemon's per-share groups) pay for each
// waiting thread.
TEST(ServiceTest, AnIdleSessionHoldsNoThread) {
  fixture f;
  echoOrigin origin;
  f.make({}, {tcpProxy("idle", origin.port)});
  f.run();
  ASSERT_TRUE(f.srv->WaitSession(kWait));
  ASSERT_TRUE(Eventually([&] { return f.phase("idle") == proxy::ProxyPhaseRunning; })) << f.phase("idle");
  EXPECT_TRUE(Eventually([] { return testsupport::Threads("msg-send") == 0; })) << "a send task outlived its queue";
  EXPECT_TRUE(Eventually([] { return testsupport::Threads("msg-read") == 0; }))
      << testsupport::Threads("msg-read") << " message readers wait on a thread";
  // The stand-in's side keeps its reader: its connection holds the first byte it peeked at.
  EXPECT_TRUE(Eventually([] { return testsupport::Threads("yamux-recv") <= 1; }))
      << testsupport::Threads("yamux-recv") << " multiplexer readers wait on a thread";
  EXPECT_EQ(testsupport::Threads("keep-working"), 0u);
  EXPECT_EQ(testsupport::Threads("control"), 0u);
  f.svc->Close();
  auto res = f.runResult.RecvTimeout(kWait);
  ASSERT_TRUE(res);
  EXPECT_FALSE(*res) << res->Message();
  f.svc.reset();
}

TEST(ServiceTest, HeartbeatTimeoutClosesBetween90And91Seconds) {
  fixture f;
  auto faults = f.srv->GetFaults();
  faults.unanswered_ping = true;
  f.srv->SetFaults(faults);
  auto common = f.common();
  common->Transport.HeartbeatInterval = 30;
  common->Transport.HeartbeatTimeout = 90;
  f.make({.Common = common});
  f.run();
  auto s = f.srv->WaitSession(kWait);
  ASSERT_TRUE(s);
  auto pings = [&] {
    int n = 0;
    for (const auto& m : (*s)->Received()) n += std::holds_alternative<msg::Ping>(m);
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return pings() == 1 && f.clock.Sleepers() == 2; }));
  for (int second = 1; second <= 90; ++second) {
    f.clock.Advance(base::kSecond);
    ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 2; })) << second;
    if (second % 30 == 0) {
      ASSERT_TRUE(Eventually([&] { return pings() == 1 + second / 30; })) << second;
    }
  }
  EXPECT_FALSE((*s)->Done().WaitFor(base::kMillisecond * 50)) << "still open at 90 s";
  f.clock.Advance(base::kSecond);
  EXPECT_TRUE((*s)->Done().WaitFor(kWait)) << "closed at 91 s";
}

// After a session ends, the service logs in again on a step of its own. Run returns only once that
// step has ended: it reads the clock and the configuration, which the caller may release as soon
// as Run has returned.
TEST(ServiceTest, RunOutlivesALoginAttemptInFlight) {
  fixture f;
  std::atomic<int> attempts{0};
  base::Chan<bool> release{1};
  std::atomic<bool> attemptEnded{false};
  f.make({.ConnectorCreator = [&](const base::Context& ctx,
                                  std::shared_ptr<const v1::ClientCommonConfig> common) {
    if (++attempts == 1) return NewConnector(ctx, common);
    // A dial that ends after its context, and a little later still.
    (void)ctx.Done().WaitFor(kWait);
    (void)release.RecvTimeout(kWait);
    attemptEnded = true;
    return std::shared_ptr<Connector>(std::make_shared<failingConnector>());
  }});
  f.run();
  auto s = f.srv->WaitSession(kWait);
  ASSERT_TRUE(s);
  (*s)->Close();
  ASSERT_TRUE(Eventually([&] { return attempts == 2; }));
  f.svc->Close();
  EXPECT_FALSE(f.runResult.RecvTimeout(base::kMillisecond * 50)) << "Run ended while a login attempt ran";
  ASSERT_EQ(release.TrySend(true), base::SendStatus::kSent);
  ASSERT_TRUE(f.runResult.RecvTimeout(kWait));
  EXPECT_TRUE(attemptEnded);
  f.svc.reset();
}

TEST(ServiceTest, GracefulCloseServesLiveConnectionsForTheGrace) {
  webFixture f;
  auto work = f.workConn();
  ASSERT_TRUE(echoes(work));
  f.svc->GracefulClose(base::kSecond * 5);
  ASSERT_TRUE(Eventually([&] { return f.session->ClosedProxies().size() == 1; }));
  EXPECT_EQ(f.session->ClosedProxies(), std::vector<std::string>{"web"});
  ASSERT_TRUE(Eventually([&] { return f.clock.Sleepers() == 1; }));
  EXPECT_TRUE(echoes(work)) << "a proxy without a plugin keeps flowing";
  EXPECT_FALSE(f.runResult.RecvTimeout(base::kMillisecond * 20));
  f.clock.Advance(base::kSecond * 5);
  auto res = f.runResult.RecvTimeout(kWait);
  ASSERT_TRUE(res);
  EXPECT_FALSE(*res);
  EXPECT_FALSE(echoes(work));
  EXPECT_TRUE(f.session->Done().WaitFor(kWait));
  f.svc.reset();
}

// A work connection wakes a thread that waits for work rather than starting one (a new thread
// waits for its first turn behind every runnable one on a busy machine): the task that takes it
// over, here the embedder's callback, runs on a thread that was already there.
TEST(ServiceTest, WorkConnectionsRunOnWaitingThreads) {
  fixture f;
  echoOrigin origin;
  f.srv->SetStartWorkConn({.ProxyName = "web"});
  std::mutex mu;
  std::vector<int> served;
  f.make({.HandleWorkConnCb = [&](const v1::ProxyBaseConfig*, std::shared_ptr<base::net::Conn>,
                                  const msg::StartWorkConn*) {
            std::lock_guard lock(mu);
            served.push_back(static_cast<int>(::gettid()));
            return true;
          }},
         {tcpProxy("web", origin.port)});
  f.run();
  auto session = f.srv->WaitSession(kWait);
  ASSERT_TRUE(session);
  ASSERT_TRUE(Eventually([&] { return f.phase("web") == "running"; }));
  std::vector<std::shared_ptr<base::net::Conn>> open;
  auto serve = [&] {
    ASSERT_FALSE((*session)->Send(msg::ReqWorkConn{}));
    auto w = f.srv->WaitWorkConn(kWait);
    ASSERT_TRUE(w);
    ASSERT_TRUE(echoes(w->conn));
    open.push_back(w->conn);
  };
  serve();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Eventually([] { return testsupport::Threads("work-conn") == 0; }));
    const std::set<int> waiting = testsupport::ThreadIDs();
    serve();
    std::lock_guard lock(mu);
    ASSERT_EQ(served.size(), static_cast<size_t>(i + 2));
    EXPECT_TRUE(waiting.contains(served.back())) << "served on thread " << served.back() << ", started for it";
  }
  for (auto& c : open) (void)c->Close();
}

// A StartWorkConn that comes in pieces is read whole on a work task, and the bytes after it stay
// on the connection for the origin.
TEST(ServiceTest, AStartWorkConnInPiecesIsReadWhole) {
  fixture f;
  echoOrigin origin;
  base::Chan<std::shared_ptr<base::net::Conn>> streams(1);
  f.srv->SetWorkConnHandler([streams](const msg::NewWorkConn&, std::shared_ptr<base::net::Conn> stream,
                                      std::shared_ptr<msg::ReadWriter>, int) {
    (void)streams.TrySend(stream);
    return true;
  });
  f.make({}, {tcpProxy("web", origin.port)});
  f.run();
  auto session = f.srv->WaitSession(kWait);
  ASSERT_TRUE(session);
  ASSERT_TRUE(Eventually([&] { return f.phase("web") == "running"; }));
  ASSERT_FALSE((*session)->Send(msg::ReqWorkConn{}));
  auto stream = streams.RecvTimeout(kWait);
  ASSERT_TRUE(stream);
  struct : base::net::Writer {
    base::Error Write(std::span<const uint8_t> data) override {
      bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
      return {};
    }
    std::string bytes;
  } start;
  ASSERT_FALSE(msg::WriteMsg(start, msg::StartWorkConn{.ProxyName = "web"}));
  ASSERT_FALSE((*stream)->Write(start.bytes.substr(0, 1)));
  ASSERT_TRUE(Eventually([] { return testsupport::Threads("work-conn") == 1; })) << "the rest awaited on a work task";
  ASSERT_FALSE((*stream)->Write(start.bytes.substr(1) + "ping"));
  std::vector<uint8_t> got(4);
  (void)(*stream)->SetReadDeadline(base::RealClock().Now().Add(kWait));
  ASSERT_FALSE(base::net::ReadFull(**stream, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
  (void)(*stream)->Close();
}

// Work connections that the server never answers wait for their answer without a thread each.
// Returns once the relay pool has served every wait that was ready before the call: a closed
// pipe's wait on each of its loops (round-robin, so a few of them reach every loop) comes back
// only after the loop has handled the earlier ends.
void drainRelayPool() {
  constexpr int kMarkers = 16;
  auto left = std::make_shared<std::atomic<int>>(kMarkers);
  for (int i = 0; i < kMarkers; ++i) {
    auto [a, b] = base::net::Pipe();
    (void)b->Close();
    ASSERT_TRUE(base::net::AwaitByte(a, [left, a](base::Result<uint8_t>) { left->fetch_sub(1); }));
  }
  ASSERT_TRUE(Eventually([&] { return left->load() == 0; }));
}

TEST(ServiceTest, UnansweredWorkRequestsHoldNoThreads) {
  {
    fixture f;
    testenv::UnansweredWorkConns held(*f.srv);
    f.make({});
    f.run();
    auto session = f.srv->WaitSession(kWait);
    ASSERT_TRUE(session);
    const size_t before = testsupport::Threads();
    constexpr size_t kRequests = 200;
    for (size_t i = 0; i < kRequests; ++i) ASSERT_FALSE((*session)->Send(msg::ReqWorkConn{}));
    ASSERT_TRUE(Eventually([&] { return held.count() == kRequests; })) << held.count();
    EXPECT_TRUE(Eventually([&] { return testsupport::Threads() <= before + 16; }))
        << testsupport::Threads() << " threads, " << before << " before";
  }
  // The session's end closed the waiting connections; their waits end on the relay pool and the
  // work tasks they hand over to, after the test. Let them end before the process does, so none
  // of them meets a global torn down.
  drainRelayPool();
  EXPECT_TRUE(Eventually([&] { return testsupport::Threads("work-conn") == 0; }))
      << testsupport::Threads("work-conn") << " work tasks left";
}

}  // namespace
}  // namespace tunnel::client
