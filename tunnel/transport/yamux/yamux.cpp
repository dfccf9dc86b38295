#include "tunnel/transport/yamux/yamux.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/net/watch.h"
#include "base/sync.h"
#include "tunnel/transport/yamux/frame.h"

namespace tunnel::transport::yamux {
namespace {

// The largest payload of one data frame: a long write becomes several frames, so that streams
// share the connection and no frame holds much memory.
constexpr size_t kMaxFramePayload = 128 * 1024;
// Data writers wait while this much is queued for the connection; frames the reader owes (window
// updates, ping answers, resets) never wait.
constexpr size_t kMaxQueuedBytes = 4 << 20;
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

// Bytes of frames and received chunks are always written before they are read: sizing them
// leaves them uninitialised rather than zeroing them.
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Frame = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

// Spare blocks come in four sizes: a header with 16, 32, 64 or 128 KiB (kMaxFramePayload) of
// payload. A buffer gets the smallest size that holds it when it fills at least half of it;
// smaller buffers come from the allocator.
constexpr size_t kSmallestBlockPayload = 16 * 1024;
constexpr int kBlockSizes = 4;
static_assert((kSmallestBlockPayload << (kBlockSizes - 1)) == kMaxFramePayload);
// The spare blocks a session keeps, of all sizes together. Blocks only become spares after being
// in use at once, so this bounds what a busy session keeps of its own peak; it has to cover the
// blocks that circulate between the writers' queue and the readers' buffers of several busy
// streams, or frames go through the allocator again, whose trimming and faulting in of fresh
// pages cost more than the copies. A keep-alive tick that finds no block asked for since the
// previous one frees them all.
constexpr size_t kSpareBytes = 8 << 20;

constexpr size_t BlockSize(int k) { return kHeaderSize + (kSmallestBlockPayload << k); }

// Spare blocks, so that frames and received chunks of the common sizes reuse memory instead of
// going through the allocator (which maps, faults in and trims such sizes again and again).
class BlockPool {
 public:
  Frame Get(size_t n) {
    int k = 0;
    while (k < kBlockSizes && n > BlockSize(k)) ++k;
    if (k == kBlockSizes || n <= BlockSize(k) / 2) return Frame(n);
    Frame f;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++gets_;
      if (!spare_[k].empty()) {
        f = std::move(spare_[k].back());
        spare_[k].pop_back();
        spareBytes_ -= BlockSize(k);
      }
    }
    if (f.capacity() < BlockSize(k)) f.reserve(BlockSize(k));
    f.resize(n);
    return f;
  }
  void Put(Frame&& f) {
    for (int k = 0; k < kBlockSizes; ++k) {
      if (f.capacity() != BlockSize(k)) continue;
      f.clear();
      std::lock_guard<std::mutex> lock(mu_);
      if (spareBytes_ + BlockSize(k) > kSpareBytes) return;
      spareBytes_ += BlockSize(k);
      spare_[k].push_back(std::move(f));
      return;
    }
  }

  // Frees the spares when no block was asked for since the previous call, so that an idle
  // session holds none.
  void TrimIfIdle() {
    std::vector<Frame> drop[kBlockSizes];
    std::lock_guard<std::mutex> lock(mu_);
    if (gets_ == getsAtTrim_) {
      for (int k = 0; k < kBlockSizes; ++k) drop[k].swap(spare_[k]);
      spareBytes_ = 0;
    }
    getsAtTrim_ = gets_;
  }

 private:
  std::mutex mu_;
  std::vector<Frame> spare_[kBlockSizes];
  size_t spareBytes_ = 0;
  uint64_t gets_ = 0, getsAtTrim_ = 0;
};

Frame MakeFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                std::span<const uint8_t> payload = {}, BlockPool* pool = nullptr) {
  Frame f = pool ? pool->Get(kHeaderSize + payload.size()) : Frame(kHeaderSize + payload.size());
  EncodeHeader(Header{kProtoVersion, type, flags, id, length}, f.data());
  if (!payload.empty()) std::memcpy(f.data() + kHeaderSize, payload.data(), payload.size());
  return f;
}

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

}  // namespace

std::string Header::String() const {
  return base::Sprintf("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", version, type, flags,
                       streamID, length);
}

struct PingEntry {
  std::function<void(bool answered)> done;
  base::StopFunc timer;
};

