/*
 * Checks the clock's readings, its sleepers, its timers and what happens to timers once the clock
 * is gone. Tests with a sleeping task first use BlockUntil to see it registered, then move the
 * time, and take its result from a channel with a real-time limit, so a lost wake-up fails the
 * test instead of hanging it. Timer functions run on the test's own thread inside Advance and need
 * no such waiting, except with a zero delay.
 */
#include "testsupport/fake_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"

namespace testsupport {
namespace {

using base::kSecond;

// Real time, spent in full only when an expected result fails to arrive.
constexpr base::Duration kLimit = kSecond * 5;

TEST(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  EXPECT_EQ(clock.Now().FormatRFC3339(), "2006-01-02T15:04:05Z");
  const base::Duration steady = clock.Steady();
  // 60.5 s takes 15:04:05 to 15:05:05.5, and the steady reading moves by the same amount.
  clock.Advance(base::kMinute + kSecond / 2);
  EXPECT_EQ(clock.Now().FormatRFC3339Nano(), "2006-01-02T15:05:05.5Z");
  EXPECT_EQ(clock.Steady() - steady, base::kMinute + kSecond / 2);
}

TEST(FakeClockTest, SleepWakesWhenEnoughTimeWasAdvanced) {
  FakeClock clock;
  base::Chan<std::string> woke(2);
  for (int seconds : {5, 10}) {
    base::Go("sleeper", [&clock, woke, seconds] {
      base::Error err = clock.Sleep(base::Background(), kSecond * seconds);
      woke.Send(std::to_string(seconds) + (err ? " " + err.Message() : " ok"));
    });
  }
  // Both must be registered before the clock moves: a sleep that began after the Advance would
  // count its seconds from the later time.
  ASSERT_TRUE(clock.BlockUntil(2));
  clock.Advance(kSecond * 4);
  // Advance removes due sleepers before it returns, so these counts are exact without waiting for
  // the tasks.
  EXPECT_EQ(clock.Sleepers(), 2u);
  EXPECT_FALSE(woke.TryRecv());
  clock.Advance(kSecond);
  EXPECT_EQ(woke.RecvTimeout(kLimit).value_or(""), "5 ok");
  EXPECT_EQ(clock.Sleepers(), 1u);
  // Far past the 10 s mark: a sleeper wakes when its time is reached or passed.
  clock.Advance(kSecond * 100);
  EXPECT_EQ(woke.RecvTimeout(kLimit).value_or(""), "10 ok");
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClockTest, SleepEndsWithContext) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Chan<base::Error> result(1);
  base::Go("sleeper", [&clock, ctx = ctx, result] { result.Send(clock.Sleep(ctx, base::kHour)); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  auto err = result.RecvTimeout(kLimit);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::ErrCanceled));
  // Sleep takes its entry off the list before returning, so the count is settled once the result
  // has arrived.
  EXPECT_EQ(clock.Sleepers(), 0u);

  EXPECT_TRUE(base::Is(clock.Sleep(ctx, kSecond), base::ErrCanceled));  // ended already
  EXPECT_TRUE(clock.Sleep(base::Background(), base::Duration()).ok());  // nothing to wait for
  EXPECT_FALSE(clock.BlockUntil(1, base::kMillisecond));
}

TEST(FakeClockTest, AfterFuncRunsInAdvanceInTimeOrder) {
  FakeClock clock;
  std::vector<std::string> ran;  // written by Advance's own thread
  base::StopFunc late = clock.AfterFunc(kSecond * 3, [&] {
    ran.push_back("3s");
    // A function may arm another; it waits for a later Advance.
    (void)clock.AfterFunc(kSecond, [&] { ran.push_back("again"); });
  });
  base::StopFunc early = clock.AfterFunc(kSecond, [&] { ran.push_back("1s"); });
  base::StopFunc stopped = clock.AfterFunc(kSecond * 2, [&] { ran.push_back("stopped"); });
  EXPECT_EQ(clock.Timers(), 3u);
  EXPECT_TRUE(clock.BlockUntil(3, base::kMillisecond));  // counted without a thread each
  EXPECT_TRUE(stopped());
  EXPECT_FALSE(stopped());
  clock.Advance(kSecond / 2);
  EXPECT_TRUE(ran.empty());
  // Elapsed is now 10.5 s, so the timers for 1 s and 3 s both run, in order of time. The one armed
  // inside is due at 11.5 s, which the next Advance of 1 s reaches exactly.
  clock.Advance(kSecond * 10);
  EXPECT_EQ(ran, (std::vector<std::string>{"1s", "3s"}));
  // Advance has taken both timers, so there is nothing left to stop.
  EXPECT_FALSE(early());
  EXPECT_FALSE(late());
  EXPECT_EQ(clock.Timers(), 1u);
  clock.Advance(kSecond);
  EXPECT_EQ(ran.back(), "again");
  EXPECT_EQ(clock.Timers(), 0u);

  // A zero delay runs on another task, so the result comes through a channel rather than the
  // unlocked vector.
  base::Chan<int> now(1);
  (void)clock.AfterFunc(base::Duration(), [now] { now.Send(1); });
  EXPECT_TRUE(now.RecvTimeout(kLimit));
}

TEST(FakeClockTest, BlockUntilCountsSleepersAndTimersTogether) {
  FakeClock clock;
  base::StopFunc stop = clock.AfterFunc(kSecond, [] {});
  base::Go("sleeper", [&clock] { (void)clock.Sleep(base::Background(), kSecond); });
  EXPECT_TRUE(clock.BlockUntil(2));
  EXPECT_TRUE(stop());
  // Only the sleeper is left, so a count of two is not reached and the short limit runs out.
  EXPECT_FALSE(clock.BlockUntil(2, base::kMillisecond * 10));
  // Lets the sleeping task finish.
  clock.Advance(kSecond);
}

// Tasks may outlive the test and its clock and still stop its timers: that does nothing.
TEST(FakeClockTest, StopAfterTheClockIsGoneDoesNothing) {
  base::StopFunc stop;
  {
    FakeClock clock;
    stop = clock.AfterFunc(kSecond, [] {});
  }
  EXPECT_FALSE(stop());

  // The functions still pending die with the clock, and what they hold may stop another of
  // its timers as it goes.
  struct StopsWhenDestroyed {
    std::optional<bool>* result = nullptr;
    base::StopFunc stop;
    ~StopsWhenDestroyed() {
      if (stop) *result = stop();
    }
  };
  // Empty until the destructor has run, which tells "stop was never called" from "stop returned
  // false".
  std::optional<bool> stopped;
  {
    FakeClock clock;
    // Destroyed before clock, being declared later. The last reference is then the one in the
    // first timer's function, so the holder dies inside the clock's destructor and calls stop
    // there.
    auto holder = std::make_shared<StopsWhenDestroyed>();
    holder->result = &stopped;
    (void)clock.AfterFunc(kSecond, [holder] {});
    holder->stop = clock.AfterFunc(kSecond * 2, [] {});
  }
  // The list was emptied before the functions were dropped, so the second timer is no longer
  // found.
  EXPECT_EQ(stopped, std::optional<bool>(false));
}

}  // namespace
}  // namespace testsupport
