// The share manager's reconcile pass over fakes: a registry of N desired shares and a runner
// that takes every route set at once. One pass records the desired set, computes the eligible
// routes and pushes them; its cost per share at 2,000 shares should be at most 1.5 times its
// cost at 200.
//
// With "standin", the managers run over the native group factory against the in-process
// stand-in (cell, tunnel server, edge): N shares (300 by default) served in the single mode and
// then in the per-share mode, each until every share serves; the threads and resident memory of
// the process are printed for both.
//
//   bench_share_manager_bench [passes per size, default 50]
//   bench_share_manager_bench standin [shares, default 300] [hold seconds, default 0]
//
// With a hold, each mode keeps running that long once every share serves (long enough for the
// groups' first rotation, which comes some time before the stand-in's 120 s grant runs out) and
// prints the fewest shares that served at once meanwhile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/connector/daemon/manager.h"
#include "apps/cli/connector/daemon/per_share.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "base/env.h"
#include "base/format.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "base/task.h"
#include "bench/stats.h"
#include "connector/share/admitter.h"
#include "connector/share/native_runtime.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/agent/standin_agent_testing.h"
#include "standin/agent_platform.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/map_dialer.h"
#include "testsupport/temp_dir.h"

namespace {

namespace daemon = cli::local::daemon;
namespace state = cli::local::state;
namespace share = connector::share;
using Clock = std::chrono::steady_clock;

class ListRegistry final : public daemon::Registry {
 public:
  explicit ListRegistry(int n) {
    for (int i = 0; i < n; ++i) {
      state::LocalShare s;
      s.CRID = base::Sprintf("crid-%05d", i);
      s.ResourceID = base::Sprintf("res-%05d", i);
      s.ConnectorID = base::Sprintf("conn-%05d", i);
      s.ConnectorRoutingID = base::Sprintf("route-%05d", i);
      s.KnockResourceID = "knock";
      s.LocalIP = "127.0.0.1";
      s.LocalPort = 10000 + i;
      s.DesiredState = "on";
      s.ServingEpoch = 1;
      shares_.push_back(s);
    }
  }
  void set(std::vector<state::LocalShare> shares) {
    std::lock_guard lock(mu_);
    shares_ = std::move(shares);
  }
  base::Result<std::vector<state::LocalShare>> List(const base::Context&) override {
    std::lock_guard lock(mu_);
    return shares_;
  }
  base::Result<std::optional<state::LocalShare>> DisableAtCurrentEpoch(const base::Context&,
                                                                       std::string_view,
                                                                       uint64_t) override {
    return std::optional<state::LocalShare>();
  }