struct Session::State : std::enable_shared_from_this<Session::State> {
  State(std::shared_ptr<base::net::Conn> c, Config config, bool isClient)
      : conn(std::move(c)),
        noWait(dynamic_cast<base::net::NoWaitWriter*>(conn.get())),
        cfg(std::move(config)),
        clock(*cfg.Clock),
        client(isClient),
        nextID(isClient ? 1 : 2),
        acceptCh(static_cast<size_t>(cfg.AcceptBacklog)),
        synCh(static_cast<size_t>(cfg.AcceptBacklog)) {
    std::tie(doneCtx, doneCancel) = base::WithCancel(base::Background());
  }

  void Start();
  void Log(const std::string& line);

  // Sending.
  void Enqueue(Frame f);
  // For callers that must not wait: sends a small f at once when nothing is queued or being
  // written and the connection takes it without waiting (records it does not take at once are
  // kept by the connection, and the writer task sends them); queues it otherwise.
  void EnqueueNoWait(Frame f);
  base::Error EnqueueData(Frame f, const std::atomic<bool>& expired);
  void WriteLoop();
  base::Error WriteBatch(std::deque<Frame>& batch);

  // Receiving.
  void ReadLoop();
  // Has at least n bytes in rbuf; with exact, reads no more than that.
  base::Error Fill(size_t n, bool exact = false);
  base::Error ReadPayload(uint8_t* out, size_t n);
  base::Error Discard(size_t n);
  base::Error HandleStreamFrame(const Header& h);
  base::Error IncomingStream(uint32_t id);
  void HandlePing(const Header& h);
  base::Error HandleGoAway(const Header& h);

  // Ending: err becomes the session's error; with goAway the code is sent (and the frames
  // queued before it written) before the connection closes.
  void Shutdown(base::Error err, std::optional<uint32_t> goAway = std::nullopt);
  void Forget(uint32_t id);
  void ReleaseSynSlot() { (void)synCh.TryRecv(); }

  // Pings.
  void SendPing(std::function<void(bool answered)> done);
  void ArmKeepAlive();

  std::shared_ptr<base::net::Conn> conn;
  // conn when it can take a write without waiting (TLS), else null.
  base::net::NoWaitWriter* const noWait;
  Config cfg;
  base::Clock& clock;
  const bool client;

  std::atomic<bool> shutdown{false};
  mutable std::mutex mu;  // everything below up to the sender's fields
  base::Error shutdownErr;
  base::Context doneCtx;
  base::CancelFunc doneCancel;
  std::unordered_map<uint32_t, std::shared_ptr<Stream::State>> streams;
  uint32_t nextID;
  bool localGoAway = false, remoteGoAway = false;
  uint32_t nextPingID = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PingEntry>> pings;
  base::StopFunc keepAlive;
  base::Chan<std::shared_ptr<Stream::State>> acceptCh;
  // One slot per stream opened here and not yet acknowledged.
  base::Chan<int> synCh;

  std::mutex sendMu;
  std::condition_variable sendCv;   // the writer waits for frames
  std::condition_variable spaceCv;  // data writers wait for room
  std::deque<Frame> queue;
  size_t queuedBytes = 0;
  // A task is writing to the connection: the writer task, or a data writer that found the queue
  // empty.
  bool writing = false;
  bool writerExit = false, flushOnExit = false;
  // conn keeps records that EnqueueNoWait wrote: the writer task sends them.
  bool keptOwed = false;
  // Watchers of streams whose non-blocking write found the queue full; told when it drains.
  std::vector<std::shared_ptr<base::net::WatchNotifier>> spaceWaiters;
  void WakeSpaceWaitersLocked() {
    for (auto& w : std::exchange(spaceWaiters, {})) w->Fire();
  }

  // The reader's buffer; only the reader task touches it. Not zeroed: an idle session keeps
  // only the pages its reads have written.
  Frame rbuf = Frame(kReadBufferSize);
  size_t rpos = 0, rend = 0;
  // The last frame was a large data frame: read the next header alone.
  bool headerAlone = false;

  std::mutex logMu;
  BlockPool pool;
};

struct Stream::State : std::enable_shared_from_this<Stream::State> {
  State(std::shared_ptr<Session::State> s, uint32_t streamID, bool opened)
      : sess(std::move(s)), id(streamID), holdsSynSlot(opened) {}

