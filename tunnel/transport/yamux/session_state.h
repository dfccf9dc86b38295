// The protocol core of a yamux session: stream table, windows, flags, go-away, pings and the
// keep-alive, open and close timers. It runs no threads, takes no locks, reads no clock and does
// no I/O: it is fed frames (or raw bytes) and the steady time (asked of Now when a timer is armed,
// given to OnWake), sends frames through Send, and says through NextWake when it wants OnWake to
// be called. The threaded driver (driver.cpp)
// serialises every call under one mutex and overrides the hooks to do the I/O; used on its own
// (the fuzz target, tests), the hooks' defaults collect what was sent and accepted.
//
//   SessionState core(cfg, /*client=*/false);
//   core.timeNow = now;
//   core.Start();
//   core.Receive(bytes);               // frames from the peer
//   for (const Header& h : core.sent) ...
//   if (auto at = core.NextWake()) ... core.OnWake(*at);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "tunnel/transport/yamux/frame.h"
#include "tunnel/transport/yamux/yamux.h"

namespace tunnel::transport::yamux {

// The protocol state of one stream. The driver reads and changes the fields (under its lock) for
// what is I/O: copying buffered chunks out, taking from the send window for data frames.
struct StreamState {
  StreamState(uint32_t streamID, bool opened) : id(streamID), holdsSynSlot(opened) {}
  virtual ~StreamState() = default;

  const uint32_t id;
  // Received and not yet read.
  std::deque<Frame> chunks;
  // Bytes in chunks and the unread rest of the chunk a reader took out of them.
  size_t buffered = 0;
  uint32_t recvWindow = kInitialStreamWindow;
  uint32_t sendWindow = kInitialStreamWindow;
  // Adds n to the send window (a peer's window update, or what a write took and never sent),
  // which stops at the most a window update can say instead of wrapping.
  void AddToSendWindow(uint64_t n) {
    sendWindow = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sendWindow} + n, UINT32_MAX));
  }
  // Opened here and neither acknowledged nor reset yet.
  bool holdsSynSlot;
  bool established = false;
  bool localFin = false, remoteFin = false, readClosed = false, reset = false, forgotten = false;
  // Steady times of the open and close timers; zero when not armed.
  base::Duration openAt, closeAt;
};

class SessionState {
 public:
  // destination names the peer in the diagnostic lines.
  SessionState(Config config, bool client, std::string destination = "");
  virtual ~SessionState() = default;
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Arms the keep-alive.
  void Start();

  // ---- From the connection ----

  // What follows a frame header on the connection: length bytes of payload that go to stream id
  // (OnPayload) or are skipped.
  struct Payload {
    uint32_t length = 0;
    bool deliver = false;
    uint32_t id = 0;
  };
  // Takes in one header. A protocol fault or an error go-away ends the session and is returned.
  base::Result<Payload> OnHeader(const Header& h);
  // The payload OnHeader asked to deliver. Returns the chunk when the stream did not keep it.
  Frame OnPayload(uint32_t id, Frame chunk);
  // Takes in raw bytes from the connection: frames, possibly cut anywhere. The first protocol
  // fault is returned (and every later call returns it too).
  base::Error Receive(std::span<const uint8_t> bytes);

  // ---- Timers ----

  // When OnWake is due next, if ever.
  std::optional<base::Duration> NextWake() const;
  // Runs the timers due at now: keep-alive pings, ping answers that did not come, stream opens
  // the peer did not acknowledge, closed streams the peer did not close.
  void OnWake(base::Duration now);

  // ---- From this side ----

