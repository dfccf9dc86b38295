#include "sdk/zarn/links/crid_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/sync.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "sdk/zarn/links/portal.h"
#include "sdk/zarn/links/standin_world_testing.h"

namespace sdk::zarn {
namespace {

namespace nw = relayknock::nhpwire;

// For tests that need a CRID's text but no key or link behind it. Tests that expect a link to be
// accepted build their own CRID from a resource key.
constexpr std::string_view kCRID = "ahux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqincljtuq";

using testworld::ReplyOf;

// Compares exact bytes, so member order and spacing count as well as content.
TEST(CRIDLinkKnockBodyTest, GoldenAndUserAgentCut) {
  EXPECT_EQ(buildCRIDLinkKnockBody(kCRID, "zarn/1.2 (linux; <amd64>) & more").value(),
            R"({"headerType":1,"aspId":"zarn","resId":"zarn-crid","usrData":{"zarn_crid":")" + std::string(kCRID) +
                R"(","zarn_user_agent":"zarn/1.2 (linux; <amd64>) & more"}})");
  // The tab empties the whole user agent, and an empty one leaves the zarn_user_agent member out
  // instead of sending it as "".
  EXPECT_EQ(buildCRIDLinkKnockBody(kCRID, "tab\there").value(),
            R"({"headerType":1,"aspId":"zarn","resId":"zarn-crid","usrData":{"zarn_crid":")" + std::string(kCRID) +
                R"("}})");

  struct Case {
    std::string in, want;
  };
  // A three-byte character lets the 256-byte cut fall inside it. After 255 letters it would end at
  // byte 258, so it is dropped whole and 255 bytes remain. After 253 letters it ends exactly at
  // 256 and stays, and the "b" behind it goes.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // In the invalid UTF-8 case the two bad bytes stand side by side and become one replacement
  // character, not two.
  std::vector<Case> cases = {
      {"plain/1.0", "plain/1.0"},
      {"", ""},
      {"a\tb", ""},
      {"a\x7f", ""},
      {"line\xE2\x80\xA8sep", ""},
      {"bad\xff\xfe bytes", "bad\xEF\xBF\xBD bytes"},
      {std::string(255, 'a') + euro + std::string(42, 'b'), std::string(255, 'a')},
      {std::string(253, 'a') + euro + "b", std::string(253, 'a') + euro},
  };
  for (const Case& c : cases) EXPECT_EQ(sentCRIDLinkUserAgent(c.in), c.want) << c.in.size();
}

// An origin is accepted in one spelling: lower-case scheme and host, no trailing slash, no default
// port. A relay URL is looser and may have a base path, but its host must be on the allowlist.
TEST(CRIDLinkConfigTest, OriginAndRelayRules) {
  struct Origin {
    std::string origin, err;  // empty: accepted
  };
  // These texts have no subject because the endpoint resolver puts "link origin " in front, as the
  // endpoint test below shows.
  const std::string bare =
      "must be a bare https origin such as https://link.zarn.example, with no userinfo, path, query, or fragment";
  const std::string port = "must omit the default port and write any other port without leading zeros";
  // The general form is judged before the finer rules: an upper-case scheme or an empty port gets
  // the "bare origin" message, while an upper-case host or a bad port number gets its own.
  std::vector<Origin> origins = {
      {"https://link.test", ""},
      {"https://link.test:8443", ""},
      {"https://[::1]:8443", ""},
      {"https://link.test/", bare},
      {"https://link.test?q", bare},
      {"https://link.test#f", bare},
      {"https://u@link.test", bare},
      {"http://link.test", bare},
      {"HTTPS://link.test", bare},
      {"https://link.test:", bare},
      {"https://Link.test", "must spell its host in lower case"},
      {"https://link.test:443", port},
      {"https://link.test:08443", port},
  };
  // An accepted origin yields an empty error whose message is "", so one comparison serves both
  // outcomes.
  for (const Origin& o : origins) EXPECT_EQ(validateCRIDLinkOrigin(o.origin).Message(), o.err) << o.origin;

  const RelayAllowlist allow = NewRelayAllowlist({"relay.test"});
  struct Relay {
    std::string url;
    bool ok;
  };
  // A lone "?" or "#" is refused although nothing follows it: the delimiter itself counts as a
  // query or fragment.
  std::vector<Relay> relays = {
      {"https://relay.test", true},   {"https://relay.test/base", true}, {"https://relay.test?x=1", false},
      {"https://relay.test/?", false}, {"https://relay.test#", false},    {"https://other.test", false},
  };
  for (const Relay& r : relays) {
    base::Error err = validateCRIDLinkRelayURL(r.url, &allow);
    EXPECT_EQ(!err, r.ok) << r.url << ": " << err.Message();
    if (err) {
      // A host off the allowlist and a malformed URL match the same sentinel, so a caller needs
      // one test for both.
      EXPECT_TRUE(base::Is(err, ErrRelayURLRejected)) << r.url;
    }
  }
  EXPECT_EQ(validateCRIDLinkRelayURL("https://relay.test/?", &allow).Message(),
            "zarn: relay_url rejected: a relay base URL carries no query or fragment");
}

