// Capped doubling: the one retry schedule of the program's loops. A loop keeps only its constants
// and, where the delay is randomised, the jitter it applies to the schedule's value.
//
//   constexpr base::Backoff kRetry{.Initial = base::kSecond, .Max = base::kSecond * 30};
//   kRetry.Delay(1);                      // 1 s, then 2 s, 4 s, ... 30 s, 30 s
//   kRetry.Delay(n, base::HalfJitter);    // the same, drawn in [d/2, d)
//   delay = kRetry.Next(delay);           // a loop that carries its delay: 0 -> 1 s -> 2 s ...
//
// Schedules of another shape build on it or stay apart: the fast-retry manager's window and
// growth factor (tunnel/util/wait), a jitter derived from a stable identity, or a full jitter
// raised to a retry-after.
#pragma once

#include <cstdint>
#include <utility>

#include "base/time.h"

namespace base {

struct Backoff {
  // The delay of the first attempt.
  Duration Initial;
  // No delay is longer.
  Duration Max;

  // Initial doubled for each attempt after the first, at most Max; attempts below 1 count as 1.
  constexpr Duration Delay(int64_t attempt) const {
    Duration d = Initial < Max ? Initial : Max;
    for (int64_t n = 1; n < attempt && d > Duration() && d < Max; ++n) d = Next(d);
    return d;
  }

  // Delay(attempt) passed through jitter, a Duration(Duration).
  template <class Jitter>
  Duration Delay(int64_t attempt, Jitter&& jitter) const {
    return std::forward<Jitter>(jitter)(Delay(attempt));
  }

  // The delay after prev: twice prev, at most Max; no previous delay (zero or less) gives Initial.
  constexpr Duration Next(Duration prev) const {
    if (prev <= Duration()) return Initial;
    return prev >= Max - prev ? Max : prev * 2;
  }
};

// A uniform draw in [d/2, d) (d/2 rounded down) from a process-wide
// generator seeded from the system's random source; d below 2 ns is returned unchanged.
Duration HalfJitter(Duration d);

}  // namespace base
