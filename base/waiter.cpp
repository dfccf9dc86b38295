/*
 * Implements a select over channels and one-shot events, and runs timers on a background thread.
 * SelectImpl first polls its cases, then queues one Sudog per channel or event case, parks, and
 * leaves the queues once woken. A source calls Wake only after Claim succeeds for a sudog's index,
 * so a waiter queued in several places completes one case. Locks are taken in the order channels,
 * then event. TimerEvent joins the two halves: its timer callback fires an Event that a select can
 * wait on.
 */
#include "base/waiter.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>
#include <utility>

namespace base::detail {

// Returns true only for the call that fires. The flag and the list change under one lock, so a
// concurrent Register either sees the flag or has its sudog in the list; no wake-up is lost.
bool Event::Fire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) return false;
  fired_.store(true, std::memory_order_release);
  for (Sudog* s : waiters_) {
    if (s->waiter->Claim(s->index)) s->waiter->Wake();
  }
  waiters_.clear();
  return true;
}

bool Event::Register(Sudog* s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fired_.load(std::memory_order_relaxed)) {
    // The event fired before the sudog could be queued, so the caller claims and wakes itself; its
    // later Park then has a wake-up to find.
    if (s->waiter->Claim(s->index)) s->waiter->Wake();
    return false;
  }
  waiters_.push_back(s);
  return true;
}

void Event::Unregister(Sudog* s) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(waiters_, s);
}

// Needs the channel's lock. Sudogs whose waiter was already claimed by another case are dropped on
// the way; their owner's later erase simply finds nothing.
Sudog* ChanCore::PopClaimable(std::deque<Sudog*>& q) {
  while (!q.empty()) {
    Sudog* s = q.front();
    q.pop_front();
    if (s->waiter->Claim(s->index)) return s;
  }
  return nullptr;
}

void ChanCore::CloseLocked() {
  if (closed) return;
  closed = true;
  while (Sudog* r = PopClaimable(recvq)) {
    // The element and ok are written before Wake, because the receiver may read them as soon as it
    // runs.
    ResetRecvElem(r->elem);
    r->ok = false;
    r->waiter->Wake();
  }
  while (Sudog* s = PopClaimable(sendq)) {
    s->ok = false;
    s->waiter->Wake();
  }
}

namespace {

uint32_t RandomBelow(uint32_t n) {
  // One generator per thread needs no lock. n must not be zero.
  thread_local std::minstd_rand rng(static_cast<uint32_t>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
  return static_cast<uint32_t>(rng() % n);
}

// The distinct channels of a select, locked in address order.
class ChanLocks {
 public:
  explicit ChanLocks(std::span<CaseDesc> cases) {
    for (const CaseDesc& c : cases) {
      if (c.op == CaseDesc::Op::kRecv || c.op == CaseDesc::Op::kSend) chans_.push_back(c.chan);
    }
    // A common order keeps two selects that name the same channels in opposite order from
    // deadlocking. Duplicates go because a thread must not lock a channel it already holds.
    std::sort(chans_.begin(), chans_.end());
    chans_.erase(std::unique(chans_.begin(), chans_.end()), chans_.end());
  }
  void Lock() {
    for (ChanCore* c : chans_) c->mu.lock();
  }
  void Unlock() {
    for (auto it = chans_.rbegin(); it != chans_.rend(); ++it) (*it)->mu.unlock();
  }

 private:
  std::vector<ChanCore*> chans_;
};

}  // namespace

int SelectImpl(std::span<CaseDesc> cases, bool block) {
  const size_t n = cases.size();
  ChanLocks locks(cases);
  locks.Lock();

  // Pass 1: complete a case that is ready now, polling from a random start for fairness.
  const size_t start = n > 1 ? RandomBelow(static_cast<uint32_t>(n)) : 0;
  for (size_t k = 0; k < n; ++k) {
    // With three cases and start 2, the order is 2, 0, 1.
    const size_t i = (start + k) % n;
    CaseDesc& c = cases[i];
    bool ok = false;
    bool done = false;
    switch (c.op) {
      case CaseDesc::Op::kNever:
        break;
      case CaseDesc::Op::kRecv:
        done = c.chan->TryRecvLocked(c.elem, &ok);
        break;
      case CaseDesc::Op::kSend:
        done = c.chan->TrySendLocked(c.elem, &ok);
        break;
      case CaseDesc::Op::kEvent:
        done = c.event->Fired();
        break;
    }
    if (done) {
      locks.Unlock();
      if (c.ok != nullptr) *c.ok = ok;
      return static_cast<int>(i);
    }
  }
  if (!block) {
    locks.Unlock();
    return -1;
  }

  // Pass 2: park on every case. No channel can change while we hold their locks, but an
  // event may fire (and claim us) at any time.
  Waiter w;
  // Sized once and never grown, since the queues hold pointers to its elements.
  std::vector<Sudog> sudogs(n);
  size_t registered_events = 0;
  for (size_t i = 0; i < n; ++i) {
    CaseDesc& c = cases[i];
    Sudog& s = sudogs[i];
    s.waiter = &w;
    s.index = static_cast<int>(i);
    s.elem = c.elem;
    if (c.op == CaseDesc::Op::kRecv) {
      c.chan->recvq.push_back(&s);
    } else if (c.op == CaseDesc::Op::kSend) {
      c.chan->sendq.push_back(&s);
    }
  }
  for (size_t i = 0; i < n; ++i) {
    CaseDesc& c = cases[i];
    if (c.op != CaseDesc::Op::kEvent) continue;
    // Counts the failing case too; Unregister does nothing for a sudog that is not in the list.
    // After a failed Register the waiter is already claimed, so further events need not be joined.
    registered_events = i + 1;
    if (!c.event->Register(&sudogs[i])) break;
  }
  locks.Unlock();

  w.Park();

  // Pass 3: leave every queue. Sources touch our sudogs only under their own locks, so once
  // this is done nothing refers to them any more.
  locks.Lock();
  for (size_t i = 0; i < n; ++i) {
    CaseDesc& c = cases[i];
    Sudog* s = &sudogs[i];
    if (c.op == CaseDesc::Op::kRecv) {
      std::erase(c.chan->recvq, s);
    } else if (c.op == CaseDesc::Op::kSend) {
      std::erase(c.chan->sendq, s);
    }
  }
  locks.Unlock();
  // Runs without the channel locks. Unregister waits for the event's mutex, so a Fire in progress
  // is done with the sudog before the vector is destroyed.
  for (size_t i = 0; i < registered_events; ++i) {
    if (cases[i].op == CaseDesc::Op::kEvent) cases[i].event->Unregister(&sudogs[i]);
  }

  const int fired = w.fired.load(std::memory_order_acquire);
  CaseDesc& c = cases[static_cast<size_t>(fired)];
  if (c.ok != nullptr) *c.ok = sudogs[static_cast<size_t>(fired)].ok;
  return fired;
}

// The timer thread.
namespace {

class TimerQueue {
 public:
  TimerQueue() {
    // Started in the constructor body, when all members are already built.
    std::thread([this] { Run(); }).detach();
  }

