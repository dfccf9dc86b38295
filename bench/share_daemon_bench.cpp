// The share daemon as an operator runs it: the zarn and zarn-standin programs of this build inside a
// private network and mount namespace made as the end-to-end tests make theirs. In one run:
//   - an idle `zarn daemon run` (a registry with its owner and no share): its anonymous resident
//     memory (RssAnon of /proc/PID/status; library pages are shared with every other process),
//     VmRSS beside it, beside the peak resident memory of `zarn version` of the same run, the same
//     program loaded and run to its end: the idle daemon's RssAnon at most half that peak (the
//     program's own pages, which the peak counts and RssAnon does not, are most of it);
//   - 300 shares served by one daemon: RssAnon in single mode at most the idle daemon's plus
//     3 times what a bare tunnel client with 300 "http" proxies in one session, every one
//     running, adds to this process (the tunnel client's share of the work; beside it the daemon
//     holds each share's registry entry, route, rendered proxy configuration, session entry and
//     diagnostics), and in per-share mode
//     (a tunnel session per share) at most 3 times the single mode's of the same run; each with
//     the daemon's threads by name, and its resident memory in task stacks and malloc arenas;
//   - share to serving, each until the first 200 through the stand-in's edge: a share written to
//     the registry and POST /reload to a daemon that serves another, a headless first start
//     (enrolment) and a headless restart on the registered state; against a bare tunnel login,
//     one "http" proxy registration and one request through the edge of a second, tunnel-only
//     zarn-standin, interleaved run by run. Bounds: the bare figure plus 250 ms for the reload
//     (the reconcile it starts and the route's registration on the running session, without a
//     login of its own), and for a headless start the bare figure plus a bare `zarn version` of
//     the same run (the daemon is a program of its own, the bare client runs in this process)
//     plus 250 ms for the work a headless start does
//     before its session logs in: the state directory's checks and durable writes, the
//     enrolment (first start), the owner verification and the resource's re-authorisation with
//     the service, the wait for the supervisor's first reload, and the admission's knock and
//     journal writes. Traced, none of it waits on a timer.
// MB are 10^6 bytes. Every wait polls every 10 ms (curl through the edge and on the socket).
//
//   bench_share_daemon_bench [runs, default 5] [shares, default 300]
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/format.h"
#include "base/net/addr.h"
#include "base/task.h"
#include "bench/stats.h"
#include "bench/tunnel_log.h"
#include "tests/e2e/harness.h"
#include "testsupport/http_origin.h"
#include "testsupport/run.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace state = cli::local::state;
namespace v1 = tunnel::config::v1;

constexpr auto kTick = std::chrono::milliseconds(10);
constexpr double kMB = 1e6;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "share daemon bench: %s\n", what.c_str());
  std::exit(2);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The number of a "Name:   1234 kB" or "Name:   12" line of /proc/PID/status.
double statusNumber(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1);
  }
  fail("no " + name + " for process " + std::to_string(pid));
}

// A "Name:   1234 kB" line of /proc/PID/status, in bytes.
double statusBytes(pid_t pid, const std::string& name) { return statusNumber(pid, name) * 1024; }

// Where the process's anonymous resident memory lies, from /proc/PID/smaps, in bytes: the
// stacks of its tasks (read-write mappings of base::Go's 256 KiB), the heaps of malloc's
// per-thread arenas (mappings that start at a 64 MiB boundary), and the main heap.
struct AnonSplit {
  double stacks = 0, arenas = 0, mainHeap = 0;
};
AnonSplit anonSplit(pid_t pid) {
  AnonSplit out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  double* into = nullptr;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    fields >> range >> perms >> offset >> dev >> inode;
    if (range.empty() || range.back() == ':') {
      if (into != nullptr && range == "Rss:") *into += std::atof(perms.c_str()) * 1024;
      continue;
    }
    // A mapping's first line: its range, permissions, offset, device, inode and path.
    std::getline(fields >> std::ws, path);
    const unsigned long first = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
    const unsigned long size = std::stoul(range.substr(range.find('-') + 1), nullptr, 16) - first;
    into = nullptr;
    if (path == "[heap]") {
      into = &out.mainHeap;
    } else if (path.empty() && perms == "rw-p") {
      if (size >= 248 * 1024 && size <= 264 * 1024) {
        into = &out.stacks;
      } else if (first % (64ul << 20) == 0) {
        into = &out.arenas;
      }
    }
  }
  return out;
}

