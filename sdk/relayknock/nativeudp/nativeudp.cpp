/*
 * Sends requests over UDP to a server named by host, port and static key. A round trip validates
 * its inputs, builds a packet from fresh randomness, resolves and filters the host's addresses,
 * and tries them in turn on new sockets until a datagram arrives. That datagram is then
 * authenticated and matched to the request. KnockWithReknock and AssignmentList chain two round
 * trips, carrying the cookie from the first reply into the second packet, while SendOTP stops
 * after its write. The context and udpfence are checked again before each write, so either can
 * stop a call midway.
 */
#include "sdk/relayknock/nativeudp/nativeudp.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/net/conn.h"
#include "base/sync.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/sessioncookie/sessioncookie.h"
#include "sdk/udpfence/udpfence.h"
#include "sdk/x25519key/x25519key.h"

namespace sdk::relayknock::nativeudp {

namespace net = base::net;

// ---- Error values ----

std::string allAddressesNoReplyError::Message() const {
  return std::string(ErrUDPExchangeFailed.Text()) + ": " +
         std::string(ErrNoReplyBeforeDeadline.Text()) + ": " + last_.Message();
}

// Lists both kinds and the last attempt's error, so a caller can test for the broad failure, for
// the silence in particular, or for the underlying cause.
std::vector<base::Error> allAddressesNoReplyError::Unwrap() const {
  return {ErrUDPExchangeFailed, ErrNoReplyBeforeDeadline, last_};
}

std::string initialKnockNoReplyError::Message() const {
  return std::string(ErrInitialKnockNoReply.Text()) + ": " + last_.Message();
}

// KnockWithReknock wraps the address walk's own error here, so its two kinds stay reachable
// beneath this one.
std::vector<base::Error> initialKnockNoReplyError::Unwrap() const {
  return {ErrInitialKnockNoReply, last_};
}

std::string cookieChallengeError::Message() const {
  return "nativeudp: malformed cookie challenge (" + rejectClass + "): " + detail;
}

// Callers that handle ErrMalformedReply also catch a bad challenge, while rejectClass and detail
// tell them which rule it broke.
std::vector<base::Error> cookieChallengeError::Unwrap() const { return {ErrMalformedReply}; }

namespace {

// The layout is 32 + 8 + 4 bytes: key at 0 to 31, counter at 32 to 39, preamble at 40 to 43. Both
// packet builders and packetInputs slice by these offsets, so they must change together.
constexpr size_t kRandomMaterial = 44;  // ephemeral key, counter, preamble
// The extra byte makes an oversized datagram visible. With exactly kMaxPacket bytes, a longer
// datagram would be cut to the limit and pass the size check in decryptAuthenticatedReply.
constexpr size_t kReceiveBuffer = kMaxPacket + 1;

// Selects how a reply is matched to its request. kAssignment lets a cookie challenge answer a list
// request, which kOrdinary refuses.
enum class Mode { kOrdinary, kAssignment };

template <class T>
base::Result<T> fail(base::Error err) {
  return std::unexpected(std::move(err));
}

base::Clock& clockOf(const Options& opts) {
  return opts.Clock != nullptr ? *opts.Clock : base::RealClock();
}

base::Error ctxErr(const base::Context& ctx) { return ctx.Err(); }

uint64_t nowNanos(base::Clock& clock) { return static_cast<uint64_t>(clock.Now().UnixNano()); }

uint64_t bigEndian(base::ByteSpan b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

// TypeOTP is left out because it is sent without waiting for a reply; SendOTP does its own checks
// and does not come through here.
base::Error validateHeaderType(int type) {
  switch (type) {
    case nhpwire::TypeKnock:
    case nhpwire::TypeListRequest:
    case nhpwire::TypeReknock:
    case nhpwire::TypeRegister:
    case nhpwire::TypeExit:
      return {};
    default:
      return base::Errorf("%w: header type %d is not a native-UDP round-trip type",
                          ErrInvalidRequest, type);
  }
}

base::Error validateEndpoint(const Endpoint& ep) {
  if (ep.Host.empty()) return base::Errorf("%w: host must not be empty", ErrInvalidEndpoint);
  if (ep.Port < 1 || ep.Port > 65535) {
    return base::Errorf("%w: port %d out of range", ErrInvalidEndpoint, ep.Port);
  }
  if (base::Error err = x25519key::ValidatePublic(ep.ServerStaticPub)) {
    return base::Errorf("%w: unusable server public key: %w", ErrInvalidEndpoint, err);
  }
  return {};
}

base::Error validateKeyAndBody(base::ByteSpan body, const Options& opts) {
  if (opts.DeviceStaticPriv.size() != nhpwire::KeySize) {
    return base::Errorf("%w: device static private key must be %d bytes", ErrInvalidRequest,
                        nhpwire::KeySize);
  }
  if (body.size() > kMaxBody) {
    return base::Errorf("%w: application body of %d bytes exceeds the %d-byte NHP maximum",
                        ErrInvalidRequest, body.size(), kMaxBody);
  }
  return {};
}

// The context and the fence come first, so a cancelled or fenced call reports that and not a fault
// in its arguments. Everything here runs before randomness is drawn or the network is touched.
base::Error validateExchangeInputs(const base::Context& ctx, const Endpoint& ep, int type,
                                   base::ByteSpan body, const Options& opts) {
  if (base::Error err = ctxErr(ctx)) return err;
  if (base::Error err = udpfence::Check(ctx)) return err;
  if (base::Error err = validateHeaderType(type)) return err;
  if (base::Error err = validateEndpoint(ep)) return err;
  return validateKeyAndBody(body, opts);
}

// What one packet was built from, kept for later steps: the counter to match the reply, and the
// timestamp and ephemeral public key for comparison with a second packet. ephemeralPub stays all
// zero unless the builder was asked for it.
struct PacketMaterial {
  std::vector<uint8_t> packet;
  std::array<uint8_t, 32> ephemeralPub{};
  uint64_t counter = 0;
  uint64_t timestamp = 0;
};

// The inputs of a packet: its ephemeral key and preamble come from the random material r (bytes
// 0-31 and 40-43), its counter and timestamp from m.
KnockInputs packetInputs(base::ByteSpan serverKey, base::ByteSpan deviceKey, base::ByteSpan r,
                         const PacketMaterial& m, base::ByteSpan body, base::ByteSpan cookie) {
  KnockInputs in;
  in.DeviceStaticPriv = deviceKey;
  in.ServerStaticPub = serverKey;
  in.EphemeralPriv = r.subspan(0, 32);
  in.TimestampNanos = m.timestamp;
  in.Counter = m.counter;
  in.Preamble = static_cast<uint32_t>(bigEndian(r.subspan(40, 4)));
  in.Body = body;
  in.Cookie = cookie;
  return in;
}

base::Result<PacketMaterial> buildPacketMaterial(int type, base::ByteSpan serverKey,
                                                 base::ByteSpan deviceKey, base::ByteSpan body,
                                                 base::ByteSpan cookie, bool wantEphemeralPub,
                                                 base::Clock& clock) {
  base::Result<base::SecretBytes> random = cryptoutil::RandomBytes(kRandomMaterial);
  if (!random) {
    return fail<PacketMaterial>(
        base::Errorf("%w: generate packet randomness: %w", ErrUDPExchangeFailed, random.error()));
  }
  // This span and its slices point into random, which must therefore live until the packet is
  // built. The secret bytes are wiped when random goes out of scope, on the error paths too.
  base::ByteSpan r = random->span();
  PacketMaterial m;
  base::ByteSpan eph = r.subspan(0, 32);
  if (wantEphemeralPub) {
    auto pub = nhpwire::X25519Public(eph);
    if (!pub) {
      return fail<PacketMaterial>(
          base::Errorf("%w: derive packet ephemeral key: %w", ErrUDPExchangeFailed, pub.error()));
    }
    m.ephemeralPub = *pub;
  }
  m.counter = bigEndian(r.subspan(32, 8));
  m.timestamp = nowNanos(clock);
  // Compression applies to OTP and register packets alone, and only when the body plus a 256-byte
  // allowance would exceed the ceiling. A packet of another type is not compressed and not held to
  // that ceiling here.
  const bool compress = (type == nhpwire::TypeOTP || type == nhpwire::TypeRegister) &&
                        body.size() + 256 > kUnfragmentedCeiling;
  KnockInputs in = packetInputs(serverKey, deviceKey, r, m, body, cookie);
  in.Compress = compress;
  base::Result<std::vector<uint8_t>> packet = BuildMessage(type, in);
  if (!packet) {
    return fail<PacketMaterial>(base::Errorf("%w: build packet: %w", ErrInvalidRequest, packet.error()));
  }
  // Compression depends on the content, so the result has to be measured. A body that does not
  // shrink enough is refused and not sent as a packet that would be fragmented.
  if (compress && packet->size() > kUnfragmentedCeiling) {
    return fail<PacketMaterial>(base::Errorf(
        "%w: compressed packet of %d bytes exceeds the %d-byte unfragmented UDP ceiling",
        ErrInvalidRequest, packet->size(), kUnfragmentedCeiling));
  }
  m.packet = std::move(*packet);
  return m;
}

// ---- Addresses ----

base::Result<std::vector<net::IP>> resolveAddresses(const base::Context& ctx,
                                                    const std::string& host, const Options& opts) {
  if (base::Error err = udpfence::Check(ctx)) return fail<std::vector<net::IP>>(err);
  net::Resolver& resolver = opts.Resolver != nullptr ? *opts.Resolver : net::DefaultResolver();
  base::Result<std::vector<net::IP>> answers = resolver.LookupIP(ctx, "ip", host);
  if (!answers) {
    // A lookup cut short by cancellation also fails, so the context's error takes precedence over
    // a misleading DNS error.
    if (base::Error err = ctx.Err()) return fail<std::vector<net::IP>>(err);
    return fail<std::vector<net::IP>>(
        base::Errorf("%w: %q: %w", ErrEndpointDNSResolution, host, answers.error()));
  }
  // The cap counts accepted addresses, not answers. With a cap of 2, one private answer followed
  // by two public ones still selects both public ones.
  const size_t max = opts.MaxAddresses > 0 ? static_cast<size_t>(opts.MaxAddresses)
                                           : static_cast<size_t>(kDefaultMaxAddresses);
  std::vector<net::IP> selected;
  for (const net::IP& answer : *answers) {
    if (selected.size() >= max) break;
    // Turns an IPv4-mapped IPv6 answer into plain IPv4 first, so that the IPv4 ranges judge it and
    // the dialled address is the one that was checked.
    net::IP ip = answer.Unmap();
    if (publicRoutableAddress(ip)) selected.push_back(ip);
  }
  // Guarantees that a successful result holds at least one address, which SendOTP relies on when
  // it takes the front one.
  if (selected.empty()) {
    return fail<std::vector<net::IP>>(
        base::Errorf("%w: %q resolved to no public addresses", ErrEndpointDNSResolution, host));
  }
  return selected;
}

std::string dialAddress(const net::IP& ip, int port) {
  return net::JoinHostPort(ip.String(), std::to_string(port));
}

// ---- One socket per attempt ----

// A socket dialled for one attempt, with the watchers that cut its pending I/O short: one for
// the context, and one for the attempt's deadline when the deadline is measured on another
// clock than the real one (the socket's own deadlines are real time).
class AttemptSocket {
 public:
  AttemptSocket(std::shared_ptr<net::Conn> conn) : conn_(std::move(conn)) {}
  AttemptSocket(const AttemptSocket&) = delete;
  AttemptSocket& operator=(const AttemptSocket&) = delete;
  // First the watchers stop, then the socket closes.
  ~AttemptSocket() {
    if (stopContextWatch_) stopContextWatch_();
    if (stopTimer_) stopTimer_();
    (void)conn_->Close();
  }

  net::Conn& conn() { return *conn_; }

  // Moving the deadline into the past wakes a pending read or write without closing the socket
  // under it. The I/O then fails like a timeout, so callers must ask the context before they
  // believe that error. The callback holds its own reference to the connection.
  void watchContext(const base::Context& ctx) {
    std::shared_ptr<net::Conn> conn = conn_;
    stopContextWatch_ = base::AfterFunc(ctx, [conn] { (void)conn->SetDeadline(pastDeadline()); });
  }

  // Sleeps on clock for d on its own task, then expires the socket's deadline. Stopping waits
  // for the task to finish.
  void watchDeadline(base::Clock& clock, base::Duration d) {
    // Built on the background context, so the sleeper ends by running out or by cancel, and the
    // caller's context is left to the other watcher.
    auto [timerCtx, cancel] = base::WithCancel(base::Background());
    auto done = std::make_shared<base::WaitGroup>();
    done->Add(1);
    std::shared_ptr<net::Conn> conn = conn_;
    base::Go("nativeudp-deadline", [&clock, d, timerCtx, conn, done] {
      // Sleep returns an error when it was cancelled, so the deadline expires only after the full
      // wait.
      if (!clock.Sleep(timerCtx, d)) (void)conn->SetDeadline(pastDeadline());
      done->Done();
    });
    // The task uses the clock by reference. Waiting for it after the cancel means that it no
    // longer touches the clock once the socket has been destroyed.
    stopTimer_ = [cancel, done] {
      cancel();
      done->Wait();
    };
  }

 private:
  static base::Time pastDeadline() { return base::Time::FromUnix(1, 0); }

  std::shared_ptr<net::Conn> conn_;
  base::StopFunc stopContextWatch_;
  std::function<void()> stopTimer_;
};

base::Result<std::unique_ptr<AttemptSocket>> dialWithDeadline(const base::Context& ctx,
                                                              net::Dialer& dialer,
                                                              const std::string& address,
                                                              base::Duration timeout,
                                                              base::Clock& clock) {
  base::Result<std::shared_ptr<net::Conn>> conn = dialer.DialContext(ctx, "udp", address);
  if (!conn) {
    return fail<std::unique_ptr<AttemptSocket>>(base::Errorf("dial %s: %w", address, conn.error()));
  }
  auto socket = std::make_unique<AttemptSocket>(std::move(*conn));
  // Socket deadlines run on real time, so they serve only when the caller's clock is the real one.
  // For another clock, a watcher task sleeps on that clock and expires the socket itself.
  if (&clock == &base::RealClock()) {
    // An earlier deadline of the context takes effect through the context watcher, which
    // also marks the context done before the pending read returns.
    if (base::Error err = socket->conn().SetDeadline(clock.Now().Add(timeout))) {
      return fail<std::unique_ptr<AttemptSocket>>(
          base::Errorf("set deadline for %s: %w", address, err));
    }
  } else {
    socket->watchDeadline(clock, timeout);
  }
  // Must follow the deadline set above. Were the watcher first and the context already over,
  // SetDeadline would replace the past deadline with a future one and the read would wait out the
  // whole timeout.
  socket->watchContext(ctx);
  return socket;
}

bool isSocketTimeout(const base::Error& err) {
  return base::Is(err, base::ErrTimeout) || net::IsTimeout(err);
}

// An empty err means that datagram holds a reply. timedOut is set for reads alone, so it means
// that the packet went out and no answer came back.
struct Attempt {
  std::vector<uint8_t> datagram;
  base::Error err;
  bool timedOut = false;
};

// "write to ADDR: CAUSE", or for a datagram that went out in part "write to ADDR: short datagram
// write: wrote N of M bytes".
base::Error writeError(const std::string& address, const base::Error& err) {
  if (const auto* short_write = base::As<net::ShortWriteError>(err)) {
    return base::Errorf("write to %s: short datagram write: wrote %d of %d bytes", address, short_write->Written,
                        short_write->Want);
  }
  return base::Errorf("write to %s: %w", address, err);
}

Attempt sendOne(const base::Context& ctx, net::Dialer& dialer, const std::string& address,
                base::ByteSpan packet, base::Duration timeout, std::vector<uint8_t>& buffer,
                base::Clock& clock) {
  auto socket = dialWithDeadline(ctx, dialer, address, timeout, clock);
  if (!socket) return {{}, socket.error(), false};
  // Dialling may take time, so the context and the fence are asked again right before the packet
  // leaves.
  if (base::Error err = ctxErr(ctx)) return {{}, err, false};
  if (base::Error err = udpfence::Check(ctx)) return {{}, err, false};
  if (base::Error err = (*socket)->conn().Write(packet)) return {{}, writeError(address, err), false};
  base::Result<size_t> n = (*socket)->conn().Read(buffer);
  if (!n) {
    return {{}, base::Errorf("read from %s: %w", address, n.error()), isSocketTimeout(n.error())};
  }
  // Copies the n received bytes out, because the buffer is reused for the next address.
  return {std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n)), {}, false};
}

net::Dialer& defaultDialer() {
  // Never deleted, so it remains usable while other static objects are being destroyed at exit.
  static net::Dialer* dialer = new net::Dialer;
  return *dialer;
}

base::Result<std::vector<uint8_t>> sendToAddresses(const base::Context& ctx,
                                                   const std::vector<net::IP>& addresses, int port,
                                                   base::ByteSpan packet, const Options& opts) {
  net::Dialer& dialer = opts.Dialer != nullptr ? *opts.Dialer : defaultDialer();
  const base::Duration timeout = opts.Timeout > base::Duration() ? opts.Timeout : kDefaultTimeout;
  base::Clock& clock = clockOf(opts);
  std::vector<uint8_t> buffer(kReceiveBuffer);
  base::Error last, lastNonTimeout;
  // Each address gets a new socket, the full timeout and the same packet bytes, so three silent
  // addresses with a timeout of 2 seconds can take 6 seconds. The first datagram ends the walk,
  // and it is authenticated only afterwards, so a bad reply fails the exchange and does not move
  // on to the next address.
  for (const net::IP& ip : addresses) {
    if (base::Error err = ctxErr(ctx)) return fail<std::vector<uint8_t>>(err);
    if (base::Error err = udpfence::Check(ctx)) return fail<std::vector<uint8_t>>(err);
    Attempt a = sendOne(ctx, dialer, dialAddress(ip, port), packet, timeout, buffer, clock);
    if (!a.err) return std::move(a.datagram);
    // A fence or a cancellation can be what made the attempt fail, so both are asked before the
    // failure is recorded and the next address tried.
    if (base::Error err = udpfence::Check(ctx)) return fail<std::vector<uint8_t>>(err);
    if (base::Error err = ctxErr(ctx)) return fail<std::vector<uint8_t>>(err);
    last = a.err;
    if (!a.timedOut) lastNonTimeout = a.err;
  }
  if (!last) last = base::NewError("no address produced a reply");
  // The no-reply error needs every attempt to have timed out. If the first address times out, the
  // second refuses and the third times out, the refusal is reported as a general exchange failure.
  // KnockWithReknock depends on this distinction.
  if (!lastNonTimeout) {
    return fail<std::vector<uint8_t>>(base::MakeError<allAddressesNoReplyError>(last));
  }
  return fail<std::vector<uint8_t>>(base::Errorf("%w: %w", ErrUDPExchangeFailed, lastNonTimeout));
}

// ---- Replies ----

base::Result<nhpwire::Message> decryptAuthenticatedReply(base::ByteSpan deviceKey,
                                                         base::ByteSpan serverKey,
                                                         base::ByteSpan datagram) {
  if (datagram.size() > kMaxPacket) {
    return fail<nhpwire::Message>(base::Errorf("%w: reply of %d bytes exceeds the %d-byte NHP buffer",
                                               ErrReplyAuthentication, datagram.size(), kMaxPacket));
  }
  base::Result<nhpwire::Message> msg = nhpwire::DecryptReplyMessage(deviceKey, serverKey, datagram);
  if (!msg) {
    // The codec's error goes in as text (%s) and not wrapped (%w), so callers can match
    // ErrReplyAuthentication but not the codec's own kinds.
    return fail<nhpwire::Message>(
        base::Errorf("%w: %s", ErrReplyAuthentication, msg.error().Message()));
  }
  return msg;
}

bool replyTypeAllowed(int requestType, int replyType) {
  switch (requestType) {
    case nhpwire::TypeKnock:
      return replyType == nhpwire::TypeAck || replyType == nhpwire::TypeCookie;
    case nhpwire::TypeListRequest:
      return replyType == nhpwire::TypeListResult;
    case nhpwire::TypeReknock:
    case nhpwire::TypeExit:
      return replyType == nhpwire::TypeAck;
    case nhpwire::TypeRegister:
      return replyType == nhpwire::TypeRegisterAck;
    default:
      return false;
  }
}

// A refused reply's body is wiped as the Reply goes out of scope.
base::Result<Reply> correlateDecryptedReply(Reply reply, int requestType, uint64_t counter) {
  // A challenge to a knock skips the counter comparison here; KnockWithReknock hands the request
  // counter to the cookie parser instead.
  if (reply.Type == nhpwire::TypeCookie && requestType == nhpwire::TypeKnock) return reply;
  if (reply.Counter != counter) {
    return fail<Reply>(base::Errorf("%w: reply counter %d does not echo request counter %d",
                                    ErrMalformedReply, reply.Counter, counter));
  }
  if (!replyTypeAllowed(requestType, reply.Type)) {
    return fail<Reply>(base::Errorf("%w: reply type %d is not a valid reply to a type-%d request",
                                    ErrMalformedReply, reply.Type, requestType));
  }
  return reply;
}

base::Result<Reply> decryptAndCorrelate(base::ByteSpan deviceKey, base::ByteSpan serverKey,
                                        base::ByteSpan datagram, int requestType,
                                        uint64_t counter) {
  base::Result<nhpwire::Message> msg = decryptAuthenticatedReply(deviceKey, serverKey, datagram);
  if (!msg) return fail<Reply>(msg.error());
  return correlateDecryptedReply(ReplyFromMessage(std::move(*msg)), requestType, counter);
}

base::Result<Reply> decryptAndCorrelateAssignment(base::ByteSpan deviceKey,
                                                  base::ByteSpan serverKey,
                                                  base::ByteSpan datagram, uint64_t counter) {
  base::Result<nhpwire::Message> msg = decryptAuthenticatedReply(deviceKey, serverKey, datagram);
  if (!msg) return fail<Reply>(msg.error());
  // Anything but a challenge is held to the ordinary rules for a list reply: the counter must
  // match and the type must be a list result.
  if (msg->Type != nhpwire::TypeCookie) {
    return correlateDecryptedReply(ReplyFromMessage(std::move(*msg)), nhpwire::TypeListRequest,
                                   counter);
  }
  // Checked on the codec's message because ReplyFromMessage drops the flags.
  if (msg->Flags != 0) {
    return fail<Reply>(base::Errorf("%w: assignment cookie challenge flags %#04x must be zero",
                                    ErrMalformedReply, msg->Flags));
  }
  return ReplyFromMessage(std::move(*msg));
}

base::Result<base::SecretBytes> parseCookieChallenge(base::ByteSpan body, uint64_t counter) {
  base::Result<base::SecretBytes> cookie = sessioncookie::Parse(body, counter);
  if (cookie) return cookie;
  // Keeps the parser's class and detail when it supplies them. Another error becomes a generic
  // body_parse rejection, so callers see one error type in both cases.
  if (const auto* e = base::As<sessioncookie::Error>(cookie.error())) {
    return fail<base::SecretBytes>(base::MakeError<cookieChallengeError>(e->Class, e->Detail));
  }
  return fail<base::SecretBytes>(
      base::MakeError<cookieChallengeError>("body_parse", "invalid challenge"));
}

base::Result<Reply> exchangeBuiltPacket(const base::Context& ctx, const Endpoint& ep, int type,
                                        uint64_t counter, base::ByteSpan packet, Mode mode,
                                        const Options& opts) {
  if (packet.size() > kMaxPacket) {
    return fail<Reply>(base::Errorf("%w: packet of %d bytes exceeds the %d-byte NHP buffer",
                                    ErrInvalidRequest, packet.size(), kMaxPacket));
  }
  base::Result<std::vector<net::IP>> addresses = resolveAddresses(ctx, ep.Host, opts);
  if (!addresses) return fail<Reply>(addresses.error());
  base::Result<std::vector<uint8_t>> datagram = sendToAddresses(ctx, *addresses, ep.Port, packet, opts);
  if (!datagram) return fail<Reply>(datagram.error());
  if (mode == Mode::kAssignment) {
    return decryptAndCorrelateAssignment(opts.DeviceStaticPriv, ep.ServerStaticPub, *datagram, counter);
  }
  return decryptAndCorrelate(opts.DeviceStaticPriv, ep.ServerStaticPub, *datagram, type, counter);
}

struct Exchanged {
  Reply reply;
  uint64_t counter = 0;
};

base::Result<Exchanged> exchange(const base::Context& ctx, const Endpoint& ep, int type,
                                 base::ByteSpan body, base::ByteSpan cookie, const Options& opts) {
  if (base::Error err = validateExchangeInputs(ctx, ep, type, body, opts)) return fail<Exchanged>(err);
  base::Result<PacketMaterial> m = buildPacketMaterial(type, ep.ServerStaticPub, opts.DeviceStaticPriv,
                                                       body, cookie, false, clockOf(opts));
  if (!m) return fail<Exchanged>(m.error());
  base::Result<Reply> reply =
      exchangeBuiltPacket(ctx, ep, type, m->counter, m->packet, Mode::kOrdinary, opts);
  if (!reply) return fail<Exchanged>(reply.error());
  // The counter travels with the reply because a knock needs it again to check the cookie
  // challenge.
  return Exchanged{std::move(*reply), m->counter};
}

base::Result<PacketMaterial> buildHubAssignmentProofPacket(
    base::ByteSpan serverKey, base::ByteSpan deviceKey, base::ByteSpan body, base::ByteSpan cookie,
    const std::array<uint8_t, 32>& firstEphemeralPub, uint64_t firstCounter,
    uint64_t firstTimestamp, base::Clock& clock) {
  base::Result<base::SecretBytes> random = cryptoutil::RandomBytes(kRandomMaterial);
  if (!random) {
    return fail<PacketMaterial>(base::Errorf("%w: generate proof packet randomness: %w",
                                             ErrUDPExchangeFailed, random.error()));
  }
  base::ByteSpan r = random->span();
  base::ByteSpan eph = r.subspan(0, 32);
  auto pub = nhpwire::X25519Public(eph);
  if (!pub) {
    return fail<PacketMaterial>(
        base::Errorf("%w: derive proof ephemeral key: %w", ErrUDPExchangeFailed, pub.error()));
  }
  PacketMaterial m;
  m.ephemeralPub = *pub;
  m.counter = bigEndian(r.subspan(32, 8));
  // The second packet must not share its counter or ephemeral key with the first. Honest
  // randomness practically never repeats either, so a repeat is treated as a broken source and the
  // exchange fails without a retry.
  if (m.counter == firstCounter || base::ConstantTimeEqual(*pub, firstEphemeralPub)) {
    return fail<PacketMaterial>(base::Errorf(
        "%w: proof packet randomness repeated first-flight material", ErrUDPExchangeFailed));
  }
  m.timestamp = nowNanos(clock);
  // The proof's timestamp must be strictly later than the first one. If the first was 1000 and the
  // clock now reads 1000 or 990, the proof uses 1001. At the largest 64-bit value the addition
  // would wrap to zero, so that case fails.
  if (firstTimestamp >= m.timestamp) {
    if (firstTimestamp == UINT64_MAX) {
      return fail<PacketMaterial>(
          base::Errorf("%w: first assignment timestamp cannot be advanced", ErrUDPExchangeFailed));
    }
    m.timestamp = firstTimestamp + 1;
  }
  base::Result<std::vector<uint8_t>> packet = nhpwire::BuildHubLSTCookieProof(
      packetInputs(serverKey, deviceKey, r, m, body, cookie).WireInputs());
  if (!packet) {
    return fail<PacketMaterial>(base::Errorf("%w: build Hub assignment proof packet: %w",
                                             ErrInvalidRequest, packet.error()));
  }
  m.packet = std::move(*packet);
  return m;
}

}  // namespace