  // Under mu: credits read bytes back to the peer once half the window is free.
  void MaybeUpdateWindowLocked(std::vector<Frame>& out);
  Header WindowHeaderLocked(uint16_t flags);
  void ProcessFlagsLocked(uint16_t flags, bool& done);
  void Notify() {
    std::lock_guard<std::mutex> lock(mu);
    WakeLocked();
  }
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
    if (sess->shutdown.load()) return ErrSessionShutdown;
    if (writeExpired.load()) return base::net::NewTimeoutError();
    return {};
  }
  void DropCur();

  const std::shared_ptr<Session::State> sess;
  const uint32_t id;

  std::mutex writeMu;  // one Write at a time
  std::atomic<bool> finOwed{false};
  // One Read at a time. Its holder owns cur: the chunk being read, taken from chunks so that
  // its bytes are copied out without holding mu (which the reader task needs for every frame).
  std::mutex readMu;
  Frame cur;
  size_t curOff = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Received and not yet read.
  std::deque<Frame> chunks;
  size_t buffered = 0;  // bytes in chunks and the unread rest of cur
  uint32_t recvWindow = kInitialStreamWindow;
  uint32_t sendWindow = kInitialStreamWindow;
  bool holdsSynSlot;
  bool established = false;
  bool localFin = false, remoteFin = false, readClosed = false, reset = false, forgotten = false;
  bool readExpired = false;
  std::atomic<bool> writeExpired{false};
  uint64_t readGen = 0, writeGen = 0;
  base::StopFunc readTimer, writeTimer, openTimer, closeTimer;
  std::shared_ptr<base::net::WatchNotifier> watcher;
};

// ---- Session::State ----

void Session::State::Log(const std::string& line) {
  if (!cfg.LogOutput) return;
  std::lock_guard<std::mutex> lock(logMu);
  (void)cfg.LogOutput->Write(line + "\n");
}

void Session::State::Start() {
  auto self = shared_from_this();
  base::Go("yamux-recv", [self] { self->ReadLoop(); });
  base::Go("yamux-send", [self] { self->WriteLoop(); });
  if (cfg.EnableKeepAlive) {
    std::lock_guard<std::mutex> lock(mu);
    ArmKeepAlive();
  }
}

void Session::State::Enqueue(Frame f) {
  std::lock_guard<std::mutex> lock(sendMu);
  if (writerExit && !flushOnExit) return;
  queuedBytes += f.size();
  queue.push_back(std::move(f));
  if (!writing) sendCv.notify_one();
}

void Session::State::EnqueueNoWait(Frame f) {
  // Large frames are a bulk copy's: the writer task enciphers them while the caller reads on.
  if (noWait == nullptr || f.size() > kHeaderSize + kGatherFrame) return Enqueue(std::move(f));
  std::unique_lock<std::mutex> lock(sendMu);
  if (writerExit && !flushOnExit) return;
  if (!writing && queue.empty() && !writerExit) {
    writing = true;
    lock.unlock();
    base::Result<bool> kept = noWait->WriteNoWait(f);
    lock.lock();
    writing = false;
    if (kept && *kept) keptOwed = true;
    if (!queue.empty() || keptOwed || writerExit) sendCv.notify_one();
    if (kept) {
      lock.unlock();
      pool.Put(std::move(f));
      return;
    }
    if (!base::Is(kept.error(), base::net::ErrWouldBlock)) {
      lock.unlock();
      pool.Put(std::move(f));
      if (!shutdown.load()) {
        Log(base::Sprintf("[ERR] yamux: Failed to write frame: %v", kept.error()));
      }
      Shutdown(kept.error());
      return;
    }
  }
  queuedBytes += f.size();
  queue.push_back(std::move(f));
  if (!writing) sendCv.notify_one();
}

base::Error Session::State::EnqueueData(Frame f, const std::atomic<bool>& expired) {
  std::unique_lock<std::mutex> lock(sendMu);
  spaceCv.wait(lock, [&] { return queuedBytes < kMaxQueuedBytes || writerExit || expired.load(); });
  if (writerExit) return ErrSessionShutdown;
  if (expired.load()) return base::net::NewTimeoutError();
  if (!writing && queue.empty()) {
    // Nothing is queued or being written: this task writes the frame itself, sparing a hand-over
    // to the writer task. Frames queued meanwhile wait for the writer task.
    writing = true;
    lock.unlock();
    base::Error err = conn->Write(f);
    pool.Put(std::move(f));
    lock.lock();
    // Frames that other tasks queued meanwhile go out on this task too, a few batches at most.
    for (int round = 0; !err && round < kCombineBatches && !queue.empty() && !writerExit; ++round) {
      std::deque<Frame> batch;
      batch.swap(queue);
      lock.unlock();
      size_t bytes = 0;
      for (const Frame& q : batch) bytes += q.size();
      err = WriteBatch(batch);
      for (Frame& q : batch) pool.Put(std::move(q));
      lock.lock();
      queuedBytes -= bytes;
      spaceCv.notify_all();
      WakeSpaceWaitersLocked();
    }
    writing = false;
    if (!queue.empty() || writerExit) sendCv.notify_one();
    if (!err) return {};
    lock.unlock();
    if (!shutdown.load()) Log(base::Sprintf("[ERR] yamux: Failed to write frame: %v", err));
    Shutdown(err);
    return err;
  }
  queuedBytes += f.size();
  queue.push_back(std::move(f));
  // A task that is writing looks at the queue when it is done.
  if (!writing) sendCv.notify_one();
  return {};
}