// Starts from a configuration that resolves and damages one field per case, so the error can be
// traced to that field.
TEST(CRIDLinkConfigTest, EndpointResolution) {
  testworld::World w;
  Config good = w.CellConfig();
  base::Result<cridLinkEndpoint> ep = resolveCRIDLinkEndpoint(good);
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();
  EXPECT_EQ(ep->linkOrigin, testworld::kLinkOrigin);
  // The key a request is sealed to comes from the cell catalog's single entry, not from the
  // CRID-link settings.
  EXPECT_TRUE(base::ConstantTimeEqual(ep->serverPublicKey, w.cell->StaticPub()));

  // Without a trust store the opener as a whole counts as not configured, and the message does not
  // blame the endpoint.
  Config noTrust = good;
  noTrust.Trust = nullptr;
  EXPECT_EQ(CheckCRIDLinkConfigWith(noTrust).Message(),
            "zarn: not configured: a CRID link request requires Zarn opener config");
  // An endpoint that is absent and one that is present but unusable have separate sentinels, and
  // the first must not match the second. The message for the absent one has to name the
  // environment variable that selects a deployment.
  Config none = good;
  none.CRIDLink = nullptr;
  base::Error noneErr = CheckCRIDLinkConfigWith(none);
  EXPECT_TRUE(base::Is(noneErr, errNoUsableCRIDLinkEndpoint()));
  EXPECT_FALSE(base::Is(noneErr, errUnusableCRIDLinkEndpoint()));
  EXPECT_NE(noneErr.Message().find("ZARN_DEPLOYMENT"), std::string::npos);

  struct Case {
    std::string name;
    Config config;
    std::string suffix;
  };
  Config badOrigin = good;
  badOrigin.CRIDLink = std::make_shared<const CRIDLinkConfig>(CRIDLinkConfig{w.server->BaseURL(), "https://L.test", ""});
  Config badRelay = good;
  badRelay.CRIDLink = std::make_shared<const CRIDLinkConfig>(
      CRIDLinkConfig{w.server->BaseURL() + "?x", std::string(testworld::kLinkOrigin), ""});
  Config noCells = good;
  noCells.Cells = nullptr;
  // A knock is sealed to one key and the request has no rule for picking a cell, so a second valid
  // cell makes the configuration unusable.
  Config twoCells = good;
  twoCells.Cells = std::make_shared<const CellCatalog>(
      NewCellCatalog({{base::EncodeBase64(w.cell->StaticPub()), "cell-a", "a.test", 443},
                      {base::EncodeBase64(base::RandomBytes(32).value()), "cell-b", "b.test", 443}})
          .value());
  // Each suffix is what follows the sentinel's own message. The relay case carries the validator's
  // complete error behind ": relay URL: ", so a change to that wording shows up here too.
  std::vector<Case> cases = {
      {"origin", badOrigin, ": link origin must spell its host in lower case"},
      {"relay", badRelay, ": relay URL: zarn: relay_url rejected: a relay base URL carries no query or fragment"},
      {"no cells", noCells, ": the request is sealed to the deployment's cell, and the configuration names no cell"},
      {"two cells", twoCells,
       ": the configuration names 2 cells, and a CRID link request does not choose between cells"},
  };
  for (const Case& c : cases) {
    base::Error err = CheckCRIDLinkConfigWith(c.config);
    EXPECT_TRUE(base::Is(err, errUnusableCRIDLinkEndpoint())) << c.name;
    EXPECT_EQ(err.Message(), errUnusableCRIDLinkEndpoint().Message() + c.suffix) << c.name;
  }
}

