// The session group runner's route changes: with 2,000 routes, a SetRoutes that changes one
// route against one that changes none. Both build, check and push the whole live set, so they
// should cost about the same. The sessions are stand-ins that take each pushed set and answer
// at once, so the figures are the runner's own share.
//
//   bench_share_rotation_bench [runs, default 200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "bench/stats.h"
#include "connector/share/runner.h"

namespace {

using namespace connector::share;

class BenchSession : public GroupServingSession {
 public:
  base::Signal Changes() override { return changes_; }
  base::Broadcast Done() override { return done_; }
  base::Broadcast Ready() override { return ready_; }
  base::Error Err() override { return base::Error(); }
  std::map<std::string, RouteState> RouteStates() override { return {}; }
  base::Task<base::Error> Update(base::Context, std::vector<GroupRoute> routes) override {
    pushed = routes.size();
    co_return base::Error();
  }
  base::Task<base::Error> Stop(base::Context) override {
    done_.Close();
    co_return base::Error();
  }
  size_t pushed = 0;

 private:
  base::Signal changes_;
  base::Broadcast done_;
  base::Broadcast ready_;
};

// Sessions that serve their first route at once.
class BenchFactory : public SessionGroupFactory {
 public:
  base::Task<base::Result<std::shared_ptr<GroupServingSession>>> Start(
      base::Context, Admission, std::vector<GroupRoute> routes) override {
    auto s = std::make_shared<ServingSession>(routes.front());
    co_return std::shared_ptr<GroupServingSession>(s);
  }

 private:
  class ServingSession : public BenchSession {
   public:
    explicit ServingSession(GroupRoute first) : first_(std::move(first)) {}
    std::map<std::string, RouteState> RouteStates() override {
      RouteState s;
      s.Route = first_;
      s.Phase = RoutePhase::kServing;
      s.ProxyName = first_.RouteID;
      return {{first_.RouteID, s}};
    }

   private:
    GroupRoute first_;
  };
};

class BenchAdmitter : public Admitter {
 public:
  base::Result<Admission> Admit(const base::Context&, std::string_view k,
                                std::string_view p) override {
    Admission a;
    a.KnockResourceID = std::string(k);
    a.ResourcePublicKey = std::string(p);
    a.RunID = "0123456789abcdef";
    a.RunAttempt = 1;
    a.Token = AdmissionToken("token");
    a.ResourceHost = "relay.bench:443";
    a.SessionID = 1;
    a.SessionReceipt.CellID = "cell";
    a.SessionReceipt.SessionID = 1;
    a.SessionReceipt.SessionIssuedAtMillis = 1;
    a.SessionReceipt.RunID = a.RunID;
    a.SessionReceipt.RunAttempt = 1;
    a.OpenTime = base::kHour;
    return a;
  }
  base::Error Retire(const base::Context&, const Admission&) override { return base::Error(); }
};

std::vector<LocalHTTPRoute> Routes(int n) {
  std::vector<LocalHTTPRoute> out;
  for (int i = 0; i < n; ++i) {
    LocalHTTPRoute r;
    r.RouteID = base::Sprintf("conn-%04d", i);
    r.LocalIP = "127.0.0.1";
    r.LocalPort = 10000 + i;
    r.ResourcePublicKey = base::Sprintf("res-%04d", i);
    r.ConnectorRoutingID = base::Sprintf("rt-%04d", i);
    out.push_back(std::move(r));
  }
  return out;
}

base::Task<void> RunGroup(std::shared_ptr<SessionGroupRunner> r, base::Context ctx) {
  (void)co_await r->Run(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  SessionGroupConfig cfg;
  cfg.KnockResourceID = "knock";
  cfg.ResourcePublicKey = "resource";
  cfg.Routes = Routes(2000);
  cfg.Admitter = std::make_shared<BenchAdmitter>();
  cfg.Sessions = std::make_shared<BenchFactory>();
  auto runner = NewSessionGroupRunner(cfg);
  if (!runner) {
    std::printf("runner: %s\n", runner.error().Message().c_str());
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Spawn("bench-group", RunGroup(*runner, ctx));
  while ((*runner)->RouteStates().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<double> one, none;
  std::vector<LocalHTTPRoute> routes = Routes(2000);
  for (int i = 0; i < runs; ++i) {
    // The first call moves one route to a new port; the second gives the same set again.
    routes[0].LocalPort = 20000 + i % 2;
    for (int which = 0; which < 2; ++which) {
      const auto& set = routes;
      const auto start = std::chrono::steady_clock::now();
      base::Error err = base::BlockOn((*runner)->SetRoutes(ctx, set));
      const double us = std::chrono::duration<double, std::micro>(
                            std::chrono::steady_clock::now() - start)
                            .count();
      if (err) {
        std::printf("SetRoutes: %s\n", err.Message().c_str());
        return 1;
      }
      (which == 0 ? one : none).push_back(us);
    }
  }
  cancel();
  const bench::Spread a = bench::SpreadOf(one);
  const bench::Spread b = bench::SpreadOf(none);
  std::printf("SetRoutes with 2,000 routes, %d runs each (µs):\n", runs);
  std::printf("  one route changed: %s\n", bench::Show(a).c_str());
  std::printf("  no route changed:  %s\n", bench::Show(b).c_str());
  bench::Bounds bounds;
  bounds.Check("one changed / none changed (median)", a.median <= 2 * b.median,
               "at most 2 (one render and push of the live set either way)");
  return bounds.Finish();
}
