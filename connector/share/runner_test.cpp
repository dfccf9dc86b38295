/*
 * Exercises the session group runner against in-memory sessions and admissions and a fake clock,
 * so backoff, rotation and expiry pass without real waiting. The harness wires the fakes into a
 * config and records the runner's callbacks. A typical test launches Run on a task of its own,
 * waits for a visible effect, waits until the runner sleeps on the clock and only then advances
 * it; time moved before the sleep began would not count towards it. Sessions are numbered from 0
 * and admissions from 1, so session 1 belongs to admission 2 when no attempt fails.
 */
#include "connector/share/runner.h"
#include "connector/share/share_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testsupport/fake_clock.h"

namespace connector::share {
namespace {

// Takes the promise as a shared pointer held in the coroutine's frame, which keeps it alive after
// launch has returned.
base::Task<void> fulfil(base::Task<base::Error> task,
                        std::shared_ptr<std::promise<base::Error>> out) {
  out->set_value(co_await std::move(task));
}

// Turns a task into a future that the test thread can wait on with a time limit, while the task
// goes on elsewhere.
std::future<base::Error> launch(base::Task<base::Error> task) {
  auto out = std::make_shared<std::promise<base::Error>>();
  auto f = out->get_future();
  base::Spawn("runner-test", fulfil(std::move(task), out));
  return f;
}

// A timeout aborts the whole process instead of failing one test: there is no error value to
// return, and the task may still be using objects on the test's stack.
base::Error await(std::future<base::Error>& f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

LocalHTTPRoute route(int i) { return numberedRoute<LocalHTTPRoute>(i); }
// Numbers run from 0 with two digits: routes(2) gives r00 and r01, with resources res-00 and
// res-01 and routing IDs route-00 and route-01. Several tests spell these names out.
std::vector<LocalHTTPRoute> routes(int n) { return numberedRoutes<LocalHTTPRoute>(n); }

// A session whose routes serve at once unless the factory says otherwise.
class FakeSession : public GroupServingSession {
 public:
  FakeSession(int index, bool serve) : index_(index), serve_(serve) {}

  base::Signal Changes() override { return changes_; }
  base::Broadcast Done() override { return done_; }
  base::Broadcast Ready() override { return ready_; }
  base::Error Err() override {
    std::lock_guard<std::mutex> lock(mu);
    return err_;
  }
  std::map<std::string, RouteState> RouteStates() override {
    std::lock_guard<std::mutex> lock(mu);
    return states;
  }
  // Records the push, then makes it the session's state. The signal is raised after the lock is
  // released, so a woken reader can take mu for RouteStates at once.
  base::Task<base::Error> Update(base::Context, std::vector<GroupRoute> rs) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      updates.push_back(rs);
      load(rs);
    }
    changes_.Raise();
    co_return base::Error();
  }
  // Always succeeds and counts its calls, which lets tests check that a session was stopped
  // exactly once.
  base::Task<base::Error> Stop(base::Context) override {
    ++stops;
    done_.Close();
    co_return base::Error();
  }

  // Rebuilds the states from the pushed set, so a route missing from it disappears. The caller
  // holds mu, or is the factory working on a session nobody else can see yet.
  void load(const std::vector<GroupRoute>& rs) {
    std::map<std::string, RouteState> next;
    for (const auto& r : rs) {
      RouteState s;
      auto old = states.find(r.RouteID);
      if (old != states.end() && old->second.Route.Equal(r)) {
        // An unchanged route keeps its phase and error across a push. A phase that a test forced
        // through setup or set() therefore survives the runner's next push of the same route.
        next[r.RouteID] = old->second;
        continue;
      }
      s.Route = r;
      // Made of route, session index and generation: r01 in session 0 after one change is
      // "r01-0-1". Tests read from it which session is the active one.
      s.ProxyName = base::Sprintf("%s-%d-%d", r.RouteID, index_, r.Generation);
      s.Phase = serve_ ? RoutePhase::kServing : RoutePhase::kPending;
      next[r.RouteID] = s;
    }
    states = std::move(next);
  }
  // Changes one route's state as a tunnel server's answer would and wakes the runner. An ID the
  // session no longer carries is added again, which lets a test repeat a report about a withdrawn
  // route.
  void set(const std::string& id, RoutePhase phase, base::Error err = {}) {
    {
      std::lock_guard<std::mutex> lock(mu);
      states[id].Phase = phase;
      states[id].Err = err;
    }
    changes_.Raise();
  }
  void end(base::Error err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      err_ = err;
    }
    done_.Close();
  }
  std::vector<GroupRoute> lastUpdate() {
    std::lock_guard<std::mutex> lock(mu);
    return updates.empty() ? std::vector<GroupRoute>{} : updates.back();
  }