// The process's threads by name (as base::Go gave it), the most numerous first: "yamux-recv 300,
// msg-read 300, ...".
std::string threadNames(pid_t pid) {
  std::map<std::string, int> count;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
  if (!dir) return "?";
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(tasks + "/" + e->d_name + "/comm"), name);
    ++count[name];
  }
  std::vector<std::pair<int, std::string>> byCount;
  for (const auto& [name, n] : count) byCount.emplace_back(-n, name);
  std::sort(byCount.begin(), byCount.end());
  std::string out;
  for (const auto& [n, name] : byCount) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(-n);
  return out;
}

std::string load() {
  testsupport::RunResult r = testsupport::RunProgram({"/usr/bin/uptime"}, std::vector<std::string>{"PATH=/usr/bin:/bin"});
  const size_t at = r.out.find("load average");
  return at == std::string::npos ? "load ?" : r.out.substr(at, r.out.find('\n', at) - at);
}

// One `zarn version` run to its end: its wall time in ms and its peak resident memory in bytes.
struct versionRun {
  double ms = 0, peak = 0;
};
versionRun runVersion(const std::vector<std::string>& env) {
  const Clock::time_point t0 = Clock::now();
  std::vector<char*> argv = {const_cast<char*>(ZARN_BINARY), const_cast<char*>("version"), nullptr};
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, ZARN_BINARY, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) fail("cannot start zarn version");
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("zarn version failed");
  return {msSince(t0), static_cast<double>(ru.ru_maxrss) * 1024};
}

// A user's home with a state directory of its own.
struct Home {
  testsupport::TempDir dir{"zarn-bench-home"};
  std::string state = dir.path() + "/state";
  Home() { ::mkdir(state.c_str(), 0700); }
  std::string socket() const { return state + "/daemon.sock"; }
};

