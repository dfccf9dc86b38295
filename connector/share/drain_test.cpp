/*
 * Checks the drain set and the wait helpers against a fake clock, so that minutes and hours pass
 * only when a test advances them. Work runs on the default executor through launch, and await
 * brings its result back to the test thread under a real-time limit. Fake sessions count their
 * stops, return chosen errors and can hang in Stop, which lets a test hold a drain at a known
 * step. The tests then look at the errors, the number of running drains and the change signal.
 */
#include "connector/share/drain.h"
#include "connector/share/share_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "testsupport/fake_clock.h"

namespace connector::share {
namespace {

constexpr base::Duration kStop = base::kSecond * 5;

// Moves a task's result into a promise. A void task has no value to pass on, so it needs its own
// branch, which is chosen at compile time.
template <class T>
base::Task<void> fulfil(base::Task<T> task, std::shared_ptr<std::promise<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->set_value();
  } else {
    out->set_value(co_await std::move(task));
  }
}

// Runs task on the default executor; its result arrives in the future.
template <class T>
std::future<T> launch(base::Task<T> task) {
  auto out = std::make_shared<std::promise<T>>();
  std::future<T> f = out->get_future();
  base::Spawn("test", fulfil(std::move(task), out));
  return f;
}

// The limit is ten real seconds, whatever the fake clock says. A timeout aborts the process: get()
// would block for good, and leaving the test would destroy locals that the stuck task still uses.
template <class T>
T await(std::future<T> f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return f.get();
}

// A session that serves nothing and offers none of the optional faces.
class PlainSession : public ServingSession {
 public:
  base::Error stopErr;
  // When set, Stop ignores its context and returns only once this is closed.
  std::optional<base::Broadcast> stopGate;
  // Counted before the gate, so a test can see that Stop has been entered while it still hangs.
  // Atomic because the test thread reads it while executor threads write.
  std::atomic<int> stops{0};

  base::Broadcast Done() override { return done_; }
  base::Error Err() override { return base::Error(); }
  base::Broadcast Ready() override { return ready_; }
  base::Task<base::Error> Stop(base::Context) override {
    ++stops;
    if (stopGate) co_await stopGate->Wait();
    done_.Close();
    co_return stopErr;
  }

