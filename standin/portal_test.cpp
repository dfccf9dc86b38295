/*
 * Drives a Portal directly, with no server, socket or thread of its own beyond the one concurrency
 * test. A knock is built by hand from an issued link, Answer turns it into an ACK, and the token
 * read from that ACK goes back to ServeContent as a cookie. The fixture keeps the clock, the
 * issuer and the resource store that the portal uses, so a test can move time, end a grant or
 * force a code and then ask the portal again.
 */
#include "standin/portal.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "testsupport/fake_clock.h"

namespace standin {
namespace {

// Nothing connects to this origin; it is the prefix the ACK's redirectUrl must carry.
constexpr std::string_view kContent = "https://127.0.0.1:9";

class PortalTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test and calls this first, so grants, forced codes
  // and clock moves of one test do not reach the next.
  void SetUp() override {
    PortalOptions o;
    o.issuer = &issuer_;
    o.resources = resources_;
    o.clock = &clock_;
    o.cell_id = "cell-a";
    o.relay_url = "https://relay.test";
    o.link_origin = "https://link.test";
    o.content_origin = std::string(kContent);
    portal_ = std::make_shared<Portal>(o);
    ResourceSpec spec;
    spec.content = "bytes";
    res_ = resources_->Add(spec, clock_.Now()).value();
  }

  // An open-link knock for a link issued now, sent from the link's own key (or another).
  NHPRequest Knock(const IssuedLink& link, bool ownKey = true) {
    // The link secret has two layers: base64url around a JSON document, and inside that the
    // private key, again base64url. The public half of that key is what the claims name as the
    // user key.
    std::string doc = base::DecodeBase64String(link.secret_b64, base::Base64::kRawURL).value();
    // The text is copied into a string within this statement because the parsed document is a
    // temporary that is gone at its end.
    std::string priv(base::json::Parse(doc).value().Find("zarn_user_private_key_b64")->Text());
    std::vector<uint8_t> key = base::DecodeBase64(priv, base::Base64::kRawURL).value();
    NHPRequest req;
    req.Type = sdk::relayknock::nhpwire::TypeKnock;
    // NHPKey{1} has nothing to do with the link, so the signature still verifies and just the
    // sender check can refuse the knock.
    req.SenderStaticPub = ownKey ? base::X25519PublicKey(key).value() : NHPKey{1};
    std::string body = base::Sprintf(
        R"({"headerType":1,"runId":"00112233aabbccdd","runAttempt":1,"aspId":"zarn","resId":"r","usrData":)"
        R"({"zarn_claims_b64":"%s","zarn_issuer_sig_b64":"%s","zarn_session_secret":"s"}})",
        link.claims_b64, link.sig_b64);
    req.Body = base::SecretBytes(base::BytesOf(body));
    return req;
  }
  // The ten minutes count from the fake clock. They outlast the 300 seconds a grant lives, and
  // DeniedKnocks steps over exactly this span.
  IssuedLink Link(std::vector<uint8_t> der) {
    LinkRequest lr;
    lr.resource_public_key = std::move(der);
    lr.relay_url = "https://relay.test";
    lr.now = clock_.Now();
    lr.ttl = base::kMinute * 10;
    return issuer_.NewLink(lr).value();
  }
  Server::RouteAnswer Get(const std::string& token) {
    SeenRequest req{"GET", "/r/" + res_.id, {{"Host", "127.0.0.1:9"}}, ""};
    // The unrelated pair in front makes the portal pick its own cookie out of several.
    if (!token.empty()) req.headers.emplace_back("Cookie", "a=b; zarn_vsession=" + token);
    return portal_->ServeContent(req, req.target);
  }

  // The portal holds the clock and the issuer by raw pointer. Members are destroyed in reverse
  // order, so both are declared ahead of portal_ to outlive it.
  testsupport::FakeClock clock_;
  Issuer issuer_ = Issuer::Generate("kid-p").value();
  std::shared_ptr<ResourceStore> resources_ = std::make_shared<ResourceStore>();
  std::shared_ptr<Portal> portal_;
  Resource res_;
};

TEST_F(PortalTest, GrantLivesForTheOpenTimeOnTheStandinClock) {
  std::optional<std::string> ack = portal_->Answer(Knock(Link(res_.public_key_der)));
  ASSERT_TRUE(ack.has_value());
  base::Result<base::json::Value> v = base::json::Parse(*ack);
  ASSERT_TRUE(v.has_value()) << *ack;
  EXPECT_EQ(v->Find("errCode")->Text(), "0");
  EXPECT_EQ(v->Find("redirectUrl")->Text(), std::string(kContent) + "/r/" + res_.id);
  EXPECT_EQ(v->Find("cellId")->Text(), "cell-a");
  EXPECT_EQ(v->Find("runId")->Text(), "00112233aabbccdd");
  // Raw gives the JSON text, so this holds for the number 1 and not for the string "1".
  EXPECT_EQ(v->Find("runAttempt")->Raw(), "1");
  EXPECT_EQ(v->Find("opnTime")->Raw(), "300");
  std::string token(v->Find("aspToken")->Text());

  // The same token is used again and again here: a request does not use the grant up.
  EXPECT_EQ(Get(token).status, 200);
  ASSERT_NE(Get(token).content, nullptr);
  EXPECT_EQ(*Get(token).content->Memory(), "bytes");
  EXPECT_EQ(Get("").status, 401);
  EXPECT_EQ(Get("other.token").status, 401);
  // At 299 seconds the grant is live, and one second later, at exactly 300, it is gone: the end of
  // the open time is not part of it.
  clock_.Advance(base::kSecond * 299);
  EXPECT_EQ(Get(token).status, 200);
  clock_.Advance(base::kSecond);
  Server::RouteAnswer expired = Get(token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.body, "");
  EXPECT_EQ(expired.content, nullptr);
}

// Lookups and answers hand out the resource's one copy of its bytes: two requests for a large
// resource served at once both answer with the stored buffer itself.
TEST_F(PortalTest, ConcurrentLookupsShareTheStoredBytes) {
  ResourceSpec spec;
  spec.content = std::string(size_t{16} << 20, 'L');
  Resource big = resources_->Add(spec, clock_.Now()).value();
  const std::string* stored = big.content->Memory();
  ASSERT_NE(stored, nullptr);
  std::optional<std::string> ack = portal_->Answer(Knock(Link(big.public_key_der)));
  ASSERT_TRUE(ack.has_value());
  const std::string token(base::json::Parse(*ack).value().Find("aspToken")->Text());
  // Both threads read this one request, which nothing changes after this line.
  const SeenRequest req{
      "GET", "/r/" + big.id, {{"Host", "127.0.0.1:9"}, {"Cookie", "zarn_vsession=" + token}}, ""};

  // Each thread writes its own element and both are joined before the loop reads them, so no lock
  // is needed.
  Server::RouteAnswer answers[2];
  std::thread first([&] { answers[0] = portal_->ServeContent(req, req.target); });
  std::thread second([&] { answers[1] = portal_->ServeContent(req, req.target); });
  first.join();
  second.join();
  for (const Server::RouteAnswer& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.empty());
    ASSERT_NE(a.content, nullptr);
    // Equal addresses show that the answer shares the stored 16 MiB string; equal contents would
    // also pass with a copy.
    EXPECT_EQ(a.content->Memory(), stored);
    EXPECT_EQ(a.content->Memory()->data(), stored->data());
  }
  EXPECT_EQ(resources_->ByCRID(big.crid)->content->Memory(), stored);
  EXPECT_EQ(resources_->ByPublicKey(big.public_key_der)->content->Memory(), stored);
}

