/*
 * Seals and opens handshake packets: a 240-byte header with an ephemeral key, a sealed static key,
 * a sealed timestamp and a digest, then an optional sealed body. The builders fill a SealParams
 * for sealPacket; the readers go through decryptMessage. Both sides feed the same bytes in the
 * same order to a running transcript hash and a key schedule, so a step changed in one must change
 * in the other. StaticAgreement stands between them and the secret caches, and decides which
 * static-static secrets may be stored.
 */
#include "sdk/relayknock/nhpwire/nhpwire.h"

#include <sodium.h>
#include <zlib.h>

#include <algorithm>

#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {

namespace {

using Key = std::array<uint8_t, KeySize>;
using Nonce = std::array<uint8_t, base::kAesGcmNonceSize>;
using base::Wipe;

// Header offsets.
constexpr size_t kOffPreamble = 0;
constexpr size_t kOffTypeLength = 4;
constexpr size_t kOffVersion = 8;
constexpr size_t kOffFlags = 10;
constexpr size_t kOffCounter = 16;
constexpr size_t kOffEphemeral = 24;
constexpr size_t kOffStatic = 136;
constexpr size_t kSealedStaticSize = KeySize + TagSize;  // 48
constexpr size_t kOffTimestamp = 184;
constexpr size_t kSealedTimestampSize = 8 + TagSize;  // 24
constexpr size_t kOffDigest = 208;
// These bytes hold the preamble, type and size, version, flags and counter; the ephemeral key that
// starts at 24 enters the transcript on its own, earlier.
constexpr size_t kTranscriptHeaderSize = 24;  // bytes 0..23 enter the transcript
// The sealed fields lie back to back up to the end of the header: 136 + 48 = 184, 184 + 24 = 208,
// 208 + 32 = 240. Moving one offset means moving those after it.
static_assert(kOffStatic + kSealedStaticSize == kOffTimestamp);
static_assert(kOffTimestamp + kSealedTimestampSize == kOffDigest);
static_assert(kOffDigest + 32 == HeaderSize);

// Integers in the header are big-endian. There is no bounds check, so callers pass a header whose
// length is already settled.
uint32_t load32(base::ByteSpan b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
         uint32_t{b[off + 3]};
}
void store32(std::span<uint8_t> b, size_t off, uint32_t v) {
  // The shifts run 24, 16, 8, 0, which puts the highest byte first.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint64_t load64(base::ByteSpan b, size_t off) {
  return uint64_t{load32(b, off)} << 32 | load32(b, off + 4);
}
void store64(std::span<uint8_t> b, size_t off, uint64_t v) {
  store32(b, off, static_cast<uint32_t>(v >> 32));
  store32(b, off + 4, static_cast<uint32_t>(v));
}

// The same nonce serves every AEAD operation of a packet: four zero bytes, then the counter
// exactly as the header carries it.
Nonce nonceForCounter(base::ByteSpan header) {
  // Counter 1 gives eleven zero bytes and then 01. Reusing one nonce within a packet works only
  // because MixKey replaces the AEAD key before each seal.
  Nonce n{};
  std::copy_n(header.begin() + kOffCounter, 8, n.begin() + 4);
  return n;
}

// HMAC-BLAKE2s-256 (RFC 2104, 64-byte blocks).
Key hmac(base::ByteSpan key, base::ByteSpan data) { return HmacBlake2sKey(key).Sum(data); }

// The chain and AEAD keys of one packet, wiped when the packet is done.
struct KeySchedule {
  // chain links each step to all inputs before it; aead is replaced by MixKey and left alone by
  // Mix.
  Key chain{};
  Key aead{};
  KeySchedule() = default;
  // A copy would be a second set of keys with its own lifetime, so the schedule is passed by
  // reference only.
  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule() {
    Wipe(chain);
    Wipe(aead);
  }

