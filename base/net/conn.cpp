/*
 * Helpers shared by connection types: time-out errors, combined deadlines, readiness polling, and
 * running a watcher's follow-up work outside its notifier's lock. FireUnlocked opens a per-thread
 * slot while the notify runs. DeferToFiringTask, called from that notify, fills the slot, and the
 * work runs after Fire has returned.
 */
#include "base/net/conn.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/net/watch.h"

namespace base::net {

bool TimeoutError::IsKind(const Kind& kind) const {
  return &kind == &ErrTimeout || &kind == &ErrDeadlineExceeded;
}

Error NewTimeoutError() {
  static const Error kTimeout = MakeError<TimeoutError>();
  return kTimeout;
}

bool IsTimeout(const Error& err) {
  return Is(err, ErrTimeout) || Is(err, ErrDeadlineExceeded) || ErrnoOf(err) == ETIMEDOUT;
}

std::string OpError::Message() const {
  std::string s = op_;
  if (!net_.empty()) s += " " + net_;
  if (!source_.empty()) s += " " + source_ + "->" + addr_;
  else if (!addr_.empty()) s += " " + addr_;
  return s + ": " + err_.Message();
}

Error Conn::SetDeadline(Time t) {
  // A failure here leaves the write deadline untouched.
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

Error PacketConn::SetDeadline(Time t) {
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}

namespace {
// Where the notify run by FireUnlocked on this thread puts its deferred work, while it runs.
thread_local std::function<void()>* deferred = nullptr;
}  // namespace

void FireUnlocked(WatchNotifier& w) {
  std::function<void()> after;
  auto* outer = std::exchange(deferred, &after);
  w.Fire();
  deferred = outer;
  if (after) {
    // Work of its own runs with no slot: a watcher it wakes is told the ordinary way.
    deferred = nullptr;
    after();
    deferred = outer;
  }
}

bool DeferToFiringTask(std::function<void()> fn) {
  // False means fn was neither run nor stored: this thread has no open slot, or the slot already
  // holds a task.
  if (deferred == nullptr || *deferred) return false;
  *deferred = std::move(fn);
  return true;
}

bool PollReadable(int fd, Duration d) {
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // Rounds up to whole milliseconds, so 1 ns waits 1 ms instead of not at all. Negative durations
  // become 0, since poll takes a negative timeout as endless.
  const auto ms = std::max<int64_t>(0, (d.Nanoseconds() + 999999) / 1000000);
  return ::poll(&p, 1, static_cast<int>(ms)) > 0;
}

bool WaitReadable(Conn& c, Duration d) {
  if (auto* a = dynamic_cast<ReadAwaiter*>(&c)) return a->WaitReadable(d);
  const Pollable* p = c.AsPollable();
  return p != nullptr && PollReadable(p->PollFD(), d);
}

}  // namespace base::net