  std::mutex mu;
  std::map<std::string, RouteState> states;
  // Holds pushes made through Update only; the routes handed to the factory's Start are loaded
  // without an entry here.
  std::vector<std::vector<GroupRoute>> updates;
  std::atomic<int> stops{0};

 private:
  const int index_;
  const bool serve_;
  base::Signal changes_;
  base::Broadcast done_;
  // Never closed in this fake; the tests steer readiness through the route phases alone.
  base::Broadcast ready_;
  base::Error err_;
};

class FakeFactory : public SessionGroupFactory {
 public:
  // Decides per session index whether its routes serve at once.
  std::function<bool(int)> serves = [](int) { return true; };
  // Adjusts a new session before the runner sees it.
  std::function<void(int, FakeSession&)> setup;

  base::Task<base::Result<std::shared_ptr<GroupServingSession>>> Start(
      base::Context, Admission, std::vector<GroupRoute> rs) override {
    std::shared_ptr<FakeSession> s;
    {
      // Stays held while serves and setup run, so neither may call session() or count(), which
      // lock the same mutex.
      std::lock_guard<std::mutex> lock(mu);
      const int index = static_cast<int>(sessions.size());
      s = std::make_shared<FakeSession>(index, serves(index));
      s->load(rs);
      // Comes after load, so it can override the phases just set, and before the session is
      // published, so it may touch the states without their lock.
      if (setup) setup(index, *s);
      sessions.push_back(s);
    }
    co_return std::shared_ptr<GroupServingSession>(s);
  }
  // Null until a session with that index has started; tests wait for count() or for route states
  // first.
  std::shared_ptr<FakeSession> session(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return sessions.size();
  }

 private:
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

class FakeAdmitter : public Admitter {
 public:
  // With 10 minutes the rotation falls due 30 s before expiry, so a test that leaves the clock
  // alone never sees one.
  base::Duration openTime = base::kMinute * 10;
  // When set, the open time of the nth admission (from 1); openTime otherwise.
  std::function<base::Duration(int)> openTimeOf;
  // Every Admit fails with this when set.
  base::Error failure;
  std::atomic<int> admits{0};
  std::atomic<int> retires{0};

