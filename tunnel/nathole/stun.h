// A STUN Binding client (the parts NAT discovery needs): one transaction over an existing
// unconnected UDP socket, the mapped address of the answer and the server's alternate address.
//
//   auto r = stun::Binding(*sock, *base::net::ParseAddrPort("198.51.100.7:3478"),
//                          base::RealClock().Now().Add(base::kSecond * 3));
//   if (r && r->Mapped) use(r->Mapped->String());
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/time.h"

namespace tunnel::nathole::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;
inline constexpr size_t kHeaderSize = 20;
// Answers are read into a buffer of this size.
inline constexpr size_t kReadBufferSize = 64 * 1024;

using TransactionID = std::array<uint8_t, 12>;

struct BindingResult {
  std::optional<base::net::AddrPort> Mapped;
  std::optional<base::net::AddrPort> Other;
};

// The 20-byte request with that transaction ID.
std::array<uint8_t, kHeaderSize> EncodeBindingRequest(const TransactionID& id);

// What one datagram means for a request with transaction ID id: nothing when it is not an
// answer to it (too short, another type, cookie or ID); the addresses of a success; the
// "STUN binding error %d: %s" of an error answer. Attributes that do not parse are passed over.
base::Result<std::optional<BindingResult>> ParseBindingAnswer(std::span<const uint8_t> datagram,
                                                               const TransactionID& id);

// When a request without an answer is sent again, counted from the first send (RFC 5389
// §7.2.1, with a shorter schedule that fits a few seconds' wait).
inline constexpr std::array<base::Duration, 3> kRetransmitAt = {
    base::Duration(), base::kMillisecond * 500, base::kMillisecond * 1500};

// Sends a Binding request from conn to server, again (the same transaction) at kRetransmitAt
// while no answer has come, and reads datagrams until an answer to it comes or deadline passes
// (then the read's time-out error). Datagrams from other senders and non-answers are ignored.
// Uses conn's read deadline.
base::Result<BindingResult> Binding(base::net::UDPConn& conn, const base::net::AddrPort& server,
                                    base::Time deadline);

}  // namespace tunnel::nathole::stun
