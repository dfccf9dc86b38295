/*
 * Checks the version-2 framing at three levels: exact bytes on the wire, the refusals of both
 * decoders, and several messages in a row over a pipe. MessageFrame builds frames by hand, without
 * the encoder, so that codes and bodies the encoder would not produce can be tried too. FrameBytes
 * turns such a frame into stream bytes for a reader.
 */
#include "tunnel/msg/v2_read_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/net/conn.h"

namespace tunnel::msg {
namespace {

namespace wire = proto::wire;

wire::Frame MessageFrame(uint16_t code, std::string_view body) {
  wire::Frame f{
      wire::FrameTypeMessage, 0, {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}};
  f.Payload.insert(f.Payload.end(), body.begin(), body.end());
  return f;
}

std::string FrameBytes(const wire::Frame& f) {
  base::net::StringWriter w;
  // The connection takes a reader as well, so it gets an empty one.
  base::net::StringReader none("");
  EXPECT_FALSE(wire::Conn(none, w).WriteFrame(f));
  return w.text;
}

TEST(V2FramesTest, PingOnTheWire) {
  base::net::StringWriter w;
  base::net::StringReader none("");
  auto rw = NewReadWriter(none, w, "v2");
  ASSERT_FALSE(rw->WriteMsg(Ping{}));
  // The literal holds zero bytes, so its length of 12 is given explicitly. The 4 in it counts two
  // code bytes and the two of "{}".
  EXPECT_EQ(w.text, std::string("\x00\x10\x00\x00\x00\x00\x00\x04\x00\x0b{}", 12));
  EXPECT_EQ(EncodeV2MessageFrame(Message{}).error().Message(), "nil message");
}

TEST(V2FramesTest, DecodeRefusals) {
  struct Case {
    std::string name;
    wire::Frame frame;
    std::string want;
  };
  const Case cases[] = {
      {"frame type", wire::Frame{2, 0, {0, 1}}, "unexpected frame type 2, want 16"},
      {"short", wire::Frame{16, 0, {0}}, "message frame payload too short"},
      {"binary udp code", MessageFrame(19, "{}"), "unknown v2 message type 19"},
      {"code zero", MessageFrame(0, "{}"), "unknown v2 message type 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeV2MessageFrame(c.frame);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.want);
    // Both decoders must give the same text: these frames fail on the frame or the code before the
    // target's type is compared.
    Message target = LoginResp{};
    EXPECT_EQ(DecodeV2MessageFrameInto(c.frame, target).Message(), c.want);
  }
  // The two code bytes alone are not an empty object.
  EXPECT_FALSE(DecodeV2MessageFrame(MessageFrame(11, "")).has_value());
  // This frame is well formed, so the refusal can only come from the empty target.
  Message empty;
  EXPECT_EQ(DecodeV2MessageFrameInto(MessageFrame(11, "{}"), empty).Message(),
            "message target must be a pointer");
}

TEST(V2FramesTest, ReadIntoNeverDecodesAnotherType) {
  const std::string bytes = FrameBytes(MessageFrame(12, R"({"error":"x"})"));
  base::net::StringReader r(bytes);
  base::net::StringWriter w;
  auto rw = NewV2ReadWriter(r, w);
  // The fields start out filled, so a reset or a partial decode would show in the comparison
  // below.
  LoginResp resp{"1.0", "run", ""};
  EXPECT_EQ(rw->ReadMsgInto(resp).Message(), "unexpected message type Pong, want LoginResp");
  EXPECT_EQ(resp, (LoginResp{"1.0", "run", ""}));
}

TEST(V2FramesTest, MessagesOverAPipe) {
  auto [a, b] = base::net::Pipe();
  auto writer = NewReadWriter(*a, *a, "v2");
  auto reader = NewV2ReadWriter(*b, *b);
  // Writing on a second thread lets the reads below start before the writes are finished.
  std::thread t([&] {
    Login login;
    login.User = "u";
    login.Metas = {{"k", "v"}};
    EXPECT_FALSE(writer->WriteMsg(login));
    EXPECT_FALSE(writer->WriteMsg(StartWorkConn{"p", "1.2.3.4", "", 80, 0, ""}));
    EXPECT_FALSE(writer->WriteMsg(Pong{}));
  });
  auto m = reader->ReadMsg();
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(std::get<Login>(*m).Metas.at("k"), "v");
  // ReadMsg and ReadMsgInto take turns on one connection, in the order of the writes.
  StartWorkConn start;
  ASSERT_FALSE(reader->ReadMsgInto(start));
  EXPECT_EQ(start.SrcPort, 80);
  auto pong = reader->ReadMsg();
  ASSERT_TRUE(pong.has_value());
  EXPECT_TRUE(std::holds_alternative<Pong>(*pong));
  t.join();
}

}  // namespace
}  // namespace tunnel::msg