TEST(CRIDLinkDefaultConfigTest, ShippedDeployment) {
  // Having the variable set at all, even to an empty value, skips the test, since the expectations
  // below hold for the built-in deployment.
  if (std::getenv("ZARN_DEPLOYMENT") != nullptr) GTEST_SKIP() << "ZARN_DEPLOYMENT selects another deployment";
  // The shipped deployment loads: an empty link fails only as a link.
  base::Result<ResourceHandle> empty = EnterPortal(base::Background(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(base::Is(empty.error(), ErrInvalidFragment)) << empty.error().Message();
  EXPECT_EQ(CRIDLinkOrigin().value_or("none"), "https://link.zarn.example");
  EXPECT_FALSE(CheckCRIDLinkConfig());
  EXPECT_TRUE(base::Is(VerifyPortalLink(base::Background(), "", kCRID), ErrInvalidFragment));

  // Answers successfully but supplies no CRID-link endpoint. Its cell catalog is null as well, so
  // the expected error also shows that the missing endpoint is reported ahead of the missing
  // cells.
  class NoCRIDLinks : public CellProvider {
    base::Result<TrustMaterial> Resolve(const base::Context&) override { return TrustMaterial{}; }
    base::Result<std::shared_ptr<const CellCatalog>> ResolveCells(const base::Context&) override { return nullptr; }
  };
  ASSERT_EQ(SetDefaultProvider(std::make_shared<NoCRIDLinks>()), nullptr);
  // The error is stored so that the provider can be cleared before anything is checked. The
  // default provider is shared by the process, and one left behind would answer later tests that
  // use the default configuration.
  base::Error err = CheckCRIDLinkConfig();
  (void)SetDefaultProvider(nullptr);
  EXPECT_TRUE(base::Is(err, errNoUsableCRIDLinkEndpoint())) << err.Message();
}

// ---- replies ----

class CRIDLinkReplyTest : public ::testing::Test {
 protected:
  // The CRID and the link are both made from der_, and the trust store comes from the issuer that
  // signs the link. That agreement is what lets an unmodified reply pass.
  void SetUp() override {
    issuer_ = std::make_unique<standin::Issuer>(standin::Issuer::Generate("kid-r").value());
    trust_ = issuer_->TrustStore().value();
    der_ = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
    crid_ = standin::MakeCRID(0x81, der_);
    standin::LinkRequest lr;
    lr.resource_public_key = der_;
    lr.relay_url = "https://relay.test";
    lr.cell_public_key[0] = 9;
    lr.now = base::RealClock().Now();
    fragment_ = issuer_->NewLink(lr).value().TransportFragment();
  }

  // Reads the body as an acknowledgement. An empty crid selects the fixture's own, so an empty
  // CRID cannot be tested through this helper.
  base::Result<CRIDLink> Interpret(std::string_view body, std::string_view crid = "") {
    relayknock::Reply reply = ReplyOf(nw::TypeAck, body);
    return interpretCRIDLinkReply(&reply, crid.empty() ? crid_ : crid, "https://link.test", &trust_);
  }
  // Builds a reply with 52600, the code that accompanies an issued link. The link is quoted here,
  // but info is inserted raw and must already be JSON; when it is empty the redirectInfo member is
  // left out.
  std::string Issued(std::string_view link, std::string_view info = "") {
    std::string body = base::Sprintf(R"({"errCode":"52600","redirectUrl":%q)", link);
    if (!info.empty()) body += ",\"redirectInfo\":" + std::string(info);
    return body + "}";
  }

  std::unique_ptr<standin::Issuer> issuer_;
  TrustStore trust_;
  // The resource's public key in DER form, from which both crid_ and the link in fragment_ are
  // made.
  std::vector<uint8_t> der_;
  std::string crid_;
  // The transport text without its "#", so that cases can put it behind different origins and
  // paths.
  std::string fragment_;
};

// Refusals fall into two groups. A body that is no usable answer matches errNotCRIDLinkAnswer; a
// well-formed refusal code becomes a ServerDenyError that keeps the code, and 52601 to 52606 also
// match a sentinel of their own.
TEST_F(CRIDLinkReplyTest, OutcomeCodes) {
  struct Case {
    std::string body;
    // The full message expected; when empty, the message is not compared.
    std::string err;
    const base::Kind* kind = nullptr;
    std::string denyCode;  // a ServerDenyError with this code
  };
  const std::string notAnswer = "zarn: malformed platform reply: not a usable answer to a CRID link request";
  // The edge cases: a duplicate key refuses the body even inside a nested member; a numeric code
  // counts as no code because it must be a string; "" and "0" are success codes, which are errors
  // here; "052602" fails on its leading zero. 52607 is a valid code without a sentinel, so the
  // caller still learns the number.
  std::vector<Case> cases = {
      {"null", notAnswer + ": the reply body is not one JSON object", nullptr, ""},
      {"[]", notAnswer + ": the reply body is not one JSON object", nullptr, ""},
      {R"({"errCode":"52600","x":{"a":1,"a":2}})", notAnswer + ": the reply body is not one JSON object", nullptr, ""},
      {R"({"errCode":52602})", notAnswer + ": the reply carries no outcome code", nullptr, ""},
      {R"({})", notAnswer + ": the reply carries no outcome code", nullptr, ""},
      {R"({"errCode":""})", notAnswer + ": the reply carries a success code, and a CRID link request opens nothing", nullptr, ""},
      {R"({"errCode":"0"})", notAnswer + ": the reply carries a success code, and a CRID link request opens nothing", nullptr, ""},
      {R"({"errCode":"052602"})", notAnswer + ": the reply's outcome code is not a decimal code", nullptr, ""},
      {R"({"errCode":"5260a"})", notAnswer + ": the reply's outcome code is not a decimal code", nullptr, ""},
      {R"({"errCode":"52607"})", "zarn: platform denied access (errCode=\"52607\")", nullptr, "52607"},
      {R"({"errCode":"52601"})", "", &ErrCRIDLinkUnavailable, "52601"},
      {R"({"errCode":"52602"})", "", &ErrCRIDNotFound, "52602"},
      {R"({"errCode":"52603"})", "", &ErrCRIDLinkRateLimited, "52603"},
      {R"({"errCode":"52604"})", "", &ErrCRIDPublisherOffline, "52604"},
      {R"({"errCode":"52605"})", "", &ErrCRIDResourceClosed, "52605"},
      {R"({"errCode":"52606"})", "", &ErrCRIDLinkRequestInvalid, "52606"},
  };
  for (const Case& c : cases) {
    base::Result<CRIDLink> r = Interpret(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Message(), c.err) << c.body;
    }
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.kind)) << c.body;
    }
    // An empty denyCode marks the unusable answers; the other cases must expose the exact code
    // through ServerDenyError.
    if (c.denyCode.empty()) {
      EXPECT_TRUE(base::Is(r.error(), errNotCRIDLinkAnswer())) << c.body;
    } else {
      const ServerDenyError* deny = base::As<ServerDenyError>(r.error());
      ASSERT_NE(deny, nullptr) << c.body;
      EXPECT_EQ(deny->ErrCode, c.denyCode);
    }
  }
  // A cookie reply means the platform is busy, so it becomes a retryable error instead of being
  // searched for an outcome code.
  relayknock::Reply cookie = ReplyOf(nw::TypeCookie, "{}");
  EXPECT_EQ(interpretCRIDLinkReply(&cookie, crid_, "https://link.test", &trust_).error().Message(),
            "zarn: platform busy; retry later");
  relayknock::Reply other = ReplyOf(5, "{}");
  EXPECT_TRUE(base::Is(interpretCRIDLinkReply(&other, crid_, "https://link.test", &trust_).error(),
                       ErrMalformedPlatformReply));
  // A null reply is an ordinary error, so a caller with no reply need not guard the call.
  EXPECT_EQ(interpretCRIDLinkReply(nullptr, crid_, "https://link.test", &trust_).error().Message(),
            "zarn: malformed platform reply: empty Zarn platform reply");
}

