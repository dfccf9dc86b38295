// X25519 with the base point, through the Edwards form of the curve.
//
// The library's X25519 base multiplication runs the same Montgomery ladder as any other point.
// Its Ed25519 base multiplication uses precomputed tables and costs less than half as much;
// the birational map u = (1 + y) / (1 - y) takes the Edwards point s*B to the Montgomery point
// s*9, whose u-coordinate is the X25519 public key. Both clamp the scalar the same way.
//
// The map works on the public key alone (y follows from u), so the field arithmetic below
// handles nothing secret; it is still free of data-dependent branches.
#include <sodium.h>

#include <array>
#include <cstdint>

#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {

namespace {

__extension__ using u128 = unsigned __int128;

// An element of GF(2^255 - 19) in five 51-bit limbs (a limb may exceed 51 bits by a few bits
// between operations).
using Fe = std::array<uint64_t, 5>;
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

uint64_t load64le(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

void store64le(uint8_t* b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The low 255 bits of the 32 bytes, little-endian.
Fe feFromBytes(const uint8_t* s) {
  const uint64_t w0 = load64le(s), w1 = load64le(s + 8), w2 = load64le(s + 16),
                 w3 = load64le(s + 24);
  return {w0 & kMask51, ((w0 >> 51) | (w1 << 13)) & kMask51, ((w1 >> 38) | (w2 << 26)) & kMask51,
          ((w2 >> 25) | (w3 << 39)) & kMask51, (w3 >> 12) & kMask51};
}

// One carry pass: every limb below 2^51 but the first, which stays below 2^51 + 19 * 2^13.
void feCarry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[0] += 19 * (h[4] >> 51);
  h[4] &= kMask51;
}

// Reduces the product's five 128-bit columns to limbs (factors below 2^53 per limb).
Fe feReduceWide(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += t0 >> 51;
  r[0] = static_cast<uint64_t>(t0) & kMask51;
  t2 += t1 >> 51;
  r[1] = static_cast<uint64_t>(t1) & kMask51;
  t3 += t2 >> 51;
  r[2] = static_cast<uint64_t>(t2) & kMask51;
  t4 += t3 >> 51;
  r[3] = static_cast<uint64_t>(t3) & kMask51;
  r[4] = static_cast<uint64_t>(t4) & kMask51;
  r[0] += static_cast<uint64_t>(t4 >> 51) * 19;
  r[1] += r[0] >> 51;
  r[0] &= kMask51;
  return r;
}

Fe feMul(const Fe& a, const Fe& b) {
  const uint64_t b1 = 19 * b[1], b2 = 19 * b[2], b3 = 19 * b[3], b4 = 19 * b[4];
  auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  const u128 t0 = m(a[0], b[0]) + m(a[1], b4) + m(a[2], b3) + m(a[3], b2) + m(a[4], b1);
  const u128 t1 = m(a[0], b[1]) + m(a[1], b[0]) + m(a[2], b4) + m(a[3], b3) + m(a[4], b2);
  const u128 t2 = m(a[0], b[2]) + m(a[1], b[1]) + m(a[2], b[0]) + m(a[3], b4) + m(a[4], b3);
  const u128 t3 = m(a[0], b[3]) + m(a[1], b[2]) + m(a[2], b[1]) + m(a[3], b[0]) + m(a[4], b4);
  const u128 t4 = m(a[0], b[4]) + m(a[1], b[3]) + m(a[2], b[2]) + m(a[3], b[1]) + m(a[4], b[0]);
  return feReduceWide(t0, t1, t2, t3, t4);
}

Fe feSquare(const Fe& a) {
  const uint64_t d0 = 2 * a[0], d1 = 2 * a[1], d2 = 2 * a[2], a3 = 19 * a[3], a4 = 19 * a[4];
  auto m = [](uint64_t x, uint64_t y) { return static_cast<u128>(x) * y; };
  const u128 t0 = m(a[0], a[0]) + m(d1, a4) + m(d2, a3);
  const u128 t1 = m(d0, a[1]) + m(d2, a4) + m(a[3], a3);
  const u128 t2 = m(d0, a[2]) + m(a[1], a[1]) + m(2 * a[3], a4);
  const u128 t3 = m(d0, a[3]) + m(d1, a[2]) + m(a[4], a4);
  const u128 t4 = m(d0, a[4]) + m(d1, a[3]) + m(a[2], a[2]);
  return feReduceWide(t0, t1, t2, t3, t4);
}

Fe feSquareTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = feSquare(a);
  return a;
}

// z^(p - 2) = z^(2^255 - 21), the inverse of a non-zero z.
Fe feInvert(const Fe& z) {
  const Fe z2 = feSquare(z);
  const Fe z9 = feMul(feSquareTimes(z2, 2), z);
  const Fe z11 = feMul(z9, z2);
  const Fe z2_5 = feMul(feSquare(z11), z9);                      // z^(2^5 - 1)
  const Fe z2_10 = feMul(feSquareTimes(z2_5, 5), z2_5);          // z^(2^10 - 1)
  const Fe z2_20 = feMul(feSquareTimes(z2_10, 10), z2_10);       // z^(2^20 - 1)
  const Fe z2_40 = feMul(feSquareTimes(z2_20, 20), z2_20);       // z^(2^40 - 1)
  const Fe z2_50 = feMul(feSquareTimes(z2_40, 10), z2_10);       // z^(2^50 - 1)
  const Fe z2_100 = feMul(feSquareTimes(z2_50, 50), z2_50);      // z^(2^100 - 1)
  const Fe z2_200 = feMul(feSquareTimes(z2_100, 100), z2_100);   // z^(2^200 - 1)
  const Fe z2_250 = feMul(feSquareTimes(z2_200, 50), z2_50);     // z^(2^250 - 1)
  return feMul(feSquareTimes(z2_250, 5), z11);                   // z^(2^255 - 32 + 11)
}

// The canonical 32-byte little-endian encoding (fully reduced below p).
void feToBytes(uint8_t* s, Fe h) {
  feCarry(h);
  feCarry(h);  // now h < 2^255 + 19 < 2p
  // q = 1 exactly when h >= p, that is when h + 19 carries into bit 255.
  uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kMask51;
  }
  h[4] &= kMask51;  // drops 2^255 when q was 1
  store64le(s, h[0] | (h[1] << 51));
  store64le(s + 8, (h[1] >> 13) | (h[2] << 38));
  store64le(s + 16, (h[2] >> 26) | (h[3] << 25));
  store64le(s + 24, (h[3] >> 39) | (h[4] << 12));
}

}  // namespace

