/*
 * Sorts a session's frames into a control queue and one queue per stream, and picks from them the
 * frame to write next. Peek and Pop both leave that choice to Next, so they agree as long as no
 * push comes between them. A popped frame's bytes stay counted until Written settles them, and
 * until then its stream keeps its entry. The rings hold only stream ids, and an id sits in one
 * ring exactly while its stream has frames queued.
 */
#include "tunnel/transport/yamux/write_scheduler.h"

#include <algorithm>
#include <cstring>

#include "base/check.h"

namespace tunnel::transport::yamux {
namespace {

uint16_t FlagsOf(const Frame& f) { return static_cast<uint16_t>(f[2] << 8 | f[3]); }

uint32_t StreamOf(const Frame& f) {
  return static_cast<uint32_t>(f[4]) << 24 | static_cast<uint32_t>(f[5]) << 16 |
         static_cast<uint32_t>(f[6]) << 8 | f[7];
}

// Data, a FIN and a reset belong to their stream's order; every other frame is control.
bool OfStream(const Frame& f) {
  // A reset sent as a window update is the stream's by its flag, while a window update with only
  // SYN or ACK is control.
  return f[1] == kTypeData || (FlagsOf(f) & (kFlagFIN | kFlagRST)) != 0;
}

}  // namespace

bool WriteScheduler::Drop(Frame&& f) {
  if (pool_ != nullptr) pool_->Put(std::move(f));
  return false;
}

bool WriteScheduler::Push(Frame f, bool owed) {
  if (Ended()) return Drop(std::move(f));
  if (owed) ++owed_;
  if (!OfStream(f)) {
    control_.push_back({std::move(f), owed});
    return true;
  }
  const uint32_t id = StreamOf(f);
  StreamQueue& q = streams_[id];
  // Written erases a drained stream's entry, so both being empty means the entry is new. A stream
  // that already has frames queued is in a ring, and adding it again would give it extra turns.
  if (q.frames.empty() && q.popped == 0) {
    q.quietSince = turns_;
    quiet_.push_back(id);
  } else if (q.frames.empty()) {
    busy_.push_back(id);
  }
  // The size is read before the frame is moved from.
  bytes_ += f.size();
  q.queued += f.size();
  q.frames.push_back({std::move(f), owed});
  return true;
}

bool WriteScheduler::PushData(Frame f, size_t joinLimit) {
  if (Ended()) return Drop(std::move(f));
  auto it = streams_.find(StreamOf(f));
  if (it == streams_.end() || it->second.frames.empty()) return Push(std::move(f));
  Frame& last = it->second.frames.back().frame;
  const size_t add = f.size() - kHeaderSize;
  const size_t size = last.size() + add;
  // Only the queued frame's header survives a join, so flags on the new frame would be lost.
  if (last[1] != kTypeData || FlagsOf(last) != 0 || FlagsOf(f) != 0 ||
      size > kHeaderSize + joinLimit) {
    return Push(std::move(f));
  }
  if (last.capacity() < size) {
    // The first join moves the frame into a block of the largest frame size, which the joins
    // after it fill.
    Frame block = pool_ != nullptr ? pool_->Get(kHeaderSize + kMaxFramePayload) : Frame();
    block.reserve(std::max(size, kHeaderSize + kMaxFramePayload));
    block.resize(last.size());
    std::memcpy(block.data(), last.data(), last.size());
    Drop(std::exchange(last, std::move(block)));
  }
  last.resize(size);
  std::memcpy(last.data() + size - add, f.data() + kHeaderSize, add);
  // Payloads of 100 and 50 bytes leave one frame whose length says 150; the second header is in no
  // byte count.
  Header h = DecodeHeader(last.data());
  h.length = static_cast<uint32_t>(size - kHeaderSize);
  EncodeHeader(h, last.data());
  bytes_ += add;
  it->second.queued += add;
  Drop(std::move(f));
  return true;
}

bool WriteScheduler::PushEnding(Frame goAway) {
  if (Ended()) return Drop(std::move(goAway));
  ending_ = std::move(goAway);
  end_ = End::kSealed;
  return true;
}

void WriteScheduler::Seal() {
  if (!Ended()) end_ = End::kSealed;
}

// Suppose a quiet frame came at turn 5 and a quiet stream went last. A busy stream whose last turn
// was 5 now goes first; one that had turn 6 waits.
WriteScheduler::Source WriteScheduler::Next() const {
  if (!control_.empty()) return Source::kControl;
  // A busy stream takes its turn between two quiet ones, unless it has had one since the first
  // quiet frame came: no quiet frame waits behind two frames of one stream.
  if (!quiet_.empty() &&
      (busy_.empty() || !quietLast_ ||
       streams_.at(busy_.front()).turn > streams_.at(quiet_.front()).quietSince)) {
    return Source::kQuiet;
  }
  if (!busy_.empty()) return Source::kBusy;
  return ending_ ? Source::kEnding : Source::kNone;
}

const Frame* WriteScheduler::Peek() const {
  switch (Next()) {
    case Source::kControl:
      return &control_.front().frame;
    case Source::kQuiet:
      return &streams_.at(quiet_.front()).frames.front().frame;
    case Source::kBusy:
      return &streams_.at(busy_.front()).frames.front().frame;
    case Source::kEnding:
      return &*ending_;
    case Source::kNone:
      break;
  }
  return nullptr;
}

Frame WriteScheduler::Pop() {
  const Source from = Next();
  ZARN_CHECK(from != Source::kNone, "yamux write scheduler: Pop with no frame waiting");
  if (from == Source::kEnding) return *std::exchange(ending_, std::nullopt);
  if (from == Source::kControl) {
    Queued q = std::move(control_.front());
    control_.pop_front();
    poppedOwed_ += q.owed;
    return std::move(q.frame);
  }
  std::deque<uint32_t>& ring = from == Source::kQuiet ? quiet_ : busy_;
  const uint32_t id = ring.front();
  ring.pop_front();
  // Set before this stream may join the busy ring below, so its own remaining frames don't count
  // as a busy stream waiting.
  quietLast_ = from == Source::kQuiet && !busy_.empty();
  StreamQueue& s = streams_.at(id);
  s.turn = ++turns_;
  Queued q = std::move(s.frames.front());
  s.frames.pop_front();
  if (!s.frames.empty()) busy_.push_back(id);
  // Bytes move from queued to popped, so StreamBytes and Bytes stay the same until Written.
  s.queued -= q.frame.size();
  s.popped += q.frame.size();
  poppedOwed_ += q.owed;
  // Pops of 100 and 50 bytes from stream 3 in a row make one entry of 150.
  if (!popped_.empty() && popped_.back().first == id) {
    popped_.back().second += q.frame.size();
  } else {
    popped_.emplace_back(id, q.frame.size());
  }
  return std::move(q.frame);
}

void WriteScheduler::Written() {
  for (const auto& [id, n] : popped_) {
    auto it = streams_.find(id);
    // A stream keeps its queue while it has frames popped and not yet written.
    ZARN_CHECK(it != streams_.end() && it->second.popped >= n,
               "yamux write scheduler: written frames of a stream it does not hold");
    it->second.popped -= n;
    bytes_ -= n;
    // If a frame was pushed meanwhile, the entry stays and the stream keeps its place in the busy
    // ring.
    if (it->second.popped == 0 && it->second.frames.empty()) streams_.erase(it);
  }
  popped_.clear();
  owed_ -= std::exchange(poppedOwed_, 0);
}

void WriteScheduler::Clear() {
  for (Queued& q : control_) Drop(std::move(q.frame));
  for (auto& [id, s] : streams_) {
    for (Queued& q : s.frames) Drop(std::move(q.frame));
  }
  control_.clear();
  streams_.clear();
  quiet_.clear();
  busy_.clear();
  ending_.reset();
  // With the popped records gone too, a Written that comes after Clear changes nothing.
  popped_.clear();
  poppedOwed_ = bytes_ = owed_ = 0;
  quietLast_ = false;
  turns_ = 0;
  end_ = End::kCleared;
}

size_t WriteScheduler::StreamBytes(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.queued + it->second.popped;
}

}  // namespace tunnel::transport::yamux