// ---- The exchanges ----

base::Result<Reply> KnockWithReknock(const base::Context& ctx, const Endpoint& ep,
                                     base::ByteSpan knockBody, base::ByteSpan reknockBody,
                                     const Options& opts) {
  base::Result<Exchanged> first = exchange(ctx, ep, nhpwire::TypeKnock, knockBody, {}, opts);
  if (!first) {
    // Only a no-reply error made by the walk itself, not one wrapped by something else.
    if (dynamic_cast<const allAddressesNoReplyError*>(first.error().Value()) != nullptr) {
      return fail<Reply>(base::MakeError<initialKnockNoReplyError>(first.error()));
    }
    return fail<Reply>(first.error());
  }
  if (!first->reply.IsCookieChallenge()) return std::move(first->reply);
  base::Result<base::SecretBytes> cookie = parseCookieChallenge(first->reply.Body, first->counter);
  // The cookie now lives in its own wiped buffer, so the challenge body need not stay in memory
  // during the second exchange.
  first->reply.Body.Wipe();
  if (!cookie) return fail<Reply>(cookie.error());
  // This is a complete new exchange with new randomness, a new counter and another address lookup.
  // A second challenge is refused, because a reknock accepts an acknowledgement alone, so there is
  // no loop.
  base::Result<Exchanged> second =
      exchange(ctx, ep, nhpwire::TypeReknock, reknockBody, cookie->span(), opts);
  if (!second) return fail<Reply>(second.error());
  return std::move(second->reply);
}