  // KDF1: t = HMAC(chain, input); chain = HMAC(t, 0x01).
  void Mix(base::ByteSpan input) {
    Key t = hmac(chain, input);
    static constexpr uint8_t one[] = {0x01};
    chain = hmac(t, one);
    Wipe(t);
  }
  // KDF2: t = HMAC(chain, input); chain = HMAC(t, 0x01); aead = HMAC(t, chain || 0x02).
  void MixKey(base::ByteSpan input) {
    Key t = hmac(chain, input);
    // The key object holds its own padded state, which is why t can be wiped before either output
    // is drawn.
    const HmacBlake2sKey tKey(t);  // both outputs are keyed with t
    Wipe(t);
    static constexpr uint8_t one[] = {0x01};
    chain = tKey.Sum(one);
    // The new chain value is the first 32 bytes of this input, so chain has to be assigned before
    // aead is computed.
    std::array<uint8_t, KeySize + 1> second{};
    std::copy(chain.begin(), chain.end(), second.begin());
    second[KeySize] = 0x02;
    aead = tKey.Sum(second);
    Wipe(second);
  }
};

// The first chain key, KDF1(digest(hash label), key label), depends on the two labels alone,
// so it is derived once.
const Key& initialChainKey() {
  // A function-local static is initialised once even when threads race for it. The lambda returns
  // a copy of the chain, since ks wipes its own on the way out.
  static const Key chain = [] {
    Blake2s h;
    h.Write(base::BytesOf(kHashInitLabel));
    KeySchedule ks;
    ks.chain = h.Sum();
    ks.Mix(base::BytesOf(kKeyInitLabel));
    return ks.chain;
  }();
  return chain;
}

// Starts the transcript hash and the chain key: H = label; chain = KDF1(digest(H), key label).
void startHandshake(Blake2s& h, KeySchedule& ks) {
  h.Write(base::BytesOf(kHashInitLabel));
  ks.chain = initialChainKey();
}

// X25519 through libsodium: its ladder takes the private key as it is. OpenSSL's key objects
// derive the public key when built from a private one; with that done ahead (a key object kept
// per static key) OpenSSL's derivation costs the same as this ladder on x86-64, and still
// allocates a peer object per call. The base-point multiplication goes through the Edwards
// form (x25519_base.cpp).
bool sodiumReady() {
  // sodium_init returns 0 on the first call, 1 when the library was already set up and -1 on
  // failure, so both 0 and 1 count as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// libsodium receives bare pointers and reads 32 bytes from each, so the lengths have to be checked
// here first. withPub is false for the base-point multiplication, which has no peer key.
base::Error checkScalarInputs(base::ByteSpan priv, base::ByteSpan pub, bool withPub) {
  if (priv.size() != KeySize) {
    return base::Errorf("%w: X25519 private key must be %d bytes, got %d", base::ErrInvalidKeySize,
                        KeySize, priv.size());
  }
  if (withPub && pub.size() != KeySize) {
    return base::Errorf("%w: X25519 public key must be %d bytes, got %d", base::ErrInvalidKeySize,
                        KeySize, pub.size());
  }
  if (!sodiumReady()) return base::ErrCryptoLibrary;
  return base::Error();
}

// The shared secret; an all-zero result (a low-order peer key) is refused.
base::Result<Key> dh(base::ByteSpan priv, base::ByteSpan pub) {
  if (base::Error err = checkScalarInputs(priv, pub, true); err) return std::unexpected(err);
  Key out{};
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0) {
    Wipe(out);
    return std::unexpected(base::Error(base::ErrLowOrderPoint));
  }
  return out;
}

// Where the static-static secret of one packet comes from: computed every time, or looked up in
// a cache under (own identity, peer key) and kept there when the caller says so.
class StaticAgreement {
 public:
  StaticAgreement() = default;  // no cache
  StaticAgreement(SecretCache& cache, base::ByteSpan ownIdentity) : cache_(&cache) {
    // The copy is bounded by both sizes; a shorter identity leaves the rest of own_ zero.
    std::copy_n(ownIdentity.begin(), std::min(ownIdentity.size(), own_.size()), own_.begin());
  }

  // X25519(priv, peer), from the cache when it holds the peer.
  base::Result<Key> Agree(base::ByteSpan priv, base::ByteSpan peer) {
    // Cleared first, so that after a cache hit, a failure or an agreement without a cache a
    // following Keep does nothing.
    fresh_ = false;
    // Keys of the wrong length skip the cache and go to dh, which returns the size error.
    if (cache_ == nullptr || priv.size() != KeySize || peer.size() != KeySize) return dh(priv, peer);
    // Remembered in the object because Keep stores under the same id later.
    id_ = SecretCache::MakeId(own_, peer);
    Key out{};
    if (cache_->Get(id_, out)) return out;
    auto secret = dh(priv, peer);
    fresh_ = secret.has_value();
    return secret;
  }

  // Keeps the secret that the last Agree computed (one from the cache is there already).
  void Keep(const Key& secret) {
    // fresh_ is set only after a lookup in cache_ missed and dh succeeded, so here cache_ is not
    // null and id_ belongs to this secret.
    if (fresh_) cache_->Put(id_, secret);
    fresh_ = false;
  }