  base::Result<Admission> Admit(const base::Context&, std::string_view k,
                                std::string_view p) override {
    // Counted before the failure check, so refused attempts are included. The first admission gets
    // number 1, which also becomes its session ID.
    const int n = ++admits;
    if (failure) return std::unexpected(failure);
    Admission a;
    a.KnockResourceID = std::string(k);
    a.ResourcePublicKey = std::string(p);
    a.RunID = base::Sprintf("%016x", n);
    a.RunAttempt = 1;
    a.Token = AdmissionToken("token");
    a.ResourceHost = "relay.test:443";
    a.SessionID = static_cast<uint64_t>(n);
    a.SessionReceipt.CellID = "cell";
    // The receipt repeats the session ID, run ID and attempt of the admission, so the two agree.
    a.SessionReceipt.SessionID = a.SessionID;
    a.SessionReceipt.SessionIssuedAtMillis = 1;
    a.SessionReceipt.RunID = a.RunID;
    a.SessionReceipt.RunAttempt = 1;
    a.OpenTime = openTimeOf ? openTimeOf(n) : openTime;
    return a;
  }
  base::Error Retire(const base::Context&, const Admission&) override {
    ++retires;
    return base::Error();
  }
};

// Holds everything a runner under test refers to. The config points at the clock and its callbacks
// capture this harness, so a test that starts Run must wait for it to end before the harness goes
// out of scope. The mutex guards the four recorded lists.
struct Harness {
  testsupport::FakeClock clock;
  std::shared_ptr<FakeAdmitter> admitter = std::make_shared<FakeAdmitter>();
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::mutex mu;
  std::vector<std::pair<std::string, base::Error>> failed;
  std::vector<std::string> serving;
  std::vector<base::Duration> retries;
  std::vector<std::tuple<int, base::Duration, base::Duration>> capped;

  SessionGroupConfig config(int n) {
    SessionGroupConfig cfg;
    cfg.KnockResourceID = "knock";
    cfg.ResourcePublicKey = "resource";
    cfg.Routes = routes(n);
    cfg.Admitter = admitter;
    cfg.Sessions = factory;
    cfg.Clock = &clock;
    cfg.OnRouteFailed = [this](const std::string& id, const base::Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      failed.emplace_back(id, err);
    };
    cfg.OnRouteServing = [this](const std::string& id, const Admission&) {
      std::lock_guard<std::mutex> lock(mu);
      serving.push_back(id);
    };
    cfg.OnRetry = [this](const base::Error&, base::Duration d) {
      std::lock_guard<std::mutex> lock(mu);
      retries.push_back(d);
    };
    // The n here is the route count passed to the callback; it hides config's own parameter.
    cfg.OnRotationLeadCapped = [this](int n, base::Duration need, base::Duration lead) {
      std::lock_guard<std::mutex> lock(mu);
      capped.emplace_back(n, need, lead);
    };
    return cfg;
  }
  std::shared_ptr<SessionGroupRunner> runner(int n) {
    auto r = NewSessionGroupRunner(config(n));
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return *r;
  }
  size_t failedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return failed.size();
  }
};

// Each bad set goes through both entrances, construction and SetRoutes, because the same rules
// apply to both and only the prefix of the message differs.
TEST(SessionGroupRunnerTest, ConstructionAndRouteChangesRefuseBadSets) {
  Harness h;
  // Starts from three valid routes and breaks a single rule, so a refusal can have only that one
  // cause.
  auto dup = [](auto change) {
    auto rs = routes(3);
    change(rs);
    return rs;
  };
  const struct {
    const char* name;
    std::vector<LocalHTTPRoute> routes;
  } rows[] = {
      {"2001 routes", routes(2001)},
      {"no routes", {}},
      {"route ID twice", dup([](auto& r) { r[1].RouteID = "r00"; })},
      {"resource twice", dup([](auto& r) { r[1].ResourcePublicKey = "res-00"; })},
      {"routing ID twice", dup([](auto& r) { r[1].ConnectorRoutingID = "route-00"; })},
  };
  // One runner receives all the refused sets in turn, so the restart calls after the loop show
  // whether any of them left a trace.
  auto runner = h.runner(2);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SessionGroupConfig cfg = h.config(1);
    cfg.Routes = row.routes;
    auto built = NewSessionGroupRunner(cfg);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().Message().starts_with("build session group: "));
    base::Error err = base::BlockOn(runner->SetRoutes(base::Background(), row.routes));
    EXPECT_TRUE(err.Message().starts_with("set session group routes: ")) << err.Message();
  }
  // The refused sets left both routes in place.
  EXPECT_FALSE(base::BlockOn(runner->RestartRoute(base::Background(), "r01")));
  EXPECT_EQ(base::BlockOn(runner->RestartRoute(base::Background(), "r07")).Message(),
            "restart session group route: \"r07\" is not in the group");

  const struct {
    const char* name;
    std::function<void(SessionGroupConfig&)> change;
    const char* want;  // empty: built
  } config[] = {
      {"no knock", [](auto& c) { c.KnockResourceID.clear(); },
       "build session group: knock resource ID is empty"},
      {"no resource", [](auto& c) { c.ResourcePublicKey.clear(); },
       "build session group: protected resource ID is empty"},
      {"no admitter", [](auto& c) { c.Admitter = nullptr; }, "build session group: admitter is nil"},
      {"no factory", [](auto& c) { c.Sessions = nullptr; },
       "build session group: session factory is nil"},
      {"negative", [](auto& c) { c.StopTimeout = -base::kSecond; },
       "build session group: durations cannot be negative"},
      {"min 10 s, max default", [](auto& c) { c.MinBackoff = base::kSecond * 10; }, ""},
      {"min 40 s, max default", [](auto& c) { c.MinBackoff = base::kSecond * 40; },
       "build session group: max backoff is below min backoff"},
  };
  for (const auto& row : config) {
    SCOPED_TRACE(row.name);
    SessionGroupConfig cfg = h.config(1);
    row.change(cfg);
    auto built = NewSessionGroupRunner(cfg);
    // An empty want marks a config that must be accepted. The backoff rows show that the default
    // maximum of 30 s is filled in before the comparison: a minimum of 10 s fits under it, while
    // 40 s is refused and does not raise the maximum.
    if (*row.want == '\0') {
      EXPECT_TRUE(built.has_value());
    } else {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().Message(), row.want);
    }
  }
}

