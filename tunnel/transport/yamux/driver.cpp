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

#include "base/format.h"
#include "base/net/relay.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "tunnel/transport/yamux/frame.h"
#include "tunnel/transport/yamux/session_state.h"

namespace tunnel::transport::yamux {
namespace {

// Frames without stream data (pings and their answers, window updates, openings, go-aways) go
// ahead of the data queued before them, and cut in between the writes that carry a batch of
// data, so that a keep-alive on a slow link does not wait behind seconds of uploads. So does the
// frame of a stream that has nothing else queued or being written (a request's answer, a
// message on a new stream): it waits behind the other streams' frames of its turn, not behind
// the backlog of the busy ones. What they still wait for is paced by how fast the connection
// takes data (Pace): the write in progress (the slice) and what the socket keeps unsent (half a
// slice, up to kUnsentLimit); data frames of streams with more queued wait for the queue too.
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
// The data one write carries (a slice of a batch) grows while writes go quickly and shrinks
// while they take long, between these bounds: on a fast connection a batch goes out in a few
// large writes, on a slow one a control frame waits for little more than one small piece. The
// first slice is more than a socket takes at once (kUnsentLimit), so that its write shows the
// rate. Queued writes join into frames of at most a slice.
constexpr size_t kMinSlice = 32 * 1024;
constexpr size_t kFirstSlice = 256 * 1024;
constexpr size_t kMaxSlice = kMaxQueuedBytes;
constexpr auto kQuickWrite = std::chrono::milliseconds(2);
constexpr auto kSlowWrite = std::chrono::milliseconds(20);
// What the TCP socket under a session may keep unsent: the rest waits in the session, where
// control frames can still go ahead of it. Half a slice while that is less, so that on a slow
// link the socket holds a fraction of a second and a write still shows the rate.
constexpr size_t kUnsentLimit = 128 * 1024;
// A data writer also waits while its previous frame lies further than a quarter of the queue's
// bound from the connection: the frames of busy streams then alternate in the queue instead of
// one stream's writer, which happened to run, filling it. A peer that works on its streams in
// parallel gets work for all of them, rather than one stream's backlog followed by a tail of the
// others' ones.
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
constexpr size_t kDirectPayload = 16 * 1024;
// How many batches of queued frames a data writer that writes its own frame takes along.
constexpr int kCombineBatches = 4;
// Frames up to this size are gathered into one write of up to kGatherLimit bytes.
constexpr size_t kGatherFrame = 16 * 1024;
constexpr size_t kGatherLimit = 64 * 1024;
// Over a connection that writes several buffers at once (GatherWriter), a batch goes out in
// writes of up to a slice of data and this many parts (TLS sends what it seals of one in pieces
// of its own): large data frames as their header and payload (over TLS the payload then starts a
// record, which the reader opens straight into its chunk), smaller frames copied together as
// above.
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

// A writing stream's place in the session's data queues, under sendMu: which queue its last
// frame went to (fresh, or the data queue), that queue's total count of bytes after the frame,
// and the frame while no writer has taken it yet (taken is the queue's count of takings when it
// was queued), so that the stream's next data can join it.
struct QueueMark {
  uint64_t end = 0;
  Frame* frame = nullptr;
  uint64_t taken = 0;
  bool fresh = false;
};

// A queue of data frames, under sendMu, with the counts its streams' marks are read against.
struct DataQueue {
  std::deque<Frame> frames;
  // Counts the times frames were taken out (see QueueMark).
  uint64_t takings = 0;
  // Bytes ever put in, and of those the bytes written.
  uint64_t total = 0, written = 0;
  // Bytes in frames no writer has taken yet.
  size_t waiting = 0;

