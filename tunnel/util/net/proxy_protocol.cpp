/*
 * Turns a pair of addresses into the bytes of a PROXY protocol header. The addresses are first
 * reduced to a kind with an endpoint or path, from which the header struct gets its protocol;
 * Format then writes that struct as a version 1 text line or a version 2 binary block. Pairs that
 * do not match become an unspecified header and not an error, while a protocol the version cannot
 * state fails in Format.
 */
#include <array>
#include <cstring>

#include "base/format.h"
#include "tunnel/util/net/net.h"

namespace tunnel::util::net {

namespace {

using TP = ProxyProtocolHeader::TransportProtocol;

// The length is explicit because the fifth byte is zero and would otherwise end the view after
// four.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr size_t kUnixPathLength = 108;

struct Endpoint {
  enum class Kind { kOther, kTCP, kUDP, kUnix } kind = Kind::kOther;
  base::net::AddrPort ap;
  std::string path;
};

// Goes by the address's dynamic type; any other type gives kOther, which ends as an unspecified
// header.
Endpoint endpointOf(const base::net::Addr& a) {
  if (auto* t = dynamic_cast<const base::net::TCPAddr*>(&a))
    return {Endpoint::Kind::kTCP, t->AddrPort(), {}};
  if (auto* u = dynamic_cast<const base::net::UDPAddr*>(&a))
    return {Endpoint::Kind::kUDP, u->AddrPort(), {}};
  if (auto* x = dynamic_cast<const base::net::UnixAddr*>(&a))
    return {Endpoint::Kind::kUnix, {}, x->Name()};
  return {};
}

bool isV4(const base::net::AddrPort& ap) { return ap.Addr().Is4() || ap.Addr().Is4In6(); }

// High byte first, as the protocol wants: 1000 is 0x03e8 and goes out as 03 e8. Also used for the
// body length.
void putPort(std::string& out, uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xff));
}

// Unmapping first gives a mapped address its 4 bytes in an IPv4 header; in an IPv6 header a plain
// IPv4 address takes the 16-byte mapped form.
void putIP(std::string& out, const base::net::IP& ip, bool v4) {
  if (v4) {
    auto b = ip.Unmap().As4();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    auto b = ip.As16();
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
}

base::Error putPath(std::string& out, const std::string& path) {
  // A path of exactly 108 bytes fits, filling the field with no zero after it.
  if (path.size() > kUnixPathLength) return base::Errorf("unix socket path %q is too long", path);
  std::string field(kUnixPathLength, '\0');
  std::memcpy(field.data(), path.data(), path.size());
  out += field;
  return {};
}

// Drops the zone and writes a mapped address in dotted form, so even a TCP6 line may show 1.2.3.4.
std::string ipText(const base::net::IP& ip) { return ip.WithZone("").Unmap().String(); }

}  // namespace

base::Result<std::string> ProxyProtocolHeader::Format() const {
  bool v4 = Protocol == TP::kTCPv4 || Protocol == TP::kUDPv4;
  bool ip = v4 || Protocol == TP::kTCPv6 || Protocol == TP::kUDPv6;
  if (Version == 1) {
    switch (Protocol) {
      case TP::kUnspec:
        return std::string("PROXY UNKNOWN\r\n");
      case TP::kTCPv4:
      case TP::kTCPv6:
        return base::Sprintf("PROXY %s %s %s %d %d\r\n", v4 ? "TCP4" : "TCP6",
                             ipText(Source.Addr()), ipText(Destination.Addr()), Source.Port(),
                             Destination.Port());
      default:
        return std::unexpected(base::Errorf("version 1 states only TCP over IPv4 or IPv6"));
    }
  }
  if (Version != 2) return std::unexpected(base::Errorf("unknown version %d", Version));
  std::string body;
  if (ip) {
    putIP(body, Source.Addr(), v4);
    putIP(body, Destination.Addr(), v4);
    putPort(body, Source.Port());
    putPort(body, Destination.Port());
  } else if (Protocol == TP::kUnixStream || Protocol == TP::kUnixDatagram) {
    if (base::Error err = putPath(body, SourcePath)) return std::unexpected(err);
    if (base::Error err = putPath(body, DestinationPath)) return std::unexpected(err);
  }
  std::string out(kV2Signature);
  out.push_back(static_cast<char>(0x21));  // version 2, command PROXY
  // The enum values are the wire bytes, address family in the high half and transport in the low,
  // so they must not be renumbered.
  out.push_back(static_cast<char>(Protocol));
  // The body is 0, 12, 36 or 216 bytes long, so its size fits in 16 bits.
  putPort(out, static_cast<uint16_t>(body.size()));
  return out + body;
}

ProxyProtocolHeader BuildProxyProtocolHeaderStruct(const base::net::Addr& src,
                                                   const base::net::Addr& dst,
                                                   std::string_view version) {
  ProxyProtocolHeader h;
  h.Version = version == "v1" ? 1 : 2;
  Endpoint s = endpointOf(src), d = endpointOf(dst);
  // Protocol is still kUnspec here, which gives "PROXY UNKNOWN" in version 1 and an empty body in
  // version 2.
  if (s.kind != d.kind) return h;
  switch (s.kind) {
    case Endpoint::Kind::kTCP:
    case Endpoint::Kind::kUDP: {
      if (!s.ap.IsValid() || !d.ap.IsValid()) return h;
      // One real IPv6 address is enough to make the whole header IPv6.
      bool v4 = isV4(s.ap) && isV4(d.ap);
      bool tcp = s.kind == Endpoint::Kind::kTCP;
      h.Protocol = v4 ? (tcp ? TP::kTCPv4 : TP::kUDPv4) : (tcp ? TP::kTCPv6 : TP::kUDPv6);
      h.Source = s.ap;
      h.Destination = d.ap;
      break;
    }
    case Endpoint::Kind::kUnix:
      h.Protocol = TP::kUnixStream;
      h.SourcePath = s.path;
      h.DestinationPath = d.path;
      break;
    default:
      break;
  }
  return h;
}

base::Result<std::string> BuildProxyProtocolHeader(const base::net::Addr& src,
                                                   const base::net::Addr& dst,
                                                   std::string_view version) {
  auto bytes = BuildProxyProtocolHeaderStruct(src, dst, version).Format();
  if (!bytes)
    return std::unexpected(
        base::Errorf("failed to write proxy protocol header: %w", bytes.error()));
  return bytes;
}

}  // namespace tunnel::util::net
