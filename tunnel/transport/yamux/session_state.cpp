/*
 * Tracks the state of one multiplexed session: its streams, receive windows, pings, timers and
 * go-aways. Receive cuts incoming bytes into headers and payloads, OnHeader checks and applies a
 * header, and OnPayload stores data in the stream's buffer. Frames to send are passed to Send and
 * stream changes to Notify. Deadlines sit in one ordered set, where NextWake gives the earliest
 * and OnWake handles those that are due. Protocol errors, a failed keep-alive and an open timeout
 * end in Shutdown, which drops streams, pings and timers.
 */
#include "tunnel/transport/yamux/session_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"

namespace tunnel::transport::yamux {

// A client numbers its streams 1, 3, 5 and a server 2, 4, 6, so the two ends can open streams at
// the same time without clashing.
SessionState::SessionState(Config config, bool client, std::string destination)
    : cfg_(std::move(config)), destination_(std::move(destination)), nextID_(client ? 1 : 2) {}

void SessionState::Start() { ArmKeepAlive(); }

// ---- Frames from the peer ----

base::Result<SessionState::Payload> SessionState::OnHeader(const Header& h) {
  if (h.version != kProtoVersion) {
    Log(base::Sprintf("[ERR] yamux: Invalid protocol version: %d", h.version));
    return std::unexpected(Fault(ErrInvalidVersion, kGoAwayProtoErr));
  }
  switch (h.type) {
    case kTypeData:
    case kTypeWindowUpdate:
      break;
    case kTypePing:
      HandlePing(h);
      // In ping and go-away frames the length field holds an ID or a code, not a byte count. The
      // empty Payload says that no bytes follow.
      return Payload{};
    case kTypeGoAway:
      if (base::Error err = HandleGoAway(h)) return std::unexpected(Fault(err, std::nullopt));
      return Payload{};
    default:
      Log(base::Sprintf("[ERR] yamux: Invalid msg type: %d", h.type));
      return std::unexpected(Fault(ErrInvalidMsgType, kGoAwayProtoErr));
  }

  // A new stream is registered before the lookup below, so flags or data carried by the same frame
  // already find it. If it was refused, the lookup fails and its payload is skipped.
  if (h.flags & kFlagSYN) {
    if (base::Error err = IncomingStream(h.streamID)) {
      return std::unexpected(Fault(err, kGoAwayProtoErr));
    }
  }
  auto it = streams_.find(h.streamID);
  if (it == streams_.end()) {
    // An ended session has let go of its streams, while a closing one still reads what the peer
    // sends on them until its queue is out: those frames are dropped with one line in all.
    if (!shutdown_) {
      Log("[WARN] yamux: frame for missing stream: " + h.String());
    } else if (!droppedAfterShutdown_) {
      droppedAfterShutdown_ = true;
      Log("[WARN] yamux: session shut down, dropping frames for its streams: " + h.String());
    }
    // The payload still has to be read off the connection, or its bytes would be taken for the
    // next header; deliver is false so that they are discarded.
    if (h.type == kTypeData) return Payload{h.length, false, 0};
    return Payload{};
  }
  StreamState& s = *it->second;
  // ProcessFlags only reports that the stream is finished. Forgetting it is left until s is no
  // longer needed, since s refers to an object owned through the map.
  bool done = false;
  if (h.type == kTypeWindowUpdate) {
    ProcessFlags(s, h.flags, done);
    s.AddToSendWindow(h.length);
    Notify(s, Event::kChanged);
    if (done) Forget(h.streamID);
    return Payload{};
  }
  if (h.flags != 0) {
    ProcessFlags(s, h.flags, done);
    Notify(s, Event::kChanged);
  }
  // recvWindow is what the peer may still send. Checking before the subtraction also keeps the
  // unsigned value from wrapping around.
  if (h.length > s.recvWindow) {
    Log(base::Sprintf("[ERR] yamux: receive window exceeded (stream: %d, remain: %d, recv: %d)",
                      h.streamID, s.recvWindow, h.length));
    return std::unexpected(Fault(ErrRecvWindowExceeded, kGoAwayProtoErr));
  }
  s.recvWindow -= h.length;
  if (h.length == 0) {
    if (done) Forget(h.streamID);
    return Payload{};
  }
  // The stream is forgotten once its last bytes are in its buffer.
  if (done) forgetAfterPayload_ = h.streamID;
  return Payload{h.length, true, h.streamID};
}

// Gives the chunk back when the stream did not keep it, and an empty frame when it did.
Frame SessionState::OnPayload(uint32_t id, Frame chunk) {
  auto it = streams_.find(id);
  if (it != streams_.end()) {
    StreamState& s = *it->second;
    if (s.reset || s.forgotten) {
      // Dropped with the stream.
    } else if (s.readClosed) {
      // Nobody reads it any more: credit it back so the peer is not held up.
      MaybeUpdateWindow(s);
    } else {
      bool wasEmpty = s.buffered == 0;
      s.buffered += chunk.size();
      s.chunks.push_back(std::move(chunk));
      chunk = Frame();
      // Readers wait only on an empty buffer.
      if (wasEmpty) Notify(s, Event::kArrived);
    }
  }
  // Runs even if the bytes were dropped, so a stream whose last frame carried data is still
  // removed.
  if (forgetAfterPayload_ == id) {
    forgetAfterPayload_.reset();
    Forget(id);
  }
  return chunk;
}

// Accepts bytes cut at any point: an incomplete header or payload stays in inbuf_ and awaiting_
// until the next call. The first error is kept and returned from then on, without looking at
// further input.
base::Error SessionState::Receive(std::span<const uint8_t> bytes) {
  if (receiveErr_) return receiveErr_;
  inbuf_.insert(inbuf_.end(), bytes.begin(), bytes.end());
  size_t pos = 0;
  for (;;) {
    if (!awaiting_) {
      if (inbuf_.size() - pos < kHeaderSize) break;
      Header h = DecodeHeader(inbuf_.data() + pos);
      pos += kHeaderSize;
      auto payload = OnHeader(h);
      if (!payload) {
        receiveErr_ = payload.error();
        break;
      }
      if (payload->length == 0) continue;
      awaiting_ = *payload;
    }
    size_t have = inbuf_.size() - pos;
    if (!awaiting_->deliver) {
      // Skipped bytes are not kept: a long payload for a missing stream holds no memory.
      size_t take = std::min<size_t>(have, awaiting_->length);
      pos += take;
      // With 1000 bytes to skip and 300 at hand, length drops to 700 and the next call goes on
      // from there.
      awaiting_->length -= static_cast<uint32_t>(take);
      if (awaiting_->length > 0) break;
      awaiting_.reset();
      continue;
    }
    // A payload for a live stream is handed over whole, so this waits until all of it has arrived.
    if (have < awaiting_->length) break;
    Frame chunk(awaiting_->length);
    std::memcpy(chunk.data(), inbuf_.data() + pos, chunk.size());
    pos += chunk.size();
    uint32_t id = awaiting_->id;
    awaiting_.reset();
    (void)OnPayload(id, std::move(chunk));
  }
  // Consumed bytes are removed once, after the loop, instead of moving the rest of the buffer for
  // every frame.
  inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return receiveErr_;
}

base::Error SessionState::IncomingStream(uint32_t id) {
  // A stream declared once the session has ended is dropped.
  if (shutdown_) return {};
  bool refuse = false;
  if (localGoAway_) {
    refuse = true;
  } else if (streams_.contains(id)) {
    Log("[ERR] yamux: duplicate stream declared");
    return ErrDuplicateStream;
  } else {
    auto s = NewStream(id, false);
    streams_.emplace(id, s);
    // A full backlog costs the peer this one stream: it is taken out again and answered with RST.
    // A duplicate ID, by contrast, is returned as an error and ends the session.
    if (!Offer(s)) {
      streams_.erase(id);
      Log("[WARN] yamux: backlog exceeded, forcing connection reset");
      refuse = true;
    }
  }
  if (refuse) Send(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
  return {};
}

bool SessionState::Offer(const std::shared_ptr<StreamState>& s) {
  if (backlog_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) return false;
  backlog_.push_back(s);
  return true;
}

void SessionState::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    Send(Header{kProtoVersion, kTypePing, kFlagACK, 0, h.length});
    return;
  }
  if (!(h.flags & kFlagACK)) return;
  auto it = pings_.find(h.length);
  // A reply to an unknown ping, such as one that has already timed out, is ignored.
  if (it == pings_.end()) return;
  auto [keepAlive, at] = it->second;
  pings_.erase(it);
  timers_.erase(Timer{at, kPing, h.length});
  if (keepAlive) {
    // The next keep-alive is scheduled only when the last one is answered, so no more than one is
    // in flight.
    if (!shutdown_) ArmKeepAlive();
  } else {
    PingDone(h.length, true);
  }
}