void Session::State::WriteLoop() {
  std::deque<Frame> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sendMu);
      sendCv.wait(lock, [&] { return (!queue.empty() || keptOwed || writerExit) && !writing; });
      if (writerExit && (!flushOnExit || queue.empty())) break;
      batch.swap(queue);
      keptOwed = false;
      writing = true;
    }
    size_t bytes = 0;
    for (const Frame& f : batch) bytes += f.size();
    // Any write sends the connection's kept records first; an empty one sends only them.
    base::Error err = batch.empty() ? conn->Write(std::span<const uint8_t>()) : WriteBatch(batch);
    for (Frame& f : batch) pool.Put(std::move(f));
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(sendMu);
      writing = false;
      queuedBytes -= bytes;
      spaceCv.notify_all();
      WakeSpaceWaitersLocked();
    }
    if (err) {
      if (!shutdown.load()) Log(base::Sprintf("[ERR] yamux: Failed to write frame: %v", err));
      Shutdown(err);
      break;
    }
  }
  bool closeConn = false;
  {
    std::lock_guard<std::mutex> lock(sendMu);
    closeConn = flushOnExit;
    queue.clear();
    queuedBytes = 0;
    spaceCv.notify_all();
    WakeSpaceWaitersLocked();
  }
  if (closeConn) (void)conn->Close();
}

base::Error Session::State::WriteBatch(std::deque<Frame>& batch) {
  if (batch.size() == 1) return conn->Write(batch.front());
  Frame gathered;
  auto flush = [&]() -> base::Error {
    if (gathered.empty()) return {};
    base::Error err = conn->Write(gathered);
    gathered.clear();
    return err;
  };
  for (const Frame& f : batch) {
    if (f.size() > kGatherFrame) {
      if (base::Error err = flush()) return err;
      if (base::Error err = conn->Write(f)) return err;
      continue;
    }
    if (gathered.size() + f.size() > kGatherLimit) {
      if (base::Error err = flush()) return err;
    }
    if (gathered.capacity() == 0) gathered.reserve(kGatherLimit);
    gathered.insert(gathered.end(), f.begin(), f.end());
  }
  return flush();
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

void Session::State::ReadLoop() {
  base::Error err;
  for (;;) {
    if ((err = Fill(kHeaderSize, headerAlone))) break;
    Header h = DecodeHeader(rbuf.data() + rpos);
    rpos += kHeaderSize;
    headerAlone = h.type == kTypeData && h.length >= kDirectPayload;
    if (h.version != kProtoVersion) {
      Log(base::Sprintf("[ERR] yamux: Invalid protocol version: %d", h.version));
      Shutdown(ErrInvalidVersion, kGoAwayProtoErr);
      return;
    }
    switch (h.type) {
      case kTypeData:
      case kTypeWindowUpdate:
        err = HandleStreamFrame(h);
        break;
      case kTypePing:
        HandlePing(h);
        break;
      case kTypeGoAway:
        err = HandleGoAway(h);
        break;
      default:
        Log(base::Sprintf("[ERR] yamux: Invalid msg type: %d", h.type));
        Shutdown(ErrInvalidMsgType, kGoAwayProtoErr);
        return;
    }
    if (err) break;
  }
  if (shutdown.load()) return;
  if (base::Is(err, ErrDuplicateStream) || base::Is(err, ErrRecvWindowExceeded)) {
    Shutdown(err, kGoAwayProtoErr);
    return;
  }
  if (!base::Is(err, base::ErrEOF) && !base::Is(err, ErrRemoteProtocolError) &&
      !base::Is(err, ErrRemoteInternalError) && !base::Is(err, ErrUnexpectedGoAway)) {
    Log(base::Sprintf("[ERR] yamux: Failed to read header: %v", err));
  }
  Shutdown(err);
}

base::Error Session::State::HandleStreamFrame(const Header& h) {
  if (h.flags & kFlagSYN) {
    if (base::Error err = IncomingStream(h.streamID)) return err;
  }
  std::shared_ptr<Stream::State> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = streams.find(h.streamID);
    if (it != streams.end()) s = it->second;
  }
  if (!s) {
    Log("[WARN] yamux: frame for missing stream: " + h.String());
    if (h.type == kTypeData) return Discard(h.length);
    return {};
  }
  bool done = false;
  std::vector<Frame> owed;
  if (h.type == kTypeWindowUpdate) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->ProcessFlagsLocked(h.flags, done);
    s->sendWindow =
        static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s->sendWindow} + h.length, UINT32_MAX));
    s->WakeLocked();
  } else {
    uint32_t window = 0;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (h.flags != 0) s->ProcessFlagsLocked(h.flags, done);
      window = s->recvWindow;
      if (h.length <= window) s->recvWindow -= h.length;
    }
    if (h.flags != 0) s->Notify();
    if (h.length > window) {
      Log(base::Sprintf("[ERR] yamux: receive window exceeded (stream: %d, remain: %d, recv: %d)",
                        h.streamID, window, h.length));
      return ErrRecvWindowExceeded;
    }
    if (h.length > 0) {
      Frame chunk = pool.Get(h.length);
      if (base::Error err = ReadPayload(chunk.data(), chunk.size())) return err;
      bool wake = false;
      std::shared_ptr<base::net::WatchNotifier> watcher;
      std::unique_lock<std::mutex> lock(s->mu);
      if (s->reset || s->forgotten) {
        // Dropped with the stream.
        pool.Put(std::move(chunk));
      } else if (s->readClosed) {
        // Nobody reads it any more: credit it back so the peer is not held up.
        pool.Put(std::move(chunk));
        s->MaybeUpdateWindowLocked(owed);
      } else {
        // Readers wait only on an empty buffer. They are woken after mu is released, so that they
        // do not wake only to wait for it; so is the watcher, which may then take the bytes on
        // this task instead of handing them to another.
        wake = s->buffered == 0;
        s->buffered += chunk.size();
        s->chunks.push_back(std::move(chunk));
        if (wake) watcher = s->watcher;
      }
      lock.unlock();
      if (wake) s->cv.notify_all();
      if (watcher) base::net::FireUnlocked(*watcher);
    }
  }
  for (Frame& f : owed) Enqueue(std::move(f));
  if (done) Forget(h.streamID);
  return {};
}

