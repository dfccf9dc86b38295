/*
 * Puts TCP, Unix-domain and UDP sockets behind the stream, datagram and listener classes, leaving
 * reads, writes, deadlines and readiness watching to a shared SocketFD. The listen functions check
 * and resolve the address, open a non-blocking descriptor, bind it and build a listener or a
 * UDPConn around it; the listeners' Accept makes a TCPConn or UnixConn from an incoming
 * descriptor. The destructors here close the SocketFD. Stream I/O failures gain an OpError naming
 * the operation and both addresses, while end of stream and would-block pass through bare, since
 * callers treat them as ordinary outcomes.
 */
#include "base/net/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/net/fd.h"

namespace base::net {

using internal::SocketFD;

namespace {

// Fits options whose value is a plain int; SO_LINGER takes a struct and so is set directly in
// SetLinger. what names the call in the error.
Error SetOpt(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) < 0) return MakeSyscallError(what, errno);
  return {};
}

// A failed lookup gives an empty address instead of an error, so a missing name does not stop a
// connection or listener from being built.
TCPAddr SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r < 0) return TCPAddr();
  return TCPAddr(internal::FromSockaddr(ss));
}

std::string UnixSockName(int fd, bool peer) {
  sockaddr_un sun{};
  socklen_t len = sizeof sun;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sun), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sun), &len);
  // An unbound socket, as most clients have, reports a length that ends where sun_path starts, so
  // its name is "".
  if (r < 0 || len <= offsetof(sockaddr_un, sun_path)) return "";
  // The reported length may count the closing NUL, so the name is cut at the first one: "/a" comes
  // back with length 5, n is 3 and the string has 2 characters. An abstract name starts with NUL
  // and therefore also gives "".
  size_t n = len - offsetof(sockaddr_un, sun_path);
  return std::string(sun.sun_path, strnlen(sun.sun_path, n));
}

// Both flags are set as the socket is created: a later fcntl would leave a moment in which a child
// process could inherit the descriptor.
Result<std::shared_ptr<SocketFD>> NewSocket(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(MakeSyscallError("socket", errno));
  auto s = SocketFD::New(fd);
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<SocketFD>(std::move(*s));
}

Error EnableKeepAlive(int fd, Duration period) {
  if (Error err = SetOpt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt")) return err;
  // Rounds up to whole seconds, which is what the kernel takes, with a floor of 1 because it
  // rejects 0: 1.5 s becomes 2, 15 s stays 15, and zero or a negative period becomes 1.
  int secs = static_cast<int>(std::max<int64_t>(1, (period + kSecond - kNanosecond) / kSecond));
  if (Error err = SetOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs, "setsockopt")) return err;
  // The same period serves as the idle time before the first probe and as the gap between probes;
  // the number of probes stays at the system's setting.
  return SetOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs, "setsockopt");
}

// Sets *len only on success. The length covers the family field, the path and its NUL: 2 + 2 + 1 =
// 5 for "/a".
Result<sockaddr_un> UnixSockaddr(std::string_view path, socklen_t* len) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the NUL must fit: with Linux's 108 bytes the
  // longest path is 107.
  if (path.empty() || path.size() >= sizeof sun.sun_path) return std::unexpected(Error(ErrInvalid));
  std::memcpy(sun.sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return sun;
}

// Resolves a listening or binding address: "host:port" with an IP literal, an empty host (every
// address), or a name that resolves.
Result<AddrPort> ResolveBindAddr(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto port = ParsePort(network, hp->second);
  if (!port) return std::unexpected(port.error());
  bool want6 = network.ends_with('6');
  // An empty host with "tcp", "udp" or a "6" network gives ::, and with a "4" network 0.0.0.0. For
  // plain "tcp" and "udp" the listen functions then turn IPV6_V6ONLY off, so the one socket serves
  // both families.
  if (hp->first.empty()) {
    return AddrPort(want6 || network == "tcp" || network == "udp" ? IP::IPv6Unspecified()
                                                                 : IP::IPv4Unspecified(),
                    *port);
  }
  std::string family = network.ends_with('4') ? "ip4" : want6 ? "ip6" : "ip";
  // The lookup runs under Background(), so the caller has no way to cancel it from here.
  auto ips = DefaultResolver().LookupIP(Background(), family, hp->first);
  if (!ips) return std::unexpected(ips.error());
  // A name with several addresses is bound on the first one only.
  return AddrPort(ips->front(), *port);
}

