// WebSocket (RFC 6455) as a byte stream: the client and server handshakes over any Conn, and a
// Conn whose written bytes travel as binary messages and whose reads return the payloads of the
// peer's data messages in order, whatever their framing.
//
//   auto ws = websocket::Client(ctx, tcp, "tunnel.example:443");   // GET /~!kiv
//   auto srv = websocket::ServerHandshake(ctx, accepted, {});      // answers 101, or 404
//
// The stream answers pings with pongs and a close with a close (code 1000), after which it reads
// ErrEOF. Close sends a close frame (code 1000) before closing the connection below. Deadlines
// are those of the connection below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"

namespace tunnel::transport::websocket {

// The tunnel's WebSocket request path.
inline constexpr std::string_view kPath = "/~!kiv";
// The longest handshake head (request or response) either side reads.
inline constexpr size_t kMaxHandshakeHead = 16 * 1024;
// The longest payload of a single frame this side accepts, and of a control frame (RFC 6455).
inline constexpr uint64_t kMaxFramePayload = 16 << 20;
inline constexpr size_t kMaxControlPayload = 125;
// Close status codes.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;

// A frame that breaks RFC 6455 (bad opcode, reserved bits, wrong masking, an oversize or
// fragmented control frame, a continuation with nothing to continue): the stream is closed.
inline constexpr base::Kind ErrProtocol{"websocket: protocol error"};
// A handshake that failed: a bad status, a missing or wrong Sec-WebSocket-Accept, a bad request.
inline constexpr base::Kind ErrBadHandshake{"websocket: bad handshake"};

// The stream over conn after a handshake. pending holds bytes that arrived with the handshake
// and belong to the frames; client selects masking (a client masks what it sends, a server
// requires masked frames).
std::shared_ptr<base::net::Conn> NewConn(std::shared_ptr<base::net::Conn> conn, bool client,
                                         std::string pending = {});

// The client handshake for path on host (the Host header; Origin is "http://" + host). The
// context bounds the handshake; on failure the caller still owns conn.
base::Result<std::shared_ptr<base::net::Conn>> Client(const base::Context& ctx,
                                                      std::shared_ptr<base::net::Conn> conn,
                                                      std::string_view host,
                                                      std::string_view path = kPath);

struct ServerOptions {
  // The request path served; others get 404.
  std::string Path = std::string(kPath);
};

// The server handshake: reads the upgrade request, answers 101 (or an error status, and fails).
base::Result<std::shared_ptr<base::net::Conn>> ServerHandshake(const base::Context& ctx,
                                                               std::shared_ptr<base::net::Conn> conn,
                                                               const ServerOptions& opts);

// The Sec-WebSocket-Accept value for a key.
std::string AcceptKey(std::string_view key);

}  // namespace tunnel::transport::websocket
