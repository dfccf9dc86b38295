// Peer-to-peer tunnels through real NATs: two clients in network namespaces of their own, each
// behind a router namespace that masquerades, and the stand-in's tunnel server and STUN
// responder on public-looking addresses of a third. Needs root (namespaces, routes, nftables);
// otherwise skipped. The test runs itself again inside private network and mount namespaces,
// so nothing it sets up is seen outside, and every address it uses lives inside them. Each
// client runs in a process of its own started inside its site's namespace: a process hands its
// tasks to pooled threads made wherever an earlier task ran, so a client sharing a process with
// the stand-in could open its sockets in the stand-in's namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "base/exec.h"
#include "base/fs.h"
#include "base/net/io.h"
#include "base/net/socket.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/stun_responder.h"
#include "standin/tunnelserver/xtcp_broker.h"
#include "testsupport/tcp_echo.h"
#include "tunnel/client/netns_env_testing.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/nathole/nathole.h"

namespace tunnel::client {
namespace {

constexpr char kParentEnv[] = "ZARN_XTCP_PARENT_NETNS";
// Set in the runs that play one site's client: "proxy" or "visitor", and the tunnel server's
// and the STUN responder's addresses.
constexpr char kSiteEnv[] = "ZARN_XTCP_SITE";
constexpr char kServerEnv[] = "ZARN_XTCP_SERVER";
constexpr char kStunEnv[] = "ZARN_XTCP_STUN";
// The descriptor on which the proxy's run says that its proxy is running.
constexpr int kReadyFd = 3;

// Runs a program to completion; its output on failure.
std::string run(const std::vector<std::string>& args) {
  auto path = base::exec::LookPath(args[0]);
  if (!path) return args[0] + ": " + path.error().Message();
  base::exec::Cmd cmd;
  cmd.path = *path;
  cmd.args = args;
  auto out = base::exec::Output(base::WithTimeout(base::Background(), base::kSecond * 20).first, cmd);
  if (!out) return out.error().Message();
  if (!out->status.Success()) return args[0] + " " + args[1] + ": " + out->err + out->out;
  return "";
}

// Runs fn on a thread inside the named namespace. Only what fn does on that thread surely happens
// there: tasks it hands to pooled threads run wherever those threads were made.
void inNetns(const std::string& name, const std::function<void()>& fn) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << name;
    ::close(fd);
    fn();
  });
  t.join();
}

// Client namespace X behind router rX: X 10.0.0.2 -- rX 10.0.0.1 | rX wan_ip -- (this) wan_gw.
std::string makeSite(const std::string& x, const std::string& wan_gw, const std::string& wan_ip, bool random_ports) {
  const std::string r = "r" + x;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", x},
      {"ip", "netns", "add", r},
      {"ip", "link", "add", "w" + x, "type", "veth", "peer", "name", "out", "netns", r},
      {"ip", "addr", "add", wan_gw + "/30", "dev", "w" + x},
      {"ip", "link", "set", "w" + x, "up"},
      {"ip", "-n", r, "link", "add", "in", "type", "veth", "peer", "name", "eth0", "netns", x},
      {"ip", "-n", r, "addr", "add", wan_ip + "/30", "dev", "out"},
      {"ip", "-n", r, "addr", "add", "10.0.0.1/24", "dev", "in"},
      {"ip", "-n", r, "link", "set", "out", "up"},
      {"ip", "-n", r, "link", "set", "in", "up"},
      {"ip", "-n", r, "link", "set", "lo", "up"},
      {"ip", "-n", r, "route", "add", "default", "via", wan_gw},
      {"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
      {"ip", "netns", "exec", r, "nft", "add", "table", "ip", "nat"},
      {"ip", "netns", "exec", r, "nft", "add", "chain", "ip", "nat", "post",
       "{ type nat hook postrouting priority 100 ; }"},
      {"ip", "netns", "exec", r, "nft", "add", "rule", "ip", "nat", "post", "oifname", "out", "masquerade",
       random_ports ? "random" : "persistent"},
      {"ip", "-n", x, "addr", "add", "10.0.0.2/24", "dev", "eth0"},
      {"ip", "-n", x, "link", "set", "eth0", "up"},
      {"ip", "-n", x, "link", "set", "lo", "up"},
      {"ip", "-n", x, "route", "add", "default", "via", "10.0.0.1"},
  };
  for (const auto& s : steps)
    if (auto err = run(s); !err.empty()) return err;
  return "";
}

