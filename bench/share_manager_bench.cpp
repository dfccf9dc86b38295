// The share manager's reconcile pass over fakes: a registry of N desired shares and a runner
// that takes every route set at once. One pass records the desired set, computes the eligible
// routes and pushes them; its cost per share at 2,000 shares should be at most 1.5 times its
// cost at 200.
//
//   bench_share_manager_bench [passes per size, default 50]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "apps/cli/connector/daemon/manager.h"
#include "base/format.h"
#include "base/task.h"
#include "bench/stats.h"

namespace {

namespace daemon = cli::connector::daemon;
namespace state = cli::connector::state;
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
  base::Result<std::vector<state::LocalShare>> List(const base::Context&) override { return shares_; }
  base::Result<std::optional<state::LocalShare>> DisableAtCurrentEpoch(const base::Context&, std::string_view,
                                                                       uint64_t) override {
    return std::optional<state::LocalShare>();
  }

 private:
  std::vector<state::LocalShare> shares_;
};

class IdleRunner final : public daemon::GroupRunner {
 public:
  base::Task<base::Error> Run(base::Context ctx) override {
    co_await base::Select(ctx);
    co_return ctx.Err();
  }
  base::Task<base::Error> SetRoutes(base::Context, std::vector<share::LocalHTTPRoute> routes) override {
    pushed = routes.size();
    co_return base::Error();
  }
  base::Task<base::Error> RestartRoute(base::Context, std::string) override { co_return base::Error(); }
  std::map<std::string, share::RouteState> RouteStates() override { return {}; }
  size_t pushed = 0;
};

class IdleFactory final : public daemon::GroupFactory {
 public:
  base::Task<base::Result<std::shared_ptr<daemon::GroupRunner>>> NewGroupRunner(base::Context,
                                                                                daemon::GroupConfig) override {
    runner = std::make_shared<IdleRunner>();
    co_return std::shared_ptr<daemon::GroupRunner>(runner);
  }
  std::shared_ptr<IdleRunner> runner;
};

// Microseconds per share of one pass with a running group, over the given number of passes.
bench::Spread PassPerShare(int n, int passes) {
  auto factory = std::make_shared<IdleFactory>();
  auto m = std::make_shared<daemon::Manager>(std::make_shared<ListRegistry>(n), factory);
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

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 50;
  const bench::Spread small = PassPerShare(200, passes);
  const bench::Spread large = PassPerShare(2000, passes);
  const double ratio = large.median / small.median;
  std::printf("reconcile pass, 200 shares:   %s us per share\n", bench::Show(small, "%.2f").c_str());
  std::printf("reconcile pass, 2,000 shares: %s us per share\n", bench::Show(large, "%.2f").c_str());
  std::printf("per-share cost at 2,000 / at 200: %s (bound 1.50)\n", bench::Fixed(ratio).c_str());
  return ratio <= 1.5 ? 0 : 1;
}
