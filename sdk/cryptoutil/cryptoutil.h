// Randomness for the knock stack (wiping is base::Wipe).
//
// All randomness comes from the operating system's CSPRNG unless a caller passes its own
// RandomSource, which tests do to fix every draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/crypto.h"
#include "base/error.h"

namespace sdk::cryptoutil {

// Fills every byte of out, or returns why it could not.
using RandomSource = std::function<base::Error(std::span<uint8_t> out)>;

// The operating system's CSPRNG.
const RandomSource& SystemRandom();

// n random bytes (wiped when the result is destroyed), or the read error.
base::Result<base::SecretBytes> RandomBytes(size_t n);
base::Result<base::SecretBytes> RandomBytes(const RandomSource& source, size_t n);

// 8 or 4 random bytes read as a big-endian unsigned integer.
base::Result<uint64_t> RandomUint64();
base::Result<uint64_t> RandomUint64(const RandomSource& source);
base::Result<uint32_t> RandomUint32();
base::Result<uint32_t> RandomUint32(const RandomSource& source);

// A uniform integer in [0, n), by rejection of the values below 2^64 mod n.
// n of zero or less fails with "cryptoutil: random bound must be positive".
base::Result<int64_t> RandomInt64n(int64_t n);
base::Result<int64_t> RandomInt64n(const RandomSource& source, int64_t n);

}  // namespace sdk::cryptoutil