base::Error Session::State::IncomingStream(uint32_t id) {
  bool refuse = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    // A stream declared while the session shuts down is dropped: once Shutdown has taken the
    // stream table, nothing would ever forget it again.
    if (shutdown.load()) return {};
    if (localGoAway) {
      refuse = true;
    } else if (streams.contains(id)) {
      Log("[ERR] yamux: duplicate stream declared");
      return ErrDuplicateStream;
    } else {
      auto s = std::make_shared<Stream::State>(shared_from_this(), id, false);
      streams.emplace(id, s);
      if (acceptCh.TrySend(s) != base::SendStatus::kSent) {
        streams.erase(id);
        Log("[WARN] yamux: backlog exceeded, forcing connection reset");
        refuse = true;
      }
    }
  }
  if (refuse) Enqueue(MakeFrame(kTypeWindowUpdate, kFlagRST, id, 0));
  return {};
}

void Session::State::HandlePing(const Header& h) {
  if (h.flags & kFlagSYN) {
    Enqueue(MakeFrame(kTypePing, kFlagACK, 0, h.length));
    return;
  }
  if (!(h.flags & kFlagACK)) return;
  std::shared_ptr<PingEntry> p;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = pings.find(h.length);
    if (it == pings.end()) return;
    p = std::move(it->second);
    pings.erase(it);
  }
  if (p->timer) (void)p->timer();
  p->done(true);
}

