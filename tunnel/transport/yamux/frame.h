// The yamux frame: a 12-byte big-endian header and, for data frames, its payload; the buffers
// frames and received chunks live in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/no_init.h"

namespace tunnel::transport::yamux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum FrameType : uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum FrameFlag : uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };
enum GoAwayCode : uint32_t { kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2 };

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;

  // "Vsn:0 Type:1 Flags:1 StreamID:1 Length:6029312", as the diagnostic lines show a header.
  std::string String() const;
  bool operator==(const Header&) const = default;
};

inline void EncodeHeader(const Header& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.streamID >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
}

inline Header DecodeHeader(const uint8_t* in) {
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.streamID = static_cast<uint32_t>(in[4]) << 24 | static_cast<uint32_t>(in[5]) << 16 |
               static_cast<uint32_t>(in[6]) << 8 | in[7];
  h.length = static_cast<uint32_t>(in[8]) << 24 | static_cast<uint32_t>(in[9]) << 16 |
             static_cast<uint32_t>(in[10]) << 8 | in[11];
  return h;
}

// The largest payload of one data frame: a long write becomes several frames, so that streams
// share the connection and no frame holds much memory.
inline constexpr size_t kMaxFramePayload = 128 * 1024;
// Bytes of frames and received chunks are always written before they are read: sizing them
// leaves them uninitialised rather than zeroing them.
using Frame = std::vector<uint8_t, base::NoInitAllocator<uint8_t>>;

// Spare blocks come in four sizes: a header with 16, 32, 64 or 128 KiB (kMaxFramePayload) of
// payload. A buffer gets the smallest size that holds it when it fills at least half of it;
// smaller buffers come from the allocator.
inline constexpr size_t kSmallestBlockPayload = 16 * 1024;
inline constexpr int kBlockSizes = 4;
static_assert((kSmallestBlockPayload << (kBlockSizes - 1)) == kMaxFramePayload);
// The spare blocks a session keeps, of all sizes together. Blocks only become spares after being
// in use at once, so this bounds what a busy session keeps of its own peak; it has to cover the
// blocks that circulate between the writers' queue and the readers' buffers of several busy
// streams, or frames go through the allocator again, whose trimming and faulting in of fresh
// pages cost more than the copies. A keep-alive tick that finds no block asked for since the
// previous one frees them all.
inline constexpr size_t kSpareBytes = 8 << 20;

inline constexpr size_t BlockSize(int k) { return kHeaderSize + (kSmallestBlockPayload << k); }

// Spare blocks, so that frames and received chunks of the common sizes reuse memory instead of
// going through the allocator (which maps, faults in and trims such sizes again and again).
class BlockPool {
 public:
  // A buffer of n bytes, uninitialised.
  Frame Get(size_t n);
  // Keeps f as a spare when it is a block and the spares have room; frees it otherwise.
  void Put(Frame&& f);
  // Frees the spares when no block was asked for since the previous call, so that an idle
  // session holds none.
  void TrimIfIdle();

 private:
  std::mutex mu_;
  std::vector<Frame> spare_[kBlockSizes];
  size_t spareBytes_ = 0;
  uint64_t gets_ = 0, getsAtTrim_ = 0;
};

// A frame with this header and payload (taken from pool when given).
Frame MakeFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                std::span<const uint8_t> payload = {}, BlockPool* pool = nullptr);

}  // namespace tunnel::transport::yamux
