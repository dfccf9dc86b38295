#include "testsupport/idle_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace testsupport {
namespace {

// A step per wake: a signal, a deadline on the clock, a Blocking call, and a child task spawned
// without naming an executor. Each must have run, or not, exactly when the executor says idle.
base::Task<void> Steps(base::Signal go, base::Clock* clock, std::atomic<int>* step) {
  co_await go.Wait();
  *step = 1;
  co_await base::Select(base::DeadlineAfter(*clock, base::kSecond * 5));
  *step = 2;
  int got = co_await base::Blocking([] {
    std::this_thread::yield();
    return 3;
  });
  *step = got;
  base::Spawn("child", [](std::atomic<int>* step) -> base::Task<void> {
    *step = 4;
    co_return;
  }(step));
}

TEST(IdleExecutorTest, RunsUntilNothingCanRunAndMovesTheClockOnlyWhenAsked) {
  FakeClock clock;
  IdleExecutor ex(clock);
  base::Signal go;
  std::atomic<int> step{0};
  ex.Spawn("steps", Steps(go, &clock, &step));

  ASSERT_TRUE(ex.RunUntilIdle());
  EXPECT_EQ(step, 0);  // waits for the signal
  go.Raise();
  ASSERT_TRUE(ex.RunUntilIdle());
  EXPECT_EQ(step, 1);  // waits for the deadline; the clock did not move
  EXPECT_EQ(clock.NextTimer(), base::kSecond * 5);
  ASSERT_TRUE(ex.RunFor(base::kSecond * 4));
  EXPECT_EQ(step, 1);
  EXPECT_EQ(clock.NextTimer(), base::kSecond);
  // The deadline, the Blocking call on another thread, and the child on this executor.
  ASSERT_TRUE(ex.RunFor(base::kSecond * 2));
  EXPECT_EQ(step, 4);
  EXPECT_EQ(clock.NextTimer(), std::nullopt);
  EXPECT_EQ(clock.Steady() - base::kHour, base::kSecond * 6);
}

TEST(IdleExecutorTest, RunUntilWaitsForOtherThreads) {
  FakeClock clock;
  IdleExecutor ex(clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::atomic<bool> ended{false};
  ex.Spawn("waiter", [](base::Context ctx, std::atomic<bool>* ended) -> base::Task<void> {
    co_await base::Select(ctx);
    *ended = true;
  }(ctx, &ended));
  ASSERT_TRUE(ex.RunUntilIdle());
  EXPECT_FALSE(ended);
  cancel();
  EXPECT_TRUE(ex.RunUntil([&] { return ended.load(); }));
  EXPECT_FALSE(ex.RunUntil([] { return false; }, base::kMillisecond * 20));
}

}  // namespace
}  // namespace testsupport
