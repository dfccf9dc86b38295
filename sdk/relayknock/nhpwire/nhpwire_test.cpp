/*
 * Pins the packet codec to fixed byte vectors and checks which input it refuses and with what
 * message. A fixture decodes one device key pair, one server key pair, an ephemeral key per
 * direction and a cookie, and its helpers turn them into builder inputs. Tests then build a
 * packet, or take a vector, and often change some bytes before handing it to a reader. The reader
 * checks the header digest before it opens the sealed parts, so a test aimed at a later check must
 * rewrite the digest after its change.
 */
#include "sdk/relayknock/nhpwire/nhpwire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "sdk/relayknock/nhpwire/testdata/vectors.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view h) { return base::DecodeHex(h).value(); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string Str(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// The public halves are decoded from the vectors, not derived from the private keys, so they can
// serve as independent expected values for X25519Public and for the sender key that OpenMessage
// reports.
struct Keys {
  Bytes device = Hex(nhpvectors::kDevicePrivHex);
  Bytes server = Hex(nhpvectors::kServerPrivHex);
  Bytes eph = Hex(nhpvectors::kEphemeralPrivHex);
  Bytes serverEph = Hex(nhpvectors::kServerEphemeralPrivHex);
  Bytes cookie = Hex(nhpvectors::kCookieHex);
  Bytes devicePub = Hex(nhpvectors::kDevicePubHex);
  Bytes serverPub = Hex(nhpvectors::kServerPubHex);
};

class NhpWireTest : public ::testing::Test {
 protected:
  Keys k;

  // The result only borrows: its spans point into k and into the caller's body, so the body must
  // be a named local that outlives the build call. Cookie, Compress and the flags stay at their
  // defaults for tests to change.
  MessageInputs Knock(base::ByteSpan body) const {
    MessageInputs in;
    in.DeviceStaticPriv = k.device;
    in.ServerStaticPub = k.serverPub;
    in.EphemeralPriv = k.eph;
    in.TimestampNanos = nhpvectors::kTimestamp;
    in.Counter = nhpvectors::kCounter;
    in.Preamble = nhpvectors::kPreamble;
    in.Body = body;
    return in;
  }

  // ServerStaticPub and ServerKey are left unset, so BuildReply derives the server's public half
  // from ServerStaticPriv. The counter is the same as in Knock, as a reply echoes its request's.
  ReplyInputs Reply(base::ByteSpan body) const {
    ReplyInputs in;
    in.ServerStaticPriv = k.server;
    in.DeviceStaticPub = k.devicePub;
    in.EphemeralPriv = k.serverEph;
    in.TimestampNanos = nhpvectors::kReplyTimestamp;
    in.Counter = nhpvectors::kCounter;
    in.Preamble = nhpvectors::kReplyPreamble;
    in.Body = body;
    return in;
  }

  // A reply written with the writer itself (any version), the server as sender.
  Bytes ReplyWithVersion(int type, uint8_t major, uint8_t minor, base::ByteSpan body) const {
    // The roles are swapped: the fields named for the device hold the server's private key and the
    // one named for the server holds the device's public key. This makes the initiator writer
    // produce something Decrypt accepts as a reply. BuildReply can't be used here because it takes
    // no version.
    MessageInputs in;
    in.DeviceStaticPriv = k.server;
    in.ServerStaticPub = k.devicePub;
    in.EphemeralPriv = k.serverEph;
    in.Counter = 7;
    in.Body = body;
    return buildMessageWithVersion(type, 0, in, major, minor).value();
  }

  base::Result<Message> Decrypt(base::ByteSpan packet) const {
    return DecryptReplyMessage(k.device, k.serverPub, packet);
  }

  // Rewrites the header digest after a deliberate change, so later checks are reached.
  void Redigest(Bytes& packet, base::ByteSpan recipientPub) const {
    // The digest fills the header's last 32 bytes, 208 to 239. It is computed with an empty cookie
    // and the recipient's public key, so this suits only packets bound to no cookie, and it must
    // run after the last change to the packet.
    const auto d = headerDigest(recipientPub, packet, {});
    std::copy(d.begin(), d.end(), packet.begin() + 208);
  }
};

TEST_F(NhpWireTest, PublicKeysMatchVectors) {
  const auto device = X25519Public(k.device).value(), server = X25519Public(k.server).value();
  EXPECT_EQ(Bytes(device.begin(), device.end()), k.devicePub);
  EXPECT_EQ(Bytes(server.begin(), server.end()), k.serverPub);
}

