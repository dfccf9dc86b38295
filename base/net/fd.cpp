/*
 * Runs socket operations on a non-blocking descriptor so that a deadline or a close can end a wait
 * in another thread. An operation takes a reference through Op; reads and writes also hold the
 * mutex of their direction and go through retry, which makes the system call and sleeps in Wait
 * when it would block. Close and SetDeadline change the shared state first and then signal an
 * eventfd, so a woken waiter finds the new state. The descriptors are closed when the socket is
 * closed and its last reference is gone. A watcher hears of closing and of deadlines through its
 * WatchNotifier.
 */
#include "base/net/fd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/net/conn.h"

namespace base::net::internal {
namespace {

// Deadlines are wall-clock instants, so they are compared with the system clock and move with it
// when it is set.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A deadline in Unix nanoseconds, 0 for none; times before 1970 count as long past.
int64_t DeadlineNanos(Time t) {
  if (t.IsZero()) return 0;
  // 0 already means no deadline, so 1 stands for the distant past.
  if (t.Unix() <= 0) return 1;
  // 9'000'000'000 seconds are 9.0e18 ns, just under the int64_t limit of about 9.22e18. Later
  // instants are held at the maximum instead of overflowing.
  if (t.Unix() >= 9'000'000'000LL) return INT64_MAX;
  return t.UnixNano();
}

// The eventfd stays readable until it is drained, so a signal sent just before the other thread
// starts to poll is not lost.
void Signal(int wake) {
  uint64_t one = 1;
  ssize_t n = ::write(wake, &one, sizeof one);
  (void)n;
}

// One read takes the whole counter, so several signals cost a waiter one wakeup. It does not block
// when the counter is already zero.
void Drain(int wake) {
  uint64_t v;
  ssize_t n = ::read(wake, &v, sizeof v);
  (void)n;
}

bool Expired(const std::atomic<int64_t>& deadline) {
  int64_t dl = deadline.load();
  return dl != 0 && NowNanos() >= dl;
}

}  // namespace

// Holds a reference on the descriptor for one operation.
class SocketFD::Op {
 public:
  // Callers must check ok() before they touch the descriptor: it is false once the socket is
  // closed, and then there is no reference to give back.
  explicit Op(SocketFD* fd) : fd_(fd), ok_(fd->Acquire()) {}
  ~Op() {
    if (ok_) fd_->Release();
  }
  bool ok() const { return ok_; }

