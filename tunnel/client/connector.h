// The server connector: the connections of one login to the tunnel server, and the message
// connector that gives each of them the framing of the configured wire protocol.
//
//   auto connector = client::NewConnector(ctx, common);
//   if (auto err = connector->Open()) ...        // with tcpMux: dials and starts the multiplexer
//   auto control = connector->Connect();         // a stream of the session, or a fresh dial
//   auto mc = client::newMessageConnector(connector, common->Transport.WireProtocol);
//   auto work = mc->Connect();                   // a msg::Conn; "v2" has sent the magic
//   mc->Close();                                 // ends the session and all its streams
//
// Transports: "tcp", "websocket" and "wss", each with optional TLS (and the marker byte 0x17
// before the handshake) and an optional HTTP, HTTPS, SOCKS5 or NTLM proxy. Without a trusted CA
// file and without verifyServerCertificate the server certificate is not verified; the first
// such connection of the process logs a warning saying so. "quic" (in any case) dials one QUIC
// connection (ALPN "kiv") at Open, and every Connect opens a stream of it; Close ends it with
// application error 0.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/msg/read_writer.h"

namespace tunnel::client {

// The warning logged once per process for a TLS connection whose server is not verified.
inline constexpr std::string_view kServerCertNotVerified =
    "server certificate is not verified; set transport.tls.trustedCaFile or "
    "transport.tls.verifyServerCertificate";

// The server transport of one login. Open once, then Connect any number of times (from any
// task), then Close.
class Connector {
 public:
  virtual ~Connector() = default;
  // The first call ends the multiplexer session (and with it every stream it carries); later
  // calls do nothing. Never fails.
  virtual base::Error Close() = 0;
  // A stream of the multiplexer session, or a new server connection without one.
  virtual base::Result<std::shared_ptr<base::net::Conn>> Connect() = 0;
  // With tcpMux: dials one server connection and starts the multiplexer client over it.
  // Otherwise nothing.
  virtual base::Error Open() = 0;
};

// A connector for cfg (completed, read and never changed while the connector lives). ctx bounds
// every dial and carries the prefixed logger. Nothing is dialled until Open or Connect.
std::shared_ptr<Connector> NewConnector(const base::Context& ctx,
                                        std::shared_ptr<const config::v1::ClientCommonConfig> cfg);

// What makes the connector of each login attempt.
using ConnectorCreator = std::function<std::shared_ptr<Connector>(
    const base::Context& ctx, std::shared_ptr<const config::v1::ClientCommonConfig> cfg)>;

// Connections with a message read-writer of the wire protocol.
class MessageConnector {
 public:
  virtual ~MessageConnector() = default;
  // Closes the connector.
  virtual base::Error Close() = 0;
  // Connect of the connector; for "v2" the seven-byte magic is written at once and the
  // version-2 frames (65,536-byte payloads) carry the messages, otherwise version-1 frames. A
  // failed magic write closes the connection.
  virtual base::Result<std::shared_ptr<msg::Conn>> Connect() = 0;
};

std::shared_ptr<MessageConnector> newMessageConnector(std::shared_ptr<Connector> connector,
                                                      std::string wire_protocol);

// Lets the next unverified TLS connection of the process log the warning again (tests only).
void resetServerCertWarningForTest();

}  // namespace tunnel::client
