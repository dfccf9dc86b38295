// The threaded driver of a session: a reader task and a writer task that runs while frames are
// queued, around the protocol core (session_state.h), whose calls it serialises under one mutex,
// and the public face of yamux.h.
#include "tunnel/transport/yamux/yamux.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/format.h"
#include "base/net/relay.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "tunnel/transport/yamux/frame.h"
#include "tunnel/transport/yamux/session_state.h"
#include "tunnel/transport/yamux/write_scheduler.h"

namespace tunnel::transport::yamux {
namespace {

// The order of the frames is the write scheduler's (write_scheduler.h): frames without stream
// data go ahead of the streams' frames, and streams take turns, so that a keep-alive on a slow
// link does not wait behind seconds of uploads, nor a request's answer behind a download's
// backlog. Each write takes what the scheduler gives next, up to a slice, and the scheduler is
// asked again after it. What a frame still waits for is paced by how fast the connection takes
// data (Pace): the write in progress (the slice) and what the socket keeps unsent (half a
// slice); data frames of streams with more queued wait for the queue too.
//
// Data writers wait while this much data is queued for the connection, at most: the queue's
// bound follows the connection's rate, between kMinQueuedBytes and this, from kFirstQueuedBytes
// until the first writes have shown the rate. Frames the reader owes (window updates, ping
// answers, resets) never wait.
constexpr size_t kMaxQueuedBytes = 4 << 20;
constexpr size_t kMinQueuedBytes = 256 * 1024;
constexpr size_t kFirstQueuedBytes = 1 << 20;
// How long the data queued may take to go out, at the rate the connection takes it.
constexpr double kQueueSeconds = 0.5;
// The data one write carries (a slice) grows while writes go quickly and shrinks while they take
// long, between these bounds: on a fast connection a backlog goes out in a few large writes, on
// a slow one a control frame waits for little more than one small piece. The first slice is more
// than a socket takes at once (UnsentOf), so that its write shows the rate. Queued writes join
// into frames of at most a slice.
constexpr size_t kMinSlice = 32 * 1024;
constexpr size_t kFirstSlice = 256 * 1024;
constexpr size_t kMaxSlice = kMaxQueuedBytes;
constexpr auto kQuickWrite = std::chrono::milliseconds(2);
constexpr auto kSlowWrite = std::chrono::milliseconds(20);
// What the TCP socket under a session may keep unsent with a slice of the given size: the rest
// waits in the session, where control frames can still go ahead of it. Half a slice: on a slow
// link the socket holds a fraction of a second and a write still shows the rate; on a fast one,
// where the slice has grown, a few milliseconds, and the writer is not woken for every few
// hundred KiB the socket takes.
constexpr size_t UnsentOf(size_t slice) { return slice / 2; }
// A data writer also waits while its stream has more than a quarter of the queue's bound queued:
// the busy streams then all have frames queued, taking turns, instead of one stream's writer,
// which happened to run, filling the queue. A peer that works on its streams in parallel gets
// work for all of them, rather than one stream's backlog followed by a tail of the others' ones.
constexpr size_t kStreamLeadShare = 4;
// Frames the reader owes the peer (ping answers, resets of streams refused, window updates of
// streams closed here) that may wait unwritten: past this many the session ends. The reader never
// stops for them (a peer that is itself blocked writing to us would then never be read again),
// and a peer of ours owes at most a few hundred at once (a ping answer per concurrent Ping, a
// reset per open past the backlog, up to the backlog), so that only a peer that keeps asking and
// reads none of the answers comes near this: a flood, which is cut off rather than queued without
// bound.
constexpr size_t kMaxOwedFrames = 10000;
// The reader's buffer for headers and small payloads.
constexpr size_t kReadBufferSize = 256 * 1024;
// After a data frame of at least this much payload the reader takes the next header alone, so
// that a large payload after it goes from the connection straight into its chunk instead of
// through the reader's buffer (over TLS the rest of a record stays deciphered below).
constexpr size_t kHeaderAloneAfter = 16 * 1024;
// A frame with less payload than this is written by the task that hands it over when nothing is
// queued or being written, sparing a hand-over to the writer task; a larger one is a bulk copy's,
// which the writer task sends while its task copies on.
constexpr size_t kOwnWriteBelow = 16 * 1024;
// How many writes of queued frames a data writer that writes its own frame takes along.
constexpr int kCombineWrites = 4;
// How a write lays out its frames (Cut): a frame with at least this much payload goes as it is,
// the smaller ones are copied together, at most kJoinLimit bytes of them in one write.
constexpr size_t kLargePayload = 16 * 1024;
constexpr size_t kJoinLimit = 64 * 1024;
// Over a connection that writes several buffers at once (GatherWriter), a write holds up to a
// slice of data in at most this many parts (TLS sends what it seals of one in pieces of its
// own).
constexpr size_t kGatherParts = 256;
// The writer task ends once nothing has been queued for this long, and the next frame queued
// starts another: an idle session holds no thread for its writes, while a busy one (window
// updates for a bulk read come every few hundred microseconds) keeps its writer.
constexpr auto kWriterLinger = std::chrono::milliseconds(5);
// Likewise the reader, once the connection has nothing more, waits this long on its own thread
// for the next bytes (the answer to what was just sent, say) before it leaves the wait to the
// relay pool and the thread goes: a conversation's messages do not each pay two hand-overs.
constexpr base::Duration kReaderLinger = base::kMillisecond * 5;

// What reads and writes of a closed stream report: "stream closed", which is also the
// connection's closed error.
class StreamClosedError : public base::ErrorValue {
 public:
  std::string Message() const override { return std::string(ErrStreamClosed.Text()); }
  bool IsKind(const base::Kind& kind) const override {
    return &kind == &ErrStreamClosed || &kind == &base::ErrClosed;
  }
};

base::Error StreamClosed() {
  static const base::Error err = base::MakeError<StreamClosedError>();
  return err;
}

// Where a frame comes from, which tells how it is queued.
enum class Origin : uint8_t {
  // A frame of this side's own: a stream's FIN or reset, or a control frame.
  kOwn,
  // A control frame the reader owes the peer (see kMaxOwedFrames).
  kOwed,
  // The go-away that ends the session.
  kEnding,
  // A data frame of a stream's writer: it may join the stream's last queued frame.
  kData,
};

bool Large(const Frame& f) { return f.size() >= kHeaderSize + kLargePayload; }

// How the frames of one write are laid out, decided here alone: TakeLocked takes frames while
// Add says they fit, and the write follows the runs it made. A run is one large frame, or small
// frames copied together into the write's one joined buffer (kJoinLimit bytes at most). Over a
// connection that gathers, a write holds runs up to the slice and kGatherParts parts, a large
// frame as two parts: its header and its payload (over TLS the payload then starts a record, which
// the peer's reader opens straight into its chunk). Over one that does not, a write is one run.
class Cut {
 public:
  struct Run {
    size_t first = 0, count = 0, bytes = 0;
    bool large = false;
  };

  void Reset(bool gathers, size_t limit) {
    gathers_ = gathers;
    limit_ = limit;
    runs_.clear();
    frames_ = bytes_ = joined_ = parts_ = 0;
  }
  // Adds the write's next frame; false when it does not fit (the first frame always does).
  bool Add(const Frame& f) {
    const bool large = Large(f);
    if (frames_ > 0) {
      if (!gathers_) {
        if (large || runs_.front().large || bytes_ + f.size() > kJoinLimit) return false;
      } else if (bytes_ + f.size() > limit_ || parts_ + 2 > kGatherParts ||
                 (!large && joined_ + f.size() > kJoinLimit)) {
        return false;
      }
    }
    bytes_ += f.size();
    if (large || runs_.empty() || runs_.back().large) {
      runs_.push_back({frames_, 0, 0, large});
      parts_ += large && gathers_ ? 2 : 1;
    }
    if (!large) joined_ += f.size();
    Run& run = runs_.back();
    ++run.count;
    run.bytes += f.size();
    ++frames_;
    return true;
  }
  bool Gathers() const { return gathers_; }
  const std::vector<Run>& Runs() const { return runs_; }
  size_t Bytes() const { return bytes_; }
  // Bytes of the small frames, which the write copies into its joined buffer.
  size_t Joined() const { return joined_; }