// Walks from the outside of the link inwards: redirect present, origin, path, transport text,
// signature, CRID, and finally the CRID repeated in the info. Each refused case must report the
// class of the check it breaks.
TEST_F(CRIDLinkReplyTest, IssuedLinkChecks) {
  const std::string otherCRID =
      standin::MakeCRID(0x81, base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der());
  // This issuer's kid is not in trust_, so the failure is an unknown kid. Its link is made for the
  // same resource key, which rules out a CRID mismatch as the cause.
  std::unique_ptr<standin::Issuer> stranger =
      std::make_unique<standin::Issuer>(standin::Issuer::Generate("kid-unknown").value());
  standin::LinkRequest lr;
  lr.resource_public_key = der_;
  lr.relay_url = "https://relay.test";
  lr.now = base::RealClock().Now();
  const std::string strangerFragment = stranger->NewLink(lr).value().TransportFragment();

  struct Case {
    std::string body;
    std::string cls;  // empty: accepted
    // Sentinels expected in addition to ErrIssuedCRIDLinkRejected, which is checked for every
    // refused case.
    std::vector<const base::Kind*> sentinels = {};
    std::string crid = "";
  };
  std::vector<Case> cases = {
      {Issued("https://link.test/#" + fragment_), ""},
      {Issued("https://link.test#" + fragment_), ""},
      {R"({"errCode":"52600"})", "missing_redirect"},
      {R"({"errCode":"52600","redirectUrl":""})", "missing_redirect"},
      {R"({"errCode":"52600","redirectUrl":7})", "missing_redirect"},
      {Issued("https://link.test/x#" + fragment_), "path_or_query"},
      {Issued("https://link.test?x#" + fragment_), "path_or_query"},
      {Issued("https://link.testing/#" + fragment_), "origin"},
      {Issued("https://other.test/#" + fragment_), "origin"},
      {Issued("https://link.test/"), "transport", {&ErrInvalidFragment}},
      {Issued("https://link.test/#zv2t1.1.1.1.abc"), "transport", {&ErrInvalidFragment}},
      {Issued("https://link.test/#" + strangerFragment), "issuer_signature", {&ErrUnknownIssuerKID}},
      {Issued("https://link.test/#" + fragment_), "crid_mismatch", {&ErrResourceCRIDMismatch}, otherCRID},
      {Issued("https://link.test/#" + fragment_, R"({"crid":")" + otherCRID + "\"}"), "info_crid_mismatch",
       {&ErrResourceCRIDMismatch}},
  };
  for (const Case& c : cases) {
    base::Result<CRIDLink> r = Interpret(c.body, c.crid);
    if (c.cls.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    const CRIDLinkRejectedError* rej = base::As<CRIDLinkRejectedError>(r.error());
    ASSERT_NE(rej, nullptr) << c.body << ": " << r.error().Message();
    EXPECT_EQ(rej->Class, c.cls) << c.body;
    // The message gives the class and nothing from the link or the underlying error.
    EXPECT_EQ(r.error().Message(), "zarn: issued CRID link rejected: " + c.cls + " check failed");
    EXPECT_TRUE(base::Is(r.error(), ErrIssuedCRIDLinkRejected));
    for (const base::Kind* k : c.sentinels) {
      EXPECT_TRUE(base::Is(r.error(), *k)) << c.body << " " << base::Error(*k).Message();
    }
  }
}