base::Error Session::State::HandleGoAway(const Header& h) {
  switch (h.length) {
    case kGoAwayNormal: {
      std::lock_guard<std::mutex> lock(mu);
      remoteGoAway = true;
      return {};
    }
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

void Session::State::Shutdown(base::Error err, std::optional<uint32_t> goAway) {
  if (shutdown.exchange(true)) return;
  std::unordered_map<uint32_t, std::shared_ptr<Stream::State>> gone;
  std::unordered_map<uint32_t, std::shared_ptr<PingEntry>> waiting;
  base::StopFunc stopKeepAlive;
  {
    std::lock_guard<std::mutex> lock(mu);
    shutdownErr = err ? err : base::Error(ErrSessionShutdown);
    gone.swap(streams);
    waiting.swap(pings);
    stopKeepAlive = std::move(keepAlive);
  }
  doneCancel();
  acceptCh.Close();
  while (acceptCh.TryRecv()) {
  }
  if (stopKeepAlive) (void)stopKeepAlive();
  for (auto& [id, p] : waiting) {
    if (p->timer) (void)p->timer();
    p->done(false);
  }
  {
    std::lock_guard<std::mutex> lock(sendMu);
    if (goAway) {
      queue.push_back(MakeFrame(kTypeGoAway, 0, 0, *goAway));
      queuedBytes += kHeaderSize;
      flushOnExit = true;
    }
    writerExit = true;
    sendCv.notify_all();
    spaceCv.notify_all();
    WakeSpaceWaitersLocked();
  }
  for (auto& [id, s] : gone) {
    std::lock_guard<std::mutex> lock(s->mu);
    s->forgotten = true;
    s->StopTimersLocked();
    s->WakeLocked();
  }
  if (goAway) {
    // The writer closes the connection once the go-away is out; a peer that reads nothing
    // does not hold the session open.
    auto c = conn;
    (void)clock.AfterFunc(cfg.ConnectionWriteTimeout, [c] { (void)c->Close(); });
  } else {
    (void)conn->Close();
  }
}

void Session::State::Forget(uint32_t id) {
  std::shared_ptr<Stream::State> s;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = streams.find(id);
    if (it == streams.end()) return;
    s = std::move(it->second);
    streams.erase(it);
  }
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->forgotten = true;
    release = std::exchange(s->holdsSynSlot, false);
    s->StopTimersLocked();
    s->WakeLocked();
  }
  if (release) ReleaseSynSlot();
}

void Session::State::SendPing(std::function<void(bool answered)> done) {
  auto p = std::make_shared<PingEntry>();
  p->done = std::move(done);
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (shutdown.load()) {
      p->done(false);
      return;
    }
    id = nextPingID++;
    pings[id] = p;
    std::weak_ptr<State> weak = weak_from_this();
    p->timer = clock.AfterFunc(cfg.ConnectionWriteTimeout, [weak, id] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<PingEntry> late;
      {
        std::lock_guard<std::mutex> lock(self->mu);
        auto it = self->pings.find(id);
        if (it == self->pings.end()) return;
        late = std::move(it->second);
        self->pings.erase(it);
      }
      late->done(false);
    });
  }
  Enqueue(MakeFrame(kTypePing, kFlagSYN, 0, id));
}

void Session::State::ArmKeepAlive() {
  std::weak_ptr<State> weak = weak_from_this();
  keepAlive = clock.AfterFunc(cfg.KeepAliveInterval, [weak] {
    auto self = weak.lock();
    if (!self || self->shutdown.load()) return;
    self->pool.TrimIfIdle();
    self->SendPing([weak](bool answered) {
      auto self = weak.lock();
      if (!self || self->shutdown.load()) return;
      if (answered) {
        std::lock_guard<std::mutex> lock(self->mu);
        if (!self->shutdown.load()) self->ArmKeepAlive();
        return;
      }
      self->Log(base::Sprintf("[ERR] yamux: keepalive failed: %v", ErrTimeout));
      self->Shutdown(ErrKeepAliveTimeout);
    });
  });
}

// ---- Stream::State ----

Header Stream::State::WindowHeaderLocked(uint16_t flags) {
  const uint32_t max = sess->cfg.MaxStreamWindowSize;
  uint64_t used = buffered + uint64_t{recvWindow};
  uint32_t delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
  recvWindow += delta;
  return Header{kProtoVersion, kTypeWindowUpdate, flags, id, delta};
}

void Stream::State::MaybeUpdateWindowLocked(std::vector<Frame>& out) {
  const uint32_t max = sess->cfg.MaxStreamWindowSize;
  uint64_t used = buffered + uint64_t{recvWindow};
  if (used >= max || max - used < max / 2) return;
  Header h = WindowHeaderLocked(0);
  out.push_back(MakeFrame(h.type, h.flags, h.streamID, h.length));
}

void Stream::State::ProcessFlagsLocked(uint16_t flags, bool& done) {
  if (flags & kFlagACK) {
    if (!established) {
      established = true;
      if (openTimer) (void)std::exchange(openTimer, nullptr)();
    }
  }
  if (flags & kFlagFIN) {
    remoteFin = true;
    if (closeTimer) (void)std::exchange(closeTimer, nullptr)();
    if (localFin) done = true;
  }
  if (flags & kFlagRST) {
    reset = true;
    done = true;
  }
  if ((flags & (kFlagACK | kFlagRST)) && holdsSynSlot) {
    holdsSynSlot = false;
    sess->ReleaseSynSlot();
  }
}