// For base "tcp" this accepts "tcp", "tcp4" and "tcp6", and refuses "tcp5" or "tcp46".
bool ValidIPNetwork(std::string_view network, std::string_view base) {
  return network == base || (network.size() == base.size() + 1 && network.starts_with(base) &&
                             (network.back() == '4' || network.back() == '6'));
}

}  // namespace

// ---- StreamConn ----

StreamConn::StreamConn(std::shared_ptr<SocketFD> fd, std::unique_ptr<Addr> laddr, std::unique_ptr<Addr> raddr)
    : fd_(std::move(fd)), laddr_(std::move(laddr)), raddr_(std::move(raddr)) {}

// Closes explicitly instead of relying on the last reference, so the socket closes with this
// object even if fd_ is still shared elsewhere.
StreamConn::~StreamConn() { (void)fd_->Close(); }

Error StreamConn::Wrap(const char* op, Error err) const {
  return MakeError<OpError>(op, raddr_->Network(), laddr_->String(), raddr_->String(), std::move(err));
}

Result<size_t> StreamConn::Read(std::span<uint8_t> buf) {
  Result<size_t> n = fd_->Read(buf);
  if (!n && !Is(n.error(), ErrEOF)) return std::unexpected(Wrap("read", n.error()));
  return n;
}

Error StreamConn::Write(std::span<const uint8_t> data) {
  if (Error err = fd_->Write(data)) return Wrap("write", err);
  return {};
}

Error StreamConn::WriteGathered(std::span<const std::span<const uint8_t>> parts) {
  if (Error err = fd_->WriteGathered(parts)) return Wrap("write", err);
  return {};
}

// Returns the error as it is, without the OpError that the other stream operations add.
Error StreamConn::Close() { return fd_->Close(); }

Error StreamConn::SetReadDeadline(Time t) {
  if (Error err = fd_->SetReadDeadline(t)) return Wrap("set", err);
  return {};
}

Error StreamConn::SetWriteDeadline(Time t) {
  if (Error err = fd_->SetWriteDeadline(t)) return Wrap("set", err);
  return {};
}

// Ends only the sending half: the peer reads to the end of the stream while this side can still
// receive. The descriptor stays open until Close.
Error StreamConn::CloseWrite() {
  if (Error err = fd_->Shutdown(SHUT_WR)) return Wrap("close", err);
  return {};
}

Error StreamConn::CloseRead() {
  if (Error err = fd_->Shutdown(SHUT_RD)) return Wrap("close", err);
  return {};
}

// The descriptor still belongs to this object; callers may set options on it but must not close
// it.
int StreamConn::Fd() const { return fd_->fd(); }

Result<size_t> StreamConn::TryRead(std::span<uint8_t> buf) {
  Result<size_t> n = fd_->TryRead(buf);
  // ErrWouldBlock means no bytes yet, not a failure: the caller waits for readiness and tries
  // again.
  if (!n && !Is(n.error(), ErrEOF) && !Is(n.error(), ErrWouldBlock)) {
    return std::unexpected(Wrap("read", n.error()));
  }
  return n;
}

// May take only part of data; the count tells the caller where to resume.
Result<size_t> StreamConn::TryWrite(std::span<const uint8_t> data) {
  Result<size_t> n = fd_->TryWrite(data);
  if (!n && !Is(n.error(), ErrWouldBlock)) return std::unexpected(Wrap("write", n.error()));
  return n;
}

bool StreamConn::Watch(std::function<void()> notify) { return fd_->Watch(std::move(notify)); }
void StreamConn::Unwatch() { fd_->Unwatch(); }
int StreamConn::PollFD() const { return fd_->fd(); }

TCPConn::TCPConn(std::shared_ptr<SocketFD> fd, TCPAddr laddr, TCPAddr raddr)
    : StreamConn(std::move(fd), std::make_unique<TCPAddr>(std::move(laddr)),
                 std::make_unique<TCPAddr>(std::move(raddr))) {}

Error TCPConn::SetNoDelay(bool on) { return SetOpt(Fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "setsockopt"); }
Error TCPConn::SetKeepAlive(bool on) { return SetOpt(Fd(), SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "setsockopt"); }
// Also turns keep-alive on, even after SetKeepAlive(false).
Error TCPConn::SetKeepAlivePeriod(Duration d) { return EnableKeepAlive(Fd(), d); }

