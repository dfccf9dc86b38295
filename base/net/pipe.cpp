// The in-memory pipe and the in-process listener.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "base/waiter.h"

#include "base/net/conn.h"
#include "base/net/watch.h"

namespace base::net {
namespace {

using SysTime = std::chrono::system_clock::time_point;

std::optional<SysTime> ToSys(Time t) {
  if (t.IsZero()) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(t.UnixNano())));
}

// One direction of the pipe: what the writer offers and the reader has not yet taken.
struct Direction {
  const uint8_t* data = nullptr;
  size_t len = 0;
  bool offering = false;
  // The bytes are the pipe's own copy (a non-blocking write): the reader ends the offer once it
  // has taken them, as no writer waits for that.
  bool owned = false;
};

// The most a non-blocking write hands over at once.
constexpr size_t kPipeSlot = 256 * 1024;

struct PipeCore {
  std::mutex mu;
  // cv[i]: the calls that wait on dir[i] (end i's writers, end 1-i's readers), so that traffic
  // one way never wakes a call that waits on the other.
  std::condition_variable cv[2];
  Direction dir[2];        // dir[i]: written by end i, read by end 1-i
  bool closed[2] = {};     // end i closed
  std::optional<SysTime> read_deadline[2], write_deadline[2];
  std::mutex write_mu[2];  // serialises the writers of each end
  std::vector<uint8_t> slot[2];  // the copy a non-blocking write of end i offers
  std::shared_ptr<WatchNotifier> watcher[2];

  // Under mu: wakes the blocked calls of both ends and their watchers.
  void WakeLocked() {
    for (auto& c : cv) c.notify_all();
    for (auto& w : watcher) {
      if (w) w->Fire();
    }
  }
  // Under mu: dir[i] changed; wakes the calls waiting on it and the watcher of end tell.
  void WakeDirLocked(int i, int tell) {
    cv[i].notify_all();
    if (watcher[tell]) watcher[tell]->Fire();
  }
};

class PipeConn : public Conn, private Pollable {
 public:
  PipeConn(std::shared_ptr<PipeCore> core, int end) : core_(std::move(core)), end_(end) {}
  ~PipeConn() override { (void)Close(); }

  Pollable* AsPollable() override { return this; }

