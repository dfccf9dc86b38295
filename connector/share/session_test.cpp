/*
 * Checks how a session group releases routes a few at a time, pushes their proxies to a tunnel
 * service, reads statuses back and ends. A test writes statuses into fakeStatus, the session reads
 * them on observe(), and what it then asks of the service lands in fakeService's counters and
 * lists. Tests that leave the session unstarted call observe() and push() themselves, so each step
 * runs in a fixed order; those that call start() use Eventually to wait for other threads. The
 * fixture's FakeClock moves only when a test advances it. Checks of route equality, identity,
 * proxy names and status classes come first.
 */
#include "connector/share/session.h"
#include "connector/share/share_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testsupport/fake_clock.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/client/service.h"

namespace connector::share {
namespace {

namespace v1 = tunnel::config::v1;
namespace proxy = tunnel::client::proxy;

// Also the unit of the push back-off tested below, which doubles from one poll up to 50 polls, or
// 5 s.
constexpr base::Duration kPoll = base::kMillisecond * 100;
// Appears in the expected proxy names as "nhp7", so a new value here means new literals in the
// tests.
constexpr uint64_t kSessionID = 7;

// Proxy statuses by name, as a test sets them.
class fakeStatus final : public tunnel::client::StatusExporter {
 public:
  std::pair<std::shared_ptr<proxy::WorkingStatus>, bool> GetProxyStatus(
      const std::string& name) override {
    // A started session reads statuses from another thread while the test sets them.
    std::lock_guard lock(mu_);
    auto it = statuses_.find(name);
    if (it == statuses_.end()) return {nullptr, false};
    // Hands out a copy, so what the session holds does not change when set() replaces the entry
    // after the lock is released.
    return {std::make_shared<proxy::WorkingStatus>(it->second), true};
  }
  void set(const std::string& name, std::string_view phase, std::string err = "") {
    std::lock_guard lock(mu_);
    statuses_[name] = proxy::WorkingStatus{.Name = name, .Phase = std::string(phase), .Err = err};
  }
  // Makes every proxy unknown: lookups then give null and false, which differs from a status that
  // reports an error.
  void clear() {
    std::lock_guard lock(mu_);
    statuses_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, proxy::WorkingStatus> statuses_;
};

// Records what a session asks of its service. Run lasts until the context ends or a close is
// asked for (unless holdRun is set, then only until end).
class fakeService final : public kivGroupService, public std::enable_shared_from_this<fakeService> {
 public:
  // Set it before the session starts, because run() reads it once on entry. GracefulClose() reads
  // it on each call.
  std::atomic<bool> holdRun{false};
  std::atomic<int> gracefulCloses{0}, prepareDrains{0}, drains{0};

  void CloseProxyConnections(const std::string& name) override {
    std::lock_guard lock(mu_);
    closed.push_back(name);
  }
  // Closing ended_ makes run() return without an error, so a drain looks to the session like a
  // service that finished normally.
  base::Error Drain(const base::Context&) override {
    ++drains;
    end();
    return base::Error();
  }
  void GracefulClose(base::Duration) override {
    ++gracefulCloses;
    if (!holdRun) end();
  }
  void PrepareDrain() override { ++prepareDrains; }
  void Start(const base::Context& ctx, std::function<void(base::Error)> ended) override {
    // The captured self keeps the fake alive until its thread has reported the end. It also means
    // that the fake must be owned by a shared_ptr, as it is in the fixture.
    base::Go("fake-service", [self = shared_from_this(), ctx, ended = std::move(ended)] { ended(self->run(ctx)); });
  }
  base::Error run(const base::Context& ctx) {
    if (holdRun) {
      // Waits for ended_ alone, so a cancelled context does not end a held run; the test has to
      // call end().
      base::BlockOn(ended_.Wait());
      return base::Error();
    }
    // Select gives the index of what fired: 0 is the context, whose error is passed on, and 1 is
    // ended_, which counts as a normal end.
    const int first = base::BlockOn(base::Select(ctx, ended_));
    return first == 0 ? ctx.Err() : base::Error();
  }
  base::Error UpdateAllConfigurer(ProxyList proxies, VisitorList) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& p : proxies) names.push_back(p->GetBaseConfig().Name);
    // Recorded before failPush is returned, so refused pushes are listed too.
    pushes.push_back(names);
    return failPush;
  }
  void end() { ended_.Close(); }