// With this limit the kernel reports the socket writable only while its unsent bytes are below it,
// which keeps queued data short. Values beyond int are clamped, so 3 GiB becomes 2147483647.
Error TCPConn::SetUnsentLimit(size_t bytes) {
  const int limit = static_cast<int>(std::min<size_t>(bytes, std::numeric_limits<int>::max()));
  return SetOpt(Fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, limit, "setsockopt");
}

Error TCPConn::SetLinger(int seconds) {
  // A negative value gives {0, 0}, the default close that sends the rest in the background; 0
  // gives {1, 0}, which drops unsent data and resets the connection; 5 gives {1, 5}, a close that
  // waits up to 5 seconds.
  linger l{seconds >= 0 ? 1 : 0, seconds >= 0 ? seconds : 0};
  if (::setsockopt(Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0) return MakeSyscallError("setsockopt", errno);
  return {};
}

UnixConn::UnixConn(std::shared_ptr<SocketFD> fd, UnixAddr laddr, UnixAddr raddr)
    : StreamConn(std::move(fd), std::make_unique<UnixAddr>(std::move(laddr)),
                 std::make_unique<UnixAddr>(std::move(raddr))) {}

// The kernel recorded these ids when the connection was set up, so they do not follow a peer that
// changes user later.
Result<UnixCredentials> UnixConn::PeerCredentials() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
    return std::unexpected(MakeSyscallError("getsockopt", errno));
  }
  return UnixCredentials{cred.pid, cred.uid, cred.gid};
}

// ---- UDPConn ----

UDPConn::UDPConn(std::shared_ptr<SocketFD> fd, UDPAddr laddr, UDPAddr raddr)
    : fd_(std::move(fd)), laddr_(std::move(laddr)), raddr_(std::move(raddr)) {
  // The local address fixes the family, which later selects the TTL option and whether IPv4
  // addresses need mapping.
  family_ = laddr_.AddrPort().Addr().Is4() ? AF_INET : AF_INET6;
}

UDPConn::~UDPConn() { (void)fd_->Close(); }

// addr is the remote side. When it is empty, as from ReadFrom, the local address takes the remote
// place and the source is left blank.
Error UDPConn::Wrap(const char* op, Error err, const std::string& addr) const {
  return MakeError<OpError>(op, "udp", addr.empty() ? "" : laddr_.String(), addr.empty() ? laddr_.String() : addr,
                            std::move(err));
}

Result<size_t> UDPConn::Read(std::span<uint8_t> buf) {
  sockaddr_storage from;
  socklen_t len;
  Result<size_t> n = fd_->RecvFrom(buf, &from, &len);
  if (!n) return std::unexpected(Wrap("read", n.error(), raddr_.String()));
  return n;
}

Error UDPConn::Write(std::span<const uint8_t> data) {
  // Without a destination the datagram goes to the connected peer, so a socket from ListenUDP,
  // which is not connected, needs WriteTo.
  if (Error err = fd_->SendTo(data, nullptr, 0)) return Wrap("write", err, raddr_.String());
  return {};
}

Result<std::pair<size_t, AddrPort>> UDPConn::ReadFrom(std::span<uint8_t> buf) {
  sockaddr_storage from;
  socklen_t len;
  Result<size_t> n = fd_->RecvFrom(buf, &from, &len);
  if (!n) return std::unexpected(Wrap("read", n.error(), ""));
  AddrPort ap = internal::FromSockaddr(from);
  if (family_ == AF_INET6 && ap.Addr().Is4In6()) ap = AddrPort(ap.Addr().Unmap(), ap.Port());
  return std::pair<size_t, AddrPort>(*n, ap);
}

Error UDPConn::WriteTo(std::span<const uint8_t> data, const AddrPort& to) {
  AddrPort dst = to;
  // A dual-stack IPv6 socket reaches IPv4 peers through their mapped addresses.
  if (family_ == AF_INET6 && dst.Addr().Is4()) dst = AddrPort(IP::From16(dst.Addr().As16()), dst.Port());
  sockaddr_storage ss;
  socklen_t len = internal::ToSockaddr(dst, &ss);
  if (Error err = fd_->SendTo(data, reinterpret_cast<sockaddr*>(&ss), len)) {
    // Names the address as the caller gave it, not its mapped form.
    return Wrap("write", err, to.String());
  }
  return {};
}