  Result<size_t> Read(std::span<uint8_t> buf) override { return ReadSome(buf, true); }

  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard wlock(core_->write_mu[end_]);
    std::unique_lock lock(core_->mu);
    Direction& d = core_->dir[end_];
    // A copy that a non-blocking write left is read first.
    while (d.offering) {
      if (core_->closed[end_]) return OpErr("write", ErrClosed);
      if (core_->closed[1 - end_]) return OpErr("write", ErrClosedPipe);
      if (Expired(core_->write_deadline[end_])) return OpErr("write", NewTimeoutError());
      Wait(lock, core_->write_deadline[end_], end_);
    }
    d.data = data.data();
    d.len = data.size();
    d.offering = true;
    core_->cv[end_].notify_all();
    if (std::shared_ptr<WatchNotifier> reader = core_->watcher[1 - end_]) {
      // Told with no lock held, a watcher may take the bytes on this task (the relay pool does
      // for a few), sparing a hand-over to another thread and back for each write.
      lock.unlock();
      FireUnlocked(*reader);
      lock.lock();
    }
    Error err;
    for (;;) {
      // Bytes the reader has taken all of count as written, even when an end closed since.
      if (d.len == 0) break;
      if (core_->closed[end_]) {
        err = OpErr("write", ErrClosed);
        break;
      }
      if (core_->closed[1 - end_]) {
        err = OpErr("write", ErrClosedPipe);
        break;
      }
      if (Expired(core_->write_deadline[end_])) {
        err = OpErr("write", NewTimeoutError());
        break;
      }
      Wait(lock, core_->write_deadline[end_], end_);
    }
    d = Direction{};
    // Room for the next write of this end.
    core_->WakeDirLocked(end_, end_);
    return err;
  }

  Error Close() override {
    std::lock_guard lock(core_->mu);
    core_->closed[end_] = true;
    core_->WakeLocked();
    return {};
  }

  const Addr& LocalAddr() const override { return addr_; }
  const Addr& RemoteAddr() const override { return addr_; }

  Error SetReadDeadline(Time t) override { return SetDeadlineField(core_->read_deadline[end_], t); }
  Error SetWriteDeadline(Time t) override { return SetDeadlineField(core_->write_deadline[end_], t); }

 private:
  Result<size_t> ReadSome(std::span<uint8_t> buf, bool wait) {
    std::unique_lock lock(core_->mu);
    Direction& d = core_->dir[1 - end_];
    for (;;) {
      if (core_->closed[end_]) return std::unexpected(OpErr("read", ErrClosed));
      if (d.offering && d.len > 0) break;
      if (core_->closed[1 - end_]) return std::unexpected(Error(ErrEOF));
      if (Expired(core_->read_deadline[end_])) return std::unexpected(OpErr("read", NewTimeoutError()));
      if (!wait) return std::unexpected(Error(ErrWouldBlock));
      Wait(lock, core_->read_deadline[end_], 1 - end_);
    }
    if (buf.empty()) return 0;
    size_t n = std::min(buf.size(), d.len);
    std::memcpy(buf.data(), d.data, n);
    d.data += n;
    d.len -= n;
    if (d.owned && d.len == 0) d = Direction{};
    // The writer's side: a waiting write may end, a non-blocking one may go on.
    core_->WakeDirLocked(1 - end_, 1 - end_);
    return n;
  }

  Result<size_t> TryRead(std::span<uint8_t> buf) override { return ReadSome(buf, false); }

  // Hands over a copy of up to kPipeSlot bytes when no other write is offering; the bytes count
  // as written, as those in a socket's buffer do.
  Result<size_t> TryWrite(std::span<const uint8_t> data) override {
    std::unique_lock wlock(core_->write_mu[end_], std::try_to_lock);
    if (!wlock.owns_lock()) return std::unexpected(Error(ErrWouldBlock));
    std::lock_guard lock(core_->mu);
    if (core_->closed[end_]) return std::unexpected(OpErr("write", ErrClosed));
    if (core_->closed[1 - end_]) return std::unexpected(OpErr("write", ErrClosedPipe));
    if (Expired(core_->write_deadline[end_])) return std::unexpected(OpErr("write", NewTimeoutError()));
    if (data.empty()) return 0;
    Direction& d = core_->dir[end_];
    if (d.offering) return std::unexpected(Error(ErrWouldBlock));
    size_t n = std::min(data.size(), kPipeSlot);
    std::vector<uint8_t>& slot = core_->slot[end_];
    slot.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    d = Direction{.data = slot.data(), .len = n, .offering = true, .owned = true};
    core_->WakeDirLocked(end_, 1 - end_);
    return n;
  }

  bool Watch(std::function<void()> notify) override {
    std::lock_guard lock(core_->mu);
    core_->watcher[end_] = std::make_shared<WatchNotifier>(std::move(notify));
    ArmDeadlineTimersLocked();
    return true;
  }

  void Unwatch() override {
    std::shared_ptr<WatchNotifier> w;
    {
      std::lock_guard lock(core_->mu);
      w = std::move(core_->watcher[end_]);
    }
    if (w) w->Off();
  }

  // Under mu: a watcher hears when this end's deadlines pass (a late or repeated call only makes
  // it look again).
  void ArmDeadlineTimersLocked() {
    const auto& w = core_->watcher[end_];
    if (!w) return;
    for (const auto& dl : {core_->read_deadline[end_], core_->write_deadline[end_]}) {
      if (!dl || Expired(dl)) continue;
      (void)detail::ScheduleTimer(detail::SteadyAfter(*dl - std::chrono::system_clock::now()),
                                  [weak = std::weak_ptr<WatchNotifier>(w)] {
                                    if (auto n = weak.lock()) n->Fire();
                                  });
    }
  }

  Error OpErr(const char* op, Error err) const {
    return MakeError<OpError>(op, "pipe", "", "", std::move(err));
  }
  static bool Expired(const std::optional<SysTime>& deadline) {
    return deadline && std::chrono::system_clock::now() >= *deadline;
  }
  // Waits for a change to dir[i] (or a close, or a new deadline).
  void Wait(std::unique_lock<std::mutex>& lock, const std::optional<SysTime>& deadline, int i) {
    if (deadline) {
      core_->cv[i].wait_until(lock, *deadline);
    } else {
      core_->cv[i].wait(lock);
    }
  }
  Error SetDeadlineField(std::optional<SysTime>& field, Time t) {
    std::lock_guard lock(core_->mu);
    if (core_->closed[end_]) return OpErr("set deadline", ErrClosed);
    field = ToSys(t);
    ArmDeadlineTimersLocked();
    core_->WakeLocked();
    return {};
  }

  std::shared_ptr<PipeCore> core_;
  int end_;
  PipeAddr addr_;
};

}  // namespace

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe() {
  auto core = std::make_shared<PipeCore>();
  return {std::make_shared<PipeConn>(core, 0), std::make_shared<PipeConn>(core, 1)};
}

