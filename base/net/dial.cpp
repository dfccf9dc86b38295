// Name resolution and dialing.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/net/fd.h"
#include "base/net/socket.h"
#include "base/sync.h"

namespace base::net {

using internal::SocketFD;

namespace {

bool FamilyMatches(std::string_view network, const IP& ip) {
  if (network.ends_with('4')) return ip.Is4() || ip.Is4In6();
  if (network.ends_with('6')) return ip.Is6() && !ip.Is4In6();
  return true;
}

Result<std::vector<IP>> SystemLookup(std::string host, std::string network) {
  addrinfo hints{};
  hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // These codes mean the name has no answer and become ErrNoSuchHost, which callers can test
    // with Is. Other failures, such as a temporary one, keep their own text.
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
      return std::unexpected(Errorf("lookup %s: %w", host, ErrNoSuchHost));
    }
    return std::unexpected(Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof ss));
    IP ip = internal::FromSockaddr(ss).Addr();
    // Drops duplicates but keeps the system's order, in which DialContext tries the addresses.
    if (ip.IsValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(Errorf("lookup %s: %w", host, ErrNoSuchHost));
  return out;
}

// Socket deadlines are wall-clock instants, so the time left on the steady clock is added to the
// system clock: 3 s left becomes now plus 3 s. An instant already past stays past.
Time WallFromSteady(SteadyTime t) {
  auto rem = t - std::chrono::steady_clock::now();
  return Time::FromSystem(std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(rem));
}

// Connects one socket to `to`, bounded by `deadline` and ctx.
Result<std::shared_ptr<SocketFD>> ConnectOne(const Context& ctx, int family, int type, const sockaddr* to,
                                             socklen_t to_len, const std::optional<AddrPort>& local,
                                             std::optional<SteadyTime> deadline) {
  // Non-blocking, so that connect returns at once and the waiting is done by SocketFD, which can
  // be interrupted.
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(MakeSyscallError("socket", errno));
  // New takes over fd even when it fails, so no path below closes it.
  auto made = SocketFD::New(fd);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<SocketFD> s(std::move(*made));
  if (local && family != AF_UNIX) {
    sockaddr_storage ss;
    socklen_t len = internal::ToSockaddr(*local, &ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      return std::unexpected(MakeSyscallError("bind", errno));
    }
  }
  if (deadline) (void)s->SetWriteDeadline(WallFromSteady(*deadline));
  // Cancelling ctx ends the wait by setting a deadline long past, one second into 1970. The
  // callback holds its own reference to s, so the socket outlives it.
  StopFunc stop = AfterFunc(ctx, [s] { (void)s->SetWriteDeadline(Time::FromUnix(1, 0)); });
  Error err = s->Connect(to, to_len);
  stop();
  // Checked before err, because a cancelled connect comes back as a timeout and the caller should
  // see the context's own error. A connect that succeeded just as ctx ended is dropped too.
  if (Error cerr = ctx.Err()) return std::unexpected(cerr);
  if (err) return std::unexpected(err);
  (void)s->SetWriteDeadline(Time());
  return s;
}

}  // namespace

// An IP literal is answered here without a lookup, even if ctx has ended; names go to the system's
// resolver.
Result<std::vector<IP>> Resolver::LookupIP(const Context& ctx, std::string_view network, std::string_view host) {
  std::string_view h = host;
  // Strips the brackets of an IPv6 literal, so [::1] becomes ::1. An empty pair is left as it is.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (Result<IP> ip = ParseIP(h)) {
    if (!FamilyMatches(network, *ip)) {
      return std::unexpected(Errorf("lookup %s: no suitable address", std::string(host)));
    }
    return std::vector<IP>{*ip};
  }
  if (h.empty()) return std::unexpected(Errorf("lookup : %w", ErrNoSuchHost));
  if (Error err = ctx.Err()) return std::unexpected(err);
  // getaddrinfo cannot be interrupted: it runs on its own task, which the caller may abandon.
  Chan<Result<std::vector<IP>>> ch(1);
  // The task may outlive this call, so it captures the channel and both strings by value. The
  // channel has room for the one result, so an abandoned task can still finish.
  Go("resolve", [ch, name = std::string(h), net = std::string(network)] { ch.TrySend(SystemLookup(name, net)); });
  // Two results are nested: the outer one fails when ctx ends first, the inner one is the outcome
  // of the lookup.
  Result<Result<std::vector<IP>>> r = ch.Recv(ctx);
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