 private:
  SocketFD* fd_;
  bool ok_;
};

// Takes ownership of fd whether it succeeds or not.
Result<std::unique_ptr<SocketFD>> SocketFD::New(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(MakeSyscallError("fcntl", e));
  }
  std::unique_ptr<SocketFD> s(new SocketFD(fd));
  s->read_wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s->write_wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // On this path the destructor of s closes fd and whichever eventfd was made.
  if (s->read_wake_ < 0 || s->write_wake_ < 0) return std::unexpected(MakeSyscallError("eventfd", errno));
  return s;
}

SocketFD::~SocketFD() {
  (void)Close();
  // Close() released the descriptors unless an operation was still running, which cannot be
  // the case once the owner destroys this object.
  if (!released_) {
    ::close(fd_);
    if (read_wake_ >= 0) ::close(read_wake_);
    if (write_wake_ >= 0) ::close(write_wake_);
  }
}

// No reference can be taken after Close, so from then on refs_ only falls.
bool SocketFD::Acquire() {
  std::lock_guard lock(state_mu_);
  if (closed_) return false;
  refs_++;
  return true;
}

void SocketFD::Release() {
  std::lock_guard lock(state_mu_);
  // The last operation closes the descriptors. Closing them earlier would let the kernel give the
  // same number to another file while a thread is still using it here.
  if (--refs_ == 0 && closed_ && !released_) {
    released_ = true;
    ::close(fd_);
    ::close(read_wake_);
    ::close(write_wake_);
  }
}

Error SocketFD::Close() {
  {
    std::lock_guard lock(state_mu_);
    if (closed_) return {};
    closed_ = true;
    // Readers and writers wait on separate eventfds, so both are signalled.
    if (read_wake_ >= 0) Signal(read_wake_);
    if (write_wake_ >= 0) Signal(write_wake_);
    // With no operation running there is nobody to do it later, so the descriptors are closed
    // here.
    if (refs_ == 0 && !released_) {
      released_ = true;
      ::close(fd_);
      if (read_wake_ >= 0) ::close(read_wake_);
      if (write_wake_ >= 0) ::close(write_wake_);
    }
  }
  // Called with no lock held, as the watcher may call back into this object.
  NotifyWatcher();
  return {};
}

void SocketFD::NotifyWatcher() {
  std::shared_ptr<WatchNotifier> w;
  {
    std::lock_guard lock(watch_mu_);
    // Copied under the lock and fired outside it: a callback that sets a deadline or calls Unwatch
    // takes watch_mu_ itself.
    w = watcher_;
  }
  if (w) w->Fire();
}

// The caller holds watch_mu_. Both timers are cancelled and set anew from the current deadlines,
// so this must run after each change of a deadline or of the watcher.
void SocketFD::ArmWatchTimersLocked() {
  const std::atomic<int64_t>* deadlines[2] = {&read_deadline_, &write_deadline_};
  for (int i = 0; i < 2; i++) {
    if (watch_timers_[i]) (void)detail::CancelTimer(std::exchange(watch_timers_[i], {}));
    int64_t dl = deadlines[i]->load();
    int64_t now = NowNanos();
    // A deadline already past needs no timer, since SetDeadline fires the watcher itself.
    if (!watcher_ || dl == 0 || dl <= now) continue;
    // A weak reference, so a timer still pending does not keep the notifier alive after Unwatch.
    std::weak_ptr<WatchNotifier> weak = watcher_;
    watch_timers_[i] = detail::ScheduleTimer(detail::SteadyAfter(std::chrono::nanoseconds(dl - now)), [weak] {
      if (auto w = weak.lock()) w->Fire();
    });
  }
}

bool SocketFD::Watch(std::function<void()> notify) {
  // This reference is held until Unwatch, so the descriptor stays open for the watcher even after
  // Close.
  if (!Acquire()) return false;
  std::lock_guard lock(watch_mu_);
  watcher_ = std::make_shared<WatchNotifier>(std::move(notify));
  ArmWatchTimersLocked();
  return true;
}

void SocketFD::Unwatch() {
  std::shared_ptr<WatchNotifier> w;
  {
    std::lock_guard lock(watch_mu_);
    // Without a watcher there is no reference to give back, so a repeated call does nothing.
    if (!watcher_) return;
    w = std::move(watcher_);
    ArmWatchTimersLocked();  // with no watcher: cancels the timers
  }
  w->Off();
  // Gives back the reference taken by Watch, which closes the descriptors if the socket was closed
  // meanwhile.
  Release();
}

// Never waits: where Read would sleep, this returns ErrWouldBlock.
Result<size_t> SocketFD::TryRead(std::span<uint8_t> buf) {
  Op op(this);
  if (!op.ok()) return std::unexpected(Error(ErrClosed));
  if (Expired(read_deadline_)) return std::unexpected(NewTimeoutError());
  // Answered before the system call, where a result of 0 would be taken for EOF.
  if (buf.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(Error(ErrEOF));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::unexpected(Error(ErrWouldBlock));
    return std::unexpected(MakeSyscallError("read", errno));
  }
}

// May take just a part of data; the caller must send the rest.
Result<size_t> SocketFD::TryWrite(std::span<const uint8_t> data) {
  Op op(this);
  if (!op.ok()) return std::unexpected(Error(ErrClosed));
  if (Expired(write_deadline_)) return std::unexpected(NewTimeoutError());
  if (data.empty()) return 0;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // end the process by default.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::unexpected(Error(ErrWouldBlock));
    return std::unexpected(MakeSyscallError("write", errno));
  }
}


// Returns no error when the system call is worth trying again. The state is checked afresh on each
// turn, because a wakeup does not say whether the socket was closed or a deadline moved.
Error SocketFD::Wait(short events, int wake, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (closed_) return ErrClosed;
    timespec ts{};
    timespec* tsp = nullptr;
    if (int64_t dl = deadline.load(); dl != 0) {
      int64_t now = NowNanos();
      if (now >= dl) return NewTimeoutError();
      int64_t rem = dl - now;
      // 2.5 s left becomes 2 s and 500'000'000 ns.
      ts.tv_sec = rem / 1'000'000'000;
      ts.tv_nsec = rem % 1'000'000'000;
      tsp = &ts;
    }
    pollfd p[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    // A null timeout waits without limit. When the time runs out, r is 0 and the next turn reports
    // the timeout.
    int r = ::ppoll(p, 2, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return MakeSyscallError("ppoll", errno);
    }
    if (p[1].revents != 0) {
      Drain(wake);
      continue;
    }
    // Error and hangup events count as ready too: the system call that follows reports what
    // happened.
    if (p[0].revents != 0) return {};
  }
}

