// NAT traversal for peer-to-peer tunnels: learn a socket's public addresses from a STUN server,
// classify the NAT, exchange addresses through the tunnel server, and punch a UDP hole by
// sending encrypted session-ID datagrams until the peer's arrives.
//
//   auto prep = nathole::Prepare({"127.0.0.1:3478"}, false);
//   auto resp = nathole::ExchangeInfo(ctx, transporter, txid, msg::NatHoleVisitor{...}, 5s);
//   auto hole = nathole::MakeHole(ctx, prep->ListenConn, *resp, base::BytesOf(secret_key));
//   // hole->Conn talks to hole->Peer through both NATs
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/socket.h"
#include "base/time.h"
#include "tunnel/msg/messages.h"
#include "tunnel/transport/message.h"

namespace tunnel::nathole {

inline constexpr std::string_view kSenderRole = "sender";
inline constexpr std::string_view kReceiverRole = "receiver";

inline constexpr std::string_view kEasyNAT = "EasyNAT";
inline constexpr std::string_view kHardNAT = "HardNAT";
inline constexpr std::string_view kBehaviorNoChange = "BehaviorNoChange";
inline constexpr std::string_view kBehaviorPortChanged = "BehaviorPortChanged";
inline constexpr std::string_view kBehaviorIPChanged = "BehaviorIPChanged";
inline constexpr std::string_view kBehaviorBothChanged = "BehaviorBothChanged";

// A receiver reads at most this much of a session-ID datagram.
inline constexpr size_t kMaxSidDatagram = 1024;

struct NatFeature {
  std::string NatType;
  std::string Behavior;
  int64_t PortsDifference = 0;
  bool RegularPortsChange = false;
  bool PublicNetwork = false;
};

struct PrepareResult {
  std::vector<std::string> Addrs;
  std::vector<std::string> AssistedAddrs;
  // The socket to punch with; the caller owns it.
  std::shared_ptr<base::net::UDPConn> ListenConn;
  std::string NatType;
  std::string Behavior;
};

struct DiscoverResult {
  std::vector<std::string> Addrs;
  // The discovery socket's local address (the socket itself is closed).
  base::net::AddrPort LocalAddr;
};

struct HoleResult {
  std::shared_ptr<base::net::UDPConn> Conn;
  base::net::AddrPort Peer;
};

// Unix seconds (of clock) in decimal followed by 16 random lower-case hex characters.
std::string NewTransactionID(base::Clock& clock);

// The public addresses of a new IPv4 socket bound to local_addr (any port when empty) as each
// STUN server, and its alternate address, saw it; the socket is closed on return.
base::Result<DiscoverResult> Discover(const std::vector<std::string>& stun_servers, std::string_view local_addr);

// Every address of every interface of the host.
base::Result<std::vector<base::net::IP>> ListAllLocalIPs();
// Up to max_items IPv4 addresses of the host that are neither loopback nor link-local.
base::Result<std::vector<std::string>> ListLocalIPsForNatHole(int max_items);
// The filter of ListLocalIPsForNatHole over a given list.
base::Result<std::vector<std::string>> FilterLocalIPsForNatHole(const std::vector<base::net::IP>& ips, int max_items);

base::Result<NatFeature> ClassifyNATFeature(const std::vector<std::string>& addrs,
                                            const std::vector<std::string>& local_ips);

// Discovers and classifies, then opens the socket to punch with on the discovery socket's port.
base::Result<PrepareResult> Prepare(const std::vector<std::string>& stun_servers, bool disable_assisted_addrs);

// Asks the tunnel server whether proxy_name can be visited now, under a transaction ID of clock.
base::Error PreCheck(const base::Context& ctx, transport::MessageTransporter& transporter,
                     std::string_view proxy_name, base::Duration timeout, base::Clock& clock);

// Sends req (NatHoleVisitor or NatHoleClient) and waits for the NatHoleResp with transaction_id.
base::Result<msg::NatHoleResp> ExchangeInfo(const base::Context& ctx, transport::MessageTransporter& transporter,
                                            std::string_view transaction_id, msg::Message req,
                                            base::Duration timeout);

// Punches the hole the answer describes and returns the socket that got through and the peer's
// address as seen on its datagram. Every socket this opened and did not return is closed; conn
// is left to the caller on failure. The sender's delay and the pauses between sends are slept on
// clock; the wait for the peer's datagram polls the sockets and is measured in real time.
base::Result<HoleResult> MakeHole(const base::Context& ctx, std::shared_ptr<base::net::UDPConn> conn,
                                  const msg::NatHoleResp& resp, base::ByteSpan key, base::Clock& clock);

// A version-1 frame of m, encrypted under key as one datagram.
base::Result<std::vector<uint8_t>> EncodeMessage(const msg::Message& m, base::ByteSpan key);
// Decrypts data and decodes its one frame into the record m holds, whatever the frame's type.
base::Error DecodeMessageInto(base::ByteSpan data, base::ByteSpan key, msg::Message& m);
template <msg::Record T>
base::Error DecodeMessageInto(base::ByteSpan data, base::ByteSpan key, T& record) {
  msg::Message m(std::in_place_type<T>, std::move(record));
  base::Error err = DecodeMessageInto(data, key, m);
  record = std::move(std::get<T>(m));
  return err;
}

}  // namespace tunnel::nathole