 private:
  bool gathers_ = false;
  size_t limit_ = 0;
  std::vector<Run> runs_;
  size_t frames_ = 0, bytes_ = 0, joined_ = 0, parts_ = 0;
};

// The frames of one write and how they are laid out.
struct Batch {
  std::vector<Frame> frames;
  Cut cut;
};

}  // namespace

struct Session::State : SessionState, std::enable_shared_from_this<Session::State> {
  State(std::shared_ptr<base::net::Conn> c, Config config, bool isClient)
      : SessionState(config, isClient, c->RemoteAddr().String()),
        conn(std::move(c)),
        noWait(dynamic_cast<base::net::NoWaitWriter*>(conn.get())),
        gather(dynamic_cast<base::net::GatherWriter*>(conn.get())),
        cfg(std::move(config)),
        clock(*cfg.Clock),
        acceptCh(static_cast<size_t>(cfg.AcceptBacklog)),
        synCh(static_cast<size_t>(cfg.AcceptBacklog)) {
    std::tie(doneCtx, doneCancel) = base::WithCancel(base::Background());
  }

  void Start();

  // Lets go of mu after a call into the core: arms the wake-up the core asks for, and runs what
  // must not happen under mu (waking a reader with bytes, ping answers, ending the session).
  // owed: the frames the core sent are the reader's (see kMaxOwedFrames).
  void Release(std::unique_lock<std::mutex>& lock, bool owed = false);
  void RearmLocked();
  // Ends the session (see SessionState::Shutdown). With flush (a close asked for here), what was
  // queued goes out before the connection closes, as it does behind a go-away.
  void End(base::Error err, std::optional<uint32_t> goAway = std::nullopt, bool flush = false);
  // The I/O half of ending: the connection, the writer, the backlog. With flush the writer sends
  // the frames queued (the one it is writing among them) and then closes the connection.
  void Teardown(bool flush);

  // Sending. The session's end, as the send side knows it, is the scheduler's (sched.Ended()):
  // the go-away that ends the session is queued, or the session has been torn down. From then
  // on no frame is queued or written by the task that hands it over; what was queued before goes
  // out when the end flushes.
  //
  // Queues f and starts or wakes the writer; drops it once the session's end has come.
  void Enqueue(Frame f, Origin origin);
  // What became of a frame handed over.
  enum class Handed : uint8_t { kTaken, kNoRoom, kEnded };
  // For callers that must not wait: writes a small f at once when nothing is queued or being
  // written and the connection takes it without waiting (records it does not take at once are
  // kept by the connection, and the writer task sends them); queues it otherwise. With stream,
  // f is its data, refused when the queue has no room for it (RefusalLocked). The room is looked
  // at once, as f is handed over: a small f that the connection does not take at once is queued
  // without a second look, though other tasks may have filled the queue while sendMu was let go
  // of for the try. The queue then passes its bound by that frame (less than kOwnWriteBelow).
  Handed EnqueueNoWait(Frame f, Origin origin, Stream::State* stream = nullptr,
                       std::shared_ptr<base::net::WatchNotifier> watcher = nullptr);
  // A data frame of stream id's writer, once the stream may queue more. An error: f was not
  // taken (the deadline passed or the session's end came first), or its write failed and the
  // session has ended.
  base::Error EnqueueData(Frame f, const std::atomic<bool>& expired, uint32_t id);
  // Under sendMu: hands f to the scheduler; false when the session's end has come (f is
  // dropped). The ending go-away ends the send side.
  bool PushLocked(Frame f, Origin origin);
  // Under sendMu: whether the task handing over f may write it itself: f is small, nothing is
  // queued or being written, and the session's end has not come.
  bool OwnWriteLocked(const Frame& f) const {
    return f.size() < kHeaderSize + kOwnWriteBelow && !writing && sched.Empty() && !sched.Ended();
  }
  // Under sendMu, with OwnWriteLocked: runs write with sendMu let go of, as the task writing to
  // the connection, then up to rounds writes of the frames other tasks queued meanwhile.
  template <class F>
  base::Error WriteOwn(std::unique_lock<std::mutex>& lock, F&& write, int rounds);
  // A write failed: the session ends with its error (without sendMu).
  void WriteFailed(base::Error err);
  // Under sendMu: whether a data frame of stream s would be refused: the session's end has come,
  // or the queue has no room for it (watcher, if any, is then told once it has). kTaken when not.
  Handed RefusalLocked(Stream::State& s, std::shared_ptr<base::net::WatchNotifier> watcher);
  // Under sendMu: takes from the scheduler the frames of the next write, as Cut lays them out.
  void TakeLocked(Batch& batch);
  // Under sendMu: the frames taken last are written; streams may queue more.
  void WrittenLocked();
  void WriteLoop();
  // Under sendMu: whether a writer task must be started for what is queued (or for the flush
  // of an ending); a running one is woken instead. The caller starts it (StartWriter) once it
  // has let go of sendMu.
  bool WantWriterLocked();
  void StartWriter();
  // Starts the writer, when asked to, as it goes out of scope: declared before the lock of
  // sendMu, it runs after that lock is let go of.
  struct WriterKick {
    State& s;
    bool start = false;
    ~WriterKick() {
      if (start) s.StartWriter();
    }
  };
  // Writes the frames TakeLocked took, in order and as its cut lays them out (the writing task
  // only): in one write, but for a connection that turns out not to gather.
  base::Error WritePiece(const Batch& batch);
  // Writes frames as a connection that does not gather takes them: a write a run, each run cut
  // as TakeLocked cuts one.
  base::Error WriteRuns(std::span<const Frame> frames);
  // Writes one run in a write of its own: a frame as it is, or small frames copied together into
  // a buffer of the pool.
  base::Error WriteRun(std::span<const Frame> run);
  // Runs write, a write of bytes of the piece, and paces the session by how long it took.
  template <class F>
  base::Error Timed(size_t bytes, F&& write);
  base::Error WriteFrame(const Frame& f);

  // Receiving.
  void ReadLoop();
  // With nothing read ahead, waits for the connection's next bytes on the relay pool rather than
  // on this task, and reads on from a pooled task once they come: an idle session holds no
  // thread for its reads. False when the connection cannot be waited on so (or keeps bytes
  // already): this task reads on. When true, the caller returns at once.
  bool Park();
  // After the reader queued frames it owes: whether more than kMaxOwedFrames of them wait
  // unwritten, in which case the session has been ended.
  bool OwedTooMany();
  // Has at least n bytes in rbuf; with exact, reads no more than that.
  base::Error Fill(size_t n, bool exact = false);
  base::Error ReadPayload(uint8_t* out, size_t n);
  base::Error Discard(size_t n);

  // The core's hooks.
  base::Duration Now() override { return clock.Steady(); }
  std::shared_ptr<StreamState> NewStream(uint32_t id, bool opened) override;
  void Send(const Header& h) override { outbox.push_back(h); }
  void Notify(StreamState& s, Event e) override;
  bool Offer(const std::shared_ptr<StreamState>& s) override {
    return acceptCh.TrySend(std::static_pointer_cast<Stream::State>(s)) == base::SendStatus::kSent;
  }
  void SlotFreed() override { (void)synCh.TryRecv(); }
  void PingDone(uint32_t id, bool answered) override;
  void KeepAliveTick() override { pool.TrimIfIdle(); }
  void Ended(bool goAway) override {
    closed.store(true);
    ending = goAway || flushOnEnd ? Ending::kFlush : Ending::kClose;
  }
  void Log(const std::string& line) override;