namespace {

// Never deleted, so a task still running at process exit can go on using it.
Resolver* SystemResolver() {
  static Resolver* r = new Resolver();
  return r;
}

// Null stands for the system resolver.
std::atomic<Resolver*> g_default_resolver{nullptr};

}  // namespace

Resolver& DefaultResolver() {
  Resolver* r = g_default_resolver.load(std::memory_order_acquire);
  return r != nullptr ? *r : *SystemResolver();
}

// Keeps each installed resolver for the life of the process. DefaultResolver returns a plain
// reference, which a dial may still be using after the default has been replaced.
void SetDefaultResolver(std::shared_ptr<Resolver> resolver) {
  static std::mutex mu;
  static auto* installed = new std::vector<std::shared_ptr<Resolver>>();
  std::lock_guard lock(mu);
  if (resolver) installed->push_back(resolver);
  g_default_resolver.store(resolver.get(), std::memory_order_release);
}

void StaticResolver::Add(std::string host, std::vector<IP> ips) {
  std::lock_guard lock(mu_);
  // Adding a host again replaces its addresses; the lists are not merged.
  hosts_[std::move(host)] = std::move(ips);
}

// Looks in its own table first, then treats the host as an IP literal, then asks the fallback. The
// lock covers the table alone, so a slow fallback does not hold up Add.
Result<std::vector<IP>> StaticResolver::LookupIP(const Context& ctx, std::string_view network, std::string_view host) {
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(host);
    if (it != hosts_.end()) {
      std::vector<IP> out;
      for (const IP& ip : it->second) {
        if (FamilyMatches(network, ip)) out.push_back(ip);
      }
      // A known host without an address of the wanted family ends here and is not passed to the
      // fallback.
      if (out.empty()) return std::unexpected(Errorf("lookup %s: %w", std::string(host), ErrNoSuchHost));
      return out;
    }
  }
  if (ParseIP(host) || fallback_ == nullptr) {
    if (ParseIP(host)) return Resolver::LookupIP(ctx, network, host);
    return std::unexpected(Errorf("lookup %s: %w", std::string(host), ErrNoSuchHost));
  }
  return fallback_->LookupIP(ctx, network, host);
}

