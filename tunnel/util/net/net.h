// Network helpers of the tunnel engine: the process's DNS server, the in-process listener that
// visitors feed their plugins through, and PROXY protocol headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"

namespace tunnel::util::net {

// Sends the DNS queries of every later name lookup of the process (through
// base::net::DefaultResolver) to address: "host" (port 53) or "host:port". A server given by
// name is resolved once through the system; if that fails, a warning is logged and the system
// resolver stays.
void SetDefaultDNSAddress(std::string_view address);
// The "host:port" SetDefaultDNSAddress sends to: address itself when it has a port, else with
// port 53 (an IPv6 address put in brackets first).
std::string dnsServerHostPort(std::string_view address);

// An in-process listener of 128 places: a connection offered when it is full is closed, Accept
// still hands out what was queued before Close, and its address is "internal".
std::shared_ptr<base::net::InternalListener> NewInternalListener();

// A PROXY protocol header (versions 1 and 2, command PROXY).
struct ProxyProtocolHeader {
  enum class TransportProtocol : uint8_t {
    kUnspec = 0x00,
    kTCPv4 = 0x11,
    kUDPv4 = 0x12,
    kTCPv6 = 0x21,
    kUDPv6 = 0x22,
    kUnixStream = 0x31,
    kUnixDatagram = 0x32,
  };
  uint8_t Version = 2;
  TransportProtocol Protocol = TransportProtocol::kUnspec;
  // IP endpoints (IPv4 ones unmapped; in an IPv6 header IPv4 ones are written mapped).
  base::net::AddrPort Source, Destination;
  // Unix socket paths.
  std::string SourcePath, DestinationPath;

  // The header's bytes: the version-1 text line or the version-2 binary block.
  base::Result<std::string> Format() const;
};

// A header for the two addresses: version 1 when version is exactly "v1", else version 2. TCP
// or UDP over IPv4 when both addresses are IPv4 (an IPv4-mapped address counts), over IPv6 when
// both are IP addresses but not both IPv4; Unix stream for two Unix addresses; unspecified for
// any other pair.
ProxyProtocolHeader BuildProxyProtocolHeaderStruct(const base::net::Addr& src,
                                                   const base::net::Addr& dst,
                                                   std::string_view version);
// The header's bytes; "failed to write proxy protocol header: %v" when that version cannot
// state them (version 1 has only TCP).
base::Result<std::string> BuildProxyProtocolHeader(const base::net::Addr& src,
                                                   const base::net::Addr& dst,
                                                   std::string_view version);

}  // namespace tunnel::util::net