base::Result<Reply> AssignmentList(const base::Context& ctx, const Endpoint& hub,
                                   base::ByteSpan body, const Options& opts) {
  if (base::Error err = validateExchangeInputs(ctx, hub, nhpwire::TypeListRequest, body, opts)) {
    return fail<Reply>(err);
  }
  base::Clock& clock = clockOf(opts);
  // The first packet's ephemeral public key is requested here so that the proof builder can check
  // that the second packet uses a different one.
  base::Result<PacketMaterial> first = buildPacketMaterial(
      nhpwire::TypeListRequest, hub.ServerStaticPub, opts.DeviceStaticPriv, body, {}, true, clock);
  if (!first) return fail<Reply>(first.error());
  base::Result<Reply> challenge = exchangeBuiltPacket(ctx, hub, nhpwire::TypeListRequest,
                                                      first->counter, first->packet,
                                                      Mode::kAssignment, opts);
  if (!challenge) return fail<Reply>(challenge.error());
  // The assignment mode also lets a genuine list result through, but one that arrives before the
  // cookie step is refused and its body wiped.
  if (!challenge->IsCookieChallenge()) {
    challenge->Body.Wipe();
    return fail<Reply>(base::Errorf("%w: Hub returned an assignment result before source proof",
                                    ErrMalformedReply));
  }
  base::Result<base::SecretBytes> cookie = parseCookieChallenge(challenge->Body, first->counter);
  challenge->Body.Wipe();
  if (!cookie) return fail<Reply>(cookie.error());
  if (base::Error err = ctxErr(ctx)) return fail<Reply>(err);
  if (base::Error err = udpfence::Check(ctx)) return fail<Reply>(err);
  base::Result<PacketMaterial> proof = buildHubAssignmentProofPacket(
      hub.ServerStaticPub, opts.DeviceStaticPriv, body, cookie->span(), first->ephemeralPub,
      first->counter, first->timestamp, clock);
  if (!proof) return fail<Reply>(proof.error());
  // The ordinary mode ends the sequence: a second challenge is not a list result and fails as
  // malformed.
  return exchangeBuiltPacket(ctx, hub, nhpwire::TypeListRequest, proof->counter, proof->packet,
                             Mode::kOrdinary, opts);
}

