#include "sdk/relayknock/relay_post.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/net/socket.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/sessioncookie/sessioncookie.h"
#include "standin/relay.h"
#include "standin/server.h"
#include "standin/udp_responder.h"

namespace sdk::relayknock {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Copies secret bytes into a plain string so that they can be compared with a literal.
std::string S(const base::SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// A digest of 32 bytes is 256 bits; at 6 bits a character that takes 43 characters once the
// padding is left off.
TEST(PubKeyFingerprint, IsUnpaddedBase64URLOfSHA256) {
  // SHA-256 of the empty string.
  EXPECT_EQ(PubKeyFingerprint({}), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(PubKeyFingerprint(Bytes(32, 9)).size(), 43u);
}

// Gives each test its own server, cell, relay and device key, so faults and seen requests do not
// carry over from one test to another.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to exist before the relay is attached to it and before the client can be
    // given its CA file.
    server_ = standin::Server::Start({}).value();  // with a CA directory of its own
    standin::NHPServiceOptions o;
    Bytes key = base::RandomBytes(32).value();
    o.responder.StaticPriv = key;
    cell_ = standin::NHPService::New(o).value();
    relay_ = std::make_shared<standin::Relay>();
    relay_->AddCell(cell_);
    relay_->Attach(*server_);
    client_.CAFile = server_->CAFile();
    // The tests pass base::Background(), which sets no deadline, so this time-out is what ends a
    // hung exchange.
    client_.Timeout = base::kSecond * 20;
    serverPub_ = Bytes(cell_->StaticPub().begin(), cell_->StaticPub().end());
  }
  void TearDown() override { server_->Stop(); }

  std::string Path() const { return standin::Relay::PathFor(*cell_); }
  // Narrows a fault to POSTs on this cell's relay path, overwriting whatever method and path the
  // caller had set.
  void ArmFault(standin::Fault f) {
    f.method = "POST";
    f.path = Path();
    server_->Faults().Add(std::move(f));
  }

  std::unique_ptr<standin::Server> server_;
  std::shared_ptr<standin::NHPService> cell_;
  std::shared_ptr<standin::Relay> relay_;
  base::http::Client client_;
  Bytes serverPub_;
  Bytes device_ = base::RandomBytes(32).value();
};

// The three extra slashes on the base must vanish: the target the server saw is compared with the
// cell's exact relay path.
TEST_F(RelayTest, KnockThroughTheRelay) {
  base::Result<Reply> r =
      Knock(base::Background(), server_->BaseURL() + "///", serverPub_, B("hello"), &client_, device_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Type, nhpwire::TypeAck);
  EXPECT_EQ(S(r->Body), "hello");

  std::vector<standin::SeenRequest> seen = server_->Seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().target, Path());
  EXPECT_EQ(seen.back().Header("Content-Type"), "application/octet-stream");