base::Error SessionState::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal:
      remoteGoAway_ = true;
      return {};
    case kGoAwayProtoErr:
      Log("[ERR] yamux: received protocol error go away");
      return ErrRemoteProtocolError;
    case kGoAwayInternalErr:
      Log("[ERR] yamux: received internal error go away");
      return ErrRemoteInternalError;
    default:
      Log("[ERR] yamux: received unexpected go away");
      return ErrUnexpectedGoAway;
  }
}

// Ends the session and passes the same error on. Without a goAway code no go-away is sent, as when
// the peer's own go-away is the cause.
base::Error SessionState::Fault(base::Error err, std::optional<uint32_t> goAway) {
  Shutdown(err, goAway);
  return err;
}

// ---- Streams ----

void SessionState::ProcessFlags(StreamState& s, uint16_t flags, bool& done) {
  if (flags & kFlagACK) {
    if (!s.established) {
      s.established = true;
      if (s.openAt != base::Duration()) {
        // A timer is found by its exact time, kind and ID, so the stored time is needed to erase
        // it. exchange reads it and resets it to zero, which means that no timer is set.
        timers_.erase(Timer{std::exchange(s.openAt, {}), kOpen, s.id});
      }
    }
  }
  if (flags & kFlagFIN) {
    s.remoteFin = true;
    if (s.closeAt != base::Duration()) {
      timers_.erase(Timer{std::exchange(s.closeAt, {}), kClose, s.id});
    }
    // A FIN finishes the stream only if our side has sent or owes its own; otherwise we may still
    // write.
    if (s.localFin) done = true;
  }
  if (flags & kFlagRST) {
    s.reset = true;
    done = true;
  }
  // Clearing the flag here keeps Forget from releasing the same slot a second time.
  if ((flags & (kFlagACK | kFlagRST)) && s.holdsSynSlot) {
    s.holdsSynSlot = false;
    SlotFreed();
  }
}

