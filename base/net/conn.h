// Connections with Go's net.Conn semantics, listeners and packet connections.
//
// Read returns at least one byte or an error (ErrEOF at the end of the stream); Write writes every
// byte or returns an error; Close is idempotent and makes a Read or Write blocked in another
// thread return an error that Is ErrClosed. A deadline (a wall-clock Time, the zero Time for
// none) that passes makes a blocked or later call fail with an error that Is both ErrTimeout
// ("i/o timeout") and ErrDeadlineExceeded; moving the deadline affects calls already blocked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/io.h"
#include "base/time.h"

namespace base::net {

// Writing to a pipe or in-process connection whose other end is closed.
inline constexpr Kind ErrClosedPipe{"io: read/write on closed pipe"};
// An operation this transport does not have (half-close on a pipe).
inline constexpr Kind ErrUnsupported{"operation not supported"};

// The error of a passed deadline: "i/o timeout", which Is ErrTimeout and ErrDeadlineExceeded.
class TimeoutError : public ErrorValue {
 public:
  std::string Message() const override { return "i/o timeout"; }
  bool IsKind(const Kind& kind) const override;
};
Error NewTimeoutError();
// True when err is (or wraps) a time-out of any kind: a passed deadline, ETIMEDOUT, or a context
// deadline.
bool IsTimeout(const Error& err);

// An operation's error with where it happened (Go's net.OpError):
// "read tcp 127.0.0.1:40000->127.0.0.1:80: i/o timeout", "dial tcp 127.0.0.1:1: connect:
// connection refused".
class OpError : public ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string source, std::string addr, Error err)
      : op_(std::move(op)), net_(std::move(net)), source_(std::move(source)), addr_(std::move(addr)),
        err_(std::move(err)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }
  const std::string& Op() const { return op_; }
  const Error& Err() const { return err_; }

 private:
  std::string op_, net_, source_, addr_;
  Error err_;
};

// A write that reports fewer bytes than it was given: a datagram socket's write, which is never
// continued (the rest would be another datagram). "short write", as Go's io.ErrShortWrite.
class ShortWriteError : public ErrorValue {
 public:
  ShortWriteError(size_t written, size_t want) : Written(written), Want(want) {}
  std::string Message() const override { return "short write"; }
  const size_t Written, Want;
};

// Nothing can be read or written without waiting (TryRead, TryWrite).
inline constexpr Kind ErrWouldBlock{"operation would block"};

// Non-blocking access to a stream, for code that serves many streams from a few threads (the
// relay pool). A stream is watched by one party at a time.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // Reads what is there without waiting: at least one byte, ErrEOF at the end, ErrWouldBlock
  // when nothing is there yet, or Read's own errors (closed, a passed deadline, a failure).
  virtual Result<size_t> TryRead(std::span<uint8_t> buf) = 0;
  // Writes as many of data's bytes as fit without waiting (at least one), ErrWouldBlock when
  // none do, or Write's own errors.
  virtual Result<size_t> TryWrite(std::span<const uint8_t> data) = 0;
  // Starts watching: notify runs, on any thread and possibly under the stream's own locks,
  // whenever the stream may have become readable or writable, when it closes and when a
  // deadline passes. notify must only schedule work: it must not call into the stream. False
  // when the stream is already closed.
  virtual bool Watch(std::function<void()> notify) = 0;
  // Stops watching; notify is not called once Unwatch has returned.
  virtual void Unwatch() = 0;
  // A descriptor that becomes ready (for epoll, edge-triggered) when the stream does, or -1 when
  // notify alone tells. Valid between Watch and Unwatch.
  virtual int PollFD() const { return -1; }
};

// A watcher's notify function, shared with whatever may call it late (timers, queues of
// waiters): Fire does nothing once Off has returned.
class WatchNotifier {
 public:
  explicit WatchNotifier(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Fire() {
    std::lock_guard lock(mu_);
    if (fn_) fn_();
  }
  void Off() {
    std::lock_guard lock(mu_);
    fn_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;
};

class Conn : public ReadCloser, public Writer {
 public:
  using Writer::Write;
  // The non-blocking access to this stream, or nullptr when it has none. Wrappers that keep no
  // bytes of their own forward their inner stream's.
  virtual Pollable* AsPollable() { return nullptr; }
  virtual const Addr& LocalAddr() const = 0;
  virtual const Addr& RemoteAddr() const = 0;
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
  // Shuts down the sending direction so the peer reads ErrEOF; ErrUnsupported where the
  // transport has no half-close.
  virtual Error CloseWrite() { return ErrUnsupported; }
  // Bounds what the TCP socket under this stream keeps unsent to about bytes
  // (TCP_NOTSENT_LOWAT), so that a writer ordering a queue of its own (a multiplexer sending
  // control frames ahead of data) keeps the rest where its order still counts. Wrappers that
  // write through to one connection forward it; ErrUnsupported where no TCP socket lies below.
  virtual Error SetUnsentLimit(size_t /*bytes*/) { return ErrUnsupported; }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection; after Close, fails with an error that Is ErrClosed.
  virtual Result<std::shared_ptr<Conn>> Accept() = 0;
  // Idempotent; unblocks Accept.
  virtual Error Close() = 0;
  virtual const net::Addr& Addr() const = 0;
};

// A datagram endpoint (Go's net.PacketConn).
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Reads one datagram; a datagram longer than buf is truncated to it.
  virtual Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t> buf) = 0;
  virtual Error WriteTo(std::span<const uint8_t> data, const AddrPort& to) = 0;
  virtual Error Close() = 0;
  virtual const Addr& LocalAddr() const = 0;
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
};

// A synchronous, in-memory, full-duplex pair (Go's net.Pipe): a Write blocks until the other end
// has read all of it. Closing one end makes the other end read ErrEOF and write ErrClosedPipe.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe();

// How an InternalListener queues connections and reports its end.
struct InternalListenerOptions {
  // What PutConn does when the queue is full.
  enum class WhenFull : uint8_t {
    kDropAndClose,  // closes the offered connection and reports success
    kBlock,         // waits for room, or fails once the listener closes
  };
  // How many connections may wait for Accept; 0 for no bound.
  size_t capacity = 0;
  WhenFull when_full = WhenFull::kDropAndClose;
  // After Close, Accept still hands out the connections queued before it and fails only
  // once the queue is empty; otherwise Close closes them.
  bool drain_after_close = false;
  // The texts of the errors of Accept and PutConn after Close; empty for the defaults
  // ("accept pipe: use of closed network connection" and ErrClosed's own). Both errors Is
  // ErrClosed whatever their text.
  std::string accept_closed_text{};
  std::string put_closed_text{};
  // The listener's address.
  std::string network = "pipe";
  std::string address = "pipe";
};

// A listener fed with connections by code, such as the tunnel handing a plugin its connections.
class InternalListener : public Listener {
 public:
  InternalListener();
  explicit InternalListener(InternalListenerOptions options);
  ~InternalListener() override;
  // Queues c for Accept. After Close it fails (the caller still owns c); on a full queue it
  // closes c or waits, as the options say.
  Error PutConn(std::shared_ptr<Conn> c);
  Result<std::shared_ptr<Conn>> Accept() override;
  // Closes the listener (and, unless the options drain them, the connections still queued).
  // Later calls do nothing; never fails.
  Error Close() override;
  const net::Addr& Addr() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace base::net
