/*
 * Turns messages into version-2 frames and back. On the way out EncodeV2MessageFrame puts the type
 * code in front of the body and the connection writes the frame; on the way in both decoders first
 * pass the frame through splitMessageFrame. They differ in who picks the type: one builds a
 * message from the frame's code, the other insists on the type its target already holds.
 * V2ReadWriter joins these functions to a frame connection.
 */
#include "tunnel/msg/v2_read_writer.h"

#include "base/format.h"

namespace tunnel::msg {

namespace wire = proto::wire;

namespace {

// The code and body of a message frame, after the checks every decoder makes.
base::Result<std::pair<uint16_t, std::string_view>> splitMessageFrame(const wire::Frame& frame) {
  if (frame.Type != wire::FrameTypeMessage)
    return std::unexpected(wire::UnexpectedFrameType(frame.Type, wire::FrameTypeMessage));
  // Exactly two bytes pass with an empty body; whether that is acceptable is left to DecodeBody.
  if (frame.Payload.size() < 2)
    return std::unexpected(base::Errorf("message frame payload too short"));
  // The bytes widen to int before the shift, so the high one is not lost: 00 0b gives 11.
  const auto code = static_cast<uint16_t>(frame.Payload[0] << 8 | frame.Payload[1]);
  // The body is a view into frame.Payload, so the frame must outlive the result.
  return std::pair{code, std::string_view(reinterpret_cast<const char*>(frame.Payload.data()) + 2,
                                          frame.Payload.size() - 2)};
}

base::Error unknownCode(uint16_t code) { return base::Errorf("unknown v2 message type %d", code); }

}  // namespace

base::Result<wire::Frame> EncodeV2MessageFrame(const Message& m) {
  std::optional<uint16_t> code = V2Code(m);
  if (!code) return std::unexpected(base::Errorf("nil message"));
  auto body = EncodeBody(m);
  if (!body) return std::unexpected(body.error());
  wire::Frame f;
  f.Type = wire::FrameTypeMessage;
  f.Payload.reserve(2 + body->size());
  f.Payload.push_back(static_cast<uint8_t>(*code >> 8));
  f.Payload.push_back(static_cast<uint8_t>(*code));
  f.Payload.insert(f.Payload.end(), body->begin(), body->end());
  return f;
}

base::Result<Message> DecodeV2MessageFrame(const wire::Frame& frame) {
  auto parts = splitMessageFrame(frame);
  if (!parts) return std::unexpected(parts.error());
  Message m = NewMessageForV2Code(parts->first);
  // Index 0 is the empty message, which here means the code names no type.
  if (m.index() == 0) return std::unexpected(unknownCode(parts->first));
  if (base::Error err = DecodeBody(parts->second, m)) return std::unexpected(err);
  return m;
}

base::Error DecodeV2MessageFrameInto(const wire::Frame& frame, Message& target) {
  auto parts = splitMessageFrame(frame);
  if (!parts) return parts.error();
  if (target.index() == 0) return base::Errorf("message target must be a pointer");
  const uint16_t want = *V2Code(target);
  if (parts->first != want) {
    // Built only to name the type in the error.
    Message other = NewMessageForV2Code(parts->first);
    if (other.index() == 0) return unknownCode(parts->first);
    return base::Errorf("unexpected message type %s, want %s", TypeName(other), TypeName(target));
  }
  return DecodeBody(parts->second, target);
}

base::Result<Message> V2ReadWriter::ReadMsg() {
  auto frame = conn_.ReadFrame();
  if (!frame) return std::unexpected(frame.error());
  return DecodeV2MessageFrame(*frame);
}

base::Error V2ReadWriter::ReadMsgInto(Message& m) {
  // The frame is consumed even when its type is refused, so the next read starts at the following
  // frame.
  auto frame = conn_.ReadFrame();
  if (!frame) return frame.error();
  return DecodeV2MessageFrameInto(*frame, m);
}

base::Error V2ReadWriter::WriteMsg(const Message& m) {
  auto frame = EncodeV2MessageFrame(m);
  if (!frame) return frame.error();
  return conn_.WriteFrame(*frame);
}

std::shared_ptr<V2ReadWriter> NewV2ReadWriter(base::net::Reader& r, base::net::Writer& w) {
  return std::make_shared<V2ReadWriter>(wire::Conn(r, w));
}

std::shared_ptr<V2ReadWriter> NewV2ReadWriterWithConn(const wire::Conn& conn) {
  return std::make_shared<V2ReadWriter>(conn);
}

}  // namespace tunnel::msg
