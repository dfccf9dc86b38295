// The yamux frame header: 12 bytes, big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace tunnel::transport::yamux