 private:
  base::Broadcast done_;
  base::Broadcast ready_;
};

// A session with every optional face: its Drain waits for the drain's context unless told to
// fail at once.
class DrainingSession : public PlainSession,
                        public drainPreparer,
                        public drainingSession,
                        public drainedRouteRetainer {
 public:
  base::Error drainErr;  // returned at once when set
  std::atomic<bool> prepared{false};
  // Guards retained, which is written on the executor and read by the test.
  std::mutex mu;
  std::vector<LocalHTTPRoute> retained;

  void prepareDrain() override { prepared = true; }
  base::Task<base::Error> Drain(base::Context ctx) override {
    if (drainErr) co_return drainErr;
    (void)co_await base::Select(ctx);
    // Wrapped on purpose: the drain set has to unwrap it to see an ordinary end and drop it.
    co_return base::Errorf("drain: %w", ctx.Err());
  }
  base::Task<void> retainDrainedRoutes(std::vector<LocalHTTPRoute> routes) override {
    std::lock_guard<std::mutex> lock(mu);
    retained = std::move(routes);
    co_return;
  }
};

// op captures this, so the object must stay alive until the drain has run its retirement.
struct Retirements {
  std::atomic<int> calls{0};
  base::Error err;
  cycleDrainSet::Retirement op() {
    return [this] {
      ++calls;
      return err;
    };
  }
};

// Each row picks what ends the drain and which steps fail. The joined message keeps the order
// drain, stop, retire, one per line. Expiry and cancel both make Drain return a context error, and
// neither shows up in the result. In the last row all three steps run although the first one
// failed.
TEST(CycleDrainSetTest, ADrainStopsAndRetiresAndReportsOnlyRealFaults) {
  enum class End { kExpiry, kCancel, kAtOnce };
  struct Row {
    std::string name;
    End end;
    base::Error drainErr, stopErr, retireErr;
    std::string want;
  };
  const Row rows[] = {
      {"expiry", End::kExpiry, {}, {}, {}, ""},
      {"cancel", End::kCancel, {}, {}, {}, ""},
      {"closed connection", End::kAtOnce, base::Errorf("read: %w", base::ErrClosed), {}, {}, ""},
      {"failing stop after expiry",
       End::kExpiry,
       {},
       base::NewError("stop broke"),
       {},
       "stop broke"},
      {"failing stop after cancel",
       End::kCancel,
       {},
       base::NewError("stop broke"),
       {},
       "stop broke"},
      {"every step fails", End::kAtOnce, base::NewError("drain broke"),
       base::NewError("stop broke"), base::NewError("retire broke"),
       "drain broke\nstop broke\nretire broke"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testsupport::FakeClock clock;
    cycleDrainSet set(clock);
    auto session = std::make_shared<DrainingSession>();
    session->drainErr = r.drainErr;
    session->stopErr = r.stopErr;
    Retirements retire;
    retire.err = r.retireErr;

    ASSERT_FALSE(
        await(launch(set.start(session, clock.Now().Add(base::kMinute), kStop, retire.op()))));
    EXPECT_TRUE(session->prepared) << "prepareDrain runs before start returns";
    // A kAtOnce drain may be over before this wait begins. The signal keeps one raise, so the wait
    // still completes.
    std::future<void> changed = launch(set.changed.Wait());
    if (r.end == End::kExpiry) {
      // Time moves only once the drain waits on the clock, so the one-minute advance meets its
      // deadline exactly.
      ASSERT_TRUE(clock.BlockUntil(1));  // the drain's deadline
      clock.Advance(base::kMinute);
    } else if (r.end == End::kCancel) {
      set.cancel();
    }
    await(std::move(changed));
    EXPECT_EQ(session->stops.load(), 1);
    EXPECT_EQ(retire.calls.load(), 1);
    EXPECT_EQ(set.running(), 0u);
    EXPECT_EQ(set.takeError().Message(), r.want);
    EXPECT_FALSE(set.takeError()) << "takeError clears";
  }
}

// The third start is tried twice. First the second session's stop fails, so start returns that
// error and leaves the third unprepared, with no drain running. Then the stops succeed and only
// the third remains, which gives a count of 1.
TEST(CycleDrainSetTest, AThirdDrainFirstStopsTheTwoRunning) {
  testsupport::FakeClock clock;
  cycleDrainSet set(clock);
  ASSERT_FALSE(await(launch(set.start(nullptr, clock.Now(), kStop, nullptr))));
  EXPECT_EQ(set.running(), 0u) << "no session, no drain";

  auto first = std::make_shared<DrainingSession>();
  auto second = std::make_shared<DrainingSession>();
  auto third = std::make_shared<DrainingSession>();
  second->stopErr = base::NewError("second stop broke");
  const base::Time later = clock.Now().Add(base::kHour);
  ASSERT_FALSE(await(launch(set.start(first, later, kStop, nullptr))));
  ASSERT_FALSE(await(launch(set.start(second, later, kStop, nullptr))));
  EXPECT_EQ(set.running(), 2u);

  // The two are cancelled, stopped and waited for; the third starts only when that succeeds.
  base::Error err = await(launch(set.start(third, later, kStop, nullptr)));
  EXPECT_EQ(err.Message(), "second stop broke");
  EXPECT_EQ(first->stops.load(), 1);
  EXPECT_EQ(second->stops.load(), 1);
  EXPECT_FALSE(third->prepared);
  EXPECT_EQ(set.running(), 0u);

  ASSERT_FALSE(await(launch(set.start(first, later, kStop, nullptr))));
  ASSERT_FALSE(await(launch(set.start(second, later, kStop, nullptr))));
  // The second session is still waiting in Drain, so its Stop has not read this field yet. The
  // next start cancels it, and its stop then succeeds.
  second->stopErr = base::Error();
  ASSERT_FALSE(await(launch(set.start(third, later, kStop, nullptr))));
  EXPECT_TRUE(third->prepared);
  EXPECT_EQ(set.running(), 1u);
  // Ends the last drain before the local clock it points to is destroyed.
  EXPECT_FALSE(await(launch(set.stopAndWait(kStop))));
}

// With kStop at 5s the wait must last 10s. It returns the deadline error while the drain stays
// listed, and the stop error arrives through changed once the gate opens.
TEST(CycleDrainSetTest, AHungStopEndsTheWaitAfterTwiceTheStopTimeoutAndReportsLater) {
  testsupport::FakeClock clock;
  cycleDrainSet set(clock);
  auto session = std::make_shared<PlainSession>();
  session->stopGate = base::Broadcast();
  session->stopErr = base::NewError("late stop");
  Retirements retire;
  ASSERT_FALSE(await(launch(set.start(session, clock.Now().Add(base::kHour), kStop, retire.op()))));
  ASSERT_TRUE(Eventually([&] { return session->stops.load() == 1; }))
      << "a session without Drain is stopped at once";

  std::future<base::Error> waited = launch(set.stopAndWait(kStop));
  ASSERT_TRUE(Eventually([&] { return clock.Timers() == 1; }));  // the wait's bound
  // One nanosecond short of the bound. The 50ms of real time gives a wait that ends too early the
  // chance to show itself.
  clock.Advance(kStop * 2 - base::kNanosecond);
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.Advance(base::kNanosecond);
  base::Error err = await(std::move(waited));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(set.running(), 1u);

  std::future<void> changed = launch(set.changed.Wait());
  session->stopGate->Close();
  await(std::move(changed));
  // The timed-out wait had already called takeError, but this drain had recorded nothing then, so
  // its error is still there to collect.
  EXPECT_EQ(set.takeError().Message(), "late stop");
  EXPECT_EQ(retire.calls.load(), 1);
}

// One session lacks the retainer interface and the other has it. Both must be listed when
// retainRoutes runs, or skipping the plain one would prove nothing.
TEST(CycleDrainSetTest, RetainRoutesReachesOnlySessionsThatOfferIt) {
  testsupport::FakeClock clock;
  cycleDrainSet set(clock);
  auto plain = std::make_shared<PlainSession>();
  plain->stopGate = base::Broadcast();  // keeps it in the set
  auto draining = std::make_shared<DrainingSession>();
  const base::Time later = clock.Now().Add(base::kHour);
  ASSERT_FALSE(await(launch(set.start(plain, later, kStop, nullptr))));
  ASSERT_FALSE(await(launch(set.start(draining, later, kStop, nullptr))));

  LocalHTTPRoute route;
  route.RouteID = "r1";
  route.LocalIP = "127.0.0.1";
  route.LocalPort = 8080;
  route.ResourcePublicKey = "res";
  route.ConnectorRoutingID = "rt";
  await(launch(set.retainRoutes({route})));
  {
    std::lock_guard<std::mutex> lock(draining->mu);
    ASSERT_EQ(draining->retained.size(), 1u);
    EXPECT_TRUE(draining->retained[0].Equal(route));
  }
  // Opened before the wait: nothing advances the clock here, so with the gate shut stopAndWait
  // would reach neither the drain's end nor its bound.
  plain->stopGate->Close();
  EXPECT_FALSE(await(launch(set.stopAndWait(kStop))));
}

// Runs the same case on the blocking helper and on the task. The callback uses 3s of the 10s, so
// the wait must end after 7s more, and not a nanosecond sooner.
TEST(WaitHelpersTest, RetryAfterCountsTheCallbackInTheWait) {
  testsupport::FakeClock clock;
  const base::Error cause = base::NewError("knock failed");
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "task" : "blocking");
    std::vector<std::string> seen;
    RetryCallback cb = [&](const base::Error& err, base::Duration d) {
      seen.push_back(base::Sprintf("%v %v", err, d));
      clock.Advance(base::kSecond * 3);  // the callback itself takes three of the ten seconds
    };
    auto run = [&]() -> std::future<base::Error> {
      if (task)
        return launch(retryAfterTask(base::Background(), cb, cause, base::kSecond * 10, clock));
      // The blocking form needs its own thread, because this one has to advance the clock.
      return std::async(std::launch::async, [&] {
        return retryAfter(base::Background(), cb, cause, base::kSecond * 10, clock);
      });
    };
    std::future<base::Error> done = run();
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(base::kSecond * 7 - base::kNanosecond);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock.Advance(base::kNanosecond);
    EXPECT_FALSE(await(std::move(done)));
    // The callback is told the full 10s delay, not the 7s that remain after it.
    EXPECT_EQ(seen, std::vector<std::string>{"knock failed 10s"});
  }
}

// Nothing advances the clock, so an hour-long wait that ignored the ended context would hang. The
// callback must stay silent as well.
TEST(WaitHelpersTest, AnEndedContextEndsTheWaitsAtOnce) {
  testsupport::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  int calls = 0;
  RetryCallback cb = [&](const base::Error&, base::Duration) { ++calls; };
  const base::Error cause = base::NewError("x");
  EXPECT_TRUE(base::Is(retryAfter(ctx, cb, cause, base::kHour, clock), base::ErrCanceled));
  EXPECT_TRUE(base::Is(await(launch(retryAfterTask(ctx, cb, cause, base::kHour, clock))),
                       base::ErrCanceled));
  EXPECT_TRUE(
      base::Is(await(launch(sleepWithContextTask(ctx, base::kHour, clock))), base::ErrCanceled));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(await(launch(sleepWithContextTask(base::Background(), base::Duration(), clock))));
  // A zero delay under a live context still reports the error, which makes this the single counted
  // call.
  EXPECT_FALSE(retryAfter(base::Background(), cb, cause, base::Duration(), clock));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace connector::share
