#include "base/net/conn.h"

#include <cerrno>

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

}  // namespace base::net
