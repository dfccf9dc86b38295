// Tunnel group sessions, in one run:
// - one observation's cost per route with 20, 200 and 2,000 serving routes over the tunnel
//   client's own proxy manager holding them, every one running, measured in rounds that rotate
//   through the counts (at 2,000 at most 1.5 x the per-route cost at 20, median of the rounds'
//   ratios), and one observation of 2,000 routes beside the bare reads it cannot
//   skip, each route's phase read from the same manager once, interleaved (at most 3 x: per
//   route the session reads the phase, then finds and compares its own entry, which costs about
//   as much as the read, as the hash-map figure shows);
// - RouteStates of 2,000 routes;
// - requests per second through a session's proxy against a bare tunnel-client "http" proxy to
//   the same origin, both through the stand-in's tunnel server and edge over TLS, both warmed,
//   then in slices interleaved (at least 0.95, median of the runs: the session adds nothing to
//   the data path);
// - Start to the first serving route against a bare login plus one registration (at most the
//   bare figure plus 150 ms: the session sees the route serve at its next observation, one
//   100 ms observation period at most, and builds its configuration from the admission first).
//
//   bench_share_session_bench [observations, default 200] [requests per run, default 800]
//                             [runs, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/task.h"
#include "bench/stats.h"
#include "testsupport/http_origin.h"
#include "connector/share/factory.h"
#include "connector/share/session.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/temp_dir.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/util/log/log.h"

namespace {

namespace share = connector::share;
namespace v1 = tunnel::config::v1;
namespace ts = standin::tunnelserver;
namespace proxy = tunnel::client::proxy;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Rounds of the observation figures; slices of each subject in a requests-per-second run.
constexpr int kRounds = 9;
constexpr int kSlices = 4;

// The tunnel client's own proxy manager holding the session's proxies, every one running, read
// as the service's status exporter reads it.
class managerStatus final : public tunnel::client::StatusExporter {
 public:
  explicit managerStatus(std::shared_ptr<proxy::Manager> pm) : pm_(std::move(pm)) {}
  ~managerStatus() override { pm_->Close(); }
  std::pair<std::shared_ptr<proxy::WorkingStatus>, bool> GetProxyStatus(
      const std::string& name) override {
    return pm_->GetProxyStatus(name);
  }
  std::optional<proxy::ProxyPhaseReading> GetProxyPhase(const std::string& name) override {
    return pm_->GetProxyPhase(name);
  }