// Without a measurement, 100 routes need a lead of 30 s. Half of 10 minutes leaves room for that;
// half of 40 s allows only 20 s and half of 1 s only 500 ms, so those two are capped and reported.
TEST(SessionGroupRunnerTest, RotationLeadIsCappedAtHalfTheOpenTimeAndReportedOnce) {
  const struct {
    base::Duration open;
    base::Duration lead;
    bool capped;
  } rows[] = {
      {base::kMinute * 10, base::kSecond * 30, false},
      {base::kSecond * 40, base::kSecond * 20, true},
      {base::kSecond, base::kMillisecond * 500, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.open.String());
    Harness h;
    auto runner = h.runner(100);
    groupCycle c;
    c.admission.OpenTime = row.open;
    c.expiresAt = base::kHour;
    EXPECT_EQ(runner->rotateAt(c), base::kHour - row.lead);
    // The repeated call must give the same time without a second report, since routes and need are
    // unchanged.
    EXPECT_EQ(runner->rotateAt(c), base::kHour - row.lead);
    ASSERT_EQ(h.capped.size(), row.capped ? 1u : 0u);
    if (row.capped) {
      EXPECT_EQ(h.capped[0], std::make_tuple(100, base::kSecond * 30, row.lead));
    }
  }
}

// Feeds the measurement by hand, with no Run task, and checks how the time per route turns into
// the rotation's lead.
TEST(SessionGroupRunnerTest, MeasuredRegistrationRaisesTheLead) {
  Harness h;
  auto runner = h.runner(100);
  groupCycle c;
  std::map<std::string, RouteState> states;
  for (const auto& r : routes(100)) {
    c.initial.insert(r.RouteID);
    states[r.RouteID].Phase = RoutePhase::kPending;
  }
  const base::Duration start = base::kHour;
  for (int i = 0; i < 100; ++i) {
    states[base::Sprintf("r%02d", i)].Phase = RoutePhase::kServing;
    // One more route serves every 400 ms: the first at 0.4 s, the last at 40 s. The 99 steps
    // between them take 39.6 s, which is 400 ms a route.
    runner->observeRegistration(c, states, start + base::kMillisecond * 400 * (i + 1));
  }
  EXPECT_TRUE(c.measured);
  // The measured 400 ms is kept with half as much again on top, hence 600 ms.
  EXPECT_EQ(runner->measuredPerRoute(), base::kMillisecond * 600);

  // At 600 ms each, 100 routes need 60 s. Half of this open time is 50 s, so the lead is capped
  // there and the report carries both values.
  c.admission.OpenTime = base::kSecond * 100;
  c.expiresAt = base::kHour;
  EXPECT_EQ(runner->rotateAt(c), base::kHour - base::kSecond * 50);
  EXPECT_EQ(runner->rotateAt(c), base::kHour - base::kSecond * 50);
  ASSERT_EQ(h.capped.size(), 1u);
  EXPECT_EQ(h.capped[0], std::make_tuple(100, base::kSecond * 60, base::kSecond * 50));

  // A route added later that takes 2 s raises the estimate to 3 s a route.
  c.initial.erase("r99");
  states["r99"].Phase = RoutePhase::kPending;
  // Because r99 is no longer among the initial routes, this pending reading starts a measurement
  // of its own. It serves 2 s later, and half as much again gives the 3 s.
  runner->observeRegistration(c, states, base::kHour * 2);
  states["r99"].Phase = RoutePhase::kServing;
  runner->observeRegistration(c, states, base::kHour * 2 + base::kSecond * 2);
  EXPECT_EQ(runner->measuredPerRoute(), base::kSecond * 3);
}