  std::mutex mu_;
  std::vector<std::vector<std::string>> pushes;
  std::vector<std::string> closed;
  base::Error failPush;

 private:
  base::Broadcast ended_;
};

GroupRoute tcpRoute(int i) { return numberedRoute<GroupRoute>(i); }
std::vector<GroupRoute> tcpRoutes(int n) { return numberedRoutes<GroupRoute>(n); }

// With TLS on and the certificate verified, routes may carry request headers; the update test
// shows that a default config refuses them.
v1::ClientCommonConfig tlsCommon() {
  v1::ClientCommonConfig c;
  c.Transport.TLS.Enable = true;
  c.Transport.TLS.VerifyServerCertificate = true;
  return c;
}

std::vector<std::string> liveIDs(kivGroupSession& s) {
  std::vector<std::string> out;
  for (const GroupRoute& r : s.liveRoutes()) out.push_back(r.RouteID);
  return out;
}

// Half-open range: ids(0, 16) gives "r00" to "r15".
std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(base::Sprintf("r%02d", i));
  return out;
}

struct SessionTest : ::testing::Test {
  testsupport::FakeClock clock;
  std::shared_ptr<fakeService> svc = std::make_shared<fakeService>();
  std::shared_ptr<fakeStatus> status = std::make_shared<fakeStatus>();

  // Returns a session that is not yet started. Sessions made in one test share the same fakes and
  // clock, and differ in proxy names only if their session IDs differ.
  std::shared_ptr<kivGroupSession> session(const std::vector<GroupRoute>& routes) {
    return newKIVGroupSession(svc, status, tlsCommon(), kSessionID, kPoll, routes, clock);
  }
  std::string name(const GroupRoute& r) { return groupProxyName(r, kSessionID); }
  // The status is filed under the full proxy name, which includes the generation, so a route
  // restarted with a new generation does not inherit it.
  void serve(const GroupRoute& r) { status->set(name(r), proxy::ProxyPhaseRunning); }
};

TEST(GroupRouteTest, TextAndEquality) {
  GroupRoute a = tcpRoute(1);
  // Header values must stay out of the text form yet still count in Equal, or a changed header
  // would go unnoticed.
  a.RequestHeaders = {{"X-Secret", "s3cret"}};
  a.Generation = 3;
  EXPECT_EQ(a.String(),
            "share.GroupRoute{share.LocalHTTPRoute{RouteID:\"r01\", LocalIP:\"127.0.0.1\", "
            "LocalPort:8001, ResourcePublicKey:\"res-01\", ConnectorRoutingID:\"route-01\", "
            "RequestHeaders:[REDACTED]}, Generation:3}");
  GroupRoute b = a;
  EXPECT_TRUE(a.Equal(b));
  b.Generation = 4;
  EXPECT_FALSE(a.Equal(b));
  b = a;
  b.RequestHeaders["X-Secret"] = "other";
  EXPECT_FALSE(a.Equal(b));
}

