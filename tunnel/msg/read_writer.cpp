/*
 * Moves messages over byte streams as version-1 frames and picks the read-writer for a wire
 * protocol word. The free functions ReadMsg, ReadMsgInto and WriteMsg do the framing, the two
 * readers sharing readFrame, and leave the JSON body to DecodeBody and EncodeBody. V1ReadWriter
 * forwards to them with its stored reader and writer. owningReadWriter ties a stream's lifetime to
 * whichever version was chosen, and NewConn falls back to version 1 when it gets no read-writer.
 */
#include "tunnel/msg/read_writer.h"

#include <array>
#include <string>

#include "tunnel/msg/v2_read_writer.h"

namespace tunnel::msg {

namespace {

// Reads a frame's header and body; on success *type_byte names a listed type.
base::Result<std::string> readFrame(base::net::Reader& r, uint8_t* type_byte) {
  std::array<uint8_t, 1> type{};
  if (base::Error err = base::net::ReadFull(r, type)) return std::unexpected(err);
  // Index 0 is the empty Message, the result for an unlisted type byte. The length and body stay
  // unread here, so the stream is no longer at a frame boundary after this error.
  if (NewMessageForTypeByte(type[0]).index() == 0) return std::unexpected(base::Error(ErrMsgType));
  std::array<uint8_t, 8> len_bytes{};
  if (base::Error err = base::net::ReadFull(r, len_bytes)) return std::unexpected(err);
  uint64_t u = 0;
  // Big-endian: final bytes 01 02 after six zeros give 1 * 256 + 2 = 258. A first byte of 0x80 or
  // more makes the signed value negative, which ends in ErrMsgLength below.
  for (uint8_t b : len_bytes) u = (u << 8) | b;
  auto len = static_cast<int64_t>(u);
  if (len > kMaxMsgLength) return std::unexpected(base::Error(ErrMsgLengthExceed));
  if (len < 0) return std::unexpected(base::Error(ErrMsgLength));
  std::string body(static_cast<size_t>(len), '\0');
  if (len > 0) {
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size());
    if (base::Error err = base::net::ReadFull(r, span)) return std::unexpected(err);
  }
  *type_byte = type[0];
  return body;
}

}  // namespace

base::Result<Message> ReadMsg(base::net::Reader& r) {
  uint8_t type = 0;
  auto body = readFrame(r, &type);
  if (!body) return std::unexpected(body.error());
  Message m = NewMessageForTypeByte(type);
  if (base::Error err = DecodeBody(*body, m)) return std::unexpected(err);
  return m;
}

base::Error ReadMsgInto(base::net::Reader& r, Message& m) {
  // Checked before reading, so a call with an empty m takes nothing off the stream.
  if (m.index() == 0) return ErrMsgType;
  uint8_t type = 0;
  auto body = readFrame(r, &type);
  if (!body) return body.error();
  return DecodeBody(*body, m);
}

base::Error WriteMsg(base::net::Writer& w, const Message& m) {
  std::optional<uint8_t> type = TypeByte(m);
  if (!type) return ErrMsgType;
  auto body = EncodeBody(m);
  if (!body) return body.error();
  std::string frame;
  // 9 is the type byte plus the 8 length bytes.
  frame.reserve(9 + body->size());
  frame.push_back(static_cast<char>(*type));
  auto len = static_cast<uint64_t>(body->size());
  for (int shift = 56; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((len >> shift) & 0xff));
  frame += *body;
  return w.Write(frame);
}

// The msg:: prefix is needed here: inside the class the plain name finds the member, which hides
// the free function.
base::Result<Message> V1ReadWriter::ReadMsg() { return msg::ReadMsg(r_); }
base::Error V1ReadWriter::ReadMsgInto(Message& m) { return msg::ReadMsgInto(r_, m); }
base::Error V1ReadWriter::WriteMsg(const Message& m) { return msg::WriteMsg(w_, m); }

std::shared_ptr<V1ReadWriter> NewV1ReadWriter(base::net::Reader& r, base::net::Writer& w) {
  return std::make_shared<V1ReadWriter>(r, w);
}

std::shared_ptr<ReadWriter> NewReadWriter(base::net::Reader& r, base::net::Writer& w,
                                          std::string_view wire_protocol) {
  if (wire_protocol == "v2") return NewV2ReadWriter(r, w);
  return NewV1ReadWriter(r, w);
}

namespace {

class owningReadWriter final : public ReadWriter, public base::net::ReadAwaiter {
 public:
  owningReadWriter(std::shared_ptr<base::net::Conn> stream, std::string_view wire_protocol)
      : stream_(std::move(stream)), rw_(NewReadWriter(*stream_, *stream_, wire_protocol)) {}
  // Both versions read a message's bytes exactly, keeping none of the next one.
  bool AwaitReadable(std::function<void()> ready) override {
    // A stream that cannot wait gives false, and ready is then dropped without being called.
    auto* below = dynamic_cast<base::net::ReadAwaiter*>(stream_.get());
    return below != nullptr && below->AwaitReadable(std::move(ready));
  }
  base::Result<Message> ReadMsg() override { return rw_->ReadMsg(); }
  using ReadWriter::ReadMsgInto;
  base::Error ReadMsgInto(Message& m) override { return rw_->ReadMsgInto(m); }
  base::Error WriteMsg(const Message& m) override { return rw_->WriteMsg(m); }

 private:
  // Declared before rw_, which is built from *stream_: members are initialised in this order and
  // destroyed in reverse, so the stream is there for the whole life of rw_.
  std::shared_ptr<base::net::Conn> stream_;
  std::shared_ptr<ReadWriter> rw_;
};

}  // namespace

std::shared_ptr<ReadWriter> NewOwningReadWriter(std::shared_ptr<base::net::Conn> stream,
                                                std::string_view wire_protocol) {
  return std::make_shared<owningReadWriter>(std::move(stream), wire_protocol);
}

base::Context Conn::Context() const {
  if (auto* c = dynamic_cast<util::net::ContextConn*>(conn_.get())) return c->Context();
  return base::Background();
}

void Conn::WithContext(const base::Context& ctx) {
  if (auto* c = dynamic_cast<util::net::ContextConn*>(conn_.get())) c->WithContext(ctx);
}

std::shared_ptr<Conn> NewConn(std::shared_ptr<base::net::Conn> conn,
                              std::shared_ptr<ReadWriter> rw) {
  // Has to run before conn is moved from. The default read-writer refers to the connection object
  // itself, which the new Conn keeps alive through conn_.
  if (!rw) rw = NewV1ReadWriter(*conn, *conn);
  return std::make_shared<Conn>(std::move(conn), std::move(rw));
}

}  // namespace tunnel::msg
