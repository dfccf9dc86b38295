// The machinery behind blocking waits: a parked waiter, one-shot events and the channel
// core that Select works on. Other modules use base/context.h and base/sync.h instead.
//
// Lock order: channel mutexes (by address) -> Event mutex -> Waiter mutex. Nothing that holds
// a Waiter or Event mutex takes a channel mutex, and no callback runs under any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {

// now + d on the steady clock, saturating instead of overflowing for "forever" durations.
inline SteadyTime SteadyAfter(std::chrono::nanoseconds d) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (d.count() > 0 && now > SteadyTime::max() - d) return SteadyTime::max();
  return now + d;
}

// One blocked Select. Exactly one case claims it; the claimer fills in the case's result
// and then wakes the owner.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> fired{-1};
  bool woken = false;

  bool Claim(int index) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    woken = true;
    cv.notify_one();
  }
  void Park() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return woken; });
  }
};

// A waiter's entry in a channel queue or an event's list. It lives on the waiting thread's
// stack; sources touch it only under their own mutex, and the owner removes it under that
// mutex before returning.
struct Sudog {
  Waiter* waiter = nullptr;
  int index = -1;
  void* elem = nullptr;  // receive: std::optional<T>*; send: T*
  bool ok = false;       // receive: a value came (false: closed); send: delivered
};

// A one-shot broadcast: once fired it stays fired and wakes every registered waiter.
class Event {
 public:
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Fires the event; false when it had fired already.
  bool Fire();
  // Registers s; when the event has fired already, claims s's waiter for s's case instead
  // and returns false.
  bool Register(Sudog* s);
  void Unregister(Sudog* s);

 private:
  std::mutex mu_;
  std::atomic<bool> fired_{false};
  std::vector<Sudog*> waiters_;
};

// The type-independent half of a channel.
class ChanCore {
 public:
  virtual ~ChanCore() = default;

  // Under mu: completes a receive into elem when one can complete now (a value, or closed and
  // drained: *ok false) and returns true; false when it would block.
  virtual bool TryRecvLocked(void* elem, bool* ok) = 0;
  // Under mu: completes a send from elem (delivered: *ok true; closed: *ok false) and
  // returns true; false when it would block.
  virtual bool TrySendLocked(void* elem, bool* ok) = 0;
  // Under mu: marks the channel closed and releases every parked sender and receiver.
  void CloseLocked();
  virtual void ResetRecvElem(void* elem) = 0;

  // Claims and pops the first parked sudog whose waiter is still unclaimed.
  static Sudog* PopClaimable(std::deque<Sudog*>& q);

  std::mutex mu;
  bool closed = false;
  std::deque<Sudog*> recvq;
  std::deque<Sudog*> sendq;
};

// One case of a Select, as the public case types describe it.
struct CaseDesc {
  enum class Op { kNever, kRecv, kSend, kEvent };
  Op op = Op::kNever;
  ChanCore* chan = nullptr;
  void* elem = nullptr;
  bool* ok = nullptr;  // where a channel case reports its outcome (may be null)
  Event* event = nullptr;
  std::shared_ptr<void> keep;  // keeps the source alive while the Select runs
};

// Runs a select over cases. Returns the index of the case that completed, or -1 when none
// could complete at once and block is false.
int SelectImpl(std::span<CaseDesc> cases, bool block);

// The shared timer thread: runs fn at (or soon after) `at`. Callbacks run on that one
// thread and must be short.
struct TimerHandle {
  SteadyTime at{};
  uint64_t id = 0;
  explicit operator bool() const { return id != 0; }
};
TimerHandle ScheduleTimer(SteadyTime at, std::function<void()> fn);
// Removes a pending timer; false when it already ran (or is running) or was removed.
bool CancelTimer(const TimerHandle& h);

// An event fired by the timer thread at a deadline; cancelled when destroyed.
class TimerEvent {
 public:
  static std::shared_ptr<TimerEvent> Start(SteadyTime at);
  ~TimerEvent();
  Event& event() { return event_; }
  bool Stop();

 private:
  Event event_;
  std::mutex mu_;
  TimerHandle handle_;
};

}  // namespace detail
}  // namespace base