 private:
  std::shared_ptr<proxy::Manager> pm_;
};

// Takes what the wrappers send to the server and drops it.
class nullTransporter final : public tunnel::transport::MessageTransporter {
 public:
  bool Dispatch(tunnel::msg::Message, std::string_view) override { return false; }
  bool DispatchWithType(tunnel::msg::Message, std::string_view, std::string_view) override {
    return false;
  }
  base::Result<tunnel::msg::Message> Do(const base::Context&, tunnel::msg::Message,
                                        std::string_view, std::string_view) override {
    return std::unexpected(base::NewError("not here"));
  }
  base::Error Send(tunnel::msg::Message) override { return base::Error(); }
};

// Statuses in a hash map under a reader-writer lock, each read a copy of the phase: what the
// session itself costs shows alone.
class hashedStatus final : public tunnel::client::StatusExporter {
 public:
  std::pair<std::shared_ptr<proxy::WorkingStatus>, bool> GetProxyStatus(
      const std::string& name) override {
    std::shared_lock lock(mu_);
    auto it = statuses_.find(name);
    if (it == statuses_.end()) return {nullptr, false};
    return {std::make_shared<proxy::WorkingStatus>(it->second), true};
  }
  std::optional<proxy::ProxyPhaseReading> GetProxyPhase(const std::string& name) override {
    std::shared_lock lock(mu_);
    auto it = statuses_.find(name);
    if (it == statuses_.end()) return std::nullopt;
    return proxy::ProxyPhaseReading{.Phase = it->second.Phase, .Err = it->second.Err};
  }
  void Serve(const std::string& name) {
    std::unique_lock lock(mu_);
    proxy::WorkingStatus& st = statuses_[name];
    st.Name = name;
    st.Type = "http";
    st.Phase = std::string(proxy::ProxyPhaseRunning);
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, proxy::WorkingStatus> statuses_;
};

std::vector<share::GroupRoute> Routes(int n, const std::string& ip, int port) {
  std::vector<share::GroupRoute> out;
  for (int i = 0; i < n; ++i) {
    share::GroupRoute r;
    r.RouteID = base::Sprintf("conn-%04d", i);
    r.LocalIP = ip;
    r.LocalPort = port;
    r.ResourcePublicKey = base::Sprintf("res-%04d", i);
    r.ConnectorRoutingID = base::Sprintf("rt-%04d", i);
    out.push_back(r);
  }
  return out;
}

// n serving routes in a status reader and a session observing them, every route released and
// serving.
struct ObservedRoutes {
  int n = 0;
  std::shared_ptr<tunnel::client::StatusExporter> status;
  std::shared_ptr<share::kivGroupSession> session;
  std::vector<std::string> names;
};

// realManager: the tunnel client's proxy manager holding the routes' proxies, every one running;
// otherwise statuses in a hash map.
ObservedRoutes Hold(int n, bool realManager) {
  v1::ClientCommonConfig common;
  common.Transport.TLS.Enable = true;
  auto routes = Routes(n, "127.0.0.1", 8080);
  ObservedRoutes o;
  o.n = n;
  if (realManager) {
    auto pm = proxy::NewManager(base::Background(),
                                std::make_shared<v1::ClientCommonConfig>(common), nullptr,
                                std::make_shared<nullTransporter>(), nullptr, "");
    auto rendered = share::renderGroupProxies(routes, 1);
    auto proxies = share::completeGroupProxies(common, std::move(rendered->Proxies));
    if (!proxies) std::abort();
    pm->UpdateAll(*proxies);
    // Each wrapper takes the answer once its check task has sent the registration.
    for (const auto& name : rendered->Names) {
      while (pm->StartProxy(name, "http://edge.bench", "")) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    o.status = std::make_shared<managerStatus>(pm);
  } else {
    auto hashed = std::make_shared<hashedStatus>();
    for (const auto& r : routes) hashed->Serve(share::groupProxyName(r, 1));
    o.status = hashed;
  }
  o.session = share::newKIVGroupSession(nullptr, o.status, common, 1, share::kDefaultReadyPoll,
                                        routes, base::RealClock());
  while (!o.session->Ready().Closed()) (void)o.session->observe();
  for (const auto& r : routes) o.names.push_back(share::groupProxyName(r, 1));
  return o;
}

// Seconds per observation over count observations.
double ObserveFor(ObservedRoutes& o, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) (void)o.session->observe();
  return Seconds(Clock::now() - t0) / count;
}

// Seconds to read every route's phase once from the same status reader, without the session,
// over count passes.
double BareReadsFor(ObservedRoutes& o, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    for (const std::string& name : o.names) {
      if (!o.status->GetProxyPhase(name)) std::abort();
    }
  }
  return Seconds(Clock::now() - t0) / count;
}

// Microseconds per RouteStates call, median of 5 rounds of 20.
double RouteStatesUs(ObservedRoutes& o) {
  std::vector<double> states;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
      auto st = o.session->RouteStates();
      if (st.size() != static_cast<size_t>(o.n)) std::abort();
    }
    states.push_back(Seconds(Clock::now() - t0) / 20);
  }
  return bench::SpreadOf(states).median * 1e6;
}

bool Get(const std::string& edge, const std::string& host) {
  auto got = ts::UserGet(edge, host, "/", "", base::kSecond * 10);
  return got && got->starts_with("HTTP/1.1 200 ") && got->ends_with("ok");
}

