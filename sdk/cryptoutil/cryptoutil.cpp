/*
 * Draws random bytes and integers through a RandomSource. The overloads without a source pass
 * SystemRandom to the ones that take it, so both share one implementation, and a source's error
 * reaches the caller unchanged. Integers are assembled from a buffer that is wiped on every exit
 * path.
 */
#include "sdk/cryptoutil/cryptoutil.h"

#include <openssl/crypto.h>

#include <array>

namespace sdk::cryptoutil {

namespace {

template <size_t N>
uint64_t bigEndian(const std::array<uint8_t, N>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

template <size_t N>
base::Result<uint64_t> randomBigEndian(const RandomSource& source) {
  std::array<uint8_t, N> b{};
  base::WipeOnExit wipe(b);
  if (base::Error err = source(b); err) return std::unexpected(err);
  return bigEndian(b);
}

}  // namespace

const RandomSource& SystemRandom() {
  static const RandomSource source = [](std::span<uint8_t> out) { return base::RandomBytes(out); };
  return source;
}

base::Result<base::SecretBytes> RandomBytes(size_t n) { return RandomBytes(SystemRandom(), n); }

base::Result<base::SecretBytes> RandomBytes(const RandomSource& source, size_t n) {
  base::SecretBytes out(n);
  if (base::Error err = source(out.mutable_span()); err) return std::unexpected(err);
  return out;
}

base::Result<uint64_t> RandomUint64() { return RandomUint64(SystemRandom()); }
base::Result<uint64_t> RandomUint64(const RandomSource& source) {
  return randomBigEndian<8>(source);
}

base::Result<uint32_t> RandomUint32() { return RandomUint32(SystemRandom()); }
base::Result<uint32_t> RandomUint32(const RandomSource& source) {
  auto v = randomBigEndian<4>(source);
  if (!v) return std::unexpected(v.error());
  return static_cast<uint32_t>(*v);
}

base::Result<int64_t> RandomInt64n(int64_t n) { return RandomInt64n(SystemRandom(), n); }

base::Result<int64_t> RandomInt64n(const RandomSource& source, int64_t n) {
  // Refused before the arithmetic: zero would divide by zero, and a negative bound would turn into
  // a huge unsigned one.
  if (n <= 0) return std::unexpected(base::NewError("cryptoutil: random bound must be positive"));
  const uint64_t bound = static_cast<uint64_t>(n);
  // 2^64 mod n, computed without 128-bit arithmetic: (2^64 - n) mod n.
  const uint64_t reject = (0 - bound) % bound;
  // With n = 10, reject is 6: draws 0 to 5 are discarded and the remaining 2^64 - 6 values split
  // evenly over ten remainders. As reject is below n, more than half of the draws are accepted.
  for (;;) {
    auto v = RandomUint64(source);
    if (!v) return std::unexpected(v.error());
    if (*v >= reject) return static_cast<int64_t>(*v % bound);
  }
}

}  // namespace sdk::cryptoutil
