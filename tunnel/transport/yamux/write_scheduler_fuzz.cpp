// The write scheduler driven by arbitrary sequences of pushes, pops in pieces, writes, endings
// and clears, each step checked against a plain model: the frames it expects of each queue, the
// frames popped and not yet written, and what every waiting frame has waited behind.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "tunnel/transport/yamux/frame.h"
#include "tunnel/transport/yamux/write_scheduler.h"

using namespace tunnel::transport::yamux;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Streams 1..kStreams; stream data frames carry at most kMaxPayload bytes.
constexpr uint32_t kStreams = 6;
constexpr size_t kMaxOps = 40, kMaxPayload = 40, kMaxBurst = 12, kMaxPiece = 8;
// An unoptimised build sizes a pool's block byte by byte, which is slow: few inputs give the
// scheduler a pool, and those have fewer steps.
constexpr size_t kMaxPoolOps = 24;

// The byte at offset off of a stream's data: a joined, lost or reordered byte shows.
uint8_t StreamByte(uint32_t id, size_t off) {
  uint32_t x = static_cast<uint32_t>(off) * 0x9E3779B1u ^ id * 0x85EBCA77u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  return static_cast<uint8_t>(x ^ x >> 12);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_, pos_ = 0;
};

// A stream frame the model expects: its header, and for data the offset its payload starts at.
struct StreamFrame {
  uint8_t type;
  uint16_t flags;
  uint32_t tag;  // the length field of a frame without payload
  size_t offset, len;
  bool owed, quiet;
  uint64_t seq;  // when its last bytes were pushed
  // While it waits at the head of its stream's queue: the stream frames popped since, of each
  // stream, and the most it may wait behind.
  std::array<size_t, kStreams + 1> poppedOf{};
  size_t waited = 0, waitLimit = 0;
  // A quiet frame: the quiet frames that waited when it was pushed, and the stream frames popped
  // since that were quiet ones and others.
  size_t quietAhead = 0, quietPopped = 0, othersPopped = 0;
};

struct StreamModel {
  std::deque<StreamFrame> queued;
  size_t queuedBytes = 0, queuedOwed = 0;  // of the frames in queued
  size_t unwritten = 0;                    // popped frames not yet written
  size_t unwrittenBytes = 0;
  size_t nextOffset = 0;  // of the next byte pushed
};

struct ControlFrame {
  Header header;  // its length field tells it from the others
  bool owed;
  uint32_t synOf;  // the stream it opens, or 0
  uint64_t seq;
};

struct Popped {
  uint32_t stream;  // 0: not a stream's frame
  size_t size;
  bool owed;
};

class Harness {
 public:
  explicit Harness(bool withPool) : withPool_(withPool), sched_(withPool ? &pool_ : nullptr) {}

  void Run(Input& in) {
    for (size_t op = 0; op < (withPool_ ? kMaxPoolOps : kMaxOps) && !in.Done(); ++op) {
      Step(in);
      CheckCounts();
    }
    // Everything left goes out, in pieces.
    while (sched_.Peek() != nullptr) {
      for (size_t i = 0; i < 3 && sched_.Peek() != nullptr; ++i) PopOne();
      Written();
      CheckCounts();
    }
    Check(ModelEmpty());
  }