// A client service for the server and STUN responder named in the environment, running.
std::shared_ptr<Service> startService(std::vector<std::shared_ptr<config::v1::ProxyConfigurer>> proxies,
                                      std::vector<std::shared_ptr<config::v1::VisitorConfigurer>> visitors,
                                      base::Chan<base::Error> done) {
  auto c = std::make_shared<config::v1::ClientCommonConfig>();
  auto hp = base::net::SplitHostPort(std::getenv(kServerEnv));
  EXPECT_TRUE(hp.has_value());
  if (!hp) return nullptr;
  c->ServerAddr = hp->first;
  c->ServerPort = std::stoi(hp->second);
  c->Auth.Token = "ns-token";
  c->LoginFailExit = false;
  c->NatHoleSTUNServer = std::getenv(kStunEnv);
  auto source = config::source::NewConfigSource();
  EXPECT_FALSE(source->ReplaceAll(proxies, visitors));
  ServiceOptions opts;
  opts.Common = c;
  opts.ConfigSourceAggregator = config::source::NewAggregator(source);
  auto s = NewService(std::move(opts));
  EXPECT_TRUE(s.has_value());
  if (!s) return nullptr;
  base::Go("service-run", [svc = *s, done] { (void)done.TrySend(svc->Run(base::Background())); });
  return *s;
}

// The proxy's client and its echo origin: says on kReadyFd when the proxy runs, and stops when
// its standard input ends.
void runProxySite() {
  ASSERT_TRUE(testsupport::StartTCPEcho("127.0.0.1:7001"));
  auto p = std::make_shared<config::v1::XTCPProxyConfig>();
  p->Name = "desk";
  p->Type = "xtcp";
  p->Secretkey = "ns-secret";
  p->LocalIP = "127.0.0.1";
  p->LocalPort = 7001;
  base::Chan<base::Error> done(1);
  auto svc = startService({p}, {}, done);
  ASSERT_TRUE(svc);
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    auto [st, found] = svc->StatusExporter()->GetProxyStatus("desk");
    running = found && st->Phase == "running";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(running);
  if (running) EXPECT_FALSE(base::fs::WriteAll(kReadyFd, "ready\n"));
  ::close(kReadyFd);
  std::array<uint8_t, 64> buf{};
  for (;;) {
    auto n = base::fs::Read(STDIN_FILENO, buf);
    if (!n || *n == 0) break;
  }
  svc->Close();
  (void)done.RecvTimeout(base::kSecond * 10);
}

