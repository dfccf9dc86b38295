// QUIC version 1 connections with TLS 1.3 (the tunnel's "quic" transport and, later, punched
// peer connections). Each connection is driven by one task: datagrams in, timers from the
// connection's expiry, packets out. Streams are passive byte connections.
//
//   auto conn = quic::Dial(ctx, "127.0.0.1:7000", tls, quic::Config{});
//   auto stream = (*conn)->OpenStream(ctx);
//   (*stream)->Write(bytes);
//
//   auto ln = quic::Listen(packet_conn, server_tls, quic::Config{});
//   auto peer = (*ln)->Accept(ctx);
//   auto s = (*peer)->AcceptStream(ctx);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/tls.h"
#include "base/time.h"

namespace tunnel::transport::quic {

// The application protocol of the tunnel's QUIC connections.
inline constexpr std::string_view kALPN = "kiv";

struct Config {
  // The application protocols offered (client) or accepted (server); TLS config's NextProtos
  // are not used.
  std::vector<std::string> NextProtos{std::string(kALPN)};
  // The connection closes after this long without a packet from the peer.
  base::Duration MaxIdleTimeout = base::kSecond * 30;
  // PING frames while idle, this often; zero for none.
  base::Duration KeepAlivePeriod{};
  // How many bidirectional streams the peer may open at once.
  int64_t MaxIncomingStreams = 100;
};

// A bidirectional stream. Close stops reading with code 0, then sends FIN.
class Stream : public base::net::Conn {
 public:
  virtual int64_t StreamID() const = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // A new bidirectional stream; waits for the peer's stream credit, or ctx.
  virtual base::Result<std::shared_ptr<Stream>> OpenStream(const base::Context& ctx) = 0;
  // The next stream the peer opened.
  virtual base::Result<std::shared_ptr<Stream>> AcceptStream(const base::Context& ctx) = 0;
  // Sends CONNECTION_CLOSE with the application error code and reason; idempotent.
  virtual base::Error CloseWithError(uint64_t code, std::string_view reason) = 0;
  virtual const base::net::Addr& LocalAddr() const = 0;
  virtual const base::net::Addr& RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake completed.
  virtual base::Result<std::shared_ptr<Connection>> Accept(const base::Context& ctx) = 0;
  // Closes the listener and its connections, and the packet connection.
  virtual base::Error Close() = 0;
  virtual const base::net::Addr& Addr() const = 0;
};

// Dials address ("host:port") from a new UDP socket, which the connection owns.
base::Result<std::shared_ptr<Connection>> Dial(const base::Context& ctx, std::string_view address,
                                               const base::net::TLSConfig& tls,
                                               const Config& config);
// Dials remote over an existing packet connection, which the connection uses alone and closes
// when it ends.
base::Result<std::shared_ptr<Connection>> DialPacketConn(
    const base::Context& ctx, std::shared_ptr<base::net::PacketConn> pc,
    const base::net::AddrPort& remote, const base::net::TLSConfig& tls, const Config& config);
// Accepts connections on pc with the TLS config's certificate; a handshake without one of the
// config's application protocols is refused.
base::Result<std::shared_ptr<Listener>> Listen(std::shared_ptr<base::net::PacketConn> pc,
                                               const base::net::TLSConfig& tls,
                                               const Config& config);

}  // namespace tunnel::transport::quic
