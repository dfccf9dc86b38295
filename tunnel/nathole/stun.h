// A STUN Binding client (the parts NAT discovery needs): one request over an existing
// unconnected UDP socket, the mapped address of the answer and the server's alternate address.
//
//   auto r = stun::Binding(*sock, *base::net::ParseAddrPort("198.51.100.7:3478"));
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

// Sends a Binding request from conn to server and reads datagrams until the answer comes or
// conn's read deadline passes (then the read's time-out error). Datagrams from other senders
// and non-answers are ignored. The caller sets the deadline.
base::Result<BindingResult> Binding(base::net::UDPConn& conn, const base::net::AddrPort& server);

}  // namespace tunnel::nathole::stun