// The visitor's client: a connection to its bound port is echoed through both NATs.
void runVisitorSite() {
  auto v = std::make_shared<config::v1::XTCPVisitorConfig>();
  v->Name = "to-desk";
  v->Type = "xtcp";
  v->ServerName = "desk";
  v->SecretKey = "ns-secret";
  v->BindAddr = "127.0.0.1";
  v->BindPort = 7002;
  v->Protocol = "kcp";
  v->MaxRetriesAnHour = 8;
  v->MinRetryInterval = 90;
  v->FallbackTimeoutMs = 1000;
  base::Chan<base::Error> done(1);
  auto svc = startService({}, {v}, done);
  ASSERT_TRUE(svc);
  std::shared_ptr<base::net::Conn> c;
  for (int i = 0; i < 1000 && !c; ++i) {
    auto d = base::net::Dial("tcp", "127.0.0.1:7002");
    if (d) c = *d; else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(c);
  if (c) {
    EXPECT_FALSE(c->Write("through two NATs"));
    std::vector<uint8_t> got(16);
    (void)c->SetReadDeadline(base::RealClock().Now().Add(base::kSecond * 25));
    base::Error err = base::net::ReadFull(*c, got);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(std::string(got.begin(), got.end()), "through two NATs");
    (void)c->Close();
  }
  svc->Close();
  (void)done.RecvTimeout(base::kSecond * 10);
}

// This test run again as site's client inside namespace ns, its output kept in a memory file.
struct SiteRun {
  base::exec::Process proc;
  base::fs::Fd log;

  std::string Printed() {
    if (::lseek(log.Get(), 0, SEEK_SET) != 0) return "cannot read the output";
    auto out = base::fs::ReadAll(log.Get(), 8 << 20);
    return out ? *out : out.error().Message();
  }
};

base::Result<SiteRun> startSite(const base::Context& ctx, const std::string& ns, const std::string& site,
                                const std::string& server, const std::string& stun, int ready_fd) {
  auto cmd = testenv::rerunCommand({"ip", "netns", "exec", ns}, "XTCPNetns.*",
                                   {std::string(kSiteEnv) + "=" + site, std::string(kServerEnv) + "=" + server,
                                    std::string(kStunEnv) + "=" + stun});
  if (!cmd) return std::unexpected(cmd.error());
  const int log = ::memfd_create(("xtcp-" + site).c_str(), MFD_CLOEXEC);
  if (log < 0) return std::unexpected(base::Errorf("memfd_create: %s", std::strerror(errno)));
  base::fs::Fd log_fd(log);
  cmd->std_in = base::exec::Stdio::Pipe();
  cmd->std_out = cmd->std_err = base::exec::Stdio::Fd(log);
  if (ready_fd >= 0) cmd->extra_fds.push_back({ready_fd, kReadyFd});
  auto proc = base::exec::Start(ctx, *cmd);
  if (!proc) return std::unexpected(proc.error());
  return SiteRun{std::move(*proc), std::move(log_fd)};
}

TEST(XTCPNetns, EndpointIndependentNATPunchesAndPortChangingNATIsHard) {
  if (const char* site = std::getenv(kSiteEnv)) {
    if (std::string_view(site) == "proxy") return runProxySite();
    return runVisitorSite();
  }
  const char* parent = std::getenv(kParentEnv);
  if (parent == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces, routes and nftables";
    for (const char* tool : {"unshare", "ip", "nft", "sysctl"})
      if (!base::exec::LookPath(tool)) GTEST_SKIP() << "no " << tool << " program";
    auto out = testenv::rerunUnshared({"--net", "--mount", "--propagation", "private"}, kParentEnv, "XTCPNetns.*");
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    if (out->out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "inside the namespaces: " << out->out;
    EXPECT_TRUE(out->status.Success()) << out->out << out->err;
    return;
  }
  ASSERT_NE(testenv::netnsInode(), parent) << "not inside a namespace of our own";
  // A /run of this private mount namespace only, for the namespaces' names.
  ASSERT_EQ(run({"mount", "-t", "tmpfs", "run", "/run"}), "");
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}), "");
  // This namespace is the internet between the two routers.
  ASSERT_EQ(run({"sysctl", "-qw", "net.ipv4.ip_forward=1"}), "");
  ASSERT_EQ(run({"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"}), "");
  ASSERT_EQ(run({"ip", "addr", "add", "198.51.100.2/32", "dev", "lo"}), "");
  const std::string site_a = makeSite("a", "203.0.113.1", "203.0.113.2", false);
  if (!site_a.empty()) GTEST_SKIP() << "cannot build the namespaces: " << site_a;
  ASSERT_EQ(makeSite("b", "203.0.113.5", "203.0.113.6", false), "");
  ASSERT_EQ(makeSite("c", "203.0.113.9", "203.0.113.10", true), "");

  auto srv = standin::tunnelserver::Server::Start({.token = "ns-token"});
  ASSERT_TRUE(srv.has_value());
  auto broker = standin::tunnelserver::XTCPBroker::Attach(
      *srv, {.allowed_prefixes = {*base::net::ParsePrefix("203.0.113.0/24"), *base::net::ParsePrefix("10.0.0.0/8")}});
  // The receiver's first datagrams open its own NAT but expire (TTL 2) before the sender's NAT,
  // which would otherwise keep their addresses and give the sender's mapping another port.
  msg::NatHoleDetectBehavior visitor_b{.Role = "sender", .SendDelayMs = 300, .ReadTimeoutMs = 3000};
  msg::NatHoleDetectBehavior client_b{.Role = "receiver", .TTL = 2, .ReadTimeoutMs = 3000};
  broker->SetBehaviors(visitor_b, client_b);
  auto addr = (*srv)->Listen({.address = "198.51.100.1:0", .tls = standin::tunnelserver::TLSMode::kAny});
  ASSERT_TRUE(addr.has_value());
  auto stun = standin::tunnelserver::StunResponder::Start({.Primary = "198.51.100.1:0", .Alternate = "198.51.100.2:0"});
  ASSERT_TRUE(stun.has_value());

  // Behind a port-changing NAT the two STUN addresses see two ports.
  inNetns("c", [&] {
    auto prep = nathole::Prepare({(*stun)->Addr()}, false);
    ASSERT_TRUE(prep.has_value()) << prep.error().Message();
    EXPECT_EQ(prep->NatType, "HardNAT") << ::testing::PrintToString(prep->Addrs);
    EXPECT_EQ(prep->Behavior, "BehaviorPortChanged");
    (void)prep->ListenConn->Close();
  });

  // The proxy's client and its echo origin in a, the visitor's client in b.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 90);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  base::fs::Fd ready_r(ready[0]), ready_w(ready[1]);
  auto proxy = startSite(ctx, "a", "proxy", *addr, (*stun)->Addr(), ready_w.Get());
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  (void)ready_w.Close();
  // The line comes once the proxy runs; the end of the pipe without it, when the run ended.
  auto said = base::fs::ReadAll(ready_r.Get(), 64);
  ASSERT_EQ(said.value_or(""), "ready\n") << proxy->Printed();
  auto visitor = startSite(ctx, "b", "visitor", *addr, (*stun)->Addr(), -1);
  ASSERT_TRUE(visitor.has_value()) << visitor.error().Message();
  auto visited = visitor->proc.Wait();
  ASSERT_TRUE(visited.has_value()) << visited.error().Message() << visitor->Printed();
  EXPECT_TRUE(visited->Success()) << visitor->Printed();
  auto report = broker->WaitReport(base::kSecond * 5);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->Success);
  (void)proxy->proc.Stdin().Close();
  auto proxied = proxy->proc.Wait();
  ASSERT_TRUE(proxied.has_value()) << proxied.error().Message() << proxy->Printed();
  EXPECT_TRUE(proxied->Success()) << proxy->Printed();
  (*srv)->Stop();
}

}  // namespace
}  // namespace tunnel::client