void Stream::State::StopTimersLocked() {
  for (base::StopFunc* t : {&readTimer, &writeTimer, &openTimer, &closeTimer}) {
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
  std::vector<Frame> owed;
  size_t n = 0;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
      if (s.readClosed) {
        lock.unlock();
        s.DropCur();
        return std::unexpected(StreamClosed());
      }
      if (s.reset) return std::unexpected(base::Error(ErrConnectionReset));
      if (s.buffered > 0) break;
      if (s.remoteFin || s.sess->shutdown.load()) return std::unexpected(base::Error(base::ErrEOF));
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
        std::lock_guard<std::mutex> lock(s.mu);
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
    std::lock_guard<std::mutex> lock(s.mu);
    // Close discards what is buffered (and counts it no more); the bytes copied here were taken
    // before.
    if (!s.readClosed) {
      s.buffered -= n;
      if (!s.forgotten && !s.remoteFin) s.MaybeUpdateWindowLocked(owed);
    }
  }
  for (Frame& f : owed) s.sess->Enqueue(std::move(f));
  return n;
}

void Stream::State::ReleaseWriter() {
  auto sendOwed = [this] {
    if (!finOwed.exchange(false)) return;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (reset) return;
    }
    sess->Enqueue(MakeFrame(kTypeWindowUpdate, kFlagFIN, id, 0));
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
      std::unique_lock<std::mutex> lock(s.mu);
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
                                s.writeExpired)) {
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
      std::lock_guard<std::mutex> lock(s.mu);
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
      if (s.sess->queuedBytes >= kMaxQueuedBytes) {
        if (watcher) s.sess->spaceWaiters.push_back(std::move(watcher));
        break;
      }
    }
    {
      // Only this writer takes from the window; the reader task only adds to it.
      std::lock_guard<std::mutex> lock(s.mu);
      s.sendWindow -= static_cast<uint32_t>(n);
    }
    s.sess->EnqueueNoWait(MakeFrame(kTypeData, 0, s.id, static_cast<uint32_t>(n),
                                    data.subspan(off, n), &s.sess->pool));
    off += n;
  }
  if (off > 0) return off;
  if (err) return std::unexpected(err);
  if (data.empty()) return 0;
  return std::unexpected(base::Error(base::net::ErrWouldBlock));
}

bool Stream::Watch(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->watcher = std::make_shared<base::net::WatchNotifier>(std::move(notify));
  return true;
}

void Stream::Unwatch() {
  std::shared_ptr<base::net::WatchNotifier> w;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    w = std::move(st_->watcher);
  }
  if (w) w->Off();
}

base::Error Stream::CloseWrite() {
  State& s = *st_;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.localFin || s.reset || s.forgotten) return {};
    s.localFin = true;
    done = s.remoteFin;
    s.WakeLocked();
  }
  s.OweFin();
  if (done) s.sess->Forget(s.id);
  return {};
}

base::Error Stream::Close() {
  State& s = *st_;
  bool sendFin = false, done = false, armTimer = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.readClosed) return {};
    s.readClosed = true;
    for (Frame& c : s.chunks) s.sess->pool.Put(std::move(c));
    s.chunks.clear();
    s.buffered = 0;
    sendFin = !s.localFin && !s.reset && !s.forgotten;
    s.localFin = true;
    done = s.remoteFin || s.reset;
    armTimer = !done && !s.forgotten && s.sess->cfg.StreamCloseTimeout > base::Duration();
    s.WakeLocked();
  }
  // The chunk a Read was copying from goes now, or with the next Read when one is running.
  if (s.readMu.try_lock()) {
    s.DropCur();
    s.readMu.unlock();
  }
  if (sendFin) s.OweFin();
  if (done) {
    s.sess->Forget(s.id);
  } else if (armTimer) {
    std::weak_ptr<State> weak = st_;
    base::StopFunc stop = s.sess->clock.AfterFunc(s.sess->cfg.StreamCloseTimeout, [weak] {
      auto st = weak.lock();
      if (!st) return;
      {
        std::lock_guard<std::mutex> lock(st->mu);
        if (st->remoteFin || st->forgotten) return;
        st->reset = true;
      }
      st->sess->Enqueue(MakeFrame(kTypeWindowUpdate, kFlagRST, st->id, 0));
      st->sess->Forget(st->id);
    });
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.forgotten || s.remoteFin) {
      (void)stop();
    } else {
      s.closeTimer = std::move(stop);
    }
  }
  return {};
}