namespace {

class NamedAddr : public Addr {
 public:
  NamedAddr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return text_; }

 private:
  std::string network_, text_;
};

}  // namespace

struct InternalListener::State {
  explicit State(InternalListenerOptions o)
      : options(std::move(o)), addr(options.network, options.address) {}

  bool Full() const { return options.capacity > 0 && queue.size() >= options.capacity; }
  Error AcceptClosed() const {
    if (options.accept_closed_text.empty())
      return MakeError<OpError>("accept", "pipe", "", "", ErrClosed);
    return MakeError<WrapError>(options.accept_closed_text, std::vector<Error>{ErrClosed});
  }
  Error PutClosed() const {
    if (options.put_closed_text.empty()) return ErrClosed;
    return MakeError<WrapError>(options.put_closed_text, std::vector<Error>{ErrClosed});
  }

  const InternalListenerOptions options;
  const NamedAddr addr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Conn>> queue;
  bool closed = false;
};

InternalListener::InternalListener() : InternalListener(InternalListenerOptions{}) {}
InternalListener::InternalListener(InternalListenerOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}
InternalListener::~InternalListener() { (void)Close(); }

Error InternalListener::PutConn(std::shared_ptr<Conn> c) {
  std::unique_lock lock(state_->mu);
  if (state_->options.when_full == InternalListenerOptions::WhenFull::kBlock) {
    state_->cv.wait(lock, [&] { return state_->closed || !state_->Full(); });
  }
  if (state_->closed) return state_->PutClosed();
  if (state_->Full()) {
    lock.unlock();
    (void)c->Close();
    return {};
  }
  state_->queue.push_back(std::move(c));
  state_->cv.notify_all();
  return {};
}

Result<std::shared_ptr<Conn>> InternalListener::Accept() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed || !state_->queue.empty(); });
  if (state_->queue.empty()) return std::unexpected(state_->AcceptClosed());
  std::shared_ptr<Conn> c = std::move(state_->queue.front());
  state_->queue.pop_front();
  state_->cv.notify_all();
  return c;
}

Error InternalListener::Close() {
  std::deque<std::shared_ptr<Conn>> pending;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {};
    state_->closed = true;
    if (!state_->options.drain_after_close) pending.swap(state_->queue);
    state_->cv.notify_all();
  }
  for (auto& c : pending) (void)c->Close();
  return {};
}

const Addr& InternalListener::Addr() const { return state_->addr; }

}  // namespace base::net
