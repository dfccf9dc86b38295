/*
 * Runs one STUN Binding transaction over a UDP socket and reports the address the server saw.
 * Binding draws a random transaction ID, sends the encoded request on a schedule and passes each
 * datagram from the server to ParseBindingAnswer. That parser has three outcomes: an error ends
 * the transaction, an empty optional means keep reading, and a value is the answer. The ID ties
 * these steps together, since it marks the request, is checked in the answer and is part of the
 * mask for IPv6 addresses.
 */
#include "tunnel/nathole/stun.h"

#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/net/conn.h"

namespace tunnel::nathole::stun {
namespace {

// Neither reader checks bounds, so callers must first make sure that at + 2 or at + 4 bytes are
// there.
uint16_t u16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}

// MAPPED-ADDRESS and its relatives: reserved byte, family, port, address; XOR-ed with the cookie
// (and for IPv6 the transaction ID) when xored.
std::optional<base::net::AddrPort> parseAddress(std::span<const uint8_t> v, bool xored, const TransactionID& id) {
  // Four bytes cover the family and port read below; each family then checks for its own address
  // length.
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = u16(v, 2);
  // The port is masked with the cookie's upper half, 0x2112: port 3478 (0x0D96) travels as 0x2C84,
  // and the same XOR turns it back.
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  // The mask is the 4 cookie bytes followed by the 12 ID bytes. IPv4 uses only the first four,
  // IPv6 all sixteen.
  std::array<uint8_t, 16> mask{};
  mask[0] = kMagicCookie >> 24;
  mask[1] = (kMagicCookie >> 16) & 0xff;
  mask[2] = (kMagicCookie >> 8) & 0xff;
  mask[3] = kMagicCookie & 0xff;
  for (size_t i = 0; i < id.size(); ++i) mask[4 + i] = id[i];
  if (family == 1) {
    if (v.size() < 8) return std::nullopt;
    std::array<uint8_t, 4> a{};
    for (size_t i = 0; i < 4; ++i) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return base::net::AddrPort(base::net::IP::From4(a), port);
  }
  if (family == 2) {
    if (v.size() < 20) return std::nullopt;
    std::array<uint8_t, 16> a{};
    for (size_t i = 0; i < 16; ++i) a[i] = v[4 + i] ^ (xored ? mask[i] : 0);
    return base::net::AddrPort(base::net::IP::From16(a), port);
  }
  return std::nullopt;
}

}  // namespace

std::array<uint8_t, kHeaderSize> EncodeBindingRequest(const TransactionID& id) {
  // Bytes 2 and 3, the attribute length, stay zero because the request carries no attributes.
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = kBindingRequest >> 8;
  b[1] = kBindingRequest & 0xff;
  b[4] = kMagicCookie >> 24;
  b[5] = (kMagicCookie >> 16) & 0xff;
  b[6] = (kMagicCookie >> 8) & 0xff;
  b[7] = kMagicCookie & 0xff;
  std::copy(id.begin(), id.end(), b.begin() + 8);
  return b;
}

