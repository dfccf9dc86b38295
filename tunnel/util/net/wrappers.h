// Connection wrappers: a stream given the addresses and deadlines of the connection it came
// from, and a connection that reports its first close.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/watch.h"

namespace tunnel::util::net {

// A stream (reading, writing and closing are its own) that answers for addresses and deadlines
// with the connection it came from, such as an encrypted or compressed stream over a work
// connection.
class WrapReadWriteCloserConn : public base::net::Conn {
 public:
  WrapReadWriteCloserConn(std::shared_ptr<base::net::Conn> rwc,
                          std::shared_ptr<base::net::Conn> under_conn)
      : rwc_(std::move(rwc)), underConn_(std::move(under_conn)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return rwc_->Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return rwc_->Write(data); }
  base::Error Close() override { return rwc_->Close(); }
  base::Error CloseWrite() override { return rwc_->CloseWrite(); }
  // The stream's own, when its deadlines are its own too (the connection below is the stream,
  // or there is none).
  base::net::Pollable* AsPollable() override {
    return !underConn_ || underConn_ == rwc_ ? rwc_->AsPollable() : nullptr;
  }

  // The local address of the connection below, or an empty TCP address without one.
  const base::net::Addr& LocalAddr() const override;
  // The address given to SetRemoteAddr, else the remote address of the connection below, else
  // an empty TCP address.
  const base::net::Addr& RemoteAddr() const override;
  // Set before the connection is shared.
  void SetRemoteAddr(std::shared_ptr<const base::net::Addr> addr) { remoteAddr_ = std::move(addr); }

  // Forwarded to the connection below; without one, the operation error "set wrap: deadline not
  // supported".
  base::Error SetDeadline(base::Time t) override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;

  const std::shared_ptr<base::net::Conn>& Stream() const { return rwc_; }
  const std::shared_ptr<base::net::Conn>& UnderConn() const { return underConn_; }

 private:
  std::shared_ptr<base::net::Conn> rwc_;
  std::shared_ptr<base::net::Conn> underConn_;
  std::shared_ptr<const base::net::Addr> remoteAddr_;
};

std::shared_ptr<WrapReadWriteCloserConn> WrapReadWriteCloserToConn(
    std::shared_ptr<base::net::Conn> rwc, std::shared_ptr<base::net::Conn> under_conn);

// A connection whose first close, of either kind and from any task, closes it and then calls
// the close function (with the error given to CloseWithError, or none); later closes succeed
// and do nothing.
class CloseNotifyConn : public base::net::Conn {
 public:
  using CloseFn = std::function<void(const base::Error&)>;
  CloseNotifyConn(std::shared_ptr<base::net::Conn> conn, CloseFn close_fn)
      : conn_(std::move(conn)), closeFn_(std::move(close_fn)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::net::Pollable* AsPollable() override { return conn_->AsPollable(); }
  const base::net::Addr& LocalAddr() const override { return conn_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::Error SetUnsentLimit(size_t bytes) override { return conn_->SetUnsentLimit(bytes); }

  base::Error Close() override { return CloseWithError({}); }
  base::Error CloseWithError(const base::Error& err);

 private:
  std::shared_ptr<base::net::Conn> conn_;
  std::atomic<uint32_t> closeFlag_{0};
  CloseFn closeFn_;
};

std::shared_ptr<CloseNotifyConn> WrapCloseNotifyConn(std::shared_ptr<base::net::Conn> conn,
                                                     CloseNotifyConn::CloseFn close_fn);

// A connection whose reads first return bytes already taken from it (those that came in with a
// proxy's reply or a handshake, or a peeked first byte), then continue on the connection.
// Writes are the connection's own, including those that must not wait (a multiplexer over TLS
// whose first byte was peeked writes small frames from the task that has them).
class PrefixConn : public base::net::Conn,
                   private base::net::Pollable,
                   public base::net::NoWaitWriter,
                   public base::net::GatherWriter {
 public:
  PrefixConn(std::shared_ptr<base::net::Conn> conn, std::string prefix)
      : conn_(std::move(conn)),
        noWait_(dynamic_cast<base::net::NoWaitWriter*>(conn_.get())),
        gather_(dynamic_cast<base::net::GatherWriter*>(conn_.get())),
        prefix_(std::move(prefix)) {}
  // Non-blocking when the connection is: the prefix first, then the connection's own.
  base::net::Pollable* AsPollable() override { return conn_->AsPollable() ? this : nullptr; }
  // The connection's, when it has them (ErrWouldBlock otherwise).
  base::Result<bool> WriteNoWait(std::span<const uint8_t> data) override {
    if (noWait_ == nullptr) return std::unexpected(base::Error(base::net::ErrWouldBlock));
    return noWait_->WriteNoWait(data);
  }
  // The connection's, when it has them (ErrUnsupported, writing nothing, otherwise).
  base::Error WriteGathered(std::span<const std::span<const uint8_t>> parts) override {
    if (gather_ == nullptr) return base::net::ErrUnsupported;
    return gather_->WriteGathered(parts);
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  const base::net::Addr& LocalAddr() const override { return conn_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::Error SetUnsentLimit(size_t bytes) override { return conn_->SetUnsentLimit(bytes); }

  const std::shared_ptr<base::net::Conn>& NetConn() const { return conn_; }

 private:
  // Copies what is left of the prefix into buf; 0 once it is used up.
  size_t takePrefix(std::span<uint8_t> buf);
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override;
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    return conn_->AsPollable()->TryWrite(data);
  }
  bool Watch(std::function<void()> notify) override { return conn_->AsPollable()->Watch(std::move(notify)); }
  void Unwatch() override { conn_->AsPollable()->Unwatch(); }
  int PollFD() const override { return conn_->AsPollable()->PollFD(); }

  std::shared_ptr<base::net::Conn> conn_;
  base::net::NoWaitWriter* const noWait_;
  base::net::GatherWriter* const gather_;
  std::mutex mu_;
  std::string prefix_;
  size_t pos_ = 0;
};

// Bounds a handshake on a connection by a context: when the context ends, the connection's
// deadline is moved into the past so that a blocked read or write returns; on leaving, the
// deadline is cleared if that happened. Wrap turns the error of an interrupted call into the
// context's error.
class HandshakeGuard {
 public:
  HandshakeGuard(const base::Context& ctx, base::net::Conn& conn);
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;
  ~HandshakeGuard();
  base::Error Wrap(base::Error err) const;

 private:
  struct State {
    std::mutex mu;
    base::net::Conn* conn = nullptr;  // cleared once the guard ends
  };
  base::Context ctx_;
  base::net::Conn& conn_;
  std::shared_ptr<State> state_;
  base::StopFunc stop_;
};

// conn itself when prefix is empty, else a PrefixConn over it.
std::shared_ptr<base::net::Conn> WithPrefix(std::shared_ptr<base::net::Conn> conn, std::string prefix);

}  // namespace tunnel::util::net