  // Bytes put in and not yet written: waiting, or in frames being written.
  size_t Unwritten() const { return static_cast<size_t>(total - written); }
  // Queues f, as the stream's last frame when there is a mark.
  void Push(Frame f, QueueMark* mark, bool fresh) {
    waiting += f.size();
    total += f.size();
    frames.push_back(std::move(f));
    if (mark != nullptr) *mark = {total, &frames.back(), takings, fresh};
  }
  // Moves the frames to the end of batch; returns their bytes, which the caller marks written
  // once they are.
  size_t Take(std::deque<Frame>& batch) {
    if (batch.empty()) {
      batch.swap(frames);
    } else {
      for (Frame& f : frames) batch.push_back(std::move(f));
      frames.clear();
    }
    ++takings;
    return std::exchange(waiting, 0);
  }
};

// The data frames one taking of the queues holds, in bytes: of the data queue and of fresh.
struct Taking {
  size_t queue = 0, fresh = 0;
};

// Which of the session's queues a frame waits in.
enum class Lane : uint8_t {
  // Stream data, and what must follow a stream's data (its FIN or reset) or all of it (the
  // go-away that ends the session).
  kData,
  // Frames without stream data: they go ahead of the data queued before them.
  kControl,
  // Control frames the reader owes the peer (see kMaxOwedFrames).
  kOwed,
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

