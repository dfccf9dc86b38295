/*
 * Dials go through a table from the requested address to the one really connected to, and a miss
 * fails before any connection. MapHost sets up both ends: the resolver yields an invented IP, and
 * the table leads it to loopback.
 */
#include "testsupport/map_dialer.h"

namespace testsupport {

void MapDialer::Map(std::string from, std::string to) {
  std::lock_guard lock(mu_);
  map_[std::move(from)] = std::move(to);
}

base::Result<std::shared_ptr<base::net::Conn>> MapDialer::DialContext(const base::Context& ctx,
                                                                      std::string_view network,
                                                                      std::string_view address) {
  std::string to;
  {
    std::lock_guard lock(mu_);
    dialed_.emplace_back(address);
    auto it = map_.find(std::string(address));
    if (it == map_.end()) return std::unexpected(base::Errorf("test dialer: %s is not mapped", address));
    to = it->second;
  }
  // The lock is released by now, so a slow dial does not block other callers.
  return base::net::Dialer::DialContext(ctx, network, to);
}

std::string MapDialer::MapHost(base::net::StaticResolver& resolver, const std::string& host, int port,
                               const std::string& loopback) {
  std::string ip;
  {
    // This lock must end before Map is called, which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    ip = "1.2.3." + std::to_string(nextHost_++);
  }
  resolver.Add(host, {base::net::ParseIP(ip).value()});
  Map(ip + ":" + std::to_string(port), loopback);
  return ip;
}

std::vector<std::string> MapDialer::Dialed() {
  std::lock_guard lock(mu_);
  return dialed_;
}

}  // namespace testsupport
