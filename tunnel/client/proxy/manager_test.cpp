#include "tunnel/client/proxy/manager.h"
#include "tunnel/client/proxy/xtcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/net/socket.h"
#include "testsupport/fake_clock.h"

namespace tunnel::client::proxy {
namespace {

using config::v1::ProxyConfigurer;
using config::v1::TCPProxyConfig;
using namespace std::chrono_literals;

// Records what the wrappers send to the server.
class recordingTransporter : public transport::MessageTransporter {
 public:
  bool Dispatch(msg::Message, std::string_view) override { return false; }
  bool DispatchWithType(msg::Message, std::string_view, std::string_view) override {
    return false;
  }
  base::Result<msg::Message> Do(const base::Context&, msg::Message, std::string_view,
                                std::string_view) override {
    return std::unexpected(base::Errorf("not here"));
  }
  base::Error Send(msg::Message m) override {
    std::lock_guard lock(mu);
    sent.push_back(std::move(m));
    cv.notify_all();
    return {};
  }
  // "NewProxy u.web" / "CloseProxy u.web" lines of what was sent.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return linesLocked();
  }
  // Waits (in real time) until n messages were sent.
  std::vector<std::string> WaitLines(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return sent.size() >= n; });
    return linesLocked();
  }
  std::vector<std::string> linesLocked() {
    std::vector<std::string> out;
    for (const auto& m : sent) {
      if (auto* p = std::get_if<msg::NewProxy>(&m)) out.push_back("NewProxy " + p->ProxyName);
      if (auto* p = std::get_if<msg::CloseProxy>(&m)) out.push_back("CloseProxy " + p->ProxyName);
    }
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<msg::Message> sent;
};

std::shared_ptr<TCPProxyConfig> tcpProxy(const std::string& name, int64_t localPort = 1) {
  auto c = std::make_shared<TCPProxyConfig>();
  c->Name = name;
  c->Type = "tcp";
  c->LocalPort = localPort;
  c->Complete();
  return c;
}

// Waits until exactly this many callers sleep and wait on timers of the clock.
void settle(testsupport::FakeClock& clock, size_t sleepers, size_t timers) {
  for (int i = 0; i < 2000; ++i) {
    if (clock.Sleepers() == sleepers && clock.Timers() == timers) return;
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "clock did not settle: " << clock.Sleepers() << " sleepers, " << clock.Timers()
         << " timers";
}

// The proxy's phase in its full status, "(none)" when not held. The poll's reading, taken from
// the published phase word, must agree with it, start failure text included.
std::string phase(Manager& pm, const std::string& name) {
  auto [st, found] = pm.GetProxyStatus(name);
  std::optional<ProxyPhaseReading> reading = pm.GetProxyPhase(name);
  EXPECT_EQ(reading.has_value(), found) << name;
  if (!found) return "(none)";
  if (reading) {
    EXPECT_EQ(reading->Phase, st->Phase) << name;
    EXPECT_EQ(reading->Err, st->Err) << name;
  }
  return st->Phase;
}

struct fixture {
  explicit fixture(std::string user = "", std::string wire = "") {
    RegisterBuiltinProxyFactories();
    auto common = std::make_shared<config::v1::ClientCommonConfig>();
    common->User = std::move(user);
    common->Transport.WireProtocol = std::move(wire);
    pm = NewManager(base::Background(), common, nullptr, tr, nullptr, "", nullptr, clock);
  }
  ~fixture() { pm->Close(); }
  testsupport::FakeClock clock;
  std::shared_ptr<recordingTransporter> tr = std::make_shared<recordingTransporter>();
  std::shared_ptr<Manager> pm;
};

TEST(ManagerTest, RegistrationAnswersAndRetries) {
  fixture f("u");
  f.pm->UpdateAll({tcpProxy("web"), tcpProxy("api")});
  EXPECT_EQ(f.tr->WaitLines(2).size(), 2u);
  settle(f.clock, 0, 2);
  auto lines = f.tr->Lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"NewProxy u.api", "NewProxy u.web"}));
  EXPECT_EQ(phase(*f.pm, "web"), "wait start");

  // The server's answers, by bare name.
  EXPECT_FALSE(f.pm->StartProxy("web", ":6000", ""));
  EXPECT_EQ(phase(*f.pm, "web"), "running");
  auto [st, found] = f.pm->GetProxyStatus("web");
  ASSERT_TRUE(found);
  EXPECT_EQ(st->RemoteAddr, ":6000");
  EXPECT_EQ(st->Name, "web");
  EXPECT_EQ(st->Type, "tcp");
  EXPECT_EQ(f.pm->StartProxy("web", ":6000", "").Message(),
            "status not wait start, ignore start message");
  EXPECT_EQ(f.pm->StartProxy("u.web", "", "").Message(), "proxy [u.web] not found");
  EXPECT_EQ(f.pm->StartProxy("api", ":7000", "port_taken: 7000 is in use").Message(),
            "port_taken: 7000 is in use");
  EXPECT_EQ(phase(*f.pm, "api"), "start error");
  std::tie(st, found) = f.pm->GetProxyStatus("api");
  EXPECT_EQ(st->Err, "port_taken: 7000 is in use");
  EXPECT_EQ(st->RemoteAddr, ":7000");
  EXPECT_EQ(phase(*f.pm, "u.web"), "(none)");

  // A refusal is asked again after more than 30 s: the cycle is 3 s, so at the 11th cycle.
  for (int cycle = 1; cycle <= 11; ++cycle) {
    settle(f.clock, 0, 2);
    f.clock.Advance(base::kSecond * 3);
    if (cycle < 11) {
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(f.tr->Lines().size(), 2u) << "cycle " << cycle;
    }
  }
  EXPECT_EQ(f.tr->WaitLines(3).back(), "NewProxy u.api");
  // Asked again, it keeps the refusal's text.
  EXPECT_EQ(phase(*f.pm, "api"), "wait start");
  // Unanswered, it is asked again after more than 20 s: at the 7th cycle.
  for (int cycle = 1; cycle <= 7; ++cycle) {
    settle(f.clock, 0, 2);
    f.clock.Advance(base::kSecond * 3);
    if (cycle < 7) {
      std::this_thread::sleep_for(5ms);
      EXPECT_EQ(f.tr->Lines().size(), 3u) << "cycle " << cycle;
    }
  }
  EXPECT_EQ(f.tr->WaitLines(4).back(), "NewProxy u.api");
  EXPECT_EQ(phase(*f.pm, "web"), "running");
}

