// Reading and writing messages on a byte stream, and the message connection.
//
// A version-1 frame is the message's type byte, its body length as a signed 64-bit big-endian
// number, and its JSON body. A reader accepts bodies of at most 10240 bytes and checks the type
// byte and the length before it reads or allocates any of the body; a writer sends any length,
// in one write.
//
//   auto conn = msg::NewConn(stream, nullptr);  // version 1 over the stream itself
//   if (auto err = conn->WriteMsg(msg::Ping{})) ...
//   msg::StartWorkConn start;
//   if (auto err = conn->ReadMsgInto(start)) ...
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/io.h"
#include "base/net/watch.h"
#include "tunnel/msg/messages.h"
#include "tunnel/util/net/conn.h"

namespace tunnel::msg {

// The largest body a reader accepts.
inline constexpr int64_t kMaxMsgLength = 10240;

inline constexpr base::Kind ErrMsgLengthExceed{"message length exceed the limit"};
inline constexpr base::Kind ErrMsgLength{"message length error"};

// Exchanges messages on a stream, whatever the wire version. Reading and writing may run on two
// tasks at once; two reads or two writes at once may not.
class ReadWriter {
 public:
  virtual ~ReadWriter() = default;
  // The next message, of whatever type.
  virtual base::Result<Message> ReadMsg() = 0;
  // Reads the next message into the record m holds; a frame of another known type is decoded
  // into that record field by field. ErrMsgType when m is empty.
  virtual base::Error ReadMsgInto(Message& m) = 0;
  virtual base::Error WriteMsg(const Message& m) = 0;

  // ReadMsgInto for a record of a known type.
  template <Record T>
  base::Error ReadMsgInto(T& record) {
    Message m(std::in_place_type<T>, std::move(record));
    base::Error err = ReadMsgInto(m);
    record = std::move(std::get<T>(m));
    return err;
  }
};

// Version-1 frames on a reader and a writer that it does not own.
class V1ReadWriter : public ReadWriter {
 public:
  V1ReadWriter(base::net::Reader& r, base::net::Writer& w) : r_(r), w_(w) {}
  base::Result<Message> ReadMsg() override;
  using ReadWriter::ReadMsgInto;
  base::Error ReadMsgInto(Message& m) override;
  base::Error WriteMsg(const Message& m) override;

 private:
  base::net::Reader& r_;
  base::net::Writer& w_;
};

std::shared_ptr<V1ReadWriter> NewV1ReadWriter(base::net::Reader& r, base::net::Writer& w);

// The read-writer for a wire protocol word: version 2 for "v2", version 1 for "v1", "" and any
// other word.
std::shared_ptr<ReadWriter> NewReadWriter(base::net::Reader& r, base::net::Writer& w,
                                          std::string_view wire_protocol);

// NewReadWriter over a stream that it keeps alive as long as the read-writer lives (a cipher
// stream over the connection, say).
std::shared_ptr<ReadWriter> NewOwningReadWriter(std::shared_ptr<base::net::Conn> stream,
                                                std::string_view wire_protocol);

// Version-1 frame operations on any stream (a connection or a memory buffer).
base::Result<Message> ReadMsg(base::net::Reader& r);
base::Error ReadMsgInto(base::net::Reader& r, Message& m);
base::Error WriteMsg(base::net::Writer& w, const Message& m);
template <Record T>
base::Error ReadMsgInto(base::net::Reader& r, T& record) {
  Message m(std::in_place_type<T>, std::move(record));
  base::Error err = ReadMsgInto(r, m);
  record = std::move(std::get<T>(m));
  return err;
}

// A network connection with the read-writer in use on it. Byte operations, addresses,
// deadlines and Close are those of the connection; message operations go to the read-writer
// (which may be built over a cipher stream on top of the connection). Closing the Conn closes
// the connection.
class Conn : public base::net::Conn,
             public ReadWriter,
             public util::net::ContextConn,
             public base::net::ReadAwaiter {
 public:
  Conn(std::shared_ptr<base::net::Conn> conn, std::shared_ptr<ReadWriter> rw)
      : conn_(std::move(conn)), rw_(std::move(rw)) {}

  // Byte operations.
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  const base::net::Addr& LocalAddr() const override { return conn_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  // The messages are read straight from the connection, so its bytes are the stream's.
  base::net::Pollable* AsPollable() override { return conn_->AsPollable(); }

  // Message operations.
  base::Result<Message> ReadMsg() override { return rw_->ReadMsg(); }
  using ReadWriter::ReadMsgInto;
  base::Error ReadMsgInto(Message& m) override { return rw_->ReadMsgInto(m); }
  base::Error WriteMsg(const Message& m) override { return rw_->WriteMsg(m); }
  // The message reader's wait for the next message's bytes, when it has one (a reader that
  // owns a cipher stream over a multiplexed stream, say).
  bool AwaitReadable(std::function<void()> ready) override {
    auto* a = dynamic_cast<base::net::ReadAwaiter*>(rw_.get());
    return a != nullptr && a->AwaitReadable(std::move(ready));
  }

  // The wrapped connection's context when it carries one; otherwise a background context.
  base::Context Context() const override;
  // Hands ctx to the wrapped connection when it carries a context; otherwise does nothing.
  void WithContext(const base::Context& ctx) override;

  const std::shared_ptr<base::net::Conn>& NetConn() const { return conn_; }
  // Puts conn in place of the network connection (a wrapper of it, say) and returns the one it
  // replaces; the read-writer goes on with the streams it was built over. Call it before the
  // Conn is shared with other tasks.
  std::shared_ptr<base::net::Conn> SwapNetConn(std::shared_ptr<base::net::Conn> conn) {
    conn_.swap(conn);
    return conn;
  }
  const std::shared_ptr<ReadWriter>& MsgReadWriter() const { return rw_; }

 private:
  std::shared_ptr<base::net::Conn> conn_;
  std::shared_ptr<ReadWriter> rw_;
};

// A message connection over conn using rw; a null rw means version-1 frames on conn itself.
std::shared_ptr<Conn> NewConn(std::shared_ptr<base::net::Conn> conn,
                              std::shared_ptr<ReadWriter> rw);

}  // namespace tunnel::msg
