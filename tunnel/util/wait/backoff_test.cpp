#include "tunnel/util/wait/backoff.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"
#include "testsupport/fake_clock.h"

namespace tunnel::util::wait {
namespace {

using base::kMillisecond;
using base::kSecond;

struct Step {
  bool failed;
  base::Duration lo, hi;  // the delay lies in [lo, hi]
  base::Duration advance{};
  std::optional<base::Duration> previous{};  // else the delay of the step before
};

TEST(FastBackoff, OptionSetsInUse) {
  struct Case {
    std::string name;
    FastBackoffOptions options;
    std::vector<Step> steps;
  };
  const base::Duration ms = kMillisecond;
  const Case cases[] = {
      {"first login",
       {.Duration = kSecond, .Factor = 2, .Jitter = 0.1, .MaxDuration = kSecond * 10},
       {
           {true, kSecond, kSecond},  // the first call gives Duration whatever it is told
           {true, kSecond * 2, ms * 2200, {}, base::Duration()},  // a previous delay of 0 grows
                                                                  // from 1 s
           {true, kSecond * 4, ms * 4840},
           {true, kSecond * 8, kSecond * 10},
           {true, kSecond * 10, kSecond * 10},  // the cap comes after the jitter
           {false, kSecond, kSecond},
       }},
      {"re-login",
       {.Duration = kSecond, .Factor = 2, .Jitter = 0.1, .MaxDuration = kSecond * 20},
       {
           {false, kSecond, kSecond},
           {true, kSecond * 16, ms * 17600, {}, kSecond * 8},
           {true, kSecond * 20, kSecond * 20},
       }},
      {"keep working, with fast retries",
       {.Duration = kSecond,
        .Factor = 2,
        .Jitter = 0.1,
        .MaxDuration = kSecond * 20,
        .FastRetryCount = 3,
        .FastRetryDelay = ms * 200,
        .FastRetryJitter = 0.5,
        .FastRetryWindow = kSecond * 60},
       {
           {false, kSecond, kSecond},
           {true, ms * 200, ms * 300},  // the counter starts at 1: two fast retries
           {false, kSecond, kSecond},   // a success does not reset the counter
           {true, ms * 200, ms * 300},
           {true, kSecond * 2, ms * 2200, {}, kSecond},  // grown, and a window starts
           {true, ms * 200, ms * 300, kSecond * 10},     // three more fast retries in the window
           {true, ms * 200, ms * 300},
           {true, ms * 200, ms * 300},
           {true, kSecond * 4, ms * 4400, kSecond * 10, kSecond * 2},  // then grown delays
           {true, kSecond * 4, ms * 4400, kSecond * 41, kSecond * 2},  // the window has passed
           {true, ms * 200, ms * 300},
       }},
      {"heartbeat",
       {.Duration = kSecond * 30,
        .Factor = 2,
        .Jitter = 0.1,
        .MaxDuration = kSecond * 30,
        .InitDurationIfFail = kSecond},
       {
           {false, kSecond * 30, kSecond * 30},
           {false, kSecond * 30, kSecond * 30},
           {true, kSecond * 2, ms * 2200},  // the first failure grows from 1 s
           {true, kSecond * 4, ms * 4840},  // the next from the previous delay
           {true, kSecond * 20, kSecond * 22, {}, kSecond * 10},
           {true, kSecond * 30, kSecond * 30},
       }},
      {"no cap, no growth",
       {.Duration = kSecond, .Factor = 0, .Jitter = 0, .MaxDuration = base::Duration()},
       {
           {true, kSecond, kSecond},
           {true, kSecond * 3, kSecond * 3, {}, kSecond * 3},
       }},
      {"no cap",
       {.Duration = kSecond, .Factor = 3, .Jitter = 0},
       {
           {true, kSecond, kSecond},
           {true, kSecond * 3000, kSecond * 3000, {}, kSecond * 1000},
       }},
  };
  for (const Case& c : cases) {
    testsupport::FakeClock clock;
    auto mgr = newFastBackoffManagerWithClock(c.options, clock);
    base::Duration last;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.Advance(s.advance);
      base::Duration d = mgr->Backoff(s.previous.value_or(last), s.failed);
      EXPECT_GE(d, s.lo) << c.name << " step " << i << ": " << d.String();
      EXPECT_LE(d, s.hi) << c.name << " step " << i << ": " << d.String();
      last = d;
    }
  }
}

TEST(Jitter, StaysInRange) {
  for (int i = 0; i < 1000; ++i) {
    base::Duration d = Jitter(kSecond, 0.5);
    ASSERT_GE(d, kSecond);
    ASSERT_LT(d, kMillisecond * 1500);
    d = Jitter(kSecond, 0);  // counts as 1
    ASSERT_LT(d, kSecond * 2);
  }
  EXPECT_EQ(Jitter(base::Duration(), 0.5), base::Duration());
}

// Runs a loop on a task against a fake clock; each run of f reports the clock's time.
struct Loop {
  testsupport::FakeClock clock;
  base::Chan<base::Time> runs{100};
  base::Chan<bool> finished{1};