TEST(ManagerTest, UpdateAllKeepsUnchangedAndReplacesChanged) {
  fixture f;
  f.pm->UpdateAll({tcpProxy("web"), tcpProxy("api")});
  f.tr->WaitLines(2);
  settle(f.clock, 0, 2);
  ASSERT_FALSE(f.pm->StartProxy("web", "", ""));
  f.pm->UpdateAll({tcpProxy("web"), tcpProxy("api")});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.tr->Lines().size(), 2u);
  EXPECT_EQ(phase(*f.pm, "web"), "running");
  // A changed field stops the proxy (CloseProxy) and starts it anew; a missing one is stopped.
  f.pm->UpdateAll({tcpProxy("web", 2)});
  auto lines = f.tr->WaitLines(5);
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> closes(lines.begin() + 2, lines.begin() + 4);
  std::sort(closes.begin(), closes.end());
  EXPECT_EQ(closes, (std::vector<std::string>{"CloseProxy api", "CloseProxy web"}));
  EXPECT_EQ(lines[4], "NewProxy web");
  EXPECT_EQ(phase(*f.pm, "api"), "(none)");
  EXPECT_EQ(phase(*f.pm, "web"), "wait start");
  EXPECT_EQ(f.pm->GetAllProxyStatus().size(), 1u);
}

// More proxies than one block of phase words holds, half of them replaced: each keeps a word of
// its own, and the replacements take the words of those gone without touching the others'.
TEST(ManagerTest, ManyProxiesPublishTheirOwnPhases) {
  fixture f;
  auto all = [](int localPort) {
    std::vector<std::shared_ptr<ProxyConfigurer>> out;
    for (int i = 0; i < 150; ++i) {
      out.push_back(tcpProxy(base::Sprintf("p%03d", i), i % 2 ? localPort : 1));
    }
    return out;
  };
  f.pm->UpdateAll(all(1));
  f.tr->WaitLines(150);
  settle(f.clock, 0, 150);
  for (int i = 0; i < 150; i += 2) {
    ASSERT_FALSE(f.pm->StartProxy(base::Sprintf("p%03d", i), "", ""));
  }
  // The odd ones change and are replaced; they register anew and the even ones stay running.
  f.pm->UpdateAll(all(2));
  f.tr->WaitLines(150 + 75 + 75);
  settle(f.clock, 0, 150);
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(phase(*f.pm, base::Sprintf("p%03d", i)), i % 2 ? "wait start" : "running") << i;
  }
}

