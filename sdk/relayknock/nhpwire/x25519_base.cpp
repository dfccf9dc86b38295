// X25519 with the base point, through the Edwards form of the curve.
//
// The library's X25519 base multiplication runs the same Montgomery ladder as any other point.
// Its Ed25519 base multiplication uses precomputed tables and costs less than half as much;
// the birational map u = (1 + y) / (1 - y) takes the Edwards point s*B to the Montgomery point
// s*9, whose u-coordinate is the X25519 public key. Both clamp the scalar the same way.
//
// The map is computed here rather than by the library's Ed25519-to-X25519 key conversion: that
// one first proves the point lies in the prime-order subgroup (a full scalar multiplication,
// more than the base multiplication itself), which s*B always does. The point is the public key
// in another form, so nothing here needs to run in constant time.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {
namespace {

// An element of GF(2^255 - 19) in five limbs of 51 bits (a limb may carry a few bits more
// between operations).
using Fe = std::array<uint64_t, 5>;
using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The low 255 bits of a little-endian encoding.
Fe fromBytes(const uint8_t* s) {
  const uint64_t w0 = load64(s), w1 = load64(s + 8), w2 = load64(s + 16), w3 = load64(s + 24);
  return {w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
          ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51};
}

Fe carried(std::array<u128, 5> r) {
  u128 c = 0;
  for (int i = 0; i < 4; ++i) {
    c = r[i] >> 51;
    r[i] &= kMask51;
    r[i + 1] += c;
  }
  c = r[4] >> 51;
  r[4] &= kMask51;
  r[0] += c * 19;
  c = r[0] >> 51;
  r[0] &= kMask51;
  r[1] += c;
  return {static_cast<uint64_t>(r[0]), static_cast<uint64_t>(r[1]), static_cast<uint64_t>(r[2]),
          static_cast<uint64_t>(r[3]), static_cast<uint64_t>(r[4])};
}

Fe add(const Fe& a, const Fe& b) {
  return carried({a[0] + u128{b[0]}, a[1] + u128{b[1]}, a[2] + u128{b[2]}, a[3] + u128{b[3]},
                  a[4] + u128{b[4]}});
}

// a - b, as a + 2p - b (b's limbs below 2^52).
Fe sub(const Fe& a, const Fe& b) {
  constexpr uint64_t twoP0 = (uint64_t{1} << 52) - 38, twoP = (uint64_t{1} << 52) - 2;
  return carried({a[0] + u128{twoP0} - b[0], a[1] + u128{twoP} - b[1], a[2] + u128{twoP} - b[2],
                  a[3] + u128{twoP} - b[3], a[4] + u128{twoP} - b[4]});
}

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t b1 = b[1] * 19, b2 = b[2] * 19, b3 = b[3] * 19, b4 = b[4] * 19;
  auto m = [](uint64_t x, uint64_t y) { return u128{x} * y; };
  return carried({
      m(a[0], b[0]) + m(a[1], b4) + m(a[2], b3) + m(a[3], b2) + m(a[4], b1),
      m(a[0], b[1]) + m(a[1], b[0]) + m(a[2], b4) + m(a[3], b3) + m(a[4], b2),
      m(a[0], b[2]) + m(a[1], b[1]) + m(a[2], b[0]) + m(a[3], b4) + m(a[4], b3),
      m(a[0], b[3]) + m(a[1], b[2]) + m(a[2], b[1]) + m(a[3], b[0]) + m(a[4], b4),
      m(a[0], b[4]) + m(a[1], b[3]) + m(a[2], b[2]) + m(a[3], b[1]) + m(a[4], b[0]),
  });
}

Fe squaredTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = mul(a, a);
  return a;
}

// z^(p - 2) = 1/z, by the usual chain of 254 squarings and 11 multiplications.
Fe invert(const Fe& z) {
  const Fe z2 = mul(z, z);
  const Fe z9 = mul(squaredTimes(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe e5 = mul(mul(z11, z11), z9);  // z^(2^5 - 1)
  const Fe e10 = mul(squaredTimes(e5, 5), e5);
  const Fe e20 = mul(squaredTimes(e10, 10), e10);
  const Fe e40 = mul(squaredTimes(e20, 20), e20);
  const Fe e50 = mul(squaredTimes(e40, 10), e10);
  const Fe e100 = mul(squaredTimes(e50, 50), e50);
  const Fe e200 = mul(squaredTimes(e100, 100), e100);
  const Fe e250 = mul(squaredTimes(e200, 50), e50);
  return mul(squaredTimes(e250, 5), z11);  // z^(2^255 - 2^5 + 11) = z^(2^255 - 21)
}

// The canonical encoding: fully reduced below p.
void toBytes(Fe h, uint8_t* out) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      h[i + 1] += h[i] >> 51;
      h[i] &= kMask51;
    }
    h[0] += 19 * (h[4] >> 51);
    h[4] &= kMask51;
  }
  // q = 1 exactly when h >= p; adding 19q and dropping bit 255 subtracts p.
  uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[4] &= kMask51;
  const uint64_t w[4] = {h[0] | (h[1] << 51), (h[1] >> 13) | (h[2] << 38),
                         (h[2] >> 26) | (h[3] << 25), (h[3] >> 39) | (h[4] << 12)};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
}

}  // namespace

bool x25519BaseViaEdwards(base::ByteSpan privateKey, std::span<uint8_t, 32> out) {
  if (privateKey.size() != 32) return false;
  std::array<uint8_t, 32> edwards{};
  // Fails only for the identity, which no clamped scalar reaches, and for an all-zero input
  // (whose clamped scalar is valid for X25519): the caller falls back then.
  if (crypto_scalarmult_ed25519_base(edwards.data(), privateKey.data()) != 0) return false;
  // y = 1 is the identity, where the map is undefined.
  std::array<uint8_t, 32> one{1};
  edwards[31] &= 0x7f;  // the sign of x, not part of y
  if (edwards == one) return false;
  const Fe y = fromBytes(edwards.data());
  const Fe unit{1, 0, 0, 0, 0};
  toBytes(mul(add(unit, y), invert(sub(unit, y))), out.data());
  return true;
}

}  // namespace sdk::relayknock::nhpwire
