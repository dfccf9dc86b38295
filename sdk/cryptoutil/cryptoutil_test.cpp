/*
 * Replaces the random source with a scripted byte queue, so that byte order, rejection and error
 * passing can be checked against exact values. One last test draws from the real system source.
 */
#include "sdk/cryptoutil/cryptoutil.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace sdk::cryptoutil {
namespace {

// Hands out the given bytes in order, then fails.
RandomSource Fixed(std::vector<uint8_t> bytes, int* draws = nullptr) {
  // A std::function may be copied, and the shared queue makes copies continue the same byte
  // sequence instead of restarting it.
  auto queue = std::make_shared<std::deque<uint8_t>>(bytes.begin(), bytes.end());
  return [queue, draws](std::span<uint8_t> out) -> base::Error {
    if (draws != nullptr) ++*draws;
    // Checked before a byte is taken, so a failing draw leaves both the queue and the output as
    // they were.
    if (queue->size() < out.size()) return base::ErrUnexpectedEOF;
    for (auto& b : out) {
      b = queue->front();
      queue->pop_front();
    }
    return base::Error();
  };
}

TEST(CryptoutilTest, IntegersAreBigEndian) {
  EXPECT_EQ(RandomUint64(Fixed({1, 2, 3, 4, 5, 6, 7, 8})).value(), 0x0102030405060708u);
  EXPECT_EQ(RandomUint32(Fixed({0xde, 0xad, 0xbe, 0xef})).value(), 0xdeadbeefu);
  EXPECT_TRUE(base::Is(RandomUint64(Fixed({1, 2, 3})).error(), base::ErrUnexpectedEOF));
}

TEST(CryptoutilTest, RandomInt64nRejectsTheBiasedRange) {
  EXPECT_EQ(RandomInt64n(Fixed({}), 0).error().Message(), "cryptoutil: random bound must be positive");
  EXPECT_EQ(RandomInt64n(Fixed({}), -5).error().Message(), "cryptoutil: random bound must be positive");
  // With n = 1 nothing is rejected and the remainder is 0, even for the largest draw.
  EXPECT_EQ(RandomInt64n(Fixed({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 1).value(), 0);

  // n = 2^62 + 3: 2^64 mod n = 2^64 - 3n = 2^62 - 9, so a draw of 5 is rejected and the
  // next one is used.
  const uint64_t big = (uint64_t{1} << 62) + 3;
  int draws = 0;
  auto got = RandomInt64n(Fixed({0, 0, 0, 0, 0, 0, 0, 5,                             // rejected
                                 0x40, 0, 0, 0, 0, 0, 0, 9},                         // 2^62 + 9
                                &draws),
                          static_cast<int64_t>(big));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(*got, 6);  // (2^62 + 9) mod (2^62 + 3)
  // The only draw is rejected and the retry finds the queue empty, so the error must come out of
  // the loop.
  EXPECT_TRUE(base::Is(RandomInt64n(Fixed({0, 0, 0, 0, 0, 0, 0, 5}), static_cast<int64_t>(big)).error(),
                       base::ErrUnexpectedEOF));
}

TEST(CryptoutilTest, SystemRandom) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(base::ConstantTimeEqual(*a, *b));
}

}  // namespace
}  // namespace sdk::cryptoutil
