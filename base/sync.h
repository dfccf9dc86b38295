// Tasks, channels, Select and locks.
//
//   base::Chan<int> ch(4);                       // capacity 0 (rendezvous) .. N
//   base::Go("worker", [ch] { ch.Send(1); ch.Close(); });
//   std::optional<int> v;
//   switch (base::Select(base::OnRecv(ch, &v), ctx.Done(), base::After(base::kSecond))) {
//     case 0: ...   // v holds the value, or nothing when ch was closed and drained
//     case 1: ...   // ctx ended
//     case 2: ...   // time-out
//   }
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base {

// What a receive reports once the channel is closed and drained, and a send on a closed
// channel.
inline constexpr Kind ErrChanClosed{"channel closed"};

// Starts fn on a new detached thread with a small stack, named name (the first 15 bytes).
// Running out of threads ends the process, as it would in any runtime. When fn returns, the
// thread's OpenSSL state is freed.
void Go(std::string_view name, std::function<void()> fn);
// Go for callers that can live without the task: a thread that cannot be started (the process
// is out of threads or memory) is an error, "cannot start task NAME: REASON", and fn is dropped.
Error TryGo(std::string_view name, std::function<void()> fn);
// Runs fn on an idle thread of the process's elastic pool (the one behind Blocking), or on a new
// one when none is idle; the pool keeps at most 8 threads waiting for work, each for 30 s at
// most. For tasks started often and short-lived, one per request say, where starting a thread
// costs more than the task (and on a busy machine a new thread waits for its first turn behind
// the runnable ones, while an idle one wakes at once).
void GoPooled(std::move_only_function<void()> fn);
// GoPooled for a task that has a name of its own, which the thread takes while fn runs.
void GoPooled(std::string_view name, std::move_only_function<void()> fn);
// GoPooled for callers that can live without the task, as TryGo: a thread that cannot be started
// is an error and fn is dropped. The thread is named name while fn runs; unlike Go's, it keeps
// its OpenSSL state between jobs.
Error TryGoPooled(std::string_view name, std::move_only_function<void()> fn);

enum class SendStatus { kSent, kFull, kClosed };

// A channel of T values with capacity 0 (each send meets a receive) to N. Copies of a Chan
// share one channel.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Blocks until the value is taken (or buffered); false when the channel is closed.
  bool Send(T v) const {
    bool ok = false;
    SendCase c{*this, std::move(v), &ok};
    detail::CaseDesc d[1] = {c.Desc()};
    detail::SelectImpl(d, true);
    return ok;
  }
  // Like Send; ErrChanClosed when closed, ctx.Err() when ctx ends first.
  Error Send(const Context& ctx, T v) const {
    bool ok = false;
    SendCase c{*this, std::move(v), &ok};
    detail::CaseDesc d[2] = {c.Desc(), ctx.Done().Desc()};
    // ok is set by the select, so it is read only after it (argument order is unspecified).
    int fired = detail::SelectImpl(d, true);
    return finishSend(fired, ok, ctx);
  }
  // Never blocks.
  SendStatus TrySend(T v) const {
    bool ok = false;
    SendCase c{*this, std::move(v), &ok};
    detail::CaseDesc d[1] = {c.Desc()};
    if (detail::SelectImpl(d, false) < 0) return SendStatus::kFull;
    return ok ? SendStatus::kSent : SendStatus::kClosed;
  }

  // Blocks for a value; nothing once the channel is closed and drained.
  std::optional<T> Recv() const {
    std::optional<T> out;
    detail::CaseDesc d[1] = {RecvCase{*this, &out, nullptr}.Desc()};
    detail::SelectImpl(d, true);
    return out;
  }
  // A value; ErrChanClosed once closed and drained; ctx.Err() when ctx ends first.
  Result<T> Recv(const Context& ctx) const {
    std::optional<T> out;
    detail::CaseDesc d[2] = {RecvCase{*this, &out, nullptr}.Desc(), ctx.Done().Desc()};
    if (detail::SelectImpl(d, true) == 1) return std::unexpected(ctx.Err());
    if (!out) return std::unexpected(Error(ErrChanClosed));
    return std::move(*out);
  }
  // A value; ErrChanClosed once closed and drained; ErrDeadlineExceeded after timeout.
  Result<T> RecvTimeout(Duration timeout) const {
    std::optional<T> out;
    auto timer = detail::TimerEvent::Start(detail::SteadyAfter(timeout.Chrono()));
    detail::CaseDesc d[2] = {RecvCase{*this, &out, nullptr}.Desc(), {}};
    d[1].op = detail::CaseDesc::Op::kEvent;
    d[1].event = &timer->event();
    d[1].keep = timer;
    if (detail::SelectImpl(d, true) == 1) return std::unexpected(Error(ErrDeadlineExceeded));
    if (!out) return std::unexpected(Error(ErrChanClosed));
    return std::move(*out);
  }
  // A value if one is ready now; nothing when none is or the channel is closed and drained.
  std::optional<T> TryRecv() const {
    std::optional<T> out;
    detail::CaseDesc d[1] = {RecvCase{*this, &out, nullptr}.Desc()};
    detail::SelectImpl(d, false);
    return out;
  }

  // Closes the channel: later sends fail, blocked senders fail, receivers drain the buffer
  // and then see the end. Closing twice does nothing.
  void Close() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->CloseLocked();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->buf.size();
  }
  size_t Cap() const { return s_->cap; }

  bool SameAs(const Chan& o) const { return s_ == o.s_; }

  // Select cases; see OnRecv and OnSend.
  struct RecvCase {
    const Chan& ch;
    std::optional<T>* out;
    bool* ok;
    detail::CaseDesc Desc() const {
      detail::CaseDesc d;
      d.op = detail::CaseDesc::Op::kRecv;
      d.chan = ch.s_.get();
      d.keep = ch.s_;
      d.elem = out;
      d.ok = ok;
      return d;
    }
  };
  struct SendCase {
    const Chan& ch;
    mutable T value;
    bool* ok;
    detail::CaseDesc Desc() const {
      detail::CaseDesc d;
      d.op = detail::CaseDesc::Op::kSend;
      d.chan = ch.s_.get();
      d.keep = ch.s_;
      d.elem = &value;
      d.ok = ok;
      return d;
    }
  };

 private:
  struct State : detail::ChanCore {
    explicit State(size_t c) : cap(c) {}
    size_t cap;
    std::deque<T> buf;

    bool TryRecvLocked(void* elem, bool* ok) override {
      auto* out = static_cast<std::optional<T>*>(elem);
      if (!buf.empty()) {
        out->emplace(std::move(buf.front()));
        buf.pop_front();
        // A parked sender may now move its value into the buffer.
        if (detail::Sudog* s = PopClaimable(sendq)) {
          buf.push_back(std::move(*static_cast<T*>(s->elem)));
          s->ok = true;
          s->waiter->Wake();
        }
        *ok = true;
        return true;
      }
      if (detail::Sudog* s = PopClaimable(sendq)) {
        out->emplace(std::move(*static_cast<T*>(s->elem)));
        s->ok = true;
        s->waiter->Wake();
        *ok = true;
        return true;
      }
      if (closed) {
        out->reset();
        *ok = false;
        return true;
      }
      return false;
    }
    bool TrySendLocked(void* elem, bool* ok) override {
      if (closed) {
        *ok = false;
        return true;
      }
      T* v = static_cast<T*>(elem);
      if (detail::Sudog* r = PopClaimable(recvq)) {
        static_cast<std::optional<T>*>(r->elem)->emplace(std::move(*v));
        r->ok = true;
        r->waiter->Wake();
        *ok = true;
        return true;
      }
      if (buf.size() < cap) {
        buf.push_back(std::move(*v));
        *ok = true;
        return true;
      }
      return false;
    }
    void ResetRecvElem(void* elem) override { static_cast<std::optional<T>*>(elem)->reset(); }
  };

  Error finishSend(int fired, bool ok, const Context& ctx) const {
    if (fired == 1) return ctx.Err();
    return ok ? Error() : Error(ErrChanClosed);
  }

  std::shared_ptr<State> s_;
};