 private:
  // Borrowed, not owned: the cache has to outlive this object. Null means that each Agree
  // computes.
  SecretCache* cache_ = nullptr;
  Key own_{};
  SecretCache::Id id_{};
  bool fresh_ = false;
};

// The public half of an own private key, from the process-wide cache of the initiator's keys.
// On failure the caller leaves the derivation to the writer or reader, which reports it.
base::Result<Key> cachedPublic(base::ByteSpan priv, const Key& identity) {
  // The peer half of the id is empty, because a public key depends on the own key alone.
  const SecretCache::Id id = SecretCache::MakeId(identity, {});
  Key pub{};
  if (processPublicKeys().Get(id, pub)) return pub;
  auto derived = X25519Public(priv);
  if (derived) processPublicKeys().Put(id, *derived);
  return derived;
}

// Moves decrypted bytes out of a plain vector, which would release its memory without clearing it.
// The wipe comes before clear, while the vector still spans the bytes.
base::SecretBytes takeSecret(std::vector<uint8_t>& v) {
  base::SecretBytes s(v);
  Wipe(v);
  v.clear();
  return s;
}

// zlib at the default level.
base::Result<base::SecretBytes> compressBody(base::ByteSpan body) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room. It takes len as
  // the capacity and overwrites it with the length written, to which the result is then cut.
  uLongf len = compressBound(static_cast<uLong>(body.size()));
  base::SecretBytes out(len);
  const int rc = compress2(out.data(), &len, body.data(), static_cast<uLong>(body.size()),
                           Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return std::unexpected(base::Errorf("zlib: compress failed (%d)", rc));
  return base::SecretBytes(out.span().first(len));
}

// The spans are views: the keys, body and cookie behind them, and the agreement, have to live
// until sealPacket returns.
struct SealParams {
  int type = 0;
  uint16_t flags = 0;
  base::ByteSpan senderStaticPriv;
  base::ByteSpan senderStaticPub;  // derived from senderStaticPriv when empty
  base::ByteSpan recipientStaticPub;
  base::ByteSpan ephemeralPriv;
  uint64_t timestampNanos = 0;
  uint64_t counter = 0;
  uint32_t preamble = 0;
  base::ByteSpan body;
  base::ByteSpan cookie;
  uint8_t major = kVersionMajor;
  uint8_t minor = kVersionMinor;
  const char* senderLabel = "device";  // in "derive %s static pub"
  const char* bodyLabel = "knock";     // in "%s body too large"
  StaticAgreement* agreement = nullptr;  // the static-static secret; computed when null
  bool keepSecret = false;               // keep a computed static-static secret in its cache
};

// Writes a packet from the sender to the recipient (steps 2 to 11 of the writer).
base::Result<std::vector<uint8_t>> sealPacket(const SealParams& p) {
  // The vector starts zeroed, so header bytes that no step below writes go out as zero.
  std::vector<uint8_t> packet(HeaderSize);
  std::span<uint8_t> hdr(packet.data(), HeaderSize);
  // The counter is written before the other fields because the nonce is read back from the header
  // bytes.
  setCounter(hdr, p.counter);
  const Nonce nonce = nonceForCounter(hdr);

  auto ephPub = X25519Public(p.ephemeralPriv);
  if (!ephPub) return std::unexpected(base::Errorf("derive ephemeral pub: %w", ephPub.error()));
  base::Result<Key> senderPub;
  // Any length other than KeySize, not just an empty span, leads to derivation from the private
  // key.
  if (p.senderStaticPub.size() == KeySize) {
    senderPub.emplace();
    std::copy(p.senderStaticPub.begin(), p.senderStaticPub.end(), senderPub->begin());
  } else {
    senderPub = X25519Public(p.senderStaticPriv);
  }
  if (!senderPub) {
    return std::unexpected(
        base::Errorf("derive %s static pub: %w", p.senderLabel, senderPub.error()));
  }
  std::copy(ephPub->begin(), ephPub->end(), hdr.begin() + kOffEphemeral);

  Blake2s h;
  KeySchedule ks;
  startHandshake(h, ks);
  // The recipient's key and then the ephemeral key enter the hash. The reader writes its own
  // public key in the first place, so a packet meant for another key gives another transcript.
  h.Write(p.recipientStaticPub);
  h.Write(*ephPub);
  ks.Mix(*ephPub);

  {
    // Ephemeral-static secret: the reader reaches the same value from its static private key and
    // the ephemeral public key in the header. It yields the first AEAD key.
    auto es = dh(p.ephemeralPriv, p.recipientStaticPub);
    if (!es) return std::unexpected(base::Errorf("es DH: %w", es.error()));
    ks.MixKey(*es);
    Wipe(*es);
  }
  // The sender's public key travels encrypted, with the transcript so far as associated data.
  auto sealedStatic = base::Aes256GcmSeal(ks.aead, nonce, *senderPub, h.Sum());
  if (!sealedStatic) return std::unexpected(base::Errorf("seal static: %w", sealedStatic.error()));
  std::copy(sealedStatic->begin(), sealedStatic->end(), hdr.begin() + kOffStatic);
  // The sealed bytes are hashed, not the plain key, so both sides write exactly what is in the
  // header.
  h.Write(*sealedStatic);

  {
    // Stands in when the caller gave no agreement; having no cache, it computes the secret each
    // time and its Keep would do nothing.
    StaticAgreement uncached;
    StaticAgreement& agreement = p.agreement != nullptr ? *p.agreement : uncached;
    auto ss = agreement.Agree(p.senderStaticPriv, p.recipientStaticPub);
    if (!ss) return std::unexpected(base::Errorf("ss DH: %w", ss.error()));
    base::WipeOnExit wipeSS(*ss);
    // The writer may store at once, since its caller named the peer. BuildReply leaves keepSecret
    // false, so replies only read the cache.
    if (p.keepSecret) agreement.Keep(*ss);
    ks.MixKey(*ss);
  }
  std::array<uint8_t, 8> ts{};
  store64(ts, 0, p.timestampNanos);
  // This key depends on the static-static secret, so a timestamp that opens shows that the sender
  // holds the private half of the static key it sent.
  auto sealedTs = base::Aes256GcmSeal(ks.aead, nonce, ts, h.Sum());
  if (!sealedTs) return std::unexpected(base::Errorf("seal timestamp: %w", sealedTs.error()));
  std::copy(sealedTs->begin(), sealedTs->end(), hdr.begin() + kOffTimestamp);
  h.Write(*sealedTs);
  // Mixing in the sealed timestamp gives the body a key of its own under the unchanged nonce.
  ks.MixKey(*sealedTs);

  base::SecretBytes compressed;  // wiped on every way out
  base::ByteSpan body = p.body;
  // An empty body is never compressed, even with the flag set; the reader likewise inflates only a
  // body that is not empty.
  if (!body.empty() && (p.flags & FlagCompressed) != 0) {
    auto c = compressBody(body);
    if (!c) return std::unexpected(base::Errorf("compress body: %w", c.error()));
    compressed = std::move(*c);
    body = compressed.span();
  }
  // A body of 100 bytes becomes 116 with its tag. An empty one adds nothing at all, not even a
  // tag, and the packet ends with the header.
  const size_t sealedLen = body.empty() ? 0 : body.size() + TagSize;
  // Has to come before the size is cast to 16 bits for the header, and after compression, which
  // decides the real length.
  if (sealedLen > MaxSealedBodySize) {
    return std::unexpected(base::Errorf("%s body too large: sealed %d bytes exceeds %d",
                                        p.bodyLabel, sealedLen, MaxSealedBodySize));
  }

  // The preamble goes in first because the type and size word is XORed with it.
  store32(hdr, kOffPreamble, p.preamble);
  setTypeAndPayloadSize(hdr, p.type, static_cast<uint16_t>(sealedLen));
  setVersion(hdr, p.major, p.minor);
  setFlag(hdr, p.flags);
  // The first 24 bytes can enter the transcript only now that the size is known. The body's
  // associated data thereby covers type, size, version, flags and counter.
  h.Write(hdr.first(kTranscriptHeaderSize));

  if (!body.empty()) {
    auto sealedBody = base::Aes256GcmSeal(ks.aead, nonce, body, h.Sum());
    if (!sealedBody) return std::unexpected(base::Errorf("seal body: %w", sealedBody.error()));
    packet.insert(packet.end(), sealedBody->begin(), sealedBody->end());
    // insert may move the packet to new memory, which would leave the old span dangling.
    hdr = std::span<uint8_t>(packet.data(), HeaderSize);
  }
  // Last, because it covers all header bytes before offset 208. The body is outside it and relies
  // on its own tag.
  const auto digest = headerDigest(p.recipientStaticPub, hdr, p.cookie);
  std::copy(digest.begin(), digest.end(), hdr.begin() + kOffDigest);
  return packet;
}

// Steps 1 to 10 of the reader, for a packet sealed to the holder of recipientPriv. With an
// expected sender key, a packet from any other sender fails once its static key is opened.
// The static-static secret comes through the agreement, which keeps it once the sender has
// proved it (its timestamp opened).
base::Result<OpenedMessage> decryptMessage(base::ByteSpan recipientPriv,
                                           base::ByteSpan knownRecipientPub, base::ByteSpan packet,
                                           base::ByteSpan cookie,
                                           const base::ByteSpan* expectedSender,
                                           size_t maxInflated, StaticAgreement& agreement) {
  // Everything below slices the header at fixed offsets, so the length is settled first.
  if (packet.size() < HeaderSize) {
    return std::unexpected(base::Errorf("reply too short: %d bytes < %d-byte header",
                                        packet.size(), HeaderSize));
  }
  if (packet.size() > PacketBufferSize) {
    return std::unexpected(base::Errorf("reply too long: %d bytes > %d-byte buffer",
                                        packet.size(), PacketBufferSize));
  }
  const base::ByteSpan hdr = packet.first(HeaderSize);
  const auto [major, minor] = getVersion(hdr);
  // The major version has to match exactly; a later minor is accepted.
  if (major != kVersionMajor || minor < kVersionMinor) {
    return std::unexpected(
        base::Errorf("unsupported NHP protocol version %d.%d, want %d.%d or a later minor", major,
                     minor, kVersionMajor, kVersionMinor));
  }

  base::Result<Key> recipientPub;
  // A known public key saves a base-point multiplication for each packet; any other length means
  // deriving it.
  if (knownRecipientPub.size() == KeySize) {
    recipientPub.emplace();
    std::copy(knownRecipientPub.begin(), knownRecipientPub.end(), recipientPub->begin());
  } else {
    recipientPub = X25519Public(recipientPriv);
  }
  if (!recipientPub) {
    return std::unexpected(base::Errorf("derive agent pub: %w", recipientPub.error()));
  }
  // Checked before any secret is computed, so a packet for another key or with another cookie is
  // dropped at the price of one hash. Authentication of the sender comes later, with the
  // timestamp.
  const auto digest = headerDigest(*recipientPub, hdr, cookie);
  if (!base::ConstantTimeEqual(digest, hdr.subspan(kOffDigest, 32))) {
    return std::unexpected(
        base::NewError("reply header digest mismatch (tampered, or wrong device key)"));
  }

  const Nonce nonce = nonceForCounter(hdr);
  const base::ByteSpan eph = hdr.subspan(kOffEphemeral, KeySize);
  Blake2s h;
  KeySchedule ks;
  startHandshake(h, ks);
  // From here on the steps mirror sealPacket, with the reader's own key as the recipient.
  h.Write(*recipientPub);
  h.Write(eph);
  ks.Mix(eph);

  {
    auto es = dh(recipientPriv, eph);
    if (!es) return std::unexpected(base::Errorf("es DH: %w", es.error()));
    ks.MixKey(*es);
    Wipe(*es);
  }
  const base::ByteSpan sealedStatic = hdr.subspan(kOffStatic, kSealedStaticSize);
  auto senderStatic = base::Aes256GcmOpen(ks.aead, nonce, sealedStatic, h.Sum());
  if (!senderStatic) {
    return std::unexpected(base::Errorf("open server static: %w", senderStatic.error()));
  }
  // Compared before the static-static agreement, so a packet from another sender costs no second
  // derivation and touches no cache. A null pointer accepts any sender and leaves the judgement to
  // the caller.
  if (expectedSender != nullptr && !base::ConstantTimeEqual(*senderStatic, *expectedSender)) {
    return std::unexpected(
        base::NewError("reply from an unexpected server (static key mismatch)"));
  }
  // Written only after opening: the seal was made over the transcript as it stood before these
  // bytes.
  h.Write(sealedStatic);

  const base::ByteSpan sealedTs = hdr.subspan(kOffTimestamp, kSealedTimestampSize);
  base::Result<std::vector<uint8_t>> ts;
  {
    auto ss = agreement.Agree(recipientPriv, *senderStatic);
    if (!ss) return std::unexpected(base::Errorf("ss DH: %w", ss.error()));
    base::WipeOnExit wipeSS(*ss);
    ks.MixKey(*ss);
    ts = base::Aes256GcmOpen(ks.aead, nonce, sealedTs, h.Sum());
    if (!ts) {
      return std::unexpected(
          base::Errorf("open timestamp (server authentication failed): %w", ts.error()));
    }
    // Stored only now that the timestamp has opened. Keeping it earlier would let packets that
    // fail fill the cache with secrets for keys nobody proved to hold.
    agreement.Keep(*ss);
  }
  // Timestamp first, then the header start, in the writer's order; swapped, the body would not
  // open.
  h.Write(sealedTs);
  h.Write(hdr.first(kTranscriptHeaderSize));
  ks.MixKey(sealedTs);

  OpenedMessage out;
  std::copy(senderStatic->begin(), senderStatic->end(), out.SenderStaticPub.begin());
  Message& msg = out.Msg;
  msg.Flags = getFlag(hdr);
  // A packet of exactly HeaderSize has no body, and Body stays empty.
  if (packet.size() > HeaderSize) {
    auto body = base::Aes256GcmOpen(ks.aead, nonce, packet.subspan(HeaderSize), h.Sum());
    if (!body) return std::unexpected(base::Errorf("open body: %w", body.error()));
    msg.Body = takeSecret(*body);
  }
  // FlagCompressed stays set in msg.Flags after inflation, so it tells how the body travelled and
  // not what Body now holds.
  if (!msg.Body.empty() && (msg.Flags & FlagCompressed) != 0) {
    base::SecretBytes compressed = std::move(msg.Body);
    auto inflated = inflateBody(compressed, maxInflated);
    if (!inflated) return std::unexpected(base::Errorf("inflate body: %w", inflated.error()));
    msg.Body = std::move(*inflated);
  }
  msg.Type = getTypeAndPayloadSize(hdr).first;
  msg.Counter = getCounter(hdr);
  // The sealed field has a fixed 24 bytes, 16 of them tag, so exactly the eight bytes of the
  // timestamp remain.
  msg.TimestampNanos = load64(*ts, 0);
  return out;
}

// Step 11: only the reply profile passes.
base::Error acceptReplyMessage(Message& msg) {
  // The four types a server may answer with. The body is already decrypted at this point, so each
  // refusal wipes it before returning.
  if (msg.Type != TypeAck && msg.Type != TypeListResult && msg.Type != TypeCookie &&
      msg.Type != TypeRegisterAck) {
    msg.Body.Wipe();
    return base::Errorf("%w: header type %d is not a server reply", ErrMalformedReply, msg.Type);
  }
  if ((msg.Flags & ~FlagCompressed) != 0) {
    msg.Body.Wipe();
    return base::Errorf("%w: reply type %d flags %#04x are outside the reply profile",
                        ErrMalformedReply, msg.Type, msg.Flags);
  }
  return base::Error();
}

}  // namespace

