// The runner over the real session factory and the stand-in's tunnel server and edge, with
// admissions that expire after 4 s and are enforced by the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "base/sync.h"
#include "connector/share/factory.h"
#include "connector/share/rotation_testing.h"
#include "connector/share/runner.h"
#include "standin/tunnelserver/admissions.h"
#include "standin/tunnelserver/edge.h"
#include "standin/tunnelserver/server.h"
#include "standin/tunnelserver/share_road.h"
#include "testsupport/eventually.h"
#include "testsupport/http_origin.h"
#include "testsupport/temp_dir.h"

namespace connector::share {
namespace {

namespace ts = standin::tunnelserver;

constexpr std::string_view kServerToken = "server-auth-token";
// The short open time fits several rotations into the 30 s wait below. A rotation's lead is capped
// at half the open time, so with 4 s a replacement is due about 2 s after each admission.
constexpr base::Duration kOpenTime = base::kSecond * 4;

// One route is requested steadily while the runner replaces its session three times. The test then
// checks that no request failed, that the server closed no session for being expired, and that
// each replaced session gave up its proxy before its own admission ran out.
TEST(SessionGroupRunnerRotationTest, RotationsUnderSteadyRequestsLoseNothing) {
  testsupport::TempDir dir{"share-rotation"};
  auto s = ts::Server::Start({.token = std::string(kServerToken)});
  ASSERT_TRUE(s);
  auto srv = *s;
  auto e = ts::Edge::Attach(srv);
  ASSERT_TRUE(e);
  auto edge = *e;
  auto book = std::make_shared<ts::AdmissionBook>();
  auto road = ts::ShareRoad::Attach(srv, edge, book);
  road->EnforceExpiry();
  auto relay = srv->Listen({.tls = ts::TLSMode::kTLS});
  ASSERT_TRUE(relay);
  testsupport::HTTPOrigin web;

  LocalHTTPRoute route;
  route.RouteID = "conn-000";
  auto hp = base::net::SplitHostPort(web.Addr());
  route.LocalIP = std::string(hp->first);
  route.LocalPort = std::stoi(std::string(hp->second));
  route.ResourcePublicKey = "res-000";
  route.ConnectorRoutingID = "rt-000";
  road->AddResource(route.ResourcePublicKey);
  const std::string host = route.ConnectorRoutingID + "." + std::string(ts::Edge::kDefaultSubdomainHost);

  tunnel::config::v1::ClientCommonConfig common;
  common.Auth.Token = std::string(kServerToken);
  common.Transport.TLS.TrustedCaFile = dir.WriteFile("ca.pem", srv->CACertPEM());
  common.Transport.TLS.ServerName = "localhost";
  auto factory = NewKIVSessionGroupFactory(&common, "9.9.9", "", base::kMillisecond * 50);
  ASSERT_TRUE(factory);
  auto admitter = std::make_shared<bookAdmitter>(book, *relay, kOpenTime);

  // Guards served, events, failures and closedAt, which the runner's callbacks, the two threads
  // and the test body share.
  std::mutex mu;
  std::vector<uint64_t> served;
  std::vector<std::string> events;
  SessionGroupConfig cfg;
  cfg.KnockResourceID = "knock-1";
  cfg.ResourcePublicKey = "res-000";
  cfg.Routes = {route};
  cfg.Admitter = admitter;
  cfg.Sessions = *factory;
  cfg.OnServing = [&](const Admission& a) {
    std::lock_guard<std::mutex> lock(mu);
    served.push_back(a.SessionID);
    events.push_back(base::Sprintf("%s serving %d", base::RealClock().Now().String(), a.SessionID));
  };
  cfg.OnRetry = [&](const base::Error& err, base::Duration d) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back("retry in " + d.String() + ": " + err.Message());
  };
  cfg.OnRouteFailed = [&](const std::string& id, const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(id + " failed: " + err.Message());
  };
  auto runner = NewSessionGroupRunner(cfg);
  ASSERT_TRUE(runner);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<base::Error> result;
  auto ended = result.get_future();
  // Runner, context and promise come in as parameters, not captures: a coroutine keeps its
  // parameters in its own frame but reaches captures through the closure object. The promise is
  // only pointed to, so it has to outlive the task.
  auto run = [](std::shared_ptr<SessionGroupRunner> r, base::Context c,
                std::promise<base::Error>* out) -> base::Task<void> {
    out->set_value(co_await r->Run(c));
  };
  base::Spawn("rotation-runner", run(*runner, ctx, &result));

