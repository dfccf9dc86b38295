// UDP packets on a UDP stream: the compact binary record of a version-2 message frame with code
// 19, the read-writer that speaks it, and the choice of read-writer for a stream.
//
// The record is a flags byte (0x02: a remote address follows, always set; 0x01: a local address
// comes first), the addresses, the payload length (16-bit big-endian, at most 65507) and the
// payload. An address is its family (4 or 6), 4 or 16 address bytes, a 16-bit big-endian port,
// a zone length and the zone (IPv6 only). IPv4-mapped IPv6 addresses are written as family 4.
//
//   auto rw = msg::NewUDPPacketReadWriter(conn, conn, "v2", "binary-v1");
//   (*rw)->WriteMsg(udp_packet);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/io.h"
#include "tunnel/msg/messages.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/proto/wire/wire.h"

namespace tunnel::msg {

// The largest UDP payload a record carries.
inline constexpr size_t kMaxUDPPayload = 65507;

// The record of a packet (without the frame's 2-byte code).
base::Result<std::vector<uint8_t>> EncodeUDPPacketBinary(const UDPPacket* packet);
inline base::Result<std::vector<uint8_t>> EncodeUDPPacketBinary(const UDPPacket& packet) {
  return EncodeUDPPacketBinary(&packet);
}
// The packet of a record; its addresses are 4-byte IPv4 or 16-byte IPv6 addresses.
base::Result<UDPPacket> DecodeUDPPacketBinary(std::span<const uint8_t> record);

// UDPPacket messages as binary records (code 19) and every other message as a JSON message
// frame, on a frame connection. One task reads and one writes.
class V2BinaryUDPPacketReadWriter : public ReadWriter {
 public:
  explicit V2BinaryUDPPacketReadWriter(proto::wire::Conn conn) : conn_(conn) {}
  base::Result<Message> ReadMsg() override;
  using ReadWriter::ReadMsgInto;
  base::Error ReadMsgInto(Message& m) override;
  base::Error WriteMsg(const Message& m) override;

 private:
  proto::wire::Conn conn_;
};

std::shared_ptr<V2BinaryUDPPacketReadWriter> NewV2BinaryUDPPacketReadWriter(
    const proto::wire::Conn& conn);

// The read-writer of a UDP stream for the session's wire protocol word and the UDP packet codec
// of its server hello (empty in version 1): version-1 frames, version-2 JSON frames, or binary
// records. The streams are not owned.
base::Result<std::shared_ptr<ReadWriter>> NewUDPPacketReadWriter(base::net::Reader& r,
                                                                 base::net::Writer& w,
                                                                 std::string_view wire_protocol,
                                                                 std::string_view udp_codec);

}  // namespace tunnel::msg