// The delay before jitter doubles from 1 s to 2, 4, 8 and 16 s and then stays at 30 s, where 32 s
// would be next. Jitter picks a value from half of that up to, but not including, the whole.
TEST(SessionGroupRunnerTest, FailedStartsAreRetriedWithJitteredDoublingBackoff) {
  Harness h;
  h.admitter->failure = base::NewError("relay unreachable");
  auto runner = h.runner(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = launch(runner->Run(ctx));
  // Nine retries go past the point where the delay stops growing, so the last four all check the
  // 30 s ceiling.
  const size_t kRetries = 9;
  for (size_t i = 0; i < kRetries; ++i) {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(h.mu);
      return h.retries.size() > i;
    })) << i;
    EXPECT_TRUE(runner->RouteStates().empty());
    // The retry is reported before the runner sleeps. Advancing without this wait could move the
    // clock before the timer is set and leave the runner asleep.
    ASSERT_TRUE(h.clock.BlockUntil(1));
    std::lock_guard<std::mutex> lock(h.mu);
    h.clock.Advance(h.retries[i]);
  }
  cancel();
  EXPECT_TRUE(base::Is(await(done), base::ErrCanceled));
  const base::Duration lows[] = {base::kMillisecond * 500, base::kSecond,     base::kSecond * 2,
                                 base::kSecond * 4,        base::kSecond * 8, base::kSecond * 15};
  for (size_t i = 0; i < kRetries; ++i) {
    // From the sixth retry on the lower bound stays at 15 s.
    const base::Duration low = lows[std::min<size_t>(i, 5)];
    EXPECT_GE(h.retries[i], low) << i;
    EXPECT_LT(h.retries[i], low * 2) << i;
  }
}