// A Select case receiving from ch into *out (nothing when ch is closed and drained).
template <class T>
typename Chan<T>::RecvCase OnRecv(const Chan<T>& ch, std::optional<T>* out) {
  return {ch, out, nullptr};
}
// A Select case sending value on ch; *sent (if given) tells whether it was delivered (false:
// the channel was closed).
template <class T, class V>
typename Chan<T>::SendCase OnSend(const Chan<T>& ch, V&& value, bool* sent = nullptr) {
  return {ch, T(std::forward<V>(value)), sent};
}

// A timer whose Select case becomes ready once its deadline passes.
class Timer {
 public:
  explicit Timer(Duration d);
  explicit Timer(SteadyTime at);
  // Prevents the timer from firing; false when it had fired (or was stopped) already.
  bool Stop();
  // Re-arms the timer for d from now.
  void Reset(Duration d);
  bool Fired() const;
  detail::CaseDesc Desc() const;

 private:
  std::shared_ptr<detail::TimerEvent> ev_;
};

// A Select case ready once d has passed (from the moment After is called).
Timer After(Duration d);
// A Select case ready at t.
Timer AtTime(SteadyTime t);

namespace detail {
template <class C>
CaseDesc ToCaseDesc(const C& c) {
  return c.Desc();
}
}  // namespace detail