TEST_F(PortalTest, AnEndedSessionsCookieStopsWorking) {
  std::optional<std::string> ack = portal_->Answer(Knock(Link(res_.public_key_der)));
  ASSERT_TRUE(ack.has_value());
  std::string token(base::json::Parse(*ack).value().Find("aspToken")->Text());
  ASSERT_EQ(Get(token).status, 200);
  std::vector<Grant> sessions = resources_->GrantsOf(res_.id);
  ASSERT_EQ(sessions.size(), 1u);
  // The session id names the grant without its secret half.
  EXPECT_EQ(sessions[0].session_id + "." + std::string(base::Cut(token, ".").after), token);
  EXPECT_TRUE(resources_->EndGrant(res_.id, sessions[0].session_id));
  EXPECT_EQ(Get(token).status, 401);
  EXPECT_FALSE(resources_->EndGrant(res_.id, sessions[0].session_id));
}

TEST_F(PortalTest, DeniedKnocks) {
  const std::string deny = R"({"errCode":"403","opnTime":0})";
  IssuedLink link = Link(res_.public_key_der);
  EXPECT_EQ(portal_->Answer(Knock(link, false)), deny);  // not the link's key

  // The stranger uses the fixture issuer's key id with a different key, so the refusal has to come
  // from the signature and not from an unknown id.
  Issuer stranger = Issuer::Generate("kid-p").value();
  LinkRequest lr;
  lr.resource_public_key = res_.public_key_der;
  lr.now = clock_.Now();
  EXPECT_EQ(portal_->Answer(Knock(stranger.NewLink(lr).value())), deny);  // not our signature

  EXPECT_EQ(
      portal_->Answer(Knock(Link(base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der()))),
      deny);  // no such resource

  // The clock has not moved since the link was issued, so now equals its expiry exactly, and that
  // instant already counts as expired.
  clock_.Advance(base::kMinute * 10);
  EXPECT_EQ(portal_->Answer(Knock(link)), deny);  // expired
  EXPECT_EQ(portal_->Grants(), 0u);

  NHPRequest other;
  other.Type = sdk::relayknock::nhpwire::TypeKnock;
  other.Body = base::SecretBytes(base::BytesOf("knock"));
  EXPECT_FALSE(portal_->Answer(other).has_value());  // not a link knock: the cell's usual answer
}

TEST_F(PortalTest, CRIDLinkCodes) {
  auto ask = [&](std::string_view crid, NHPKey sender) {
    NHPRequest req;
    req.Type = sdk::relayknock::nhpwire::TypeKnock;
    req.SenderStaticPub = sender;
    std::string body = base::Sprintf(
        R"({"headerType":1,"aspId":"zarn","resId":"zarn-crid","usrData":{"zarn_crid":"%s"}})",
        crid);
    req.Body = base::SecretBytes(base::BytesOf(body));
    std::string ack = portal_->Answer(req).value();
    return std::string(base::json::Parse(ack).value().Find("errCode")->Text());
  };
  NHPKey device{7};
  ResourceSpec priv;
  priv.is_private = true;
  priv.allowed_device_keys = {device};
  Resource p = resources_->Add(priv, clock_.Now()).value();

  EXPECT_EQ(ask(res_.crid, NHPKey{}), "52600");
  // A private resource the sender may not ask for gets the same code as the unknown CRID below, so
  // the answer does not reveal that it exists.
  EXPECT_EQ(ask(p.crid, NHPKey{}), "52602");
  EXPECT_EQ(ask(p.crid, device), "52600");
  EXPECT_EQ(ask("aaaa", device), "52602");
  ASSERT_TRUE(resources_->ForceCode(res_.crid, "52605"));
  EXPECT_EQ(ask(res_.crid, NHPKey{}), "52605");
  EXPECT_FALSE(resources_->ForceCode("aaaa", "1"));
}

}  // namespace
}  // namespace standin
