/*
 * Turns UDP packets into compact binary records and back, and carries those records in version-2
 * message frames. Encoding checks both addresses and the total size before it builds any output;
 * decoding walks the record with one position that readAddress advances, and accepts it only if
 * the payload ends exactly at the record's end. V2BinaryUDPPacketReadWriter puts the 2-byte
 * message code in front of a record and sends other messages through the JSON frame functions.
 * Once this codec is in use, a UDP packet in JSON form is refused. NewUDPPacketReadWriter picks
 * the read-writer from the protocol and codec words.
 */
#include "tunnel/msg/udp_packet_codec.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "tunnel/msg/v2_read_writer.h"

namespace tunnel::msg {

namespace wire = proto::wire;

namespace {

constexpr uint8_t kFlagLocal = 0x01;
constexpr uint8_t kFlagRemote = 0x02;
constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;

constexpr std::string_view kJSONAfterBinary =
    "received JSON UDP packet after binary codec negotiation";

base::Error frameTooLong(size_t payload) {
  return base::Errorf("v2 frame payload length %d exceeds limit %d", payload,
                      wire::kDefaultMaxFramePayloadSize);
}

// The family, address bytes and zone an address is written with, after its checks.
struct addressForm {
  uint8_t family = 0;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  std::string_view zone;            // the checked address's own
  size_t IPSize() const { return family == kFamily4 ? 4 : 16; }
  // Family, address, 2 port bytes, zone length byte and zone: 1 + 4 + 2 + 1 = 8 for IPv4, and 1 +
  // 16 + 2 + 1 + 3 = 23 for IPv6 with the zone en0. It must agree with what putAddress appends,
  // because the encoder checks and reserves by this number.
  size_t Size() const { return 1 + IPSize() + 2 + 1 + zone.size(); }
};

base::Result<addressForm> checkAddress(const UDPAddr& a) {
  const base::net::IP& ip = a.Addr();
  addressForm f;
  if (ip.Is4() || ip.Is4In6()) {
    // Tested on the address as given, before Unmap, so that a zone on a mapped address is refused
    // too.
    if (!ip.Zone().empty()) return std::unexpected(base::Errorf("IPv4 zone is forbidden"));
    auto b4 = ip.Unmap().As4();
    std::copy(b4.begin(), b4.end(), f.bytes.begin());
    f.family = kFamily4;
    return f;
  }
  // Neither family: a default-constructed address ends here.
  if (!ip.Is6()) return std::unexpected(base::Errorf("invalid IP"));
  // The zone's length has a single byte in the record, and putAddress would cut a larger number
  // down to its low 8 bits.
  if (ip.Zone().size() > 255) return std::unexpected(base::Errorf("zone exceeds 255 bytes"));
  if (!base::unicode::ValidString(ip.Zone()))
    return std::unexpected(base::Errorf("zone is not valid UTF-8"));
  f.bytes = ip.As16();
  f.family = kFamily6;
  f.zone = ip.Zone();
  return f;
}

// Relies on checkAddress having made f: the family is 4 or 6 and the zone fits its length byte.
void putAddress(std::vector<uint8_t>& out, const addressForm& f, uint16_t port) {
  out.push_back(f.family);
  out.insert(out.end(), f.bytes.begin(), f.bytes.begin() + static_cast<ptrdiff_t>(f.IPSize()));
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  out.push_back(static_cast<uint8_t>(f.zone.size()));
  out.insert(out.end(), f.zone.begin(), f.zone.end());
}

// Reads one address at in[pos], moving pos past it.
base::Result<UDPAddr> readAddress(std::span<const uint8_t> in, size_t& pos) {
  if (pos >= in.size()) return std::unexpected(base::Errorf("truncated address family"));
  const uint8_t family = in[pos++];
  if (family != kFamily4 && family != kFamily6)
    return std::unexpected(base::Errorf("unknown address family %d", family));
  const size_t ip_size = family == kFamily4 ? 4 : 16;
  // The 3 bytes after the address are the port and the zone length. pos never passes in.size(), so
  // the unsigned subtraction cannot wrap, and this one test covers the reads through p below.
  if (in.size() - pos < ip_size + 3) return std::unexpected(base::Errorf("truncated address"));
  // p stays at the first address byte while pos moves on, so the address can still be built after
  // the zone has been checked.
  const uint8_t* p = in.data() + pos;
  const uint16_t port = static_cast<uint16_t>(p[ip_size] << 8 | p[ip_size + 1]);
  const size_t zone_len = p[ip_size + 2];
  pos += ip_size + 3;
  // Comes before the IPv4 zone test, so an IPv4 address whose zone is cut short is reported as
  // truncated.
  if (in.size() - pos < zone_len) return std::unexpected(base::Errorf("truncated zone"));
  if (family == kFamily4 && zone_len != 0)
    return std::unexpected(base::Errorf("IPv4 zone is forbidden"));
  std::string zone(reinterpret_cast<const char*>(in.data() + pos), zone_len);
  pos += zone_len;
  if (!base::unicode::ValidString(zone))
    return std::unexpected(base::Errorf("zone is not valid UTF-8"));
  if (family == kFamily4) return UDPAddr(base::net::IP::From4({p[0], p[1], p[2], p[3]}), port);
  std::array<uint8_t, 16> b16;
  std::copy(p, p + 16, b16.begin());
  base::net::IP ip = base::net::IP::From16(b16);
  if (!zone.empty()) ip = ip.WithZone(std::move(zone));
  return UDPAddr(std::move(ip), port);
}

// The code goes first, high byte first: 19 becomes 00 13 in hex, and the record follows unchanged.
wire::Frame binaryFrame(std::vector<uint8_t> record) {
  wire::Frame f;
  f.Type = wire::FrameTypeMessage;
  f.Payload.reserve(2 + record.size());
  f.Payload.push_back(static_cast<uint8_t>(wire::MessageCodeUDPPacketBinary >> 8));
  f.Payload.push_back(static_cast<uint8_t>(wire::MessageCodeUDPPacketBinary));
  f.Payload.insert(f.Payload.end(), record.begin(), record.end());
  return f;
}

// The code of a message frame, when the frame is one with room for a code.
std::optional<uint16_t> messageCode(const wire::Frame& f) {
  if (f.Type != wire::FrameTypeMessage || f.Payload.size() < 2) return std::nullopt;
  return static_cast<uint16_t>(f.Payload[0] << 8 | f.Payload[1]);
}

// Only for a frame whose messageCode matched, which guarantees the 2 bytes skipped here.
base::Result<UDPPacket> decodeFrameRecord(const wire::Frame& f) {
  return DecodeUDPPacketBinary(std::span<const uint8_t>(f.Payload).subspan(2));
}

}  // namespace

base::Result<std::vector<uint8_t>> EncodeUDPPacketBinary(const UDPPacket* packet) {
  if (packet == nullptr) return std::unexpected(base::Errorf("nil UDP packet"));
  if (!packet->RemoteAddr) return std::unexpected(base::Errorf("UDP packet missing remote address"));
  if (packet->Content.size() > kMaxUDPPayload)
    return std::unexpected(base::Errorf("UDP payload length %d exceeds limit %d",
                                        packet->Content.size(), kMaxUDPPayload));
  // The local address is checked before the remote one, so its error is the one returned when both
  // are bad.
  std::optional<addressForm> local;
  if (packet->LocalAddr) {
    auto f = checkAddress(*packet->LocalAddr);
    if (!f) return std::unexpected(base::Errorf("local address: %w", f.error()));
    local = *f;
  }
  auto remote = checkAddress(*packet->RemoteAddr);
  if (!remote) return std::unexpected(base::Errorf("remote address: %w", remote.error()));
  const size_t size =
      1 + (local ? local->Size() : 0) + remote->Size() + 2 + packet->Content.size();
  // The 2 is the message code that shares the frame's payload. A packet within the payload limit
  // can still fail here: two IPv6 addresses with 255-byte zones take 275 bytes each, so 65000
  // payload bytes make 1 + 550 + 2 + 65000 + 2 = 65555, over 65536.
  if (size + 2 > wire::kDefaultMaxFramePayloadSize) return std::unexpected(frameTooLong(size + 2));

  std::vector<uint8_t> out;
  out.reserve(size);
  out.push_back(local ? kFlagRemote | kFlagLocal : kFlagRemote);
  if (local) putAddress(out, *local, packet->LocalAddr->Port());
  putAddress(out, *remote, packet->RemoteAddr->Port());
  // Cannot lose bits, as the content was limited to 65507 bytes above.
  const auto n = static_cast<uint16_t>(packet->Content.size());
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), packet->Content.begin(), packet->Content.end());
  return out;
}

