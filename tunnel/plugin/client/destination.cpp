/*
 * Keeps proxy users away from the client's admin listener while letting them connect elsewhere.
 * The constructor reduces the admin address to a port plus either a list of addresses or a flag
 * for the whole machine, and IsAdmin compares against these. Dial splits the address, has Check
 * resolve and test it, and connects only to the addresses Check returned. The members are not
 * changed after construction.
 */
#include "tunnel/plugin/client/destination.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/format.h"
#include "base/net/socket.h"
#include "tunnel/util/socks5/socks5.h"

namespace tunnel::plugin::client {

namespace {

// The addresses of the machine's interfaces.
std::vector<base::net::IP> localAddresses() {
  std::vector<base::net::IP> out;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> b;
      // sin_addr is in network byte order, so its bytes can be copied as they lie.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(base::net::IP::From4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(base::net::IP::From16(b));
    }
  }
  freeifaddrs(list);
  return out;
}

base::Error refused(std::string_view address) {
  return base::Errorf("dial tcp %s: %w: %w", address, util::socks5::ErrHostUnreachable,
                      ErrAdminDestination);
}

}  // namespace

DestinationGuard::DestinationGuard(std::string_view adminAddr) {
  if (adminAddr.empty()) return;
  auto hp = base::net::SplitHostPort(adminAddr);
  if (!hp) return;
  auto port = base::net::ParsePort("tcp", hp->second);
  if (!port || *port == 0) return;
  // A nonzero port_ is what switches IsAdmin on.
  port_ = *port;
  std::string host = hp->first;
  if (host.empty()) {
    anyAddress_ = true;
    return;
  }
  if (auto ip = base::net::ParseIP(host)) {
    if (ip->IsUnspecified()) {
      anyAddress_ = true;
    } else {
      ips_.push_back(ip->Unmap());
    }
    return;
  }
  // A name: the addresses it stands for now, and loopback when it names nothing.
  auto ips = base::net::DefaultResolver().LookupIP(base::Background(), "ip", host);
  if (ips) {
    for (const auto& ip : *ips) ips_.push_back(ip.Unmap());
  }
  if (ips_.empty()) {
    ips_.push_back(base::net::IP::IPv4Loopback());
    ips_.push_back(base::net::IP::IPv6Loopback());
  }
}

bool DestinationGuard::IsAdmin(const base::net::IP& ip, uint16_t port) const {
  if (port_ == 0 || port != port_) return false;
  // The zone goes because interface addresses are built from bare bytes: fe80::1%eth0 has to equal
  // fe80::1.
  base::net::IP addr = ip.Unmap().WithZone("");
  if (anyAddress_) {
    if (addr.IsLoopback() || addr.IsUnspecified()) return true;
    // The interfaces are read on each call, so an address gained after construction counts as
    // well.
    for (const auto& local : localAddresses()) {
      if (local.Unmap() == addr) return true;
    }
    return false;
  }
  // Connecting to the unspecified address reaches the machine itself.
  if (addr.IsUnspecified()) return true;
  return std::find(ips_.begin(), ips_.end(), addr) != ips_.end();
}

base::Result<std::vector<base::net::IP>> DestinationGuard::Check(const base::Context& ctx,
                                                                 std::string_view host,
                                                                 uint16_t port) const {
  auto ips = base::net::DefaultResolver().LookupIP(ctx, "ip", host);
  if (!ips) return std::unexpected(ips.error());
  // One matching address refuses the whole host, even when its other addresses would be allowed.
  for (const auto& ip : *ips) {
    if (IsAdmin(ip, port)) {
      return std::unexpected(refused(base::net::JoinHostPort(host, std::to_string(port))));
    }
  }
  return *ips;
}

base::Result<std::shared_ptr<base::net::Conn>> DestinationGuard::Dial(
    const base::Context& ctx, std::string_view address) const {
  auto hp = base::net::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  auto port = base::net::ParsePort("tcp", hp->second);
  if (!port) return std::unexpected(port.error());
  auto ips = Check(ctx, hp->first, *port);
  if (!ips) return std::unexpected(ips.error());
  base::net::Dialer dialer;
  base::Error first;
  for (const auto& ip : *ips) {
    // The dialler gets a numeric address, so the name is not looked up a second time.
    auto c = dialer.DialContext(ctx, "tcp", base::net::AddrPort(ip, *port).String());
    if (c) return c;
    // When every attempt fails, the caller sees the error of the first.
    if (!first) first = c.error();
  }
  // Reached without an error only when the lookup gave an empty list.
  if (!first) first = base::Errorf("dial tcp %s: no addresses", address);
  return std::unexpected(first);
}

}  // namespace tunnel::plugin::client