// Apart from a contradicting CRID, bad info does not cost the caller the link: an unusable field
// falls back to its empty value and the rest is kept.
TEST_F(CRIDLinkReplyTest, InfoIsSanitised) {
  const std::string link = "https://link.test/#" + fragment_;
  // Covers a time with a fraction and an offset, and spaces around the literal true, which must
  // not stop it being read as true.
  base::Result<CRIDLink> full = Interpret(Issued(
      link, R"({"crid":")" + crid_ +
                R"(","zarn_id":"z1","expires_at":"2026-12-15T10:00:00.5+01:00","resource_created_at":"2026-01-02T03:04:05Z",)"
                R"("publisher":{"name":"Ann","verified": true }})"));
  ASSERT_TRUE(full.has_value()) << full.error().Message();
  EXPECT_EQ(full->Link, link);
  EXPECT_EQ(full->ZARNID, "z1");
  // Times come back in UTC with the fraction kept: 10:00:00.5 at +01:00 is 09:00:00.5Z.
  EXPECT_EQ(full->ExpiresAt.FormatRFC3339Nano(), "2026-12-15T09:00:00.5Z");
  ASSERT_TRUE(full->ResourceCreatedAt.has_value());
  EXPECT_EQ(full->ResourceCreatedAt->FormatRFC3339(), "2026-01-02T03:04:05Z");
  EXPECT_EQ(full->Publisher.Name, "Ann");
  EXPECT_TRUE(full->Publisher.Verified);

  // One fault per field: an id one character over the limit, text that is no time, the zero time
  // (which counts as absent), a number as name, and the string "true", which is not the boolean
  // and so leaves the publisher unverified.
  base::Result<CRIDLink> odd = Interpret(Issued(
      link, R"({"zarn_id":")" + std::string(129, 'z') +
                R"(","expires_at":"tomorrow","resource_created_at":"0001-01-01T00:00:00Z","publisher":{"name":7,"verified":"true"}})"));
  ASSERT_TRUE(odd.has_value()) << odd.error().Message();
  EXPECT_EQ(odd->ZARNID, "");
  EXPECT_TRUE(odd->ExpiresAt.IsZero());
  EXPECT_FALSE(odd->ResourceCreatedAt.has_value());
  EXPECT_EQ(odd->Publisher.Name, "");
  EXPECT_FALSE(odd->Publisher.Verified);

  // Info that is not an object is ignored as a whole, and the link is still returned.
  base::Result<CRIDLink> bare = Interpret(Issued(link, "\"text\""));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->ZARNID, "");
  EXPECT_FALSE(bare->ResourceCreatedAt.has_value());
  // 128 characters are kept and 129 above are not, which fixes the limit from both sides.
  EXPECT_EQ(std::string(128, 'y'), Interpret(Issued(link, R"({"zarn_id":")" + std::string(128, 'y') + "\"}"))->ZARNID);
}

// A reply as the service sends it, signed once by the issuer with scalar 0x01..0x20 under kid
// "kid-golden" for the resource key with scalar 0x40..0x5f.
constexpr std::string_view kGoldenCRID = "qeoginjanz4dhfac52m5alstudtyas67tn6gzy6mq2r6ntkqrwn6j46z6jwa";
// The signature covers this text, so it cannot be edited in part. A new one needs the issuer
// scalar and kid above, and a new resource key also needs a new kGoldenCRID.
constexpr std::string_view kGoldenFragment =
    "zv2t1.3.1.1.eyJ2IjoyLCJpc3MiOiJ6YXJuLXNlcnZpY2UiLCJraWQiOiJraWQtZ29sZGVuIiwiaWF0IjoxNzAwMD"
    "AwMDAwLCJuYmYiOjE3MDAwMDAwMDAsImV4cCI6MTcwMDAwMzYwMCwianRpIjoiZ29sZGVuLTAwMDEiLCJjZWxsX3B1"
    "YmxpY19rZXlfYjY0IjoiQVFJREJBVUdCd2dKQ2dzTURRNFBFQkVTRXhRVkZoY1lHUm9iSEIw.ZUh5QSIsImNlbGxfa"
    "WQiOiJjZWxsLWEiLCJyZWxheV91cmwiOiJodHRwczovL3JlbGF5LnRlc3QiLCJyZXNvdXJjZV9wdWJsaWNfa2V5X2I"
    "2NCI6Ik1Ga3dFd1lIS29aSXpqMENBUVlJS29aSXpqMERBUWNEUWdBRWFPeDg4SXpVRUc1RHNVM29sVUpsSXIwS1JSV"
    "U1BbjVGeDVVME5OZEg1N3Jqcnptb2pydnVobm03WWVl.RVhEcUp5NXRhTWpmRF9iQ3dXSDI2OUJVUmpRIiwiemFybl"
    "91c2VyX3B1YmxpY19rZXlfYjY0IjoiU1Q2Q19IUkdTbGttaUJkaVBTQlR4ZXVPTE1TcGlMVC00WG5zYXdFTlV4MCJ9"
    ".eyJ6YXJuX3VzZXJfcHJpdmF0ZV9rZXlfYjY0IjoiZ0lHQ2c0U0Zob2VJaVlxTGpJMk9qNUNSa3BPVWxaYVhtSm1hb"
    "TV5ZG5wOCJ9.AXReyroHjjdMNpaLq8j7FLUorPWKfzjhusftHIRwE6E_RfuoWhPTwdqqC0e9I18AmhtBWTriU_ze4I"
    "yBJcsiVQ";

