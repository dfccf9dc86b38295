/*
 * Runs the message layer against the codec's fixed vectors. The fixture holds the keys and the
 * knock body, builds inputs from them for the type filter test, and passes the same keys to
 * DecryptReply for the stored replies.
 */
#include "sdk/relayknock/message.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "sdk/relayknock/nhpwire/testdata/vectors.h"

namespace sdk::relayknock {
namespace {

using Bytes = std::vector<uint8_t>;
Bytes Hex(std::string_view h) { return base::DecodeHex(h).value(); }

class MessageTest : public ::testing::Test {
 protected:
  Bytes device = Hex(nhpvectors::kDevicePrivHex), serverPub = Hex(nhpvectors::kServerPubHex),
        eph = Hex(nhpvectors::kEphemeralPrivHex);
  Bytes body = Bytes(nhpvectors::kKnockBody.begin(), nhpvectors::kKnockBody.end());

  // The spans point into the fixture's own members, so the inputs stay valid for the length of a
  // test. Cookie and Compress keep their defaults, empty and false.
  KnockInputs Inputs() const {
    KnockInputs in;
    in.DeviceStaticPriv = device;
    in.ServerStaticPub = serverPub;
    in.EphemeralPriv = eph;
    in.TimestampNanos = nhpvectors::kTimestamp;
    in.Counter = nhpvectors::kCounter;
    in.Preamble = nhpvectors::kPreamble;
    in.Body = body;
    return in;
  }
};

TEST_F(MessageTest, BuildsOnlyInitiatorTypes) {
  // With the ephemeral key, counter, timestamp and preamble all fixed, the packet is deterministic
  // and can be compared byte for byte. The types below are checked for success only.
  EXPECT_EQ(BuildMessage(TypeKnock, Inputs()).value(), Hex(nhpvectors::kKnockHex));
  for (int type : {TypeListRequest, TypeOTP, TypeRegister, TypeExit}) {
    EXPECT_TRUE(BuildMessage(type, Inputs()).has_value()) << type;
  }
  // None of these is in BuildMessage's switch, so each must give the full error text with its own
  // number.
  for (int type : {0, 2, 6, 7, 14, 17}) {
    auto got = BuildMessage(type, Inputs());
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error().Message(),
              base::Sprintf("unsupported initiator header type %d (want TypeKnock, TypeListRequest, "
                            "TypeReknock, TypeOTP, TypeRegister, or TypeExit)",
                            type));
  }
}

TEST_F(MessageTest, DecryptReplyCopiesTheMessage) {
  auto r = DecryptReply(device, serverPub, Hex(nhpvectors::kAckReplyHex));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->IsACK());
  EXPECT_FALSE(r->IsCookieChallenge() || r->IsListResult() || r->IsRegisterAck());
  EXPECT_EQ(r->Counter, nhpvectors::kCounter);
  EXPECT_EQ(r->TimestampNanos, nhpvectors::kReplyTimestamp);
  EXPECT_EQ(std::string(r->Body.span().begin(), r->Body.span().end()), nhpvectors::kAckBody);

  auto lrt = DecryptReply(device, serverPub, Hex(nhpvectors::kListResultCompressedHex));
  ASSERT_TRUE(lrt.has_value());
  EXPECT_TRUE(lrt->IsListResult());

  // The malformed-reply sentinel is this package's too.
  Bytes knock = Hex(nhpvectors::kKnockHex);
  // A knock travels from device to server, so the reply reader must refuse it even though it is a
  // well-formed packet.
  EXPECT_FALSE(DecryptReply(device, serverPub, knock).has_value());
  // Compares addresses to show that the name is a reference to the codec's object and not a second
  // kind with equal text.
  EXPECT_EQ(&ErrMalformedReply, &nhpwire::ErrMalformedReply);
}

}  // namespace
}  // namespace sdk::relayknock
