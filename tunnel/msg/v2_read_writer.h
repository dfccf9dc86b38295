// Messages in version-2 frames: frame type 16, a 16-bit big-endian message code, then the
// message's JSON body.
//
//   auto rw = msg::NewV2ReadWriter(conn, conn);
//   if (auto err = rw->WriteMsg(msg::Ping{})) ...   // 00 10 00 00 00 00 00 04 00 0b 7b 7d
#pragma once

#include <memory>

#include "base/error.h"
#include "base/net/io.h"
#include "tunnel/msg/messages.h"
#include "tunnel/msg/read_writer.h"
#include "tunnel/proto/wire/wire.h"

namespace tunnel::msg {

// The message frame of m: "nil message" for the empty message.
base::Result<proto::wire::Frame> EncodeV2MessageFrame(const Message& m);
// A new message of the frame's code with the body decoded into it. Codes outside the table (19,
// the binary UDP packet, included) fail with "unknown v2 message type %d".
base::Result<Message> DecodeV2MessageFrame(const proto::wire::Frame& frame);
// Decodes the body into the record target holds, only when the frame carries that very type:
// another known type is "unexpected message type %s, want %s" and target stays as it was. An
// empty target is "message target must be a pointer".
base::Error DecodeV2MessageFrameInto(const proto::wire::Frame& frame, Message& target);

// Version-2 message frames on a frame connection. One task reads and one writes.
class V2ReadWriter : public ReadWriter {
 public:
  explicit V2ReadWriter(proto::wire::Conn conn) : conn_(conn) {}
  base::Result<Message> ReadMsg() override;
  using ReadWriter::ReadMsgInto;
  base::Error ReadMsgInto(Message& m) override;
  base::Error WriteMsg(const Message& m) override;
  proto::wire::Conn& WireConn() { return conn_; }

 private:
  proto::wire::Conn conn_;
};

// Over a new frame connection on the stream (which it does not own).
std::shared_ptr<V2ReadWriter> NewV2ReadWriter(base::net::Reader& r, base::net::Writer& w);
// Over an existing frame connection, such as the one that carried the hello.
std::shared_ptr<V2ReadWriter> NewV2ReadWriterWithConn(const proto::wire::Conn& conn);

}  // namespace tunnel::msg
