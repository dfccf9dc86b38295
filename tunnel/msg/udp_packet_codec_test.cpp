/*
 * Pins the binary UDP packet record byte by byte and the behaviour of the read-writers built
 * around it. The first tests call the encoder and decoder directly, with golden records, size
 * limits and a table of refusals for each direction that also fixes which error wins. The later
 * ones check which read-writer the protocol and codec words select, feed hand-made frames to the
 * binary reader, and send packets through a pipe in each supported form.
 */
#include "tunnel/msg/udp_packet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/net/conn.h"
#include "tunnel/msg/v2_read_writer.h"

namespace tunnel::msg {
namespace {

namespace wire = proto::wire;
using base::net::IP;

UDPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return UDPAddr(IP::From4({a, b, c, d}), port);
}
// The IPv6 form ::ffff:a.b.c.d of an IPv4 address, for showing that the encoder shortens it to
// family 4.
UDPAddr Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return UDPAddr(IP::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}), port);
}
// fe80::1, with a zone only when one is given.
UDPAddr V6(std::string_view zone, uint16_t port) {
  IP ip = IP::From16({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  if (!zone.empty()) ip = ip.WithZone(std::string(zone));
  return UDPAddr(ip, port);
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(UDPPacketBinaryTest, GoldenRecords) {
  struct Case {
    std::string name;
    UDPPacket packet;
    std::string want;
    UDPPacket decoded;  // what the record decodes to
  };
  const UDPPacket mapped{Bytes("hi"), std::nullopt, Mapped(10, 0, 0, 1, 53)};
  const UDPPacket zoned{Bytes("x"), V4(127, 0, 0, 1, 0x1234), V6("en0", 443)};
  // The records hold zero bytes, so each string is given its length explicitly; a plain literal
  // would end at the first zero. The second length adds up the flags byte, the IPv4 address (8),
  // the IPv6 address with a 3-byte zone (23), and 2 length bytes plus the payload x (3). Its
  // literal is split before en0 because e is a hex digit and would otherwise extend the \x03
  // escape.
  const Case cases[] = {
      {"mapped remote is family 4", mapped,
       std::string("\x02\x04\x0a\x00\x00\x01\x00\x35\x00\x00\x02hi", 13),
       UDPPacket{Bytes("hi"), std::nullopt, V4(10, 0, 0, 1, 53)}},
      {"local and zoned ipv6 remote", zoned,
       std::string("\x03"
                   "\x04\x7f\x00\x00\x01\x12\x34\x00"
                   "\x06\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x01\xbb"
                   "\x03"
                   "en0"
                   "\x00\x01x",
                   1 + 8 + 23 + 3),
       zoned},
      {"empty payload", UDPPacket{{}, std::nullopt, V6("", 0)},
       std::string("\x02\x06\xfe\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"
                   "\x00\x00\x00\x00\x00",
                   23),
       UDPPacket{{}, std::nullopt, V6("", 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = EncodeUDPPacketBinary(c.packet);
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    EXPECT_EQ(Str(*rec), c.want);
    auto back = DecodeUDPPacketBinary(*rec);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Compared with decoded and not with packet, since the mapped address comes back as plain
    // IPv4.
    EXPECT_EQ(*back, c.decoded);
    // Compares the width of the address too, so that an IPv4 result has to be the 4-byte form.
    EXPECT_EQ(back->RemoteAddr->Addr().BitLen(), c.decoded.RemoteAddr->Addr().BitLen());
  }
}

TEST(UDPPacketBinaryTest, PayloadLimit) {
  UDPPacket p{std::vector<uint8_t>(kMaxUDPPayload, 0xab), std::nullopt, V4(1, 2, 3, 4, 5)};
  auto rec = EncodeUDPPacketBinary(p);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  // The 11 bytes besides the payload are the flags byte, 8 for the IPv4 address and 2 for the
  // payload length. With the 2-byte code this makes 65520, still within the frame limit of 65536.
  EXPECT_EQ(rec->size(), kMaxUDPPayload + 11);
  ASSERT_TRUE(DecodeUDPPacketBinary(*rec).has_value());
  // One byte more, 65508, must be refused for the payload itself, although the frame would still
  // have room for it.
  p.Content.push_back(0);
  EXPECT_EQ(EncodeUDPPacketBinary(p).error().Message(),
            "UDP payload length 65508 exceeds limit 65507");
  // Two long zones push a payload under the limit past the frame limit.
  const std::string zone(255, 'z');
  // Each address takes 1 + 16 + 2 + 1 + 255 = 275 bytes, so the frame payload is 2 + 1 + 550 + 2 +
  // 65000 = 65555.
  UDPPacket big{std::vector<uint8_t>(65000), V6(zone, 1), V6(zone, 2)};
  EXPECT_EQ(EncodeUDPPacketBinary(big).error().Message(),
            "v2 frame payload length 65555 exceeds limit 65536");
}

TEST(UDPPacketBinaryTest, EncodeRefusals) {
  struct Case {
    std::string name;
    std::optional<UDPAddr> local, remote;
    std::string want;
  };
  // The 256-byte zone is one more than a length byte can express. In the last case both addresses
  // are invalid, which shows that the local one is reported first.
  const Case cases[] = {
      {"no remote", std::nullopt, std::nullopt, "UDP packet missing remote address"},
      {"zoned mapped remote", std::nullopt,
       UDPAddr(Mapped(1, 2, 3, 4, 5).Addr().WithZone("eth0"), 5),
       "remote address: IPv4 zone is forbidden"},
      {"invalid remote", std::nullopt, UDPAddr(), "remote address: invalid IP"},
      {"long zone", std::nullopt, V6(std::string(256, 'z'), 1),
       "remote address: zone exceeds 255 bytes"},
      {"zone not utf-8", std::nullopt, V6("\xff", 1), "remote address: zone is not valid UTF-8"},
      {"invalid local wins", UDPAddr(), UDPAddr(), "local address: invalid IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDPPacket p{Bytes("x"), c.local, c.remote};
    auto rec = EncodeUDPPacketBinary(p);
    ASSERT_FALSE(rec.has_value());
    EXPECT_EQ(rec.error().Message(), c.want);
  }
  EXPECT_EQ(EncodeUDPPacketBinary(nullptr).error().Message(), "nil UDP packet");
}

TEST(UDPPacketBinaryTest, DecodeRefusals) {
  const std::string v4 = std::string("\x04\x01\x02\x03\x04\x00\x35\x00", 8);
  struct Case {
    std::string record;
    std::string want;
  };
  // Each record is well formed up to the point that its error names. For example, flags 0x03
  // followed by one address fails at the remote address, because that address was read as the
  // local one. The 65535-byte record fails on size before its contents matter: with the code it is
  // 65537. The length ff e4 is 65508, refused by the limit although no payload follows.
  const Case cases[] = {
      {std::string("\x02\x04", 2), "UDP packet body too short: 2"},
      {std::string(65535, '\x02'), "v2 frame payload length 65537 exceeds limit 65536"},
      {"\x04" + v4 + std::string("\x00\x00", 2), "reserved UDP packet flags set: 0x04"},
      {"\x01" + v4 + std::string("\x00\x00", 2), "UDP packet missing remote address"},
      {"\x03" + v4, "remote address: truncated address family"},
      {std::string("\x02\x05\x00\x00", 4), "remote address: unknown address family 5"},
      {std::string("\x03\x04\x01\x02\x03\x04\x00", 7), "local address: truncated address"},
      {std::string("\x02\x06", 2) + std::string(18, '\0'), "remote address: truncated address"},
      {std::string("\x02\x06", 2) + std::string(18, '\0') + "\x02z",
       "remote address: truncated zone"},
      {std::string("\x02\x04\x01\x02\x03\x04\x00\x35\x01z\x00\x00", 12),
       "remote address: IPv4 zone is forbidden"},
      {std::string("\x02\x06", 2) + std::string(18, '\0') + "\x01\xff\x00\x00",
       "remote address: zone is not valid UTF-8"},
      {"\x02" + v4 + "\x00", "truncated UDP payload length"},
      {"\x02" + v4 + "\xff\xe4", "UDP payload length 65508 exceeds limit 65507"},
      {"\x02" + v4 + std::string("\x00\x03", 2) + "ab", "truncated UDP payload: have 2 want 3"},
      {"\x02" + v4 + std::string("\x00\x01", 2) + "ab", "trailing UDP packet bytes: 1"},
  };
  for (const Case& c : cases) {
    // The expected error serves as the case's name, as the table has no other label.
    SCOPED_TRACE(c.want);
    auto p = DecodeUDPPacketBinary(Bytes(c.record));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(UDPPacketReadWriterTest, ChoiceTable) {
  base::net::StringReader r("");
  base::net::StringWriter w;
  struct Case {
    std::string wire, codec, want;  // want: the result's type, or the error
  };
  // The same codec word gives different results by protocol: binary-v1 is refused under v1 and
  // accepted under v2. An unknown codec under version 1 is told that it needs v2, not that it is
  // unknown.
  const Case cases[] = {
      {"", "", "v1"},
      {"v1", "", "v1"},
      {"v1", "binary-v1", R"(UDP packet codec "binary-v1" requires wire protocol v2)"},
      {"", "other", R"(UDP packet codec "other" requires wire protocol v2)"},
      {"v2", "", "v2"},
      {"v2", "binary-v1", "binary"},
      {"v2", "binary-v2", R"(unsupported UDP packet codec "binary-v2")"},
      {"v3", "", R"(unsupported wire protocol "v3")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire + "/" + c.codec);
    auto rw = NewUDPPacketReadWriter(r, w, c.wire, c.codec);
    if (!rw) {
      EXPECT_EQ(rw.error().Message(), c.want);
      continue;
    }
    // The factory returns the base type, so the choice is only visible through casts; the three
    // classes are told apart by which cast succeeds.
    std::string got = dynamic_cast<V1ReadWriter*>(rw->get())                  ? "v1"
                      : dynamic_cast<V2BinaryUDPPacketReadWriter*>(rw->get()) ? "binary"
                      : dynamic_cast<V2ReadWriter*>(rw->get())                ? "v2"
                                                                              : "?";
    EXPECT_EQ(got, c.want);
  }
}

// Writes frames with a JSON read-writer, or raw, and reads them with a binary one.
std::string FrameBytes(const wire::Frame& f) {
  base::net::StringWriter w;
  // Writing does not read, but the frame connection needs a reader to be built.
  base::net::StringReader none("");
  // An Error is true when it holds a failure, so EXPECT_FALSE means that the write succeeded.
  EXPECT_FALSE(wire::Conn(none, w).WriteFrame(f));
  return w.text;
}
wire::Frame CodeFrame(uint16_t code, std::string_view body) {
  // Lays out a message frame by hand, code first with the high byte leading, so that tests can
  // send bodies the binary writer would not produce.
  wire::Frame f{wire::FrameTypeMessage, 0,
                {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}};
  f.Payload.insert(f.Payload.end(), body.begin(), body.end());
  return f;
}

TEST(UDPPacketReadWriterTest, BinaryReaderRefusals) {
  // Code 13 is the JSON form of a UDP packet, and 19 further down is the binary one.
  const std::string json_packet = FrameBytes(CodeFrame(13, R"({"c":"eA=="})"));
  const std::string pong = FrameBytes(CodeFrame(12, "{}"));
  const std::string hello = FrameBytes(wire::Frame{2, 0, {0, 0}});
  // A message frame with a single payload byte, too short to hold a code.
  const std::string short_payload = FrameBytes(wire::Frame{16, 0, {0}});
  struct Case {
    std::string name, bytes;
    bool into_packet;
    std::string want;
  };
  // Both read paths must refuse the JSON packet with the same text. The frame of type 2 has 2
  // payload bytes, enough for a code, so it is refused for its type and not for its length. The
  // last case has a valid code but an empty record, so the error comes from the record decoder.
  const Case cases[] = {
      {"json packet", json_packet, false,
       "received JSON UDP packet after binary codec negotiation"},
      {"json packet into", json_packet, true,
       "received JSON UDP packet after binary codec negotiation"},
      {"other message into packet", pong, true, "unexpected message type 12, want 19"},
      {"other frame into packet", hello, true, "unexpected frame type 2, want 16"},
      {"short into packet", short_payload, true, "message frame payload too short"},
      {"packet into other", FrameBytes(CodeFrame(19, "")), false, "UDP packet body too short: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::net::StringReader r(c.bytes);
    base::net::StringWriter w;
    V2BinaryUDPPacketReadWriter rw(wire::Conn(r, w));
    base::Error err;
    // Reading into a packet takes the stricter path of ReadMsgInto, which accepts nothing but a
    // binary packet; ReadMsg takes any message.
    if (c.into_packet) {
      UDPPacket p;
      err = rw.ReadMsgInto(p);
    } else {
      auto m = rw.ReadMsg();
      ASSERT_FALSE(m.has_value());
      err = m.error();
    }
    EXPECT_EQ(err.Message(), c.want);
  }
}

// The three forms of a packet on a pipe, with a Ping between packets.
TEST(UDPPacketReadWriterTest, ThreeFormsOnAPipe) {
  // The zone is part of the comparison, so each form has to carry it across.
  const UDPPacket packet{Bytes("datagram"), std::nullopt, V6("lo", 5353)};
  for (const auto& [wire_word, codec] :
       std::vector<std::pair<std::string, std::string>>{{"v1", ""}, {"v2", ""}, {"v2", "binary-v1"}}) {
    SCOPED_TRACE(wire_word + "/" + codec);
    auto [a, b] = base::net::Pipe();
    auto writer = NewUDPPacketReadWriter(*a, *a, wire_word, codec);
    auto reader = NewUDPPacketReadWriter(*b, *b, wire_word, codec);
    ASSERT_TRUE(writer && reader);
    // Writes run on their own thread so that one waiting for the other end to read cannot stall
    // the test. The lambda holds its own reference to the read-writer.
    std::thread t([&, w = *writer] {
      EXPECT_FALSE(w->WriteMsg(packet));
      EXPECT_FALSE(w->WriteMsg(Ping{}));
      EXPECT_FALSE(w->WriteMsg(packet));
    });
    auto first = (*reader)->ReadMsg();
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(std::get<UDPPacket>(*first), packet);
    // The Ping between the packets shows that each read stops at its own message's end, and that
    // under the binary codec other messages still pass as JSON frames.
    Ping ping;
    EXPECT_FALSE((*reader)->ReadMsgInto(ping));
    UDPPacket into;
    EXPECT_FALSE((*reader)->ReadMsgInto(into));
    EXPECT_EQ(into, packet);
    t.join();
  }
}

}  // namespace
}  // namespace tunnel::msg