// Repeats call until it succeeds or fails for a reason other than EINTR or EAGAIN. The call must
// return a negative value and set errno on failure. The deadline is checked before the call, so
// once it has passed, even data that is ready is not read.
template <class Call>
Result<ssize_t> SocketFD::retry(short events, const char* name, Call call) {
  const bool reading = events == POLLIN;
  const int wake = reading ? read_wake_ : write_wake_;
  const std::atomic<int64_t>& deadline = reading ? read_deadline_ : write_deadline_;
  for (;;) {
    if (closed_) return std::unexpected(Error(ErrClosed));
    if (Expired(deadline)) return std::unexpected(NewTimeoutError());
    ssize_t n = call();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(MakeSyscallError(name, errno));
    if (Error err = Wait(events, wake, deadline)) return std::unexpected(err);
  }
}

Result<size_t> SocketFD::Read(std::span<uint8_t> buf) {
  Op op(this);
  if (!op.ok()) return std::unexpected(Error(ErrClosed));
  // One reader at a time: readers share one eventfd, and a second waiter could drain the signal
  // meant for the first.
  std::lock_guard lock(read_mu_);
  if (buf.empty()) return 0;
  Result<ssize_t> n = retry(POLLIN, "read", [&] { return ::read(fd_, buf.data(), buf.size()); });
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::unexpected(Error(ErrEOF));
  return static_cast<size_t>(*n);
}

Error SocketFD::Write(std::span<const uint8_t> data) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  std::lock_guard lock(write_mu_);
  // An empty write still reports a closed descriptor or a passed deadline.
  if (data.empty()) {
    if (closed_) return ErrClosed;
    if (Expired(write_deadline_)) return NewTimeoutError();
    return {};
  }
  // A send may take part of the data, so it goes on from there. An error midway does not tell how
  // much was sent.
  for (size_t sent = 0; sent < data.size();) {
    Result<ssize_t> n = retry(POLLOUT, "write",
                              [&] { return ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL); });
    if (!n) return n.error();
    sent += static_cast<size_t>(*n);
  }
  return {};
}

Error SocketFD::WriteGathered(std::span<const std::span<const uint8_t>> parts) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  std::lock_guard lock(write_mu_);
  if (closed_) return ErrClosed;
  if (Expired(write_deadline_)) return NewTimeoutError();
  // What is left to send: parts[next] from off on, then the parts after it.
  size_t next = 0, off = 0;
  constexpr size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  for (;;) {
    // Steps over finished parts and empty ones, since an empty part has off equal to its size from
    // the start.
    while (next < parts.size() && off == parts[next].size()) {
      next++;
      off = 0;
    }
    if (next == parts.size()) return {};
    size_t count = 0;
    for (size_t i = next; i < parts.size() && count < kMaxIov; i++) {
      const size_t skip = i == next ? off : 0;
      if (parts[i].size() == skip) continue;
      iov[count].iov_base = const_cast<uint8_t*>(parts[i].data() + skip);
      iov[count].iov_len = parts[i].size() - skip;
      count++;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    // Never zero here, as the loop above stopped at a part with bytes left.
    msg.msg_iovlen = count;
    Result<ssize_t> n = retry(POLLOUT, "write", [&] { return ::sendmsg(fd_, &msg, MSG_NOSIGNAL); });
    if (!n) return n.error();
    // Moves the position on by what was sent. With parts of 5, 0 and 8 bytes and 7 sent, it uses
    // up the first, passes the empty one and stops at next = 2, off = 2.
    for (size_t sent = static_cast<size_t>(*n); sent > 0;) {
      const size_t take = std::min(sent, parts[next].size() - off);
      off += take;
      sent -= take;
      if (off == parts[next].size() && sent > 0) {
        next++;
        off = 0;
      }
    }
  }
}

Result<size_t> SocketFD::RecvFrom(std::span<uint8_t> buf, sockaddr_storage* from, socklen_t* from_len) {
  Op op(this);
  if (!op.ok()) return std::unexpected(Error(ErrClosed));
  std::lock_guard lock(read_mu_);
  Result<ssize_t> n = retry(POLLIN, "recvfrom", [&] {
    *from_len = sizeof(sockaddr_storage);
    // The length is both input and output, so it is set again before each try. A result of 0 is an
    // empty datagram here, not EOF.
    return ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(from), from_len);
  });
  if (!n) return std::unexpected(n.error());
  return static_cast<size_t>(*n);
}

