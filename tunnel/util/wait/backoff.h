// Retry loops: a function repeated with delays from a back-off manager, until it reports that it
// is done or the stop context ends.
//
//   auto mgr = wait::NewFastBackoffManager({.Duration = base::kSecond, .Factor = 2, .Jitter = 0.1,
//                                           .MaxDuration = base::kSecond * 10});
//   wait::BackoffUntil([&] { return std::pair{login() ? true : false, base::Error()}; },
//                      *mgr, true, stop);
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tunnel::util::wait {

class BackoffManager {
 public:
  virtual ~BackoffManager() = default;
  // The delay before the next run, given the previous delay and whether the previous run failed.
  virtual base::Duration Backoff(base::Duration previous, bool previous_failed) = 0;
};

// A plain function as a BackoffManager.
class BackoffFunc : public BackoffManager {
 public:
  explicit BackoffFunc(std::function<base::Duration(base::Duration, bool)> fn)
      : fn_(std::move(fn)) {}
  base::Duration Backoff(base::Duration previous, bool previous_failed) override {
    return fn_(previous, previous_failed);
  }

 private:
  std::function<base::Duration(base::Duration, bool)> fn_;
};

struct FastBackoffOptions {
  // The delay after a successful run, and the first delay.
  base::Duration Duration{};
  // Growth of the previous delay after a failure; 0 for none.
  double Factor = 0;
  // The most extra fraction added to a grown delay; 0 or less for none.
  double Jitter = 0;
  // The cap of a grown delay; 0 or less for none.
  base::Duration MaxDuration{};
  // The delay to grow from after the first failure in a row; 0 to grow the previous delay.
  base::Duration InitDurationIfFail{};
  // Fast retries allowed per window; 0 or less for none.
  int FastRetryCount = 0;
  base::Duration FastRetryDelay{};
  double FastRetryJitter = 0;
  base::Duration FastRetryWindow{};
};

// The standard manager: growth, jitter, a cap and bursts of fast retries. It belongs to one loop
// (no lock).
std::unique_ptr<BackoffManager> newFastBackoffManagerWithClock(FastBackoffOptions options,
                                                               base::Clock& clock);

// Runs f at once and then after each delay, until f reports done (its error is then not looked
// at) or stop ends; stop is checked before each run and during each wait, never during a run.
// Not sliding: the delay is computed before each run, from the previous run's outcome. Sliding:
// after each run, from this run's outcome, and measured from its end.
void BackoffUntil(const std::function<std::pair<bool, base::Error>()>& f, BackoffManager& manager,
                  bool sliding, const base::Context& stop, base::Clock& clock);

// Runs f at once and then one period after each run ends, until stop ends.
void Until(const std::function<void()>& f, base::Duration period, const base::Context& stop,
           base::Clock& clock);

// d plus a random part of up to d * max_factor (a max_factor of 0 or less counts as 1).
base::Duration Jitter(base::Duration d, double max_factor);

}  // namespace tunnel::util::wait