base::Error Stream::Reset() {
  State& s = *st_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.forgotten || s.reset) return {};
    s.reset = true;
    s.WakeLocked();
  }
  s.sess->Enqueue(MakeFrame(kTypeWindowUpdate, kFlagRST, s.id, 0));
  s.sess->Forget(s.id);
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
      std::lock_guard<std::mutex> lock(self->mu);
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
  std::lock_guard<std::mutex> lock(st_->mu);
  st_->readTimer = st_->ArmDeadline(t, true);
  return {};
}

base::Error Stream::SetWriteDeadline(base::Time t) {
  std::lock_guard<std::mutex> lock(st_->mu);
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
  if (s.shutdown.load()) return std::unexpected(base::Error(ErrSessionShutdown));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.remoteGoAway) return std::unexpected(base::Error(ErrRemoteGoAway));
  }
  bool sent = false;
  if (base::Select(base::OnSend(s.synCh, 1, &sent), s.doneCtx.Done()) != 0 || !sent) {
    return std::unexpected(base::Error(ErrSessionShutdown));
  }
  std::shared_ptr<Stream::State> st;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    base::Error err;
    if (s.shutdown.load()) {
      err = ErrSessionShutdown;
    } else if (s.remoteGoAway) {
      err = ErrRemoteGoAway;
    } else if (s.nextID >= UINT32_MAX - 1) {
      err = ErrStreamsExhausted;
    }
    if (err) {
      s.ReleaseSynSlot();
      return std::unexpected(err);
    }
    st = std::make_shared<Stream::State>(st_, s.nextID, true);
    s.nextID += 2;
    s.streams.emplace(st->id, st);
  }
  Frame syn;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    Header h = st->WindowHeaderLocked(kFlagSYN);
    syn = MakeFrame(h.type, h.flags, h.streamID, h.length);
    if (s.cfg.StreamOpenTimeout > base::Duration()) {
      std::weak_ptr<Stream::State> weak = st;
      st->openTimer = s.clock.AfterFunc(s.cfg.StreamOpenTimeout, [weak] {
        auto st = weak.lock();
        if (!st) return;
        {
          std::lock_guard<std::mutex> lock(st->mu);
          if (st->established || st->forgotten) return;
        }
        st->sess->Log(base::Sprintf("[ERR] yamux: aborted stream open (destination=%s): %v",
                                    st->sess->conn->RemoteAddr().String(), ErrTimeout));
        st->sess->Shutdown(ErrTimeout);
      });
    }
  }
  s.Enqueue(std::move(syn));
  return std::make_shared<Stream>(std::move(st));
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
  Frame ack;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->established = true;
    if (st->forgotten) return std::make_shared<Stream>(std::move(st));
    Header h = st->WindowHeaderLocked(kFlagACK);
    ack = MakeFrame(h.type, h.flags, h.streamID, h.length);
  }
  s.Enqueue(std::move(ack));
  return std::make_shared<Stream>(std::move(st));
}

base::Error Session::GoAway() {
  State& s = *st_;
  if (s.shutdown.load()) return ErrSessionShutdown;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.localGoAway = true;
  }
  s.Enqueue(MakeFrame(kTypeGoAway, 0, 0, kGoAwayNormal));
  return {};
}

base::Error Session::Close() {
  st_->Shutdown(ErrSessionShutdown);
  return {};
}

base::Error Session::CloseWithGoAway(uint32_t code) {
  if (st_->shutdown.load()) return ErrSessionShutdown;
  st_->Shutdown(ErrSessionShutdown, code);
  return {};
}

bool Session::IsClosed() const { return st_->shutdown.load(); }

base::DoneSignal Session::Done() const { return st_->doneCtx.Done(); }

base::Error Session::Err() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->shutdownErr;
}

base::Result<base::Duration> Session::Ping() {
  State& s = *st_;
  base::Chan<bool> answer(1);
  const base::Duration start = s.clock.Steady();
  s.SendPing([answer](bool answered) { (void)answer.TrySend(answered); });
  std::optional<bool> got;
  base::Select(base::OnRecv(answer, &got), s.doneCtx.Done());
  if (got && *got) return s.clock.Steady() - start;
  if (got && !s.shutdown.load()) return std::unexpected(base::Error(ErrTimeout));
  return std::unexpected(base::Error(ErrSessionShutdown));
}

size_t Session::NumStreams() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->streams.size();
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