  std::shared_ptr<base::net::Conn> conn;
  // conn when it can take a write without waiting (TLS), else null.
  base::net::NoWaitWriter* const noWait;
  // conn when it writes several buffers at once, else null; gatherOff once it said it cannot
  // (a wrapper over a connection that does not).
  base::net::GatherWriter* const gather;
  std::atomic<bool> gatherOff{false};
  const Config cfg;
  base::Clock& clock;
  BlockPool pool;

  // Set once the session has ended (read without mu).
  std::atomic<bool> closed{false};
  base::Context doneCtx;
  base::CancelFunc doneCancel;
  base::Chan<std::shared_ptr<Stream::State>> acceptCh;
  // One slot per stream opened here and not yet acknowledged.
  base::Chan<int> synCh;

  // The core, the streams' fields and everything below up to the sender's fields.
  mutable std::mutex mu;
  // The core's wake-up: when it is armed for, and a count that tells a stale timer.
  std::optional<base::Duration> wakeAt;
  base::StopFunc wakeTimer;
  uint64_t wakeGen = 0;
  // What Release does once mu is let go of: the frames the core sent (queued in this order), ...
  std::vector<Header> outbox;
  std::shared_ptr<Stream::State> arrived;
  std::shared_ptr<base::net::WatchNotifier> arrivedWatcher;
  std::unordered_map<uint32_t, std::function<void(bool answered)>> pingWaiters;
  std::vector<std::pair<std::function<void(bool answered)>, bool>> pingsDone;
  enum class Ending { kNone, kClose, kFlush } ending = Ending::kNone;
  // The ending End is bringing about is a close asked for here, which flushes the queue.
  bool flushOnEnd = false;

  std::mutex sendMu;
  std::condition_variable sendCv;   // the writer waits for frames
  std::condition_variable spaceCv;  // data writers wait for room
  // The frames waiting to be written, and those of the write in progress.
  WriteScheduler sched{&pool};
  // Set under sendMu once more than kMaxOwedFrames wait unwritten; the reader ends the session.
  std::atomic<bool> owedPastCap{false};
  // Under sendMu: stream id may queue more: the data queued is under the queue's bound and the
  // stream's own is within a share of it (see kStreamLeadShare).
  bool RoomForLocked(uint32_t id) const {
    const size_t limit = queueLimit.load(std::memory_order_relaxed);
    return sched.Bytes() < limit && sched.StreamBytes(id) <= limit / kStreamLeadShare;
  }
  // The bound of the data queue and the data one write carries, paced by the writing task
  // (Pace) and read without a lock.
  std::atomic<size_t> queueLimit{kFirstQueuedBytes}, slice{kFirstSlice};
  // The writing task wrote bytes in one write that took the time given: a quick
  // write of a slice doubles the slice and the queue's bound; a slower one bounds the queue by
  // the rate it showed, and a slow one halves the slice too. Writes of less than half a slice
  // are not counted. The socket's unsent bytes follow the slice.
  void Pace(size_t bytes, std::chrono::steady_clock::duration took);
  // What the socket below may keep unsent, as last set; 0 once the connection has shown it
  // cannot bound that. Only the writing task touches it after Start.
  size_t unsentLimit = 0;
  // A task is writing to the connection: the writer task, or a data writer that found the queue
  // empty.
  bool writing = false;
  // Closes the connection of a flushing ending whose peer does not read (see Teardown).
  base::StopFunc flushTimer;
  // A writer task runs; one ran to the session's end and none starts again.
  bool writerRunning = false, writerFinished = false;
  // conn keeps records that EnqueueNoWait wrote: the writer task sends them.
  bool keptOwed = false;
  // Streams whose non-blocking write found the queue full or their lead used up, each with the
  // watcher to tell, once: told when the writer has sent enough for them to write again, so that
  // a stream that still could not is not woken for nothing.
  struct SpaceWaiter {
    std::weak_ptr<Stream::State> stream;
    std::shared_ptr<base::net::WatchNotifier> watcher;
  };
  std::vector<SpaceWaiter> spaceWaiters;
  // Under sendMu: tells the waiters that may write now, or all of them once the writer is gone.
  void WakeSpaceWaitersLocked(bool all = false);

  // The reader's buffer; only the reader task touches it. Not zeroed: an idle session keeps
  // only the pages its reads have written.
  Frame rbuf = Frame(kReadBufferSize);
  size_t rpos = 0, rend = 0;
  // The last frame was a large data frame: read the next header alone.
  bool headerAlone = false;
  // What ended a wait on the relay pool for the connection's first byte.
  base::Error parkErr;

  std::mutex logMu;
};

// The protocol state of a stream (StreamState) is the core's and, like all the rest of this
// state, is guarded by the session's mu.
struct Stream::State : StreamState, std::enable_shared_from_this<Stream::State> {
  State(std::shared_ptr<Session::State> s, uint32_t streamID, bool opened)
      : StreamState(streamID, opened), sess(std::move(s)) {}

  // Under mu: wakes the blocked calls and the watcher.
  void WakeLocked() {
    cv.notify_all();
    if (watcher) watcher->Fire();
  }
  base::StopFunc ArmDeadline(base::Time t, bool read);
  void StopTimersLocked();
  // The FIN goes out behind the data of a Write in progress: whoever holds writeMu sends an
  // owed FIN before letting go of it, and checks again after.
  void OweFin();
  void ReleaseWriter();
  // Holds writeMu for one Write, sending an owed FIN on leaving.
  struct Writer {
    explicit Writer(State& st) : s(st) { s.writeMu.lock(); }
    ~Writer() { s.ReleaseWriter(); }
    State& s;
  };
  // The window of a data frame that was not taken (the deadline passed or the session's end
  // came first): the peer never got those bytes. The peer may have raised the window to its cap
  // meanwhile, where it stays.
  void GiveBackWindow(size_t n) {
    std::lock_guard<std::mutex> lock(sess->mu);
    AddToSendWindow(n);
  }
  // Under mu: why nothing more can be written, if so.
  base::Error WriteErrorLocked() const {
    if (reset) return ErrConnectionReset;
    if (localFin) return StreamClosed();
    if (sess->IsShutdown()) return ErrSessionShutdown;
    if (writeExpired.load()) return base::net::NewTimeoutError();
    return {};
  }
  void DropCur();

  const std::shared_ptr<Session::State> sess;

