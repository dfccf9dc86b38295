/*
 * Speaks both ends of a SOCKS5 CONNECT exchange over a byte stream. The client side sends its
 * greeting, optional credentials and request in turn, reading each answer before the next step,
 * and leaves the stream at the first byte of tunnelled data. On the server side, Serve starts a
 * task for each connection, ServeConn runs Negotiate under a time limit, dials the target, and
 * only then sends the success reply and relays. Negotiate answers failures it can express itself,
 * while dial failures are turned into reply codes by replyFor.
 */
#include "tunnel/util/socks5/socks5.h"

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/net/addr.h"
#include "base/net/deadline.h"
#include "base/net/socket.h"
#include "base/sync.h"
#include "tunnel/util/io/io.h"
#include "tunnel/util/net/wrappers.h"

namespace tunnel::util::socks5 {

namespace {

constexpr uint8_t kVersion = 5;
// The password exchange carries a version byte of its own, separate from the protocol version, so
// the two must not be swapped in checks.
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodPassword = 0x02;
constexpr uint8_t kMethodRefused = 0xFF;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kAtypIPv4 = 0x01;
constexpr uint8_t kAtypDomain = 0x03;
constexpr uint8_t kAtypIPv6 = 0x04;

// The code comes straight from the peer, so the default has to cover every byte without a text
// here.
std::string_view replyText(uint8_t code) {
  switch (code) {
    case 0x01: return "general SOCKS server failure";
    case 0x02: return "connection not allowed by ruleset";
    case 0x03: return "network unreachable";
    case 0x04: return "host unreachable";
    case 0x05: return "connection refused";
    case 0x06: return "TTL expired";
    case 0x07: return "command not supported";
    case 0x08: return "address type not supported";
    default: return "unknown error";
  }
}

// Each read here is in the middle of an exchange, so a peer that closes has cut it short. Mapping
// the plain end of stream keeps callers from taking it for a normal finish.
base::Error readFull(base::net::Conn& conn, std::span<uint8_t> buf) {
  base::Error err = base::net::ReadFull(conn, buf);
  if (base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
  return err;
}

base::Error write(base::net::Conn& conn, const std::vector<uint8_t>& bytes) { return conn.Write(bytes); }

}  // namespace

std::string Request::Address() const { return base::net::JoinHostPort(Host, std::to_string(Port)); }

// ---- Client ----

base::Error ClientHandshake(const base::Context& ctx, base::net::Conn& conn, std::string_view target,
                            const std::optional<Credentials>& auth) {
  // The target and the credentials are checked before the first write, so these bad arguments fail
  // with nothing sent on conn.
  auto hp = base::net::SplitHostPort(target);
  if (!hp) return hp.error();
  auto port = base::net::ParsePort("tcp", hp->second);
  if (!port) return port.error();
  const std::string& host = hp->first;
  // Each length travels in one byte: 256 would be cast to 0 and the peer would misread what
  // follows. An empty password is allowed, an empty user name is not.
  if (auth && (auth->Username.empty() || auth->Username.size() > kMaxFieldLength ||
               auth->Password.size() > kMaxFieldLength)) {
    return base::Errorf("%w: user name or password of bad length", ErrAuthFailed);
  }

  // Read and write errors below go through guard.Wrap, since the guard may have interrupted conn
  // when the context ended. Errors about what the proxy answered are returned directly.
  util::net::HandshakeGuard guard(ctx, conn);
  std::vector<uint8_t> greeting = {kVersion, 1, kMethodNone};
  // The second byte counts the methods that follow. Both are offered, so a proxy may still skip
  // authentication when credentials are given.
  if (auth) greeting = {kVersion, 2, kMethodNone, kMethodPassword};
  if (base::Error err = write(conn, greeting); err) return guard.Wrap(err);
  uint8_t choice[2];
  if (base::Error err = readFull(conn, choice); err) return guard.Wrap(err);
  if (choice[0] != kVersion) return base::Errorf("%w: unexpected protocol version %d", ErrProtocol, int{choice[0]});
  if (choice[1] == kMethodRefused) return base::Errorf("%w: no acceptable authentication methods", ErrAuthFailed);
  if (choice[1] == kMethodPassword) {
    // Without credentials this method was never offered, so choosing it breaks the protocol rather
    // than failing authentication.
    if (!auth) return base::Errorf("%w: unsupported authentication method %d", ErrProtocol, int{choice[1]});
    std::vector<uint8_t> req = {kAuthVersion, static_cast<uint8_t>(auth->Username.size())};
    req.insert(req.end(), auth->Username.begin(), auth->Username.end());
    req.push_back(static_cast<uint8_t>(auth->Password.size()));
    req.insert(req.end(), auth->Password.begin(), auth->Password.end());
    base::Error err = write(conn, req);
    // The packet holds the password, so it is wiped before the write error is looked at; returning
    // first would skip the wipe.
    base::Wipe(req);
    if (err) return guard.Wrap(err);
    uint8_t status[2];
    if (base::Error rerr = readFull(conn, status); rerr) return guard.Wrap(rerr);
    if (status[0] != kAuthVersion) return base::Errorf("%w: unexpected authentication version %d", ErrProtocol, int{status[0]});
    if (status[1] != 0) return base::Errorf("%w: username/password authentication failed", ErrAuthFailed);
  } else if (choice[1] != kMethodNone) {
    return base::Errorf("%w: unsupported authentication method %d", ErrProtocol, int{choice[1]});
  }

  std::vector<uint8_t> req = {kVersion, kCmdConnect, 0};
  // The address form has no field for an IPv6 zone, so a literal with a zone falls through and is
  // sent as a name.
  if (auto ip = base::net::ParseIP(host); ip && ip->Zone().empty()) {
    if (ip->Is4()) {
      req.push_back(kAtypIPv4);
      auto b = ip->As4();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(kAtypIPv6);
      auto b = ip->As16();
      req.insert(req.end(), b.begin(), b.end());
    }
  } else {
    // The name also has a one-byte length. Unlike the credentials, it is checked only after the
    // method exchange.
    if (host.empty() || host.size() > kMaxFieldLength) {
      return base::Errorf("%w: host name of bad length: %q", ErrProtocol, host);
    }
    req.push_back(kAtypDomain);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 7000 is 0x1B58, sent as 0x1B then 0x58.
  req.push_back(static_cast<uint8_t>(*port >> 8));
  req.push_back(static_cast<uint8_t>(*port));
  if (base::Error err = write(conn, req); err) return guard.Wrap(err);

  uint8_t head[4];
  if (base::Error err = readFull(conn, head); err) return guard.Wrap(err);
  if (head[0] != kVersion) return base::Errorf("%w: unexpected protocol version %d", ErrProtocol, int{head[0]});
  // The rest of a failure reply stays unread, so conn cannot carry another exchange after this.
  if (head[1] != 0) {
    return base::Errorf("%w: socks connect tcp %s->%s: %s", ErrConnectRefused, conn.RemoteAddr().String(), target,
                        replyText(head[1]));
  }
  size_t rest = 0;
  switch (head[3]) {
    case kAtypIPv4: rest = 4; break;
    case kAtypIPv6: rest = 16; break;
    case kAtypDomain: {
      uint8_t len;
      if (base::Error err = readFull(conn, std::span<uint8_t>(&len, 1)); err) return guard.Wrap(err);
      rest = len;
      break;
    }
    default:
      return base::Errorf("%w: unknown address type %d", ErrProtocol, int{head[3]});
  }
  // The bound address and its two port bytes are read only to be dropped. Left in the stream, they
  // would look like the first tunnelled bytes. An IPv4 reply leaves 4 + 2 = 6 bytes here.
  std::vector<uint8_t> bound(rest + 2);
  if (base::Error err = readFull(conn, bound); err) return guard.Wrap(err);
  return {};
}

// ---- Server ----

base::Result<Request> Server::Negotiate(base::net::Conn& conn) const {
  auto fail = [](base::Error err) { return std::unexpected(err); };
  uint8_t head[2];
  if (base::Error err = readFull(conn, head); err) return fail(err);
  if (head[0] != kVersion) return fail(base::Errorf("%w: unexpected protocol version %d", ErrProtocol, int{head[0]}));
  std::vector<uint8_t> methods(head[1]);
  if (base::Error err = readFull(conn, methods); err) return fail(err);
  // Exactly one method is acceptable. With credentials set, a client offering only "none" is
  // refused; without them, so is one offering only passwords.
  const uint8_t want = opts_.Auth ? kMethodPassword : kMethodNone;
  bool offered = false;
  for (uint8_t m : methods) offered = offered || m == want;
  if (!offered) {
    (void)write(conn, {kVersion, kMethodRefused});
    return fail(base::Errorf("%w: no acceptable authentication methods", ErrAuthFailed));
  }
  if (base::Error err = write(conn, {kVersion, want}); err) return fail(err);
  if (opts_.Auth) {
    uint8_t ver[2];
    if (base::Error err = readFull(conn, ver); err) return fail(err);
    if (ver[0] != kAuthVersion) {
      return fail(base::Errorf("%w: unexpected authentication version %d", ErrProtocol, int{ver[0]}));
    }
    std::string user(ver[1], '\0');
    if (base::Error err = readFull(conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(user.data()), user.size())); err) {
      return fail(err);
    }
    uint8_t plen;
    if (base::Error err = readFull(conn, std::span<uint8_t>(&plen, 1)); err) return fail(err);
    std::string pass(plen, '\0');
    base::Error err = readFull(conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(pass.data()), pass.size()));
    // The read error is tested first, so a partly filled password is never compared. The wipe
    // comes before both failure returns.
    const bool ok = !err && base::ConstantTimeEqual(base::BytesOf(user), base::BytesOf(opts_.Auth->Username)) &&
                    base::ConstantTimeEqual(base::BytesOf(pass), base::BytesOf(opts_.Auth->Password));
    base::WipeString(pass);
    if (err) return fail(err);
    (void)write(conn, {kAuthVersion, static_cast<uint8_t>(ok ? 0 : 1)});
    if (!ok) return fail(base::Errorf("%w: username/password authentication failed", ErrAuthFailed));
  }