TEST_F(NhpWireTest, InitiatorPacketsMatchFixedVectors) {
  const Bytes knockBody = B(nhpvectors::kKnockBody), reknockBody = B(nhpvectors::kReknockBody),
              listBody = B(nhpvectors::kListBody);

  // Whole packets can be compared byte for byte because the ephemeral key, timestamp, counter and
  // preamble are all inputs; the writer adds no randomness of its own.
  EXPECT_EQ(BuildMessage(TypeKnock, Knock(knockBody)).value(), Hex(nhpvectors::kKnockHex));

  MessageInputs rkn = Knock(reknockBody);
  rkn.Cookie = k.cookie;
  rkn.Compress = true;
  // A compressed vector also fixes the exact zlib output. Another compression level or zlib
  // implementation could fail here even though its packets would still inflate correctly.
  EXPECT_EQ(BuildMessage(TypeReknock, rkn).value(), Hex(nhpvectors::kReknockCompressedHex));

  const Bytes exit = BuildMessage(TypeExit, Knock({})).value();
  EXPECT_EQ(exit, Hex(nhpvectors::kExitEmptyHex));
  // An empty body isn't sealed at all, so there is no 16-byte tag either: the packet is the
  // 240-byte header and its length word is 0.
  EXPECT_EQ(exit.size(), HeaderSize);
  EXPECT_EQ(getTypeAndPayloadSize(exit), std::make_pair(TypeExit, uint16_t{0}));

  MessageInputs proof = Knock(listBody);
  proof.Cookie = k.cookie;
  EXPECT_EQ(BuildHubLSTCookieProof(proof).value(), Hex(nhpvectors::kHubListProofHex));
}

TEST_F(NhpWireTest, RepliesMatchFixedVectorsAndDecrypt) {
  const Bytes ackBody = B(nhpvectors::kAckBody), lrtBody = B(nhpvectors::kListResultBody);
  const Bytes ack = Hex(nhpvectors::kAckReplyHex);
  EXPECT_EQ(BuildReply(TypeAck, Reply(ackBody)).value(), ack);
  ReplyInputs lrtIn = Reply(lrtBody);
  lrtIn.Compress = true;
  const Bytes lrt = Hex(nhpvectors::kListResultCompressedHex);
  EXPECT_EQ(BuildReply(TypeListResult, lrtIn).value(), lrt);

  auto m = Decrypt(ack);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Type, TypeAck);
  EXPECT_EQ(m->Flags, 0);
  EXPECT_EQ(m->Counter, nhpvectors::kCounter);
  EXPECT_EQ(m->TimestampNanos, nhpvectors::kReplyTimestamp);
  EXPECT_EQ(Str(m->Body), nhpvectors::kAckBody);

  m = Decrypt(lrt);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Type, TypeListResult);
  // The flag is still reported after the body has been inflated, so a caller must not take it as a
  // sign that Body needs inflating.
  EXPECT_EQ(m->Flags, FlagCompressed);
  EXPECT_EQ(Str(m->Body), nhpvectors::kListResultBody);
}

TEST_F(NhpWireTest, ResponderOpensInitiatorVectors) {
  auto opened = OpenMessage(k.server, Hex(nhpvectors::kReknockCompressedHex), k.cookie, MaxBodySize);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(opened->Msg.Type, TypeReknock);
  EXPECT_EQ(opened->Msg.TimestampNanos, nhpvectors::kTimestamp);
  EXPECT_EQ(Str(opened->Msg.Body), nhpvectors::kReknockBody);
  // The sender's static key comes out of the packet's own sealed part; OpenMessage is not told in
  // advance which device to expect.
  EXPECT_EQ(Bytes(opened->SenderStaticPub.begin(), opened->SenderStaticPub.end()), k.devicePub);

  // Without the cookie the digest does not match.
  EXPECT_FALSE(OpenMessage(k.server, Hex(nhpvectors::kReknockCompressedHex), {}, MaxBodySize));
  auto exit = OpenMessage(k.server, Hex(nhpvectors::kExitEmptyHex), {}, MaxBodySize);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Msg.Body.empty());
}