// ---- Header accessors ----

std::pair<int, uint16_t> getTypeAndPayloadSize(base::ByteSpan header) {
  // Undoes the XOR with the preamble. Type 2 with size 100 is the word 0x00020064: the high half
  // gives 2, the low half 100.
  const uint32_t w = load32(header, kOffTypeLength) ^ load32(header, kOffPreamble);
  return {static_cast<int>(w >> 16), static_cast<uint16_t>(w & 0xffff)};
}
void setTypeAndPayloadSize(std::span<uint8_t> header, int type, uint16_t size) {
  // Reads the preamble from the header, so a preamble changed afterwards would garble both type
  // and size.
  const uint32_t w = (static_cast<uint32_t>(type) << 16) | size;
  store32(header, kOffTypeLength, w ^ load32(header, kOffPreamble));
}
std::pair<uint8_t, uint8_t> getVersion(base::ByteSpan header) {
  return {header[kOffVersion], header[kOffVersion + 1]};
}
void setVersion(std::span<uint8_t> header, uint8_t major, uint8_t minor) {
  header[kOffVersion] = major;
  header[kOffVersion + 1] = minor;
}
uint16_t getFlag(base::ByteSpan header) {
  return static_cast<uint16_t>(header[kOffFlags] << 8 | header[kOffFlags + 1]);
}
void setFlag(std::span<uint8_t> header, uint16_t flags) {
  // Bits outside kFlagMask are dropped silently, so the header may carry fewer flags than the
  // caller passed.
  flags &= kFlagMask;
  header[kOffFlags] = static_cast<uint8_t>(flags >> 8);
  header[kOffFlags + 1] = static_cast<uint8_t>(flags);
}
uint64_t getCounter(base::ByteSpan header) { return load64(header, kOffCounter); }
void setCounter(std::span<uint8_t> header, uint64_t counter) {
  store64(header, kOffCounter, counter);
}

