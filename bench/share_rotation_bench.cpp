// The session group runner, in one run:
// - rotations under load: the runner over the real session factory, the stand-in's tunnel
//   server (TLS) and edge, admissions of 8 s whose expiry the server enforces, and a steady
//   stream of requests at a fixed rate, one connection per request (the edge splices each user
//   connection to one work connection), plus a 2 s request started just before each rotation.
//   Dropped requests must be 0 (the edge's retries on another group member are printed beside
//   them), and the p99 of the requests started inside rotation windows at most 2 x the p99 of
//   the others. A rotation window runs from the replacement's admission to half a second after
//   both the old session's CloseProxy and that rotation's 2 s request.
// - SetRoutes with 2,000 routes: one changing one route against one changing none. Both build,
//   check and push the whole live set, so they should cost about the same. The sessions are
//   stand-ins that take each pushed set and answer at once, so the figures are the runner's own.
//
//   bench_share_rotation_bench [--rotations N (50)] [--rate R requests/s (500)]
//                              [--setroutes-runs N (200)]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "bench/stats.h"
#include "connector/share/factory.h"
#include "connector/share/rotation_testing.h"
#include "connector/share/runner.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/http_origin.h"
#include "testsupport/temp_dir.h"
#include "tunnel/util/log/log.h"

