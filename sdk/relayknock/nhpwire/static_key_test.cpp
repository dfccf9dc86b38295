#include "sdk/relayknock/nhpwire/static_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/nhpwire/testdata/vectors.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Key = std::array<uint8_t, 32>;

Bytes Hex(std::string_view h) { return base::DecodeHex(h).value(); }
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Of(const Key& k) { return Bytes(k.begin(), k.end()); }

// The public key by the Edwards route agrees with two independent ladders (libsodium's and
// OpenSSL's) for random scalars and for the scalars at the edges of clamping.
TEST(X25519PublicTest, MatchesTheLadder) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<Bytes> keys = {Bytes(32, 0), Bytes(32, 0xff), Bytes(32, 0x07), Bytes(32, 0x80)};
  Bytes top(32, 0);  // clamps to 2^254 + 8: the smallest scalar X25519 uses
  top[0] = 8;
  keys.push_back(top);
  for (int i = 0; i < 500; ++i) {
    Bytes k(32);
    randombytes_buf(k.data(), k.size());
    keys.push_back(k);
  }
  for (const Bytes& k : keys) {
    const Key got = X25519Public(k).value();
    Key ladder{};
    ASSERT_EQ(crypto_scalarmult_base(ladder.data(), k.data()), 0);
    ASSERT_EQ(got, ladder) << base::EncodeHex(k);
    ASSERT_EQ(got, base::X25519PublicKey(k).value()) << base::EncodeHex(k);
  }
  // RFC 7748, section 6.1.
  EXPECT_EQ(Of(X25519Public(Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))
                   .value()),
            Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(Of(X25519Public(Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"))
                   .value()),
            Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  EXPECT_FALSE(X25519Public(Bytes(31, 1)).has_value());
}

TEST(SecretCacheTest, EvictsTheLeastRecentlyUsed) {
  SecretCache cache(2);
  const auto a = SecretCache::MakeId(Bytes(32, 1), Bytes(32, 0xa)),
             b = SecretCache::MakeId(Bytes(32, 1), Bytes(32, 0xb)),
             c = SecretCache::MakeId(Bytes(32, 1), Bytes(32, 0xc)),
             otherOwn = SecretCache::MakeId(Bytes(32, 2), Bytes(32, 0xa));
  cache.Put(a, Bytes(32, 0xa1));
  cache.Put(b, Bytes(32, 0xb1));
  Key out{};
  ASSERT_TRUE(cache.Get(a, out));  // a is now the most recent
  EXPECT_EQ(Of(out), Bytes(32, 0xa1));
  EXPECT_FALSE(cache.Get(otherOwn, out));  // same peer, another own key
  cache.Put(c, Bytes(32, 0xc1));           // evicts b
  EXPECT_FALSE(cache.Get(b, out));
  EXPECT_TRUE(cache.Get(a, out));
  EXPECT_TRUE(cache.Get(c, out));
  cache.Put(c, Bytes(32, 0xc2));  // replaces
  EXPECT_TRUE(cache.Get(c, out));
  EXPECT_EQ(Of(out), Bytes(32, 0xc2));
  cache.Put(b, Bytes(31, 0xb1));  // not a secret of this size
  EXPECT_FALSE(cache.Get(b, out));

  auto stats = cache.GetStats();
  EXPECT_EQ(stats.Size, 2u);
  EXPECT_EQ(stats.Hits, 4u);
  EXPECT_EQ(stats.Misses, 3u);
  cache.Clear();
  EXPECT_EQ(cache.GetStats().Size, 0u);
  EXPECT_FALSE(cache.Get(a, out));

  SecretCache none(0);
  none.Put(a, Bytes(32, 1));
  EXPECT_EQ(none.GetStats().Size, 0u);
}

class StaticSecretCacheTest : public ::testing::Test {
 protected:
  Bytes device = Hex(nhpvectors::kDevicePrivHex), server = Hex(nhpvectors::kServerPrivHex),
        eph = Hex(nhpvectors::kEphemeralPrivHex), serverEph = Hex(nhpvectors::kServerEphemeralPrivHex),
        devicePub = Hex(nhpvectors::kDevicePubHex), serverPub = Hex(nhpvectors::kServerPubHex),
        knockBody = B(nhpvectors::kKnockBody), ackBody = B(nhpvectors::kAckBody);

  void SetUp() override { PurgeProcessStaticSecrets(); }
  void TearDown() override { PurgeProcessStaticSecrets(); }

  MessageInputs Knock(base::ByteSpan deviceKey, base::ByteSpan serverKey) const {
    MessageInputs in;
    in.DeviceStaticPriv = deviceKey;
    in.ServerStaticPub = serverKey;
    in.EphemeralPriv = eph;
    in.TimestampNanos = nhpvectors::kTimestamp;
    in.Counter = nhpvectors::kCounter;
    in.Preamble = nhpvectors::kPreamble;
    in.Body = knockBody;
    return in;
  }

  ReplyInputs Ack(const StaticKey* key) const {
    ReplyInputs in;
    in.ServerStaticPriv = server;
    in.ServerKey = key;
    in.DeviceStaticPub = devicePub;
    in.EphemeralPriv = serverEph;
    in.TimestampNanos = nhpvectors::kReplyTimestamp;
    in.Counter = nhpvectors::kCounter;
    in.Preamble = nhpvectors::kReplyPreamble;
    in.Body = ackBody;
    return in;
  }

  // Plants a wrong secret for (own private key, peer) in the process-wide cache.
  static void Poison(base::ByteSpan priv, base::ByteSpan peer) {
    processSecrets().Put(SecretCache::MakeId(processKeyIdentity(priv), peer), Bytes(32, 0xee));
  }
};

// The initiator's side: a cached secret gives the fixed vectors byte for byte, and a cache entry
// for one key pair is never used for another.
TEST_F(StaticSecretCacheTest, InitiatorReusesOnlyItsOwnPair) {
  const Bytes knock = Hex(nhpvectors::kKnockHex), ack = Hex(nhpvectors::kAckReplyHex);
  const uint64_t hits = processSecrets().GetStats().Hits;  // counts since the process began
  EXPECT_EQ(BuildMessage(TypeKnock, Knock(device, serverPub)).value(), knock);  // computes
  auto stats = processSecrets().GetStats();
  EXPECT_EQ(stats.Size, 1u);
  EXPECT_EQ(stats.Hits, hits);
  EXPECT_EQ(BuildMessage(TypeKnock, Knock(device, serverPub)).value(), knock);  // reuses
  EXPECT_EQ(processSecrets().GetStats().Hits, hits + 1);
  auto reply = DecryptReplyMessage(device, serverPub, ack);  // reuses
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(std::string(reply->Body.span().begin(), reply->Body.span().end()), nhpvectors::kAckBody);
  EXPECT_EQ(processSecrets().GetStats().Hits, hits + 2);

  // Packets to another server and from another device, each built twice (the second time
  // from the cache), equal the ones built with an empty cache.
  const Bytes otherServerPub = Of(X25519Public(Bytes(32, 0x42)).value());
  const Bytes otherDevice(32, 0x24);
  for (auto [priv, pub] : {std::pair<base::ByteSpan, base::ByteSpan>{device, otherServerPub},
                           {otherDevice, serverPub}}) {
    PurgeProcessStaticSecrets();
    const Bytes fresh = BuildMessage(TypeKnock, Knock(priv, pub)).value();
    Poison(device, serverPub);  // a wrong entry for the vectors' pair
    const uint64_t before = processSecrets().GetStats().Hits;
    EXPECT_EQ(BuildMessage(TypeKnock, Knock(priv, pub)).value(), fresh);
    EXPECT_EQ(processSecrets().GetStats().Hits, before + 1);
  }

  // The poisoned pair itself takes the planted secret: the cache is what the codec reads, so
  // the packet changes and the reply no longer authenticates.
  EXPECT_NE(BuildMessage(TypeKnock, Knock(device, serverPub)).value(), knock);
  EXPECT_THAT(DecryptReplyMessage(device, serverPub, ack).error().Message(),
              HasSubstr("open timestamp (server authentication failed): "));
  PurgeProcessStaticSecrets();
  EXPECT_EQ(BuildMessage(TypeKnock, Knock(device, serverPub)).value(), knock);
}

// A reply that fails authentication leaves no secret behind.
TEST_F(StaticSecretCacheTest, UnprovenRepliesAreNotKept) {
  Bytes ack = Hex(nhpvectors::kAckReplyHex);
  ack[190] ^= 1;  // the sealed timestamp
  const auto d = headerDigest(devicePub, ack, {});
  std::copy(d.begin(), d.end(), ack.begin() + 208);
  EXPECT_THAT(DecryptReplyMessage(device, serverPub, ack).error().Message(),
              HasSubstr("open timestamp (server authentication failed): "));
  EXPECT_EQ(processSecrets().GetStats().Size, 0u);
}

// The responder's side: the key object keeps the secret of a sender once its packet opens,
// and its replies are the vectors' bytes whether the secret came from the cache or not.
TEST_F(StaticSecretCacheTest, ResponderKeyKeepsProvenSenders) {
  auto key = StaticKey::New(server, 4).value();
  EXPECT_EQ(Of(key->Public()), serverPub);
  const Bytes ack = Hex(nhpvectors::kAckReplyHex);

  EXPECT_EQ(BuildReply(TypeAck, Ack(key.get())).value(), ack);  // not kept: never proved
  EXPECT_EQ(key->Secrets().GetStats().Size, 0u);

  // A knock whose timestamp does not open is not kept either.
  Bytes forged = Hex(nhpvectors::kKnockHex);
  forged[190] ^= 1;
  const auto d = headerDigest(serverPub, forged, {});
  std::copy(d.begin(), d.end(), forged.begin() + 208);
  EXPECT_FALSE(OpenMessage(*key, forged, {}, MaxBodySize).has_value());
  EXPECT_EQ(key->Secrets().GetStats().Size, 0u);

  for (int i = 0; i < 2; ++i) {
    auto opened = OpenMessage(*key, Hex(nhpvectors::kKnockHex), {}, MaxBodySize);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(Of(opened->SenderStaticPub), devicePub);
  }
  auto stats = key->Secrets().GetStats();
  EXPECT_EQ(stats.Size, 1u);
  EXPECT_EQ(stats.Hits, 1u);
  EXPECT_EQ(BuildReply(TypeAck, Ack(key.get())).value(), ack);  // from the cache
  EXPECT_EQ(key->Secrets().GetStats().Hits, 2u);
  EXPECT_EQ(BuildReply(TypeAck, Ack(nullptr)).value(), ack);    // raw key, no cache

  // Another sender never meets the first one's secret.
  const Bytes otherDevice(32, 0x24);
  const Bytes other = BuildMessage(TypeKnock, Knock(otherDevice, serverPub)).value();
  auto opened = OpenMessage(*key, other, {}, MaxBodySize);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ(Of(opened->SenderStaticPub), Of(X25519Public(otherDevice).value()));
  stats = key->Secrets().GetStats();
  EXPECT_EQ(stats.Hits, 2u);
  EXPECT_EQ(stats.Size, 2u);

  EXPECT_FALSE(StaticKey::New(Bytes(31, 1)).has_value());
}

}  // namespace
}  // namespace sdk::relayknock::nhpwire