bool x25519BaseViaEdwards(base::ByteSpan privateKey, std::span<uint8_t, 32> out) {
  if (privateKey.size() != 32) return false;
  std::array<uint8_t, 32> edwards{};
  // Fails only for the identity, which no clamped scalar reaches, and for an all-zero input
  // (whose clamped scalar is valid for X25519): the caller falls back then.
  if (crypto_scalarmult_ed25519_base(edwards.data(), privateKey.data()) != 0) return false;
  const Fe y = feFromBytes(edwards.data());  // the top bit is the sign of x
  const Fe one = {1, 0, 0, 0, 0};
  // 1 - y as 2p + 1 - y, so no limb goes negative (2p in limbs: 2^52 - 38, then 2^52 - 2).
  const Fe oneMinusY = {(uint64_t{1} << 52) - 38 + 1 - y[0], (uint64_t{1} << 52) - 2 - y[1],
                        (uint64_t{1} << 52) - 2 - y[2], (uint64_t{1} << 52) - 2 - y[3],
                        (uint64_t{1} << 52) - 2 - y[4]};
  const Fe onePlusY = {one[0] + y[0], y[1], y[2], y[3], y[4]};
  feToBytes(out.data(), feMul(onePlusY, feInvert(oneMinusY)));
  return true;
}

}  // namespace sdk::relayknock::nhpwire