// Polls read the published words without the wrappers' locks while the set changes under them:
// every reading is a phase (run under the sanitizers, a read of a gone entry or word shows).
TEST(ManagerTest, PollsWhileProxiesChange) {
  fixture f;
  const std::vector<std::string> names = {"a", "b", "c", "d"};
  std::atomic<bool> done{false};
  std::atomic<int> readings{0};
  std::thread poller([&] {
    const std::set<std::string> phases = {"new", "wait start", "start error", "running",
                                          "check failed", "closed"};
    while (!done) {
      for (const std::string& name : names) {
        if (auto r = f.pm->GetProxyPhase(name)) {
          EXPECT_TRUE(phases.contains(r->Phase)) << r->Phase;
          ++readings;
        }
      }
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::vector<std::shared_ptr<ProxyConfigurer>> cfgs;
    for (const std::string& name : names) cfgs.push_back(tcpProxy(name, 1 + round % 2));
    f.pm->UpdateAll(cfgs);
    f.tr->WaitLines(names.size() * (2 * round + 1));
    for (const std::string& name : names) {
      (void)f.pm->StartProxy(name, "", round % 3 ? "" : "port_taken: in use");
    }
  }
  f.pm->Close();
  done = true;
  poller.join();
  EXPECT_GT(readings.load(), 0);
}

TEST(ManagerTest, WithdrawThenClose) {
  fixture f("u");
  f.pm->UpdateAll({tcpProxy("web")});
  f.tr->WaitLines(1);
  ASSERT_FALSE(f.pm->StartProxy("web", "", ""));
  f.pm->Withdraw();
  EXPECT_EQ(f.tr->Lines(), (std::vector<std::string>{"NewProxy u.web", "CloseProxy u.web"}));
  EXPECT_EQ(phase(*f.pm, "web"), "closed");
  auto [work, user] = base::net::Pipe();
  f.pm->HandleWorkConn("web", work, msg::StartWorkConn{.ProxyName = "web"});
  std::vector<uint8_t> buf(1);
  EXPECT_FALSE(user->Read(buf));
  f.pm->UpdateAll({tcpProxy("other")});
  EXPECT_EQ(phase(*f.pm, "other"), "(none)");
  f.pm->Close();
  EXPECT_TRUE(f.pm->GetAllProxyStatus().empty());
  EXPECT_EQ(f.tr->Lines().size(), 2u);  // a withdrawn proxy says goodbye once
}

TEST(ManagerTest, WorkConnectionsGoOnlyToRunningProxies) {
  fixture f;
  auto origin = base::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(origin);
  auto port = dynamic_cast<const base::net::TCPAddr&>((*origin)->Addr()).AddrPort().Port();
  f.pm->UpdateAll({tcpProxy("web", port)});
  f.tr->WaitLines(1);
  std::vector<uint8_t> buf(5);
  for (const char* name : {"nobody", "web"}) {  // unknown, then "wait start"
    auto [work, user] = base::net::Pipe();
    f.pm->HandleWorkConn(name, work, msg::StartWorkConn{.ProxyName = name});
    EXPECT_FALSE(user->Read(buf)) << name;
  }
  ASSERT_FALSE(f.pm->StartProxy("web", "", ""));
  auto [work, user] = base::net::Pipe();
  f.pm->HandleWorkConn("web", work, msg::StartWorkConn{.ProxyName = "web"});
  auto local = (*origin)->Accept();
  ASSERT_TRUE(local);
  ASSERT_FALSE(user->Write("hello"));
  ASSERT_FALSE(base::net::ReadFull(**local, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "hello");
  (void)user->Close();
}

// A type without a class: xtcp with its factory taken away for the test.
TEST(ManagerTest, UnsupportedTypeFailsWhenAccepted) {
  fixture f;
  RegisterProxyFactory<config::v1::XTCPProxyConfig>(
      [](std::shared_ptr<BaseProxy>, std::shared_ptr<config::v1::ProxyConfigurer>) { return nullptr; });
  struct Restore {
    ~Restore() { RegisterProxyFactory<config::v1::XTCPProxyConfig>(NewXTCPProxy); }
  } restore;
  auto xtcp = std::make_shared<config::v1::XTCPProxyConfig>();
  xtcp->Name = "dns";
  xtcp->Type = "xtcp";
  f.pm->UpdateAll({xtcp});
  f.tr->WaitLines(1);
  EXPECT_EQ(f.pm->StartProxy("dns", "", "").Message(), "proxy type [xtcp] is not supported");
  EXPECT_EQ(f.tr->Lines(), (std::vector<std::string>{"NewProxy dns", "CloseProxy dns"}));
  EXPECT_EQ(phase(*f.pm, "dns"), "start error");
}

TEST(ManagerTest, OversizedNewProxyStaysHere) {
  for (const std::string wire : {"v1", "v2"}) {
    SCOPED_TRACE(wire);
    fixture f("", wire);
    auto big = tcpProxy("big");
    big->Annotations["note"] = std::string(300 * 1024, 'a');
    f.pm->UpdateAll({big, tcpProxy("small")});
    EXPECT_EQ(f.tr->WaitLines(1), (std::vector<std::string>{"NewProxy small"}));
    settle(f.clock, 0, 2);
    EXPECT_EQ(phase(*f.pm, "big"), "start error");
    auto [st, found] = f.pm->GetProxyStatus("big");
    ASSERT_TRUE(found);
    size_t size = msg::EncodedBodyLength(msg::Message([&] {
      msg::NewProxy m;
      big->MarshalToMsg(m);
      m.ProxyName = "big";
      return m;
    }()));
    EXPECT_EQ(st->Err, base::Sprintf("proxy [big]: NewProxy message is %d bytes, above the "
                                     "server's limit of %d; shorten annotations or metadatas",
                                     size, wire == "v2" ? 65534 : 10240));
    for (const auto& m : f.tr->sent) EXPECT_LE(msg::EncodedBodyLength(m), 10240u);
  }
}

TEST(ManagerTest, HandleEventRefusesOtherPayloads) {
  fixture f;
  EXPECT_TRUE(base::Is(f.pm->HandleEvent(std::string("x")), event::ErrPayloadType));
  EXPECT_EQ(f.pm->HandleEvent(42).Message(), "error payload type");
}

TEST(ManagerTest, HealthChecksGateRegistration) {
  fixture f("u");
  // The origin goes down and comes back on its port, which no connection of another test may take
  // meanwhile: those come from 127.0.0.1, so the origin is on a loopback address of its own.
  const std::string ip = "127.0.0." + std::to_string(2 + ::getpid() % 250);
  auto origin = base::net::Listen("tcp", ip + ":0");
  ASSERT_TRUE(origin);
  std::string addr = (*origin)->Addr().String();
  auto port = dynamic_cast<const base::net::TCPAddr&>((*origin)->Addr()).AddrPort().Port();
  (void)(*origin)->Close();  // down from the start
  auto cfg = tcpProxy("web", port);
  cfg->LocalIP = ip;
  cfg->HealthCheck.Type = "tcp";
  cfg->HealthCheck.IntervalSeconds = 1;
  f.pm->UpdateAll({cfg});
  // The monitor's first check failed and it sleeps; the check task waits 500 ms first.
  settle(f.clock, 2, 0);
  f.clock.Advance(base::kMillisecond * 500);
  settle(f.clock, 1, 1);
  EXPECT_EQ(phase(*f.pm, "web"), "new");
  EXPECT_TRUE(f.tr->Lines().empty());

  origin = base::net::Listen("tcp", addr);
  ASSERT_TRUE(origin);
  f.clock.Advance(base::kMillisecond * 500);
  EXPECT_EQ(f.tr->WaitLines(1), (std::vector<std::string>{"NewProxy u.web"}));
  settle(f.clock, 1, 1);
  ASSERT_FALSE(f.pm->StartProxy("web", "", ""));

  (void)(*origin)->Close();
  f.clock.Advance(base::kSecond);
  EXPECT_EQ(f.tr->WaitLines(2).back(), "CloseProxy u.web");
  settle(f.clock, 1, 1);
  EXPECT_EQ(phase(*f.pm, "web"), "check failed");

  origin = base::net::Listen("tcp", addr);
  ASSERT_TRUE(origin);
  f.clock.Advance(base::kSecond);
  EXPECT_EQ(f.tr->WaitLines(3).back(), "NewProxy u.web");
  settle(f.clock, 1, 1);
  EXPECT_EQ(phase(*f.pm, "web"), "wait start");
}

}  // namespace
}  // namespace tunnel::client::proxy