TEST_F(NhpWireTest, BodySizeLimits) {
  Bytes body(MaxBodySize, 'x');
  auto full = BuildMessage(TypeKnock, Knock(body));
  ASSERT_TRUE(full.has_value());
  // The largest body fills the buffer exactly: 240 header + 3840 body + 16 tag = 4096.
  EXPECT_EQ(full->size(), PacketBufferSize);

  body.push_back('x');
  EXPECT_EQ(BuildMessage(TypeKnock, Knock(body)).error().Message(),
            "knock body too large: 3841 bytes exceeds 3840");

  // Incompressible bytes grow under zlib past the sealed limit.
  Bytes noise(MaxBodySize);
  // A fixed seed gives the same noise on every run. The unsigned product wraps modulo 2^32, and
  // the top byte is taken because the low bits of such a generator repeat with short periods.
  uint32_t x = 12345;
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  MessageInputs in = Knock(noise);
  in.Compress = true;
  // The plain body is within 3840 bytes, so it passes the first limit and is caught only by the
  // second one, after compression and counting the tag. The message says "knock" for a REG packet
  // too.
  EXPECT_THAT(BuildMessage(TypeRegister, in).error().Message(),
              HasSubstr("knock body too large: sealed "));
  EXPECT_THAT(BuildMessage(TypeRegister, in).error().Message(), HasSubstr("exceeds 3856"));
}