TEST(GroupRoutesTest, IdentityChecks) {
  // Applies one change to a fresh set of three valid routes, so each row has a single fault.
  auto dup = [](auto change) {
    auto routes = tcpRoutes(3);
    change(routes);
    return routes;
  };
  struct Row {
    std::string name;
    std::vector<GroupRoute> routes;
    std::string want;
  };
  GroupRoute bad = tcpRoute(1);
  bad.LocalPort = 0;
  // For a duplicate, the error names the later route by its index and points back to the first
  // holder of the value. The 2001 row is one above the limit of 2000.
  const Row rows[] = {
      {"valid", tcpRoutes(3), ""},
      {"none", {}, "session group has no routes"},
      {"2001", tcpRoutes(2001), "session group has 2001 routes; one admission carries at most 2000"},
      {"invalid route", dup([&](auto& r) { r[1] = bad; }),
       "routes[1] (r01): local target is invalid"},
      {"route ID twice", dup([](auto& r) { r[2].RouteID = "r00"; }),
       "routes[2]: route ID \"r00\" is already used by routes[0]"},
      {"resource twice", dup([](auto& r) { r[2].ResourcePublicKey = "res-01"; }),
       "routes[2] (r02): resource ID \"res-01\" is already used by routes[1]"},
      {"routing ID twice", dup([](auto& r) { r[1].ConnectorRoutingID = "route-00"; }),
       "routes[1] (r01): connector routing ID \"route-00\" is already used by routes[0]"},
  };
  for (const Row& row : rows) {
    base::Error err = validateGroupRouteIdentities(row.routes);
    EXPECT_EQ(err ? err.Message() : "", row.want) << row.name;
  }
}

TEST(GroupProxiesTest, NamesRenderingAndCompletion) {
  GroupRoute r = tcpRoute(1);
  // Session ID and generation are written in base 36: 35 becomes "z" and 36 becomes "10".
  // Generation 0 adds no "-r" part.
  EXPECT_EQ(groupProxyName(r, 35), "r01-nhpz");
  r.Generation = 36;
  EXPECT_EQ(groupProxyName(r, 35), "r01-nhpz-r10");
  // A long discriminator is shortened with its hash, and still a valid proxy name.
  const std::string longName = groupProxyName(r, UINT64_MAX);
  // "r01-" takes 4 characters and the discriminator is held to 16. Unshortened it would need 20:
  // "nhp", 13 base-36 digits for UINT64_MAX, and "-r10".
  EXPECT_EQ(longName.size(), 4 + 16u) << longName;

  // Same route ID and same generation, so both routes get the same name in session 0 and rendering
  // has to fail.
  std::vector<GroupRoute> clashing = tcpRoutes(2);
  clashing[1].RouteID = "r00";
  auto clash = renderGroupProxies(clashing, 0);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(),
            "routes \"r00\" and \"r00\" render the same proxy name \"r00-nhp0\"");

  auto rendered = renderGroupProxies(tcpRoutes(2), 1);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->Names, (std::vector<std::string>{"r00-nhp1", "r01-nhp1"}));
  auto completed = completeGroupProxies(tlsCommon(), rendered->Proxies);
  ASSERT_TRUE(completed) << completed.error().Message();
  EXPECT_EQ((*completed)[0]->GetBaseConfig().LocalIP, "127.0.0.1");

  // A Start list that leaves out a rendered proxy is reported as an error; otherwise that route
  // would wait for a proxy that never starts.
  v1::ClientCommonConfig filtered = tlsCommon();
  filtered.Start = {"r01-nhp1"};
  auto dropped = completeGroupProxies(filtered, rendered->Proxies);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message(), "KIV client config filters out proxies [\"r00-nhp1\"]");

  auto socketless = renderGroupProxies(tcpRoutes(1), 1);
  // Rendered proxies are shared HTTP configs, so the change reaches the one passed on below.
  // Without a subdomain it has no host to answer for.
  std::dynamic_pointer_cast<v1::HTTPProxyConfig>(socketless->Proxies[0])->SubDomain.clear();
  auto invalid = completeGroupProxies(tlsCommon(), socketless->Proxies);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(),
            "validate KIV proxy \"r00-nhp1\": subdomain and custom domains should not be both "
            "empty");
}