  std::mutex writeMu;  // one Write at a time
  std::atomic<bool> finOwed{false};
  // One Read at a time. Its holder owns cur: the chunk being read, taken from chunks so that
  // its bytes are copied out without holding mu (which the reader task needs for every frame).
  std::mutex readMu;
  Frame cur;
  size_t curOff = 0;
  std::condition_variable cv;
  bool readExpired = false;
  std::atomic<bool> writeExpired{false};
  uint64_t readGen = 0, writeGen = 0;
  base::StopFunc readTimer, writeTimer;
  std::shared_ptr<base::net::WatchNotifier> watcher;
  // watcher is AwaitReadable's, which the next wait replaces.
  bool awaitWatch = false;
  // Under sendMu: the watcher this stream waits in the session's spaceWaiters with, if any.
  std::shared_ptr<base::net::WatchNotifier> spaceWatcher;
};

void Session::State::WakeSpaceWaitersLocked(bool all) {
  std::vector<std::shared_ptr<base::net::WatchNotifier>> ready;
  std::erase_if(spaceWaiters, [&](SpaceWaiter& w) {
    auto st = w.stream.lock();
    if (st && !all && !RoomForLocked(st->id)) return false;
    if (st) st->spaceWatcher.reset();
    ready.push_back(std::move(w.watcher));
    return true;
  });
  for (auto& w : ready) w->Fire();
}

// ---- Session::State ----

void Session::State::Log(const std::string& line) {
  if (!cfg.LogOutput) return;
  std::lock_guard<std::mutex> lock(logMu);
  (void)cfg.LogOutput->Write(line + "\n");
}

void Session::State::Start() {
  // Over a connection without a TCP socket below (a pipe, KCP) the session's queues are all
  // there is.
  if (!conn->SetUnsentLimit(UnsentOf(kFirstSlice))) unsentLimit = UnsentOf(kFirstSlice);
  auto self = shared_from_this();
  base::Go("yamux-recv", [self] { self->ReadLoop(); });
  std::unique_lock<std::mutex> lock(mu);
  SessionState::Start();
  Release(lock);
}

std::shared_ptr<StreamState> Session::State::NewStream(uint32_t id, bool opened) {
  return std::make_shared<Stream::State>(shared_from_this(), id, opened);
}

void Session::State::Notify(StreamState& base, Event e) {
  auto& s = static_cast<Stream::State&>(base);
  if (e == Event::kArrived) {
    // Woken once mu is let go of, so that readers do not wake only to wait for it; so is the
    // watcher, which may then take the bytes on this task instead of handing them to another.
    arrived = s.shared_from_this();
    arrivedWatcher = s.watcher;
    return;
  }
  if (e == Event::kForgotten) s.StopTimersLocked();
  s.WakeLocked();
}

void Session::State::PingDone(uint32_t id, bool answered) {
  auto it = pingWaiters.find(id);
  if (it == pingWaiters.end()) return;
  pingsDone.emplace_back(std::move(it->second), answered);
  pingWaiters.erase(it);
}

void Session::State::RearmLocked() {
  std::optional<base::Duration> next = NextWake();
  if (next == wakeAt) return;
  if (wakeTimer) (void)std::exchange(wakeTimer, nullptr)();
  wakeAt = next;
  if (!next) return;
  uint64_t gen = ++wakeGen;
  std::weak_ptr<State> weak = weak_from_this();
  wakeTimer = clock.AtSteady(*next, [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock<std::mutex> lock(self->mu);
    if (self->wakeGen == gen) {
      self->wakeAt.reset();
      self->wakeTimer = nullptr;
    }
    self->OnWake(self->clock.Steady());
    self->Release(lock);
  });
}

void Session::State::Release(std::unique_lock<std::mutex>& lock, bool owed) {
  RearmLocked();
  if (outbox.empty() && !arrived && pingsDone.empty() && ending == Ending::kNone) {
    lock.unlock();
    return;
  }
  // The frames go to the queue outside mu, in the order the core sent them.
  std::vector<Header> frames;
  frames.swap(outbox);
  std::shared_ptr<Stream::State> s = std::move(arrived);
  std::shared_ptr<base::net::WatchNotifier> watcher = std::move(arrivedWatcher);
  auto pings = std::exchange(pingsDone, {});
  Ending end = std::exchange(ending, Ending::kNone);
  lock.unlock();
  for (const Header& h : frames) {
    Frame f = MakeFrame(h.type, h.flags, h.streamID, h.length);
    const Origin origin = end != Ending::kNone && h.type == kTypeGoAway ? Origin::kEnding
                          : owed                                       ? Origin::kOwed
                                                                       : Origin::kOwn;
    // A window update (a reader crediting what it took) goes out on this task when the connection
    // takes it without waiting and nothing else is on its way, instead of starting the writer.
    if (h.type == kTypeWindowUpdate && h.flags == 0) {
      EnqueueNoWait(std::move(f), origin);
    } else {
      Enqueue(std::move(f), origin);
    }
  }
  if (s) s->cv.notify_all();
  if (watcher) base::net::FireUnlocked(*watcher);
  for (auto& [done, answered] : pings) done(answered);
  if (end != Ending::kNone) Teardown(end == Ending::kFlush);
}

void Session::State::End(base::Error err, std::optional<uint32_t> goAway, bool flush) {
  std::unique_lock<std::mutex> lock(mu);
  flushOnEnd = flush;
  Shutdown(std::move(err), goAway);
  flushOnEnd = false;
  Release(lock);
}

void Session::State::Teardown(bool flush) {
  doneCancel();
  acceptCh.Close();
  while (acceptCh.TryRecv()) {
  }
  {
    WriterKick kick{*this};
    std::lock_guard<std::mutex> lock(sendMu);
    // The go-away, if any, is queued already: the writer sends it and what was queued before it.
    // Without a flush nothing more goes out.
    if (flush) {
      sched.Seal();
    } else {
      sched.Clear();
    }
    kick.start = WantWriterLocked();
    spaceCv.notify_all();
    WakeSpaceWaitersLocked(true);
  }
  if (!flush) {
    (void)conn->Close();
    return;
  }
  // The writer closes the connection once the queue is out, and stops this timer then; a peer
  // that reads nothing does not hold the session open.
  std::weak_ptr<base::net::Conn> weak = conn;
  base::StopFunc timer = clock.AfterFunc(cfg.ConnectionWriteTimeout, [weak] {
    if (auto c = weak.lock()) (void)c->Close();
  });
  {
    std::lock_guard<std::mutex> lock(sendMu);
    if (!writerFinished) {
      flushTimer = std::move(timer);
      return;
    }
  }
  (void)timer();
}

void Session::State::Enqueue(Frame f, Origin origin) {
  WriterKick kick{*this};
  std::lock_guard<std::mutex> lock(sendMu);
  if (PushLocked(std::move(f), origin)) kick.start = WantWriterLocked();
}

bool Session::State::PushLocked(Frame f, Origin origin) {
  switch (origin) {
    case Origin::kData:
      return sched.PushData(std::move(f),
                            std::min(kMaxFramePayload, slice.load(std::memory_order_relaxed)));
    case Origin::kEnding:
      // Release tears the session down right after: the writers waiting for room hear of the
      // end then.
      return sched.PushEnding(std::move(f));
    case Origin::kOwn:
    case Origin::kOwed:
      if (!sched.Push(std::move(f), origin == Origin::kOwed)) return false;
      if (origin == Origin::kOwed && sched.Owed() > kMaxOwedFrames) owedPastCap.store(true);
      return true;
  }
  return false;
}

template <class F>
base::Error Session::State::WriteOwn(std::unique_lock<std::mutex>& lock, F&& write, int rounds) {
  writing = true;
  lock.unlock();
  base::Error err = write();
  lock.lock();
  // Frames that other tasks queued meanwhile go out on this task too, a few writes at most; the
  // writer task sends what an ending flushes.
  Batch batch;
  for (int round = 0; !err && round < rounds && !sched.Empty() && !sched.Ended(); ++round) {
    TakeLocked(batch);
    lock.unlock();
    err = WritePiece(batch);
    for (Frame& q : batch.frames) pool.Put(std::move(q));
    batch.frames.clear();
    lock.lock();
    WrittenLocked();
  }
  writing = false;
  return err;
}

void Session::State::WriteFailed(base::Error err) {
  if (!closed.load()) Log(base::Sprintf("[ERR] yamux: Failed to write frame: %v", err));
  End(std::move(err));
}

Session::State::Handed Session::State::RefusalLocked(
    Stream::State& s, std::shared_ptr<base::net::WatchNotifier> watcher) {
  if (sched.Ended()) return Handed::kEnded;
  if (RoomForLocked(s.id)) return Handed::kTaken;
  if (watcher && s.spaceWatcher != watcher) {
    s.spaceWatcher = watcher;
    spaceWaiters.push_back({s.weak_from_this(), std::move(watcher)});
  }
  return Handed::kNoRoom;
}

Session::State::Handed Session::State::EnqueueNoWait(
    Frame f, Origin origin, Stream::State* stream,
    std::shared_ptr<base::net::WatchNotifier> watcher) {
  WriterKick kick{*this};
  std::unique_lock<std::mutex> lock(sendMu);
  const Handed refused = stream != nullptr ? RefusalLocked(*stream, std::move(watcher))
                         : sched.Ended()   ? Handed::kEnded
                                           : Handed::kTaken;
  if (refused != Handed::kTaken) {
    lock.unlock();
    pool.Put(std::move(f));
    return refused;
  }
  if (noWait != nullptr && OwnWriteLocked(f)) {
    base::Result<bool> kept;
    base::Error err = WriteOwn(
        lock, [&] { return (kept = noWait->WriteNoWait(f)) ? base::Error() : kept.error(); }, 0);
    if (kept && *kept) keptOwed = true;
    kick.start = WantWriterLocked();
    if (!base::Is(err, base::net::ErrWouldBlock)) {
      lock.unlock();
      pool.Put(std::move(f));
      if (err) WriteFailed(err);
      return Handed::kTaken;
    }
    // Not taken at once: it waits in the queue, unless the session's end came meanwhile.
  }
  if (!PushLocked(std::move(f), origin)) return Handed::kEnded;
  kick.start = kick.start || WantWriterLocked();
  return Handed::kTaken;
}

base::Error Session::State::EnqueueData(Frame f, const std::atomic<bool>& expired, uint32_t id) {
  WriterKick kick{*this};
  std::unique_lock<std::mutex> lock(sendMu);
  spaceCv.wait(lock, [&] { return RoomForLocked(id) || sched.Ended() || expired.load(); });
  if (sched.Ended() || expired.load()) {
    base::Error err =
        sched.Ended() ? base::Error(ErrSessionShutdown) : base::net::NewTimeoutError();
    lock.unlock();
    pool.Put(std::move(f));
    return err;
  }
  // Nothing is queued or being written: this task writes a small frame itself, sparing a
  // hand-over to the writer task. Frames queued meanwhile wait for the writer task. A bulk
  // chunk is queued instead, as a write that does not wait queues it (EnqueueNoWait): a stream
  // written in such chunks then leaves in frames its next chunks join while the writer is busy,
  // rather than a frame per chunk each time the connection happens to be free (a peer pays for
  // every frame, and the connection for every write), and its task copies on while the writer
  // sends.
  if (OwnWriteLocked(f)) {
    base::Error err = WriteOwn(lock, [&] { return WriteFrame(f); }, kCombineWrites);
    kick.start = WantWriterLocked();
    lock.unlock();
    pool.Put(std::move(f));
    if (err) WriteFailed(err);
    return err;
  }
  // The end cannot have come: it is checked above, under this lock.
  if (!PushLocked(std::move(f), Origin::kData)) return ErrSessionShutdown;
  // A task that is writing looks at the queue when it is done.
  kick.start = WantWriterLocked();
  return {};
}

bool Session::State::WantWriterLocked() {
  if (writerRunning) {
    sendCv.notify_one();
    return false;
  }
  // A task writing its own frame looks at the queue when it is done.
  if (writing || writerFinished) return false;
  // An end that flushes needs the writer to close the connection, even with nothing queued.
  if (sched.Ended() ? sched.Cleared() : sched.Empty() && !keptOwed) return false;
  writerRunning = true;
  return true;
}

void Session::State::StartWriter() {
  // On a thread that waits in the pool when there is one: a writer starts again after each idle
  // spell longer than its linger (a reader's window update every few MiB, a keep-alive), and
  // starting a thread for each would cost more than the frames it writes.
  base::GoPooled("yamux-send", [self = shared_from_this()] { self->WriteLoop(); });
}

void Session::State::WrittenLocked() {
  sched.Written();
  spaceCv.notify_all();
  WakeSpaceWaitersLocked();
}

void Session::State::WriteLoop() {
  Batch batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sendMu);
      sendCv.wait_for(lock, kWriterLinger, [&] {
        return (!sched.Empty() || keptOwed || sched.Ended()) && !writing;
      });
      if (sched.Cleared()) break;
      // Nothing to write for a while, or another task writing (it starts a writer again when
      // it leaves frames queued, or when the session ends with a flush): the task ends. A
      // flushing end never closes the connection under that task's frame.
      if (writing || (!sched.Ended() && sched.Empty() && !keptOwed)) {
        writerRunning = false;
        return;
      }
      // An end that flushes: all is out.
      if (sched.Ended() && sched.Empty()) break;
      TakeLocked(batch);
      keptOwed = false;
      writing = true;
    }
    // Any write sends the connection's kept records first; an empty one sends only them.
    base::Error err =
        batch.frames.empty() ? conn->Write(std::span<const uint8_t>()) : WritePiece(batch);
    for (Frame& f : batch.frames) pool.Put(std::move(f));
    batch.frames.clear();
    {
      std::lock_guard<std::mutex> lock(sendMu);
      writing = false;
      WrittenLocked();
    }
    if (err) {
      WriteFailed(err);
      break;
    }
  }
  bool closeConn = false;
  base::StopFunc timer;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    writerRunning = false;
    writerFinished = true;
    // A flushing end (ended, not cleared) closes the connection once its frames are out.
    closeConn = !sched.Cleared();
    timer = std::move(flushTimer);
    sched.Clear();
    spaceCv.notify_all();
    WakeSpaceWaitersLocked(true);
  }
  if (closeConn) (void)conn->Close();
  if (timer) (void)timer();
}

