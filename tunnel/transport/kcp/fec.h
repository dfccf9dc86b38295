// Forward error correction around KCP datagrams: every datagram carries a 6-byte header (seqid
// u32, flag u16); groups of 13 seqids hold 10 data shards and 3 Reed-Solomon parity shards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace tunnel::transport::kcp {

inline constexpr uint16_t kFecData = 0xF1;
inline constexpr uint16_t kFecParity = 0xF2;
inline constexpr size_t kFecHeaderSize = 6;
// The FEC header plus the data shard's size field.
inline constexpr size_t kFecOverhead = 8;
inline constexpr int kDataShards = 10;
inline constexpr int kParityShards = 3;
inline constexpr int kTotalShards = kDataShards + kParityShards;

// Reed-Solomon over GF(2^8) (polynomial 0x11D), 10 data and 3 parity shards.
class ReedSolomon {
 public:
  ReedSolomon();
  // parity[i] = row 10+i of the encoding matrix applied to data (all shards one length).
  void Encode(const std::array<const uint8_t*, kDataShards>& data, size_t len,
              const std::array<uint8_t*, kParityShards>& parity) const;
  // Rebuilds the missing data shards from any 10 present shards (present[i] non-null). Each
  // missing data shard is written to out[i] (len bytes). False when fewer than 10 are present.
  bool Reconstruct(const std::array<const uint8_t*, kTotalShards>& present, size_t len,
                   const std::array<uint8_t*, kDataShards>& out) const;

 private:
  std::array<std::array<uint8_t, kDataShards>, kTotalShards> matrix_;
};

class FecEncoder {
 public:
  using Output = std::function<void(std::span<const uint8_t>)>;
  explicit FecEncoder(Output output) : output_(std::move(output)) {}
  // Sends kcp as a data datagram, and the group's parity once it has 10 data shards.
  void Encode(std::span<const uint8_t> kcp);
  uint32_t NextSeqid() const { return next_; }
  void SetNextSeqid(uint32_t seqid) { next_ = seqid; }

 private:
  Output output_;
  uint32_t next_ = 0;
  std::vector<std::vector<uint8_t>> shards_;  // [size u16 + kcp] of the current group
  std::vector<uint8_t> buf_;
};

struct FecCounters {
  uint64_t recovered = 0;
  uint64_t dropped = 0;
};

class FecDecoder {
 public:
  using Deliver = std::function<void(std::span<const uint8_t>)>;
  // mtu bounds a datagram's length.
  FecDecoder(size_t mtu, Deliver deliver) : mtu_(mtu), deliver_(std::move(deliver)) {}
  // Takes one datagram: KCP bytes go to deliver at once (plain KCP too, when bytes 4-5 are no
  // FEC flag); recovered ones as soon as their group can be rebuilt.
  void Input(std::span<const uint8_t> datagram);
  const FecCounters& Counters() const { return counters_; }

 private:
  struct Group {
    std::array<std::vector<uint8_t>, kTotalShards> shards;
    std::array<bool, kTotalShards> have{};
    int count = 0;
    bool done = false;
  };
  void TryRecover(Group& g);

  size_t mtu_;
  Deliver deliver_;
  std::map<uint32_t, Group> groups_;  // by the group's first seqid
  std::optional<uint32_t> newest_;
  ReedSolomon rs_;
  FecCounters counters_;
};

// Reads the FEC header's flag; true when it is a data or parity flag.
bool HasFecHeader(std::span<const uint8_t> datagram);

}  // namespace tunnel::transport::kcp
