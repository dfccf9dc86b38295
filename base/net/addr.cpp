/*
 * Parses, classifies and prints IP addresses, address-port pairs, prefixes and host:port strings.
 * An IP keeps both families in one 16-byte array, IPv4 in the last four bytes behind 0xff 0xff,
 * and bits_ (32 or 128) tells them apart, so prefix masks can share code. ParseAddrPort and
 * ParsePrefix cut their text at the last separator and leave the address to ParseIP, which picks
 * the IPv4 or IPv6 parser.
 */
#include "base/net/addr.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace base::net {
namespace {

Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + Quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + Quote(at) + ")";
  return NewError(std::move(text));
}

// Parses in[off:end] as four dotted-decimal fields into out.
Error ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so 0 passes and 01 does not.
      if (digits == 1 && val == 0) return ParseAddrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      digits++;
      // Checking after each digit keeps val at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (val > 255) return ParseAddrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return ParseAddrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      if (pos == 3) return ParseAddrError(in, "IPv4 address too long");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return ParseAddrError(in, "unexpected character", s.substr(i));
    }
  }
  // No dot follows the last field, so it is stored here; three dots must have been seen, which
  // also turns away empty input.
  if (pos < 3) return ParseAddrError(in, "IPv4 address too short");
  out[3] = static_cast<uint8_t>(val);
  return {};
}

