/*
 * Adds redundancy to a stream of datagrams so that up to three lost from a group of thirteen can
 * be rebuilt without a resend. The encoder sends each payload at once and keeps a copy; the tenth
 * copy completes the group, and three parity datagrams follow. The decoder passes payloads on as
 * they arrive, files shards under their group, and solves for missing data once ten are in. Both
 * ends must derive the same matrix and take a shard's row from its seqid modulo 13.
 */
#include "tunnel/transport/kcp/fec.h"

#include <algorithm>
#include <cstring>

namespace tunnel::transport::kcp {
namespace {

// Multiplication becomes addition of logarithms to base 2. Two logs add up to at most 254 + 254 =
// 508, so exp repeats its 255-entry cycle up to index 511 and Mul needs no modulo.
struct Gf {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  Gf() {
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Brings the value back into a byte: 0x80 doubles to 0x100, and the XOR leaves 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
  // a must not be 0, which has no logarithm. For 1 the index is 255, where the repeated cycle
  // holds 1 again.
  uint8_t Inv(uint8_t a) const { return exp[255 - log[a]]; }
  uint8_t Pow(uint8_t a, int n) const {
    // Tested before a == 0 so that 0 to the power 0 is 1, which gives row 0 of the constructor's
    // matrix its leading 1.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Gf& Field() {
  static const Gf gf;
  return gf;
}

using Square = std::array<std::array<uint8_t, kDataShards>, kDataShards>;

// Gauss-Jordan inversion; false when m is singular.
bool Invert(Square m, Square& out) {
  // The row operations that reduce the copy m to the identity turn out from the identity into the
  // inverse. After a false return, out holds a half-finished result.
  const Gf& gf = Field();
  for (int r = 0; r < kDataShards; ++r) {
    out[r].fill(0);
    out[r][r] = 1;
  }
  for (int c = 0; c < kDataShards; ++c) {
    int pivot = c;
    while (pivot < kDataShards && m[pivot][c] == 0) ++pivot;
    if (pivot == kDataShards) return false;
    std::swap(m[c], m[pivot]);
    std::swap(out[c], out[pivot]);
    uint8_t inv = gf.Inv(m[c][c]);
    for (int k = 0; k < kDataShards; ++k) {
      m[c][k] = gf.Mul(m[c][k], inv);
      out[c][k] = gf.Mul(out[c][k], inv);
    }
    for (int r = 0; r < kDataShards; ++r) {
      if (r == c || m[r][c] == 0) continue;
      // Copied first, because the loop clears m[r][c] when k reaches c. Subtraction in this field
      // is XOR.
      uint8_t f = m[r][c];
      for (int k = 0; k < kDataShards; ++k) {
        m[r][k] ^= gf.Mul(f, m[c][k]);
        out[r][k] ^= gf.Mul(f, out[c][k]);
      }
    }
  }
  return true;
}

// Adds to what out already holds, so callers zero it before the first shard.
void MulAdd(uint8_t coef, const uint8_t* in, uint8_t* out, size_t len) {
  if (coef == 0) return;
  const Gf& gf = Field();
  for (size_t i = 0; i < len; ++i) out[i] ^= gf.Mul(coef, in[i]);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The last group start a sender uses before wrapping to 0.
constexpr uint32_t kSeqidWrap = 0xFFFFFFFFu / kTotalShards * kTotalShards;

}  // namespace

// Rows of powers of distinct r form a Vandermonde matrix, in which any ten rows are invertible.
// Multiplying by the inverse of the top ten keeps that property and turns those ten into the
// identity, so data shards travel unchanged.
ReedSolomon::ReedSolomon() {
  const Gf& gf = Field();
  std::array<std::array<uint8_t, kDataShards>, kTotalShards> v{};
  for (int r = 0; r < kTotalShards; ++r)
    for (int c = 0; c < kDataShards; ++c) v[r][c] = gf.Pow(static_cast<uint8_t>(r), c);
  Square top{}, inv{};
  for (int r = 0; r < kDataShards; ++r) top[r] = v[r];
  Invert(top, inv);
  for (int r = 0; r < kTotalShards; ++r)
    for (int c = 0; c < kDataShards; ++c) {
      uint8_t acc = 0;
      for (int k = 0; k < kDataShards; ++k) acc ^= gf.Mul(v[r][k], inv[k][c]);
      matrix_[r][c] = acc;
    }
}

void ReedSolomon::Encode(const std::array<const uint8_t*, kDataShards>& data, size_t len,
                         const std::array<uint8_t*, kParityShards>& parity) const {
  for (int i = 0; i < kParityShards; ++i) {
    std::memset(parity[i], 0, len);
    for (int c = 0; c < kDataShards; ++c) MulAdd(matrix_[kDataShards + i][c], data[c], parity[i], len);
  }
}

// Inverts the rows of the first ten shards present. With shard 4 lost and parity row 10 present,
// these are rows 0-3 and 5-10, and row 4 of the inverse applied to them yields shard 4.
bool ReedSolomon::Reconstruct(const std::array<const uint8_t*, kTotalShards>& present, size_t len,
                              const std::array<uint8_t*, kDataShards>& out) const {
  Square sub{}, inv{};
  std::array<const uint8_t*, kDataShards> rows{};
  int n = 0;
  for (int i = 0; i < kTotalShards && n < kDataShards; ++i) {
    if (present[i] == nullptr) continue;
    sub[n] = matrix_[i];
    rows[n++] = present[i];
  }
  if (n < kDataShards || !Invert(sub, inv)) return false;
  for (int d = 0; d < kDataShards; ++d) {
    if (present[d] != nullptr || out[d] == nullptr) continue;
    std::memset(out[d], 0, len);
    for (int k = 0; k < kDataShards; ++k) MulAdd(inv[d][k], rows[k], out[d], len);
  }
  return true;
}

// Plain KCP has its command, 81 to 84, in byte 4, so it can't match the low byte of either flag.
bool HasFecHeader(std::span<const uint8_t> d) {
  if (d.size() < kFecHeaderSize) return false;
  uint16_t flag = Get16(d.data() + 4);
  return flag == kFecData || flag == kFecParity;
}

void FecEncoder::Encode(std::span<const uint8_t> kcp) {
  buf_.resize(kFecOverhead + kcp.size());
  Put32(buf_.data(), next_++);
  Put16(buf_.data() + 4, kFecData);
  // The size counts its own two bytes: 100 bytes of KCP give 102 and a datagram of 108. It lies
  // inside the shard, so parity covers it and a rebuilt shard shows where its padding starts.
  Put16(buf_.data() + 6, static_cast<uint16_t>(kcp.size() + 2));
  std::memcpy(buf_.data() + kFecOverhead, kcp.data(), kcp.size());
  output_(buf_);
  shards_.emplace_back(buf_.begin() + kFecHeaderSize, buf_.end());
  if (shards_.size() < static_cast<size_t>(kDataShards)) return;

  size_t len = 0;
  for (auto& s : shards_) len = std::max(len, s.size());
  for (auto& s : shards_) s.resize(len, 0);
  std::array<std::vector<uint8_t>, kParityShards> parity;
  std::array<const uint8_t*, kDataShards> in{};
  std::array<uint8_t*, kParityShards> out{};
  for (int i = 0; i < kDataShards; ++i) in[i] = shards_[i].data();
  for (int i = 0; i < kParityShards; ++i) {
    parity[i].resize(kFecHeaderSize + len);
    out[i] = parity[i].data() + kFecHeaderSize;
  }
  static const ReedSolomon rs;
  rs.Encode(in, len, out);
  for (auto& p : parity) {
    Put32(p.data(), next_++);
    Put16(p.data() + 4, kFecParity);
    output_(p);
  }
  shards_.clear();
  // The limit is 4294967287, from which only 9 ids remain below 2^32, too few for a group. The
  // group ending just before it is followed by one at 0.
  if (next_ >= kSeqidWrap) next_ = 0;
}

void FecDecoder::Input(std::span<const uint8_t> d) {
  if (!HasFecHeader(d)) {
    if (d.size() > mtu_) {
      ++counters_.dropped;
      return;
    }
    deliver_(d);
    return;
  }
  if (d.size() > mtu_) {
    ++counters_.dropped;
    return;
  }
  uint32_t seqid = Get32(d.data());
  uint16_t flag = Get16(d.data() + 4);
  std::span<const uint8_t> shard = d.subspan(kFecHeaderSize);
  // Seqid 30 gives base 26 and index 4, a data slot, so a parity flag on it is refused.
  uint32_t base = seqid - seqid % kTotalShards;
  int index = static_cast<int>(seqid % kTotalShards);
  if ((flag == kFecData) != (index < kDataShards)) {
    ++counters_.dropped;
    return;
  }
  if (flag == kFecData) {
    if (shard.size() < 2) {
      ++counters_.dropped;
      return;
    }
    uint16_t size = Get16(shard.data());
    if (size < 2 || size > shard.size()) {
      ++counters_.dropped;
      return;
    }
    // Runs before the window and duplicate tests, so late or repeated data is still delivered;
    // those tests only decide whether the shard is kept for recovery.
    deliver_(shard.subspan(2, size - 2u));
    shard = shard.first(size);
  }
  // Keep the three newest groups; anything older than them is dropped. A newer group (any
  // multiple of 13, so a sender's wrap to 0 too) becomes the newest.
  constexpr int32_t kWindow = 3 * kTotalShards;
  if (newest_) {
    // The signed difference survives the wrap: base 0 after 4294967274 gives 22, which is newer.
    // With newest_ at 130, base 104 is kept and 91 is dropped.
    int32_t diff = static_cast<int32_t>(base - *newest_);
    if (diff <= -kWindow) {
      ++counters_.dropped;
      return;
    }
    if (diff > 0) newest_ = base;
  } else {
    newest_ = base;
  }
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (static_cast<int32_t>(it->first - *newest_) <= -kWindow) it = groups_.erase(it);
    else ++it;
  }
  Group& g = groups_[base];
  // A finished group stays in the map until it ages out, so its late shards are ignored instead of
  // starting it afresh.
  if (g.done || g.have[index]) return;
  g.have[index] = true;
  g.shards[index].assign(shard.begin(), shard.end());
  ++g.count;
  TryRecover(g);
}

void FecDecoder::TryRecover(Group& g) {
  if (g.count < kDataShards) return;
  bool missing = false;
  for (int i = 0; i < kDataShards; ++i) missing |= !g.have[i];
  if (!missing) {
    g.done = true;
    return;
  }
  // Every parity shard is as long as the longest data shard; no data shard may exceed it.
  size_t len = 0;
  // Ten shards with a data shard missing include at least one parity shard, so the loop always
  // sets len.
  bool have_len = false;
  for (int i = kDataShards; i < kTotalShards; ++i) {
    if (!g.have[i]) continue;
    if (have_len && g.shards[i].size() != len) {
      ++counters_.dropped;
      g.done = true;
      return;
    }
    len = g.shards[i].size();
    have_len = true;
  }
  std::array<const uint8_t*, kTotalShards> present{};
  for (int i = 0; i < kTotalShards; ++i) {
    if (!g.have[i]) continue;
    if (g.shards[i].size() > len) {
      ++counters_.dropped;
      g.done = true;
      return;
    }
    g.shards[i].resize(len, 0);
    present[i] = g.shards[i].data();
  }
  std::array<std::vector<uint8_t>, kDataShards> rebuilt;
  std::array<uint8_t*, kDataShards> out{};
  for (int i = 0; i < kDataShards; ++i) {
    if (g.have[i]) continue;
    rebuilt[i].resize(len);
    out[i] = rebuilt[i].data();
  }
  g.done = true;
  if (!rs_.Reconstruct(present, len, out)) return;
  for (int i = 0; i < kDataShards; ++i) {
    if (g.have[i]) continue;
    const std::vector<uint8_t>& s = rebuilt[i];
    if (s.size() < 2) continue;
    uint16_t size = Get16(s.data());
    if (size < 2 || size > s.size()) {
      ++counters_.dropped;
      continue;
    }
    ++counters_.recovered;
    deliver_(std::span<const uint8_t>(s).subspan(2, size - 2u));
  }
}

}  // namespace tunnel::transport::kcp