base::Result<std::optional<BindingResult>> ParseBindingAnswer(std::span<const uint8_t> d, const TransactionID& id) {
  if (d.size() < kHeaderSize) return std::nullopt;
  const uint16_t type = u16(d, 0);
  if (type != kBindingSuccess && type != kBindingError) return std::nullopt;
  if (u32(d, 4) != kMagicCookie) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), d.begin() + 8)) return std::nullopt;
  // The attributes: the declared length, but never past the datagram.
  size_t end = kHeaderSize + u16(d, 2);
  if (end > d.size()) end = d.size();
  std::optional<base::net::AddrPort> xor_mapped, mapped, other, changed;
  std::optional<std::pair<int, std::string>> error;
  // The loop condition guarantees a whole 4-byte attribute header before it is read.
  for (size_t at = kHeaderSize; at + 4 <= end;) {
    const uint16_t atype = u16(d, at);
    const size_t alen = u16(d, at + 2);
    // A value that runs past the end stops the walk, but the attributes found before it still
    // count.
    if (at + 4 + alen > end) break;
    auto v = d.subspan(at + 4, alen);
    switch (atype) {
      case kAttrXorMappedAddress:
        // The first attribute of a type that parses wins; one that fails to parse leaves the slot
        // open for a later one.
        if (!xor_mapped) xor_mapped = parseAddress(v, true, id);
        break;
      case kAttrMappedAddress:
        if (!mapped) mapped = parseAddress(v, false, id);
        break;
      case kAttrOtherAddress:
        if (!other) other = parseAddress(v, false, id);
        break;
      case kAttrChangedAddress:
        if (!changed) changed = parseAddress(v, false, id);
        break;
      case kAttrErrorCode:
        // The code is a hundreds digit and a remainder: bytes 4 and 1 make 401.
        if (!error && v.size() >= 4)
          error.emplace((v[2] & 0x7) * 100 + v[3], std::string(v.begin() + 4, v.end()));
        break;
      default:
        break;
    }
    // Values are padded to a multiple of 4 that the length leaves out: a 5-byte value takes 8, so
    // the walk moves 12 bytes.
    at += 4 + ((alen + 3) & ~size_t{3});
  }
  if (type == kBindingError) {
    if (!error) error.emplace(0, "");
    return std::unexpected(base::Errorf("STUN binding error %d: %s", error->first, error->second));
  }
  BindingResult r;
  // The XOR-ed form is preferred because some NATs rewrite plain addresses they find in a payload.
  r.Mapped = xor_mapped ? xor_mapped : mapped;
  r.Other = other ? other : changed;
  return r;
}

base::Result<BindingResult> Binding(base::net::UDPConn& conn, const base::net::AddrPort& server,
                                    base::Time deadline) {
  if (!server.Addr().Is4() && !server.Addr().Is6())
    return std::unexpected(base::Errorf("stun server address %s is neither IPv4 nor IPv6", server.String()));
  TransactionID id{};
  if (base::Error err = base::RandomBytes(id)) return std::unexpected(err);
  const auto req = EncodeBindingRequest(id);
  // A mapped IPv4 sender compares equal to the plain IPv4 server.
  const base::net::IP want = server.Addr().Unmap();
  std::vector<uint8_t> buf(kReadBufferSize);
  const base::Time start = base::RealClock().Now();
  size_t sent = 0;
  for (;;) {
    // The next send, when one is left; the read waits until then at most.
    std::optional<base::Time> next;
    if (sent < kRetransmitAt.size()) next = start.Add(kRetransmitAt[sent]);
    // The first entry of the schedule is zero, so the first pass sends at once.
    if (next && !base::RealClock().Now().Before(*next)) {
      // Only the first send's failure ends the transaction; a later one may yet be answered.
      if (base::Error err = conn.WriteTo(req, server); err && sent == 0) return std::unexpected(err);
      ++sent;
      continue;
    }
    // A send due at or after the deadline is not waited for. With a deadline of 1 s, sends go out
    // at 0 and 500 ms, and the read then waits for the deadline, not for the send at 1500 ms.
    const bool retransmit = next && (deadline.IsZero() || next->Before(deadline));
    (void)conn.SetReadDeadline(retransmit ? *next : deadline);
    auto n = conn.ReadFrom(buf);
    if (!n) {
      // This time-out only means that the next send is due, so the loop goes round to make it.
      if (retransmit && base::net::IsTimeout(n.error())) continue;
      return std::unexpected(n.error());
    }
    const auto& from = n->second;
    if (from.Addr().Unmap() != want || from.Port() != server.Port()) continue;
    auto r = ParseBindingAnswer(std::span(buf).first(n->first), id);
    if (!r) return std::unexpected(r.error());
    if (*r) return **r;
  }
}

}  // namespace tunnel::nathole::stun