void Session::State::TakeLocked(Batch& batch) {
  batch.cut.Reset(gather != nullptr && !gatherOff.load(), slice.load(std::memory_order_relaxed));
  while (const Frame* f = sched.Peek()) {
    if (!batch.cut.Add(*f)) break;
    batch.frames.push_back(sched.Pop());
  }
}

base::Error Session::State::WriteFrame(const Frame& f) {
  if (gather != nullptr && !gatherOff.load() && Large(f)) {
    const std::span<const uint8_t> parts[] = {std::span(f).first(kHeaderSize),
                                              std::span(f).subspan(kHeaderSize)};
    base::Error err = gather->WriteGathered(parts);
    if (!base::Is(err, base::net::ErrUnsupported)) return err;
    gatherOff.store(true);
  }
  return conn->Write(f);
}

void Session::State::Pace(size_t bytes, std::chrono::steady_clock::duration took) {
  const size_t cur = slice.load(std::memory_order_relaxed);
  // A small write says little of the rate: its time is the connection's delay.
  if (bytes * 2 < cur) return;
  size_t next = cur;
  if (took < kQuickWrite) {
    next = std::min(cur * 2, kMaxSlice);
    const size_t limit = queueLimit.load(std::memory_order_relaxed);
    queueLimit.store(std::min(limit * 2, kMaxQueuedBytes), std::memory_order_relaxed);
  } else {
    const double rate = static_cast<double>(bytes) / std::chrono::duration<double>(took).count();
    queueLimit.store(std::clamp(static_cast<size_t>(rate * kQueueSeconds), kMinQueuedBytes,
                                kMaxQueuedBytes),
                     std::memory_order_relaxed);
    if (took > kSlowWrite) next = std::max(cur / 2, kMinSlice);
  }
  if (next == cur) return;
  slice.store(next, std::memory_order_relaxed);
  const size_t unsent = UnsentOf(next);
  if (unsentLimit != 0 && unsent != unsentLimit) {
    unsentLimit = conn->SetUnsentLimit(unsent) ? 0 : unsent;
  }
}