  TimerHandle Add(SteadyTime at, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    TimerHandle h{at, ++next_id_};
    // Worked out before the insert. Only a new earliest deadline needs to wake the thread, as its
    // current wait would otherwise run too long. The id in the key keeps timers with equal
    // deadlines apart, in the order added.
    bool earliest = timers_.empty() || at < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(at, h.id), std::move(fn));
    if (earliest) cv_.notify_one();
    return h;
  }

  bool Remove(const TimerHandle& h) {
    std::lock_guard<std::mutex> lock(mu_);
    // False also when Run has already taken the callback out, in which case it may still be about
    // to run.
    return timers_.erase(std::make_pair(h.at, h.id)) > 0;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      SteadyTime next = timers_.begin()->first.first;
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now < next) {
        // Far-off deadlines are approached in steps so the wait never overflows.
        cv_.wait_until(lock, next - now > std::chrono::hours(24) ? now + std::chrono::hours(24) : next);
        continue;
      }
      std::vector<std::function<void()>> due;
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        due.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      // Callbacks run and are destroyed without the lock, so they may add or cancel timers
      // themselves. They share this one thread, so a slow callback delays the rest.
      lock.unlock();
      for (auto& fn : due) fn();
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 0;
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers_;
};

TimerQueue& Timers() {
  // Never destroyed: the thread outlives static destruction.
  static TimerQueue* q = new TimerQueue();
  return *q;
}

}  // namespace

TimerHandle ScheduleTimer(SteadyTime at, std::function<void()> fn) {
  return Timers().Add(at, std::move(fn));
}

bool CancelTimer(const TimerHandle& h) {
  if (!h) return false;
  return Timers().Remove(h);
}

std::shared_ptr<TimerEvent> TimerEvent::Start(SteadyTime at) {
  auto t = std::make_shared<TimerEvent>();
  if (at <= std::chrono::steady_clock::now()) {
    t->event_.Fire();
    return t;
  }
  // A weak pointer lets the last owner destroy the TimerEvent, and so cancel the timer, before the
  // deadline.
  std::weak_ptr<TimerEvent> weak = t;
  TimerHandle h = ScheduleTimer(at, [weak] {
    if (auto t = weak.lock()) t->event_.Fire();
  });
  std::lock_guard<std::mutex> lock(t->mu_);
  // The callback may already have run by now; a later Stop then finds no timer to remove and
  // returns false.
  t->handle_ = h;
  return t;
}

TimerEvent::~TimerEvent() { Stop(); }

bool TimerEvent::Stop() {
  TimerHandle h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the handle out under mu_ gives it to one caller only. The lock is released before
    // CancelTimer, so mu_ is not held while waiting for the queue's lock.
    h = std::exchange(handle_, TimerHandle{});
  }
  return CancelTimer(h);
}

}  // namespace base::detail