// Shared by writer and reader. The cookie is not in the packet: it is hashed last, so both sides
// need the same one, and an empty cookie adds nothing.
std::array<uint8_t, 32> headerDigest(base::ByteSpan recipientStaticPub, base::ByteSpan header,
                                     base::ByteSpan cookie) {
  Blake2s h;
  h.Write(base::BytesOf(kHashInitLabel));
  h.Write(recipientStaticPub);
  h.Write(header.first(kOffDigest));
  h.Write(cookie);
  return h.Sum();
}

base::Result<base::SecretBytes> inflateBody(base::ByteSpan compressed, size_t limit) {
  // One byte beyond the limit tells an over-long body from one that fills it exactly.
  base::SecretBytes out(limit + 1);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(base::NewError("zlib: init failed"));
  // zlib declares its input pointer without const here; inflate only reads through it.
  zs.next_in = const_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  base::Error err;
  for (;;) {
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Tested before the end of the stream, since a stream may end on the very byte that is too
    // many. With a limit of 10 the buffer holds 11: a total of 10 passes, 11 is refused.
    if (zs.total_out > limit) {
      err = base::Errorf("inflated body exceeds %d-byte limit", limit);
      break;
    }
    if (rc == Z_STREAM_END) {
      // The packet body has to be one zlib stream and nothing more.
      if (zs.avail_in != 0) err = base::NewError("zlib: trailing data after the stream");
      break;
    }
    if (rc == Z_NEED_DICT) {
      err = base::NewError("zlib: invalid dictionary");
      break;
    }
    if (rc == Z_DATA_ERROR) {
      err = base::Errorf("zlib: %s", zs.msg != nullptr ? zs.msg : "invalid data");
      break;
    }
    if (rc == Z_MEM_ERROR) {
      err = base::NewError("zlib: out of memory");
      break;
    }
    // inflate stops when input or output runs out. Full output was caught by the limit above, so
    // what is left is a truncated stream, and the loop cannot spin.
    if (zs.avail_in == 0) {  // the stream stops before its end
      err = base::ErrUnexpectedEOF;
      break;
    }
  }
  // All errors break out of the loop instead of returning, so that inflateEnd releases the zlib
  // state exactly once.
  const size_t n = zs.total_out;
  inflateEnd(&zs);
  if (err) return std::unexpected(err);
  return base::SecretBytes(out.span().first(n));
}