// The daemon's command line under external supervision with the stand-in's tunnel CA.
std::vector<std::string> daemonRun(const e2e::Standin& s, const Home& h, std::vector<std::string> extra) {
  std::vector<std::string> args = {ZARN_BINARY,      "daemon",   "run", "--supervision", "external", "--state-dir",
                                   h.state,          "--tunnel-ca-file", s.Get("ca_file"),
                                   "--tunnel-server-name", "localhost"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A Connector provisioned for owner, as its share is written in the registry (epoch 1, on).
struct Provisioned {
  std::map<std::string, std::string> c;
  state::LocalShare share;
};
Provisioned provision(const e2e::Standin& s, const std::string& owner, const std::string& name,
                      const testsupport::HTTPOrigin& app) {
  base::Result<std::map<std::string, std::string>> c = s.Connector(owner, name);
  if (!c) fail("provision " + name + ": " + c.error().Message());
  Provisioned p{*c, {}};
  p.share.CRID = c->at("crid");
  p.share.ResourceID = c->at("resource_id");
  p.share.ConnectorID = c->at("connector_id");
  p.share.ConnectorRoutingID = c->at("connector_routing_id");
  p.share.KnockResourceID = c->at("knock_resource_id");
  p.share.TargetURL = "http://" + app.Addr();
  p.share.LocalIP = "127.0.0.1";
  p.share.LocalPort = app.Port();
  p.share.DesiredState = "on";
  p.share.ServingEpoch = 1;
  return p;
}

// The headless flags of a provisioned Connector, with its token when enrol is set.
std::vector<std::string> headless(Home& h, const Provisioned& p, const testsupport::HTTPOrigin& app, bool enrol) {
  const std::string config = h.dir.WriteFile("headless.yaml", e2e::Standin::HeadlessConfig(p.c, "http://" + app.Addr()));
  std::vector<std::string> flags = {"--headless-config", config};
  if (enrol) {
    const std::string token = h.dir.WriteFile("token", p.c.at("enrollment_token") + "\n");
    flags.insert(flags.end(), {"--enrollment-token-file", token});
  }
  return flags;
}

// Until the first 200 through the edge for routingID (the supervisor's reload sent as soon as the
// socket answers); fails the bench after a minute.
void awaitServing(const e2e::Standin& s, const std::string& routingID, const Home& h, const e2e::DaemonProcess& d) {
  e2e::Standin::EdgeAnswer got = e2e::AwaitServing(s, routingID, h.socket(), base::kMillisecond * 10);
  if (got.status != 200) fail("never served through the edge: " + got.error + got.body + "\n" + d.err());
}

// Shares the daemon's status counts as serving.
int serving(const Home& h) {
  testsupport::RunResult r = e2e::ControlSocket(h.socket(), "GET", "/status");
  int n = 0;
  for (size_t at = r.out.find("\"serving\""); at != std::string::npos; at = r.out.find("\"serving\"", at + 1)) ++n;
  return n;
}

// A bare tunnel client of the tunnel-only stand-in with one "http" proxy for each routing ID, to
// app; running.
std::shared_ptr<tunnel::client::Service> startBareClient(const e2e::Standin& bare, const std::vector<std::string>& routingIDs,
                                                         const testsupport::HTTPOrigin& app) {
  auto common = std::make_shared<v1::ClientCommonConfig>();
  base::Result<std::pair<std::string, std::string>> hp = base::net::SplitHostPort(bare.Get("tunnel"));
  if (!hp) fail("tunnel address " + bare.Get("tunnel"));
  common->ServerAddr = hp->first;
  common->ServerPort = std::stoi(hp->second);
  common->LoginFailExit = true;
  common->Transport.TLS.TrustedCaFile = bare.Get("ca_file");
  common->Transport.TLS.VerifyServerCertificate = true;
  std::vector<std::shared_ptr<v1::ProxyConfigurer>> proxies;
  for (const std::string& routingID : routingIDs) {
    auto proxy = std::make_shared<v1::HTTPProxyConfig>();
    proxy->Name = "bare-" + routingID;
    proxy->Type = "http";
    proxy->LocalIP = "127.0.0.1";
    proxy->LocalPort = app.Port();
    proxy->SubDomain = routingID;
    proxy->LoadBalancer.Group = routingID;
    proxy->LoadBalancer.GroupKey = routingID;
    proxies.push_back(proxy);
  }
  auto source = tunnel::config::source::NewConfigSource();
  if (source->ReplaceAll(proxies, {})) fail("bare client configuration");
  auto svc = tunnel::client::NewService(
      {.Common = common, .ConfigSourceAggregator = tunnel::config::source::NewAggregator(source)});
  if (!svc) fail("bare client: " + svc.error().Message());
  std::shared_ptr<tunnel::client::Service> run = *svc;
  base::Go("bare", [run] { (void)run->Run(base::Background()); });
  return run;
}

// A bare tunnel client logging in to the tunnel-only stand-in with one "http" proxy for
// routingID, until the first 200 through its edge: the time it took, in ms.
double bareLoginToServing(const e2e::Standin& bare, const std::string& routingID, const testsupport::HTTPOrigin& app) {
  const Clock::time_point t0 = Clock::now();
  std::shared_ptr<tunnel::client::Service> run = startBareClient(bare, {routingID}, app);
  e2e::Standin::EdgeAnswer got;
  for (int i = 0; i < 6000; ++i) {
    got = bare.EdgeGet(routingID, "/");
    if (got.status == 200) break;
    std::this_thread::sleep_for(kTick);
  }
  const double ms = msSince(t0);
  run->Close();
  if (got.status != 200) fail("the bare client never served: " + got.error + got.body);
  return ms;
}

// The anonymous resident memory a bare tunnel client with n "http" proxies, every one running,
// adds to this process, in MB.
double bareClientAnon(const e2e::Standin& bare, int n, const testsupport::HTTPOrigin& app) {
  const pid_t self = ::getpid();
  const double before = statusBytes(self, "RssAnon");
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(base::Sprintf("bare-many-%d", i));
  std::shared_ptr<tunnel::client::Service> run = startBareClient(bare, ids, app);
  const Clock::time_point t0 = Clock::now();
  for (const std::string& id : ids) {
    for (;;) {
      auto [st, found] = run->StatusExporter()->GetProxyStatus("bare-" + id);
      if (found && st->Phase == "running") break;
      if (msSince(t0) > 180000) fail("the bare client's proxies never all ran");
      std::this_thread::sleep_for(kTick);
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double grew = statusBytes(self, "RssAnon") - before;
  run->Close();
  return grew / kMB;
}

void printFigure(const std::string& what, const std::vector<double>& ms) {
  std::printf("  %-46s %s ms\n", what.c_str(), bench::Show(bench::SpreadOf(ms), "%.0f").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int shares = argc > 2 ? std::atoi(argv[2]) : 300;
  // Each figure as soon as it is known: the many-share part takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (base::Error err = e2e::EnterPrivateNetwork()) fail(err.Message());
  bench::LogTunnelWarningsToStderr();
  testsupport::TempDir dir("zarn-bench-share-daemon");
  std::ofstream(dir.path() + "/served.txt") << "served\n";
  ::mkdir((dir.path() + "/bare").c_str(), 0700);
  base::Result<std::unique_ptr<e2e::Standin>> standin =
      e2e::Standin::Start(ZARN_STANDIN_BINARY, dir.path(), dir.path() + "/served.txt");
  if (!standin) fail("stand-in: " + standin.error().Message());
  base::Result<std::unique_ptr<e2e::Standin>> tunnelOnly =
      e2e::Standin::StartTunnelOnly(ZARN_STANDIN_BINARY, dir.path() + "/bare");
  if (!tunnelOnly) fail("tunnel-only stand-in: " + tunnelOnly.error().Message());
  const e2e::Standin& s = **standin;
  const e2e::Standin& bare = **tunnelOnly;
  testsupport::HTTPOrigin app("hello");
  bench::Bounds bounds;

  // An idle daemon beside `zarn version`.
  double idleAnon = 0;
  {
    Home h;
    const std::vector<std::string> env = s.UserEnv(h.dir.path());
    std::vector<double> version;
    for (int i = 0; i < 5; ++i) version.push_back(runVersion(env).peak / kMB);
    // A first start makes the directory an external daemon's (and stops there: no owner yet); the
    // owner a login and publish would record comes after.
    {
      testsupport::RunOptions o;
      o.clearEnv = true;
      o.env = env;
      testsupport::RunProgram(daemonRun(s, h, {}), o);
    }
    if (base::Error err = state::OpenLocalShareRegistry(h.state, base::RealClock()).value().BindOwner(base::Background(), "owner_idle")) {
      fail(err.Message());
    }
    e2e::DaemonProcess d(daemonRun(s, h, {}), env, h.dir.path() + "/daemon.err");
    for (int i = 0; i < 2000 && e2e::ControlSocket(h.socket(), "GET", "/status").status != 0; ++i) {
      std::this_thread::sleep_for(kTick);
    }
    if (e2e::ControlSocket(h.socket(), "GET", "/status").status != 0) fail("the idle daemon never answered\n" + d.err());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double anon = statusBytes(d.pid(), "RssAnon") / kMB;
    const double rss = statusBytes(d.pid(), "VmRSS") / kMB;
    d.terminate();
    std::printf("idle daemon, no share (%s)\n", load().c_str());
    std::printf("  zarn version peak RSS MB                       %s\n",
                bench::Show(bench::SpreadOf(version), "%.1f").c_str());
    std::printf("  zarn daemon run VmRSS MB                       %.1f\n", rss);
    const double versionMB = bench::SpreadOf(version).median;
    idleAnon = anon;
    bounds.Check("idle zarn daemon run RssAnon MB " + bench::Fixed(anon, "%.1f") + ", " +
                     bench::Fixed(anon / versionMB) + " x zarn version's peak",
                 anon <= 0.5 * versionMB, "<= 0.5 x zarn version's peak = " + bench::Fixed(0.5 * versionMB, "%.1f"));
  }

  // Share to serving against the bare tunnel client, run after run.
  {
    std::vector<double> bareMs, versionMs, firstMs, restartMs, reloadMs;
    for (int i = 0; i < runs; ++i) {
      bareMs.push_back(bareLoginToServing(bare, base::Sprintf("bare-%d", i), app));

      Home h;
      const std::vector<std::string> env = s.UserEnv(h.dir.path());
      versionMs.push_back(runVersion(env).ms);
      const std::string owner = base::Sprintf("owner_run_%d", i);
      Provisioned first = provision(s, owner, base::Sprintf("run-%d", i), app);
      for (bool enrol : {true, false}) {
        const Clock::time_point t0 = Clock::now();
        e2e::DaemonProcess d(daemonRun(s, h, headless(h, first, app, enrol)), env,
                             h.dir.path() + (enrol ? "/first.err" : "/restart.err"));
        awaitServing(s, first.share.ConnectorRoutingID, h, d);
        (enrol ? firstMs : restartMs).push_back(msSince(t0));
        d.terminate();
      }

      // A daemon of the registry that serves the first share; a second one is written and the
      // daemon told to reload.
      e2e::DaemonProcess d(daemonRun(s, h, {}), env, h.dir.path() + "/registry.err");
      awaitServing(s, first.share.ConnectorRoutingID, h, d);
      Provisioned added = provision(s, owner, base::Sprintf("run-%d-added", i), app);
      const Clock::time_point t0 = Clock::now();
      if (base::Error err = state::OpenLocalShareRegistry(h.state, base::RealClock()).value().Put(base::Background(), added.share)) {
        fail("registry: " + err.Message());
      }
      awaitServing(s, added.share.ConnectorRoutingID, h, d);
      reloadMs.push_back(msSince(t0));
      d.terminate();
    }
    std::printf("share to the first 200 through the edge, %d runs (%s)\n", runs, load().c_str());
    printFigure("bare login + one registration + one request", bareMs);
    printFigure("bare zarn version", versionMs);
    printFigure("registry write + POST /reload", reloadMs);
    printFigure("headless first start (enrolment)", firstMs);
    printFigure("headless restart on registered state", restartMs);
    const double bareMedian = bench::SpreadOf(bareMs).median;
    const double reloadLimit = bareMedian + 250;
    const double startLimit = bareMedian + bench::SpreadOf(versionMs).median + 250;
    const double reloadMedian = bench::SpreadOf(reloadMs).median;
    bounds.Check("registry write + reload ms " + bench::Fixed(reloadMedian, "%.0f"), reloadMedian <= reloadLimit,
                 "<= bare + 250 = " + bench::Fixed(reloadLimit, "%.0f"));
    for (auto [name, ms] : {std::pair{"headless first start", &firstMs}, std::pair{"headless restart", &restartMs}}) {
      const double median = bench::SpreadOf(*ms).median;
      bounds.Check(std::string(name) + " ms " + bench::Fixed(median, "%.0f"), median <= startLimit,
                   "<= bare + zarn version + 250 = " + bench::Fixed(startLimit, "%.0f"));
    }
  }

  // Many shares: one device and owner, every share on the same local app.
  {
    Home h;
    const std::vector<std::string> env = s.UserEnv(h.dir.path());
    Provisioned first = provision(s, "owner_many", "many-0", app);
    {
      e2e::DaemonProcess d(daemonRun(s, h, headless(h, first, app, true)), env, h.dir.path() + "/enrol.err");
      awaitServing(s, first.share.ConnectorRoutingID, h, d);
      d.terminate();
    }
    base::Result<state::LocalShareRegistry> registry = state::OpenLocalShareRegistry(h.state, base::RealClock());
    for (int i = 1; i < shares; ++i) {
      Provisioned p = provision(s, "owner_many", base::Sprintf("many-%d", i), app);
      if (base::Error err = registry->Put(base::Background(), p.share)) fail("registry: " + err.Message());
    }
    std::printf("%d shares on one daemon (%s)\n", shares, load().c_str());
    const double bareAnon = bareClientAnon(bare, shares, app);
    std::printf("  bare tunnel client with %d proxies: RssAnon %.1f MB\n", shares, bareAnon);
    double singleAnon = 0;
    for (const char* mode : {"single", "per-share"}) {
      const Clock::time_point t0 = Clock::now();
      e2e::DaemonProcess d(daemonRun(s, h, {"--share-group-mode", mode}), env,
                           h.dir.path() + "/" + mode + ".err");
      awaitServing(s, first.share.ConnectorRoutingID, h, d);
      int n = 0;
      while ((n = serving(h)) < shares && msSince(t0) < 180000) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const double allMs = msSince(t0);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double anon = statusBytes(d.pid(), "RssAnon") / kMB;
      const double rss = statusBytes(d.pid(), "VmRSS") / kMB;
      const int threads = static_cast<int>(statusNumber(d.pid(), "Threads"));
      const std::string names = threadNames(d.pid());
      const AnonSplit split = anonSplit(d.pid());
      d.terminate();
      std::printf("  %-10s %d of %d serving after %.1f s; VmRSS %.1f MB, RssAnon %.1f MB (%.1f kB a share), %d threads\n",
                  mode, n, shares, allMs / 1000, rss, anon, anon * 1000 / shares, threads);
      std::printf("    threads: %s\n", names.c_str());
      std::printf("    resident: task stacks %.1f MB, malloc thread arenas %.1f MB, main heap %.1f MB\n",
                  split.stacks / kMB, split.arenas / kMB, split.mainHeap / kMB);
      if (n < shares) bounds.Check(std::string(mode) + ": every share serving", false, base::Sprintf("%d of %d", n, shares));
      if (std::string(mode) == "single") {
        singleAnon = anon;
        const double limit = idleAnon + 3 * bareAnon;
        bounds.Check("single mode RssAnon MB " + bench::Fixed(anon, "%.1f"), anon <= limit,
                     "<= idle + 3 x bare client = " + bench::Fixed(limit, "%.1f"));
      } else {
        bounds.Check("per-share mode RssAnon MB " + bench::Fixed(anon, "%.1f") + ", " +
                         bench::Fixed(anon / singleAnon, "%.2f") + " x single",
                     anon <= 3 * singleAnon, "<= 3 x single = " + bench::Fixed(3 * singleAnon, "%.1f"));
      }
    }
  }
  return bounds.Finish();
}
