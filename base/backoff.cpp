/*
 * Draws a random delay from the upper half of a given one, with one generator shared by the
 * process.
 */
#include "base/backoff.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

#include "base/crypto.h"

namespace base {

Duration HalfJitter(Duration d) {
  if (d < kNanosecond * 2) return d;
  static std::mutex mu;
  static std::mt19937_64 rng = [] {
    std::array<uint8_t, 8> seed{};
    (void)RandomBytes(seed);
    uint64_t s = 0;
    for (uint8_t b : seed) s = (s << 8) | b;
    return std::mt19937_64(s);
  }();
  const Duration h = d / 2;
  // For 5 ns, h is 2 and pick spans 0 to 2.
  std::uniform_int_distribution<int64_t> pick(0, (d - h).Nanoseconds() - 1);
  std::lock_guard<std::mutex> lock(mu);
  return h + Duration::FromNanoseconds(pick(rng));
}

}  // namespace base