// Raises recvWindow as it builds the header, so each header made here has to be sent. With a 6 MiB
// limit, 1 MiB buffered and 2 MiB still open, the peer is granted 3 MiB more.
Header SessionState::WindowHeader(StreamState& s, uint16_t flags) {
  const uint32_t max = cfg_.MaxStreamWindowSize;
  uint64_t used = s.buffered + uint64_t{s.recvWindow};
  uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
  s.recvWindow += delta;
  return Header{kProtoVersion, kTypeWindowUpdate, flags, s.id, delta};
}

void SessionState::MaybeUpdateWindow(StreamState& s) {
  const uint32_t max = cfg_.MaxStreamWindowSize;
  uint64_t used = s.buffered + uint64_t{s.recvWindow};
  // Small credits are held back until at least half the limit can be granted, which for 6 MiB
  // means 3 MiB, so that not every read causes a frame.
  if (used >= max || max - used < max / 2) return;
  Send(WindowHeader(s, 0));
}

void SessionState::StopTimers(StreamState& s) {
  if (s.openAt != base::Duration()) timers_.erase(Timer{std::exchange(s.openAt, {}), kOpen, s.id});
  if (s.closeAt != base::Duration()) {
    timers_.erase(Timer{std::exchange(s.closeAt, {}), kClose, s.id});
  }
}