Error UDPConn::Close() { return fd_->Close(); }
Error UDPConn::SetDeadline(Time t) {
  // If this fails, the write deadline keeps its old value.
  if (Error err = SetReadDeadline(t)) return err;
  return SetWriteDeadline(t);
}
Error UDPConn::SetReadDeadline(Time t) { return fd_->SetReadDeadline(t); }
Error UDPConn::SetWriteDeadline(Time t) { return fd_->SetWriteDeadline(t); }
Error UDPConn::SetReadBuffer(int bytes) { return SetOpt(Fd(), SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt"); }
Error UDPConn::SetWriteBuffer(int bytes) { return SetOpt(Fd(), SOL_SOCKET, SO_SNDBUF, bytes, "setsockopt"); }
Error UDPConn::SetTTL(int ttl) {
  if (family_ == AF_INET) return SetOpt(Fd(), IPPROTO_IP, IP_TTL, ttl, "setsockopt");
  return SetOpt(Fd(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, ttl, "setsockopt");
}
Result<int> UDPConn::TTL() const {
  int v = 0;
  socklen_t len = sizeof v;
  const bool v4 = family_ == AF_INET;
  if (::getsockopt(Fd(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_TTL : IPV6_UNICAST_HOPS, &v, &len) != 0)
    return std::unexpected(MakeSyscallError("getsockopt", errno));
  return v;
}
int UDPConn::Fd() const { return fd_->fd(); }

// ---- listeners ----

TCPListener::TCPListener(std::shared_ptr<SocketFD> fd, TCPAddr addr) : fd_(std::move(fd)), addr_(std::move(addr)) {}
TCPListener::~TCPListener() { (void)Close(); }

Result<std::shared_ptr<Conn>> TCPListener::Accept() {
  sockaddr_storage from;
  socklen_t len;
  Result<int> c = fd_->Accept(&from, &len);
  if (!c) return std::unexpected(MakeError<OpError>("accept", "tcp", "", addr_.String(), c.error()));
  (void)SetOpt(*c, IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt");
  (void)EnableKeepAlive(*c, kSecond * 15);
  auto s = SocketFD::New(*c);
  if (!s) return std::unexpected(s.error());
  std::shared_ptr<SocketFD> sfd(std::move(*s));
  int fd = sfd->fd();
  return std::make_shared<TCPConn>(std::move(sfd), SockName(fd, false), TCPAddr(internal::FromSockaddr(from)));
}

Error TCPListener::Close() { return fd_->Close(); }
// A pending connection shows as readability on the listening socket, so the read deadline is the
// one that bounds Accept.
Error TCPListener::SetDeadline(Time t) { return fd_->SetReadDeadline(t); }

UnixListener::UnixListener(std::shared_ptr<SocketFD> fd, UnixAddr addr) : fd_(std::move(fd)), addr_(std::move(addr)) {}
UnixListener::~UnixListener() { (void)Close(); }

Result<std::shared_ptr<Conn>> UnixListener::Accept() {
  sockaddr_storage from;
  socklen_t len;
  Result<int> c = fd_->Accept(&from, &len);
  if (!c) return std::unexpected(MakeError<OpError>("accept", "unix", "", addr_.String(), c.error()));
  auto s = SocketFD::New(*c);
  if (!s) return std::unexpected(s.error());
  std::shared_ptr<SocketFD> sfd(std::move(*s));
  int fd = sfd->fd();
  return std::make_shared<UnixConn>(std::move(sfd), UnixAddr(UnixSockName(fd, false)),
                                    UnixAddr(UnixSockName(fd, true)));
}

Error UnixListener::Close() {
  Error err = fd_->Close();
  // The destructor calls Close again, and by then another listener may have bound the same path;
  // unlinking once keeps that second call from deleting the newer socket file.
  std::call_once(unlinked_, [&] {
    if (unlink_) ::unlink(addr_.Name().c_str());
  });
  return err;
}

Error UnixListener::SetDeadline(Time t) { return fd_->SetReadDeadline(t); }

Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view network, std::string_view address) {
  auto fail = [&](Error err) {
    return std::unexpected(MakeError<OpError>("listen", std::string(network), "", std::string(address), err));
  };
  if (!ValidIPNetwork(network, "tcp")) return fail(NewError("unknown network " + std::string(network)));
  auto ap = ResolveBindAddr(network, address);
  if (!ap) return fail(ap.error());
  int family = ap->Addr().Is4() ? AF_INET : AF_INET6;
  auto s = NewSocket(family, SOCK_STREAM);
  if (!s) return fail(s.error());
  int fd = (*s)->fd();
  // Set both ways because the system default can differ: "tcp6" takes IPv6 only, while "tcp" on ::
  // also accepts IPv4 clients.
  if (family == AF_INET6) (void)SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, network == "tcp6" ? 1 : 0, "setsockopt");
  (void)SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt");
  sockaddr_storage ss;
  socklen_t len = internal::ToSockaddr(*ap, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return fail(MakeSyscallError("bind", errno));
  if (::listen(fd, SOMAXCONN) < 0) return fail(MakeSyscallError("listen", errno));
  // The address is read back from the socket so that port 0 shows the port the kernel picked.
  return std::make_shared<TCPListener>(std::move(*s), SockName(fd, false));
}

Result<std::shared_ptr<UnixListener>> ListenUnix(std::string_view path, uint32_t mode) {
  auto fail = [&](Error err) {
    return std::unexpected(MakeError<OpError>("listen", "unix", "", std::string(path), err));
  };
  socklen_t len;
  auto sun = UnixSockaddr(path, &len);
  if (!sun) return fail(sun.error());
  auto s = NewSocket(AF_UNIX, SOCK_STREAM);
  if (!s) return fail(s.error());
  int fd = (*s)->fd();
  // On Linux the socket file takes the socket inode's mode (less the umask) when bound, so
  // narrowing it first means the file is never more open than `mode`; chmod afterwards restores
  // bits the umask removed.
  if (::fchmod(fd, mode & 0777) < 0) return fail(MakeSyscallError("fchmod", errno));
  // Fails if the path already exists; a leftover socket file is not removed here. Once this
  // succeeds the file exists, so the later failures unlink it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&*sun), len) < 0) return fail(MakeSyscallError("bind", errno));
  // chmod and unlink need a terminated string, which a string_view does not promise.
  std::string p(path);
  if (::chmod(p.c_str(), mode & 0777) < 0) {
    // Saved first, since unlink may overwrite errno.
    int e = errno;
    ::unlink(p.c_str());
    return fail(MakeSyscallError("chmod", e));
  }
  // Comes after chmod, so that no client can connect before the file has its final mode.
  if (::listen(fd, SOMAXCONN) < 0) {
    int e = errno;
    ::unlink(p.c_str());
    return fail(MakeSyscallError("listen", e));
  }
  return std::make_shared<UnixListener>(std::move(*s), UnixAddr(p));
}

Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  if (network == "unix") {
    // The umask can only be read by replacing it, so it is set to 0 and put back at once. It
    // belongs to the whole process, not to this thread.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // Gives the mode an ordinary bind would: a umask of 022 leaves 0755.
    auto l = ListenUnix(address, 0777 & ~mask);
    if (!l) return std::unexpected(l.error());
    return std::shared_ptr<Listener>(std::move(*l));
  }
  auto l = ListenTCP(network, address);
  if (!l) return std::unexpected(l.error());
  return std::shared_ptr<Listener>(std::move(*l));
}

Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, std::string_view address) {
  auto fail = [&](Error err) {
    return std::unexpected(MakeError<OpError>("listen", std::string(network), "", std::string(address), err));
  };
  if (!ValidIPNetwork(network, "udp")) return fail(NewError("unknown network " + std::string(network)));
  auto ap = ResolveBindAddr(network, address);
  if (!ap) return fail(ap.error());
  int family = ap->Addr().Is4() ? AF_INET : AF_INET6;
  auto s = NewSocket(family, SOCK_DGRAM);
  if (!s) return fail(s.error());
  int fd = (*s)->fd();
  if (family == AF_INET6) (void)SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, network == "udp6" ? 1 : 0, "setsockopt");
  sockaddr_storage ss;
  socklen_t len = internal::ToSockaddr(*ap, &ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return fail(MakeSyscallError("bind", errno));
  TCPAddr local = SockName(fd, false);
  // The remote address stays empty because the socket has no fixed peer; use ReadFrom and WriteTo
  // on it.
  return std::make_shared<UDPConn>(std::move(*s), UDPAddr(local.AddrPort()), UDPAddr());
}

}  // namespace base::net