 private:
  void Step(Input& in) {
    const uint8_t op = in.Byte();
    const uint32_t id = in.Byte() % kStreams + 1;
    switch (op % 12) {
      case 0:  // a ping or its answer
        PushControl(kTypePing, op & 0x10 ? kFlagACK : kFlagSYN, 0, op & 0x20);
        break;
      case 1:  // a window update, or an acknowledgement of a stream the peer opened
        PushControl(kTypeWindowUpdate, op & 0x10 ? kFlagACK : 0, id, op & 0x20);
        break;
      case 2:  // a stream opens and writes
        PushControl(kTypeWindowUpdate, kFlagSYN, id, false);
        PushStream(id, kTypeData, 0, in.Byte() % (kMaxPayload + 1), false, in.Byte());
        break;
      case 3:  // data that joins nothing
        PushStream(id, kTypeData, 0, in.Byte() % (kMaxPayload + 1), op & 0x20, std::nullopt);
        break;
      case 4:  // data that may join the stream's last frame
      case 5:
        PushStream(id, kTypeData, 0, in.Byte() % (kMaxPayload + 1), false, in.Byte());
        break;
      case 6:  // a FIN on a window update, or on data
        if (op & 0x10) {
          PushStream(id, kTypeData, kFlagFIN, in.Byte() % (kMaxPayload + 1), false, in.Byte());
        } else {
          PushStream(id, kTypeWindowUpdate, kFlagFIN, 0, false, std::nullopt);
        }
        break;
      case 7:  // a reset, owed when it refuses the peer's stream
        PushStream(id, op & 0x10 ? kTypeData : kTypeWindowUpdate, kFlagRST, 0, op & 0x20,
                   std::nullopt);
        break;
      case 8: {  // a write of k frames, the write done or not yet
        const size_t k = id % kMaxPiece + 1;
        for (size_t i = 0; i < k && sched_.Peek() != nullptr; ++i) PopOne();
        if (op & 0x10) Written();
        break;
      }
      case 9:
        Written();
        break;
      case 10:  // many control frames at once
        for (size_t n = in.Byte() % (kMaxBurst + 1); n > 0; --n) {
          PushControl(kTypePing, kFlagACK, 0, true);
        }
        break;
      case 11:  // the session ends: rarely cleared or sealed, more often its go-away queued
        if ((op & 0xf0) == 0xf0) {
          Clear();
        } else if ((op & 0xf0) == 0xe0) {
          closed_ = true;
          sched_.Seal();
        } else if (op & 0x10) {
          PushEnding();
        } else {
          CheckPeekIsModel();
        }
        break;
    }
  }

  uint32_t NextTag() { return ++tag_; }

  // The streams other than id with frames waiting.
  size_t OthersWaiting(uint32_t id) const {
    size_t n = 0;
    for (uint32_t other = 1; other <= kStreams; ++other) {
      n += other != id && !streams_[other].queued.empty();
    }
    return n;
  }

  size_t QuietWaiting() const {
    size_t n = 0;
    for (const StreamModel& s : streams_) n += !s.queued.empty() && s.queued.front().quiet;
    return n;
  }

  // A frame has come to the head of its stream's queue. Streams take turns and the quiet ones
  // alternate with the busy ones: it waits behind at most one frame of each stream waiting now,
  // one more for each of those, and one.
  void AtHead(uint32_t id, StreamFrame& f) {
    f.poppedOf.fill(0);
    f.waited = 0;
    f.waitLimit = 2 * OthersWaiting(id) + 1;
  }

  // A control frame: a SYN of stream id opens it.
  void PushControl(uint8_t type, uint16_t flags, uint32_t id, bool owed) {
    const Header h{kProtoVersion, type, flags, id, NextTag()};
    if (!closed_) {
      control_.push_back({h, owed, flags == kFlagSYN ? id : 0, ++seq_});
      controlOwed_ += owed;
    }
    Check(sched_.Push(MakeFrame(h.type, h.flags, h.streamID, h.length, {}, Pool()), owed) ==
          !closed_);
  }

  BlockPool* Pool() { return withPool_ ? &pool_ : nullptr; }