  auto servedCount = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return served.size();
  };
  // The request stream may start only once the route serves; earlier requests would be counted as
  // failures of a rotation.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto states = (*runner)->RouteStates();
        return states.size() == 1 && states.begin()->second.Phase == RoutePhase::kServing;
      },
      base::kSecond * 20));

  // A steady stream of requests, and when each withdrawn proxy name was first seen.
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::string> failures;
  std::map<std::string, base::Time> closedAt;
  std::thread stream([&] {
    while (!stop) {
      auto got = ts::UserGet(edge->HTTPAddr(), host, "/", "", base::kSecond * 5);
      // Both the status line and the end of the body must match, so an error page served with 200
      // counts as a failure too.
      if (got && got->starts_with("HTTP/1.1 200 ") && got->ends_with("ok")) {
        ++ok;
      } else {
        std::lock_guard<std::mutex> lock(mu);
        failures.push_back(base::RealClock().Now().String() + " " +
                           (got ? *got : got.error().Message()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread closes([&] {
    while (!stop) {
      for (const auto& [name, n] : road->ClosedProxies()) {
        std::lock_guard<std::mutex> lock(mu);
        // An existing entry is left alone by emplace, so the time kept is the first sighting. It
        // can lag the real close by a poll but never precede it, which makes the comparison with
        // the expiry below stricter, not looser.
        closedAt.emplace(name, base::RealClock().Now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // Four serving reports mean three replacements. The outcome is only stored here and asserted
  // after the joins, because an early return with a joinable std::thread would terminate the
  // process.
  const bool rotated =
      testsupport::Eventually([&] { return servedCount() >= 4; }, base::kSecond * 30);
  // The third replaced session withdraws its route.
  (void)testsupport::Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return closedAt.size() >= 3;
      },
      base::kSecond * 5);
  // The stream has to end before the runner is cancelled, since requests sent while the route is
  // being taken down would fail.
  stop = true;
  stream.join();
  closes.join();
  cancel();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  base::Error err = ended.get();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  ASSERT_TRUE(rotated);

  std::lock_guard<std::mutex> lock(mu);
  // The streamed message is evaluated only when the check fails, so failures[0] is never read from
  // an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures[0] << "\n"
                                << base::Join(events, "\n");
  // An empty failure list proves nothing unless requests really got through.
  EXPECT_GT(ok.load(), 20);
  EXPECT_EQ(road->ExpiredClosed(), 0);
  // Requests the edge sent again because a withdrawing member gave no answer.
  RecordProperty("edge_retries", edge->Retried());
  // Only the first three sessions are checked; the fourth may still have been active when the
  // runner was cancelled.
  for (size_t i = 0; i < 3; ++i) {
    GroupRoute g;
    // Copies just the local part, so the generation keeps its default. That matches the pushed
    // route, which is neither changed nor restarted in this test.
    static_cast<LocalHTTPRoute&>(g) = route;
    const std::string name = groupProxyName(g, served[i]);
    SCOPED_TRACE(name);
    ASSERT_TRUE(closedAt.contains(name)) << base::Join(events, "\n");
    std::lock_guard<std::mutex> admitted(admitter->mu);
    EXPECT_LT(closedAt[name], admitter->expiry[served[i]]);
  }
  edge->Stop();
  srv->Stop();
}

}  // namespace
}  // namespace connector::share
