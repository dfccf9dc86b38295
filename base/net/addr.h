// IP addresses, ports and host:port text, with Go's netip and net parsing rules.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base::net {

// An IPv4 or IPv6 address, optionally with an IPv6 zone (Go's netip.Addr). The default value is
// the invalid address. IPv4-mapped IPv6 addresses (::ffff:1.2.3.4) stay IPv6 until Unmap().
class IP {
 public:
  IP() = default;
  static IP From4(std::array<uint8_t, 4> b);
  static IP From16(std::array<uint8_t, 16> b);
  static IP IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static IP IPv6Unspecified() { return From16({}); }
  static IP IPv6Loopback();
  static IP IPv4Loopback() { return From4({127, 0, 0, 1}); }

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  int BitLen() const { return bits_; }
  // The IPv4 address of an IPv4-mapped IPv6 address; otherwise the address itself.
  IP Unmap() const;
  const std::string& Zone() const { return zone_; }
  // A copy with the zone set; IPv4 addresses have no zone and are returned unchanged.
  IP WithZone(std::string zone) const;

  // The 16-byte form (IPv4 as IPv4-mapped) and, for IPv4, the 4-byte form.
  std::array<uint8_t, 16> As16() const { return addr_; }
  std::array<uint8_t, 4> As4() const { return {addr_[12], addr_[13], addr_[14], addr_[15]}; }

  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsGlobalUnicast() const;

  // "1.2.3.4", "2001:db8::1", "fe80::1%eth0", "::ffff:1.2.3.4"; "invalid IP" for the zero value.
  std::string String() const;

  bool operator==(const IP&) const = default;
  std::strong_ordering operator<=>(const IP& o) const;

 private:
  std::array<uint8_t, 16> addr_{};
  uint8_t bits_ = 0;  // 0 invalid, 32, 128
  std::string zone_;
};

// Go's netip.ParseAddr: dotted-decimal IPv4 without leading zeros, IPv6 with an optional zone.
// Errors read `ParseAddr("1.2.3"): IPv4 address too short`.
Result<IP> ParseIP(std::string_view s);

// An IP and a port (Go's netip.AddrPort).
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(IP ip, uint16_t port) : ip_(std::move(ip)), port_(port) {}
  const IP& Addr() const { return ip_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return ip_.IsValid(); }
  // "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; "invalid AddrPort" for the zero value.
  std::string String() const;
  bool operator==(const AddrPort&) const = default;

 private:
  IP ip_;
  uint16_t port_ = 0;
};

// Go's netip.ParseAddrPort: IPv6 must be in brackets, IPv4 must not be.
Result<AddrPort> ParseAddrPort(std::string_view s);

// An IP network (Go's netip.Prefix); zones are refused.
class Prefix {
 public:
  Prefix() = default;
  Prefix(IP ip, int bits) : ip_(std::move(ip)), bits_(bits) {}
  const IP& Addr() const { return ip_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return ip_.IsValid() && bits_ >= 0 && bits_ <= ip_.BitLen(); }
  // True when ip is of the same family and inside the network (a zoned ip never is).
  bool Contains(const IP& ip) const;
  Prefix Masked() const;
  std::string String() const;
  bool operator==(const Prefix&) const = default;

 private:
  IP ip_;
  int bits_ = -1;
};

Result<Prefix> ParsePrefix(std::string_view s);

// An address error as Go's net.AddrError prints it: "address ADDR: WHY".
class AddrError : public ErrorValue {
 public:
  AddrError(std::string err, std::string addr) : err_(std::move(err)), addr_(std::move(addr)) {}
  std::string Message() const override;
  const std::string& Err() const { return err_; }
  const std::string& Address() const { return addr_; }

 private:
  std::string err_, addr_;
};

// Go's net.SplitHostPort and net.JoinHostPort ("[::1]:80" <-> "::1", "80").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// Parses a decimal port number 0..65535, or a well-known service name for the network ("http",
// "https"). The error reads "invalid port".
Result<uint16_t> ParsePort(std::string_view network, std::string_view port);

// A network endpoint as connections report it (Go's net.Addr).
class Addr {
 public:
  virtual ~Addr() = default;
  // "tcp", "udp", "unix", "pipe".
  virtual std::string Network() const = 0;
  virtual std::string String() const = 0;
};

class TCPAddr : public Addr {
 public:
  TCPAddr() = default;
  explicit TCPAddr(net::AddrPort ap) : ap_(std::move(ap)) {}
  std::string Network() const override { return "tcp"; }
  std::string String() const override;
  const net::AddrPort& AddrPort() const { return ap_; }

 private:
  net::AddrPort ap_;
};

class UDPAddr : public Addr {
 public:
  UDPAddr() = default;
  explicit UDPAddr(net::AddrPort ap) : ap_(std::move(ap)) {}
  std::string Network() const override { return "udp"; }
  std::string String() const override;
  const net::AddrPort& AddrPort() const { return ap_; }

 private:
  net::AddrPort ap_;
};

class UnixAddr : public Addr {
 public:
  UnixAddr() = default;
  explicit UnixAddr(std::string name) : name_(std::move(name)) {}
  std::string Network() const override { return "unix"; }
  std::string String() const override { return name_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// The address of each end of an in-memory pipe or an in-process connection.
class PipeAddr : public Addr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

}  // namespace base::net