// Seconds for requests GETs of host through the edge, from 4 clients at once.
double RequestsSeconds(const std::string& edge, const std::string& host, int requests) {
  constexpr int kClients = 4;
  std::atomic<int> failed{0};
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < requests / kClients; ++i) {
        if (!Get(edge, host)) ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed > 0) std::fprintf(stderr, "%d requests failed\n", failed.load());
  return Seconds(Clock::now() - t0);
}

struct Stand {
  testsupport::TempDir dir{"share-session-bench"};
  std::shared_ptr<ts::Server> srv;
  std::shared_ptr<ts::Edge> edge;
  std::shared_ptr<ts::AdmissionBook> book = std::make_shared<ts::AdmissionBook>();
  std::shared_ptr<ts::ShareRoad> road;
  std::string relay;
  v1::ClientCommonConfig common;

  Stand() {
    srv = *ts::Server::Start({.token = "bench-token"});
    edge = *ts::Edge::Attach(srv);
    road = ts::ShareRoad::Attach(srv, edge, book);
    relay = *srv->Listen({.tls = ts::TLSMode::kTLS});
    common.Auth.Token = "bench-token";
    common.Transport.TLS.Enable = true;
    common.Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", srv->CACertPEM());
    common.Transport.TLS.ServerName = "localhost";
  }
  ~Stand() {
    edge->Stop();
    srv->Stop();
  }

  share::Admission Admit(const share::GroupRoute& r) {
    road->AddResource(r.ResourcePublicKey);
    ts::BookAdmission b = book->Issue("knock-1", r.ResourcePublicKey, base::kHour);
    share::Admission a;
    a.KnockResourceID = b.knock_resource;
    a.ResourcePublicKey = b.protected_resource;
    a.RunID = b.run_id;
    a.RunAttempt = 1;
    a.Token = share::AdmissionToken(b.token);
    a.ResourceHost = relay;
    a.SessionID = b.session_id;
    a.SessionReceipt.CellID = "cell-a";
    a.SessionReceipt.SessionID = b.session_id;
    a.SessionReceipt.SessionIssuedAtMillis = 1700000000000;
    a.SessionReceipt.RunID = b.run_id;
    a.SessionReceipt.RunAttempt = 1;
    a.OpenTime = base::kHour;
    return a;
  }

  // A session of one route; the time from Start to its first serving route.
  std::pair<std::shared_ptr<share::GroupServingSession>, double> Session(
      share::KIVSessionGroupFactory& f, const share::GroupRoute& r) {
    share::Admission a = Admit(r);
    auto t0 = Clock::now();
    auto s = base::BlockOn(f.Start(base::Background(), a, {r}));
    if (!s) {
      std::fprintf(stderr, "start: %s\n", s.error().Message().c_str());
      std::exit(2);
    }
    base::BlockOn((*s)->Ready().Wait());
    return {*s, Seconds(Clock::now() - t0)};
  }

