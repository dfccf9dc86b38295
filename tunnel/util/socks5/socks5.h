// SOCKS5 (RFC 1928) with username/password authentication (RFC 1929), CONNECT only: the client
// handshake for dialling through a proxy, and a server that dials the requested target and
// relays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace tunnel::util::socks5 {

// Reply codes (RFC 1928 section 6).
enum class ReplyCode : uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNotAllowed = 0x02,
  kNetworkUnreachable = 0x03,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kTTLExpired = 0x06,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};

struct Credentials {
  std::string Username;
  std::string Password;
};

// The longest user name, password and domain name the protocol can carry.
inline constexpr size_t kMaxFieldLength = 255;

// A reply other than success: "socks connect tcp PROXY->TARGET: <reply text>".
inline constexpr base::Kind ErrConnectRefused{"socks5: connect refused"};
// The peer broke the protocol (version, method, lengths).
inline constexpr base::Kind ErrProtocol{"socks5: protocol error"};
// The proxy refused the offered methods or the credentials.
inline constexpr base::Kind ErrAuthFailed{"socks5: authentication failed"};
// A server's Dial refusing a destination as if it could not be reached: answered with reply
// 0x04 (host unreachable).
inline constexpr base::Kind ErrHostUnreachable{"host unreachable"};

// The client handshake on conn: offers no authentication, or username/password when credentials
// are given, then asks to CONNECT to target ("host:port"; a host name is sent as a domain name,
// an IP literal as an address). The context bounds the exchange (it interrupts conn when it ends).
base::Error ClientHandshake(const base::Context& ctx, base::net::Conn& conn, std::string_view target,
                            const std::optional<Credentials>& auth);

// A CONNECT request after negotiation.
struct Request {
  std::string Host;  // a domain name or an IP literal
  uint16_t Port = 0;
  // "host:port" (an IPv6 literal in brackets).
  std::string Address() const;
};

struct ServerOptions {
  // Required credentials; without them no authentication is asked for.
  std::optional<Credentials> Auth;
  // Opens the connection to the target ("host:port"); the default dials TCP.
  std::function<base::Result<std::shared_ptr<base::net::Conn>>(const base::Context&, const std::string&)>
      Dial;
  // Bounds the negotiation (greeting, authentication, request) from the first byte; zero for
  // none. The limit is lifted before the dial.
  base::Duration NegotiateTimeout;
};

class Server {
 public:
  explicit Server(ServerOptions opts) : opts_(std::move(opts)) {}

  // Negotiates a method, authenticates and reads the request; answers the errors it can
  // (refused methods or credentials, unsupported commands and address types) and fails.
  base::Result<Request> Negotiate(base::net::Conn& conn) const;
  // Negotiates, dials the target, answers with the outgoing connection's local address as the
  // bound address, and relays until either side ends; closes conn.
  base::Error ServeConn(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn) const;
  // Serves each accepted connection on a task of its own until the listener closes.
  base::Error Serve(const base::Context& ctx, std::shared_ptr<base::net::Listener> listener) const;

 private:
  ServerOptions opts_;
};

}  // namespace tunnel::util::socks5