// A single round trip in ordinary mode, so unlike AssignmentList it treats a cookie challenge as
// malformed.
base::Result<Reply> List(const base::Context& ctx, const Endpoint& ep, base::ByteSpan body,
                         const Options& opts) {
  base::Result<Exchanged> r = exchange(ctx, ep, nhpwire::TypeListRequest, body, {}, opts);
  if (!r) return fail<Reply>(r.error());
  return std::move(r->reply);
}

base::Result<Reply> Register(const base::Context& ctx, const Endpoint& ep, base::ByteSpan body,
                             const Options& opts) {
  base::Result<Exchanged> r = exchange(ctx, ep, nhpwire::TypeRegister, body, {}, opts);
  if (!r) return fail<Reply>(r.error());
  return std::move(r->reply);
}

// Success means that the local socket accepted the datagram. Nothing is read back and no further
// address is tried, so a lost packet goes unnoticed. The checks repeat those of
// validateExchangeInputs except for the header type, which does not allow TypeOTP.
base::Error SendOTP(const base::Context& ctx, const Endpoint& ep, base::ByteSpan body,
                    const Options& opts) {
  if (base::Error err = ctxErr(ctx)) return err;
  if (base::Error err = udpfence::Check(ctx)) return err;
  if (base::Error err = validateEndpoint(ep)) return err;
  if (base::Error err = validateKeyAndBody(body, opts)) return err;
  base::Clock& clock = clockOf(opts);
  base::Result<PacketMaterial> m = buildPacketMaterial(nhpwire::TypeOTP, ep.ServerStaticPub,
                                                       opts.DeviceStaticPriv, body, {}, false, clock);
  if (!m) return m.error();
  if (m->packet.size() > kMaxPacket) {
    return base::Errorf("%w: packet of %d bytes exceeds the %d-byte NHP buffer", ErrInvalidRequest,
                        m->packet.size(), kMaxPacket);
  }
  base::Result<std::vector<net::IP>> addresses = resolveAddresses(ctx, ep.Host, opts);
  if (!addresses) return addresses.error();

  // sendDatagram: one write to the first address.
  const std::string address = dialAddress(addresses->front(), ep.Port);
  net::Dialer& dialer = opts.Dialer != nullptr ? *opts.Dialer : defaultDialer();
  const base::Duration timeout = opts.Timeout > base::Duration() ? opts.Timeout : kDefaultTimeout;
  auto socket = dialWithDeadline(ctx, dialer, address, timeout, clock);
  if (!socket) {
    if (base::Error err = ctx.Err()) return err;
    return base::Errorf("%w: %w", ErrUDPExchangeFailed, socket.error());
  }
  if (base::Error err = ctxErr(ctx)) return err;
  if (base::Error err = udpfence::Check(ctx)) return err;
  if (base::Error err = (*socket)->conn().Write(m->packet)) {
    // The context watcher may have caused this write to fail, in which case the cancellation is
    // the true reason.
    if (base::Error cerr = ctx.Err()) return cerr;
    return base::Errorf("%w: %w", ErrUDPExchangeFailed, writeError(address, err));
  }
  return {};
}

}  // namespace sdk::relayknock::nativeudp
