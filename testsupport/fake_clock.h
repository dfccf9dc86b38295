// A clock for tests whose time moves only when the test advances it.
//
//   testsupport::FakeClock clock;
//   base::Go("worker", [&] { (void)clock.Sleep(ctx, 5 * base::kSecond); ... });
//   clock.BlockUntil(1);            // the worker is asleep
//   clock.Advance(5 * base::kSecond);  // and now it wakes
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/time.h"

namespace testsupport {

class FakeClock final : public base::Clock {
 public:
  // Starts at 2006-01-02T15:04:05Z (and a steady reading of one hour).
  FakeClock();
  explicit FakeClock(base::Time start);

  base::Time Now() override;
  base::Duration Steady() override;
  // Blocks until the clock has been advanced by d past the call, or ctx ends (then its
  // error). A d <= 0 returns at once.
  base::Error Sleep(const base::Context& ctx, base::Duration d) override;

  // Moves the clock forward by d, waking every sleeper whose time has come.
  void Advance(base::Duration d);
  // Waits (in real time, at most limit) until at least n callers are blocked in Sleep;
  // false when the limit passed first.
  bool BlockUntil(size_t n, base::Duration limit = base::kSecond * 10);
  // The number of callers blocked in Sleep now.
  size_t Sleepers();

 private:
  struct Sleeper {
    base::Duration until;
    base::CancelFunc wake;
    bool due = false;  // taken off the list by Advance
  };

  std::mutex mu_;
  std::condition_variable changed_;
  base::Time start_;
  base::Duration elapsed_;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace testsupport