// Run gets a context that is never cancelled, so it can only end here because the group has run
// out of routes.
TEST(SessionGroupRunnerTest, GoneRoutesAreWithdrawnOnceAndTheLastEndsRun) {
  Harness h;
  auto runner = h.runner(2);
  auto done = launch(runner->Run(base::Background()));
  ASSERT_TRUE(Eventually([&] { return runner->RouteStates().size() == 2; }));
  auto s = h.factory->session(0);
  // The sentinel is wrapped, so the runner has to search the error chain to recognise a gone
  // resource. The callback must still receive this very error, not a new one.
  const base::Error gone = base::Errorf("proxy refused: %w", ErrResourceUnavailable);
  s->set("r01", RoutePhase::kFailed, gone);
  ASSERT_TRUE(Eventually([&] { return h.failedCount() == 1; }));
  EXPECT_EQ(h.failed[0].first, "r01");
  EXPECT_TRUE(h.failed[0].second.SameAs(gone));
  ASSERT_TRUE(Eventually([&] { return s->lastUpdate().size() == 1; }));
  EXPECT_EQ(s->lastUpdate()[0].RouteID, "r00");
  // A second report of the same state withdraws nothing more.
  s->set("r01", RoutePhase::kFailed, gone);

  s->set("r00", RoutePhase::kFailed, gone);
  base::Error err = await(done);
  EXPECT_TRUE(base::Is(err, ErrNoRoutesLeft)) << err.Message();
  // Two, although r01 was reported failed twice: a route already withdrawn is not reported again.
  EXPECT_EQ(h.failedCount(), 2u);
  EXPECT_EQ(s->stops.load(), 1);
  // Running out of routes still goes through the orderly end, with the session stopped and its
  // admission retired.
  EXPECT_EQ(h.admitter->retires.load(), 1);
  EXPECT_TRUE(runner->RouteStates().empty());
}

TEST(SessionGroupRunnerTest, RouteChangesReachTheSessionAndIdentityChangesAreRefused) {
  Harness h;
  auto runner = h.runner(2);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = launch(runner->Run(ctx));
  // Both routes are reported serving before the change: a report still under way could see the
  // changed route already and report it once, in its new form.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(h.mu);
    return h.serving.size() == 2;
  }));
  auto s = h.factory->session(0);

  // A second Run is refused while the first goes on.
  EXPECT_EQ(base::BlockOn(runner->Run(ctx)).Message(), "run session group: already running");

  auto next = routes(2);
  next[1].LocalPort = 9999;
  ASSERT_FALSE(base::BlockOn(runner->SetRoutes(ctx, next)));
  auto pushed = s->lastUpdate();
  ASSERT_EQ(pushed.size(), 2u);
  // Only the changed route moves to a new generation; r00 keeps 0 and with it its proxy name.
  EXPECT_EQ(pushed[0].Generation, 0u);
  EXPECT_EQ(pushed[1].Generation, 1u);
  EXPECT_EQ(pushed[1].LocalPort, 9999);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(h.mu);
    // One report comes from the start and one from the route's new form, as the changed route
    // counts as newly serving.
    return std::count(h.serving.begin(), h.serving.end(), "r01") == 2;
  }));

  auto moved = next;
  moved[1].ConnectorRoutingID = "elsewhere";
  base::Error err = base::BlockOn(runner->SetRoutes(ctx, moved));
  EXPECT_EQ(err.Message(),
            "set session group routes: route \"r01\" changes its resource identity in place "
            "(resource \"res-01\" to \"res-01\", routing \"route-01\" to \"elsewhere\"); remove "
            "the route and add it again");
  EXPECT_EQ(s->updates.size(), 2u);  // the start's push and the port change

  ASSERT_FALSE(base::BlockOn(runner->RestartRoute(ctx, "r00")));
  EXPECT_EQ(s->lastUpdate()[0].Generation, 1u);
  // Still the old routing ID: had the refused change stayed in the desired set, this push would
  // have carried it.
  EXPECT_EQ(s->lastUpdate()[1].ConnectorRoutingID, "route-01");

  cancel();
  EXPECT_TRUE(base::Is(await(done), base::ErrCanceled));
  EXPECT_EQ(s->stops.load(), 1);
}

