#include "base/net/conn.h"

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
  if (deferred == nullptr || *deferred) return false;
  *deferred = std::move(fn);
  return true;
}

}  // namespace base::net