base::Result<UDPPacket> DecodeUDPPacketBinary(std::span<const uint8_t> in) {
  if (in.size() < 3) return std::unexpected(base::Errorf("UDP packet body too short: %d", in.size()));
  // Counts the code's 2 bytes as the encoder does, so both sides draw the line at the same record
  // size.
  if (in.size() + 2 > wire::kDefaultMaxFramePayloadSize)
    return std::unexpected(frameTooLong(in.size() + 2));
  const uint8_t flags = in[0];
  // Unknown bits are an error and not ignored: 0x04 is refused even though the rest of the record
  // may parse.
  if (flags & ~(kFlagLocal | kFlagRemote))
    return std::unexpected(base::Errorf("reserved UDP packet flags set: 0x%02x", flags));
  if (!(flags & kFlagRemote))
    return std::unexpected(base::Errorf("UDP packet missing remote address"));
  UDPPacket p;
  size_t pos = 1;
  if (flags & kFlagLocal) {
    auto a = readAddress(in, pos);
    if (!a) return std::unexpected(base::Errorf("local address: %w", a.error()));
    p.LocalAddr = std::move(*a);
  }
  auto remote = readAddress(in, pos);
  if (!remote) return std::unexpected(base::Errorf("remote address: %w", remote.error()));
  p.RemoteAddr = std::move(*remote);
  // readAddress leaves pos at or before the end, so the subtraction cannot wrap.
  if (in.size() - pos < 2) return std::unexpected(base::Errorf("truncated UDP payload length"));
  const size_t n = static_cast<size_t>(in[pos] << 8 | in[pos + 1]);
  pos += 2;
  // Tested before the bytes present are counted, so an oversized length is reported as such even
  // when no payload follows.
  if (n > kMaxUDPPayload)
    return std::unexpected(
        base::Errorf("UDP payload length %d exceeds limit %d", n, kMaxUDPPayload));
  const size_t left = in.size() - pos;
  if (left < n)
    return std::unexpected(base::Errorf("truncated UDP payload: have %d want %d", left, n));
  // The record must be used up exactly; a declared length of 1 followed by 2 bytes fails with 1
  // trailing byte.
  if (left > n) return std::unexpected(base::Errorf("trailing UDP packet bytes: %d", left - n));
  p.Content.assign(in.begin() + static_cast<ptrdiff_t>(pos), in.end());
  return p;
}