  // A bare tunnel client with one "http" proxy on the route's subdomain; the time from its
  // creation to the proxy running.
  std::pair<std::shared_ptr<tunnel::client::Service>, double> Bare(const share::GroupRoute& r,
                                                                   const std::string& name) {
    share::Admission a = Admit(r);
    auto t0 = Clock::now();
    auto c = std::make_shared<v1::ClientCommonConfig>(common);
    auto hp = base::net::SplitHostPort(relay);
    c->ServerAddr = std::string(hp->first);
    c->ServerPort = std::stoi(std::string(hp->second));
    c->Metadatas = {{"zarn_knock_token", std::string(a.Token.Reveal())}};
    c->LoginFailExit = true;
    auto p = std::make_shared<v1::HTTPProxyConfig>(share::buildRouteProxy(r, name));
    auto src = tunnel::config::source::NewConfigSource();
    (void)src->ReplaceAll({p}, {});
    tunnel::client::ServiceOptions options;
    options.Common = c;
    options.RunID = a.RunID;
    options.ConfigSourceAggregator = tunnel::config::source::NewAggregator(src);
    auto svc = tunnel::client::NewService(std::move(options));
    if (!svc) std::exit(2);
    auto run = *svc;
    base::Go("bare", [run] { (void)run->Run(base::Background()); });
    for (;;) {
      auto [st, found] = run->getProxyStatus(name);
      if (found && st->Phase == proxy::ProxyPhaseRunning) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return {run, Seconds(Clock::now() - t0)};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int observations = argc > 1 ? std::atoi(argv[1]) : 200;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 800;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  tunnel::util::log::SetLogger(std::make_shared<tunnel::util::log::Logger>(
      tunnel::util::log::Options{.output = std::make_shared<base::net::StringWriter>(),
                                 .level = tunnel::util::log::Level::kError}));
  bench::Bounds bounds;

  std::printf("observation (load %s):\n", bench::LoadAverage().c_str());
  tunnel::client::proxy::RegisterBuiltinProxyFactories();
  // Every subject is held at once and measured in rounds that rotate through them, so that each
  // round's ratios compare moments close together. A slice takes about as many route reads at
  // every count: observations x 2000 / n observations of n routes.
  std::vector<ObservedRoutes> subjects;
  for (int n : {20, 200, 2000}) subjects.push_back(Hold(n, true));
  for (int n : {20, 2000}) subjects.push_back(Hold(n, false));
  enum { kM20, kM200, kM2000, kH20, kH2000, kSubjects };
  std::vector<std::vector<double>> perRouteNs(kSubjects);
  std::vector<double> managerRatios, hashedRatios, bare2000Us, observe2000Us;
  for (int round = 0; round < kRounds; ++round) {
    double ns[kSubjects] = {};
    for (int k = 0; k < kSubjects; ++k) {
      const int i = (round + k) % kSubjects;
      ObservedRoutes& o = subjects[i];
      const int count = std::max(1, observations * 2000 / o.n);
      const double perObservation = ObserveFor(o, count);
      ns[i] = perObservation * 1e9 / o.n;
      perRouteNs[i].push_back(ns[i]);
      if (i == kM2000) {
        observe2000Us.push_back(perObservation * 1e6);
        bare2000Us.push_back(BareReadsFor(o, count) * 1e6);
      }
    }
    managerRatios.push_back(ns[kM2000] / ns[kM20]);
    hashedRatios.push_back(ns[kH2000] / ns[kH20]);
  }
  auto median = [](const std::vector<double>& v) { return bench::SpreadOf(v).median; };
  std::printf("  per route, statuses read from the tunnel client's proxy manager (median of %d "
              "rounds):\n",
              kRounds);
  std::printf("    20 routes %.0f ns, 200 routes %.0f ns, 2000 routes %.0f ns\n",
              median(perRouteNs[kM20]), median(perRouteNs[kM200]), median(perRouteNs[kM2000]));
  std::printf("    2000 / 20 per round: %s\n",
              bench::Show(bench::SpreadOf(managerRatios), "%.2f").c_str());
  std::printf("  per route, statuses in a hash map (the session's own share):\n");
  std::printf("    20 routes %.0f ns, 2000 routes %.0f ns; 2000 / 20 per round: %s\n",
              median(perRouteNs[kH20]), median(perRouteNs[kH2000]),
              bench::Show(bench::SpreadOf(hashedRatios), "%.2f").c_str());
  const double observe2000 = median(observe2000Us), bare2000 = median(bare2000Us);
  std::printf("  one observation of 2000 routes: %.0f us; their phases read bare: %.0f us; "
              "RouteStates of 2000 routes: %.0f us\n",
              observe2000, bare2000, RouteStatesUs(subjects[kM2000]));
  const double perRouteRatio = median(managerRatios);
  bounds.Check("per-route cost at 2000 / at 20", perRouteRatio <= 1.5,
               "<= 1.50, got " + bench::Fixed(perRouteRatio));
  bounds.Check("one observation of 2000 routes / bare reads", observe2000 <= 3 * bare2000,
               "<= 3.00, got " + bench::Fixed(observe2000 / bare2000));
  subjects.clear();

  testsupport::HTTPOrigin origin;
  Stand stand;
  auto factory = share::NewKIVSessionGroupFactory(&stand.common, "bench", "", base::Duration());
  if (!factory) {
    std::fprintf(stderr, "factory: %s\n", factory.error().Message().c_str());
    return 2;
  }
  std::vector<double> viaSession, viaBare, startSession, startBare, ratios;
  for (int run = 0; run < runs; ++run) {
    auto routes = Routes(2, "127.0.0.1", origin.Port());
    routes[0].RouteID = base::Sprintf("s%d", run);
    routes[0].ConnectorRoutingID = base::Sprintf("session-%d", run);
    routes[0].ResourcePublicKey = base::Sprintf("res-s%d", run);
    routes[1].RouteID = base::Sprintf("b%d", run);
    routes[1].ConnectorRoutingID = base::Sprintf("bare-%d", run);
    routes[1].ResourcePublicKey = base::Sprintf("res-b%d", run);
    auto [bare, bareStart] = stand.Bare(routes[1], base::Sprintf("bare-proxy-%d", run));
    auto [session, sessionStart] = stand.Session(**factory, routes[0]);
    startBare.push_back(bareStart * 1e3);
    startSession.push_back(sessionStart * 1e3);
    const std::string domain(ts::Edge::kDefaultSubdomainHost);
    const std::string hosts[2] = {routes[0].ConnectorRoutingID + "." + domain,
                                  routes[1].ConnectorRoutingID + "." + domain};
    // Both warmed first (the edge's and the tunnel's connections, the work connection pools),
    // then each in slices interleaved with the other's, the first alternating between runs.
    for (const std::string& host : hosts) {
      (void)RequestsSeconds(stand.edge->HTTPAddr(), host, std::max(4, requests / kSlices / 2));
    }
    double seconds[2] = {};
    for (int slice = 0; slice < 2 * kSlices; ++slice) {
      const int which = (slice + run) % 2;
      seconds[which] += RequestsSeconds(stand.edge->HTTPAddr(), hosts[which], requests / kSlices);
    }
    const int done = requests / kSlices * kSlices;
    viaSession.push_back(done / seconds[0]);
    viaBare.push_back(done / seconds[1]);
    ratios.push_back(seconds[1] / seconds[0]);
    (void)base::BlockOn(session->Stop(base::Background()));
    bare->Close();
  }
  std::printf("requests per second (%d runs of %d requests in %d slices each, 4 clients; load %s):\n",
              runs, requests, kSlices, bench::LoadAverage().c_str());
  std::printf("  through a session's proxy: %s\n", bench::Show(bench::SpreadOf(viaSession)).c_str());
  std::printf("  through a bare proxy:      %s\n", bench::Show(bench::SpreadOf(viaBare)).c_str());
  std::printf("  session / bare per run:   %s\n",
              bench::Show(bench::SpreadOf(ratios), "%.2f").c_str());
  const double ratio = bench::SpreadOf(ratios).median;
  bounds.Check("session / bare requests per second", ratio >= 0.95,
               ">= 0.95, got " + bench::Fixed(ratio));
  std::printf("start to the first serving route, ms:\n");
  std::printf("  session Start: %s\n", bench::Show(bench::SpreadOf(startSession), "%.1f").c_str());
  std::printf("  bare login and registration: %s\n",
              bench::Show(bench::SpreadOf(startBare), "%.1f").c_str());
  const double lead = bench::SpreadOf(startSession).median - bench::SpreadOf(startBare).median;
  bounds.Check("session start - bare start", lead <= 150,
               "<= 150 ms, got " + bench::Fixed(lead, "%.1f"));
  return bounds.Finish();
}