  // Without a device key a fresh one is used for the knock alone.
  r = Knock(base::Background(), server_->BaseURL(), serverPub_, B("anon"), &client_, {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(S(r->Body), "anon");
}

// Walks the whole challenge exchange: a knock answered with a cookie, then a hand-built re-knock
// that presents it. Knock sends only type KNK, so the second half goes through BuildMessage,
// RelayPost and DecryptReply directly.
TEST_F(RelayTest, CookieChallengeThenReknockThroughTheRelay) {
  cell_->SetChallengeKnocks(true);
  base::Result<Reply> challenge =
      Knock(base::Background(), server_->BaseURL(), serverPub_, B("knock"), &client_, device_);
  ASSERT_TRUE(challenge.has_value()) << challenge.error().Message();
  ASSERT_TRUE(challenge->IsCookieChallenge());
  // Knock does not return the counter it drew, so the challenge's own Counter is the expected
  // value here; this checks that header and body agree.
  base::Result<base::SecretBytes> cookie = sessioncookie::Parse(challenge->Body.span(), challenge->Counter);
  ASSERT_TRUE(cookie.has_value()) << cookie.error().Message();

  // The re-knock carries the cookie and is acknowledged.
  Bytes eph = base::RandomBytes(32).value();
  Bytes body = B("reknock");
  KnockInputs in;
  in.DeviceStaticPriv = device_;
  in.ServerStaticPub = serverPub_;
  in.EphemeralPriv = eph;
  in.TimestampNanos = static_cast<uint64_t>(base::RealClock().Now().UnixNano());
  // A fixed counter lets the test check the echo itself, since RelayPost, unlike Knock, does not
  // compare counters.
  in.Counter = 77;
  in.Body = body;
  in.Cookie = cookie->span();
  Bytes packet = BuildMessage(TypeReknock, in).value();
  base::Result<Bytes> answer =
      RelayPost(base::Background(), &client_, server_->BaseURL(), PubKeyFingerprint(serverPub_), packet);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  // The reply opens with the same device key that built the request.
  base::Result<Reply> ack = DecryptReply(device_, serverPub_, *answer);
  ASSERT_TRUE(ack.has_value()) << ack.error().Message();
  EXPECT_TRUE(ack->IsACK());
  EXPECT_EQ(ack->Counter, 77u);
  EXPECT_EQ(S(ack->Body), "reknock");
  // Shows that the cell accepted the cookie, beyond merely acknowledging the packet.
  EXPECT_TRUE(cell_->Seen().back().cookie_proven);
}

// Goes through the failures from the outside in: HTTP status, oversized body, the relay's
// refusals, a wrong counter, and no listener. The order matters for the cell faults, because each
// SetFault stays in force for the knocks after it until the next one replaces it.
TEST_F(RelayTest, RelayFailureAnswers) {
  standin::Fault f;
  f.status = 502;
  // The white space at both ends must be gone from the error text, while the spaces between words
  // stay.
  f.body = "  \n upstream cell unreachable \t\n";
  ArmFault(f);
  base::Result<Reply> r = Knock(base::Background(), server_->BaseURL(), serverPub_, B("x"), &client_, device_);
  ASSERT_FALSE(r.has_value());
  const RelayError* re = base::As<RelayError>(r.error());
  ASSERT_NE(re, nullptr) << r.error().Message();
  EXPECT_EQ(re->Status, 502);
  EXPECT_EQ(r.error().Message(),
            "relay POST " + server_->BaseURL() + Path() + " -> 502: upstream cell unreachable");

  // A 200 answer longer than the cap is cut to it (and then does not decrypt).
  f = standin::Fault();
  f.status = 200;
  f.body_size = 5000;
  ArmFault(f);
  // Armed twice because two requests below need it: the direct RelayPost and then the Knock.
  ArmFault(f);
  base::Result<Bytes> cut = RelayPost(base::Background(), &client_, server_->BaseURL(),
                                      PubKeyFingerprint(serverPub_),
                                      BuildMessage(TypeKnock, [&] {
                                        // Being static, the key outlives the lambda, so its bytes
                                        // are still there when BuildMessage reads the returned
                                        // inputs.
                                        static Bytes eph = base::RandomBytes(32).value();
                                        KnockInputs in;
                                        in.DeviceStaticPriv = device_;
                                        in.ServerStaticPub = serverPub_;
                                        in.EphemeralPriv = eph;
                                        return in;
                                      }()).value());
  ASSERT_TRUE(cut.has_value()) << cut.error().Message();
  // RelayPost does not look inside a reply, so 4096 bytes of filler count as success here; the
  // same answer fails in Knock at decryption.
  EXPECT_EQ(cut->size(), kMaxRelayReply);
  r = Knock(base::Background(), server_->BaseURL(), serverPub_, B("x"), &client_, device_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("decrypt reply: ", 0), 0u) << r.error().Message();

  // The stand-in relay's own refusals: an unknown cell, a cell that does not answer.
  Bytes otherKey = base::RandomBytes(32).value();
  auto otherArr = nhpwire::X25519Public(otherKey).value();
  Bytes otherPub(otherArr.begin(), otherArr.end());
  // This public key is well formed and passes Knock's own check, but its fingerprint names no
  // attached cell, hence the relay's 404.
  r = Knock(base::Background(), server_->BaseURL(), otherPub, B("x"), &client_, device_);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(base::As<RelayError>(r.error()), nullptr);
  EXPECT_EQ(base::As<RelayError>(r.error())->Status, 404);
  cell_->SetFault(standin::NHPFault::kSilent);
  r = Knock(base::Background(), server_->BaseURL(), serverPub_, B("x"), &client_, device_);
  ASSERT_NE(base::As<RelayError>(r.error()), nullptr);
  EXPECT_EQ(base::As<RelayError>(r.error())->Status, 502);

  // An acknowledgement that does not echo the counter.
  cell_->SetFault(standin::NHPFault::kWrongCounter);
  // The reply decrypts and is an acknowledgement, so the counter comparison is what refuses it.
  r = Knock(base::Background(), server_->BaseURL(), serverPub_, B("x"), &client_, device_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrMalformedReply));
  EXPECT_NE(r.error().Message().find("does not echo request counter"), std::string::npos);

  // No relay at all: status 0.
  auto l = base::net::Listen("tcp", "127.0.0.1:0").value();
  std::string closed = "https://" + l->Addr().String();
  (void)l->Close();
  r = Knock(base::Background(), closed, serverPub_, B("x"), &client_, device_);
  ASSERT_NE(base::As<RelayError>(r.error()), nullptr) << r.error().Message();
  EXPECT_EQ(base::As<RelayError>(r.error())->Status, 0);
  // A result of 0 from rfind with position 0 means "starts with". The rest of the text comes from
  // the transport and is not pinned down.
  EXPECT_EQ(r.error().Message().rfind("relay POST " + closed + "/relay/" + PubKeyFingerprint(serverPub_) + " failed: ", 0), 0u)
      << r.error().Message();
}

// Each refusal must happen before any traffic, so the number of requests the server has seen is
// compared with the count taken at the start.
TEST_F(RelayTest, OnlyKnockPacketsLeaveAndInputsAreChecked) {
  size_t before = server_->Seen().size();
  Bytes eph = base::RandomBytes(32).value();
  KnockInputs in;
  in.DeviceStaticPriv = device_;
  in.ServerStaticPub = serverPub_;
  in.EphemeralPriv = eph;
  Bytes lst = BuildMessage(TypeListRequest, in).value();
  // The fingerprint "fp" can be arbitrary, as the packet is refused before a URL is built from it.
  base::Result<Bytes> r = RelayPost(base::Background(), &client_, server_->BaseURL(), "fp", lst);
  EXPECT_EQ(r.error().Message(),
            "relay POST rejected NHP header type 5: browser relay accepts only NHP_KNK, NHP_RKN, or NHP_EXT");
  Bytes knk = BuildMessage(TypeKnock, in).value();
  knk.push_back(0);  // the length word no longer matches
  r = RelayPost(base::Background(), &client_, server_->BaseURL(), "fp", knk);
  EXPECT_EQ(r.error().Message().rfind("relay POST rejected malformed NHP packet: ", 0), 0u) << r.error().Message();
  EXPECT_EQ(server_->Seen().size(), before);

  base::Result<Reply> k = Knock(base::Background(), server_->BaseURL(), Bytes(32, 0), B("x"), &client_, device_);
  EXPECT_EQ(k.error().Message().rfind("server static pub is unusable: ", 0), 0u);
  // One byte short of the key size. An empty key would pass this check, as it asks for a random
  // one.
  k = Knock(base::Background(), server_->BaseURL(), serverPub_, B("x"), &client_, Bytes(31, 1));
  EXPECT_EQ(k.error().Message(), "device static priv must be 32 bytes, got 31");
  EXPECT_EQ(server_->Seen().size(), before);

  EXPECT_EQ(RelayError(0, " \t").Message(), "relay error");
  EXPECT_EQ(RelayError(0, "").Message(), "relay error");
}

}  // namespace
}  // namespace sdk::relayknock
