// TCP, Unix stream and UDP sockets; dialing and name resolution through injectable objects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/watch.h"
#include "base/time.h"

namespace base::net {

namespace internal {
class SocketFD;
}

// A connected stream socket (TCP or Unix).
class StreamConn : public Conn, public GatherWriter, private Pollable {
 public:
  ~StreamConn() override;
  Pollable* AsPollable() override { return this; }
  Result<size_t> Read(std::span<uint8_t> buf) override;
  using Conn::Write;
  Error Write(std::span<const uint8_t> data) override;
  Error WriteGathered(std::span<const std::span<const uint8_t>> parts) override;
  Error Close() override;
  const Addr& LocalAddr() const override { return *laddr_; }
  const Addr& RemoteAddr() const override { return *raddr_; }
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  Error CloseWrite() override;
  Error CloseRead();
  // The descriptor, for socket options this class does not cover.
  int Fd() const;

 protected:
  StreamConn(std::shared_ptr<internal::SocketFD> fd, std::unique_ptr<Addr> laddr, std::unique_ptr<Addr> raddr);
  Error Wrap(const char* op, Error err) const;

  std::shared_ptr<internal::SocketFD> fd_;
  std::unique_ptr<Addr> laddr_, raddr_;

 private:
  Result<size_t> TryRead(std::span<uint8_t> buf) override;
  Result<size_t> TryWrite(std::span<const uint8_t> data) override;
  bool Watch(std::function<void()> notify) override;
  void Unwatch() override;
  int PollFD() const override;
};

class TCPConn : public StreamConn {
 public:
  TCPConn(std::shared_ptr<internal::SocketFD> fd, TCPAddr laddr, TCPAddr raddr);
  Error SetNoDelay(bool on);
  Error SetKeepAlive(bool on);
  Error SetKeepAlivePeriod(Duration d);
  // Go's SetLinger: negative keeps the default close behaviour, 0 discards unsent data (reset).
  Error SetLinger(int seconds);
  Error SetUnsentLimit(size_t bytes) override;
};

// The credentials of the process at the other end of a Unix socket, taken when it connected.
struct UnixCredentials {
  int32_t Pid = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
};

class UnixConn : public StreamConn {
 public:
  UnixConn(std::shared_ptr<internal::SocketFD> fd, UnixAddr laddr, UnixAddr raddr);
  Result<UnixCredentials> PeerCredentials() const;
};

// A UDP socket: unconnected (ReadFrom/WriteTo) or connected to one peer (also Read/Write).
class UDPConn : public Conn, public PacketConn {
 public:
  UDPConn(std::shared_ptr<internal::SocketFD> fd, UDPAddr laddr, UDPAddr raddr);
  ~UDPConn() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  using Conn::Write;
  Error Write(std::span<const uint8_t> data) override;
  Result<std::pair<size_t, AddrPort>> ReadFrom(std::span<uint8_t> buf) override;
  Error WriteTo(std::span<const uint8_t> data, const AddrPort& to) override;
  Error Close() override;
  const Addr& LocalAddr() const override { return laddr_; }
  // The peer of a connected socket; an empty address otherwise.
  const Addr& RemoteAddr() const override { return raddr_; }
  Error SetDeadline(Time t) override;
  Error SetReadDeadline(Time t) override;
  Error SetWriteDeadline(Time t) override;
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  // The unicast hop limit (IPv4 TTL or IPv6 hop limit, by the socket's family).
  Error SetTTL(int ttl);
  Result<int> TTL() const;
  int Fd() const;

 private:
  Error Wrap(const char* op, Error err, const std::string& addr) const;
  std::shared_ptr<internal::SocketFD> fd_;
  UDPAddr laddr_, raddr_;
  int family_;
};

class TCPListener : public Listener {
 public:
  TCPListener(std::shared_ptr<internal::SocketFD> fd, TCPAddr addr);
  ~TCPListener() override;
  Result<std::shared_ptr<Conn>> Accept() override;
  Error Close() override;
  const net::Addr& Addr() const override { return addr_; }
  // Interrupts Accept with a time-out when t passes.
  Error SetDeadline(Time t);

 private:
  std::shared_ptr<internal::SocketFD> fd_;
  TCPAddr addr_;
};

class UnixListener : public Listener {
 public:
  UnixListener(std::shared_ptr<internal::SocketFD> fd, UnixAddr addr);
  ~UnixListener() override;
  Result<std::shared_ptr<Conn>> Accept() override;
  // Also removes the socket file unless SetUnlinkOnClose(false).
  Error Close() override;
  const net::Addr& Addr() const override { return addr_; }
  Error SetDeadline(Time t);
  void SetUnlinkOnClose(bool unlink) { unlink_ = unlink; }

 private:
  std::shared_ptr<internal::SocketFD> fd_;
  UnixAddr addr_;
  std::once_flag unlinked_;
  bool unlink_ = true;
};

// Listens on "tcp", "tcp4", "tcp6" ("host:port"; an empty host is every address, port 0 picks
// one) or "unix" (a path; the socket file gets the process's default mode).
Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address);
Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view network, std::string_view address);
// Listens on a Unix socket whose file has exactly `mode` (e.g. 0600); the file is never
// reachable with wider permissions than mode, even briefly.
Result<std::shared_ptr<UnixListener>> ListenUnix(std::string_view path, uint32_t mode);
// An unconnected UDP socket bound to address ("udp", "udp4", "udp6").
Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, std::string_view address);

// Resolves host names to addresses. The default resolver uses the system's (getaddrinfo), on a
// task so that a context can abandon a slow lookup.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host; an IP literal resolves to itself. network is "ip", "ip4" or "ip6".
  virtual Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view network, std::string_view host);
};
// The process-wide resolver that dials and listens use when they are given none.
Resolver& DefaultResolver();
// Makes resolver the process-wide default (null restores the system's). A resolver once
// installed is kept for the life of the process, so that lookups under way may finish on it.
void SetDefaultResolver(std::shared_ptr<Resolver> resolver);

// A resolver with fixed answers, for tests and pinned names; names it does not know go to the
// fallback (or fail with "no such host" when there is none).
class StaticResolver : public Resolver {
 public:
  explicit StaticResolver(Resolver* fallback = nullptr) : fallback_(fallback) {}
  void Add(std::string host, std::vector<IP> ips);
  Result<std::vector<IP>> LookupIP(const Context& ctx, std::string_view network, std::string_view host) override;

 private:
  Resolver* fallback_;
  std::mutex mu_;
  std::map<std::string, std::vector<IP>, std::less<>> hosts_;
};

// The error of a name that does not resolve: "lookup NAME: no such host" Is ErrNoSuchHost.
inline constexpr Kind ErrNoSuchHost{"no such host"};

// Dials "tcp", "tcp4", "tcp6" ("host:port"), "udp*" (a connected UDPConn) or "unix" (a path).
// Subclass and override DialContext to reroute connections in tests or through a proxy.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::shared_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                                    std::string_view address);
  Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address) {
    return DialContext(Background(), network, address);
  }

  // The longest a dial may take, all addresses together; zero for none (the context still
  // bounds it).
  Duration Timeout;
  // TCP keep-alive period; zero for the default (15 s), negative to disable keep-alive.
  Duration KeepAlive;
  // The local address to bind before connecting (TCP and UDP), if any.
  std::optional<AddrPort> LocalAddr;
  // The resolver for host names; the default resolver when null.
  net::Resolver* Resolver = nullptr;
};

// Dials with a default Dialer.
Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address);
Result<std::shared_ptr<Conn>> DialTimeout(std::string_view network, std::string_view address, Duration timeout);

}  // namespace base::net