  // Sending.
  // With a mark, a data frame f joins the stream's last frame when it can (JoinLocked), and sets
  // the mark when it is queued.
  void Enqueue(Frame f, Lane lane, QueueMark* mark = nullptr);
  // For callers that must not wait: sends a small f at once when nothing is queued or being
  // written and the connection takes it without waiting (records it does not take at once are
  // kept by the connection, and the writer task sends them); queues it otherwise.
  void EnqueueNoWait(Frame f, Lane lane, QueueMark* mark = nullptr);
  // mark is the writing stream's (see QueueMark).
  base::Error EnqueueData(Frame f, const std::atomic<bool>& expired, QueueMark& mark);
  // Under sendMu: appends the payload of data frame f to the stream's last frame when that is
  // still queued and both fit in one frame. Writes that come faster than the connection takes
  // them then leave as a few large frames instead of many small ones: the peer reads one header
  // and takes one large payload where it would have handled each small frame on its own.
  bool JoinLocked(QueueMark& mark, const Frame& f);
  // Under sendMu: queues f in its lane, as the stream's last frame with a mark.
  void PushLocked(Frame f, Lane lane, QueueMark* mark = nullptr);
  // Under sendMu: takes the queues for writing into an empty batch: the control frames, then
  // fresh, then the data queue.
  Taking TakeLocked(std::deque<Frame>& batch);
  // Under sendMu: nothing waits in any queue.
  bool QueuesEmptyLocked() const {
    return queue.frames.empty() && fresh.frames.empty() && control.empty();
  }
  // Under sendMu: the data frames of a taking are written; their streams may queue more.
  void DataWrittenLocked(const Taking& t);
  // Under sendMu: the batch taken last is written.
  void WrittenLocked(const Taking& t) {
    owedWriting = 0;
    DataWrittenLocked(t);
  }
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
  // Writes the frames in order (the writing task only), in writes of at most a slice of data,
  // with the control frames queued meanwhile cut in between them (WriteCutIns).
  base::Error WriteBatch(std::deque<Frame>& batch);
  base::Error WriteJoined(std::deque<Frame>& batch, bool cutIns = true);
  // Writes the control frames and fresh data queued since the batch was taken, ahead of the
  // batch's rest.
  base::Error WriteCutIns();
  // Runs write, a write of bytes of the batch, and paces the session by how long it took.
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
  // Data frames, and the frames that must stay behind them (Lane::kData).
  DataQueue queue;
  // The data frames of streams that had nothing queued or being written when they came, written
  // ahead of queue and cut in between the writes of a batch like control frames. A stream's
  // frames keep their order: fresh goes out before anything queued after it, and a stream with
  // a frame anywhere unwritten queues its next one in queue.
  DataQueue fresh;
  // Frames without stream data, written ahead of both.
  std::deque<Frame> control;
  // Once the go-away that ends the session is queued, no frame goes ahead of it.
  bool endingQueued = false;
  // The frames the reader owes that wait unwritten: in control, and in the batch being written.
  size_t owedQueued = 0, owedWriting = 0;
  // Set under sendMu once more than kMaxOwedFrames wait unwritten; the reader ends the session.
  std::atomic<bool> owedPastCap{false};
  // The data queue the frame at mark went to.
  DataQueue& QueueOf(const QueueMark& mark) { return mark.fresh ? fresh : queue; }
  const DataQueue& QueueOf(const QueueMark& mark) const { return mark.fresh ? fresh : queue; }
  // Under sendMu: every frame of the stream whose last frame is at mark is written.
  bool AllWrittenLocked(const QueueMark& mark) const { return mark.end <= QueueOf(mark).written; }
  // Under sendMu: a stream whose queued frames end at mark may queue more: the queues have room
  // and the writer has sent to within a share of the queue's bound of the stream's last queued
  // byte (see kStreamLeadShare).
  bool RoomForLocked(const QueueMark& mark) const {
    const size_t limit = queueLimit.load(std::memory_order_relaxed);
    return queue.Unwritten() + fresh.Unwritten() < limit &&
           QueueOf(mark).written + limit / kStreamLeadShare >= mark.end;
  }
  // The bound of the data queue and the data one write carries, paced by the writing task
  // (Pace) and read without a lock.
  std::atomic<size_t> queueLimit{kFirstQueuedBytes}, slice{kFirstSlice};
  // The writing task wrote bytes of a batch in one write that took the time given: a quick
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
  bool writerExit = false, flushOnExit = false;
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
  BlockPool pool;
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
  // The holder of writeMu's mark in the session's queue, under sendMu.
  QueueMark queued;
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
    if (st && !all && !RoomForLocked(st->queued)) return false;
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
  if (!conn->SetUnsentLimit(kUnsentLimit)) unsentLimit = kUnsentLimit;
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
    // A FIN or reset follows the stream's data, and the go-away of an ending what was queued
    // before it. The resets the reader owes refuse streams the peer opened, which carry no data
    // of this side's: like every other frame without data, they go ahead.
    Lane lane = owed ? Lane::kOwed : Lane::kControl;
    if ((!owed && (h.flags & (kFlagFIN | kFlagRST)) != 0) ||
        (end != Ending::kNone && h.type == kTypeGoAway)) {
      lane = Lane::kData;
    }
    // A window update (a reader crediting what it took) goes out on this task when the connection
    // takes it without waiting and nothing else is on its way, instead of starting the writer.
    if (h.type == kTypeWindowUpdate && h.flags == 0) {
      EnqueueNoWait(std::move(f), lane);
    } else {
      Enqueue(std::move(f), lane);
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
    if (flush) flushOnExit = true;
    writerExit = true;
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

void Session::State::Enqueue(Frame f, Lane lane, QueueMark* mark) {
  WriterKick kick{*this};
  std::unique_lock<std::mutex> lock(sendMu);
  if (writerExit && !flushOnExit) return;
  if (mark != nullptr && JoinLocked(*mark, f)) {
    lock.unlock();
    pool.Put(std::move(f));
    return;
  }
  PushLocked(std::move(f), lane, mark);
  kick.start = WantWriterLocked();
}

bool Session::State::JoinLocked(QueueMark& mark, const Frame& f) {
  DataQueue& q = QueueOf(mark);
  if (mark.frame == nullptr || mark.taken != q.takings) return false;
  Frame& last = *mark.frame;
  const size_t add = f.size() - kHeaderSize;
  const size_t size = last.size() + add;
  if (size > kHeaderSize + std::min(kMaxFramePayload, slice.load(std::memory_order_relaxed))) {
    return false;
  }
  if (last.capacity() < size) {
    // The first join moves the frame into a block of the largest frame size, which the joins
    // after it fill.
    Frame block = pool.Get(kHeaderSize + kMaxFramePayload);
    block.resize(last.size());
    std::memcpy(block.data(), last.data(), last.size());
    pool.Put(std::exchange(last, std::move(block)));
  }
  last.resize(size);
  std::memcpy(last.data() + size - add, f.data() + kHeaderSize, add);
  Header h = DecodeHeader(last.data());
  h.length = static_cast<uint32_t>(size - kHeaderSize);
  EncodeHeader(h, last.data());
  q.waiting += add;
  q.total += add;
  mark.end += add;
  return true;
}

void Session::State::PushLocked(Frame f, Lane lane, QueueMark* mark) {
  if (lane != Lane::kData) {
    control.push_back(std::move(f));
    if (lane == Lane::kOwed && ++owedQueued + owedWriting > kMaxOwedFrames) owedPastCap.store(true);
    return;
  }
  if (f[1] == kTypeGoAway) endingQueued = true;
  const bool toFresh = mark != nullptr && !endingQueued && AllWrittenLocked(*mark);
  (toFresh ? fresh : queue).Push(std::move(f), mark, toFresh);
}

Taking Session::State::TakeLocked(std::deque<Frame>& batch) {
  batch.swap(control);
  owedWriting = std::exchange(owedQueued, 0);
  const size_t fromFresh = fresh.Take(batch);
  return {queue.Take(batch), fromFresh};
}

void Session::State::DataWrittenLocked(const Taking& t) {
  queue.written += t.queue;
  fresh.written += t.fresh;
  spaceCv.notify_all();
  WakeSpaceWaitersLocked();
}

base::Error Session::State::WriteCutIns() {
  std::deque<Frame> cut;
  Taking t;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    if (control.empty() && fresh.frames.empty()) return {};
    cut.swap(control);
    owedWriting += std::exchange(owedQueued, 0);
    if (!fresh.frames.empty()) t.fresh = fresh.Take(cut);
  }
  base::Error err = WriteJoined(cut, /*cutIns=*/false);
  for (Frame& f : cut) pool.Put(std::move(f));
  if (!err && t.fresh > 0) {
    std::lock_guard<std::mutex> lock(sendMu);
    DataWrittenLocked(t);
  }
  return err;
}

void Session::State::EnqueueNoWait(Frame f, Lane lane, QueueMark* mark) {
  // Large frames are a bulk copy's: the writer task enciphers them while the caller reads on.
  if (noWait == nullptr || f.size() > kHeaderSize + kGatherFrame) {
    return Enqueue(std::move(f), lane, mark);
  }
  WriterKick kick{*this};
  std::unique_lock<std::mutex> lock(sendMu);
  if (writerExit && !flushOnExit) return;
  if (!writing && QueuesEmptyLocked() && !writerExit) {
    writing = true;
    lock.unlock();
    base::Result<bool> kept = noWait->WriteNoWait(f);
    lock.lock();
    writing = false;
    if (kept && *kept) keptOwed = true;
    kick.start = WantWriterLocked();
    if (kept) {
      lock.unlock();
      pool.Put(std::move(f));
      return;
    }
    if (!base::Is(kept.error(), base::net::ErrWouldBlock)) {
      lock.unlock();
      pool.Put(std::move(f));
      if (!closed.load()) {
        Log(base::Sprintf("[ERR] yamux: Failed to write frame: %v", kept.error()));
      }
      End(kept.error());
      return;
    }
  }
  if (mark != nullptr && JoinLocked(*mark, f)) {
    lock.unlock();
    pool.Put(std::move(f));
    return;
  }
  PushLocked(std::move(f), lane, mark);
  kick.start = kick.start || WantWriterLocked();
}

base::Error Session::State::EnqueueData(Frame f, const std::atomic<bool>& expired,
                                        QueueMark& mark) {
  WriterKick kick{*this};
  std::unique_lock<std::mutex> lock(sendMu);
  spaceCv.wait(lock, [&] {
    return RoomForLocked(mark) || writerExit || expired.load();
  });
  if (writerExit) return ErrSessionShutdown;
  if (expired.load()) return base::net::NewTimeoutError();
  // Nothing is queued or being written: this task writes a small frame itself, sparing a
  // hand-over to the writer task. Frames queued meanwhile wait for the writer task. A bulk
  // chunk is queued instead, as a write that does not wait queues it (EnqueueNoWait): a stream
  // written in such chunks then leaves in frames its next chunks join while the writer is busy,
  // rather than a frame per chunk each time the connection happens to be free (a peer pays for
  // every frame, and the connection for every write), and its task copies on while the writer
  // sends.
  if (!writing && QueuesEmptyLocked() && f.size() < kHeaderSize + kDirectPayload) {
    writing = true;
    lock.unlock();
    base::Error err = WriteFrame(f);
    pool.Put(std::move(f));
    lock.lock();
    // Frames that other tasks queued meanwhile go out on this task too, a few batches at most.
    for (int round = 0; !err && round < kCombineBatches && !QueuesEmptyLocked() && !writerExit;
         ++round) {
      std::deque<Frame> batch;
      const Taking t = TakeLocked(batch);
      lock.unlock();
      err = WriteBatch(batch);
      for (Frame& q : batch) pool.Put(std::move(q));
      lock.lock();
      WrittenLocked(t);
    }
    writing = false;
    kick.start = WantWriterLocked();
    if (!err) return {};
    lock.unlock();
    if (!closed.load()) Log(base::Sprintf("[ERR] yamux: Failed to write frame: %v", err));
    End(err);
    return err;
  }
  if (JoinLocked(mark, f)) {
    lock.unlock();
    pool.Put(std::move(f));
    return {};
  }
  PushLocked(std::move(f), Lane::kData, &mark);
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
  if (writerExit ? !flushOnExit : QueuesEmptyLocked() && !keptOwed) return false;
  writerRunning = true;
  return true;
}

void Session::State::StartWriter() {
  // On a thread that waits in the pool when there is one: a writer starts again after each idle
  // spell longer than its linger (a reader's window update every few MiB, a keep-alive), and
  // starting a thread for each would cost more than the frames it writes.
  base::GoPooled("yamux-send", [self = shared_from_this()] { self->WriteLoop(); });
}

void Session::State::WriteLoop() {
  std::deque<Frame> batch;
  Taking taken;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sendMu);
      sendCv.wait_for(lock, kWriterLinger, [&] {
        return (!QueuesEmptyLocked() || keptOwed || writerExit) && !writing;
      });
      if (writerExit && !flushOnExit) break;
      // Nothing to write for a while, or another task writing (it starts a writer again when
      // it leaves frames queued, or when the session ends with a flush): the task ends. A
      // flushing end never closes the connection under that task's frame.
      if (writing || (!writerExit && QueuesEmptyLocked() && !keptOwed)) {
        writerRunning = false;
        return;
      }
      if (writerExit && QueuesEmptyLocked()) break;
      taken = TakeLocked(batch);
      keptOwed = false;
      writing = true;
    }
    // Any write sends the connection's kept records first; an empty one sends only them.
    base::Error err = batch.empty() ? conn->Write(std::span<const uint8_t>()) : WriteBatch(batch);
    for (Frame& f : batch) pool.Put(std::move(f));
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(sendMu);
      writing = false;
      WrittenLocked(taken);
    }
    if (err) {
      if (!closed.load()) Log(base::Sprintf("[ERR] yamux: Failed to write frame: %v", err));
      End(err);
      break;
    }
  }
  bool closeConn = false;
  base::StopFunc timer;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    writerRunning = false;
    writerFinished = true;
    closeConn = flushOnExit;
    timer = std::move(flushTimer);
    for (DataQueue* q : {&queue, &fresh}) {
      q->frames.clear();
      ++q->takings;
      q->waiting = 0;
      q->written = q->total;
    }
    control.clear();
    owedQueued = owedWriting = 0;
    spaceCv.notify_all();
    WakeSpaceWaitersLocked(true);
  }
  if (closeConn) (void)conn->Close();
  if (timer) (void)timer();
}