namespace {

using namespace connector::share;
namespace ts = standin::tunnelserver;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- rotations under load ----

constexpr base::Duration kOpenTime = base::kSecond * 8;
// Longer than the 300 ms lead the slow requests get, so each should still be open when its
// rotation starts: sent 3.7 s after the admission was asked for, answered at about 5.7 s, with the
// rotation due at 4 s.
constexpr auto kSlow = std::chrono::seconds(2);

// For the steady stream, start is the scheduled time, not the moment of sending; for the 2 s
// requests it is the real start. A failed request keeps its ms too, so it still counts in the
// percentiles.
struct Request {
  Clock::time_point start;
  double ms = 0;
  bool ok = false;
};

// Both ends of the answer are checked: the 200 status line and the origin's body "ok" at the very
// end. An error page or an answer cut off before its body therefore counts as a failure.
bool Get(const std::string& edge, const std::string& host, const std::string& path) {
  auto got = ts::UserGet(edge, host, path, "", base::kSecond * 10);
  return got && got->starts_with("HTTP/1.1 200 ") && got->ends_with("ok");
}

// The q-th percentile (0 < q < 100) of v.
double Percentile(std::vector<double> v, int q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Integer arithmetic picks the index: 200 values at q = 99 give 198, the second largest; 100
  // values give 99, the largest; a single value gives 0.
  return v[std::min(v.size() - 1, v.size() * q / 100)];
}

// Returns non-zero only when the factory or the runner cannot be made. A missed limit is recorded
// in bounds and still returns 0, so the SetRoutes part runs as well.
int Rotations(int rotations, int rate, bench::Bounds& bounds) {
  testsupport::TempDir dir{"share-rotation-bench"};
  constexpr std::string_view kToken = "bench-token";
  auto srv = *ts::Server::Start({.token = std::string(kToken)});
  auto edge = *ts::Edge::Attach(srv);
  auto book = std::make_shared<ts::AdmissionBook>();
  auto road = ts::ShareRoad::Attach(srv, edge, book);
  // With expiry enforced, a session left open past its 8 s is closed by the server and counted in
  // ExpiredClosed, which must still be 0 at the end.
  road->EnforceExpiry();
  const std::string relay = *srv->Listen({.tls = ts::TLSMode::kTLS});
  testsupport::HTTPOrigin origin("ok", kSlow);

  LocalHTTPRoute route;
  route.RouteID = "conn-000";
  auto hp = base::net::SplitHostPort(origin.Addr());
  route.LocalIP = std::string(hp->first);
  route.LocalPort = std::stoi(std::string(hp->second));
  route.ResourcePublicKey = "res-000";
  route.ConnectorRoutingID = "rt-000";
  road->AddResource(route.ResourcePublicKey);
  const std::string host =
      route.ConnectorRoutingID + "." + std::string(ts::Edge::kDefaultSubdomainHost);

  tunnel::config::v1::ClientCommonConfig common;
  common.Auth.Token = std::string(kToken);
  common.Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", srv->CACertPEM());
  common.Transport.TLS.ServerName = "localhost";
  auto factory = NewKIVSessionGroupFactory(&common, "bench", "", base::kMillisecond * 50);
  if (!factory) {
    std::fprintf(stderr, "factory: %s\n", factory.error().Message().c_str());
    return 2;
  }
  // The admitter issues from the same book the server's road was attached with. Its askedAt, keyed
  // by session ID, times both the 2 s requests and the start of each rotation window.
  auto admitter = std::make_shared<bookAdmitter>(book, relay, kOpenTime);

  // Guards served, failuresSeen, closedAt and slow. Where admitter->mu is needed too, it is taken
  // second; keep that order, or two threads can deadlock.
  std::mutex mu;
  std::vector<std::pair<uint64_t, Clock::time_point>> served;  // session, promotion
  std::vector<std::string> failuresSeen;
  SessionGroupConfig cfg;
  cfg.KnockResourceID = "knock-1";
  cfg.ResourcePublicKey = route.ResourcePublicKey;
  cfg.Routes = {route};
  cfg.Admitter = admitter;
  cfg.Sessions = *factory;
  // Each promotion appends one entry, so served[0] is the first session and rotation i goes from
  // served[i - 1] to served[i]. The callbacks hold references to locals, so the runner must have
  // ended before this function returns.
  cfg.OnServing = [&](const Admission& a) {
    std::lock_guard<std::mutex> lock(mu);
    served.emplace_back(a.SessionID, Clock::now());
  };
  // Retries and route failures do not fail the benchmark by themselves. They are kept to explain a
  // bad result, and the first five are printed.
  cfg.OnRetry = [&](const base::Error& err, base::Duration d) {
    std::lock_guard<std::mutex> lock(mu);
    failuresSeen.push_back("retry in " + d.String() + ": " + err.Message());
  };
  cfg.OnRouteFailed = [&](const std::string& id, const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    failuresSeen.push_back(id + " failed: " + err.Message());
  };
  auto runner = NewSessionGroupRunner(cfg);
  if (!runner) {
    std::fprintf(stderr, "runner: %s\n", runner.error().Message().c_str());
    return 2;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> runEnded{false};
  // Everything is passed as a parameter because a coroutine copies its parameters into its own
  // frame, while captures would stay in the lambda object. The flag behind ended is a local, kept
  // valid by the wait for runEnded after cancel().
  auto run = [](std::shared_ptr<SessionGroupRunner> r, base::Context c,
                std::atomic<bool>* ended) -> base::Task<void> {
    base::Error err = co_await r->Run(c);
    // Cancellation is how the run normally ends, so it is not reported as an error.
    if (err && !base::Is(err, base::ErrCanceled)) {
      std::fprintf(stderr, "run: %s\n", err.Message().c_str());
    }
    // Set after a failure too, so that the progress loop stops instead of waiting for rotations
    // that will not come.
    ended->store(true);
  };
  base::Spawn("bench-rotation-runner", run(*runner, ctx, &runEnded));
  auto servedCount = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return served.size();
  };
  while (servedCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // When the server first saw each proxy name's CloseProxy.
  std::atomic<bool> stop{false};
  std::map<std::string, Clock::time_point> closedAt;
  std::thread closes([&] {
    while (!stop) {
      for (const auto& [name, n] : road->ClosedProxies()) {
        std::lock_guard<std::mutex> lock(mu);
        // emplace leaves an existing entry alone, so later polls do not move the time. Polling
        // every 5 ms makes the recorded time slightly later than the real close.
        closedAt.emplace(name, Clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // The steady stream: request i starts at t0 + i / rate, whatever the others do; its latency
  // counts from that time, so a stall shows on every request that waited behind it.
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  // Enough workers to keep the schedule through ordinary delays: at 500 requests/s, 64 workers
  // absorb latencies up to about 128 ms. Beyond that, requests go out late, and the lateness shows
  // in their latency.
  constexpr int kWorkers = 64;
  // The short lead lets the workers start before the first request falls due.
  const Clock::time_point t0 = Clock::now() + std::chrono::milliseconds(20);
  std::atomic<int64_t> nextTicket{0};
  // One list per worker, so recording a result needs no lock. The lists are read only after the
  // workers are joined.
  std::vector<std::vector<Request>> done(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (;;) {
        const int64_t i = nextTicket++;
        const Clock::time_point at = t0 + period * i;
        std::this_thread::sleep_until(at);
        // Checked after the sleep, so a ticket whose time comes after the stop is discarded
        // unsent, while a request already under way finishes and is counted.
        if (stop) return;
        Request r{.start = at};
        r.ok = Get(edge->HTTPAddr(), host, "/");
        r.ms = Millis(Clock::now() - at);
        done[w].push_back(r);
      }
    });
  }

  // A 2 s request started 300 ms before each rotation: the runner rotates at half an 8 s
  // admission, 4 s after the active session's admission was asked for.
  std::vector<Request> slow;
  std::vector<std::thread> slowRuns;
  std::thread slowStarter([&] {
    size_t seen = 0;
    while (!stop) {
      std::optional<Clock::time_point> asked;
      {
        std::lock_guard<std::mutex> lock(mu);
        // seen keeps it to one slow request per promoted session. If several were promoted since
        // the last look, only the newest gets one.
        if (served.size() > seen) {
          seen = served.size();
          std::lock_guard<std::mutex> alock(admitter->mu);
          asked = admitter->askedAt[served.back().first];
        }
      }
      if (!asked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::this_thread::sleep_until(*asked + std::chrono::milliseconds(3700));
      // After the last rotation the main thread waits only 2.5 s, so this 3.7 s sleep normally
      // ends with stop set and no slow request is begun for a rotation nobody will measure.
      if (stop) return;
      std::lock_guard<std::mutex> lock(mu);
      // The slot is reserved before the request starts and stays ok = false until it ends. The
      // thread keeps the index rather than a reference, since growing the vector moves its
      // elements.
      slow.emplace_back();
      slowRuns.emplace_back([&, i = slow.size() - 1] {
        Request r{.start = Clock::now()};
        r.ok = Get(edge->HTTPAddr(), host, "/slow");
        r.ms = Millis(Clock::now() - r.start);
        std::lock_guard<std::mutex> lock(mu);
        slow[i] = r;
      });
    }
  });

  const auto began = Clock::now();
  int lastShown = 0;
  // The first session is not a rotation, hence <=: 50 rotations need 51 entries in served, which
  // takes about 200 s at one every 4 s.
  while (static_cast<int>(servedCount()) <= rotations && !runEnded) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int now = static_cast<int>(servedCount()) - 1;
    if (now >= lastShown + 10) {
      lastShown = now;
      std::printf("  %d rotations after %.0f s\n", now, Millis(Clock::now() - began) / 1000);
      std::fflush(stdout);
    }
  }
  // The last rotation's old session withdraws and its 2 s request ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  stop = true;
  for (auto& t : workers) t.join();
  // The starter must be joined before slowRuns is walked, because it is the thread that appends to
  // it.
  slowStarter.join();
  for (auto& t : slowRuns) t.join();
  closes.join();
  // Cancelled only once all the traffic has ended, so that the shutdown itself cannot drop a
  // request.
  cancel();
  while (!runEnded) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Rotation windows: from the replacement's admission to half a second after the old session's
  // CloseProxy and the 2 s request started before that rotation, whichever ends later.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> windows;
  int withdrawn = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 1; i < served.size(); ++i) {
      Clock::time_point from;
      {
        std::lock_guard<std::mutex> alock(admitter->mu);
        from = admitter->askedAt[served[i].first];
      }
      // The promotion is the earliest possible end of the window, and it stands if no CloseProxy
      // was seen for the old session.
      Clock::time_point to = served[i].second;
      GroupRoute g;
      static_cast<LocalHTTPRoute&>(g) = route;
      // The proxy name depends on the session ID, so the old session's ID finds its own CloseProxy
      // and not that of another session with the same route.
      auto closed = closedAt.find(groupProxyName(g, served[i - 1].first));
      if (closed != closedAt.end()) {
        ++withdrawn;
        to = std::max(to, closed->second);
      }
      for (const Request& s : slow) {
        // Pairs a slow request with its rotation: it starts about 300 ms before from, while those
        // of neighbouring rotations are about 4 s away, so one second separates them clearly.
        if (s.start < from && s.start > from - std::chrono::seconds(1)) {
          to = std::max(to, s.start + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(s.ms)));
        }
      }
      // With an admission at 4.0 s and a slow request from 3.7 s to 5.7 s, the window runs from
      // 4.0 s to 6.2 s, unless the CloseProxy came after 5.7 s.
      windows.emplace_back(from, to + std::chrono::milliseconds(500));
    }
  }
  std::vector<double> inWindow, steady;
  int dropped = 0, total = 0;
  for (const auto& list : done) {
    for (const Request& r : list) {
      ++total;
      if (!r.ok) ++dropped;
      // Sorted by scheduled start alone: a request that began before a window and ended inside it
      // counts as steady.
      const bool rotating = std::any_of(windows.begin(), windows.end(), [&r](const auto& w) {
        return r.start >= w.first && r.start <= w.second;
      });
      (rotating ? inWindow : steady).push_back(r.ms);
    }
  }
  int slowOK = 0;
  std::vector<double> slowMs;
  for (const Request& s : slow) {
    if (s.ok) ++slowOK;
    slowMs.push_back(s.ms);
  }
  const int rotated = static_cast<int>(served.size()) - 1;
  const double seconds = Millis(Clock::now() - began) / 1000;
  std::printf("rotations under load (%d rotations of %s admissions in %.0f s, %d requests/s, one "
              "connection each):\n",
              rotated, kOpenTime.String().c_str(), seconds, rate);
  std::printf("  requests: %d, dropped: %d, retried by the edge on another member: %d\n", total,
              dropped, edge->Retried());
  std::printf("  2 s requests started before a rotation: %d of %zu answered, ms %s\n", slowOK,
              slow.size(), bench::Show(bench::SpreadOf(slowMs)).c_str());
  std::printf("  old sessions withdrawn (CloseProxy seen): %d of %d; closed by expiry: %d\n",
              withdrawn, rotated, road->ExpiredClosed());
  const double p99Steady = Percentile(steady, 99);
  const double p99Rotating = Percentile(inWindow, 99);
  std::printf("  latency p50/p99: steady %.2f/%.2f ms (%zu requests), in rotation windows "
              "%.2f/%.2f ms (%zu requests)\n",
              Percentile(steady, 50), p99Steady, steady.size(), Percentile(inWindow, 50),
              p99Rotating, inWindow.size());
  for (size_t i = 0; i < failuresSeen.size() && i < 5; ++i) {
    std::printf("  runner: %s\n", failuresSeen[i].c_str());
  }
  bounds.Check("rotations", rotated >= rotations,
               base::Sprintf("%d, got %d", rotations, rotated));
  bounds.Check("dropped requests", dropped == 0, base::Sprintf("0, got %d", dropped));
  bounds.Check("2 s requests across a rotation", slowOK == static_cast<int>(slow.size()),
               base::Sprintf("all answered, got %d of %d", slowOK, slow.size()));
  bounds.Check("old sessions closed by expiry", road->ExpiredClosed() == 0,
               base::Sprintf("0, got %d", road->ExpiredClosed()));
  // With no steady requests the p99 is 0. The first condition then fails the check, and the
  // printed ratio is 0 instead of a division by zero.
  bounds.Check("p99 in rotation windows / steady p99",
               p99Steady > 0 && p99Rotating <= 2 * p99Steady,
               "<= 2.00, got " + bench::Fixed(p99Steady > 0 ? p99Rotating / p99Steady : 0));
  edge->Stop();
  srv->Stop();
  return 0;
}

// ---- SetRoutes with 2,000 routes ----

class BenchSession : public GroupServingSession {
 public:
  base::Signal Changes() override { return changes_; }
  base::Broadcast Done() override { return done_; }
  base::Broadcast Ready() override { return ready_; }
  base::Error Err() override { return base::Error(); }
  std::map<std::string, RouteState> RouteStates() override { return {}; }
  // Answers without suspending, so the time SetRoutes spends on a push is not inflated by a
  // session's work.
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
    // Holds the first route as given at Start. Later updates do not alter it, so the state still
    // shows port 10000 after SetRoutes has moved that route to 20000.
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

// Grants every request at once with the same session and run, echoing the two keys it was asked
// for. The receipt repeats the admission's own session ID, run ID and attempt.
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
    // The runner rotates at half the open time, here 30 minutes, so no rotation should fall into
    // the measurement.
    a.OpenTime = base::kHour;
    return a;
  }
  base::Error Retire(const base::Context&, const Admission&) override { return base::Error(); }
};

// Every route gets its own IDs and port. For 2,000 routes the ports are 10000 to 11999, clear of
// the 20000 and 20001 that SetRoutes switches to.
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

// Holding the runner by value keeps it alive until Run returns, since SetRoutes cancels the
// context and leaves without waiting.
base::Task<void> RunGroup(std::shared_ptr<SessionGroupRunner> r, base::Context ctx) {
  (void)co_await r->Run(ctx);
}

int SetRoutes(int runs, bench::Bounds& bounds) {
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
  // The port alternates between 20000 and 20001, so the first call of every run is a real change:
  // 10000 to 20000, then 20001, then 20000 again.
  for (int i = 0; i < runs; ++i) {
    // The first call moves one route to a new port; the second gives the same set again.
    routes[0].LocalPort = 20000 + i % 2;
    for (int which = 0; which < 2; ++which) {
      const auto& set = routes;
      const auto start = Clock::now();
      // BlockOn waits for the whole coroutine, so the time covers the call from start to result.
      base::Error err = base::BlockOn((*runner)->SetRoutes(ctx, set));
      const double us = Millis(Clock::now() - start) * 1000;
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
  bounds.Check("one changed / none changed (median)", a.median <= 2 * b.median,
               "at most 2 (one render and push of the live set either way)");
  return 0;
}

// The first match wins. A flag in last place has no value and is ignored, and text that is not a
// number becomes 0, which main rejects.
int Flag(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int rotations = Flag(argc, argv, "--rotations", 50);
  const int rate = Flag(argc, argv, "--rate", 500);
  const int setRoutesRuns = Flag(argc, argv, "--setroutes-runs", 200);
  // A rate of at least 1 also protects the division that gives the stream's period.
  if (rotations < 1 || rate < 1 || setRoutesRuns < 1) {
    std::fprintf(stderr,
                 "usage: bench_share_rotation_bench [--rotations N] [--rate R] "
                 "[--setroutes-runs N]\n");
    return 2;
  }
  // Log lines go to a string in memory and only from error level up, so they neither mix with the
  // printed figures nor add terminal output to the timings.
  tunnel::util::log::SetLogger(std::make_shared<tunnel::util::log::Logger>(
      tunnel::util::log::Options{.output = std::make_shared<base::net::StringWriter>(),
                                 .level = tunnel::util::log::Level::kError}));
  bench::Bounds bounds;
  if (int rc = Rotations(rotations, rate, bounds)) return rc;
  if (int rc = SetRoutes(setRoutesRuns, bounds)) return rc;
  return bounds.Finish();
}
