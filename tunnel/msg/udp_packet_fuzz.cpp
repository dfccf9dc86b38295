// Decodes arbitrary bytes as a binary UDP packet record, then reads them as frames with the
// binary UDP packet read-writer until the first error. Whatever decodes must encode again, and
// that encoding must be stable: decoding and encoding it once more gives the same bytes (the
// first encoding may differ from the input, since IPv4-mapped addresses become family 4).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/net/io.h"
#include "tunnel/msg/udp_packet_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel::msg;
  if (auto p = DecodeUDPPacketBinary(std::span<const uint8_t>(data, size))) {
    auto rec = EncodeUDPPacketBinary(*p);
    if (!rec) std::abort();
    auto back = DecodeUDPPacketBinary(*rec);
    if (!back) std::abort();
    auto again = EncodeUDPPacketBinary(*back);
    if (!again || *again != *rec) std::abort();
  }

  base::net::StringReader in(std::string(reinterpret_cast<const char*>(data), size));
  base::net::StringWriter none;
  V2BinaryUDPPacketReadWriter reader(tunnel::proto::wire::Conn(in, none));
  auto write = [&](const Message& m) {
    base::net::StringReader nothing("");
    base::net::StringWriter out;
    V2BinaryUDPPacketReadWriter writer(tunnel::proto::wire::Conn(nothing, out));
    if (writer.WriteMsg(m)) std::abort();
    return out.text;
  };
  for (;;) {
    auto m = reader.ReadMsg();
    if (!m) return 0;
    const std::string bytes = write(*m);
    base::net::StringReader again(bytes);
    V2BinaryUDPPacketReadWriter rereader(tunnel::proto::wire::Conn(again, none));
    auto back = rereader.ReadMsg();
    if (!back || write(*back) != bytes) std::abort();
  }
}