TEST(InspectRouteStatusTest, Table) {
  struct Row {
    std::string_view phase;
    std::string err;
    RoutePhase want;
    std::string routeErr;
    const base::Kind* routeKind;
    std::string sessionErr;
  };
  // A start error's tag decides who bears it: admission tags go to the session, a missing resource
  // fails its route for good, and other errors stay on a route that is still pending. A leading
  // space or a capital letter makes the text no tag. The error of a failed check is not reported
  // at all.
  const Row rows[] = {
      {proxy::ProxyPhaseRunning, "", RoutePhase::kServing, "", nullptr, ""},
      {proxy::ProxyPhaseWaitStart, "", RoutePhase::kPending, "", nullptr, ""},
      {proxy::ProxyPhaseCheckFailed, "x: y", RoutePhase::kPending, "", nullptr, ""},
      {proxy::ProxyPhaseStartErr, "knock_invalid: token expired", RoutePhase::kPending, "",
       nullptr, "Zarn share admission is no longer usable: knock_invalid: token expired"},
      {proxy::ProxyPhaseStartErr, "owner_missing: gone", RoutePhase::kPending, "", nullptr,
       "Zarn share admission is no longer usable: owner_missing: gone"},
      {proxy::ProxyPhaseStartErr, "session_stale: closed", RoutePhase::kPending, "", nullptr,
       "Zarn share admission is no longer usable: session_stale: closed"},
      {proxy::ProxyPhaseStartErr, "resource_not_found: res-1", RoutePhase::kFailed,
       "Zarn share resource is permanently unavailable: resource_not_found: res-1",
       &ErrResourceUnavailable, ""},
      {proxy::ProxyPhaseStartErr, "port_unavailable: busy", RoutePhase::kPending,
       "port_unavailable: busy", nullptr, ""},
      // Not a tag: it stays on the route as it came.
      {proxy::ProxyPhaseStartErr, " knock_invalid: x", RoutePhase::kPending, " knock_invalid: x",
       nullptr, ""},
      {proxy::ProxyPhaseStartErr, "Knock_invalid: x", RoutePhase::kPending, "Knock_invalid: x",
       nullptr, ""},
  };
  for (const Row& row : rows) {
    proxy::ProxyPhaseReading st{.Phase = std::string(row.phase), .Err = row.err};
    routeStatusClass c = inspectRouteStatus(&st);
    EXPECT_EQ(c.phase, row.want) << row.err;
    EXPECT_EQ(c.routeErr ? c.routeErr.Message() : "", row.routeErr) << row.err;
    if (row.routeKind) EXPECT_TRUE(base::Is(c.routeErr, *row.routeKind));
    EXPECT_EQ(c.sessionErr ? c.sessionErr.Message() : "", row.sessionErr) << row.err;
    if (c.sessionErr) EXPECT_TRUE(base::Is(c.sessionErr, ErrAdmissionUnusable));
  }
  // A proxy with no status yet counts as pending, not as failed.
  EXPECT_EQ(inspectRouteStatus(nullptr).phase, RoutePhase::kPending);
}

TEST_F(SessionTest, WindowReleasesLowestAndServingLetsTheNextIn) {
  auto routes = tcpRoutes(40);
  auto s = session(routes);
  // At most 16 routes may be pending without an error, and the lowest come first.
  EXPECT_EQ(liveIDs(*s), ids(0, 16));
  serve(routes[0]);
  ASSERT_FALSE(s->observe());
  EXPECT_EQ(liveIDs(*s), ids(0, 17));
  EXPECT_TRUE(s->pushDue());
  // With r00 to r16 serving, 17 + 16 = 33 routes may be live.
  for (int i = 1; i < 17; ++i) serve(routes[i]);
  ASSERT_FALSE(s->observe());
  EXPECT_EQ(liveIDs(*s), ids(0, 33));
  ASSERT_FALSE(s->push());
  ASSERT_EQ(svc->pushes.size(), 1u);
  // Two releases have happened since the session was made, yet one push carries the whole live
  // set.
  EXPECT_EQ(svc->pushes[0].size(), 33u);
  EXPECT_FALSE(s->Ready().Closed());
  for (int i = 17; i < 33; ++i) serve(routes[i]);
  ASSERT_FALSE(s->observe());
  EXPECT_EQ(s->ServingRouteIDs().size(), 33u);
  EXPECT_EQ(liveIDs(*s).size(), 40u);
  // All 40 routes are live by now but only 33 serve, and Ready waits for the other seven.
  EXPECT_FALSE(s->Ready().Closed());
  for (const auto& r : routes) serve(r);
  ASSERT_FALSE(s->observe());
  EXPECT_TRUE(s->Ready().Closed());
  EXPECT_EQ(s->ServingRouteIDs().size(), 40u);
}