void SessionState::Forget(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Taking the pointer out first keeps the stream alive after the erase. The stream is already off
  // the map when Notify and SlotFreed run.
  std::shared_ptr<StreamState> s = std::move(it->second);
  streams_.erase(it);
  s->forgotten = true;
  bool release = std::exchange(s->holdsSynSlot, false);
  StopTimers(*s);
  Notify(*s, Event::kForgotten);
  if (release) SlotFreed();
}

base::Result<std::shared_ptr<StreamState>> SessionState::Open() {
  if (shutdown_) return std::unexpected(base::Error(ErrSessionShutdown));
  if (remoteGoAway_) return std::unexpected(base::Error(ErrRemoteGoAway));
  // IDs grow by two, so this stops before nextID_ can wrap: the last client ID is 4294967293 and
  // the last server ID 4294967292.
  if (nextID_ >= UINT32_MAX - 1) return std::unexpected(base::Error(ErrStreamsExhausted));
  auto s = NewStream(nextID_, true);
  nextID_ += 2;
  streams_.emplace(s->id, s);
  Send(WindowHeader(*s, kFlagSYN));
  if (cfg_.StreamOpenTimeout > base::Duration()) {
    s->openAt = Now() + cfg_.StreamOpenTimeout;
    timers_.insert(Timer{s->openAt, kOpen, s->id});
  }
  return s;
}

void SessionState::Acknowledge(StreamState& s) {
  s.established = true;
  if (s.forgotten) return;
  Send(WindowHeader(s, kFlagACK));
}

std::shared_ptr<StreamState> SessionState::Accept() {
  if (backlog_.empty()) return nullptr;
  std::shared_ptr<StreamState> s = std::move(backlog_.front());
  backlog_.pop_front();
  // The ACK goes out when the stream is accepted, not when its SYN arrives, so a stream waiting in
  // the backlog is still unacknowledged to the peer.
  Acknowledge(*s);
  return s;
}

void SessionState::Consumed(StreamState& s, size_t n) {
  // Close discards what is buffered (and counts it no more); the bytes taken were taken before.
  if (s.readClosed) return;
  s.buffered -= n;
  // Once the peer has sent its FIN no more data will come, so there is no point in granting
  // window.
  if (!s.forgotten && !s.remoteFin) MaybeUpdateWindow(s);
}

// Returns true only for the call that closed the write side, so that one FIN is owed for it.
bool SessionState::CloseWrite(StreamState& s) {
  if (s.localFin || s.reset || s.forgotten) return false;
  s.localFin = true;
  Notify(s, Event::kChanged);
  if (s.remoteFin) Forget(s.id);
  return true;
}

std::deque<Frame> SessionState::Close(StreamState& s, bool* owesFin) {
  *owesFin = false;
  if (s.readClosed) return {};
  s.readClosed = true;
  std::deque<Frame> dropped = std::move(s.chunks);
  s.chunks.clear();
  s.buffered = 0;
  *owesFin = !s.localFin && !s.reset && !s.forgotten;
  s.localFin = true;
  bool done = s.remoteFin || s.reset;
  bool arm = !done && !s.forgotten && cfg_.StreamCloseTimeout > base::Duration();
  Notify(s, Event::kChanged);
  if (done) {
    Forget(s.id);
  } else if (arm) {
    // The peer gets this long to send its own FIN; after that OnWake resets the stream.
    s.closeAt = Now() + cfg_.StreamCloseTimeout;
    timers_.insert(Timer{s.closeAt, kClose, s.id});
  }
  return dropped;
}

void SessionState::SendFin(StreamState& s) {
  // Checks reset but not forgotten: when both sides have closed, the stream is already forgotten
  // while its FIN still has to go out.
  if (s.reset) return;
  Send(Header{kProtoVersion, kTypeWindowUpdate, kFlagFIN, s.id, 0});
}

void SessionState::Reset(StreamState& s) {
  if (s.forgotten || s.reset) return;
  s.reset = true;
  Notify(s, Event::kChanged);
  Send(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, s.id, 0});
  Forget(s.id);
}

// ---- Session ----