// ---- Public operations ----

base::Result<std::array<uint8_t, KeySize>> X25519Public(base::ByteSpan privateKey) {
  if (base::Error err = checkScalarInputs(privateKey, {}, false); err) return std::unexpected(err);
  std::array<uint8_t, KeySize> out{};
  // The Edwards route is tried first; if it declines, libsodium's base-point multiplication gives
  // the answer.
  if (x25519BaseViaEdwards(privateKey, out)) return out;
  if (crypto_scalarmult_base(out.data(), privateKey.data()) != 0) {
    return std::unexpected(base::Error(base::ErrCryptoLibrary));
  }
  return out;
}

base::Result<std::vector<uint8_t>> buildMessageWithVersion(int type, uint16_t flags,
                                                           const MessageInputs& in, uint8_t major,
                                                           uint8_t minor) {
  if (in.ServerStaticPub.size() != KeySize) {
    return std::unexpected(base::Errorf("server static pub must be %d bytes, got %d", KeySize,
                                        in.ServerStaticPub.size()));
  }
  // Limits the plain body; sealPacket checks the sealed length again after compression.
  if (in.Body.size() > MaxBodySize) {
    return std::unexpected(base::Errorf("knock body too large: %d bytes exceeds %d",
                                        in.Body.size(), MaxBodySize));
  }
  SealParams p;
  p.type = type;
  p.flags = flags;
  p.senderStaticPriv = in.DeviceStaticPriv;
  p.recipientStaticPub = in.ServerStaticPub;
  p.ephemeralPriv = in.EphemeralPriv;
  p.timestampNanos = in.TimestampNanos;
  p.counter = in.Counter;
  p.preamble = in.Preamble;
  p.body = in.Body;
  p.cookie = in.Cookie;
  p.major = major;
  p.minor = minor;
  // The device's public key and the static-static secret come from the process-wide cache.
  Key devicePub{};
  // Declared outside the branch because p keeps a view of devicePub and a pointer to agreement
  // until sealPacket has run.
  StaticAgreement agreement;
  // A private key of another length skips the cache and is reported by sealPacket.
  if (in.DeviceStaticPriv.size() == KeySize) {
    const Key identity = processKeyIdentity(in.DeviceStaticPriv);
    if (auto pub = cachedPublic(in.DeviceStaticPriv, identity); pub) {
      devicePub = *pub;
      p.senderStaticPub = devicePub;
    }
    agreement = StaticAgreement(processSecrets(), identity);
    p.agreement = &agreement;
    p.keepSecret = true;
  }
  return sealPacket(p);
}