  uint8_t req[4];
  if (base::Error err = readFull(conn, req); err) return fail(err);
  auto reply = [&conn](ReplyCode code) {
    (void)write(conn, {kVersion, static_cast<uint8_t>(code), 0, kAtypIPv4, 0, 0, 0, 0, 0, 0});
  };
  if (req[0] != kVersion) return fail(base::Errorf("%w: unexpected protocol version %d", ErrProtocol, int{req[0]}));
  if (req[1] != kCmdConnect) {
    reply(ReplyCode::kCommandNotSupported);
    return fail(base::Errorf("%w: unsupported command %d", ErrProtocol, int{req[1]}));
  }
  Request out;
  switch (req[3]) {
    case kAtypIPv4: {
      std::array<uint8_t, 4> b;
      if (base::Error err = readFull(conn, b); err) return fail(err);
      // Addresses become text, so the dial takes the same "host:port" string whichever form the
      // client used.
      out.Host = base::net::IP::From4(b).String();
      break;
    }
    case kAtypIPv6: {
      std::array<uint8_t, 16> b;
      if (base::Error err = readFull(conn, b); err) return fail(err);
      out.Host = base::net::IP::From16(b).String();
      break;
    }
    case kAtypDomain: {
      uint8_t len;
      if (base::Error err = readFull(conn, std::span<uint8_t>(&len, 1)); err) return fail(err);
      out.Host.assign(len, '\0');
      if (base::Error err = readFull(conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.Host.data()), len)); err) {
        return fail(err);
      }
      if (len == 0) {
        reply(ReplyCode::kHostUnreachable);
        return fail(base::Errorf("%w: empty host name", ErrProtocol));
      }
      break;
    }
    default:
      reply(ReplyCode::kAddressTypeNotSupported);
      return fail(base::Errorf("%w: unknown address type %d", ErrProtocol, int{req[3]}));
  }
  uint8_t port[2];
  if (base::Error err = readFull(conn, port); err) return fail(err);
  // The bytes are promoted to int before the shift, so the high one survives: 0x1B and 0x58 give
  // 0x1B00 | 0x58 = 7000.
  out.Port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return out;
}