base::Result<Message> V2BinaryUDPPacketReadWriter::ReadMsg() {
  auto frame = conn_.ReadFrame();
  if (!frame) return std::unexpected(frame.error());
  const auto code = messageCode(*frame);
  // An empty code equals neither constant, so frames of another type or too short for a code go on
  // to DecodeV2MessageFrame, which judges them.
  if (code == wire::MessageCodeUDPPacketBinary) {
    auto p = decodeFrameRecord(*frame);
    if (!p) return std::unexpected(p.error());
    return Message(std::move(*p));
  }
  if (code == V2Code(UDPPacket{})) return std::unexpected(base::Errorf("%s", kJSONAfterBinary));
  return DecodeV2MessageFrame(*frame);
}

base::Error V2BinaryUDPPacketReadWriter::ReadMsgInto(Message& m) {
  auto frame = conn_.ReadFrame();
  if (!frame) return frame.error();
  auto* target = std::get_if<UDPPacket>(&m);
  // For a record of another type the frame is handed over whole, whatever its code.
  if (target == nullptr) return DecodeV2MessageFrameInto(*frame, m);
  if (frame->Type != wire::FrameTypeMessage)
    return wire::UnexpectedFrameType(frame->Type, wire::FrameTypeMessage);
  const auto code = messageCode(*frame);
  if (!code) return base::Errorf("message frame payload too short");
  if (*code == wire::MessageCodeUDPPacketBinary) {
    // Decoded into a separate packet first, so a bad record leaves the caller's packet as it was.
    auto p = decodeFrameRecord(*frame);
    if (!p) return p.error();
    *target = std::move(*p);
    return {};
  }
  if (*code == V2Code(UDPPacket{})) return base::Errorf("%s", kJSONAfterBinary);
  return base::Errorf("unexpected message type %d, want %d", *code,
                      wire::MessageCodeUDPPacketBinary);
}

base::Error V2BinaryUDPPacketReadWriter::WriteMsg(const Message& m) {
  if (const auto* p = std::get_if<UDPPacket>(&m)) {
    // A packet that cannot be encoded returns here, before any of its frame is written.
    auto record = EncodeUDPPacketBinary(p);
    if (!record) return record.error();
    return conn_.WriteFrame(binaryFrame(std::move(*record)));
  }
  auto frame = EncodeV2MessageFrame(m);
  if (!frame) return frame.error();
  return conn_.WriteFrame(*frame);
}

std::shared_ptr<V2BinaryUDPPacketReadWriter> NewV2BinaryUDPPacketReadWriter(const wire::Conn& conn) {
  return std::make_shared<V2BinaryUDPPacketReadWriter>(conn);
}

// Stricter than NewReadWriter: an unknown protocol word is an error and does not fall back to
// version 1. The protocol is settled before the codec name is looked at, so under version 1 any
// codec, known or not, gets the same complaint.
base::Result<std::shared_ptr<ReadWriter>> NewUDPPacketReadWriter(base::net::Reader& r,
                                                                 base::net::Writer& w,
                                                                 std::string_view wire_protocol,
                                                                 std::string_view udp_codec) {
  if (wire_protocol.empty() || wire_protocol == "v1") {
    if (!udp_codec.empty())
      return std::unexpected(
          base::Errorf("UDP packet codec %q requires wire protocol v2", udp_codec));
    return std::shared_ptr<ReadWriter>(NewV1ReadWriter(r, w));
  }
  if (wire_protocol != "v2")
    return std::unexpected(base::Errorf("unsupported wire protocol %q", wire_protocol));
  if (udp_codec.empty()) return std::shared_ptr<ReadWriter>(NewV2ReadWriter(r, w));
  if (udp_codec == wire::UDPPacketCodecBinaryV1)
    return std::shared_ptr<ReadWriter>(NewV2BinaryUDPPacketReadWriter(wire::Conn(r, w)));
  return std::unexpected(base::Errorf("unsupported UDP packet codec %q", udp_codec));
}

}  // namespace tunnel::msg
