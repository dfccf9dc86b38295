// The DNS override: a resolver that sends every query to one server, over UDP and, when an
// answer comes back truncated, TCP.
#include <ares.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/net.h"

namespace tunnel::util::net {

namespace {

using base::net::IP;

// Lives on LookupIP's stack while c-ares holds its address, so LookupIP must not return before
// done is set.
struct lookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IP> ips;
};

// Runs inside a c-ares call on the looking-up thread, so the state needs no lock. The result is
// null when the lookup yields none.
void onAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* res) {
  auto* st = static_cast<lookupState*>(arg);
  st->done = true;
  st->status = status;
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    IP ip;
    if (n->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, 4);
      ip = IP::From4(b);
    } else if (n->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr, 16);
      ip = IP::From16(b);
    }
    // Drops repeated addresses and keeps the first of each, so the order of the answer is
    // preserved.
    if (ip.IsValid() && std::find(st->ips.begin(), st->ips.end(), ip) == st->ips.end())
      st->ips.push_back(ip);
  }
  // c-ares passes ownership of the result to the callback.
  ares_freeaddrinfo(res);
}

// Opens a new channel for each lookup and shares just server_, which no method changes, so lookups
// can run at the same time without a lock.
class aresResolver : public base::net::Resolver {
 public:
  explicit aresResolver(base::net::AddrPort server) : server_(std::move(server)) {}

  base::Result<std::vector<IP>> LookupIP(const base::Context& ctx, std::string_view network,
                                         std::string_view host) override {
    std::string_view h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // Literals and the empty name are answered as the system resolver answers them.
    if (h.empty() || base::net::ParseIP(h)) return Resolver::LookupIP(ctx, network, host);
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    std::string name(h);

    // With an option mask of 0 the fields of opts are ignored; the channel starts from the
    // system's settings, and its server list is replaced below.
    ares_channel ch = nullptr;
    ares_options opts{};
    if (int rc = ares_init_options(&ch, &opts, 0); rc != ARES_SUCCESS) {
      return std::unexpected(base::Errorf("lookup %s: %s", name, ares_strerror(rc)));
    }
    // Zeroed, so the next pointer is null and the list holds exactly one server.
    ares_addr_port_node node{};
    const IP& ip = server_.Addr();
    // An IPv4 address mapped into IPv6 is unwrapped and reached over IPv4.
    if (ip.Is4() || ip.Is4In6()) {
      node.family = AF_INET;
      auto b = ip.Unmap().As4();
      std::memcpy(&node.addr.addr4, b.data(), 4);
    } else {
      node.family = AF_INET6;
      auto b = ip.As16();
      std::memcpy(&node.addr.addr6, b.data(), 16);
    }
    node.udp_port = server_.Port();
    node.tcp_port = server_.Port();
    if (int rc = ares_set_servers_ports(ch, &node); rc != ARES_SUCCESS) {
      // Once the channel exists, every way out has to destroy it.
      ares_destroy(ch);
      return std::unexpected(base::Errorf("lookup %s: %s", name, ares_strerror(rc)));
    }

    lookupState st;
    ares_addrinfo_hints hints{};
    // Any network other than "ip4" or "ip6" asks for both families.
    hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
    // The callback may run before this returns, in which case the loop below is skipped.
    ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAddrInfo, &st);
    bool canceled = false;
    while (!st.done) {
      // ares_cancel runs the callback before it returns, which sets done and ends the loop.
      if (!canceled && ctx.Err()) {
        canceled = true;
        ares_cancel(ch);  // calls back with ARES_ECANCELLED
        continue;
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // Asked again in each round, because c-ares opens and closes sockets as it works, for
      // example when it turns to TCP.
      int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events != 0) fds.push_back(pollfd{socks[i], events, 0});
      }
      // Waits no longer than the library's next time-out, and looks at ctx every 50 ms.
      timeval cap{0, 50000}, tv{};
      timeval* t = ares_timeout(ch, &cap, &tv);
      // Less than a millisecond becomes 0, so poll returns at once and the time-out is handled;
      // the 50000 µs cap gives 50 ms.
      int ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      int n = ::poll(fds.data(), fds.size(), ms);
      // On a time-out or a failed poll, such as one interrupted by a signal, the call without
      // sockets lets c-ares retry or give up on overdue queries. Without it a lost packet would
      // keep the loop running until ctx ends.
      if (n <= 0) {
        ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (const pollfd& p : fds) {
        // Errors and hang-ups count as readable so that c-ares reads the socket and notices them;
        // otherwise poll would report them again at once.
        ares_socket_t r = (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD;
        ares_socket_t w = (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(ch, r, w);
      }
    }
    ares_destroy(ch);

    // Checked before the status, so the caller gets the context's own error instead of a c-ares
    // one.
    if (canceled) return std::unexpected(ctx.Err());
    // A successful answer without addresses also counts as an unknown host. %w lets callers test
    // for ErrNoSuchHost.
    if (st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA || st.status == ARES_ENONAME ||
        (st.status == ARES_SUCCESS && st.ips.empty())) {
      return std::unexpected(base::Errorf("lookup %s: %w", name, base::net::ErrNoSuchHost));
    }
    if (st.status != ARES_SUCCESS) {
      return std::unexpected(base::Errorf("lookup %s: %s", name, ares_strerror(st.status)));
    }
    return st.ips;
  }

 private:
  base::net::AddrPort server_;
};

}  // namespace

// "ns:5353" is returned unchanged and "ns" becomes "ns:53". A bare IPv6 address gets brackets
// first, so that its colons can't be taken for the port separator.
std::string dnsServerHostPort(std::string_view address) {
  if (base::net::SplitHostPort(address)) return std::string(address);
  std::string host(address);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":53";
}

// Installs the new resolver as the last step, so each failure on the way leaves the current one in
// place.
void SetDefaultDNSAddress(std::string_view address) {
  static std::once_flag init;
  std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });

  std::string hostport = dnsServerHostPort(address);
  auto hp = base::net::SplitHostPort(hostport);
  if (!hp) {
    log::Warnf("dns server %s is not usable, the system resolver stays: %v", address, hp.error());
    return;
  }
  auto port = base::net::ParsePort("udp", hp->second);
  if (!port) {
    log::Warnf("dns server %s is not usable, the system resolver stays: %v", address, port.error());
    return;
  }
  IP ip;
  if (auto literal = base::net::ParseIP(hp->first)) {
    ip = *literal;
  } else {
    // Uses a resolver of its own instead of the default one, which an earlier call may have
    // pointed at another DNS server.
    base::net::Resolver system;
    auto ips = system.LookupIP(base::Background(), "ip", hp->first);
    if (!ips) {
      log::Warnf("dns server %s is not usable, the system resolver stays: %v", address,
                 ips.error());
      return;
    }
    // The name is resolved once, here: later changes of its address are not followed, and further
    // addresses are not tried.
    ip = ips->front();
  }
  base::net::SetDefaultResolver(std::make_shared<aresResolver>(base::net::AddrPort(ip, *port)));
}

}  // namespace tunnel::util::net