Result<IP> ParseIPv4(std::string_view in) {
  std::array<uint8_t, 4> b{};
  if (Error err = ParseIPv4Fields(in, 0, in.size(), b.data())) return std::unexpected(err);
  return IP::From4(b);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<IP> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return std::unexpected(ParseAddrError(in, "zone must be a non-empty string"));
  }
  std::array<uint8_t, 16> ip{};
  // ellipsis is the byte index where '::' stands, or -1 without one; i below counts the bytes
  // filled so far.
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IP::IPv6Unspecified().WithZone(zone);
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); off++) {
      int h = HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      if (off > 3) return std::unexpected(ParseAddrError(in, "each group must have 4 or less digits", s));
      if (acc > 0xffff) return std::unexpected(ParseAddrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) {
      return std::unexpected(ParseAddrError(in, "each colon-separated field must have at least one digit", s));
    }
    // The digits just read as hex are really the first decimal field, so acc is dropped and the
    // text is read again from the start of s.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return std::unexpected(ParseAddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      }
      if (i + 4 > 16) {
        return std::unexpected(ParseAddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (Error err = ParseIPv4Fields(in, end - s.size(), end, ip.data() + i)) return std::unexpected(err);
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return std::unexpected(ParseAddrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return std::unexpected(ParseAddrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::unexpected(ParseAddrError(in, "multiple :: in address", s));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::unexpected(ParseAddrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return std::unexpected(ParseAddrError(in, "address string too short"));
    // Opens the gap that '::' stands for. For 1::2, i is 4, ellipsis 2 and n 12: bytes 2 and 3
    // move to 14 and 15, then bytes 2 to 13 are zeroed. Going from the last byte down keeps a move
    // from overwriting bytes still to be moved.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; j--) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return std::unexpected(ParseAddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return IP::From16(ip).WithZone(zone);
}

void AppendHex(std::string& out, unsigned v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

}  // namespace

IP IP::From4(std::array<uint8_t, 4> b) {
  IP ip;
  // The 0xff pair makes the bytes those of the IPv4-mapped IPv6 form, so bits_ is what separates
  // an IPv4 address from its mapped form.
  ip.addr_[10] = ip.addr_[11] = 0xff;
  std::copy(b.begin(), b.end(), ip.addr_.begin() + 12);
  ip.bits_ = 32;
  return ip;
}

IP IP::From16(std::array<uint8_t, 16> b) {
  IP ip;
  ip.addr_ = b;
  ip.bits_ = 128;
  return ip;
}

IP IP::IPv6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

bool IP::Is4In6() const {
  // An IPv4 address has the same 0xff bytes, so the family has to be checked first.
  if (!Is6()) return false;
  for (int i = 0; i < 10; i++) {
    if (addr_[i] != 0) return false;
  }
  return addr_[10] == 0xff && addr_[11] == 0xff;
}

IP IP::Unmap() const { return Is4In6() ? From4(As4()) : *this; }

IP IP::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IP ip = *this;
  ip.zone_ = std::move(zone);
  return ip;
}

bool IP::IsLoopback() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.addr_[12] == 127;
  if (ip.Is6()) return ip.addr_ == IPv6Loopback().addr_;
  return false;
}

bool IP::IsPrivate() const {
  IP ip = Unmap();
  const auto& a = ip.addr_;
  if (ip.Is4()) {
    // The 0xf0 mask lets the byte after 172 run from 16 to 31: 20 & 0xf0 is 16 and matches, 32 &
    // 0xf0 is 32 and does not.
    return a[12] == 10 || (a[12] == 172 && (a[13] & 0xf0) == 16) || (a[12] == 192 && a[13] == 168);
  }
  if (ip.Is6()) return (a[0] & 0xfe) == 0xfc;
  return false;
}

bool IP::IsUnspecified() const {
  if (Is4()) return As4() == std::array<uint8_t, 4>{};
  if (Is6()) return addr_ == std::array<uint8_t, 16>{};
  return false;
}

bool IP::IsMulticast() const {
  IP ip = Unmap();
  if (ip.Is4()) return (ip.addr_[12] & 0xf0) == 0xe0;
  if (ip.Is6()) return ip.addr_[0] == 0xff;
  return false;
}

bool IP::IsLinkLocalUnicast() const {
  IP ip = Unmap();
  if (ip.Is4()) return ip.addr_[12] == 169 && ip.addr_[13] == 254;
  // The 0xc0 mask compares the top two bits, so the second byte may be 0x80 to 0xbf, which makes a
  // 10-bit prefix.
  if (ip.Is6()) return ip.addr_[0] == 0xfe && (ip.addr_[1] & 0xc0) == 0x80;
  return false;
}

// Private ranges are not excluded, so an address can be both private and global unicast.
bool IP::IsGlobalUnicast() const {
  IP ip = Unmap();
  if (!ip.IsValid()) return false;
  if (ip.Is4() && ip.As4() == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsMulticast() && !ip.IsLinkLocalUnicast() &&
         !(ip.Is6() && ip.addr_[0] == 0xff && (ip.addr_[1] & 0x0f) == 0x02);
}

std::string IP::String() const {
  if (Is4()) {
    std::string out;
    for (int i = 12; i < 16; i++) {
      if (i > 12) out += '.';
      out += std::to_string(addr_[i]);
    }
    return out;
  }
  if (!Is6()) return "invalid IP";
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + Unmap().String();
  } else {
    auto group = [&](int i) { return static_cast<unsigned>(addr_[2 * i] << 8 | addr_[2 * i + 1]); };
    int zero_start = 255, zero_end = 255;
    for (int i = 0; i < 8; i++) {
      int j = i;
      while (j < 8 && group(j) == 0) j++;
      // A single zero group is not shortened, and among runs of equal length the strict comparison
      // keeps the first: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
      if (int l = j - i; l >= 2 && l > zero_end - zero_start) {
        zero_start = i;
        zero_end = j;
      }
    }
    for (int i = 0; i < 8; i++) {
      if (i == zero_start) {
        out += "::";
        // Jumps to the group after the run, which then needs no colon of its own; a run that
        // reaches the end leaves nothing more to print.
        i = zero_end;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      AppendHex(out, group(i));
    }
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

// The family decides first, so IPv4 sorts before IPv6 and an IPv4 address does not compare equal
// to its mapped form, whose bytes are the same.
std::strong_ordering IP::operator<=>(const IP& o) const {
  if (auto c = bits_ <=> o.bits_; c != 0) return c;
  if (auto c = addr_ <=> o.addr_; c != 0) return c;
  return zone_ <=> o.zone_;
}

Result<IP> ParseIP(std::string_view s) {
  // The first of these characters decides, so an IPv6 address with dotted fields at its end still
  // goes to ParseIPv6, its colon coming first.
  for (char c : s) {
    switch (c) {
      case '.':
        return ParseIPv4(s);
      case ':':
        return ParseIPv6(s);
      case '%':
        return std::unexpected(ParseAddrError(s, "missing IPv6 address"));
      default:
        break;
    }
  }
  return std::unexpected(ParseAddrError(s, "unable to parse IP"));
}

std::string AddrPort::String() const {
  if (ip_.Is4()) return ip_.String() + ":" + std::to_string(port_);
  if (ip_.Is6()) return "[" + ip_.String() + "]:" + std::to_string(port_);
  return "invalid AddrPort";
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::unexpected(NewError("not an ip:port"));
  std::string_view ip = s.substr(0, i), port = s.substr(i + 1);
  if (ip.empty()) return std::unexpected(NewError("no IP"));
  if (port.empty()) return std::unexpected(NewError("no port"));
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return std::unexpected(NewError("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port[0] == '+' || r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535) {
    return std::unexpected(NewError("invalid port " + Quote(port) + " parsing " + Quote(s)));
  }
  Result<IP> addr = ParseIP(ip);
  if (!addr) return std::unexpected(addr.error());
  if (v6 && addr->Is4()) {
    return std::unexpected(
        NewError("invalid ip:port " + Quote(s) + ", square brackets can only be used with IPv6 addresses"));
  }
  // Without brackets, the end of an IPv6 address could be taken for the port: ::1:80 splits into
  // ::1 and 80, though it is also a whole address.
  if (!v6 && addr->Is6()) {
    return std::unexpected(
        NewError("invalid ip:port " + Quote(s) + ", IPv6 addresses must be surrounded by square brackets"));
  }
  return AddrPort(*addr, static_cast<uint16_t>(p));
}

bool Prefix::Contains(const IP& ip) const {
  // Families must match, so an IPv4 prefix does not contain a mapped address, and an address with
  // a zone is in no prefix.
  if (!IsValid() || ip.BitLen() != ip_.BitLen() || !ip.Zone().empty()) return false;
  auto a = ip.As16(), b = ip_.As16();
  // An IPv4 address starts at byte 12 of the 16, hence 96 more bits: a /12 becomes 108, which is
  // 13 whole bytes and a 0xf0 mask on the next.
  int bits = bits_ + (ip.Is4() ? 96 : 0);
  for (int i = 0; i < 16 && bits > 0; i++, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  auto a = ip_.As16();
  int bits = bits_ + (ip_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; i++, bits -= 8) {
    if (bits >= 8) continue;
    a[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
  }
  IP ip = IP::From16(a);
  // From16 gave a 128-bit address; unmapping restores the IPv4 family, which bits_ is counted in.
  if (ip_.Is4()) ip = ip.Unmap();
  return Prefix(ip, bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return ip_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view msg) {
    return std::unexpected(NewError("netip.ParsePrefix(" + Quote(s) + "): " + std::string(msg)));
  };
  size_t i = s.rfind('/');
  if (i == std::string_view::npos) return fail("no '/'");
  Result<IP> ip = ParseIP(s.substr(0, i));
  if (!ip) return fail(ip.error().Message());
  if (!ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = s.substr(i + 1);
  // from_chars would accept a minus sign or leading zeros, so a text of two or more characters
  // must begin with 1 to 9: 24 passes, 08 does not.
  if (bits_text.size() > 1 && (bits_text[0] < '1' || bits_text[0] > '9')) {
    return fail("bad bits after slash: " + Quote(bits_text));
  }
  int bits = 0;
  auto r = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (bits_text.empty() || r.ec != std::errc() || r.ptr != bits_text.data() + bits_text.size()) {
    return fail("bad bits after slash: " + Quote(bits_text));
  }
  if (bits < 0 || bits > ip->BitLen()) return fail("prefix length out of range");
  // Host bits are kept as given; Masked clears them.
  return Prefix(*ip, bits);
}

std::string AddrError::Message() const {
  if (addr_.empty()) return err_;
  return "address " + addr_ + ": " + err_;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(MakeError<AddrError>(std::string(why), std::string(hp)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // j and k mark where the bracket searches below begin, so that they skip a proper pair: for
  // [::1]:80, j is 1 and k is 5, just past the ']'.
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(kMissingPort);
    // The ']' must stand directly before the last colon. If a colon follows it but is not the
    // last, there are too many; otherwise the port is missing.
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(hp.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<uint16_t> ParsePort(std::string_view network, std::string_view port) {
  if (port.empty()) return std::unexpected(NewError("missing port"));
  unsigned p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // A number that unsigned can hold but a port cannot, such as 70000, is refused as invalid; one
  // too large for unsigned fails in from_chars and ends as an unknown port.
  if (r.ec == std::errc() && r.ptr == port.data() + port.size()) {
    if (p > 65535) return std::unexpected(MakeError<AddrError>("invalid port", std::string(port)));
    return static_cast<uint16_t>(p);
  }
  static constexpr std::pair<std::string_view, uint16_t> kServices[] = {
      {"http", 80}, {"https", 443}, {"ftp", 21}, {"ssh", 22}, {"domain", 53}, {"socks", 1080}};
  (void)network;
  for (const auto& [name, number] : kServices) {
    if (port == name) return number;
  }
  return std::unexpected(MakeError<AddrError>("unknown port", std::string(network) + "/" + std::string(port)));
}

std::string TCPAddr::String() const { return ap_.IsValid() ? ap_.String() : "<nil>"; }
std::string UDPAddr::String() const { return ap_.IsValid() ? ap_.String() : "<nil>"; }

}  // namespace base::net