// Waits until one case can complete, completes it and returns its index (0-based, in
// argument order). When several are ready one is chosen at random. Cases: OnRecv, OnSend,
// a Context's Done(), Timer / After / AtTime.
template <class... Cases>
int Select(const Cases&... cases) {
  detail::CaseDesc d[] = {detail::ToCaseDesc(cases)...};
  return detail::SelectImpl(d, true);
}
// Like Select, but returns -1 at once when no case can complete now.
template <class... Cases>
int TrySelect(const Cases&... cases) {
  detail::CaseDesc d[] = {detail::ToCaseDesc(cases)...};
  return detail::SelectImpl(d, false);
}

// A reader/writer lock that prefers writers (a waiting Lock keeps new readers out) and may
// be released by a thread other than the one that took it. Also meets the standard
// SharedMutex requirements (std::unique_lock, std::shared_lock).
class RWMutex {
 public:
  void Lock();
  // Waits for the write lock until it is free or ctx ends; after giving up (ctx's error) it holds
  // nothing and blocks no reader.
  Error LockContext(const Context& ctx);
  bool TryLock();
  void Unlock();
  void RLock();
  bool TryRLock();
  void RUnlock();

  void lock() { Lock(); }
  bool try_lock() { return TryLock(); }
  void unlock() { Unlock(); }
  void lock_shared() { RLock(); }
  bool try_lock_shared() { return TryRLock(); }
  void unlock_shared() { RUnlock(); }

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// Runs a function once; concurrent callers wait until that run has finished.
class Once {
 public:
  void Do(const std::function<void()>& fn);
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> done_{false};
};

// Waits for a set of tasks to finish.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();
  // Waits until the count is zero or ctx ends (then ctx.Err()).
  Error Wait(const Context& ctx);
  // Add(1), then runs fn on a new task that calls Done when fn returns, after destroying fn
  // and freeing the thread's OpenSSL state: once Wait returns, the tasks hold nothing. So fn
  // must not hold the last reference to whatever owns this WaitGroup.
  void Go(std::string_view name, std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::shared_ptr<detail::Event> zero_;
};

}  // namespace base