TEST_F(NhpWireTest, WriterRules) {
  const Bytes body = B("{}");
  const Bytes shortCookie(31, 1);
  struct Case {
    const char* name;
    int type;
    // Selects BuildHubLSTCookieProof, which fixes its own type; the type column is then not used.
    bool proof;
    base::ByteSpan cookie;
    bool compress;
    size_t serverPubSize;
    std::string want;
  };
  // Each row breaks one rule and keeps the other inputs valid, so the message shows which check
  // fired. In the compressed proof, 0x0006 is FlagCompressed 0x0002 combined with FlagCookieProof
  // 0x0004.
  const Case cases[] = {
      {"rkn short cookie", TypeReknock, false, shortCookie, false, 32,
       "RKN cookie must be 32 bytes, got 31"},
      {"rkn no cookie", TypeReknock, false, {}, true, 32, "RKN cookie must be 32 bytes, got 0"},
      {"lst proof short cookie", TypeListRequest, true, shortCookie, false, 32,
       "hub LST proof cookie must be 32 bytes, got 31"},
      {"lst proof compressed", TypeListRequest, true, k.cookie, true, 32,
       "header type 5 does not support flags 0x0006"},
      {"knock with cookie", TypeKnock, false, k.cookie, false, 32,
       "header type 1 must not carry a cookie"},
      {"short server key", TypeKnock, false, {}, false, 31,
       "server static pub must be 32 bytes, got 31"},
  };
  for (const Case& c : cases) {
    MessageInputs in = Knock(body);
    in.Cookie = c.cookie;
    in.Compress = c.compress;
    in.ServerStaticPub = base::ByteSpan(k.serverPub).first(c.serverPubSize);
    auto got = c.proof ? BuildHubLSTCookieProof(in) : BuildMessage(c.type, in);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // An RKN may be compressed; an LST proof may not (above).
  MessageInputs rkn = Knock(body);
  rkn.Cookie = k.cookie;
  rkn.Compress = true;
  EXPECT_TRUE(BuildMessage(TypeReknock, rkn).has_value());
}

TEST_F(NhpWireTest, TamperingIsRefused) {
  const Bytes ack = Hex(nhpvectors::kAckReplyHex);
  // Any changed byte, header or body, fails authentication.
  for (size_t off : {0u, 5u, 10u, 11u, 17u, 30u, 60u, 140u, 190u, 220u, 240u, 260u, 300u}) {
    Bytes p = ack;
    p[off] ^= 0x01;
    EXPECT_FALSE(Decrypt(p).has_value()) << "offset " << off;
  }
  // With the digest recomputed, each sealed part still refuses the change.
  struct Case {
    size_t off;
    std::string want;
  };
  // The expected text names the first part that fails to open, in the order static key, timestamp,
  // body. A changed counter is therefore reported at the static key, while a changed preamble gets
  // past both header parts and fails at the body.
  const Case cases[] = {
      {0, "open body: "},            // preamble: in the transcript of the body
      {17, "open server static: "},  // counter: the nonce changes
      {30, "open server static: "},  // ephemeral key
      {150, "open server static: "},
      {190, "open timestamp (server authentication failed): "},
      {250, "open body: "},
  };
  for (const Case& c : cases) {
    Bytes p = ack;
    p[c.off] ^= 0x01;
    Redigest(p, k.devicePub);
    auto got = Decrypt(p);
    ASSERT_FALSE(got.has_value()) << c.off;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.off;
  }
}

TEST_F(NhpWireTest, WrongKeysAreRefused) {
  const Bytes ack = Hex(nhpvectors::kAckReplyHex);
  // Another device: the digest is bound to the recipient's key.
  Bytes other(32, 0x33);
  // The digest check comes before any opening, so a wrong device key is reported as a mismatch
  // there, not as a failed decryption.
  EXPECT_EQ(DecryptReplyMessage(other, k.serverPub, ack).error().Message(),
            "reply header digest mismatch (tampered, or wrong device key)");
  // Another expected server.
  Bytes otherServer(k.devicePub);
  // The device key is right here, so the digest matches and the sealed static key opens; only its
  // comparison with the expected key fails.
  EXPECT_EQ(DecryptReplyMessage(k.device, otherServer, ack).error().Message(),
            "reply from an unexpected server (static key mismatch)");
  // A reply whose ephemeral key is a low-order point.
  Bytes p = ack;
  // The 32 bytes from offset 24 are the ephemeral key, read as a little-endian coordinate, so this
  // sets it to 1. X25519 with that point gives an all-zero secret for any private key, which the
  // DH step rejects.
  std::fill(p.begin() + 24, p.begin() + 56, 0);
  p[24] = 1;
  Redigest(p, k.devicePub);
  EXPECT_THAT(Decrypt(p).error().Message(), HasSubstr("es DH: "));
}

TEST_F(NhpWireTest, ReplySizesAndVersions) {
  Bytes tiny(HeaderSize - 1);
  EXPECT_EQ(Decrypt(tiny).error().Message(), "reply too short: 239 bytes < 240-byte header");
  Bytes huge(PacketBufferSize + 1);
  EXPECT_EQ(Decrypt(huge).error().Message(), "reply too long: 4097 bytes > 4096-byte buffer");

  const Bytes body = B("{}");
  // These packets are correctly sealed under the version they carry, so the version alone is
  // refused. The major must equal 1 and the minor be at least 1: 1.0 and 2.1 fail, 1.7 passes.
  EXPECT_EQ(Decrypt(ReplyWithVersion(TypeAck, 1, 0, body)).error().Message(),
            "unsupported NHP protocol version 1.0, want 1.1 or a later minor");
  EXPECT_EQ(Decrypt(ReplyWithVersion(TypeAck, 2, 1, body)).error().Message(),
            "unsupported NHP protocol version 2.1, want 1.1 or a later minor");
  auto later = Decrypt(ReplyWithVersion(TypeAck, 1, 7, body));
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_EQ(Str(later->Body), "{}");

  // Exactly a header: an empty body.
  auto empty = Decrypt(ReplyWithVersion(TypeAck, 1, 1, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Body.empty());

  // The length word is not consulted: a body-less reply whose word claims 5 body bytes is
  // read as empty (PacketType, which the relay uses, refuses it).
  Bytes p = ReplyWithVersion(TypeAck, 1, 1, {});
  // Byte 7 is the low byte of the length word, so 0 XOR 5 claims 5 bytes. PacketType compares that
  // with 0 trailing bytes and refuses, while Decrypt has no body seal that could fail on the
  // changed header.
  p[7] ^= 0x05;
  Redigest(p, k.devicePub);
  EXPECT_FALSE(PacketType(p).has_value());
  auto lied = Decrypt(p);
  ASSERT_TRUE(lied.has_value()) << lied.error().Message();
  EXPECT_EQ(lied->Type, TypeAck);
  EXPECT_TRUE(lied->Body.empty());
}

TEST_F(NhpWireTest, ReplyProfile) {
  const Bytes body = B("{}");
  // BuildReply seals any type, so this packet authenticates and is turned away by the reply
  // profile alone. The same holds for the flag below, which kFlagMask lets through.
  auto knock = Decrypt(BuildReply(TypeKnock, Reply(body)).value());
  ASSERT_FALSE(knock.has_value());
  EXPECT_TRUE(base::Is(knock.error(), ErrMalformedReply));
  EXPECT_EQ(knock.error().Message(), "relayknock: malformed reply: header type 1 is not a server reply");

  ReplyInputs in = Reply(body);
  in.Flags = FlagCookieProof;
  auto flagged = Decrypt(BuildReply(TypeAck, in).value());
  ASSERT_FALSE(flagged.has_value());
  EXPECT_TRUE(base::Is(flagged.error(), ErrMalformedReply));
  EXPECT_EQ(flagged.error().Message(),
            "relayknock: malformed reply: reply type 2 flags 0x0004 are outside the reply profile");

  for (int type : {TypeAck, TypeListResult, TypeCookie, TypeRegisterAck}) {
    auto ok = Decrypt(BuildReply(type, Reply(body)).value());
    ASSERT_TRUE(ok.has_value()) << type;
    EXPECT_EQ(ok->Type, type);
  }
}

TEST_F(NhpWireTest, InflationLimit) {
  // A small compressed body that inflates past the reply limit.
  for (size_t n : {MaxInflatedReplyBody, MaxInflatedReplyBody + 1, size_t{100000}}) {
    Bytes zeros(n, 0);
    ReplyInputs in = Reply(zeros);
    // Compression is what lets these bodies be sent: uncompressed, at most 4096 - 240 - 16 = 3840
    // bytes fit. The limit is inclusive, so 4096 zeros are accepted and 4097 are not.
    in.Compress = true;
    auto got = Decrypt(BuildReply(TypeAck, in).value());
    if (n == MaxInflatedReplyBody) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Body.size(), n);
    } else {
      ASSERT_FALSE(got.has_value()) << n;
      EXPECT_EQ(got.error().Message(), "inflate body: inflated body exceeds 4096-byte limit");
    }
  }
}

