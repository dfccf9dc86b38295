// NHP exchanges straight over UDP with a cell or the hub: a knock with one re-knock after a
// cookie challenge, the hub's assignment query with its source proof, a list query, a
// registration, and a one-way one-time-code send.
//
// Each exchange resolves the peer's name, keeps only publicly routable addresses, tries at most
// a few of them one after another with a deadline each, and authenticates, decrypts and
// correlates the single datagram that comes back. Nothing is retried beyond that walk.
//
// The package keeps no state and owns no keys: the device key and the server key are the
// caller's, and the random material drawn here is wiped before each call returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/time.h"
#include "sdk/relayknock/message.h"

namespace sdk::relayknock::nativeudp {

// Error kinds. Callers classify failures by these (base::Is), never by text.
inline constexpr base::Kind ErrInvalidEndpoint{"nativeudp: invalid endpoint"};
inline constexpr base::Kind ErrInvalidRequest{"nativeudp: invalid request"};
inline constexpr base::Kind ErrEndpointDNSResolution{"nativeudp: endpoint DNS resolution failed"};
inline constexpr base::Kind ErrUDPExchangeFailed{"nativeudp: udp exchange failed"};
inline constexpr base::Kind ErrNoReplyBeforeDeadline{"nativeudp: no reply before deadline"};
inline constexpr base::Kind ErrInitialKnockNoReply{"nativeudp: initial knock received no reply"};
inline constexpr base::Kind ErrReplyAuthentication{"nativeudp: reply failed server authentication"};

// Sizes.
inline constexpr size_t kMaxBody = 3840;
inline constexpr size_t kMaxPacket = 4096;
inline constexpr size_t kUnfragmentedCeiling = 1232;
inline constexpr base::Duration kDefaultTimeout = base::kSecond * 3;
inline constexpr int kDefaultMaxAddresses = 3;

// One NHP peer reachable over UDP.
struct Endpoint {
  std::string Host;  // a DNS name or an IP literal
  int Port = 0;      // 1 to 65535
  std::vector<uint8_t> ServerStaticPub;  // the peer's 32-byte X25519 static key
};

// How to reach it. Passed by value; the pointers and the key stay the caller's.
struct Options {
  // The initiator key of every packet: 32 bytes.
  base::ByteSpan DeviceStaticPriv;
  // The default system resolver when null.
  base::net::Resolver* Resolver = nullptr;
  // A plain dialer when null.
  base::net::Dialer* Dialer = nullptr;
  // The deadline of each address attempt; zero or negative means 3 s.
  base::Duration Timeout;
  // The most public addresses tried; zero or negative means 3.
  int MaxAddresses = 0;
  // Measures the per-address deadlines and gives the packet timestamps; the real clock when
  // null.
  base::Clock* Clock = nullptr;
};

// A knock (KNK, type 1); after a cookie challenge, exactly one re-knock (RKN, type 8) with the
// re-knock body and the cookie. The result is an acknowledgement (or, for a first flight that
// is not challenged, whatever correlation accepts for a knock).
base::Result<Reply> KnockWithReknock(const base::Context& ctx, const Endpoint& ep,
                                     base::ByteSpan knockBody, base::ByteSpan reknockBody,
                                     const Options& opts);
// The hub's assignment query: an LST that the hub must challenge, then the LST proving the
// cookie (header flag 0x0004). The result is the list result (LRT) of the proof.
base::Result<Reply> AssignmentList(const base::Context& ctx, const Endpoint& hub,
                                   base::ByteSpan body, const Options& opts);
// An LST answered by an LRT.
base::Result<Reply> List(const base::Context& ctx, const Endpoint& ep, base::ByteSpan body,
                         const Options& opts);
// A REG answered by a RAK.
base::Result<Reply> Register(const base::Context& ctx, const Endpoint& ep, base::ByteSpan body,
                             const Options& opts);
// One OTP datagram to the first public address; no reply is awaited.
base::Error SendOTP(const base::Context& ctx, const Endpoint& ep, base::ByteSpan body,
                    const Options& opts);

// Whether an address may be dialled: global unicast, not private, inside the IPv6 global
// unicast allocations when IPv6, and in none of the special-purpose ranges (documentation,
// shared address space, benchmarking, 6to4, ...).
bool publicRoutableAddress(const base::net::IP& ip);

// Every address tried timed out. Its text is "nativeudp: udp exchange failed: nativeudp: no
// reply before deadline: " and the last attempt's error; it matches ErrUDPExchangeFailed,
// ErrNoReplyBeforeDeadline and that error.
class allAddressesNoReplyError : public base::ErrorValue {
 public:
  explicit allAddressesNoReplyError(base::Error last) : last_(std::move(last)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  const base::Error& last() const { return last_; }

 private:
  base::Error last_;
};

// The first flight of KnockWithReknock got no reply anywhere: ErrInitialKnockNoReply over an
// allAddressesNoReplyError.
class initialKnockNoReplyError : public base::ErrorValue {
 public:
  explicit initialKnockNoReplyError(base::Error last) : last_(std::move(last)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  base::Error last_;
};

// A cookie challenge that cannot be used: "nativeudp: malformed cookie challenge (CLASS):
// DETAIL", a malformed reply.
class cookieChallengeError : public base::ErrorValue {
 public:
  cookieChallengeError(std::string rejectClass, std::string detail)
      : rejectClass(std::move(rejectClass)), detail(std::move(detail)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  std::string rejectClass;
  std::string detail;
};

}  // namespace sdk::relayknock::nativeudp
