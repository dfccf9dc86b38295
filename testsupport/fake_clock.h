// A clock for tests whose time moves only when the test advances it.
//
//   testsupport::FakeClock clock;
//   base::Go("worker", [&] { (void)clock.Sleep(ctx, 5 * base::kSecond); ... });
//   clock.BlockUntil(1);            // the worker is asleep
//   clock.Advance(5 * base::kSecond);  // and now it wakes
//
// AfterFunc functions wait in a list, not on threads: Advance runs those whose time has come on
// its own thread, in the order of their times, once it has woken the sleepers.
//
// A StopFunc may outlive the clock (a task left over from a test may still stop its timer): it
// then does nothing and returns false. The functions still pending when the clock goes are
// dropped without running. A sleeper woken by the last Advance may still be returning from
// Sleep when the clock goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/time.h"

namespace testsupport {

class FakeClock final : public base::Clock {
 public:
  // Starts at 2006-01-02T15:04:05Z (and a steady reading of one hour).
  FakeClock();
  explicit FakeClock(base::Time start);
  ~FakeClock() override;

  base::Time Now() override;
  base::Duration Steady() override;
  // Blocks until the clock has been advanced by d past the call, or ctx ends (then its
  // error). A d <= 0 returns at once.
  base::Error Sleep(const base::Context& ctx, base::Duration d) override;
  // A d <= 0 runs fn on a task of its own at once, as the real clock does.
  base::StopFunc AfterFunc(base::Duration d, std::function<void()> fn) override;
  // Reads and registers under one lock: an Advance lands either before (then fn may run at
  // once) or after the registration.
  base::StopFunc AtSteady(base::Duration at, std::function<void()> fn) override;

  // Moves the clock forward by d, waking every sleeper and running every AfterFunc function
  // whose time has come.
  void Advance(base::Duration d);
  // Waits (in real time, at most limit) until at least n callers are blocked in Sleep or
  // pending in AfterFunc, together; false when the limit passed first.
  bool BlockUntil(size_t n, base::Duration limit = base::kSecond * 10);
  // The number of callers blocked in Sleep now.
  size_t Sleepers();
  // The number of AfterFunc functions waiting for their time.
  size_t Timers();
  // How long until the earliest sleeper wakes; nothing when nobody sleeps.
  std::optional<base::Duration> NextWake();
  // How long until the earliest AfterFunc or AtSteady function is due; nothing when none waits.
  std::optional<base::Duration> NextTimer();

 private:
  struct Sleeper {
    base::Duration until;
    base::CancelFunc wake;
    bool due = false;  // taken off the list by Advance
  };

  struct Timer {
    base::Duration until;
    uint64_t seq = 0;
    std::function<void()> fn;
  };

  // Everything the clock keeps under its lock. The StopFuncs of its timers hold it weakly, so
  // that one called after the clock is gone finds nothing (and touches nothing of the clock);
  // a caller in Sleep holds it until it returns.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    base::Duration elapsed;
    std::list<std::shared_ptr<Sleeper>> sleepers;
    uint64_t next_seq = 0;
    std::list<std::shared_ptr<Timer>> timers;
  };

  // Runs fn on a task of its own at once.
  static base::StopFunc runSoon(std::function<void()> fn);
  // Puts fn on the list to run once elapsed reaches until; state_->mu held.
  base::StopFunc addTimerLocked(base::Duration until, std::function<void()> fn);

  const base::Time start_;
  const std::shared_ptr<State> state_;
};

}  // namespace testsupport