base::Result<std::vector<uint8_t>> buildMessage(int type, uint16_t flags, const MessageInputs& in) {
  // Set before the checks below, which therefore judge the final flags. Asking to compress an
  // empty body leaves the flag clear.
  if (in.Compress && !in.Body.empty()) flags |= FlagCompressed;
  // The cookie rules by type: a reknock needs one, a list request needs one when it carries the
  // proof flag alone, and everything else must have none. A proof combined with compression
  // matches neither branch and is refused in the last.
  if (type == TypeReknock && (flags == 0 || flags == FlagCompressed)) {
    if (in.Cookie.size() != CookieSize) {
      return std::unexpected(base::Errorf("RKN cookie must be %d bytes, got %d", CookieSize,
                                          in.Cookie.size()));
    }
  } else if (type == TypeListRequest && flags == FlagCookieProof) {
    if (in.Cookie.size() != CookieSize) {
      return std::unexpected(base::Errorf("hub LST proof cookie must be %d bytes, got %d",
                                          CookieSize, in.Cookie.size()));
    }
  } else {
    if (flags != 0 && flags != FlagCompressed) {
      return std::unexpected(
          base::Errorf("header type %d does not support flags %#04x", type, flags));
    }
    if (!in.Cookie.empty()) {
      return std::unexpected(base::Errorf("header type %d must not carry a cookie", type));
    }
  }
  return buildMessageWithVersion(type, flags, in, kVersionMajor, kVersionMinor);
}

base::Result<std::vector<uint8_t>> BuildMessage(int type, const MessageInputs& in) {
  return buildMessage(type, 0, in);
}

base::Result<std::vector<uint8_t>> BuildHubLSTCookieProof(const MessageInputs& in) {
  return buildMessage(TypeListRequest, FlagCookieProof, in);
}