// The other reply tests issue and check links with code from the same build, so a format change
// made on both sides would go unnoticed there. This fixed reply catches it.
TEST(CRIDLinkGoldenTest, SignedReplyFromAFixedIssuer) {
  std::vector<uint8_t> scalar(32);
  // Byte i holds i + 1, giving 0x01 to 0x20. It must stay the scalar that signed the fragment, or
  // the signature check fails.
  for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(i + 1);
  const TrustStore trust = standin::Issuer::FromScalar("kid-golden", scalar).value().TrustStore().value();
  const std::string link = "https://link.test/#" + std::string(kGoldenFragment);
  const std::string body = R"({"errCode":"52600","redirectUrl":")" + link +
                           R"(","redirectInfo":{"crid":")" + std::string(kGoldenCRID) +
                           R"(","zarn_id":"zl_1","expires_at":"2023-11-14T23:13:20Z","publisher":{"name":"Golden","verified":true}}})";
  relayknock::Reply reply = ReplyOf(nw::TypeAck, body);
  base::Result<CRIDLink> r = interpretCRIDLinkReply(&reply, kGoldenCRID, "https://link.test", &trust);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Link, link);
  EXPECT_EQ(r->ZARNID, "zl_1");
  // This time is long past and the reply is still accepted: expires_at is reported to the caller,
  // not enforced here.
  EXPECT_EQ(r->ExpiresAt.Unix(), 1700003600);
  EXPECT_EQ(r->Publisher.Name, "Golden");
  EXPECT_TRUE(r->Publisher.Verified);

  // One flipped signature character, or another issuer under the same kid, is refused.
  std::string tampered = body;
  // Changes the character before the last one of the signature. In unpadded base64url the last
  // character of a 64-byte value also has bits that carry no data, so a change there might leave
  // the signature as it was.
  tampered[tampered.find("\",\"redirectInfo") - 2] ^= 1;
  relayknock::Reply bad = ReplyOf(nw::TypeAck, tampered);
  EXPECT_TRUE(base::Is(interpretCRIDLinkReply(&bad, kGoldenCRID, "https://link.test", &trust).error(),
                       ErrIssuedCRIDLinkRejected));
  // Here the kid is found but its key is another one. The class is the same as for an unknown kid,
  // while the sentinel is ErrIssuerSignature, so callers can tell the two apart.
  const TrustStore other = standin::Issuer::Generate("kid-golden").value().TrustStore().value();
  base::Result<CRIDLink> wrongKey = interpretCRIDLinkReply(&reply, kGoldenCRID, "https://link.test", &other);
  ASSERT_FALSE(wrongKey.has_value());
  EXPECT_EQ(base::As<CRIDLinkRejectedError>(wrongKey.error())->Class, "issuer_signature");
  EXPECT_TRUE(base::Is(wrongKey.error(), ErrIssuerSignature));
}

// ---- requests against the stand-in ----

class CRIDLinkRequestTest : public ::testing::Test {
 protected:
  // The private resource admits the public half of device_, the key that Source hands out. That
  // pairing is why a device request succeeds where an anonymous one is told "not found".
  void SetUp() override {
    device_ = base::X25519NewPrivateKey().value();
    std::array<uint8_t, 32> pub = base::X25519PublicKey(device_).value();
    private_ = w_.AddResource(testworld::Spec("private bytes", true, {pub}));
    public_ = w_.AddResource(testworld::Spec("public bytes"));
    config_ = w_.CellConfig();
  }

  // Counts its calls in an atomic because a source runs on a task of its own. It captures the
  // fixture and the counter by pointer, so both must outlive that task.
  DeviceKeySource Source(std::atomic<int>* calls) {
    return [this, calls](const base::Context&) -> base::Result<base::SecretBytes> {
      ++*calls;
      // The request wipes the key it receives, so it gets a copy and device_ stays usable for the
      // next call.
      return device_.Clone();
    };
  }

  testworld::World w_;
  base::SecretBytes device_;
  standin::Resource private_, public_;
  Config config_;
};

// Follows the whole route: CRID to link, link to resource handle, handle to the content.
TEST_F(CRIDLinkRequestTest, CRIDToLinkToContent) {
  base::Result<CRIDLink> link = RequestCRIDLinkWith(base::Background(), public_.crid, config_);
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  EXPECT_TRUE(link->Link.starts_with(std::string(testworld::kLinkOrigin) + "/#zv2t1.")) << link->Link;
  EXPECT_EQ(link->Publisher.Name, "Stand-in Publisher");
  EXPECT_TRUE(link->ResourceCreatedAt.has_value());
  EXPECT_FALSE(link->ExpiresAt.IsZero());
  // Checks the link again with the opener's own verifier, so the request and the opener must agree
  // on what belongs to a CRID.
  EXPECT_TRUE(VerifyLinkForCRID(link->Link, public_.crid, config_.Trust.get()).has_value());

  base::Result<ResourceHandle> h = EnterPortalWith(base::Background(), link->Link, config_);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  base::http::Request req = base::http::NewRequest(base::Background(), "GET", h->ResourceURL).value();
  // Authorisation modifies the request in place, so it has to come before the request is sent. A
  // false result means no error.
  ASSERT_FALSE(h->AuthorizeContentRequest(&req));
  base::Result<base::http::Response> resp = w_.http->Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(base::net::ReadAll(*resp->Body).value_or(""), "public bytes");
}