 private:
  std::mutex mu_;
  std::vector<state::LocalShare> shares_;
};

class IdleRunner final : public daemon::GroupRunner {
 public:
  base::Task<base::Error> Run(base::Context ctx) override {
    co_await base::Select(ctx);
    co_return ctx.Err();
  }
  base::Task<base::Error> SetRoutes(base::Context,
                                    std::vector<share::LocalHTTPRoute> routes) override {
    pushed = routes.size();
    co_return base::Error();
  }
  base::Task<base::Error> RestartRoute(base::Context, std::string) override {
    co_return base::Error();
  }
  std::map<std::string, share::RouteState> RouteStates() override { return {}; }
  size_t pushed = 0;
};

class IdleFactory final : public daemon::GroupFactory {
 public:
  base::Task<base::Result<std::shared_ptr<daemon::GroupRunner>>> NewGroupRunner(
      base::Context, daemon::GroupConfig) override {
    runner = std::make_shared<IdleRunner>();
    co_return std::shared_ptr<daemon::GroupRunner>(runner);
  }
  std::shared_ptr<IdleRunner> runner;
};

// Microseconds per share of one pass with a running group, over the given number of passes.
bench::Spread PassPerShare(int n, int passes) {
  auto factory = std::make_shared<IdleFactory>();
  auto m = std::make_shared<daemon::Manager>(std::make_shared<ListRegistry>(n), factory, base::RealClock());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The first pass starts the group; the rest apply the set to it.
  if (base::Error err = base::BlockOn(m->Reconcile(ctx))) {
    std::fprintf(stderr, "first pass: %s\n", err.Message().c_str());
    std::exit(1);
  }
  std::vector<double> perShare;
  for (int i = 0; i < passes; ++i) {
    const auto start = Clock::now();
    base::Error err = base::BlockOn(m->Reconcile(ctx));
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (err || factory->runner->pushed != static_cast<size_t>(n)) {
      std::fprintf(stderr, "pass: %s\n", err.Message().c_str());
      std::exit(1);
    }
    perShare.push_back(us / n);
  }
  cancel();
  return bench::SpreadOf(perShare);
}

// Threads of the process and its resident memory in KiB.
std::pair<long, long> ProcessFigures() {
  std::ifstream status("/proc/self/status");
  std::string line;
  long threads = 0, rss = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  return {threads, rss};
}

// A loopback origin answering every request with "ok".
class Origin {
 public:
  Origin() {
    listener_ = base::net::Listen("tcp", "127.0.0.1:0").value();
    addr = listener_->Addr().String();
    base::Go("origin", [l = listener_] {
      for (;;) {
        auto c = l->Accept();
        if (!c) return;
        base::Go("origin-conn", [c = *c] {
          std::vector<uint8_t> buf(4096);
          std::string head;
          while (head.find("\r\n\r\n") == std::string::npos) {
            auto n = c->Read(buf);
            if (!n) return;
            head.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          (void)c->Write(std::string_view(
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
          (void)c->Close();
        });
      }
    });
  }
  std::string addr;

 private:
  std::shared_ptr<base::net::Listener> listener_;
};

int Standin(int shares, int holdSeconds) {
  namespace zarn = sdk::zarn;
  namespace ts = standin::tunnelserver;
  auto platform = standin::AgentPlatform::Start().value();
  base::net::StaticResolver resolver;
  testsupport::MapDialer dialer;
  platform->Route(resolver, dialer);
  platform->AddEnrollmentCredential(zarn::testing::kStandinEnrollmentToken, "bootstrap",
                                    "key_000000000001");
  // As the service does: a retirement's recovery knock closes the session, so that a group
  // that replaces an admission (the per-share groups after the single group, every rotation)
  // can retire the one before it.
  platform->SetRecoveryClosesSessions(true);
  auto srv = ts::Server::Start({}).value();
  auto edge = ts::Edge::Attach(srv).value();
  auto book = std::make_shared<ts::AdmissionBook>();
  auto road = ts::ShareRoad::Attach(srv, edge, book);
  const std::string relay = srv->Listen({.tls = ts::TLSMode::kTLS}).value();
  platform->AttachTunnel(book, road, relay);

  testsupport::TempDir tmp("zarn-bench");
  share::NativeRuntimeConfig cfg;
  cfg.StateDir = tmp.Join("state");
  cfg.Hub = {standin::AgentPlatform::HubHost(), 443, platform->HubPublicKeyB64()};
  cfg.Hostname = "bench";
  cfg.Version = "4.8.0";
  cfg.EnrollmentCredential = zarn::testing::kStandinEnrollmentToken;
  cfg.UDPOptions = {zarn::WithAgentRuntimeUDPTransport(&resolver, &dialer),
                    zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 5)};
  cfg.SessionOperations.OwnerID = "bench_owner";
  auto rt = share::OpenNativeRuntime(base::Background(), cfg);
  if (!rt) {
    std::fprintf(stderr, "open: %s\n", rt.error().Message().c_str());
    return 1;
  }
  Origin origin;
  auto hp = base::net::SplitHostPort(origin.addr).value();
  auto registry = std::make_shared<ListRegistry>(0);
  std::vector<state::LocalShare> list;
  for (int i = 0; i < shares; ++i) {
    auto req = zarn::NewNativeConnectorResourceRequest("app-" + std::to_string(i), "").value();
    auto got = zarn::ResolveRegisteredAgentConnectorResource(base::Background(), rt->Binding.get(),
                                                             req, cfg.UDPOptions);
    if (!got) {
      std::fprintf(stderr, "connector: %s\n", got.error().Message().c_str());
      return 1;
    }
    state::LocalShare s;
    s.CRID = base::Sprintf("crid-%05d", i);
    s.ResourceID = got->Resource.ResourcePublicKey;
    s.ConnectorID = base::Sprintf("conn-%05d", i);
    s.ConnectorRoutingID = got->Resource.ConnectorRoutingID;
    s.KnockResourceID = got->Resource.KnockResourceID;
    s.LocalIP = std::string(hp.first);
    s.LocalPort = std::stoi(std::string(hp.second));
    s.DesiredState = "on";
    s.ServingEpoch = 1;
    list.push_back(s);
  }
  registry->set(list);
  auto native = share::NewNativeAdmitter(base::Background(), &*rt).value();
  base::env::MapEnv env;
  auto common = daemon::ConfiguredKIVCommon(10, 60, tmp.WriteFile("ca.pem", srv->CACertPEM()),
                                            "localhost", env);
  auto factory =
      daemon::NewNativeGroupFactory(daemon::NewResourceAdmitter(native), &*common, "4.8.0").value();

  const auto [threads0, rss0] = ProcessFigures();
  std::printf("%d shares against the stand-in; before: %ld threads, %ld KiB resident\n", shares,
              threads0, rss0);
  for (const char* mode : {"single", "per-share"}) {
    auto m = daemon::NewShareManager(registry, factory, mode, false, base::RealClock()).value();
    auto [ctx, stop] = base::WithCancel(base::Background());
    base::Broadcast ended;
    auto run = [m, ctx = ctx, ended]() -> base::Task<void> {
      (void)co_await m->Run(ctx);
      ended.Close();
    };
    base::Spawn("bench-manager", run());
    const auto start = Clock::now();
    size_t serving = 0, most = 0;
    double mostAt = 0;
    while (Clock::now() - start < std::chrono::seconds(180)) {
      serving = 0;
      for (const auto& [id, d] : m->Diagnostics()) serving += d.State == "serving";
      if (serving > most) {
        most = serving;
        mostAt = std::chrono::duration<double>(Clock::now() - start).count();
      }
      if (serving == static_cast<size_t>(shares)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [threads, rss] = ProcessFigures();
    size_t fewest = serving;
    if (holdSeconds > 0 && serving == static_cast<size_t>(shares)) {
      const auto held = Clock::now();
      while (Clock::now() - held < std::chrono::seconds(holdSeconds)) {
        size_t now = 0;
        for (const auto& [id, d] : m->Diagnostics()) now += d.State == "serving";
        fewest = std::min(fewest, now);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    std::printf("  %-9s %zu/%d serving after %.1f s: %ld threads (+%ld), %ld KiB resident (+%ld)\n",
                mode, serving, shares, secs, threads, threads - threads0, rss, rss - rss0);
    if (holdSeconds > 0 && serving == static_cast<size_t>(shares)) {
      std::printf("    held %d s: at least %zu/%d serving throughout\n", holdSeconds, fewest, shares);
    }
    if (serving != static_cast<size_t>(shares)) {
      // Where the rest stand, by their diagnostics' state.
      std::map<std::string, int> states;
      const auto diagnostics = m->Diagnostics();
      for (const auto& [id, d] : diagnostics) ++states[d.State];
      std::printf("    most serving at once: %zu, first after %.1f s\n", most, mostAt);
      std::printf("    %zu resources with a diagnostic:", diagnostics.size());
      for (const auto& [state, n] : states) std::printf(" %s %d", state.c_str(), n);
      std::printf("\n");
    }
    std::fflush(stdout);
    stop();
    base::BlockOn(ended.Wait());
  }
  (void)factory->Close();
  edge->Stop();
  srv->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "standin")
    return Standin(argc > 2 ? std::atoi(argv[2]) : 300, argc > 3 ? std::atoi(argv[3]) : 0);
  const int passes = argc > 1 ? std::atoi(argv[1]) : 50;
  const bench::Spread small = PassPerShare(200, passes);
  const bench::Spread large = PassPerShare(2000, passes);
  const double ratio = large.median / small.median;
  std::printf("reconcile pass, 200 shares:   %s us per share\n",
              bench::Show(small, "%.2f").c_str());
  std::printf("reconcile pass, 2,000 shares: %s us per share\n",
              bench::Show(large, "%.2f").c_str());
  std::printf("per-share cost at 2,000 / at 200: %s (bound 1.50)\n", bench::Fixed(ratio).c_str());
  return ratio <= 1.5 ? 0 : 1;
}