template <class F>
base::Error Session::State::Timed(size_t bytes, F&& write) {
  const auto start = std::chrono::steady_clock::now();
  base::Error err = write();
  if (!err) Pace(bytes, std::chrono::steady_clock::now() - start);
  return err;
}

base::Error Session::State::WritePiece(const Batch& batch) {
  const std::vector<Frame>& frames = batch.frames;
  if (frames.size() == 1) {
    return Timed(frames.front().size(), [&] { return WriteFrame(frames.front()); });
  }
  // Cut for a connection that does not gather, the frames are one run.
  if (!batch.cut.Gathers()) return WriteRun(frames);
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(kGatherParts);
  // The small frames, copied together; sized once for all of them, so that parts into it stay
  // put.
  Frame joined;
  joined.reserve(batch.cut.Joined());
  for (const Cut::Run& run : batch.cut.Runs()) {
    if (run.large) {
      const Frame& f = frames[run.first];
      parts.push_back(std::span(f).first(kHeaderSize));
      parts.push_back(std::span(f).subspan(kHeaderSize));
      continue;
    }
    ZARN_CHECK(joined.size() + run.bytes <= joined.capacity(),
               "yamux: a write's small frames outgrow the buffer its parts point into");
    const size_t at = joined.size();
    for (size_t i = run.first; i < run.first + run.count; ++i) {
      joined.insert(joined.end(), frames[i].begin(), frames[i].end());
    }
    parts.push_back(std::span<const uint8_t>(joined.data() + at, run.bytes));
  }
  base::Error err = Timed(batch.cut.Bytes(), [&] { return gather->WriteGathered(parts); });
  // Only a connection that never gathered says it cannot; it wrote nothing.
  if (!base::Is(err, base::net::ErrUnsupported)) return err;
  gatherOff.store(true);
  return WriteRuns(frames);
}

base::Error Session::State::WriteRuns(std::span<const Frame> frames) {
  Cut cut;
  while (!frames.empty()) {
    cut.Reset(false, 0);
    size_t n = 0;
    while (n < frames.size() && cut.Add(frames[n])) ++n;
    if (base::Error err = WriteRun(frames.first(n))) return err;
    frames = frames.subspan(n);
  }
  return {};
}

base::Error Session::State::WriteRun(std::span<const Frame> run) {
  if (run.size() == 1) return Timed(run.front().size(), [&] { return conn->Write(run.front()); });
  size_t bytes = 0;
  for (const Frame& f : run) bytes += f.size();
  Frame joined = pool.Get(bytes);
  uint8_t* at = joined.data();
  for (const Frame& f : run) at = std::copy(f.begin(), f.end(), at);
  base::Error err = Timed(bytes, [&] { return conn->Write(joined); });
  pool.Put(std::move(joined));
  return err;
}

base::Error Session::State::Fill(size_t n, bool exact) {
  if (rend - rpos >= n) return {};
  if (rpos > 0) {
    std::memmove(rbuf.data(), rbuf.data() + rpos, rend - rpos);
    rend -= rpos;
    rpos = 0;
  }
  while (rend < n) {
    auto r = conn->Read(std::span<uint8_t>(rbuf.data() + rend, (exact ? n : rbuf.size()) - rend));
    if (!r) {
      if (rend > 0 && base::Is(r.error(), base::ErrEOF)) return base::ErrUnexpectedEOF;
      return r.error();
    }
    rend += *r;
  }
  return {};
}

base::Error Session::State::ReadPayload(uint8_t* out, size_t n) {
  size_t have = std::min(n, rend - rpos);
  std::memcpy(out, rbuf.data() + rpos, have);
  rpos += have;
  if (have == n) return {};
  base::Error err = base::net::ReadFull(*conn, std::span<uint8_t>(out + have, n - have));
  if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
  return err;
}

base::Error Session::State::Discard(size_t n) {
  while (n > 0) {
    if (rpos == rend) {
      if (base::Error err = Fill(1))
        return base::Is(err, base::ErrEOF) ? base::Error(base::ErrUnexpectedEOF) : err;
    }
    size_t take = std::min(n, rend - rpos);
    rpos += take;
    n -= take;
  }
  return {};
}

bool Session::State::Park() {
  if (closed.load()) return false;
  if (base::net::WaitReadable(*conn, kReaderLinger)) return false;
  auto* awaiter = dynamic_cast<base::net::ReadAwaiter*>(conn.get());
  // A waiting session keeps no read buffer; the next bytes bring one back.
  Frame spare = std::exchange(rbuf, Frame());
  rpos = rend = 0;
  auto self = shared_from_this();
  auto resume = [self] { base::GoPooled("yamux-recv", [self] { self->ReadLoop(); }); };
  bool parked = false;
  if (awaiter != nullptr) {
    parked = awaiter->AwaitReadable(resume);
  } else {
    parked = base::net::AwaitByte(conn, [self, resume](base::Result<uint8_t> b) {
      // The reader is parked: nothing else touches its buffer.
      if (b) {
        self->rbuf = Frame(kReadBufferSize);
        self->rbuf[0] = *b;
        self->rpos = 0;
        self->rend = 1;
      } else {
        self->parkErr = b.error();
      }
      resume();
    });
  }
  if (!parked) rbuf = std::move(spare);
  return parked;
}

bool Session::State::OwedTooMany() {
  if (!owedPastCap.load()) return false;
  size_t owed = 0;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    owed = sched.Owed();
  }
  if (!closed.load()) {
    Log(base::Sprintf("[ERR] yamux: %v (%d unwritten)", ErrTooManyOwedFrames, owed));
  }
  End(ErrTooManyOwedFrames);
  return true;
}

void Session::State::ReadLoop() {
  base::Error err = std::exchange(parkErr, {});
  bool owing = false;
  for (;;) {
    if (err) break;
    if (std::exchange(owing, false) && OwedTooMany()) return;
    if (rpos == rend && Park()) return;
    if (rbuf.empty()) rbuf = Frame(kReadBufferSize);
    if ((err = Fill(kHeaderSize, headerAlone))) break;
    Header h = DecodeHeader(rbuf.data() + rpos);
    rpos += kHeaderSize;
    headerAlone = h.type == kTypeData && h.length >= kHeaderAloneAfter;
    base::Result<Payload> payload = Payload{};
    {
      std::unique_lock<std::mutex> lock(mu);
      payload = OnHeader(h);
      owing = !outbox.empty();
      Release(lock, true);
    }
    // A protocol fault or an error go-away: the core has ended the session.
    if (!payload) return;
    if (payload->length == 0) continue;
    if (!payload->deliver) {
      if ((err = Discard(payload->length))) break;
      continue;
    }
    Frame chunk = pool.Get(payload->length);
    if ((err = ReadPayload(chunk.data(), chunk.size()))) break;
    {
      std::unique_lock<std::mutex> lock(mu);
      chunk = OnPayload(payload->id, std::move(chunk));
      owing = owing || !outbox.empty();
      Release(lock, true);
    }
    if (chunk.capacity() > 0) pool.Put(std::move(chunk));
  }
  if (closed.load()) return;
  if (!base::Is(err, base::ErrEOF)) {
    Log(base::Sprintf("[ERR] yamux: Failed to read header: %v", err));
  }
  End(err);
}

void Stream::State::StopTimersLocked() {
  for (base::StopFunc* t : {&readTimer, &writeTimer}) {
    if (*t) (void)std::exchange(*t, nullptr)();
  }
}

// ---- Stream ----

Stream::Stream(std::shared_ptr<State> state) : st_(std::move(state)) {}

Stream::~Stream() { (void)Close(); }

uint32_t Stream::StreamID() const { return st_->id; }

const base::net::Addr& Stream::LocalAddr() const { return st_->sess->conn->LocalAddr(); }
const base::net::Addr& Stream::RemoteAddr() const { return st_->sess->conn->RemoteAddr(); }