// The first admission lasts 40 s, so its rotation starts at 20 s. The replacement serves r00 but
// never r01; at 40 s the old admission is over, and the runner promotes what it has and reports
// r01 as failed.
TEST(SessionGroupRunnerTest, PartialReplacementIsPromotedAtTheOldExpiry) {
  Harness h;
  // The replacement's admission stays open long enough that it is not itself due for rotation
  // when it is promoted; otherwise a third cycle could replace it before the check below.
  h.admitter->openTimeOf = [](int n) { return n == 1 ? base::kSecond * 40 : base::kMinute * 10; };
  h.factory->setup = [](int i, FakeSession& s) {
    // Index 1 is the replacement. Its r01 stays pending, since later pushes of the same route keep
    // the phase.
    if (i == 1) s.states["r01"].Phase = RoutePhase::kPending;
  };
  auto runner = h.runner(2);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = launch(runner->Run(ctx));
  ASSERT_TRUE(Eventually([&] { return runner->RouteStates().size() == 2; }));
  ASSERT_TRUE(h.clock.BlockUntil(1));
  h.clock.Advance(base::kSecond * 20);  // the rotation: 20 s before expiry
  ASSERT_TRUE(Eventually([&] { return h.factory->count() == 2; }));
  // The readiness wait and the attempt's bound both wait on the clock.
  ASSERT_TRUE(h.clock.BlockUntil(2));
  h.clock.Advance(base::kSecond * 20);  // the old admission expires
  ASSERT_TRUE(Eventually([&] { return h.failedCount() == 1; }));
  EXPECT_EQ(h.failed[0].first, "r01");
  EXPECT_TRUE(base::Is(h.failed[0].second, ErrRouteNotServing));
  EXPECT_EQ(h.failed[0].second.Message(),
            "Zarn share route is not serving on the replacement session before the prior "
            "admission expired");
  ASSERT_TRUE(Eventually([&] { return h.factory->session(0)->stops.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return h.admitter->retires.load() == 1; }));
  // The old session drains, stops and is retired on a task of its own, which may finish before
  // the runner has made the replacement the active one.
  EXPECT_TRUE(Eventually([&] {
    const auto states = runner->RouteStates();
    // The name "r00-1-0" belongs to session 1, so the replacement has become the active one.
    return states.contains("r00") && states.at("r00").ProxyName == "r00-1-0";
  })) << runner->RouteStates()["r00"].ProxyName;
  cancel();
  EXPECT_TRUE(base::Is(await(done), base::ErrCanceled));
}

// Here the replacement has no serving route when the old admission expires at 40 s, so there is
// nothing to promote. Both sessions are stopped and a third cycle takes over, without any further
// advance of the clock.
TEST(SessionGroupRunnerTest, ReplacementServingNothingGivesWayToAFreshCycle) {
  Harness h;
  h.admitter->openTime = base::kSecond * 40;
  h.factory->serves = [](int i) { return i != 1; };
  auto runner = h.runner(1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = launch(runner->Run(ctx));
  ASSERT_TRUE(Eventually([&] { return !runner->RouteStates().empty(); }));
  ASSERT_TRUE(h.clock.BlockUntil(1));
  h.clock.Advance(base::kSecond * 20);
  ASSERT_TRUE(Eventually([&] { return h.factory->count() == 2; }));
  // The readiness wait and the attempt's bound both wait on the clock.
  ASSERT_TRUE(h.clock.BlockUntil(2));
  h.clock.Advance(base::kSecond * 20);
  ASSERT_TRUE(Eventually([&] { return h.factory->count() == 3; }));
  ASSERT_TRUE(Eventually([&] { return runner->RouteStates().size() == 1 &&
                                      runner->RouteStates().at("r00").ProxyName == "r00-2-0"; }));
  EXPECT_EQ(h.factory->session(0)->stops.load(), 1);
  EXPECT_EQ(h.factory->session(1)->stops.load(), 1);
  // The first two admissions are retired; the third is still in use.
  EXPECT_EQ(h.admitter->retires.load(), 2);
  // The gap counts as a failed cycle, not as a failure of the route, so OnRouteFailed stays
  // silent.
  EXPECT_EQ(h.failedCount(), 0u);
  cancel();
  EXPECT_TRUE(base::Is(await(done), base::ErrCanceled));
}

}  // namespace
}  // namespace connector::share
