/*
 * Compares the incremental Blake2s state and the prepared HMAC key with the one-shot functions of
 * base, as hex strings, over generated keys and messages. Lengths are chosen around the 64-byte
 * block, where buffering changes behaviour.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {
namespace {

using Bytes = std::vector<uint8_t>;

// Repeatable bytes: seed advances once per byte and its top eight bits are taken, so a failing
// length gives the same data again.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  return b;
}

std::string Hex(base::ByteSpan b) { return base::EncodeHex(b); }

TEST(Blake2sTest, MatchesTheLibraryAcrossBlockBoundaries) {
  Blake2s abc;
  abc.Write(base::BytesOf(std::string_view("abc")));
  EXPECT_EQ(Hex(abc.Sum()), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

  for (size_t n : {0u, 1u, 55u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 1000u}) {
    const Bytes data = Pattern(n, static_cast<uint32_t>(n));
    const std::string want = Hex(base::Blake2s256(data));
    Blake2s whole;
    whole.Write(data);
    EXPECT_EQ(Hex(whole.Sum()), want) << n;
    EXPECT_EQ(Hex(whole.Sum()), want) << n << " (Sum leaves the state as it was)";
    // The same bytes in uneven pieces, with a digest taken midway.
    Blake2s pieces;
    size_t at = 0;
    // Steps grow 1, 4, 13, 40, so for n = 64 the pieces are 1, 4, 13, 40 and a last 6.
    for (size_t step = 1; at < n; step = step * 3 + 1) {
      const size_t take = std::min(step, n - at);
      pieces.Write(base::ByteSpan(data).subspan(at, take));
      at += take;
      EXPECT_EQ(Hex(pieces.Sum()), Hex(base::Blake2s256(base::ByteSpan(data).first(at)))) << n;
    }
    EXPECT_EQ(Hex(pieces.Sum()), want) << n;
  }
}

TEST(Blake2sTest, HmacMatchesTheLibrary) {
  // A 64-byte key fills the pad block as it is; from 65 bytes the key is hashed first.
  for (size_t keyLen : {0u, 1u, 32u, 64u, 65u, 100u}) {
    const Bytes key = Pattern(keyLen, 7);
    const HmacBlake2sKey k(key);
    for (size_t dataLen : {0u, 1u, 31u, 33u, 64u, 65u, 200u}) {
      const Bytes data = Pattern(dataLen, 11);
      EXPECT_EQ(Hex(k.Sum(data)), Hex(base::HmacBlake2s256(key, data)))
          << keyLen << "/" << dataLen;
    }
  }
}

}  // namespace
}  // namespace sdk::relayknock::nhpwire