namespace {

// A reply with the bound address ip:port (0.0.0.0:0 when there is none).
std::vector<uint8_t> replyWith(ReplyCode code, const base::net::Addr* bound) {
  std::vector<uint8_t> out = {kVersion, static_cast<uint8_t>(code), 0};
  base::net::AddrPort ap;
  // The cast yields null both for a null bound and for an address that is not TCP, and ap then
  // keeps its default.
  if (const auto* tcp = dynamic_cast<const base::net::TCPAddr*>(bound)) ap = tcp->AddrPort();
  base::net::IP ip = ap.Addr().Unmap();
  if (ip.Is6()) {
    out.push_back(kAtypIPv6);
    auto b = ip.As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kAtypIPv4);
    std::array<uint8_t, 4> b{};
    if (ip.Is4()) b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(ap.Port() >> 8));
  out.push_back(static_cast<uint8_t>(ap.Port()));
  return out;
}

// Picks the closest reply code for a failed dial. Causes not listed, a timeout for instance, end
// as a general failure.
ReplyCode replyFor(const base::Error& err) {
  if (base::Is(err, ErrHostUnreachable) || base::Is(err, base::net::ErrNoSuchHost) ||
      base::ErrnoOf(err) == EHOSTUNREACH) {
    return ReplyCode::kHostUnreachable;
  }
  if (base::ErrnoOf(err) == ECONNREFUSED) return ReplyCode::kConnectionRefused;
  if (base::ErrnoOf(err) == ENETUNREACH) return ReplyCode::kNetworkUnreachable;
  return ReplyCode::kGeneralFailure;
}

}  // namespace

