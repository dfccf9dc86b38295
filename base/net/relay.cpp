#include "base/net/relay.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/check.h"
#include "base/net/watch.h"
#include "base/sync.h"

namespace base::net {
namespace {

// Large enough that a bulk copy moves a socket buffer's worth per system call.
constexpr size_t kBufferSize = 256 * 1024;
// Idle buffers a loop keeps; more are freed when returned.
constexpr size_t kIdleBuffers = 4;
// Bytes one direction moves per turn before the loop serves its other pairs.
constexpr size_t kTurnBytes = 4 << 20;
// What the task that delivered a stream's bytes moves itself (see Loop::PumpInline): enough for
// requests and answers, while bulk copies stay on the loop so that reading and writing overlap.
constexpr size_t kInlineBytes = 64 * 1024;
// A loop's turn that moves at least this much (a bulk frame's payload) keeps a direction's bulk
// copy on the loop; one that moves less (a request, an answer) hands it back to the inline pumps.
constexpr size_t kBulkTurnBytes = 16 * 1024;
constexpr int kLoops = 2;
// The epoll tag of a loop's wake-up descriptor; relay ids start at 1.
constexpr uint64_t kWakeTag = 0;

[[noreturn]] void fatal(const char* what) {
  const int e = errno;
  ZARN_CHECK(false, base::Sprintf("relay pool: %s: %s", what, std::strerror(e)));
  __builtin_unreachable();
}

struct Buffer {
  std::unique_ptr<uint8_t[]> data;
  size_t off = 0, len = 0;
};

class Loop;

// One pair of streams. Touched only by its loop's thread once added, except for a direction's
// fields under its mu, which the task that delivers a stream's bytes may take (PumpInline).
struct Relay {
  uint64_t id = 0;
  std::shared_ptr<Conn> conn[2];
  Pollable* poll[2] = {nullptr, nullptr};
  bool watched[2] = {false, false};
  bool registered[2] = {false, false};
  struct Direction {
    int from = 0, to = 1;
    std::mutex mu;  // guards the fields below
    // A bulk copy, left to the loop: an inline pump read a full kInlineBytes, or the loop's last
    // turn that moved bytes moved at least kBulkTurnBytes.
    bool bulk = false;
    Buffer buf;
    int64_t count = 0;
    Error err;
    bool done = false;
  } dir[2];
  bool closed = false;
  std::function<void(RelayResult)> done;
  // A byte wait (AwaitByte): conn[0] alone, nothing copied.
  std::function<void(Result<uint8_t>)> awaitByte;
};

class Loop {
 public:
  Loop() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ < 0 || wake_ < 0) fatal("epoll");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) < 0) fatal("epoll_ctl");
    base::Go("relay", [this] {
      thread_ = std::this_thread::get_id();
      Run();
    });
  }

  void Add(std::unique_ptr<Relay> r) {
    std::lock_guard lock(mu_);
    adds_.push_back(std::move(r));
    WakeLocked();
  }

  // From any thread: the relay may have work.
  void Post(uint64_t id) {
    if (std::this_thread::get_id() == thread_) {
      // Told while the loop steps (a stream waking its own watcher): served next round, with
      // no wake-up.
      selfPosted_.push_back(id);
      return;
    }
    std::lock_guard lock(mu_);
    posted_.push_back(id);
    WakeLocked();
  }

 private:
  void WakeLocked() {
    if (wakePending_) return;
    wakePending_ = true;
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }

  void Run() {
    std::array<epoll_event, 256> evs;
    std::vector<uint64_t> due, again;
    std::vector<std::unique_ptr<Relay>> adds;
    for (;;) {
      const bool ready = !again.empty() || !selfPosted_.empty();
      int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), ready ? 0 : -1);
      if (n < 0 && errno != EINTR) fatal("epoll_wait");
      due.swap(again);
      again.clear();
      due.insert(due.end(), selfPosted_.begin(), selfPosted_.end());
      selfPosted_.clear();
      for (int i = 0; i < n; i++) {
        const uint64_t tag = evs[i].data.u64;  // copied out: epoll_event is packed
        if (tag == kWakeTag) {
          uint64_t v;
          ssize_t r = ::read(wake_, &v, sizeof v);
          (void)r;
        } else {
          due.push_back(tag);
        }
      }
      {
        std::lock_guard lock(mu_);
        wakePending_ = false;
        adds.swap(adds_);
        due.insert(due.end(), posted_.begin(), posted_.end());
        posted_.clear();
      }
      for (auto& r : adds) Start(std::move(r));
      adds.clear();
      for (uint64_t id : due) {
        // A relay named twice in one round is stepped twice; the second step finds little to do.
        auto it = relays_.find(id);
        if (it == relays_.end()) continue;
        if (Step(*it->second)) again.push_back(id);
      }
    }
  }

  void Start(std::shared_ptr<Relay> shared) {
    Relay& r = *shared;
    const uint64_t id = r.id;
    relays_.emplace(id, shared);
    for (int i = 0; i < 2; i++) {
      if (r.poll[i] == nullptr) continue;
      std::weak_ptr<Relay> weak = shared;
      if (r.awaitByte) {
        r.watched[i] = r.poll[i]->Watch([this, id] { Post(id); });
      } else {
        r.watched[i] = r.poll[i]->Watch([this, id, weak, i] {
          const bool deferred = DeferToFiringTask([this, id, weak, i] {
            auto rp = weak.lock();
            if (rp && !PumpInline(*rp, rp->dir[i])) Post(id);
          });
          if (!deferred) Post(id);
        });
      }
      if (!r.watched[i]) continue;
      int fd = r.poll[i]->PollFD();
      if (fd < 0) continue;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.u64 = id;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0) r.registered[i] = true;
    }
    if (Step(r)) Post(id);
  }

  Buffer TakeBuffer() {
    Buffer b;
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      b.data = std::move(idle_.back());
      idle_.pop_back();
    } else {
      b.data = std::make_unique<uint8_t[]>(kBufferSize);
    }
    return b;
  }

  void GiveBack(Buffer& b) {
    if (!b.data) return;
    std::lock_guard lock(idleMu_);
    if (idle_.size() < kIdleBuffers) idle_.push_back(std::move(b.data));
    b.data.reset();
    b.off = b.len = 0;
  }

  // Moves bytes in one direction until a side would wait or the turn is used up (true: more
  // may be ready).
  bool Pump(Relay& r, Relay::Direction& d) {
    std::lock_guard lock(d.mu);
    size_t moved = 0;
    struct BulkMark {
      Relay::Direction& d;
      size_t& moved;
      // A turn that found nothing to move (a wake-up for the other direction, or for room on
      // the destination) says nothing about the flow. Under a bulk copy the loop's turns often
      // move a frame or two (the loop keeps up with the task that delivers them): clearing the
      // mark after each of those gave the delivering task, a multiplexer's reader that is the
      // copy's busiest thread, the next writes to the destination as well.
      ~BulkMark() {
        if (moved > 0) d.bulk = moved >= kBulkTurnBytes;
      }
    } mark{d, moved};
    auto end = [&](Error err) {
      d.done = true;
      d.err = std::move(err);
      GiveBack(d.buf);
      return false;
    };
    while (moved < kTurnBytes) {
      if (d.buf.off == d.buf.len) {
        if (!d.buf.data) d.buf = TakeBuffer();
        auto n = r.poll[d.from]->TryRead(std::span<uint8_t>(d.buf.data.get(), kBufferSize));
        if (!n) {
          if (Is(n.error(), ErrWouldBlock)) {
            GiveBack(d.buf);
            return false;
          }
          return end(Is(n.error(), ErrEOF) ? Error() : n.error());
        }
        d.buf.off = 0;
        d.buf.len = *n;
        if (*n == 0) continue;
      }
      auto w = r.poll[d.to]->TryWrite(
          std::span<const uint8_t>(d.buf.data.get() + d.buf.off, d.buf.len - d.buf.off));
      if (!w) {
        if (Is(w.error(), ErrWouldBlock)) return false;
        return end(w.error());
      }
      d.buf.off += *w;
      d.count += static_cast<int64_t>(*w);
      moved += *w;
    }
    if (d.buf.off == d.buf.len) GiveBack(d.buf);
    return true;
  }

  // On the task that has just delivered bytes to d's source, with none of its locks held: moves
  // a few of them to d's destination at once, sparing the hand-over to the loop and its
  // wake-up. Only what neither waits nor ends the direction is done here; true when nothing is
  // left for the loop, false when the loop must look (a bulk copy, a busy or full destination,
  // an end or an error, which the loop's next read or write meets again).
  bool PumpInline(Relay& r, Relay::Direction& d) {
    std::unique_lock lock(d.mu, std::try_to_lock);
    if (!lock.owns_lock() || d.done || d.bulk || d.buf.off != d.buf.len) return false;
    if (!d.buf.data) d.buf = TakeBuffer();
    auto n = r.poll[d.from]->TryRead(std::span<uint8_t>(d.buf.data.get(), kInlineBytes));
    if (!n || *n == 0) {
      GiveBack(d.buf);
      return n.has_value() || Is(n.error(), ErrWouldBlock);
    }
    d.buf.off = 0;
    d.buf.len = *n;
    // A full read: a bulk copy has begun, which the loop serves from now on.
    if (*n == kInlineBytes) d.bulk = true;
    while (d.buf.off < d.buf.len) {
      auto w = r.poll[d.to]->TryWrite(
          std::span<const uint8_t>(d.buf.data.get() + d.buf.off, d.buf.len - d.buf.off));
      if (!w) return false;
      d.buf.off += *w;
      d.count += static_cast<int64_t>(*w);
    }
    GiveBack(d.buf);
    // A full read may have left more behind.
    return *n < kInlineBytes;
  }

  // Serves both directions; true when the relay should run again without waiting.
  bool Step(Relay& r) {
    if (r.awaitByte) return StepAwait(r);
    bool more = false;
    for (auto& d : r.dir) {
      if (!d.done && Pump(r, d)) more = true;
    }
    if ((r.dir[0].done || r.dir[1].done) && !r.closed) {
      // Either direction ending ends the pair: closing both streams makes the other direction
      // fail on its next read or write.
      r.closed = true;
      (void)r.conn[0]->Close();
      (void)r.conn[1]->Close();
      for (auto& d : r.dir) {
        if (!d.done) (void)Pump(r, d);
      }
    }
    if (!(r.dir[0].done && r.dir[1].done)) return more;
    Finish(r);
    return false;
  }

  // A byte wait: done once a one-byte read does not have to wait.
  bool StepAwait(Relay& r) {
    uint8_t b = 0;
    auto n = r.poll[0]->TryRead(std::span<uint8_t>(&b, 1));
    if (!n && Is(n.error(), ErrWouldBlock)) return false;
    if (n && *n == 0) return true;
    if (r.registered[0]) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, r.poll[0]->PollFD(), nullptr);
    if (r.watched[0]) r.poll[0]->Unwatch();
    auto ready = std::move(r.awaitByte);
    auto it = relays_.find(r.id);
    std::shared_ptr<Relay> owned = std::move(it->second);
    relays_.erase(it);
    owned.reset();
    if (n) {
      ready(b);
    } else {
      ready(std::unexpected(n.error()));
    }
    return false;
  }

  void Finish(Relay& r) {
    for (int i = 0; i < 2; i++) {
      if (r.registered[i]) (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, r.poll[i]->PollFD(), nullptr);
      if (r.watched[i]) r.poll[i]->Unwatch();
    }
    // Both directions are done (set under their mu): an inline pump that comes late leaves them
    // alone.
    RelayResult res;
    res.AToB = r.dir[0].count;
    res.BToA = r.dir[1].count;
    res.AToBErr = r.dir[0].err;
    res.BToAErr = r.dir[1].err;
    auto done = std::move(r.done);
    auto it = relays_.find(r.id);
    std::shared_ptr<Relay> owned = std::move(it->second);
    relays_.erase(it);
    owned.reset();
    if (done) done(std::move(res));
  }

  int ep_ = -1, wake_ = -1;
  std::mutex mu_;
  bool wakePending_ = false;
  std::vector<std::unique_ptr<Relay>> adds_;
  std::vector<uint64_t> posted_;
  std::atomic<std::thread::id> thread_{};
  // Loop thread only.
  std::vector<uint64_t> selfPosted_;
  // Shared with the inline pumps that run at the time.
  std::unordered_map<uint64_t, std::shared_ptr<Relay>> relays_;
  std::mutex idleMu_;  // the loop and inline pumps share the idle buffers
  std::vector<std::unique_ptr<uint8_t[]>> idle_;
};