TEST_F(SessionTest, FailingRoutesLeaveTheWindowAfterSixtySeconds) {
  auto routes = tcpRoutes(40);
  auto s = session(routes);
  // These errors leave the routes pending, so they make room for 16 more but still count towards a
  // second bound of 32.
  for (int i = 0; i < 16; ++i) status->set(name(routes[i]), proxy::ProxyPhaseStartErr, "busy: x");
  ASSERT_FALSE(s->observe());
  // An untagged error stops counting towards the first bound at once.
  EXPECT_EQ(liveIDs(*s), ids(0, 32));
  EXPECT_EQ(s->RouteStates()["r00"].Err.Message(), "busy: x");
  clock.Advance(base::kSecond * 30);
  // The second half starts to fail 30 s after the first, so the two halves reach their 60 s at
  // different times.
  for (int i = 16; i < 32; ++i) status->set(name(routes[i]), proxy::ProxyPhaseStartErr, "busy: y");
  ASSERT_FALSE(s->observe());
  EXPECT_EQ(liveIDs(*s).size(), 32u);
  clock.Advance(base::kSecond * 29);
  ASSERT_FALSE(s->observe());
  EXPECT_EQ(liveIDs(*s).size(), 32u);
  // The first 16 have now failed for 60 s and stop counting at all. The other 16 have failed for
  // only 30 s and still do, which leaves room for the last 8 routes.
  clock.Advance(base::kSecond);
  ASSERT_FALSE(s->observe());
  EXPECT_EQ(liveIDs(*s).size(), 40u);
}

TEST_F(SessionTest, UpdateKeepsEntriesRefusesInPlaceChangesAndReleasesRestartsFirst) {
  auto routes = tcpRoutes(40);
  auto s = session(routes);
  auto changed = routes;
  // Same generation, hence the same proxy name, but another port: the whole update is refused, and
  // neither the stored route nor the service sees any of it.
  changed[5].LocalPort = 9999;
  base::Error err = base::BlockOn(s->Update(base::Background(), changed));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "update KIV session group: route \"r05\" changed in place under proxy name "
            "\"r05-nhp7\"; a changed route needs a new generation");
  EXPECT_EQ(s->RouteStates()["r05"].Route.LocalPort, 8005);
  EXPECT_TRUE(svc->pushes.empty());

  // A new generation gives the route a new proxy name, so the old proxy is replaced, not altered.
  changed[5].Generation = 1;
  ASSERT_FALSE(base::BlockOn(s->Update(base::Background(), changed)));
  auto live = s->liveRoutes();
  ASSERT_EQ(live.size(), 16u);
  // The restarted route takes a place in the window ahead of r16, which has never been released,
  // so the live set is still r00 to r15.
  EXPECT_EQ(live[5].RouteID, "r05");
  EXPECT_EQ(live[5].Generation, 1u);
  EXPECT_EQ(live[15].RouteID, "r15");
  ASSERT_EQ(svc->pushes.size(), 1u);
  EXPECT_EQ(svc->pushes[0][5], "r05-nhp7-r1");
  EXPECT_EQ(s->RouteStates()["r05"].ProxyName, "r05-nhp7-r1");

  // Routes left out are dropped; an empty set withdraws every route.
  ASSERT_FALSE(base::BlockOn(s->Update(base::Background(), {})));
  EXPECT_TRUE(s->RouteStates().empty());
  EXPECT_TRUE(svc->pushes.back().empty());

  auto [ended, cancel] = base::WithCancel(base::Background());
  // A context that has already ended makes Update return its error.
  cancel();
  EXPECT_TRUE(base::Is(base::BlockOn(s->Update(ended, routes)), base::ErrCanceled));
  auto headers = routes;
  headers[0].RequestHeaders = {{"X-A", "b"}};
  auto plain = newKIVGroupSession(svc, status, v1::ClientCommonConfig{}, 1, kPoll, routes, clock);
  EXPECT_EQ(base::BlockOn(plain->Update(base::Background(), headers)).Message(),
            "update KIV session group: runtime request headers require encrypted KIV transport");
}