namespace {
// A data frame whose payload the reader takes straight into its chunk: written as its header and
// its payload.
bool SplitFrame(const Frame& f) {
  return f.size() >= kHeaderSize + kDirectPayload && f[1] == kTypeData;
}
}  // namespace

base::Error Session::State::WriteFrame(const Frame& f) {
  if (gather != nullptr && !gatherOff.load() && SplitFrame(f)) {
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
  // The socket keeps at most half a slice unsent.
  const size_t unsent = std::min(kUnsentLimit, next / 2);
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

base::Error Session::State::WriteBatch(std::deque<Frame>& batch) {
  if (batch.size() == 1) {
    return Timed(batch.front().size(), [&] { return WriteFrame(batch.front()); });
  }
  if (gather == nullptr || gatherOff.load()) return WriteJoined(batch);
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(kGatherParts);
  // The small frames of one write, copied together; sized once, so that parts into it stay put.
  Frame joined;
  size_t bytes = 0;
  bool wrote = false, lastJoined = false;
  auto flush = [&]() -> base::Error {
    if (parts.empty()) return {};
    base::Error err = Timed(bytes, [&] { return gather->WriteGathered(parts); });
    wrote = true;
    parts.clear();
    joined.clear();
    bytes = 0;
    lastJoined = false;
    return err;
  };
  for (const Frame& f : batch) {
    const bool small = f.size() < kHeaderSize + kDirectPayload;
    if (bytes + f.size() > slice.load(std::memory_order_relaxed) ||
        parts.size() + 2 > kGatherParts ||
        (small && joined.size() + f.size() > kGatherLimit)) {
      const bool first = !wrote;
      if (base::Error err = flush()) {
        // Only the first write can find that the connection does not gather; it wrote nothing.
        if (!first || !base::Is(err, base::net::ErrUnsupported)) return err;
        gatherOff.store(true);
        return WriteJoined(batch);
      }
      if (base::Error err = WriteCutIns()) return err;
    }
    bytes += f.size();
    if (!small) {
      lastJoined = false;
      if (SplitFrame(f)) {
        parts.push_back(std::span(f).first(kHeaderSize));
        parts.push_back(std::span(f).subspan(kHeaderSize));
      } else {
        parts.push_back(f);
      }
      continue;
    }
    if (joined.capacity() == 0) joined.reserve(kGatherLimit);
    const size_t at = joined.size();
    joined.insert(joined.end(), f.begin(), f.end());
    if (lastJoined) {
      parts.back() = std::span<const uint8_t>(parts.back().data(), parts.back().size() + f.size());
    } else {
      parts.push_back(std::span<const uint8_t>(joined.data() + at, f.size()));
    }
    lastJoined = true;
  }
  const bool first = !wrote;
  base::Error err = flush();
  if (first && base::Is(err, base::net::ErrUnsupported)) {
    gatherOff.store(true);
    return WriteJoined(batch);
  }
  return err;
}

base::Error Session::State::WriteJoined(std::deque<Frame>& batch, bool cutIns) {
  if (batch.size() == 1) return conn->Write(batch.front());
  Frame gathered;
  // Writes what was gathered; then, unless the batch is at its end, the control frames queued
  // meanwhile.
  auto flush = [&](bool last = false) -> base::Error {
    if (!gathered.empty()) {
      base::Error err = cutIns ? Timed(gathered.size(), [&] { return conn->Write(gathered); })
                               : conn->Write(gathered);
      gathered.clear();
      if (err) return err;
    }
    return cutIns && !last ? WriteCutIns() : base::Error();
  };
  for (const Frame& f : batch) {
    if (f.size() > kGatherFrame) {
      if (base::Error err = flush()) return err;
      if (base::Error err = Timed(f.size(), [&] { return conn->Write(f); })) return err;
      if (base::Error err = cutIns ? WriteCutIns() : base::Error()) return err;
      continue;
    }
    if (gathered.size() + f.size() > kGatherLimit) {
      if (base::Error err = flush()) return err;
    }
    if (gathered.capacity() == 0) gathered.reserve(kGatherLimit);
    gathered.insert(gathered.end(), f.begin(), f.end());
  }
  return flush(/*last=*/true);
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
    owed = owedQueued + owedWriting;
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
    headerAlone = h.type == kTypeData && h.length >= kDirectPayload;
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
                                s.writeExpired, s.queued)) {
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
      n = std::min({data.size() - off, size_t{s.sendWindow}, kMaxFramePayload});
      watcher = s.watcher;
    }
    {
      std::lock_guard<std::mutex> lock(s.sess->sendMu);
      if (s.sess->writerExit) {
        err = ErrSessionShutdown;
        break;
      }
      if (!s.sess->RoomForLocked(s.queued)) {
        if (watcher && s.spaceWatcher != watcher) {
          s.spaceWatcher = watcher;
          s.sess->spaceWaiters.push_back({s.weak_from_this(), std::move(watcher)});
        }
        break;
      }
    }
    {
      // Only this writer takes from the window; the reader task only adds to it.
      std::lock_guard<std::mutex> lock(s.sess->mu);
      s.sendWindow -= static_cast<uint32_t>(n);
    }
    s.sess->EnqueueNoWait(MakeFrame(kTypeData, 0, s.id, static_cast<uint32_t>(n),
                                    data.subspan(off, n), &s.sess->pool),
                          Lane::kData, &s.queued);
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
