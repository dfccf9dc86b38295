// The RFC 6455 frame header, read and written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace tunnel::transport::websocket {

enum Opcode : uint8_t {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpBinary = 0x2,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

struct FrameHeader {
  bool Fin = true;
  uint8_t Opcode = kOpBinary;
  bool Masked = false;
  uint8_t Mask[4] = {};
  uint64_t Length = 0;
  // The header's size on the wire.
  size_t Size = 0;
};

// The header at the start of b, or nothing when b holds only part of it. A header that breaks
// the protocol (reserved bits or opcodes, a fragmented or long control frame, a length with the
// top bit set or above kMaxFramePayload) fails with ErrProtocol.
base::Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const uint8_t> b);

// The longest header: 2 bytes, 8 of extended length and 4 of mask.
inline constexpr size_t kMaxFrameHeader = 14;
// Writes h into out (at least kMaxFrameHeader bytes) and returns its size.
size_t PutFrameHeader(const FrameHeader& h, uint8_t* out);

// XORs data with the mask, starting at offset (the payload's byte index) modulo 4.
void ApplyMask(std::span<uint8_t> data, const uint8_t mask[4], size_t offset);

}  // namespace tunnel::transport::websocket
