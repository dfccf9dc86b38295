// Internal: a non-blocking socket descriptor whose blocking operations wait in ppoll() together
// with a wake-up eventfd per direction, so that Close and deadline changes interrupt them.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "base/waiter.h"

namespace base::net::internal {

class SocketFD {
 public:
  // Takes ownership of fd (made non-blocking here). Fails only when the wake-up descriptors
  // cannot be made.
  static Result<std::unique_ptr<SocketFD>> New(int fd);
  ~SocketFD();
  SocketFD(const SocketFD&) = delete;
  SocketFD& operator=(const SocketFD&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }

  // Raw errors (ErrClosed, the time-out error, an errno); the owner wraps them in an OpError.
  Result<size_t> Read(std::span<uint8_t> buf);
  Error Write(std::span<const uint8_t> data);
  // Write of the parts' concatenation, with as few system calls as the socket allows.
  Error WriteGathered(std::span<const std::span<const uint8_t>> parts);
  Result<size_t> RecvFrom(std::span<uint8_t> buf, sockaddr_storage* from, socklen_t* from_len);
  Error SendTo(std::span<const uint8_t> data, const sockaddr* to, socklen_t to_len);
  Result<int> Accept(sockaddr_storage* from, socklen_t* from_len);
  // Connects, waiting until the write deadline; Interrupt() ends the wait with ErrTimeout.
  Error Connect(const sockaddr* to, socklen_t to_len);

  // One attempt without waiting: ErrWouldBlock where Read or Write would wait.
  Result<size_t> TryRead(std::span<uint8_t> buf);
  Result<size_t> TryWrite(std::span<const uint8_t> data);
  // Holds the descriptor open until Unwatch and calls notify on Close, on every deadline change
  // and when a deadline passes (readiness itself comes from polling fd()). False once closed.
  bool Watch(std::function<void()> notify);
  void Unwatch();

  Error SetReadDeadline(Time t);
  Error SetWriteDeadline(Time t);
  Error Shutdown(int how);
  // Idempotent. Wakes every waiter; the descriptor is closed when the last operation leaves.
  Error Close();

 private:
  explicit SocketFD(int fd) : fd_(fd) {}
  bool Acquire();
  void Release();
  // Waits until fd is ready for events, the direction's deadline passes or the fd is closed.
  Error Wait(short events, int wake, const std::atomic<int64_t>& deadline);
  // Runs call until it does not fail with EINTR or EAGAIN: checks closed and the deadline first,
  // waits for readiness on EAGAIN. A failure is the system call's errno under name.
  template <class Call>
  Result<ssize_t> retry(short events, const char* name, Call call);
  Error SetDeadline(std::atomic<int64_t>& field, int wake, Time t);

  // Under watch_mu_: (re)arms the timers that tell the watcher of passed deadlines.
  void ArmWatchTimersLocked();
  void NotifyWatcher();

  class Op;
  int fd_ = -1;
  int read_wake_ = -1, write_wake_ = -1;
  std::atomic<bool> closed_{false};
  std::mutex state_mu_;
  int refs_ = 0;
  bool released_ = false;
  std::mutex read_mu_, write_mu_;
  // Wall-clock deadlines in Unix nanoseconds; 0 means none.
  std::atomic<int64_t> read_deadline_{0}, write_deadline_{0};
  std::mutex watch_mu_;
  std::shared_ptr<WatchNotifier> watcher_;
  detail::TimerHandle watch_timers_[2];
};

// sockaddr conversions.
socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage* out);
AddrPort FromSockaddr(const sockaddr_storage& sa);

}  // namespace base::net::internal
