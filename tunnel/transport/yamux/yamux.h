// The yamux stream multiplexer: many byte streams over one connection, client and server side.
//
//   auto session = yamux::Client(conn, config);        // or yamux::Server
//   auto stream = (*session)->OpenStream();            // a base::net::Conn
//   ...
//   auto incoming = (*session)->AcceptStream();
//
// Each session runs one reader task, and a writer task while frames wait to be written (an idle
// session holds no thread for its writes); streams have no tasks of their own. The
// protocol itself (frame.h, session_state.h) runs no tasks and does no I/O; driver.cpp runs it.
// Frames are written whole (header and payload in one write). Timers (keep-alive, ping answers,
// open and close time-outs, stream deadlines) run on the configured clock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/time.h"

namespace tunnel::transport::yamux {

inline constexpr base::Kind ErrInvalidVersion{"invalid protocol version"};
inline constexpr base::Kind ErrInvalidMsgType{"invalid msg type"};
inline constexpr base::Kind ErrSessionShutdown{"session shutdown"};
inline constexpr base::Kind ErrStreamsExhausted{"streams exhausted"};
inline constexpr base::Kind ErrDuplicateStream{"duplicate stream initiated"};
inline constexpr base::Kind ErrRecvWindowExceeded{"recv window exceeded"};
inline constexpr base::Kind ErrTimeout{"i/o deadline reached"};
inline constexpr base::Kind ErrStreamClosed{"stream closed"};
inline constexpr base::Kind ErrUnexpectedFlag{"unexpected flag"};
inline constexpr base::Kind ErrRemoteGoAway{"remote end is not accepting connections"};
inline constexpr base::Kind ErrConnectionReset{"connection reset"};
inline constexpr base::Kind ErrKeepAliveTimeout{"keepalive timeout"};
// The peer asked for more answers (ping answers, resets, window updates) than it read: a flood.
inline constexpr base::Kind ErrTooManyOwedFrames{"too many control frames owed to the peer"};
// Go-away frames with a protocol-error, internal-error or unknown code.
inline constexpr base::Kind ErrRemoteProtocolError{"received protocol error go away"};
inline constexpr base::Kind ErrRemoteInternalError{"received internal error go away"};
inline constexpr base::Kind ErrUnexpectedGoAway{"received unexpected go away"};

// The window every stream starts with.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Config {
  // Streams the peer opened that wait for AcceptStream; a further one is refused with a reset.
  // Also how many streams this side keeps open without the peer's acknowledgement.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  base::Duration KeepAliveInterval = base::kSecond * 30;
  // How long a ping (keep-alive or Ping) waits for its answer.
  base::Duration ConnectionWriteTimeout = base::kSecond * 10;
  // The largest receive window of a stream (at least kInitialStreamWindow).
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // A stream this side opened that the peer does not acknowledge in time ends the session; zero
  // for no limit.
  base::Duration StreamOpenTimeout = base::kSecond * 75;
  // A stream closed here that the peer does not close in time is reset and forgotten; zero for
  // no limit.
  base::Duration StreamCloseTimeout = base::kMinute * 5;
  // Receives the diagnostic lines ("[ERR] yamux: ...", "[WARN] yamux: ..."), one write each;
  // discarded when null.
  std::shared_ptr<base::net::Writer> LogOutput;
  base::Clock* Clock = &base::RealClock();
};

// Checks a configuration as Client and Server do.
base::Error VerifyConfig(const Config& config);

class Session;

// One stream of a session. Close sends FIN and ends this side's reads; CloseWrite only sends
// FIN. A stream that is dropped is closed.
class Stream final : public base::net::Conn,
                     public base::net::ReadAwaiter,
                     private base::net::Pollable {
 public:
  ~Stream() override;
  // Readable once bytes are buffered (or the stream ended); writable while the send window and
  // the session's queue have room.
  base::net::Pollable* AsPollable() override { return this; }
  using base::net::Conn::Write;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseWrite() override;
  // Waits, holding no thread, for bytes or the end of reading when none are buffered: ready runs
  // (it must not wait) once the stream may be read, from whichever task delivered that. The
  // stream's watcher while it waits; false when one watches it already.
  bool AwaitReadable(std::function<void()> ready) override;
  // Abandons the stream: the peer gets a reset and both sides forget it.
  base::Error Reset();
  const base::net::Addr& LocalAddr() const override;
  const base::net::Addr& RemoteAddr() const override;
  base::Error SetReadDeadline(base::Time t) override;
  base::Error SetWriteDeadline(base::Time t) override;
  uint32_t StreamID() const;

  struct State;
  explicit Stream(std::shared_ptr<State> state);

 private:
  base::Result<size_t> ReadSome(std::span<uint8_t> buf, bool wait);
  base::Result<size_t> TryRead(std::span<uint8_t> buf) override;
  base::Result<size_t> TryWrite(std::span<const uint8_t> data) override;
  bool Watch(std::function<void()> notify) override;
  void Unwatch() override;

  std::shared_ptr<State> st_;
};

class Session {
 public:
  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream; data may be written at once. ErrRemoteGoAway after the peer's go-away,
  // ErrSessionShutdown once the session has ended.
  base::Result<std::shared_ptr<Stream>> OpenStream();
  // Waits for a stream the peer opened, acknowledging it.
  base::Result<std::shared_ptr<Stream>> AcceptStream();
  base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx);
  // Tells the peer to open no more streams (normal go-away); streams that are open go on.
  base::Error GoAway();
  // Ends the session and every stream of it. Idempotent. The frames already queued (the one
  // being written among them) go out before the connection closes, within
  // ConnectionWriteTimeout when the peer does not read them.
  base::Error Close();
  // Ends the session after a go-away with this code (0 normal, 1 protocol error, 2 internal
  // error; any other is sent as it is). ErrSessionShutdown when it has already ended.
  base::Error CloseWithGoAway(uint32_t code);
  bool IsClosed() const;
  // Ready once the session has ended.
  base::DoneSignal Done() const;
  // Why the session ended (empty while it runs, ErrSessionShutdown after Close).
  base::Error Err() const;
  // The round trip of one ping; ErrTimeout when the answer does not come within
  // ConnectionWriteTimeout.
  base::Result<base::Duration> Ping();
  size_t NumStreams() const;
  const base::net::Addr& LocalAddr() const;
  const base::net::Addr& RemoteAddr() const;

  struct State;
  explicit Session(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> st_;
};

base::Result<std::shared_ptr<Session>> Client(std::shared_ptr<base::net::Conn> conn, Config config);
base::Result<std::shared_ptr<Session>> Server(std::shared_ptr<base::net::Conn> conn, Config config);

}  // namespace tunnel::transport::yamux
