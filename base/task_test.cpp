#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/sync.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/threads.h"

namespace base {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

// Starts a Select over cases on the default executor; the future holds its answer.
template <class... Cases>
std::future<int> StartSelect(Cases... cases) {
  auto done = std::make_shared<std::promise<int>>();
  std::future<int> answer = done->get_future();
  Spawn("select", [](std::shared_ptr<std::promise<int>> done, Cases... cases) -> Task<void> {
    done->set_value(co_await Select(cases...));
  }(done, cases...));
  return answer;
}

int Answer(std::future<int>& f) {
  if (f.wait_for(kPatience) != std::future_status::ready) return -2;
  return f.get();
}

TEST(TaskSelectTest, AnswersTheCaseThatBecameReadyWhileWaiting) {
  struct Row {
    std::string name;
    int want;
  };
  const Row rows[] = {{"signal raised", 0},
                      {"broadcast closed", 1},
                      {"context cancelled", 2},
                      {"deadline reached", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::FakeClock clock;
    Signal signal;
    Broadcast broadcast;
    auto [ctx, cancel] = WithCancel(Background());
    std::future<int> answer = StartSelect(signal, broadcast, ctx, DeadlineAfter(clock, kSecond));
    // The deadline is armed last: once its timer waits, every case is armed.
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(kSecond - kNanosecond);
    switch (row.want) {
      case 0:
        signal.Raise();
        break;
      case 1:
        broadcast.Close();
        break;
      case 2:
        cancel();
        break;
      case 3:
        clock.Advance(kNanosecond);
        break;
    }
    EXPECT_EQ(Answer(answer), row.want);
    EXPECT_EQ(clock.Timers(), 0u) << "the deadline's timer outlived the Select";
    EXPECT_FALSE(signal.TryTake()) << "a raise was left behind or invented";
    cancel();
  }
}

TEST(TaskSelectTest, AnswersTheFirstCaseReadyAtTheStartAndTakesNoOtherRaise) {
  testsupport::FakeClock clock;
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  Broadcast closed;
  closed.Close();
  Signal raised;
  raised.Raise();

  std::future<int> a = StartSelect(DeadlineAfter(clock, kSecond), closed, raised, ended);
  EXPECT_EQ(Answer(a), 1);
  EXPECT_TRUE(raised.TryTake()) << "a case that was not the answer took the raise";

  raised.Raise();
  std::future<int> b = StartSelect(DeadlineAfter(clock, kSecond), raised, ended);
  EXPECT_EQ(Answer(b), 1);
  EXPECT_FALSE(raised.TryTake());

  std::future<int> c = StartSelect(DeadlineAfter(clock, -kSecond), ended);
  EXPECT_EQ(Answer(c), 0) << "a deadline in the past is ready";
}

// A fake clock that another thread advances by jump right after the given Steady reading, as
// if the Advance landed between a reading and what the reader does with it.
class JumpingClock final : public Clock {
 public:
  JumpingClock(testsupport::FakeClock& clock, int jumpAfterReading, Duration jump)
      : clock_(clock), jumpAfter_(jumpAfterReading), jump_(jump) {}
  Time Now() override { return clock_.Now(); }
  Duration Steady() override {
    const Duration now = clock_.Steady();
    if (++readings_ == jumpAfter_) clock_.Advance(jump_);
    return now;
  }
  Error Sleep(const Context& ctx, Duration d) override { return clock_.Sleep(ctx, d); }
  StopFunc AfterFunc(Duration d, std::function<void()> fn) override {
    return clock_.AfterFunc(d, std::move(fn));
  }
  StopFunc AtSteady(Duration at, std::function<void()> fn) override {
    return clock_.AtSteady(at, std::move(fn));
  }

 private:
  testsupport::FakeClock& clock_;
  std::atomic<int> readings_{0};
  const int jumpAfter_;
  const Duration jump_;
};

TEST(TaskSelectTest, ADeadlineKeepsItsTimeWhenTheClockMovesWhileItIsArmed) {
  // The Select reads the clock once to poll and once to arm; the move lands after either.
  for (int reading : {1, 2}) {
    SCOPED_TRACE(reading);
    testsupport::FakeClock fake;
    JumpingClock clock(fake, reading, kSecond * 4);
    const ClockDeadline deadline{&clock, fake.Steady() + kSecond * 5};
    std::future<int> answer = StartSelect(deadline);
    ASSERT_TRUE(fake.BlockUntil(1));
    fake.Advance(kSecond - kNanosecond);
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "the deadline fired early";
    fake.Advance(kNanosecond);
    EXPECT_EQ(Answer(answer), 0) << "the deadline missed its time";
  }
}

TEST(TaskSelectTest, AWaiterThatLostLeavesLaterRaisesToOthers) {
  testsupport::FakeClock clock;
  Signal signal;
  std::future<int> first = StartSelect(signal, DeadlineAfter(clock, kSecond));
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(kSecond);
  ASSERT_EQ(Answer(first), 1);

  // The finished Select is no longer parked on the signal, so this raise waits for the next taker.
  signal.Raise();
  signal.Raise();  // coalesces with the first
  EXPECT_TRUE(signal.TryTake());
  EXPECT_FALSE(signal.TryTake());
}

TEST(TaskSelectTest, OneRaiseWakesOneOfTwoWaiters) {
  testsupport::FakeClock clock;
  Signal signal;
  std::future<int> a = StartSelect(signal, DeadlineAfter(clock, kSecond));
  std::future<int> b = StartSelect(signal, DeadlineAfter(clock, kSecond));
  ASSERT_TRUE(clock.BlockUntil(2));
  // The raise claims one of them before Raise returns; the other stays until its deadline.
  signal.Raise();
  clock.Advance(kSecond);
  EXPECT_EQ(Answer(a) + Answer(b), 1);
  EXPECT_FALSE(signal.TryTake());
}

TEST(TaskTest, BlockingCallsGetThreadsOfTheirOwnAndReturnResults) {
  // Eight calls that can only finish together: none may wait for a thread held by another.
  constexpr int kCalls = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto meet = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, kPatience, [&] { return arrived == kCalls; });
  };
  WaitGroup wg;
  std::atomic<int> met{0};
  wg.Add(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    Spawn("meet",
          [](std::function<bool()> meet, std::atomic<int>* met, WaitGroup* wg) -> Task<void> {
            if (co_await Blocking(meet)) ++*met;
            wg->Done();
          }(meet, &met, &wg));
  }
  wg.Wait();
  EXPECT_EQ(met.load(), kCalls);