TEST_F(CRIDLinkRequestTest, DeviceRetryOnlyOnNotFound) {
  // Anonymous: the private resource is "not found".
  base::Result<CRIDLink> anon = RequestCRIDLinkWith(base::Background(), private_.crid, config_);
  ASSERT_FALSE(anon.has_value());
  EXPECT_TRUE(base::Is(anon.error(), ErrCRIDNotFound));
  EXPECT_EQ(base::As<ServerDenyError>(anon.error())->ErrCode, "52602");

  // As the device: one source call, one second knock, a link.
  std::atomic<int> calls = 0;
  // Knocks() is a running total, so each part takes a new baseline and compares differences.
  size_t knocks = w_.Knocks();
  base::Result<CRIDLink> dev =
      RequestCRIDLinkAsDeviceFromKeySourceWith(base::Background(), Source(&calls), private_.crid, config_);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_EQ(calls, 1);
  // The first knock is the anonymous one and the second is made with the device key.
  EXPECT_EQ(w_.Knocks() - knocks, 2u);

  // Another refusal returns at once without asking the source.
  ASSERT_TRUE(w_.resources->ForceCode(private_.crid, "52601"));
  knocks = w_.Knocks();
  base::Result<CRIDLink> busy =
      RequestCRIDLinkAsDeviceFromKeySourceWith(base::Background(), Source(&calls), private_.crid, config_);
  EXPECT_TRUE(base::Is(busy.error(), ErrCRIDLinkUnavailable));
  // Still the one call from the request before: a refusal other than "not found" gives no reason
  // to ask for the key.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w_.Knocks() - knocks, 1u);

  // An unknown CRID stays not found for the device too.
  std::string unknown = standin::MakeCRID(0x81, base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der());
  base::Result<CRIDLink> missing =
      RequestCRIDLinkAsDeviceFromKeySourceWith(base::Background(), Source(&calls), unknown, config_);
  EXPECT_TRUE(base::Is(missing.error(), ErrCRIDNotFound));
  // The source was asked again, because the anonymous answer was "not found", and the answer to
  // the device was the same.
  EXPECT_EQ(calls, 2);
}