base::Error Server::ServeConn(const base::Context& ctx, std::shared_ptr<base::net::Conn> conn) const {
  // Declared outside the block so that the request outlives the guard, which must be gone before
  // the dial and the relay.
  base::Result<Request> req;
  {
    util::net::HandshakeGuard guard(ctx, *conn);
    if (opts_.NegotiateTimeout > base::Duration()) {
      (void)conn->SetDeadline(base::net::DeadlineIn(opts_.NegotiateTimeout));
    }
    req = Negotiate(*conn);
    if (!req) {
      base::Error err = guard.Wrap(req.error());
      (void)conn->Close();
      return err;
    }
    // A deadline is a point in time, not an idle limit; left in place it would cut off the relay
    // later.
    if (opts_.NegotiateTimeout > base::Duration()) (void)conn->SetDeadline(base::Time());
  }
  base::Result<std::shared_ptr<base::net::Conn>> target;
  if (opts_.Dial) {
    target = opts_.Dial(ctx, req->Address());
  } else {
    base::net::Dialer dialer;
    target = dialer.DialContext(ctx, "tcp", req->Address());
  }
  if (!target) {
    (void)conn->Write(replyWith(replyFor(target.error()), nullptr));
    (void)conn->Close();
    return target.error();
  }
  // The client waits for this reply before it sends data, so it must precede the relay. If it
  // fails, Join is never reached and both connections have to be closed here.
  if (base::Error err = conn->Write(replyWith(ReplyCode::kSucceeded, &(*target)->LocalAddr())); err) {
    (void)conn->Close();
    (void)(*target)->Close();
    return err;
  }
  (void)io::Join(conn, *target);
  return {};
}

base::Error Server::Serve(const base::Context& ctx, std::shared_ptr<base::net::Listener> listener) const {
  // Accept does not watch the context. Closing the listener when the context ends is what makes it
  // return and ends the loop.
  auto stop = base::AfterFunc(ctx, [listener] { (void)listener->Close(); });
  // Connection tasks can outlive this call and the Server it was made on, so they share a copy of
  // it.
  auto self = std::make_shared<Server>(*this);
  for (;;) {
    auto conn = listener->Accept();
    // Any accept error ends the loop, while connections already handed to tasks keep running and
    // are not waited for.
    if (!conn) {
      stop();
      return conn.error();
    }
    base::Go("socks5-conn", [self, ctx, c = *conn] { (void)self->ServeConn(ctx, c); });
  }
}

}  // namespace tunnel::util::socks5
