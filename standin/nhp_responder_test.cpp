#include "standin/nhp_responder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "sdk/relayknock/message.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/nhpwire/testdata/vectors.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"
#include "testsupport/fake_clock.h"

namespace standin {
namespace {

namespace rk = sdk::relayknock;
namespace nw = sdk::relayknock::nhpwire;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

Bytes Hex(std::string_view h) { return base::DecodeHex(h).value(); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string Str(base::ByteSpan b) { return std::string(b.begin(), b.end()); }

// The reply timestamp of the vectors; their knock was written 100 ms earlier.
const base::Time kNow = base::Time::FromUnix(1700000000, 223456789);

// Hands out the given bytes, then counts up from zero.
sdk::cryptoutil::RandomSource Scripted(Bytes first) {
  auto queue = std::make_shared<std::deque<uint8_t>>(first.begin(), first.end());
  auto next = std::make_shared<uint8_t>(0);
  return [queue, next](std::span<uint8_t> out) {
    for (auto& b : out) {
      if (!queue->empty()) {
        b = queue->front();
        queue->pop_front();
      } else {
        b = (*next)++;
      }
    }
    return base::Error();
  };
}

class NHPResponderTest : public ::testing::Test {
 protected:
  Bytes device = Hex(nhpvectors::kDevicePrivHex), server = Hex(nhpvectors::kServerPrivHex),
        serverPub = Hex(nhpvectors::kServerPubHex), cookieSecret = Bytes(32, 0x5c);
  testsupport::FakeClock clock{kNow};
  std::unique_ptr<NHPResponder> responder;
  uint64_t nextCounter = 100;

  void SetUp() override {
    Bytes randomStart = Hex(nhpvectors::kServerEphemeralPrivHex);
    for (uint8_t b : {0x01, 0x02, 0x03, 0x04}) randomStart.push_back(b);
    NHPResponderOptions opts;
    opts.StaticPriv = server;
    opts.Clock = &clock;
    opts.Random = Scripted(randomStart);
    opts.CookieSecret = cookieSecret;
    responder = NHPResponder::New(opts).value();
  }

  // A packet from the device, as the knock stack writes it.
  Bytes Packet(int type, std::string_view body, base::ByteSpan cookie = {}, bool compress = false,
               bool hubProof = false, base::Duration age = {}) {
    const Bytes eph(32, static_cast<uint8_t>(nextCounter));
    const Bytes b = B(body);
    rk::KnockInputs in;
    in.DeviceStaticPriv = device;
    in.ServerStaticPub = serverPub;
    in.EphemeralPriv = eph;
    in.TimestampNanos = static_cast<uint64_t>(clock.Now().UnixNano() - age.Nanoseconds());
    in.Counter = nextCounter++;
    in.Preamble = 0x55aa55aa;
    in.Body = b;
    in.Cookie = cookie;
    in.Compress = compress;
    auto p = hubProof ? nw::BuildHubLSTCookieProof(in.WireInputs()) : rk::BuildMessage(type, in);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return *p;
  }

  rk::Reply Decrypt(base::ByteSpan packet) {
    auto r = rk::DecryptReply(device, serverPub, packet);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? std::move(*r) : rk::Reply{};
  }

  // Reads the cookie out of a challenge body, checking its transaction id.
  Bytes CookieOf(const rk::Reply& challenge, uint64_t counter) {
    const std::string body = Str(challenge.Body);
    EXPECT_THAT(body, HasSubstr(base::Sprintf(R"({"trxId":%d,"cookie":")", counter)));
    const size_t at = body.find(R"("cookie":")") + 10;
    return base::DecodeBase64(body.substr(at, body.size() - at - 2)).value();
  }

  std::string Refusal(base::ByteSpan packet, std::string_view source = "198.51.100.7:4000") {
    auto got = responder->Open(packet, source);
    if (got.has_value()) return "accepted";
    EXPECT_TRUE(base::Is(got.error(), ErrNHPPacketRefused));
    return got.error().Message();
  }
};

TEST_F(NHPResponderTest, FixedVectors) {
  auto knock = responder->Open(Hex(nhpvectors::kKnockHex));
  ASSERT_TRUE(knock.has_value()) << knock.error().Message();
  EXPECT_EQ(knock->Type, nw::TypeKnock);
  EXPECT_EQ(knock->Counter, nhpvectors::kCounter);
  EXPECT_EQ(knock->TimestampNanos, nhpvectors::kTimestamp);
  EXPECT_EQ(Str(knock->Body), nhpvectors::kKnockBody);
  EXPECT_EQ(Bytes(knock->SenderStaticPub.begin(), knock->SenderStaticPub.end()),
            Hex(nhpvectors::kDevicePubHex));

  // Clock and randomness fixed: the sealed ACK is the vector's, byte for byte.
  EXPECT_EQ(responder->Reply(*knock, nw::TypeAck, B(nhpvectors::kAckBody)).value(),
            Hex(nhpvectors::kAckReplyHex));
  // ... sealed with the static-static secret kept when the knock opened.
  const auto stats = responder->Key().Secrets().GetStats();
  EXPECT_EQ(stats.Size, 1u);
  EXPECT_EQ(stats.Hits, 1u);
}

TEST_F(NHPResponderTest, KeepsEachSendersSecretApart) {
  ASSERT_TRUE(responder->Open(Packet(nw::TypeKnock, "{}")).has_value());
  // Another device: its knock opens with a secret of its own, and the reply reaches it alone.
  const Bytes otherDevice(32, 0x24);
  rk::KnockInputs in;
  const Bytes eph(32, 0x61), body = B("{}");
  in.DeviceStaticPriv = otherDevice;
  in.ServerStaticPub = serverPub;
  in.EphemeralPriv = eph;
  in.TimestampNanos = static_cast<uint64_t>(clock.Now().UnixNano());
  in.Counter = 9;
  in.Body = body;
  const uint64_t hits = responder->Key().Secrets().GetStats().Hits;
  auto req = responder->Open(rk::BuildMessage(rk::TypeKnock, in).value());
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(responder->Key().Secrets().GetStats().Hits, hits);
  EXPECT_EQ(responder->Key().Secrets().GetStats().Size, 2u);
  const Bytes reply = responder->Reply(*req, nw::TypeAck, body).value();
  EXPECT_EQ(responder->Key().Secrets().GetStats().Hits, hits + 1);
  EXPECT_TRUE(rk::DecryptReply(otherDevice, serverPub, reply).has_value());
  EXPECT_THAT(rk::DecryptReply(device, serverPub, reply).error().Message(),
              HasSubstr("header digest mismatch"));
}

TEST_F(NHPResponderTest, EveryExchangeRoundTrips) {
  const std::string source = "198.51.100.7:4000";
  // KNK answered by ACK; EXT with an empty body answered by an empty ACK.
  for (auto [type, body] : {std::pair{nw::TypeKnock, std::string_view(nhpvectors::kKnockBody)},
                            std::pair{nw::TypeExit, std::string_view()}}) {
    auto req = responder->Open(Packet(type, body), source);
    ASSERT_TRUE(req.has_value()) << req.error().Message();
    EXPECT_EQ(req->Type, type);
    EXPECT_EQ(Str(req->Body), body);
    EXPECT_FALSE(req->CookieProven);
    rk::Reply ack = Decrypt(responder->Reply(*req, nw::TypeAck, B(body)).value());
    EXPECT_TRUE(ack.IsACK());
    EXPECT_EQ(ack.Counter, req->Counter);
    EXPECT_EQ(ack.TimestampNanos, static_cast<uint64_t>(kNow.UnixNano()));
    EXPECT_EQ(Str(ack.Body), body);
  }

  // REG with a compressed body, answered by RAK; OTP accepted as sent.
  const std::string big(2000, 'r');
  auto reg = responder->Open(Packet(nw::TypeRegister, big, {}, true), source);
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  EXPECT_EQ(reg->Flags, nw::FlagCompressed);
  EXPECT_EQ(Str(reg->Body), big);
  EXPECT_TRUE(Decrypt(responder->Reply(*reg, nw::TypeRegisterAck, B("{}")).value()).IsRegisterAck());
  auto otp = responder->Open(Packet(nw::TypeOTP, big, {}, true), source);
  ASSERT_TRUE(otp.has_value());
  EXPECT_EQ(otp->Type, nw::TypeOTP);

  // KNK answered by a cookie challenge, then the RKN with the cookie, answered by ACK.
  auto knk = responder->Open(Packet(nw::TypeKnock, "{}"), source);
  ASSERT_TRUE(knk.has_value());
  rk::Reply cok = Decrypt(responder->Challenge(*knk, source).value());
  ASSERT_TRUE(cok.IsCookieChallenge());
  EXPECT_EQ(cok.Counter, knk->Counter);
  const Bytes cookie = CookieOf(cok, knk->Counter);
  ASSERT_EQ(cookie.size(), 32u);
  auto rkn = responder->Open(Packet(nw::TypeReknock, "{\"headerType\":8}", cookie), source);
  ASSERT_TRUE(rkn.has_value()) << rkn.error().Message();
  EXPECT_TRUE(rkn->CookieProven);
  EXPECT_TRUE(Decrypt(responder->Reply(*rkn, nw::TypeAck, {}).value()).IsACK());

  // The hub: LST challenged, then the LST proof with the cookie, answered by a compressed LRT.
  auto lst = responder->Open(Packet(nw::TypeListRequest, nhpvectors::kListBody), source);
  ASSERT_TRUE(lst.has_value());
  const Bytes hubCookie =
      CookieOf(Decrypt(responder->Challenge(*lst, source).value()), lst->Counter);
  auto proof = responder->Open(Packet(nw::TypeListRequest, nhpvectors::kListBody, hubCookie,
                                      false, true),
                               source);
  ASSERT_TRUE(proof.has_value()) << proof.error().Message();
  EXPECT_EQ(proof->Flags, nw::FlagCookieProof);
  EXPECT_TRUE(proof->CookieProven);
  NHPReplyOptions compress;
  compress.Compress = true;
  rk::Reply lrt = Decrypt(
      responder->Reply(*proof, nw::TypeListResult, B(nhpvectors::kListResultBody), compress).value());
  EXPECT_TRUE(lrt.IsListResult());
  EXPECT_EQ(Str(lrt.Body), nhpvectors::kListResultBody);
}

TEST_F(NHPResponderTest, CookieRefusals) {
  const std::string source = "198.51.100.7:4000";
  const base::SecretBytes secretCookie = responder->CookieFor(source);
  const Bytes cookie(secretCookie.span().begin(), secretCookie.span().end());
  EXPECT_THAT(Refusal(Packet(nw::TypeReknock, "{}", Bytes(32, 9)), source),
              HasSubstr("header type 8 carries no valid cookie for its source"));
  EXPECT_THAT(Refusal(Packet(nw::TypeReknock, "{}", cookie), "203.0.113.9:4000"),
              HasSubstr("no valid cookie"));
  EXPECT_THAT(Refusal(Packet(nw::TypeListRequest, "{}", Bytes(32, 9), false, true), source),
              HasSubstr("header type 5 carries no valid cookie"));

  // A cookie lives for the current and the next period only.
  clock.Advance(base::kMinute * 2);
  Bytes late = Packet(nw::TypeReknock, "{}", cookie);
  EXPECT_EQ(Refusal(late, source), "accepted");
  clock.Advance(base::kMinute * 2);
  EXPECT_THAT(Refusal(Packet(nw::TypeReknock, "{}", cookie), source), HasSubstr("no valid cookie"));
}

TEST_F(NHPResponderTest, Refusals) {
  const Bytes knock = Packet(nw::TypeKnock, nhpvectors::kKnockBody);

  // Sealed to another server.
  NHPResponderOptions other;
  const Bytes otherKey(32, 0x77);
  other.StaticPriv = otherKey;
  other.Clock = &clock;
  auto stranger = NHPResponder::New(other).value();
  auto got = stranger->Open(knock);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("header digest mismatch"));

  // Any changed byte of header or body.
  for (size_t off : std::initializer_list<size_t>{0, 6, 11, 20, 40, 150, 200, 230, 250, knock.size() - 1}) {
    Bytes p = knock;
    p[off] ^= 0x80;
    EXPECT_NE(Refusal(p), "accepted") << off;
  }
  // Changed, with the digest made to match again: the sealed parts still refuse.
  for (size_t off : {30u, 150u, 200u, 250u}) {
    Bytes p = knock;
    p[off] ^= 0x80;
    const auto d = nw::headerDigest(serverPub, p, {});
    std::copy(d.begin(), d.end(), p.begin() + 208);
    EXPECT_THAT(Refusal(p), HasSubstr("open ")) << off;
  }
  // A low-order ephemeral key.
  Bytes low = knock;
  std::fill(low.begin() + 24, low.begin() + 56, 0);
  const auto d = nw::headerDigest(serverPub, low, {});
  std::copy(d.begin(), d.end(), low.begin() + 208);
  EXPECT_THAT(Refusal(low), HasSubstr("es DH: "));

  // Sizes: too long, and a length word that disagrees.
  EXPECT_THAT(Refusal(Bytes(4097)), HasSubstr("packet too long: 4097 bytes > 4096-byte buffer"));
  Bytes padded = knock;
  padded.push_back(0);
  EXPECT_THAT(Refusal(padded), HasSubstr("does not match"));

  // A reply type, and flags outside the initiator profile (written by the generic sealer).
  nw::ReplyInputs in;
  in.ServerStaticPriv = device;  // the device writing to the server
  in.DeviceStaticPub = serverPub;
  const Bytes eph(32, 3);
  in.EphemeralPriv = eph;
  in.TimestampNanos = static_cast<uint64_t>(kNow.UnixNano());
  const Bytes body = B("{}");
  in.Body = body;
  EXPECT_THAT(Refusal(nw::BuildReply(nw::TypeAck, in).value()),
              HasSubstr("header type 2 is not an initiator packet"));
  in.Flags = 0x0004;
  EXPECT_THAT(Refusal(nw::BuildReply(nw::TypeKnock, in).value()),
              HasSubstr("header type 1 does not support flags 0x0004"));

  // A compressed body that inflates past the initiator limit.
  in.Flags = 0;
  in.Compress = true;
  const Bytes zeros(nw::MaxBodySize + 1, 0);
  in.Body = zeros;
  EXPECT_THAT(Refusal(nw::BuildReply(nw::TypeKnock, in).value()),
              HasSubstr("inflate body: inflated body exceeds 3840-byte limit"));
}

TEST_F(NHPResponderTest, TimestampsAndReplays) {
  auto at = [&](base::Duration age) { return Packet(nw::TypeKnock, "{}", {}, false, false, age); };
  const base::Duration skew = base::kMinute * 2;
  EXPECT_THAT(Refusal(at(skew + base::kNanosecond)), HasSubstr("stale timestamp"));
  EXPECT_THAT(Refusal(at(-skew - base::kNanosecond)), HasSubstr("ahead of the clock"));

  const Bytes knock = at({});
  EXPECT_EQ(Refusal(knock), "accepted");
  EXPECT_THAT(Refusal(knock), HasSubstr("replayed packet: timestamp and counter already accepted"));
  // The same instant with a new counter (a re-knock written at once) passes; an earlier one not.
  EXPECT_EQ(Refusal(at({})), "accepted");
  EXPECT_THAT(Refusal(at(base::kSecond)), HasSubstr("is older than the sender's last"));
  EXPECT_EQ(Refusal(at(-skew)), "accepted");  // the edge of the window

  // Without replay protection the same packet opens twice.
  NHPResponderOptions opts;
  opts.StaticPriv = server;
  opts.Clock = &clock;
  opts.RejectReplays = false;
  responder = NHPResponder::New(opts).value();
  EXPECT_EQ(Refusal(knock), "accepted");
  EXPECT_EQ(Refusal(knock), "accepted");
}

}  // namespace
}  // namespace standin