  // A stream frame: data of len bytes (or a frame without payload when type is not data); with
  // a join limit it goes through PushData.
  void PushStream(uint32_t id, uint8_t type, uint16_t flags, size_t len, bool owed,
                  std::optional<uint8_t> joinLimit) {
    if (type != kTypeData) len = 0;
    StreamModel& s = streams_[id];
    std::array<uint8_t, kMaxPayload> payload;
    for (size_t i = 0; i < len; ++i) payload[i] = StreamByte(id, s.nextOffset + i);
    const uint32_t tag = type == kTypeData ? static_cast<uint32_t>(len) : NextTag();
    Frame f = MakeFrame(type, flags, id, tag, std::span(payload).first(len), Pool());
    bool taken = false;
    if (joinLimit) {
      owed = false;  // PushData queues frames nobody owes
      taken = sched_.PushData(std::move(f), *joinLimit);
    } else {
      taken = sched_.Push(std::move(f), owed);
    }
    // Pushes after the end are dropped, and say so.
    Check(taken == !closed_);
    if (closed_) return;
    const size_t offset = s.nextOffset;
    s.nextOffset += len;
    // It joins the stream's last waiting frame when both are data without flags and fit.
    if (joinLimit && type == kTypeData && flags == 0 && !s.queued.empty()) {
      StreamFrame& last = s.queued.back();
      if (last.type == kTypeData && last.flags == 0 && last.len + len <= *joinLimit) {
        last.len += len;
        s.queuedBytes += len;
        last.seq = ++seq_;
        return;
      }
    }
    StreamFrame sf{type, flags, tag, offset, len, owed, s.queued.empty() && s.unwritten == 0,
                   ++seq_};
    if (sf.quiet) sf.quietAhead = QuietWaiting();
    s.queued.push_back(sf);
    s.queuedBytes += kHeaderSize + len;
    s.queuedOwed += owed;
    if (s.queued.size() == 1) AtHead(id, s.queued.front());
  }

  void PushEnding() {
    if (!closed_) endingWaits_ = true;
    closed_ = true;
    sched_.PushEnding(MakeFrame(kTypeGoAway, 0, 0, kGoAwayNormal, {}, Pool()));
  }

  void Clear() {
    sched_.Clear();
    Check(sched_.Ended() && sched_.Cleared());
    control_.clear();
    controlOwed_ = 0;
    streams_ = {};
    endingWaits_ = false;
    unwritten_.clear();
    closed_ = true;
  }

  bool StreamsEmpty() const {
    for (const StreamModel& s : streams_) {
      if (!s.queued.empty()) return false;
    }
    return true;
  }

  bool ModelEmpty() const { return control_.empty() && !endingWaits_ && StreamsEmpty(); }

  // Peek shows nothing exactly when the model has nothing waiting.
  void CheckPeekIsModel() {
    Check((sched_.Peek() == nullptr) == ModelEmpty());
    Check(sched_.Empty() == ModelEmpty());
  }

  void PopOne() {
    // Pop takes the frame Peek shows.
    const Frame* peeked = sched_.Peek();
    Check(peeked != nullptr && peeked->size() >= kHeaderSize);
    uint8_t peekedHeader[kHeaderSize];
    std::memcpy(peekedHeader, peeked->data(), kHeaderSize);
    const size_t peekedSize = peeked->size();
    Frame f = sched_.Pop();
    Check(f.size() == peekedSize && std::memcmp(f.data(), peekedHeader, kHeaderSize) == 0);
    const Header h = DecodeHeader(f.data());

    if (h.type == kTypeData || (h.flags & (kFlagFIN | kFlagRST)) != 0) {
      Check(h.streamID >= 1 && h.streamID <= kStreams);
      StreamModel& s = streams_[h.streamID];
      Check(!s.queued.empty());
      // Its opening went first: no SYN of its stream pushed before any of its bytes still waits.
      for (const ControlFrame& c : control_) {
        Check(c.synOf != h.streamID || c.seq > s.queued.front().seq);
      }
      // No stream frame while a control frame waits.
      Check(control_.empty());
      PopStream(h, f, h.streamID, s);
    } else if (!control_.empty()) {
      // Control frames in the order pushed, and the ending not while one waits.
      Check(h == control_.front().header && f.size() == kHeaderSize);
      unwritten_.push_back({0, f.size(), control_.front().owed});
      controlOwed_ -= control_.front().owed;
      control_.pop_front();
    } else {
      // The ending, once nothing else waits.
      Check(endingWaits_ && StreamsEmpty());
      Check(h == (Header{kProtoVersion, kTypeGoAway, 0, 0, kGoAwayNormal}));
      endingWaits_ = false;
      unwritten_.push_back({0, f.size(), false});
    }
    if (withPool_) pool_.Put(std::move(f));
  }