// The key is fetched after the anonymous answer, so a bad key can stop the second knock but not
// the first.
TEST_F(CRIDLinkRequestTest, UnusableKeysSendNoSecondKnock) {
  struct Case {
    std::string name;
    DeviceKeySource source;
    std::string err;
  };
  // A failing source, a key one byte short, and a key of the right length with nothing but zeros.
  // The source's own error is passed on as it is, while the other two get the SDK's message.
  std::vector<Case> cases = {
      {"error", [](const base::Context&) -> base::Result<base::SecretBytes> { return std::unexpected(base::NewError("no tpm")); },
       "no tpm"},
      {"short", [](const base::Context&) -> base::Result<base::SecretBytes> { return base::SecretBytes(31); },
       "zarn: invalid device static private key: it must be 32 bytes"},
      {"zero", [](const base::Context&) -> base::Result<base::SecretBytes> { return base::SecretBytes(32); },
       "zarn: invalid device static private key: it holds only zero bytes"},
  };
  for (const Case& c : cases) {
    size_t knocks = w_.Knocks();
    base::Result<CRIDLink> r =
        RequestCRIDLinkAsDeviceFromKeySourceWith(base::Background(), c.source, private_.crid, config_);
    ASSERT_FALSE(r.has_value()) << c.name;
    const DeviceKeySourceError* e = base::As<DeviceKeySourceError>(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(e->Err.Message(), c.err) << c.name;
    // The anonymous answer is kept, so a caller still learns that the CRID was not found even
    // though the key was the problem.
    EXPECT_TRUE(base::Is(e->FirstAnswer, ErrCRIDNotFound)) << c.name;
    // The outer message leaves out the source's error, which is reached through Err.
    EXPECT_EQ(r.error().Message(),
              "zarn: the CRID link request with the device key was not sent because the device key source gave no "
              "usable key");
    EXPECT_EQ(w_.Knocks() - knocks, 1u) << c.name;
  }
  // A missing source is reported directly as an invalid key, without the "was not sent" message
  // used once a source has been asked.
  EXPECT_EQ(RequestCRIDLinkAsDeviceFromKeySourceWith(base::Background(), nullptr, private_.crid, config_)
                .error()
                .Message(),
            "zarn: invalid device static private key: no device key source was given");
}

// Covers a source that answers too late, one that watches its context, and one that throws.
TEST_F(CRIDLinkRequestTest, SourcePastTheDeadlineAndSourceThatThrows) {
  // The source captures copies of these channels because it is still running after the request
  // returns. A capacity of one lets either side send without the other waiting.
  base::Chan<int> release(1);
  base::Chan<int> returned(1);
  DeviceKeySource slow = [&, release, returned](const base::Context&) -> base::Result<base::SecretBytes> {
    (void)release.Recv();
    returned.Send(1);
    // The late key is a usable one, so its lateness is the only reason it is not used.
    return base::SecretBytes(base::RandomBytes(32).value());
  };
  // Two seconds leave time for the anonymous knock to be answered, so that the deadline falls
  // while the source is holding the key back.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 2);
  base::Result<CRIDLink> r = RequestCRIDLinkAsDeviceFromKeySourceWith(ctx, slow, private_.crid, config_);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(r.error().Message().starts_with(
      "zarn: the CRID link request with the device key was not sent because the context ended first"));
  // The source is released after the request has already returned, which proves that the request
  // did not wait for it.
  release.Send(1);
  ASSERT_TRUE(returned.RecvTimeout(base::kSecond * 5).has_value());  // the late key is dropped on its task

  // The source reads under the request's own context, which ends when the request stops waiting.
  base::Chan<bool> sawItsEnd(1);
  DeviceKeySource waiting = [sawItsEnd](const base::Context& c) -> base::Result<base::SecretBytes> {
    // Select returns the index of the channel that became ready, so 0 means the context ended. The
    // 20-second timer stops the source from hanging if that never happens, and false is then sent.
    sawItsEnd.Send(base::Select(c.Done(), base::After(base::kSecond * 20)) == 0);
    return std::unexpected(c.Err());
  };
  auto [bounded, stop] = base::WithTimeout(base::Background(), base::kSecond * 2);
  r = RequestCRIDLinkAsDeviceFromKeySourceWith(bounded, waiting, private_.crid, config_);
  stop();
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  // A source that reports nothing within five seconds counts as a failure too.
  EXPECT_TRUE(sawItsEnd.RecvTimeout(base::kSecond * 5).value_or(false));

  DeviceKeySource boom = [](const base::Context&) -> base::Result<base::SecretBytes> {
    throw std::runtime_error("source failed");
  };
  // The exception crosses from the source's task to the caller with its type intact and is not
  // turned into a DeviceKeySourceError.
  EXPECT_THROW((void)RequestCRIDLinkAsDeviceFromKeySourceWith(base::Background(), boom, private_.crid, config_),
               std::runtime_error);
}

TEST_F(CRIDLinkRequestTest, InputRefusedBeforeAnyKnock) {
  std::vector<uint8_t> der = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
  // A well-formed CRID of a version that links cannot be verified against. It is refused up front,
  // since no link sent in reply could be accepted.
  base::Result<CRIDLink> inactive = RequestCRIDLinkWith(base::Background(), standin::MakeCRID(0x02, der), config_);
  EXPECT_EQ(inactive.error().Message(),
            "zarn: invalid resource request: zarn: unsupported CRID version: a link cannot be verified against CRID "
            "version 0x02");
  EXPECT_TRUE(base::Is(RequestCRIDLinkWith(base::Background(), "not-a-crid", config_).error(),
                       ErrInvalidResourceRequest));
  Config expect = config_;
  // A configuration may pin one CRID. Asking for another is refused, even though the service would
  // have issued a link for it.
  expect.ExpectedCRID = private_.crid;
  EXPECT_TRUE(base::Is(RequestCRIDLinkWith(base::Background(), public_.crid, expect).error(), ErrResourceCRIDMismatch));
  expect.ExpectedCRID = public_.crid;
  EXPECT_TRUE(RequestCRIDLinkWith(base::Background(), public_.crid, expect).has_value());
  // The single knock belongs to the one accepted request, so the three refusals before it sent
  // nothing.
  EXPECT_EQ(w_.Knocks(), 1u);
}

TEST_F(CRIDLinkRequestTest, ContextEndingDuringTheRelayExchange) {
  standin::Fault f;
  f.method = "POST";
  f.path = standin::Relay::PathFor(*w_.cell);
  f.status = 200;
  // The stall is a hundred times longer than the 300 ms deadline below, so the context has to end
  // the exchange while the relay is still silent.
  f.stall = base::kSecond * 30;
  w_.server->Faults().Add(f);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 300);
  base::Result<CRIDLink> r = RequestCRIDLinkWith(ctx, public_.crid, config_);
  cancel();
  ASSERT_FALSE(r.has_value());
  // The deadline must stay recognisable in the error instead of being hidden behind a general
  // relay failure.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
}

TEST_F(CRIDLinkRequestTest, RelayFailureIsTheSDKRelayError) {
  standin::Fault f;
  f.method = "POST";
  f.path = standin::Relay::PathFor(*w_.cell);
  f.status = 502;
  w_.server->Faults().Add(f);
  base::Result<CRIDLink> r = RequestCRIDLinkWith(base::Background(), public_.crid, config_);
  ASSERT_FALSE(r.has_value());
  const RelayError* re = base::As<RelayError>(r.error());
  // An HTTP failure at the relay keeps its own type and status, so it cannot be mistaken for an
  // answer from the service about the CRID.
  ASSERT_NE(re, nullptr) << r.error().Message();
  EXPECT_EQ(re->Status, 502);
}

}  // namespace
}  // namespace sdk::zarn