Loop& pickLoop() {
  // Never destroyed: relays may run during static teardown.
  static auto* loops = [] {
    auto* v = new std::vector<std::unique_ptr<Loop>>();
    for (int i = 0; i < kLoops; i++) v->push_back(std::make_unique<Loop>());
    return v;
  }();
  static std::atomic<uint64_t> next{0};
  return *(*loops)[next.fetch_add(1) % loops->size()];
}

}  // namespace

bool AwaitByte(std::shared_ptr<Conn> c, std::function<void(Result<uint8_t>)> ready) {
  Pollable* p = c->AsPollable();
  if (p == nullptr) return false;
  static std::atomic<uint64_t> nextID{1};
  auto r = std::make_unique<Relay>();
  // Apart from the relays' ids: the high bit is never reached by them.
  r->id = (uint64_t{1} << 63) | nextID.fetch_add(1);
  r->conn[0] = std::move(c);
  r->poll[0] = p;
  r->awaitByte = std::move(ready);
  pickLoop().Add(std::move(r));
  return true;
}

bool StartRelay(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b,
                std::function<void(RelayResult)> done) {
  Pollable* pa = a->AsPollable();
  Pollable* pb = b->AsPollable();
  if (pa == nullptr || pb == nullptr) return false;
  static std::atomic<uint64_t> nextID{1};
  auto r = std::make_unique<Relay>();
  r->id = nextID.fetch_add(1);
  r->conn[0] = std::move(a);
  r->conn[1] = std::move(b);
  r->poll[0] = pa;
  r->poll[1] = pb;
  r->dir[1].from = 1;
  r->dir[1].to = 0;
  r->done = std::move(done);
  pickLoop().Add(std::move(r));
  return true;
}

}  // namespace base::net