  base::Time start = clock.Now();
  base::Duration sinceStart() {
    auto t = runs.RecvTimeout(kSecond * 10);
    EXPECT_TRUE(t.has_value());
    return t ? t->Sub(start) : base::Duration();
  }
  // Lets the loop's wait run out: nothing happens a moment before d, the next run at d.
  void expectWait(base::Duration d) {
    ASSERT_TRUE(clock.BlockUntil(1));
    clock.Advance(d - base::kNanosecond);
    EXPECT_FALSE(runs.TryRecv().has_value());
    EXPECT_EQ(clock.Sleepers(), 1u);
    clock.Advance(base::kNanosecond);
  }
};

TEST(BackoffUntil, SlidingAndFixedDelays) {
  // Two failures, one success, then done: with sliding, each run's own outcome sets its delay.
  for (bool sliding : {true, false}) {
    SCOPED_TRACE(sliding ? "sliding" : "not sliding");
    Loop l;
    int n = 0;
    auto mgr = newFastBackoffManagerWithClock({.Duration = kSecond, .Factor = 2}, l.clock);
    base::Go("loop", [&] {
      BackoffUntil(
          [&] {
            l.runs.Send(l.clock.Now());
            ++n;
            return std::pair<bool, base::Error>{n == 4, n <= 2 ? base::ErrEOF : base::Error()};
          },
          *mgr, sliding, base::Background(), l.clock);
      l.finished.Send(true);
    });
    EXPECT_EQ(l.sinceStart(), base::Duration());
    if (sliding) {
      l.expectWait(kSecond * 2);
      EXPECT_EQ(l.sinceStart(), kSecond * 2);
      l.expectWait(kSecond * 4);
      EXPECT_EQ(l.sinceStart(), kSecond * 6);
      l.expectWait(kSecond);
      EXPECT_EQ(l.sinceStart(), kSecond * 7);
    } else {
      l.expectWait(kSecond);
      EXPECT_EQ(l.sinceStart(), kSecond);
      l.expectWait(kSecond * 2);
      EXPECT_EQ(l.sinceStart(), kSecond * 3);
      l.expectWait(kSecond * 4);
      EXPECT_EQ(l.sinceStart(), kSecond * 7);
    }
    EXPECT_TRUE(l.finished.RecvTimeout(kSecond * 10).has_value());
  }
}

TEST(BackoffUntil, StopAndDone) {
  // Done ends the loop even with an error.
  Loop done;
  auto mgr = newFastBackoffManagerWithClock({.Duration = kSecond}, done.clock);
  BackoffUntil(
      [] {
        return std::pair<bool, base::Error>{true, base::ErrEOF};
      },
      *mgr, true, base::Background(), done.clock);

  // A stop given during a run ends the loop at the wait that follows; one given before the
  // start runs nothing.
  Loop l;
  auto [stop, cancel] = base::WithCancel(base::Background());
  int runs = 0;
  auto mgr2 = newFastBackoffManagerWithClock({.Duration = kSecond}, l.clock);
  BackoffUntil(
      [&, cancel = cancel] {
        ++runs;
        cancel();
        return std::pair<bool, base::Error>{false, base::Error()};
      },
      *mgr2, true, stop, l.clock);
  EXPECT_EQ(runs, 1);
  BackoffUntil(
      [&] {
        ++runs;
        return std::pair<bool, base::Error>{false, base::Error()};
      },
      *mgr2, true, stop, l.clock);
  EXPECT_EQ(runs, 1);
}

TEST(Until, RunsEveryPeriodUntilStopped) {
  Loop l;
  auto [stop, cancel] = base::WithCancel(base::Background());
  base::Go("until", [&, stop = stop] {
    Until([&] { l.runs.Send(l.clock.Now()); }, kSecond, stop, l.clock);
    l.finished.Send(true);
  });
  EXPECT_EQ(l.sinceStart(), base::Duration());
  l.expectWait(kSecond);
  EXPECT_EQ(l.sinceStart(), kSecond);
  l.expectWait(kSecond);
  EXPECT_EQ(l.sinceStart(), kSecond * 2);
  ASSERT_TRUE(l.clock.BlockUntil(1));
  cancel();
  EXPECT_TRUE(l.finished.RecvTimeout(kSecond * 10).has_value());
}

}  // namespace
}  // namespace tunnel::util::wait