base::Result<Message> DecryptReplyMessage(base::ByteSpan deviceStaticPriv,
                                          base::ByteSpan expectedServerStaticPub,
                                          base::ByteSpan packet) {
  // The device's public key and the static-static secret come from the process-wide cache.
  Key devicePub{};
  base::ByteSpan knownPub;
  StaticAgreement agreement;
  // With a key of the wrong length both lookups are skipped, and decryptMessage reports the size
  // when it derives the public key.
  if (deviceStaticPriv.size() == KeySize) {
    const Key identity = processKeyIdentity(deviceStaticPriv);
    if (auto pub = cachedPublic(deviceStaticPriv, identity); pub) {
      devicePub = *pub;
      knownPub = devicePub;
    }
    agreement = StaticAgreement(processSecrets(), identity);
  }
  // No cookie takes part in a reply's digest, and the expected server key is always enforced.
  auto opened = decryptMessage(deviceStaticPriv, knownPub, packet, {}, &expectedServerStaticPub,
                               MaxInflatedReplyBody, agreement);
  if (!opened) return std::unexpected(opened.error());
  // The profile check runs on a message that is already open, and hands it out only if type and
  // flags fit.
  if (base::Error err = acceptReplyMessage(opened->Msg); err) return std::unexpected(err);
  return std::move(opened->Msg);
}

// Reads the type without any key, so it can sort packets before opening them but authenticates
// nothing.
base::Result<int> PacketType(base::ByteSpan packet) {
  if (packet.size() < HeaderSize) {
    return std::unexpected(base::Errorf("packet too short: %d bytes < %d-byte header",
                                        packet.size(), HeaderSize));
  }
  if (packet.size() > PacketBufferSize) {
    return std::unexpected(base::Errorf("packet too long: %d bytes > %d-byte buffer",
                                        packet.size(), PacketBufferSize));
  }
  const auto [type, size] = getTypeAndPayloadSize(packet);
  // The declared size has to account for every byte after the header: 116 goes with a packet of
  // 356. Widening to size_t keeps the sum from being cut to 16 bits.
  if (size_t{size} + HeaderSize != packet.size()) {
    return std::unexpected(base::Errorf("packet payload size %d does not match %d trailing bytes",
                                        size, packet.size() - HeaderSize));
  }
  return type;
}

base::Result<std::vector<uint8_t>> BuildReply(int type, const ReplyInputs& in) {
  if (in.DeviceStaticPub.size() != KeySize) {
    return std::unexpected(base::Errorf("device static pub must be %d bytes, got %d", KeySize,
                                        in.DeviceStaticPub.size()));
  }
  SealParams p;
  p.type = type;
  // Flags are taken from the caller without the type rules that buildMessage applies; compression
  // is added only for a body that is not empty.
  p.flags = static_cast<uint16_t>(in.Flags | (in.Compress && !in.Body.empty() ? FlagCompressed : 0));
  p.senderStaticPriv = in.ServerStaticPriv;
  p.senderStaticPub = in.ServerStaticPub;
  // A server key object lends its cache, read only: peers enter it by proving the secret.
  StaticAgreement agreement;
  if (in.ServerKey != nullptr) {
    // The key object takes precedence over the separate key fields of the inputs.
    p.senderStaticPriv = in.ServerKey->Private();
    p.senderStaticPub = in.ServerKey->Public();
    agreement = StaticAgreement(in.ServerKey->Secrets(), in.ServerKey->Public());
    p.agreement = &agreement;
  }
  p.recipientStaticPub = in.DeviceStaticPub;
  p.ephemeralPriv = in.EphemeralPriv;
  p.timestampNanos = in.TimestampNanos;
  p.counter = in.Counter;
  p.preamble = in.Preamble;
  p.body = in.Body;
  p.senderLabel = "server";
  p.bodyLabel = "reply";
  return sealPacket(p);
}

base::Result<OpenedMessage> OpenMessage(base::ByteSpan recipientStaticPriv, base::ByteSpan packet,
                                        base::ByteSpan cookie, size_t maxInflated,
                                        base::ByteSpan recipientStaticPub) {
  // Without a key object there is no cache, so the static-static secret is computed for each
  // packet. Any sender is accepted, and the caller finds its key in SenderStaticPub.
  StaticAgreement uncached;
  return decryptMessage(recipientStaticPriv, recipientStaticPub, packet, cookie, nullptr,
                        maxInflated, uncached);
}

base::Result<OpenedMessage> OpenMessage(const StaticKey& recipient, base::ByteSpan packet,
                                        base::ByteSpan cookie, size_t maxInflated) {
  // Uses the recipient's own cache: a peer is looked up there, and added once its timestamp has
  // opened. BuildReply with the same key object can then reuse the secret.
  StaticAgreement agreement(recipient.Secrets(), recipient.Public());
  return decryptMessage(recipient.Private(), recipient.Public(), packet, cookie, nullptr,
                        maxInflated, agreement);
}

}  // namespace sdk::relayknock::nhpwire
