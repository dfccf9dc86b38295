// BLAKE2s-256 (RFC 7693, unkeyed) and HMAC over it, for the handshake's key schedule.
//
// A packet hashes a few hundred bytes in some sixty short hashes; through the library's digest
// objects each one cost more to set up than to compute. Here a state is a plain value: Sum
// finalises a copy, and an HMAC key compresses its two pad blocks once for every message it
// authenticates (the second and third HMAC of a KDF2 share their key).
#include <algorithm>
#include <cstring>

#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {

namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

uint32_t load32le(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

template <int R>
inline void mixRound(uint32_t (&v)[16], const uint32_t (&m)[16]) {
  constexpr const uint8_t* s = kSigma[R];
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
  };
  g(0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(3, 7, 11, 15, m[s[6]], m[s[7]]);
  g(0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(3, 4, 9, 14, m[s[14]], m[s[15]]);
}

}  // namespace

// ---- Blake2s ----

Blake2s::Blake2s() : h_(kIV) { h_[0] ^= 0x01010000 ^ 32; }  // no key, 32-byte digest

Blake2s::~Blake2s() { Wipe(); }

void Blake2s::Wipe() {
  base::Wipe(std::span(reinterpret_cast<uint8_t*>(h_.data()), sizeof h_));
  base::Wipe(buf_);
}

void Blake2s::compress(const uint8_t* block, bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = load32le(block + 4 * i);
  for (int i = 0; i < 8; ++i) {
    v[i] = h_[i];
    v[i + 8] = kIV[i];
  }
  v[12] ^= static_cast<uint32_t>(counter_);
  v[13] ^= static_cast<uint32_t>(counter_ >> 32);
  if (last) v[14] = ~v[14];
  mixRound<0>(v, m);
  mixRound<1>(v, m);
  mixRound<2>(v, m);
  mixRound<3>(v, m);
  mixRound<4>(v, m);
  mixRound<5>(v, m);
  mixRound<6>(v, m);
  mixRound<7>(v, m);
  mixRound<8>(v, m);
  mixRound<9>(v, m);
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::Write(base::ByteSpan data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The last block is compressed with the final flag, so a full buffer waits for more data.
    if (buffered_ == kBlockSize) {
      counter_ += kBlockSize;
      compress(buf_.data(), false);
      buffered_ = 0;
    }
    const size_t take = std::min(n, kBlockSize - buffered_);
    std::memcpy(buf_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
  }
}

void Blake2s::absorbBlock(base::ByteSpan block) {
  // Only at a block boundary, with a full block that more data will follow.
  Write(block);
  counter_ += kBlockSize;
  compress(buf_.data(), false);
  buffered_ = 0;
}

std::array<uint8_t, 32> Blake2s::Sum() const {
  Blake2s f = *this;
  f.counter_ += f.buffered_;
  std::fill(f.buf_.begin() + static_cast<std::ptrdiff_t>(f.buffered_), f.buf_.end(), 0);
  f.compress(f.buf_.data(), true);
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(f.h_[i] >> (8 * j));
  }
  return out;
}

// ---- HmacBlake2sKey ----

HmacBlake2sKey::HmacBlake2sKey(base::ByteSpan key) {
  if (key.size() > ipad_.size()) {
    Blake2s h;
    h.Write(key);
    auto digest = h.Sum();
    std::copy(digest.begin(), digest.end(), ipad_.begin());
    base::Wipe(digest);
  } else {
    std::copy(key.begin(), key.end(), ipad_.begin());
  }
  std::array<uint8_t, Blake2s::kBlockSize> opad = ipad_;
  for (auto& b : ipad_) b ^= 0x36;
  for (auto& b : opad) b ^= 0x5c;
  inner_.absorbBlock(ipad_);
  outer_.absorbBlock(opad);
  base::Wipe(opad);
}

HmacBlake2sKey::~HmacBlake2sKey() { base::Wipe(ipad_); }

std::array<uint8_t, 32> HmacBlake2sKey::Sum(base::ByteSpan data) const {
  std::array<uint8_t, 32> digest;
  if (data.empty()) {
    // The pad block itself ends the message, so it cannot come compressed ahead.
    Blake2s inner;
    inner.Write(ipad_);
    digest = inner.Sum();
  } else {
    Blake2s inner = inner_;
    inner.Write(data);
    digest = inner.Sum();
  }
  Blake2s outer = outer_;
  outer.Write(digest);
  base::Wipe(digest);
  return outer.Sum();
}

}  // namespace sdk::relayknock::nhpwire