TEST_F(NhpWireTest, InflateRefusesBrokenStreams) {
  const Bytes text = B("hello hello hello hello");
  // len goes in as the capacity, the worst case for this input, and comes back from compress2 as
  // the real size. Without the resize the stream would carry unused bytes at its end, which
  // inflateBody refuses.
  uLongf len = compressBound(text.size());
  Bytes z(len);
  ASSERT_EQ(compress2(z.data(), &len, text.data(), text.size(), Z_DEFAULT_COMPRESSION), Z_OK);
  z.resize(len);

  EXPECT_EQ(Str(inflateBody(z, 100).value()), Str(text));
  Bytes badSum = z;
  // A zlib stream ends with a 4-byte checksum of the plain text, so this flip leaves the data
  // intact and breaks only the sum.
  badSum.back() ^= 1;
  EXPECT_THAT(inflateBody(badSum, 100).error().Message(), HasSubstr("zlib: "));
  // Dropping 3 bytes leaves one checksum byte: the text is complete, but the stream never reaches
  // its end.
  Bytes cut(z.begin(), z.end() - 3);
  EXPECT_TRUE(base::Is(inflateBody(cut, 100).error(), base::ErrUnexpectedEOF));
  Bytes trailing = z;
  trailing.push_back(0);
  EXPECT_FALSE(inflateBody(trailing, 100).has_value());
  EXPECT_FALSE(inflateBody(B("not zlib"), 100).has_value());
  // The text is 23 bytes long, so a limit of 22 is one too few.
  EXPECT_EQ(inflateBody(z, text.size() - 1).error().Message(),
            "inflated body exceeds 22-byte limit");
}

TEST_F(NhpWireTest, PacketTypePeek) {
  const Bytes knock = Hex(nhpvectors::kKnockHex);
  EXPECT_EQ(PacketType(knock).value(), TypeKnock);
  EXPECT_EQ(PacketType(Hex(nhpvectors::kExitEmptyHex)).value(), TypeExit);

  Bytes longer = knock;
  longer.push_back(0);
  // The length word counts the sealed body with its tag: 47 is a 31-byte body plus 16. One
  // appended byte makes 48, and the peek requires an exact match.
  EXPECT_EQ(PacketType(longer).error().Message(),
            "packet payload size 47 does not match 48 trailing bytes");
  EXPECT_EQ(PacketType(Bytes(239)).error().Message(), "packet too short: 239 bytes < 240-byte header");
  EXPECT_EQ(PacketType(Bytes(4097)).error().Message(), "packet too long: 4097 bytes > 4096-byte buffer");
}

}  // namespace
}  // namespace sdk::relayknock::nhpwire