  auto moved = BlockOn([]() -> Task<std::unique_ptr<std::string>> {
    // A lambda that owns something is named before the co_await (see task.h).
    auto make = [from = std::make_shared<std::string>("from the pool")] {
      return std::make_unique<std::string>(*from);
    };
    co_return co_await Blocking(std::move(make));
  }());
  EXPECT_EQ(*moved, "from the pool");
}

TEST(TaskTest, ABlockingCallDoesNotDelayATimer) {
  Executor& ex = Executor::Default();
  WaitGroup wg;
  // Keep more blocking calls going than the executor has threads.
  for (size_t i = 0; i < ex.Threads() + 1; ++i) {
    wg.Add(1);
    Spawn("sleeper", [](WaitGroup* wg) -> Task<void> {
      co_await Blocking([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
      wg->Done();
    }(&wg));
  }
  auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration waited{};
  BlockOn([](std::chrono::steady_clock::duration* waited) -> Task<void> {
    auto t0 = std::chrono::steady_clock::now();
    (void)co_await Select(DeadlineAfter(RealClock(), kMillisecond * 10));
    *waited = std::chrono::steady_clock::now() - t0;
  }(&waited));
  EXPECT_GE(waited, std::chrono::milliseconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  wg.Wait();
}

// A pooled job goes to a thread of the pool that waits for work, named for the job while it runs.
TEST(TaskTest, PooledJobsRunOnAWaitingThread) {
  struct Seen {
    int tid = 0;
    std::string name;
  };
  auto run = [](const char* name) {
    Chan<Seen> seen(1);
    EXPECT_FALSE(TryGoPooled(name, [seen] {
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      (void)seen.TrySend(Seen{static_cast<int>(::gettid()), buf});
    }));
    auto got = seen.RecvTimeout(kSecond * 10);
    EXPECT_TRUE(got);
    return got.value_or(Seen{});
  };
  const Seen first = run("first-job");
  EXPECT_EQ(first.name, "first-job");
  ASSERT_TRUE(testsupport::Eventually([] { return testsupport::Threads("first-job") == 0; }));
  const std::set<int> waiting = testsupport::ThreadIDs("blocking");
  EXPECT_TRUE(waiting.contains(first.tid)) << "the first job's thread waits in the pool";
  const Seen second = run("second-job");
  EXPECT_TRUE(waiting.contains(second.tid)) << "started a thread " << second.tid;
  EXPECT_EQ(second.name, "second-job");
}

TEST(TaskTest, TenThousandTasksStartWaitAndFinish) {
  constexpr int kTasks = 10000;
  auto [ctx, cancel] = WithCancel(Background());
  Broadcast go;
  std::atomic<int> waiting{0};
  std::atomic<int> woken{0};
  WaitGroup wg;
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Spawn("many",
          [](Context ctx, Broadcast go, int i, std::atomic<int>* waiting, std::atomic<int>* woken,
             WaitGroup* wg) -> Task<void> {
            ++*waiting;
            // Half end with the shared context, half with the broadcast; an hour-long timer each.
            if (i % 2 == 0) {
              if (co_await Select(ctx, DeadlineAfter(RealClock(), kHour)) == 0) ++*woken;
            } else {
              if (co_await Select(DeadlineAfter(RealClock(), kHour), go) == 1) ++*woken;
            }
            wg->Done();
          }(ctx, go, i, &waiting, &woken, &wg));
  }
  while (waiting.load() < kTasks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  go.Close();
  wg.Wait();
  EXPECT_EQ(woken.load(), kTasks);
}

}  // namespace
}  // namespace base
