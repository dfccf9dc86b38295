/*
 * Pins down the retry schedule and its jitter: doubling up to the cap, attempts below 1, carried
 * delays, saturation near the end of the integer range, and the bounds of the random draw.
 */
#include "base/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

TEST(BackoffTest, DelayDoublesFromTheFirstAttemptUpToTheCap) {
  constexpr Backoff kOneToThirty{.Initial = kSecond, .Max = kSecond * 30};
  // Initial above Max: the cap applies to the first delay too.
  constexpr Backoff kAboveCap{.Initial = kSecond * 10, .Max = kSecond * 4};
  const struct {
    Backoff policy;
    int64_t attempt;
    Duration want;
  } cases[] = {
      {kOneToThirty, -3, kSecond},
      {kOneToThirty, 0, kSecond},
      {kOneToThirty, 1, kSecond},
      {kOneToThirty, 2, kSecond * 2},
      {kOneToThirty, 5, kSecond * 16},
      {kOneToThirty, 6, kSecond * 30},
      {kOneToThirty, std::numeric_limits<int64_t>::max(), kSecond * 30},
      {kAboveCap, 1, kSecond * 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.Delay(c.attempt), c.want) << "attempt " << c.attempt;
  }
  // Jitter receives the scheduled 4 s and its result is returned as it is, without a second cap.
  EXPECT_EQ(kOneToThirty.Delay(3, [](Duration d) { return d + kNanosecond; }),
            kSecond * 4 + kNanosecond);
}

TEST(BackoffTest, NextStartsAtTheFirstDelayAndSaturatesAtTheCap) {
  constexpr Backoff kAccept{.Initial = kMillisecond * 5, .Max = kSecond};
  Duration d;
  Duration seen[10];
  // Feeds each delay back in, starting from zero. The eighth is 640 ms; doubling it would give
  // 1280 ms, so the ninth is the 1 s cap.
  for (Duration& s : seen) s = d = kAccept.Next(d);
  EXPECT_EQ(seen[0], kMillisecond * 5);
  EXPECT_EQ(seen[1], kMillisecond * 10);
  EXPECT_EQ(seen[7], kMillisecond * 640);
  EXPECT_EQ(seen[8], kSecond);
  EXPECT_EQ(seen[9], kSecond);
  EXPECT_EQ(kAccept.Next(-kSecond), kMillisecond * 5);
  // A cap near the end of the range does not overflow the doubling.
  const Duration huge = Duration::FromNanoseconds(std::numeric_limits<int64_t>::max());
  constexpr Backoff kWide{.Initial = kSecond,
                          .Max = Duration::FromNanoseconds(std::numeric_limits<int64_t>::max())};
  // Twice this value would not fit in int64_t; Next compares prev with Max - prev before it
  // multiplies.
  EXPECT_EQ(kWide.Next(huge / 2 + kSecond), huge);
  // Delay stops looping once it reaches Max, here after 34 steps, so a huge attempt number returns
  // at once.
  EXPECT_EQ(kWide.Delay(std::numeric_limits<int64_t>::max()), huge);
}

TEST(BackoffTest, HalfJitterLiesInTheUpperHalf) {
  EXPECT_EQ(HalfJitter(Duration()), Duration());
  EXPECT_EQ(HalfJitter(kNanosecond), kNanosecond);
  // Half is 1 ns and the draw can add only 0, so the result is fixed.
  EXPECT_EQ(HalfJitter(kNanosecond * 2), kNanosecond);
  bool varied = false;
  const Duration first = HalfJitter(kSecond);
  for (int i = 0; i < 1000; ++i) {
    Duration j = HalfJitter(kSecond);
    ASSERT_GE(j, kMillisecond * 500);
    ASSERT_LT(j, kSecond);
    varied = varied || j != first;
  }
  EXPECT_TRUE(varied);
}

}  // namespace
}  // namespace base
