// Which resolved addresses an exchange may dial.
#include <array>
#include <string_view>
#include <vector>

#include "sdk/relayknock/nativeudp/nativeudp.h"

namespace sdk::relayknock::nativeudp {

namespace {

// The texts are literals in this file, so a parse failure is a programming mistake. It would show
// up in value() when a table is first used, not at start-up.
std::vector<base::net::Prefix> parsePrefixes(std::initializer_list<std::string_view> texts) {
  std::vector<base::net::Prefix> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) out.push_back(base::net::ParsePrefix(t).value());
  return out;
}

// The IPv6 global unicast allocations.
const std::vector<base::net::Prefix>& ipv6UnicastAllocations() {
  // Built on the first call and shared afterwards; C++ makes this initialisation safe across
  // threads.
  static const std::vector<base::net::Prefix> prefixes = parsePrefixes({
      "2001:200::/23", "2001:400::/23",  "2001:600::/23",  "2001:800::/22",  "2001:c00::/23",
      "2001:e00::/23", "2001:1200::/23", "2001:1400::/22", "2001:1800::/23", "2001:1a00::/23",
      "2001:1c00::/22", "2001:2000::/19", "2001:4000::/23", "2001:4200::/23", "2001:4400::/23",
      "2001:4600::/23", "2001:4800::/23", "2001:4a00::/23", "2001:4c00::/23", "2001:5000::/20",
      "2001:8000::/19", "2001:a000::/20", "2001:b000::/20", "2003::/18",      "2400::/12",
      "2410::/12",      "2600::/12",      "2610::/23",      "2620::/23",      "2630::/12",
      "2800::/12",      "2a00::/12",      "2a10::/12",      "2c00::/12",
  });
  return prefixes;
}

// Special-purpose ranges that are never dialled.
const std::vector<base::net::Prefix>& nonPublicPrefixes() {
  static const std::vector<base::net::Prefix> prefixes = parsePrefixes({
      "0.0.0.0/8",      "100.64.0.0/10",  "192.0.0.0/24",   "192.0.2.0/24",  "192.88.99.0/24",
      "198.18.0.0/15",  "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",   "100::/64",
      "64:ff9b::/96",   "64:ff9b:1::/48", "2001::/23",      "2001:db8::/32", "2002::/16",
      "3fff::/20",      "5f00::/16",      "fec0::/10",
  });
  return prefixes;
}

bool inAny(const std::vector<base::net::Prefix>& prefixes, const base::net::IP& ip) {
  for (const base::net::Prefix& p : prefixes) {
    if (p.Contains(ip)) return true;
  }
  return false;
}

bool isLinkLocalMulticast(const base::net::IP& ip) {
  if (ip.Is4()) {
    auto a = ip.As4();
    return a[0] == 224 && a[1] == 0 && a[2] == 0;
  }
  auto a = ip.As16();
  return ip.Is6() && a[0] == 0xff && a[1] == 0x02;
}

}  // namespace

bool publicRoutableAddress(const base::net::IP& ip) {
  if (!ip.IsValid() || !ip.IsGlobalUnicast()) return false;
  if (ip.IsPrivate() || isLinkLocalMulticast(ip)) return false;
  if (ip.Is6() && !inAny(ipv6UnicastAllocations(), ip)) return false;
  // Needed even after the allocation check, because the lists overlap: 2001:db8::/32 lies inside
  // the allocation 2001:c00::/23, which spans 2001:c00 to 2001:dff, and is refused only here.
  return !inAny(nonPublicPrefixes(), ip);
}

}  // namespace sdk::relayknock::nativeudp