void Stream::State::DropCur() {
  // Under readMu. Drained chunks are freed at once (or kept as one of the session's few spare
  // blocks).
  sess->pool.Put(std::move(cur));
  cur = Frame();
  curOff = 0;
}

base::Result<size_t> Stream::Read(std::span<uint8_t> buf) { return ReadSome(buf, true); }

base::Result<size_t> Stream::TryRead(std::span<uint8_t> buf) { return ReadSome(buf, false); }

base::Result<size_t> Stream::ReadSome(std::span<uint8_t> buf, bool wait) {
  State& s = *st_;
  std::lock_guard<std::mutex> reading(s.readMu);
  size_t n = 0;
  {
    std::unique_lock<std::mutex> lock(s.sess->mu);
    for (;;) {
      if (s.readClosed) {
        lock.unlock();
        s.DropCur();
        return std::unexpected(StreamClosed());
      }
      if (s.reset) return std::unexpected(base::Error(ErrConnectionReset));
      if (s.buffered > 0) break;
      if (s.remoteFin || s.sess->IsShutdown()) return std::unexpected(base::Error(base::ErrEOF));
      if (s.readExpired) return std::unexpected(base::net::NewTimeoutError());
      if (!wait) return std::unexpected(base::Error(base::net::ErrWouldBlock));
      s.cv.wait(lock);
    }
    if (buf.empty()) return 0;
  }
  // Copy from cur, taking the next chunk under mu whenever cur is used up.
  while (n < buf.size()) {
    if (s.curOff == s.cur.size()) {
      Frame next;
      {
        std::lock_guard<std::mutex> lock(s.sess->mu);
        if (s.chunks.empty() || s.readClosed) break;
        next = std::move(s.chunks.front());
        s.chunks.pop_front();
      }
      s.DropCur();
      s.cur = std::move(next);
    }
    size_t take = std::min(buf.size() - n, s.cur.size() - s.curOff);
    std::memcpy(buf.data() + n, s.cur.data() + s.curOff, take);
    n += take;
    s.curOff += take;
  }
  if (s.curOff == s.cur.size() && s.cur.capacity() > 0) s.DropCur();
  {
    std::unique_lock<std::mutex> lock(s.sess->mu);
    s.sess->Consumed(s, n);
    s.sess->Release(lock);
  }
  return n;
}

void Stream::State::ReleaseWriter() {
  auto sendOwed = [this] {
    if (!finOwed.exchange(false)) return;
    std::unique_lock<std::mutex> lock(sess->mu);
    sess->SendFin(*this);
    sess->Release(lock);
  };
  sendOwed();
  writeMu.unlock();
  while (finOwed.load() && writeMu.try_lock()) {
    sendOwed();
    writeMu.unlock();
  }
}

void Stream::State::OweFin() {
  finOwed.store(true);
  if (writeMu.try_lock()) ReleaseWriter();
}

base::Error Stream::Write(std::span<const uint8_t> data) {
  State& s = *st_;
  State::Writer writer(s);
  size_t off = 0;
  do {
    size_t n = 0;
    {
      std::unique_lock<std::mutex> lock(s.sess->mu);
      for (;;) {
        if (base::Error err = s.WriteErrorLocked()) return err;
        if (s.sendWindow > 0 || data.empty()) break;
        s.cv.wait(lock);
      }
      n = std::min({data.size() - off, size_t{s.sendWindow}, kMaxFramePayload});
      s.sendWindow -= static_cast<uint32_t>(n);
    }
    if (n == 0) return {};
    if (base::Error err =
            s.sess->EnqueueData(MakeFrame(kTypeData, 0, s.id, static_cast<uint32_t>(n),
                                          data.subspan(off, n), &s.sess->pool),
                                s.writeExpired, s.id)) {
      s.GiveBackWindow(n);
      return err;
    }
    off += n;
  } while (off < data.size());
  return {};
}

base::Result<size_t> Stream::TryWrite(std::span<const uint8_t> data) {
  State& s = *st_;
  State::Writer writer(s);
  // Frames go to the session's queue, never straight to the connection, so that this never
  // waits on the connection; a full queue or an empty send window is ErrWouldBlock, and the
  // watcher hears when that changes.
  size_t off = 0;
  base::Error err;
  while (off < data.size()) {
    size_t n = 0;
    std::shared_ptr<base::net::WatchNotifier> watcher;
    {
      std::lock_guard<std::mutex> lock(s.sess->mu);
      err = s.WriteErrorLocked();
      if (err || s.sendWindow == 0) break;
      watcher = s.watcher;
    }
    // A full queue is found before the frame is copied; the hand-over looks at the room again
    // (EnqueueNoWait), and a frame refused there gives its window back.
    Session::State::Handed handed;
    {
      std::lock_guard<std::mutex> lock(s.sess->sendMu);
      handed = s.sess->RefusalLocked(s, watcher);
    }
    if (handed == Session::State::Handed::kEnded) err = ErrSessionShutdown;
    if (handed != Session::State::Handed::kTaken) break;
    {
      // Only this writer takes from the window; the reader task only adds to it.
      std::lock_guard<std::mutex> lock(s.sess->mu);
      n = std::min({data.size() - off, size_t{s.sendWindow}, kMaxFramePayload});
      s.sendWindow -= static_cast<uint32_t>(n);
    }
    handed = s.sess->EnqueueNoWait(
        MakeFrame(kTypeData, 0, s.id, static_cast<uint32_t>(n), data.subspan(off, n),
                  &s.sess->pool),
        Origin::kData, &s, std::move(watcher));
    if (handed != Session::State::Handed::kTaken) {
      s.GiveBackWindow(n);
      if (handed == Session::State::Handed::kEnded) err = ErrSessionShutdown;
      break;
    }
    off += n;
  }
  if (off > 0) return off;
  if (err) return std::unexpected(err);
  if (data.empty()) return 0;
  return std::unexpected(base::Error(base::net::ErrWouldBlock));
}

bool Stream::Watch(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(st_->sess->mu);
  st_->watcher = std::make_shared<base::net::WatchNotifier>(std::move(notify));
  st_->awaitWatch = false;
  return true;
}

void Stream::Unwatch() {
  std::shared_ptr<base::net::WatchNotifier> w;
  {
    std::lock_guard<std::mutex> lock(st_->sess->mu);
    w = std::move(st_->watcher);
    st_->awaitWatch = false;
  }
  if (w) w->Off();
}

bool Stream::AwaitReadable(std::function<void()> ready) {
  State& s = *st_;
  std::shared_ptr<base::net::WatchNotifier> old;
  {
    std::lock_guard<std::mutex> lock(s.sess->mu);
    if (s.buffered > 0 || s.readClosed || s.reset || s.remoteFin || s.readExpired ||
        s.sess->IsShutdown() || (s.watcher && !s.awaitWatch)) {
      return false;
    }
    // The watcher also hears of room to write: ready runs once (a reader that finds nothing yet
    // waits again), and is let go of then, with whatever it holds. Fire calls one at a time.
    old = std::move(s.watcher);
    s.watcher = std::make_shared<base::net::WatchNotifier>([ready = std::move(ready)]() mutable {
      if (auto r = std::exchange(ready, nullptr)) r();
    });
    s.awaitWatch = true;
  }
  if (old) old->Off();
  return true;
}

base::Error Stream::CloseWrite() {
  State& s = *st_;
  bool owesFin = false;
  {
    std::unique_lock<std::mutex> lock(s.sess->mu);
    owesFin = s.sess->CloseWrite(s);
    s.sess->Release(lock);
  }
  if (owesFin) s.OweFin();
  return {};
}

