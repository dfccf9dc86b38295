// Dialling the tunnel server: a connection opened directly or through an HTTP, HTTPS, SOCKS5 or
// NTLM proxy, then passed through connection layers (a proxy handshake, the TLS first byte,
// a WebSocket handshake, TLS) in ascending priority.
//
//   auto layers = dial::ServerLayers({.Protocol = "wss", .TLS = &tls_config,
//                                     .TLSServerName = "tunnel.example"});
//   dial::Options opts{.Timeout = base::kSecond * 10, .Layers = std::move(*layers)};
//   auto proxy = dial::ParseProxyURL(proxy_url);        // before dialling; empty URL: no proxy
//   opts.Proxy = *proxy;
//   auto conn = dial::DialContext(ctx, dial::NetworkFor("wss"), "tunnel.example:7000", opts);
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "base/time.h"

namespace tunnel::util::dial {

// The byte sent ahead of the TLS handshake so the server can tell TLS from plain connections.
inline constexpr uint8_t kTLSFirstByte = 0x17;
// The read buffer of a proxy's CONNECT reply.
inline constexpr size_t kProxyReplyBufferSize = 4096;
// The longest reply head (status line and headers) a proxy may send.
inline constexpr size_t kMaxProxyReplyHead = 16 * 1024;
// The User-Agent of an HTTP proxy's CONNECT request.
inline constexpr std::string_view kProxyUserAgent = "Mozilla/5.0";
// The priority that runs a layer after every other.
inline constexpr uint64_t kLastPriority = std::numeric_limits<uint64_t>::max();

// One connection layer: takes the connection so far and the target address ("host:port") and
// returns the connection the next layer works on. On error the dial closes the connection it
// passed in; a layer need not.
using Layer = std::function<base::Result<std::shared_ptr<base::net::Conn>>(
    const base::Context& ctx, std::shared_ptr<base::net::Conn> conn, const std::string& addr)>;

struct PrioritizedLayer {
  uint64_t Priority = 0;
  Layer Run;
};

// A proxy to dial through. Type is "http", "https", "socks5" or "ntlm"; any other type fails the
// dial with "ProxyType must be http, https, socks5 or ntlm, not [%s]".
struct Proxy {
  std::string Type;
  std::string Address;  // "host:port" as written in the URL
  bool HasAuth = false;
  std::string Username;
  std::string Password;
  // The TLS client configuration toward an "https" proxy; empty means the proxy's host name as
  // the server name, verified against the system roots.
  std::optional<base::net::TLSConfig> TLS;
};

// Parses a proxy URL: the scheme is the type, the host part (host and port as written) the
// address, and the user information the credentials. An empty URL gives no proxy; an
// unparsable one the URL parser's error, with the user information shown as "xxxxx".
base::Result<std::optional<Proxy>> ParseProxyURL(std::string_view url);

struct Options {
  // Dial timeout; zero for none (the context still bounds the dial).
  base::Duration Timeout{};
  // TCP keep-alive period; zero for the default, negative to disable.
  base::Duration KeepAlive{};
  // The local end to bind before connecting (TCP only).
  std::optional<base::net::AddrPort> LocalAddr;
  // The resolver for host names; the default resolver when null.
  base::net::Resolver* Resolver = nullptr;
  std::optional<dial::Proxy> Proxy;
  // Run in ascending priority, equal priorities in the order given. With a proxy its handshake
  // runs first (priority 0, ahead of every layer given here).
  std::vector<PrioritizedLayer> Layers;
  // Opens connections of networks other than "tcp" (such as "kcp") to the address; without
  // it, or when it returns ErrUnsupportedNetwork, the dial fails with "unsupport protocol: %s".
  std::function<base::Result<std::shared_ptr<base::net::Conn>>(
      const base::Context& ctx, std::string_view network, std::string_view addr)>
      OtherNetwork;
};

// Returned by Options::OtherNetwork for a network it does not know.
inline constexpr base::Kind ErrUnsupportedNetwork{"unsupported network"};

// Dials addr ("host:port") over network, through the proxy when there is one (the connection is
// then opened to the proxy's address), and runs the layers in order. A failing layer closes the
// connection beneath it. The context bounds the dial and every layer's handshake.
base::Result<std::shared_ptr<base::net::Conn>> DialContext(const base::Context& ctx,
                                                           std::string_view network,
                                                           std::string_view addr,
                                                           const Options& opts);

// ---- The layers of a tunnel server connection ----

// Writes kTLSFirstByte and passes the connection on.
Layer TLSFirstByteLayer();
// Wraps the connection as a TLS client; the handshake runs on first use, not in the dial.
Layer TLSLayer(std::shared_ptr<base::net::TLSContext> tls);
// A WebSocket client handshake for the tunnel's path on host, with Origin "http://" + host; the
// resulting connection sends binary frames.
Layer WebSocketLayer(std::string host);

struct ServerLayerOptions {
  // The transport as configured: "websocket", "wss", or any other (compared exactly).
  std::string Protocol;
  // The TLS client configuration; null for no TLS.
  const base::net::TLSConfig* TLS = nullptr;
  // Leave out kTLSFirstByte before TLS.
  bool DisableTLSFirstByte = true;
  // "websocket": the WebSocket host, the target address with its port.
  std::string TargetAddress;
  // "wss": the WebSocket host, the TLS server name without a port.
  std::string TLSServerName;
};

// A TLS client context for config, shared while in use by every server connection made with the
// same configuration: the same fields, and the same content in the files it names (a replaced
// file gives a new context). Building one loads the trusted roots and the key pair and holds
// tens of kilobytes, which a daemon with a tunnel session per share would otherwise pay for
// each session. Fails as TLSContext::NewClient does.
base::Result<std::shared_ptr<base::net::TLSContext>> SharedClientTLSContext(
    const base::net::TLSConfig& config);

// The layers of a server connection:
//   websocket: WebSocket(10), first byte(10), TLS(last)
//   wss:       TLS(100), WebSocket(110)
//   others:    first byte(10), TLS(last)
// The first byte runs only with TLS and without DisableTLSFirstByte; TLS only with a
// configuration, whose context is shared (SharedClientTLSContext). Fails when the TLS
// configuration does not load.
base::Result<std::vector<PrioritizedLayer>> ServerLayers(const ServerLayerOptions& opts);

// The network a transport dials: "tcp" for "websocket" and "wss", else the transport itself.
std::string NetworkFor(std::string_view protocol);

}  // namespace tunnel::util::dial