Result<std::shared_ptr<Conn>> Dialer::DialContext(const Context& ctx, std::string_view network,
                                                  std::string_view address) {
  auto fail = [&](Error err) {
    return std::unexpected(MakeError<OpError>("dial", std::string(network), "", std::string(address), err));
  };
  std::optional<SteadyTime> deadline = ctx.Deadline();
  // The earlier limit wins: with 5 s left in ctx and a Timeout of 2 s, the dial gets 2 s. A zero
  // Timeout adds no limit.
  if (Timeout > Duration()) {
    SteadyTime t = std::chrono::steady_clock::now() + Timeout.Chrono();
    if (!deadline || t < *deadline) deadline = t;
  }
  if (Error err = ctx.Err()) return fail(err);

  if (network == "unix") {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // A path must leave room for its ending zero, so one that fills sun_path is refused rather
    // than cut short.
    if (address.empty() || address.size() >= sizeof sun.sun_path) return fail(ErrInvalid);
    std::memcpy(sun.sun_path, address.data(), address.size());
    // The length covers the path and its ending zero, which is there because sun starts out
    // zeroed.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    auto s = ConnectOne(ctx, AF_UNIX, SOCK_STREAM, reinterpret_cast<sockaddr*>(&sun), len, std::nullopt, deadline);
    if (!s) return fail(s.error());
    return std::make_shared<UnixConn>(std::move(*s), UnixAddr(), UnixAddr(std::string(address)));
  }

  bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  bool udp = network == "udp" || network == "udp4" || network == "udp6";
  if (!tcp && !udp) return fail(NewError("unknown network " + std::string(network)));
  auto hp = SplitHostPort(address);
  if (!hp) return fail(hp.error());
  auto port = ParsePort(network, hp->second);
  if (!port) return fail(port.error());
  std::string family = network.ends_with('4') ? "ip4" : network.ends_with('6') ? "ip6" : "ip";
  // An address without a host, such as :80, dials the local machine.
  std::string host = hp->first.empty() ? "127.0.0.1" : hp->first;
  net::Resolver& resolver = Resolver != nullptr ? *Resolver : DefaultResolver();
  Result<std::vector<IP>> ips;
  // The lookup uses up part of the same deadline as the connects that follow.
  if (deadline) {
    auto [dctx, cancel] = WithDeadline(ctx, *deadline);
    ips = resolver.LookupIP(dctx, family, host);
    cancel();
  } else {
    ips = resolver.LookupIP(ctx, family, host);
  }
  // A lookup that ran out of time is reported as a timeout, as a connect would be.
  if (!ips) return fail(Is(ips.error(), ErrDeadlineExceeded) ? NewTimeoutError() : ips.error());

  Error first_err;
  for (size_t i = 0; i < ips->size(); i++) {
    AddrPort ap((*ips)[i], *port);
    // Each address gets an equal share of the time left, but at least two seconds.
    std::optional<SteadyTime> attempt = deadline;
    // The last address gets all the time that is left, so it needs no share.
    if (deadline && ips->size() - i > 1) {
      auto left = *deadline - std::chrono::steady_clock::now();
      // With 9 s left and three addresses, the first gets 3 s. With 3 s left its share of 1 s is
      // raised to 2 s, and with 1 s left it gets just that second.
      auto share = left / static_cast<int64_t>(ips->size() - i);
      if (share < std::chrono::seconds(2)) share = std::min<decltype(left)>(left, std::chrono::seconds(2));
      attempt = std::chrono::steady_clock::now() + share;
    }
    sockaddr_storage ss;
    socklen_t len = internal::ToSockaddr(ap, &ss);
    int fam = ap.Addr().Is4() ? AF_INET : AF_INET6;
    auto s = ConnectOne(ctx, fam, tcp ? SOCK_STREAM : SOCK_DGRAM, reinterpret_cast<sockaddr*>(&ss), len, LocalAddr,
                        attempt);
    if (!s) {
      Error err = MakeError<OpError>("dial", std::string(network), "", ap.String(), s.error());
      // Later failures are dropped: the caller sees the error of the first address tried.
      if (!first_err) first_err = err;
      // Once ctx has ended, the remaining addresses would fail the same way.
      if (ctx.Err()) break;
      continue;
    }
    int fd = (*s)->fd();
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
    // The kernel chose the local address during the connect, so it is read back from the socket.
    AddrPort lap = internal::FromSockaddr(local);
    // Connecting a UDP socket sends nothing and merely fixes its peer, so success does not mean
    // that anyone is listening.
    if (udp) return std::make_shared<UDPConn>(std::move(*s), UDPAddr(lap), UDPAddr(ap));
    auto c = std::make_shared<TCPConn>(std::move(*s), TCPAddr(lap), TCPAddr(ap));
    (void)c->SetNoDelay(true);
    // A negative KeepAlive leaves the socket's setting alone, and zero stands for 15 s.
    if (KeepAlive >= Duration()) (void)c->SetKeepAlivePeriod(KeepAlive == Duration() ? kSecond * 15 : KeepAlive);
    return std::shared_ptr<Conn>(std::move(c));
  }
  return std::unexpected(first_err);
}

Result<std::shared_ptr<Conn>> Dial(std::string_view network, std::string_view address) {
  Dialer d;
  return d.DialContext(Background(), network, address);
}

Result<std::shared_ptr<Conn>> DialTimeout(std::string_view network, std::string_view address, Duration timeout) {
  Dialer d;
  d.Timeout = timeout;
  return d.DialContext(Background(), network, address);
}

}  // namespace base::net