  void PopStream(const Header& h, const Frame& f, uint32_t id, StreamModel& s) {
    StreamFrame want = s.queued.front();
    s.queued.pop_front();
    s.queuedBytes -= kHeaderSize + want.len;
    s.queuedOwed -= want.owed;
    // The stream's next frame, its bytes in the order pushed.
    Check(h.type == want.type && h.flags == want.flags);
    Check(f.size() == kHeaderSize + want.len);
    Check(h.length == (want.type == kTypeData ? want.len : want.tag));
    for (size_t i = 0; i < want.len; ++i) {
      Check(f[kHeaderSize + i] == StreamByte(id, want.offset + i));
    }
    // It waited behind at most its share of the other streams' frames. A quiet one: behind the
    // quiet frames that waited when it came, a frame of each, and at most one frame of the
    // others before each of those and before it; never behind two frames of one stream.
    Check(want.waited <= want.waitLimit);
    if (want.quiet) {
      Check(want.quietPopped == want.quietAhead);
      Check(want.othersPopped <= want.quietAhead + 1);
      for (size_t n : want.poppedOf) Check(n <= 1);
    }
    // Every other waiting frame has waited behind this one.
    for (uint32_t other = 1; other <= kStreams; ++other) {
      StreamModel& o = streams_[other];
      if (other == id || o.queued.empty()) continue;
      StreamFrame& head = o.queued.front();
      ++head.waited;
      ++head.poppedOf[id];
      (want.quiet ? head.quietPopped : head.othersPopped)++;
    }
    ++s.unwritten;
    s.unwrittenBytes += f.size();
    unwritten_.push_back({id, f.size(), want.owed});
    if (!s.queued.empty()) AtHead(id, s.queued.front());
  }

  void Written() {
    for (const Popped& p : unwritten_) {
      if (p.stream == 0) continue;
      StreamModel& s = streams_[p.stream];
      --s.unwritten;
      s.unwrittenBytes -= p.size;
    }
    unwritten_.clear();
    sched_.Written();
  }

  // Bytes, StreamBytes and Owed count what is queued or popped and not yet written.
  void CheckCounts() {
    size_t bytes = 0, owed = controlOwed_;
    for (const Popped& p : unwritten_) owed += p.owed;
    for (uint32_t id = 1; id <= kStreams; ++id) {
      const StreamModel& s = streams_[id];
      Check(sched_.StreamBytes(id) == s.queuedBytes + s.unwrittenBytes);
      bytes += s.queuedBytes + s.unwrittenBytes;
      owed += s.queuedOwed;
    }
    Check(sched_.StreamBytes(kStreams + 1) == 0);
    Check(sched_.Bytes() == bytes);
    Check(sched_.Owed() == owed);
    Check(sched_.Ended() == closed_);
    CheckPeekIsModel();
  }

  // Frames come from the pool and go back to it when the scheduler has one.
  const bool withPool_;
  BlockPool pool_;
  WriteScheduler sched_;

  std::deque<ControlFrame> control_;
  std::array<StreamModel, kStreams + 1> streams_;  // by stream id; 0 unused
  bool endingWaits_ = false;
  std::vector<Popped> unwritten_;
  size_t controlOwed_ = 0;
  bool closed_ = false;
  uint32_t tag_ = 0;
  uint64_t seq_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Harness((in.Byte() & 31) == 0).Run(in);
  return 0;
}