base::Error Stream::Close() {
  State& s = *st_;
  bool owesFin = false;
  std::deque<Frame> dropped;
  {
    std::unique_lock<std::mutex> lock(s.sess->mu);
    dropped = s.sess->Close(s, &owesFin);
    s.sess->Release(lock);
  }
  for (Frame& c : dropped) s.sess->pool.Put(std::move(c));
  // The chunk a Read was copying from goes now, or with the next Read when one is running.
  if (s.readMu.try_lock()) {
    s.DropCur();
    s.readMu.unlock();
  }
  if (owesFin) s.OweFin();
  return {};
}

base::Error Stream::Reset() {
  State& s = *st_;
  std::unique_lock<std::mutex> lock(s.sess->mu);
  s.sess->Reset(s);
  s.sess->Release(lock);
  return {};
}

base::StopFunc Stream::State::ArmDeadline(base::Time t, bool read) {
  // Under mu.
  uint64_t gen = read ? ++readGen : ++writeGen;
  base::StopFunc& timer = read ? readTimer : writeTimer;
  if (timer) (void)std::exchange(timer, nullptr)();
  auto expire = [](State& s, bool read) {
    if (read) {
      s.readExpired = true;
    } else {
      s.writeExpired.store(true);
    }
    s.WakeLocked();
  };
  if (read) {
    readExpired = false;
  } else {
    writeExpired.store(false);
  }
  if (t.IsZero()) return nullptr;
  base::Duration d = t.Sub(sess->clock.Now());
  if (d <= base::Duration()) {
    expire(*this, read);
    return nullptr;
  }
  std::weak_ptr<State> weak = weak_from_this();
  return sess->clock.AfterFunc(d, [weak, gen, read, expire] {
    auto self = weak.lock();
    if (!self) return;
    auto keep = self->sess;
    {
      std::lock_guard<std::mutex> lock(keep->mu);
      if ((read ? self->readGen : self->writeGen) != gen) return;
      expire(*self, read);
    }
    if (!read) {
      std::lock_guard<std::mutex> lock(keep->sendMu);
      keep->spaceCv.notify_all();
    }
  });
}

base::Error Stream::SetReadDeadline(base::Time t) {
  std::lock_guard<std::mutex> lock(st_->sess->mu);
  st_->readTimer = st_->ArmDeadline(t, true);
  return {};
}

base::Error Stream::SetWriteDeadline(base::Time t) {
  std::lock_guard<std::mutex> lock(st_->sess->mu);
  st_->writeTimer = st_->ArmDeadline(t, false);
  if (st_->writeExpired.load()) {
    std::lock_guard<std::mutex> send(st_->sess->sendMu);
    st_->sess->spaceCv.notify_all();
  }
  return {};
}

// ---- Session ----

Session::Session(std::shared_ptr<State> state) : st_(std::move(state)) {}

Session::~Session() { (void)Close(); }

base::Result<std::shared_ptr<Stream>> Session::OpenStream() {
  State& s = *st_;
  if (s.closed.load()) return std::unexpected(base::Error(ErrSessionShutdown));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.RemoteGoAway()) return std::unexpected(base::Error(ErrRemoteGoAway));
  }
  bool sent = false;
  if (base::Select(base::OnSend(s.synCh, 1, &sent), s.doneCtx.Done()) != 0 || !sent) {
    return std::unexpected(base::Error(ErrSessionShutdown));
  }
  std::unique_lock<std::mutex> lock(s.mu);
  auto st = s.Open();
  if (!st) {
    s.SlotFreed();
    return std::unexpected(st.error());
  }
  s.Release(lock);
  return std::make_shared<Stream>(std::static_pointer_cast<Stream::State>(*st));
}

base::Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  return AcceptStream(base::Background());
}

base::Result<std::shared_ptr<Stream>> Session::AcceptStream(const base::Context& ctx) {
  State& s = *st_;
  std::optional<std::shared_ptr<Stream::State>> got;
  if (base::Select(base::OnRecv(s.acceptCh, &got), ctx.Done()) == 1) {
    return std::unexpected(ctx.Err());
  }
  if (!got) return std::unexpected(base::Error(ErrSessionShutdown));
  std::shared_ptr<Stream::State> st = std::move(*got);
  std::unique_lock<std::mutex> lock(s.mu);
  s.Acknowledge(*st);
  s.Release(lock);
  return std::make_shared<Stream>(std::move(st));
}

base::Error Session::GoAway() {
  State& s = *st_;
  if (s.closed.load()) return ErrSessionShutdown;
  std::unique_lock<std::mutex> lock(s.mu);
  base::Error err = s.SessionState::GoAway();
  s.Release(lock);
  return err;
}

base::Error Session::Close() {
  // A frame cut off by the connection's close would reach the peer as a torn frame, and frames
  // queued (a stream's last data, its FIN) would be lost: they go out first.
  st_->End(ErrSessionShutdown, std::nullopt, /*flush=*/true);
  return {};
}

base::Error Session::CloseWithGoAway(uint32_t code) {
  if (st_->closed.load()) return ErrSessionShutdown;
  st_->End(ErrSessionShutdown, code);
  return {};
}

bool Session::IsClosed() const { return st_->closed.load(); }

base::DoneSignal Session::Done() const { return st_->doneCtx.Done(); }

base::Error Session::Err() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->SessionState::Err();
}

base::Result<base::Duration> Session::Ping() {
  State& s = *st_;
  base::Chan<bool> answer(1);
  const base::Duration start = s.clock.Steady();
  {
    std::unique_lock<std::mutex> lock(s.mu);
    std::optional<uint32_t> id = s.SessionState::Ping();
    if (!id) return std::unexpected(base::Error(ErrSessionShutdown));
    s.pingWaiters[*id] = [answer](bool answered) { (void)answer.TrySend(answered); };
    s.Release(lock);
  }
  std::optional<bool> got;
  base::Select(base::OnRecv(answer, &got), s.doneCtx.Done());
  if (got && *got) return s.clock.Steady() - start;
  if (got && !s.closed.load()) return std::unexpected(base::Error(ErrTimeout));
  return std::unexpected(base::Error(ErrSessionShutdown));
}

size_t Session::NumStreams() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->SessionState::NumStreams();
}

const base::net::Addr& Session::LocalAddr() const { return st_->conn->LocalAddr(); }
const base::net::Addr& Session::RemoteAddr() const { return st_->conn->RemoteAddr(); }

base::Error VerifyConfig(const Config& config) {
  if (config.AcceptBacklog <= 0) return base::NewError("backlog must be positive");
  if (config.EnableKeepAlive && config.KeepAliveInterval <= base::Duration()) {
    return base::NewError("keep-alive interval must be positive");
  }
  if (config.MaxStreamWindowSize < kInitialStreamWindow) {
    return base::Errorf("MaxStreamWindowSize must be larger than %d", kInitialStreamWindow);
  }
  if (config.Clock == nullptr) return base::NewError("a clock is required");
  return {};
}

namespace {
base::Result<std::shared_ptr<Session>> newSession(std::shared_ptr<base::net::Conn> conn,
                                                  Config config, bool client) {
  if (base::Error err = VerifyConfig(config)) return std::unexpected(err);
  auto state = std::make_shared<Session::State>(std::move(conn), std::move(config), client);
  state->Start();
  return std::make_shared<Session>(std::move(state));
}
}  // namespace

base::Result<std::shared_ptr<Session>> Client(std::shared_ptr<base::net::Conn> conn,
                                              Config config) {
  return newSession(std::move(conn), std::move(config), true);
}

base::Result<std::shared_ptr<Session>> Server(std::shared_ptr<base::net::Conn> conn,
                                              Config config) {
  return newSession(std::move(conn), std::move(config), false);
}

}  // namespace tunnel::transport::yamux