base::Error SessionState::GoAway() {
  if (shutdown_) return ErrSessionShutdown;
  // From now on incoming streams are answered with RST, while those already open carry on.
  localGoAway_ = true;
  Send(Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayNormal});
  return {};
}

std::optional<uint32_t> SessionState::Ping() {
  if (shutdown_) return std::nullopt;
  uint32_t id = nextPingID_++;
  pings_[id] = {false, Now() + cfg_.ConnectionWriteTimeout};
  timers_.insert(Timer{pings_[id].at, kPing, id});
  Send(Header{kProtoVersion, kTypePing, kFlagSYN, 0, id});
  return id;
}

void SessionState::ArmKeepAlive() {
  if (cfg_.EnableKeepAlive) timers_.insert(Timer{Now() + cfg_.KeepAliveInterval, kKeepAlive, 0});
}

std::optional<base::Duration> SessionState::NextWake() const {
  if (timers_.empty()) return std::nullopt;
  return std::get<0>(*timers_.begin());
}

void SessionState::OnWake(base::Duration now) {
  while (!shutdown_ && !timers_.empty() && std::get<0>(*timers_.begin()) <= now) {
    auto [at, kind, id] = *timers_.begin();
    // Erased before it is handled, because the handlers below may add timers or, through Shutdown,
    // clear the whole set.
    timers_.erase(timers_.begin());
    switch (kind) {
      case kKeepAlive: {
        KeepAliveTick();
        uint32_t ping = nextPingID_++;
        pings_[ping] = {true, now + cfg_.ConnectionWriteTimeout};
        timers_.insert(Timer{pings_[ping].at, kPing, ping});
        Send(Header{kProtoVersion, kTypePing, kFlagSYN, 0, ping});
        break;
      }
      case kPing: {
        auto it = pings_.find(id);
        if (it == pings_.end()) break;
        bool keepAlive = it->second.keepAlive;
        pings_.erase(it);
        if (!keepAlive) {
          PingDone(id, false);
          break;
        }
        Log(base::Sprintf("[ERR] yamux: keepalive failed: %v", ErrTimeout));
        Shutdown(ErrKeepAliveTimeout);
        break;
      }
      case kOpen: {
        auto it = streams_.find(id);
        if (it == streams_.end()) break;
        it->second->openAt = {};
        if (it->second->established) break;
        Log(base::Sprintf("[ERR] yamux: aborted stream open (destination=%s): %v",
                          destination_, ErrTimeout));
        // One unanswered open ends the whole session, not just that stream.
        Shutdown(ErrTimeout);
        break;
      }
      case kClose: {
        auto it = streams_.find(id);
        if (it == streams_.end()) break;
        StreamState& s = *it->second;
        s.closeAt = {};
        // Our side closed long ago and the peer never sent its FIN, so from here the stream is cut
        // off with RST.
        if (s.remoteFin) break;
        s.reset = true;
        Send(Header{kProtoVersion, kTypeWindowUpdate, kFlagRST, id, 0});
        Forget(id);
        break;
      }
    }
  }
}

void SessionState::Shutdown(base::Error err, std::optional<uint32_t> goAway) {
  if (shutdown_) return;
  // Set before any other step, so that a nested call returns at once and the first error is the
  // one kept.
  shutdown_ = true;
  shutdownErr_ = err ? err : base::Error(ErrSessionShutdown);
  if (goAway) Send(Header{kProtoVersion, kTypeGoAway, 0, 0, *goAway});
  Ended(goAway.has_value());
  // The maps are emptied before anyone is told, so code called from PingDone or Notify finds no
  // streams or pings left and cannot disturb the loops below.
  auto gone = std::exchange(streams_, {});
  auto waiting = std::exchange(pings_, {});
  timers_.clear();
  backlog_.clear();
  for (auto& [id, wait] : waiting) {
    if (!wait.keepAlive) PingDone(id, false);
  }
  for (auto& [id, s] : gone) {
    s->forgotten = true;
    s->openAt = s->closeAt = {};
    Notify(*s, Event::kForgotten);
  }
}

}  // namespace tunnel::transport::yamux
