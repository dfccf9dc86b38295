/*
 * Computes retry delays and runs functions in a loop with them. BackoffUntil passes each run's
 * outcome to a BackoffManager and sleeps for the delay it returns; Until is the same loop with a
 * constant delay. The fast manager keeps its error count and retry window between calls, so its
 * answers depend on the order of calls. Duration arithmetic saturates instead of overflowing.
 */
#include "tunnel/util/wait/backoff.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <random>

namespace tunnel::util::wait {

namespace {

// d scaled by k, truncated towards zero; a result beyond the range saturates.
base::Duration scale(base::Duration d, double k) {
  double ns = static_cast<double>(d.Nanoseconds()) * k;
  constexpr double kMax = 9.2233720368547748e18;  // 2^63
  // The negated comparison also catches NaN, which would be undefined to convert to an integer.
  if (!(ns < kMax)) return base::Duration::FromNanoseconds(std::numeric_limits<int64_t>::max());
  if (!(ns > -kMax)) return base::Duration::FromNanoseconds(std::numeric_limits<int64_t>::min());
  return base::Duration::FromNanoseconds(static_cast<int64_t>(ns));
}

base::Duration add(base::Duration a, base::Duration b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a.Nanoseconds(), b.Nanoseconds(), &out))
    out = std::numeric_limits<int64_t>::max();
  return base::Duration::FromNanoseconds(out);
}

// One generator serves all threads, so drawing from it takes the lock; it is seeded once, on the
// first call.
double uniform() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

class fastBackoffImpl : public BackoffManager {
 public:
  fastBackoffImpl(FastBackoffOptions options, base::Clock& clock)
      : options_(options), clock_(clock) {}

  base::Duration Backoff(base::Duration previous, bool previous_failed) override {
    base::Time now = clock_.Now();
    // The first call ignores both arguments: a failure reported here is not counted.
    if (lastCalledTime_.IsZero()) {
      lastCalledTime_ = now;
      return options_.Duration;
    }
    lastCalledTime_ = now;
    consecutiveErrCount_ = previous_failed ? consecutiveErrCount_ + 1 : 0;

    if (options_.FastRetryCount > 0 && previous_failed) {
      ++countsInFastRetryWindow_;
      if (countsInFastRetryWindow_ <= options_.FastRetryCount) {
        return Jitter(options_.FastRetryDelay, options_.FastRetryJitter);
      }
      // Over the limit, a new window opens only once the old one has passed. With a count of 3,
      // the call that opens it still gets a grown delay, and the next three failures are fast.
      if (now.After(fastRetryCutoffTime_)) {
        fastRetryCutoffTime_ = now.Add(options_.FastRetryWindow);
        countsInFastRetryWindow_ = 0;
      }
    }

    if (!previous_failed) return options_.Duration;
    base::Duration d = previous;
    if (consecutiveErrCount_ == 1 && options_.InitDurationIfFail != base::Duration())
      d = options_.InitDurationIfFail;
    // Zero would stay zero under any factor, so growth starts from one second.
    if (d == base::Duration()) d = base::kSecond;
    if (options_.Factor != 0) d = scale(d, options_.Factor);
    // The jittered delay comes back as previous, so jitter compounds: factor 2 and jitter 0.1 give
    // 2 to 2.2 s, then 4 to 4.84 s. Capping afterwards keeps the result within MaxDuration.
    if (options_.Jitter > 0) d = Jitter(d, options_.Jitter);
    if (options_.MaxDuration > base::Duration() && d > options_.MaxDuration)
      d = options_.MaxDuration;
    return d;
  }

 private:
  FastBackoffOptions options_;
  base::Clock& clock_;
  base::Time lastCalledTime_;
  int consecutiveErrCount_ = 0;
  base::Time fastRetryCutoffTime_;
  // Starting at 1 makes the first burst one shorter: a count of 3 allows two fast retries before
  // the first window opens.
  int countsInFastRetryWindow_ = 1;
};

}  // namespace

std::unique_ptr<BackoffManager> newFastBackoffManagerWithClock(FastBackoffOptions options,
                                                               base::Clock& clock) {
  return std::make_unique<fastBackoffImpl>(options, clock);
}

void BackoffUntil(const std::function<std::pair<bool, base::Error>()>& f, BackoffManager& manager,
                  bool sliding, const base::Context& stop, base::Clock& clock) {
  // The first call records the start; its delay only seeds the ticker, which is reset before
  // every wait.
  (void)manager.Backoff(base::Duration(), false);
  base::Duration delay;
  bool failed = false;
  for (;;) {
    if (stop.Err()) return;
    // Here the delay reflects the run before this one. With a 1 s Duration, factor 2 and two
    // failures before a success, the waits are 1, 2, 4 s; sliding gives 2, 4, 1 s.
    if (!sliding) delay = manager.Backoff(delay, failed);
    auto [done, err] = f();
    if (done) return;
    failed = static_cast<bool>(err);
    if (sliding) delay = manager.Backoff(delay, failed);
    if (clock.Sleep(stop, delay)) return;
  }
}

void Until(const std::function<void()>& f, base::Duration period, const base::Context& stop,
           base::Clock& clock) {
  BackoffFunc every([period](base::Duration, bool) { return period; });
  BackoffUntil(
      [&f] {
        f();
        return std::pair<bool, base::Error>{false, base::Error()};
      },
      every, true, stop, clock);
}

base::Duration Jitter(base::Duration d, double max_factor) {
  // Zero therefore means up to double, not no jitter; Backoff skips the call for a zero Jitter,
  // but passes FastRetryJitter on as it is.
  if (max_factor <= 0) max_factor = 1;
  return add(d, scale(d, uniform() * max_factor));
}

}  // namespace tunnel::util::wait
