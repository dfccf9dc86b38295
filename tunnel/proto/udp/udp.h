// Moving datagrams between local UDP sockets and the message queues of a UDP stream.
//
// The proxy side delivers the server's packets to a local service, one socket per remote
// address, and sends the service's answers back as packets for that address:
//
//   base::Chan<msg::UDPPacket> from_server(1024);
//   base::Chan<msg::Message> to_server(1024);
//   udp::Forwarder(dst, from_server, to_server, 1500, "v2");
//   ...
//   from_server.Close();  // ends the dispatch task; idle sockets close on their own
//
// The visitor side serves local UDP clients through one socket: ForwardUserConn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/sync.h"
#include "base/time.h"
#include "tunnel/msg/messages.h"

namespace tunnel::proto::udp {

// How long a forwarder's socket lives without a datagram sent on it or read from it.
inline constexpr base::Duration kSocketIdleTimeout = base::kSecond * 30;
// The most sockets one forwarder keeps open at once.
inline constexpr size_t kMaxForwarderSockets = 4096;
// The receive buffer asked for on each forwarder socket (the kernel caps it at
// net.core.rmem_max): the local service's answers wait there while the reading task is off a
// core, instead of being dropped. Memory is taken only by datagrams waiting.
inline constexpr size_t kSocketReadBuffer = size_t{4} << 20;

// A packet with a copy of payload.
msg::UDPPacket NewUDPPacket(std::span<const uint8_t> payload,
                            std::optional<base::net::AddrPort> local,
                            std::optional<base::net::AddrPort> remote);
// The packet's payload.
std::span<const uint8_t> GetContent(const msg::UDPPacket& packet);

struct ForwarderOptions {
  // The clock of the idle close (of the visitor side's senders); the real clock when null.
  base::Clock* clock = nullptr;
  // The most sockets one forwarder keeps open at once; on the visitor side, the most senders
  // it knows at once.
  size_t max_sockets = kMaxForwarderSockets;
};

// Starts the proxy-side forwarding to the local service at dst and returns at once. Each packet
// from the server goes out on the socket of its remote address (opened on its first packet; with
// a PROXY protocol version word, that first datagram carries a PROXY header naming the remote
// address and dst). What the service answers goes to to_server as a packet for that remote
// address; it is dropped when the queue is full. Closing from_server ends the dispatch; each
// socket closes after kSocketIdleTimeout of silence, when sending on it fails or when to_server
// is closed. A packet that would open a socket past max_sockets is dropped (one warn line per
// forwarder), like one whose socket cannot be opened. Datagrams longer than buf_size are cut.
void Forwarder(const base::net::AddrPort& dst, base::Chan<msg::UDPPacket> from_server,
               base::Chan<msg::Message> to_server, size_t buf_size,
               std::string_view proxy_protocol_version, ForwarderOptions options = {});

// Runs the visitor-side forwarding on the caller's task until reading conn fails (it is closed,
// say) or to_server is closed: each datagram read becomes a packet for its sender, offered to
// to_server without waiting (dropped when full). A task sends the payload of each packet from
// the server to its remote address, until from_server is closed; send errors are ignored.
// Packets go only to senders: addresses that sent a datagram to conn, for as long as datagrams
// flow either way between them (kSocketIdleTimeout of silence forgets one). Packets for any
// other address are dropped, with one warn line per forwarding. A sender new while max_sockets
// are known (and none has gone silent) is not remembered.
void ForwardUserConn(std::shared_ptr<base::net::PacketConn> conn,
                     base::Chan<msg::UDPPacket> from_server, base::Chan<msg::UDPPacket> to_server,
                     size_t buf_size, ForwarderOptions options = {});

}  // namespace tunnel::proto::udp