TEST_F(SessionTest, AdmissionTagsEndTheSessionAndMissingResourcesFailOneRoute) {
  auto routes = tcpRoutes(3);
  auto s = session(routes);
  serve(routes[0]);
  status->set(name(routes[1]), proxy::ProxyPhaseStartErr, "resource_not_found: res-01");
  ASSERT_FALSE(s->observe());
  auto states = s->RouteStates();
  EXPECT_EQ(states["r01"].Phase, RoutePhase::kFailed);
  EXPECT_TRUE(base::Is(states["r01"].Err, ErrResourceUnavailable));
  // The failed route is left out of the next push, while r02, which has no status yet, stays in.
  ASSERT_FALSE(s->push());
  EXPECT_EQ(svc->pushes.back(), (std::vector<std::string>{"r00-nhp7", "r02-nhp7"}));

  // One route's admission tag is enough to end the session, since the routes share that admission;
  // the error is prefixed with the route that met it.
  status->set(name(routes[2]), proxy::ProxyPhaseStartErr, "knock_invalid: token expired");
  base::Error err = s->observe();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrAdmissionUnusable));
  EXPECT_EQ(err.Message(),
            "route \"r02\": Zarn share admission is no longer usable: knock_invalid: token "
            "expired");
}

TEST_F(SessionTest, ReadyStaysOpenWhenEveryRouteFailed) {
  auto routes = tcpRoutes(1);
  auto s = session(routes);
  status->set(name(routes[0]), proxy::ProxyPhaseStartErr, "resource_not_found: res-00");
  ASSERT_FALSE(s->observe());
  // The second pass makes sure that a later observation does not close Ready either.
  ASSERT_FALSE(s->observe());
  EXPECT_FALSE(s->Ready().Closed());
}

TEST_F(SessionTest, PushBackOffAndErrorOnPendingRoutes) {
  auto routes = tcpRoutes(20);
  auto s = session(routes);
  serve(routes[0]);
  ASSERT_FALSE(s->observe());  // releases r16: a push is owed
  svc->failPush = base::NewError("control is draining");
  // Doubles from 100 ms to 3.2 s; the next step would be 6.4 s and is cut to 50 polls, 5 s.
  const base::Duration want[] = {kPoll, kPoll * 2, kPoll * 4, kPoll * 8, kPoll * 16,
                                 kPoll * 32, kPoll * 50, kPoll * 50};
  for (base::Duration d : want) {
    ASSERT_TRUE(s->pushDue());
    EXPECT_EQ(s->push().Message(), "update KIV proxy set: control is draining");
    EXPECT_EQ(s->nextPushAt() - clock.Steady(), d);
    // No push is due until the wait has passed, even though one is still owed.
    EXPECT_FALSE(s->pushDue());
    clock.Advance(d);
  }
  auto states = s->RouteStates();
  EXPECT_EQ(states["r01"].Err.Message(), "update KIV proxy set: control is draining");
  EXPECT_FALSE(states["r00"].Err);  // serving
  svc->failPush = base::Error();
  // Empties the change signal, so that the one taken after the push can only come from that push
  // clearing the errors.
  while (s->Changes().TryTake()) {
  }
  ASSERT_FALSE(s->push());
  EXPECT_TRUE(s->Changes().TryTake());
  EXPECT_FALSE(s->RouteStates()["r01"].Err);
  // Success resets the back-off; a zero time means that no retry is scheduled.
  EXPECT_EQ(s->nextPushAt(), base::Duration());
}

