// The order in which a session's frames go out. It runs no tasks, takes no locks, reads no clock
// and does no I/O: the driver pushes frames as they come, asks for the frames of its next write
// (Peek, Pop), and says when that write is done (Written). Its calls are never made at once (the
// driver makes them under its send lock), and it is fuzzed on its own against a plain model.
//
//   WriteScheduler sched(&pool);
//   sched.Push(MakeFrame(kTypePing, kFlagSYN, 0, 1));       // control: goes first
//   sched.PushData(std::move(dataFrame), joinLimit);          // a stream's data: takes turns
//   while (const Frame* f = sched.Peek()) { ...; piece.push_back(sched.Pop()); }
//   ... write the piece ...
//   sched.Written();
//
// The order it keeps, by how the frames are kept rather than by counts that must agree:
// - Frames without stream data (pings and their answers, window updates, openings and
//   acknowledgements of streams, a go-away that does not end the session) wait in one queue of
//   their own, in the order pushed, and go ahead of every stream's frames: in this queue, a
//   control frame waits behind at most the write in progress. Below the session it may wait
//   longer: the driver lets the TCP socket keep up to half a write's slice unsent, which on a
//   fast link, where the slice grows to 4 MiB, is up to 2 MiB.
// - Every stream has a queue of its own: its data, and its FIN or reset, in the order pushed. A
//   stream's frames go out only while no control frame waits, so nothing of a stream goes before
//   its opening, which was pushed before them.
// - Streams with frames take turns, a frame each. A stream that had nothing unwritten when its
//   frame came (an answer to a request, a message on a new stream) waits in the quiet ring, which
//   goes first but alternates with the busy ring while both have frames, so that neither starves
//   the other: a quiet stream's frame waits behind at most one frame of each other stream (a busy
//   stream that has had its turn since the quiet frame came waits for it), and mostly behind
//   none. Once it has had its turn and still has frames, it is a busy stream.
// - The go-away that ends the session goes after everything pushed before it; nothing pushed
//   after it goes out. Seal ends the pushes the same way without a go-away, and Clear drops
//   what waits too: Ended tells the driver that the session's end has come, for every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tunnel/transport/yamux/frame.h"

namespace tunnel::transport::yamux {

class WriteScheduler {
 public:
  // Joined frames grow into pool's blocks and give theirs back to it, when given.
  explicit WriteScheduler(BlockPool* pool = nullptr) : pool_(pool) {}

  // Queues a frame: a stream's when it is data, a FIN or a reset, a control frame otherwise.
  // owed: the reader owes it to the peer (counted in Owed until written). Dropped once Ended:
  // false then.
  bool Push(Frame f, bool owed = false);
  // Queues a data frame of a stream, its payload appended to the stream's last queued frame when
  // that is a data frame still waiting and both payloads fit in joinLimit. Writes that come
  // faster than the connection takes them then leave as a few large frames instead of many small
  // ones: the peer reads one header and takes one large payload where it would have handled each
  // small frame on its own. False when dropped (Ended).
  bool PushData(Frame f, size_t joinLimit);
  // Queues the go-away that ends the session: it goes out last, and nothing pushed after it does.
  // False when dropped (Ended already).
  bool PushEnding(Frame goAway);
  // The session ends without a go-away: what is queued still goes out, nothing pushed after
  // this does.
  void Seal();

  // The frame Pop would take next; null when none waits.
  const Frame* Peek() const;
  // Takes the next frame for the write being put together; it counts as queued until Written.
  // Only when Peek gives one.
  Frame Pop();
  // The frames popped since the last call are written.
  void Written();
  // The session is over: drops every frame, queued or popped; later pushes are dropped too.
  void Clear();

  // No frame waits (popped frames not yet written aside).
  bool Empty() const { return control_.empty() && quiet_.empty() && busy_.empty() && !ending_; }
  // The session's end has come (PushEnding, Seal or Clear): pushes are dropped.
  bool Ended() const { return end_ != End::kOpen; }
  // Cleared: nothing more goes out, not even what was queued before the end.
  bool Cleared() const { return end_ == End::kCleared; }
  // Bytes of streams' frames queued or popped and not yet written: in all, and of one stream.
  size_t Bytes() const { return bytes_; }
  size_t StreamBytes(uint32_t id) const;
  // Frames the reader owes that are queued or popped and not yet written.
  size_t Owed() const { return owed_; }

 private:
  struct Queued {
    Frame frame;
    bool owed = false;
  };
  struct StreamQueue {
    std::deque<Queued> frames;
    // Bytes in frames, and bytes popped and not yet written.
    size_t queued = 0, popped = 0;
    // The turn it had last, and the turns taken when it came into the quiet ring.
    uint64_t turn = 0, quietSince = 0;
  };
  enum class Source : uint8_t { kNone, kControl, kQuiet, kBusy, kEnding };
  enum class End : uint8_t { kOpen, kSealed, kCleared };

  Source Next() const;
  // Gives f back to the pool; false, for the pushes that drop it.
  bool Drop(Frame&& f);

  BlockPool* const pool_;
  std::deque<Queued> control_;
  std::unordered_map<uint32_t, StreamQueue> streams_;
  // The streams with frames queued, each in one ring: those that had nothing unwritten when their
  // frame came, and the others.
  std::deque<uint32_t> quiet_, busy_;
  // The last stream frame popped was a quiet stream's while busy ones waited: a busy one's turn
  // comes next.
  bool quietLast_ = false;
  // Stream frames popped: the turns taken.
  uint64_t turns_ = 0;
  std::optional<Frame> ending_;
  End end_ = End::kOpen;
  // The popped frames' streams and bytes, and how many of them were owed.
  std::vector<std::pair<uint32_t, size_t>> popped_;
  size_t poppedOwed_ = 0;
  size_t bytes_ = 0, owed_ = 0;
};

}  // namespace tunnel::transport::yamux