Error SocketFD::SendTo(std::span<const uint8_t> data, const sockaddr* to, socklen_t to_len) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  std::lock_guard lock(write_mu_);
  // A null address is for a socket with a fixed peer, and the error then names a plain write.
  Result<ssize_t> n = retry(POLLOUT, to == nullptr ? "write" : "sendto",
                            [&] { return ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, to, to_len); });
  if (!n) return n.error();
  // One datagram: the rest of a short one is never sent as another.
  if (static_cast<size_t>(*n) < data.size()) return MakeError<ShortWriteError>(static_cast<size_t>(*n), data.size());
  return {};
}

Result<int> SocketFD::Accept(sockaddr_storage* from, socklen_t* from_len) {
  Op op(this);
  if (!op.ok()) return std::unexpected(Error(ErrClosed));
  std::lock_guard lock(read_mu_);
  for (;;) {
    Result<ssize_t> c = retry(POLLIN, "accept", [&] {
      *from_len = sizeof(sockaddr_storage);
      // The new descriptor belongs to the caller. It gets its flags in the same call, so it is
      // never without close-on-exec.
      return static_cast<ssize_t>(::accept4(fd_, reinterpret_cast<sockaddr*>(from), from_len, SOCK_CLOEXEC | SOCK_NONBLOCK));
    });
    // A connection that went away before it was accepted: take the next.
    if (!c && ErrnoOf(c.error()) == ECONNABORTED) continue;
    if (!c) return std::unexpected(c.error());
    return static_cast<int>(*c);
  }
}

Error SocketFD::Connect(const sockaddr* to, socklen_t to_len) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  std::lock_guard lock(write_mu_);
  int r = ::connect(fd_, to, to_len);
  if (r == 0) return {};
  // After EINTR the connect goes on in the background just as after EINPROGRESS, so both wait for
  // the outcome instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return MakeSyscallError("connect", errno);
  for (;;) {
    if (Error err = Wait(POLLOUT, write_wake_, write_deadline_)) return err;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Being writable does not mean connected: SO_ERROR holds the real outcome.
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return MakeSyscallError("getsockopt", errno);
    if (soerr == 0) return {};
    if (soerr != EINPROGRESS && soerr != EALREADY && soerr != EINTR) return MakeSyscallError("connect", soerr);
  }
}

Error SocketFD::SetDeadline(std::atomic<int64_t>& field, int wake, Time t) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  // Stored before the signal, so a waiter that wakes reads the new deadline and not the old one.
  field.store(DeadlineNanos(t));
  Signal(wake);
  std::shared_ptr<WatchNotifier> w;
  {
    std::lock_guard lock(watch_mu_);
    ArmWatchTimersLocked();
    w = watcher_;
  }
  // The watcher is told even of a deadline already past, for which no timer was set.
  if (w) w->Fire();
  return {};
}

Error SocketFD::SetReadDeadline(Time t) { return SetDeadline(read_deadline_, read_wake_, t); }
Error SocketFD::SetWriteDeadline(Time t) { return SetDeadline(write_deadline_, write_wake_, t); }

Error SocketFD::Shutdown(int how) {
  Op op(this);
  if (!op.ok()) return ErrClosed;
  if (::shutdown(fd_, how) < 0) return MakeSyscallError("shutdown", errno);
  return {};
}

socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage* out) {
  std::memset(out, 0, sizeof *out);
  if (ap.Addr().Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.Port());
    auto b = ap.Addr().As4();
    // The address bytes are already in network order, so just the port needs converting.
    std::memcpy(&sin->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(ap.Port());
  auto b = ap.Addr().As16();
  std::memcpy(&sin6->sin6_addr, b.data(), 16);
  if (!ap.Addr().Zone().empty()) {
    unsigned idx = ::if_nametoindex(ap.Addr().Zone().c_str());
    // A zone may be an interface name or its number: if no interface is called 3, the zone 3 is
    // taken as index 3.
    if (idx == 0) idx = static_cast<unsigned>(std::atoi(ap.Addr().Zone().c_str()));
    sin6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

// The reverse of ToSockaddr. A family other than the two IP ones gives an empty AddrPort.
AddrPort FromSockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return AddrPort(IP::From4(b), ntohs(sin->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    IP ip = IP::From16(b);
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // Prefers the interface's name and falls back to the number, which ToSockaddr can read back.
      ip = ip.WithZone(::if_indextoname(sin6->sin6_scope_id, name) ? std::string(name)
                                                                    : std::to_string(sin6->sin6_scope_id));
    }
    return AddrPort(ip, ntohs(sin6->sin6_port));
  }
  return {};
}

}  // namespace base::net::internal