TEST_F(SessionTest, AbsentRoutesEndTheSessionOnlyWhenNoneIsFound) {
  auto routes = tcpRoutes(2);
  auto s = session(routes);
  serve(routes[0]);
  serve(routes[1]);
  s->start(base::Executor::Default());
  ASSERT_TRUE(Eventually([&] { return s->Ready().Closed(); }));
  status->clear();
  // r00 is now absent while r01 is still found, which must not end the session however long it
  // lasts.
  serve(routes[1]);
  // Each advance runs one observation; the next tick's timer shows it has finished.
  for (int i = 0; i < 26; ++i) {
    ASSERT_TRUE(Eventually([&] { return clock.Timers() > 0; }));
    clock.Advance(base::kSecond);
  }
  ASSERT_TRUE(Eventually([&] { return clock.Timers() > 0; }));
  ASSERT_FALSE(s->Done().Closed());
  // With r01 gone as well, one more second is enough to end the session.
  status->clear();
  clock.Advance(base::kSecond);
  ASSERT_TRUE(Eventually([&] { return s->Done().Closed(); }));
  EXPECT_TRUE(base::Is(s->Err(), ErrKIVSessionGroupEnded));
  EXPECT_EQ(s->Err().Message(), "KIV session group has ended");
  EXPECT_TRUE(base::Is(base::BlockOn(s->Update(base::Background(), routes)),
                       ErrKIVSessionGroupEnded));
}

TEST_F(SessionTest, StopWithAnEndedContextStillClosesTheService) {
  auto s = session(tcpRoutes(2));
  // Keeps the service running after the graceful close, so the first Stop cannot finish before its
  // context is looked at.
  svc->holdRun = true;
  s->start(base::Executor::Default());
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(base::BlockOn(s->Stop(ended)), base::ErrCanceled));
  EXPECT_EQ(svc->gracefulCloses, 1);
  svc->end();
  // The second Stop only waits for the end: the close already asked for is not repeated, and a
  // stop that was asked for leaves no error.
  EXPECT_FALSE(base::BlockOn(s->Stop(base::Background())));
  EXPECT_EQ(svc->gracefulCloses, 1);
  EXPECT_FALSE(s->Err());
}

TEST_F(SessionTest, DrainPreparesThenDrainsAndRetainsOnlyDesiredRoutes) {
  auto routes = tcpRoutes(3);
  auto s = session(routes);
  s->start(base::Executor::Default());
  serve(routes[0]);
  ASSERT_FALSE(s->observe());
  s->prepareDrain();
  s->prepareDrain();
  std::vector<LocalHTTPRoute> keep{routes[0], routes[1]};
  // Under the same route ID, a different routing ID makes it another route, so r01's connections
  // are closed along with those of r02, which is not kept at all.
  keep[1].ConnectorRoutingID = "moved";
  base::BlockOn(s->retainDrainedRoutes(keep));
  // The check should not depend on the order in which connections are closed.
  std::sort(svc->closed.begin(), svc->closed.end());
  EXPECT_EQ(svc->closed, (std::vector<std::string>{"r01-nhp7", "r02-nhp7"}));
  EXPECT_FALSE(base::BlockOn(s->Drain(base::Background())));
  // Two explicit calls and one made by Drain itself, which prepares before it drains.
  EXPECT_EQ(svc->prepareDrains, 3);
  EXPECT_EQ(svc->drains, 1);
  ASSERT_TRUE(Eventually([&] { return s->Done().Closed(); }));
  EXPECT_FALSE(s->Err());
  // Routes that served report the end.
  auto states = s->RouteStates();
  EXPECT_EQ(states["r00"].Phase, RoutePhase::kPending);
  EXPECT_TRUE(base::Is(states["r00"].Err, ErrKIVSessionGroupEnded));
  EXPECT_TRUE(base::Is(s->push(), ErrKIVSessionGroupEnded));
}

}  // namespace
}  // namespace connector::share
