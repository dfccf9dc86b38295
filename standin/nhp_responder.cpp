/*
 * Opens packets sealed to a server's static key, decides whether to accept them and seals the
 * answers. Open goes from cheap to costly: type and flags, then the cookie digest, then
 * decryption, and last the freshness check, so a sender is recorded only once its packet has
 * authenticated. The request it returns feeds Reply and Challenge, which both end in Seal. Cookies
 * are not stored: Challenge and Open derive them from the same secret, period and source. The
 * replay table is the state that checkFreshness changes, under mu_.
 */
#include "standin/nhp_responder.h"

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"
#include "sdk/x25519key/x25519key.h"

namespace standin {

namespace nw = sdk::relayknock::nhpwire;
using base::Wipe;

namespace {

// Starts the MAC input of each cookie, keeping it apart from other uses of the same secret.
// Changing it makes cookies already handed out fail.
constexpr std::string_view kCookieLabel = "zarn standin NHP cookie";

bool initiatorType(int type) {
  return type == nw::TypeKnock || type == nw::TypeListRequest || type == nw::TypeReknock ||
         type == nw::TypeOTP || type == nw::TypeRegister || type == nw::TypeExit;
}

// Wraps two errors, so callers can test for ErrNHPPacketRefused with base::Is while the message
// still carries the cause.
base::Error refuse(const base::Error& cause) {
  return base::Errorf("%w: %w", ErrNHPPacketRefused, cause);
}

// A clock set before 1970 gives a negative count, which would turn into a huge unsigned time; it
// is held at 0 instead.
uint64_t unixNanos(base::Clock& clock) {
  const int64_t now = clock.Now().UnixNano();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

}  // namespace

// Leaves cookieSecret_ empty; New fills it before anyone gets the object. A zero or negative
// cookie period falls back to two minutes because period() divides by it.
NHPResponder::NHPResponder(const NHPResponderOptions& opts,
                           std::unique_ptr<nw::StaticKey> key)
    : key_(std::move(key)),
      clock_(opts.Clock != nullptr ? opts.Clock : &base::RealClock()),
      random_(opts.Random ? opts.Random : sdk::cryptoutil::SystemRandom()),
      maxSkew_(opts.MaxClockSkew),
      cookiePeriod_(opts.CookiePeriod > base::Duration() ? opts.CookiePeriod : base::kMinute * 2),
      rejectReplays_(opts.RejectReplays) {}

base::Result<std::unique_ptr<NHPResponder>> NHPResponder::New(const NHPResponderOptions& opts) {
  if (opts.StaticPriv.size() != nw::KeySize) {
    return std::unexpected(base::Errorf("standin: NHP static private key must be %d bytes, got %d",
                                        nw::KeySize, opts.StaticPriv.size()));
  }
  auto key = nw::StaticKey::New(opts.StaticPriv, opts.PeerCacheCapacity);
  if (!key) return std::unexpected(base::Errorf("standin: NHP static key: %w", key.error()));
  std::unique_ptr<NHPResponder> r(new NHPResponder(opts, std::move(*key)));
  if (!opts.CookieSecret.empty()) {
    if (opts.CookieSecret.size() != 32) {
      return std::unexpected(base::Errorf("standin: NHP cookie secret must be 32 bytes, got %d",
                                          opts.CookieSecret.size()));
    }
    r->cookieSecret_ = base::SecretBytes(opts.CookieSecret);
  } else {
    // Takes the first 32 bytes of the random source. With a scripted source, pass CookieSecret if
    // the first reply is to get those bytes.
    auto secret = sdk::cryptoutil::RandomBytes(r->random_, 32);
    if (!secret) return std::unexpected(base::Errorf("standin: NHP cookie secret: %w", secret.error()));
    r->cookieSecret_ = std::move(*secret);
  }
  return r;
}

// Numbers the periods by whole division: with two-minute periods, Unix second 1700000000 falls in
// period 14166666, which ends 40 seconds later.
int64_t NHPResponder::period() {
  return clock_->Now().UnixNano() / cookiePeriod_.Nanoseconds();
}

base::SecretBytes NHPResponder::cookieAt(int64_t period, std::string_view source) const {
  std::string input(kCookieLabel);
  // The period goes in as eight bytes, highest first: 14166666 is 0xD82A8A and becomes 00 00 00 00
  // 00 D8 2A 8A. The fixed width keeps the period and the source that follows from running into
  // each other.
  for (int i = 7; i >= 0; --i) input.push_back(static_cast<char>(static_cast<uint64_t>(period) >> (8 * i)));
  input.append(source);
  auto mac = base::HmacBlake2s256(cookieSecret_, base::BytesOf(input));
  base::SecretBytes cookie(mac);
  Wipe(mac);
  return cookie;
}

base::SecretBytes NHPResponder::CookieFor(std::string_view source) {
  return cookieAt(period(), source);
}

// Returns an empty error to accept. Accepting also records the packet, so call it once for each
// packet, and only after authentication.
base::Error NHPResponder::checkFreshness(const NHPRequest& req) {
  const uint64_t now = unixNanos(*clock_);
  const uint64_t skew = static_cast<uint64_t>(std::max<int64_t>(maxSkew_.Nanoseconds(), 0));
  const uint64_t ts = req.TimestampNanos;
  // The order is tested before subtracting, since the unsigned difference would wrap. A gap of
  // exactly the limit passes; one nanosecond more is refused.
  if (ts < now && now - ts > skew) {
    return base::Errorf("stale timestamp: %d ns behind the clock (limit %v)", now - ts, maxSkew_);
  }
  if (ts > now && ts - now > skew) {
    return base::Errorf("timestamp %d ns ahead of the clock (limit %v)", ts - now, maxSkew_);
  }
  if (!rejectReplays_) return base::Error();
  // Held from lookup to insert, so two threads opening the same packet cannot both accept it.
  std::lock_guard lock(mu_);
  Seen& seen = seen_[req.SenderStaticPub];
  if (ts < seen.timestamp) {
    return base::Errorf("replayed packet: timestamp %d is older than the sender's last (%d)", ts,
                        seen.timestamp);
  }
  // With last timestamp 50 and counters {7}: (50, 7) is refused here, (50, 8) passes, (49, 9) was
  // refused above and (51, 7) passes.
  if (ts == seen.timestamp && seen.counters.contains(req.Counter)) {
    return base::NewError("replayed packet: timestamp and counter already accepted");
  }
  // Counters of an older timestamp can go, because the timestamp alone now refuses those packets.
  if (ts > seen.timestamp) {
    seen.timestamp = ts;
    seen.counters.clear();
  }
  seen.counters.insert(req.Counter);
  return base::Error();
}

base::Result<NHPRequest> NHPResponder::Open(base::ByteSpan packet, std::string_view source) {
  auto type = nw::PacketType(packet);
  if (!type) return std::unexpected(refuse(type.error()));
  if (!initiatorType(*type)) {
    return std::unexpected(refuse(base::Errorf("header type %d is not an initiator packet", *type)));
  }
  const uint16_t flags = nw::getFlag(packet);
  // A reknock needs a cookie whatever its flags; a list request needs one only when its flags are
  // exactly the proof flag. Proof combined with compression is refused below.
  const bool proof = *type == nw::TypeReknock ||
                     (*type == nw::TypeListRequest && flags == nw::FlagCookieProof);
  if (flags != 0 && flags != nw::FlagCompressed &&
      !(*type == nw::TypeListRequest && flags == nw::FlagCookieProof)) {
    return std::unexpected(
        refuse(base::Errorf("header type %d does not support flags %#04x", *type, flags)));
  }

  // A proof names no cookie: find the one (this period's or the last) its digest is bound to.
  base::SecretBytes cookie;
  if (proof) {
    const int64_t now = period();
    // Trying the previous period too keeps a cookie issued just before a boundary usable: it lasts
    // between one and two periods.
    for (int64_t p : {now, now - 1}) {
      base::SecretBytes candidate = cookieAt(p, source);
      const auto digest = nw::headerDigest(key_->Public(), packet, candidate);
      // Bytes 208 to 239 of the header hold the digest, so a wrong cookie is found without any
      // decryption.
      if (base::ConstantTimeEqual(digest, packet.subspan(208, 32))) {
        cookie = std::move(candidate);
        break;
      }
    }
    if (cookie.empty()) {
      return std::unexpected(
          refuse(base::Errorf("header type %d carries no valid cookie for its source", *type)));
    }
  }

  auto opened = nw::OpenMessage(*key_, packet, cookie, nw::MaxBodySize);
  if (!opened) return std::unexpected(refuse(opened.error()));
  // A low-order key has already failed the static-static agreement; the encoding is left.
  if (!sdk::x25519key::isCanonicalU(opened->SenderStaticPub)) {
    // The replay table goes by the key's bytes, so a second encoding of the same key would count
    // as a new sender.
    return std::unexpected(
        refuse(base::NewError("sender static key has a non-canonical u-coordinate")));
  }

  // Source is not filled in here; a caller that wants it has to set it.
  NHPRequest req;
  req.Type = opened->Msg.Type;
  req.Flags = opened->Msg.Flags;
  req.Counter = opened->Msg.Counter;
  req.TimestampNanos = opened->Msg.TimestampNanos;
  req.SenderStaticPub = opened->SenderStaticPub;
  req.Body = std::move(opened->Msg.Body);
  req.CookieProven = proof;
  if (base::Error err = checkFreshness(req); err) return std::unexpected(refuse(err));
  return req;
}

base::Result<std::vector<uint8_t>> NHPResponder::Seal(const NHPKey& recipientStaticPub,
                                                      uint64_t counter, int type,
                                                      base::ByteSpan body,
                                                      const NHPReplyOptions& opts) {
  // One draw: the ephemeral key, then the preamble.
  auto draw = sdk::cryptoutil::RandomBytes(random_, nw::KeySize + 4);
  if (!draw) return std::unexpected(base::Errorf("standin: NHP reply randomness: %w", draw.error()));
  // A view into draw, which therefore has to live until BuildReply returns. Bytes 0 to 31 are the
  // ephemeral key and 32 to 35 the preamble, highest first: 01 02 03 04 gives 0x01020304.
  const base::ByteSpan d = draw->span();
  nw::ReplyInputs in;
  in.ServerKey = key_.get();
  in.DeviceStaticPub = recipientStaticPub;
  in.EphemeralPriv = d.first(nw::KeySize);
  in.Preamble = uint32_t{d[32]} << 24 | uint32_t{d[33]} << 16 | uint32_t{d[34]} << 8 | d[35];
  in.TimestampNanos = unixNanos(*clock_);
  in.Counter = counter;
  in.Body = body;
  in.Compress = opts.Compress;
  in.Flags = opts.Flags;
  return nw::BuildReply(type, in);
}

base::Result<std::vector<uint8_t>> NHPResponder::Reply(const NHPRequest& to, int type,
                                                       base::ByteSpan body,
                                                       const NHPReplyOptions& opts) {
  return Seal(to.SenderStaticPub, to.Counter, type, body, opts);
}

base::Result<std::vector<uint8_t>> NHPResponder::Challenge(const NHPRequest& to,
                                                           std::string_view source) {
  auto wipe = [](std::string& s) {
    Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  };
  std::string cookie = base::EncodeBase64(CookieFor(source).span());
  // Base64 has no quotes or backslashes, so the cookie needs no JSON escaping.
  std::string body = base::Sprintf(R"({"trxId":%d,"cookie":"%s"})", to.Counter, cookie);
  auto packet = Reply(to, nw::TypeCookie, base::BytesOf(body));
  // Wiped only after Reply has read the body, and also when sealing failed.
  wipe(cookie);
  wipe(body);
  return packet;
}

}  // namespace standin