  // A new stream with its SYN sent. ErrSessionShutdown, ErrRemoteGoAway or ErrStreamsExhausted.
  base::Result<std::shared_ptr<StreamState>> Open();
  // Acknowledges a stream the peer opened that the application took.
  void Acknowledge(StreamState& s);
  // With the default Offer: the next stream the peer opened, acknowledged; null when none.
  std::shared_ptr<StreamState> Accept();
  // The application took n bytes of the stream's buffer: the window is credited back once half
  // of it is free.
  void Consumed(StreamState& s, size_t n);
  // This side writes no more: whether a FIN is owed (the driver sends it with SendFin behind any
  // data in progress).
  bool CloseWrite(StreamState& s);
  // Close: reads end and the buffer is dropped (its chunks are returned); a FIN is owed unless
  // already sent; a stream the peer has not closed either is reset at the close timeout.
  std::deque<Frame> Close(StreamState& s, bool* owesFin);
  void SendFin(StreamState& s);
  // Abandons the stream: the peer gets a reset and both sides forget it.
  void Reset(StreamState& s);
  // Tells the peer to open no more streams.
  base::Error GoAway();
  // A ping; its answer or its time-out is told through PingDone. Nothing once ended.
  std::optional<uint32_t> Ping();
  // Ends the session: err becomes its error; with goAway the code is sent last.
  void Shutdown(base::Error err, std::optional<uint32_t> goAway = std::nullopt);

  bool IsShutdown() const { return shutdown_; }
  base::Error Err() const { return shutdownErr_; }
  size_t NumStreams() const { return streams_.size(); }
  bool RemoteGoAway() const { return remoteGoAway_; }
  const Config& config() const { return cfg_; }

  // The steady time the default Now gives.
  base::Duration timeNow;
  // What the default hooks collect.
  std::vector<Header> sent;
  std::vector<std::string> logged;

 protected:
  enum class Event { kChanged, kArrived, kForgotten };

  // The steady time, asked for only when a timer is armed.
  virtual base::Duration Now() { return timeNow; }
  virtual std::shared_ptr<StreamState> NewStream(uint32_t id, bool opened) {
    return std::make_shared<StreamState>(id, opened);
  }
  // A frame to send (window updates, pings, go-aways: none carries a payload).
  virtual void Send(const Header& h) { sent.push_back(h); }
  // Something a reader or writer of s waits for changed. kArrived: a chunk came to an empty
  // buffer; kForgotten: the session let go of s.
  virtual void Notify(StreamState&, Event) {}
  // A stream the peer opened; false when the backlog is full (the stream is then refused).
  virtual bool Offer(const std::shared_ptr<StreamState>& s);
  // A stream opened here is no longer waiting for its acknowledgement.
  virtual void SlotFreed() {}
  virtual void PingDone(uint32_t, bool) {}
  // A keep-alive ping is about to go out.
  virtual void KeepAliveTick() {}
  // The session is ending (called once, before its streams are let go of).
  virtual void Ended(bool) {}
  virtual void Log(const std::string& line) { logged.push_back(line); }

 private:
  enum TimerKind : uint8_t { kKeepAlive, kPing, kOpen, kClose };
  using Timer = std::tuple<base::Duration, TimerKind, uint32_t>;

  base::Error IncomingStream(uint32_t id);
  void HandlePing(const Header& h);
  base::Error HandleGoAway(const Header& h);
  base::Error Fault(base::Error err, std::optional<uint32_t> goAway);
  void ProcessFlags(StreamState& s, uint16_t flags, bool& done);
  Header WindowHeader(StreamState& s, uint16_t flags);
  void MaybeUpdateWindow(StreamState& s);
  void Forget(uint32_t id);
  void StopTimers(StreamState& s);
  void ArmKeepAlive();

  const Config cfg_;
  const std::string destination_;
  uint32_t nextID_;
  bool shutdown_ = false;
  base::Error shutdownErr_;
  // A frame for a stream came after the shutdown (logged once).
  bool droppedAfterShutdown_ = false;
  bool localGoAway_ = false, remoteGoAway_ = false;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  uint32_t nextPingID_ = 0;
  // Pings waiting for their answer, by id.
  struct PingWait {
    bool keepAlive = false;
    base::Duration at;
  };
  std::unordered_map<uint32_t, PingWait> pings_;
  std::set<Timer> timers_;
  // A stream to forget once the payload of its frame is in.
  std::optional<uint32_t> forgetAfterPayload_;
  // The default Offer's backlog.
  std::deque<std::shared_ptr<StreamState>> backlog_;

  // Receive's state: bytes of a frame not yet complete, and the header whose payload is awaited.
  std::vector<uint8_t> inbuf_;
  std::optional<Payload> awaiting_;
  base::Error receiveErr_;
};

}  // namespace tunnel::transport::yamux
