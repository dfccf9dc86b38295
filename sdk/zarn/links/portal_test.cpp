#include "sdk/zarn/links/portal.h"

#include <gtest/gtest.h>

#include "base/net/io.h"
#include "sdk/relayknock/fingerprint.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/standin_world_testing.h"

namespace sdk::zarn {
namespace {

namespace nw = relayknock::nhpwire;

// A token of the form the service hands out: base64url, ".", base64url of 32 bytes.
constexpr std::string_view kToken = "dG9rZW4.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

using testworld::ReplyOf;

// The redirect is pasted into the JSON unescaped, so a quote or backslash in it would change or
// break the body. Session 7 and 300 seconds are the values the table below expects to read back.
std::string SuccessAck(std::string_view redirect) {
  return base::Sprintf(R"({"errCode":"0","sessId":7,"opnTime":300,"redirectUrl":"%s","aspToken":"%s"})", redirect,
                       kToken);
}

// The message is compared whole and the kind separately, because the right text alone would not
// show that callers can match the error with base::Is.
TEST(InterpretReplyTest, Table) {
  struct Case {
    std::string name;
    int type;
    std::string body;
    std::string wantErr;  // empty: a handle
    // Rows that name no kind are held to the malformed-reply kind. Null marks the plain denial,
    // which is looked up as a ServerDenyError instead.
    const base::Kind* kind = &ErrMalformedPlatformReply;
  };
  // A std::string copy, because the rows join the token to raw literals with +.
  const std::string tok(kToken);
  // The code decides which rules apply. "0", an empty code and a missing code are all read as
  // success, which then needs a nonzero session id and open time, an https resource and a
  // well-formed token. "403" is read as a denial, which must state an open time of 0 and carry
  // neither session id nor token; "0403" is refused for its leading zero.
  std::vector<Case> cases = {
      {"success", nw::TypeAck, SuccessAck("https://content.test/r/1"), ""},
      {"cookie challenge", nw::TypeCookie, "{}", "zarn: platform busy; retry later", &ErrPlatformBusy},
      {"other type", 5, "{}", "zarn: malformed platform reply: unexpected Zarn platform reply type 5"},
      {"not json", nw::TypeAck, "{", "zarn: malformed platform reply: invalid server ACK body"},
      {"repeated key", nw::TypeAck, R"({"errCode":"0","errCode":"0"})",
       "zarn: malformed platform reply: invalid server ACK body"},
      {"no session id", nw::TypeAck,
       R"({"errCode":"0","opnTime":300,"redirectUrl":"https://c.test/","aspToken":")" + tok + "\"}",
       "zarn: malformed platform reply: success ACK carried no NHP session id"},
      {"zero open time", nw::TypeAck,
       R"({"sessId":7,"opnTime":0,"redirectUrl":"https://c.test/","aspToken":")" + tok + "\"}",
       "zarn: malformed platform reply: success ACK carried an invalid open time"},
      {"no resource url", nw::TypeAck, R"({"errCode":"","sessId":7,"opnTime":300})",
       "zarn: malformed platform reply: success ACK carried no resource URL (errCode=\"\")"},
      {"plain http resource", nw::TypeAck, SuccessAck("http://content.test/r/1"),
       "zarn: malformed platform reply: success ACK carried an invalid resource URL"},
      {"bad token", nw::TypeAck, R"({"sessId":7,"opnTime":300,"redirectUrl":"https://c.test/","aspToken":"x y"})",
       "zarn: malformed platform reply: success ACK carried an invalid auth provider token"},
      {"deny", nw::TypeAck, R"({"errCode":"403","opnTime":0})", "zarn: platform denied access (errCode=\"403\")",
       nullptr},
      {"deny with session", nw::TypeAck, R"({"errCode":"403","sessId":1,"opnTime":0})",
       "zarn: malformed platform reply: deny ACK carried an NHP session id"},
      {"deny without open time", nw::TypeAck, R"({"errCode":"403"})",
       "zarn: malformed platform reply: deny ACK carried a missing or nonzero open time"},
      {"deny with token", nw::TypeAck, R"({"errCode":"403","opnTime":0,"aspToken":"a"})",
       "zarn: malformed platform reply: deny ACK carried an auth provider token"},
      {"deny code with leading zero", nw::TypeAck, R"({"errCode":"0403","opnTime":0})",
       "zarn: malformed platform reply: deny ACK carried a noncanonical error code"},
  };
  for (const Case& c : cases) {
    relayknock::Reply reply = ReplyOf(c.type, c.body);
    base::Result<ResourceHandle> h = interpretReply(&reply);
    if (c.wantErr.empty()) {
      // A fatal assertion, since the lines after it read through the handle.
      ASSERT_TRUE(h.has_value()) << c.name << ": " << h.error().Message();
      EXPECT_EQ(h->ResourceURL, "https://content.test/r/1");
      EXPECT_EQ(h->OpenSeconds, 300u);
      EXPECT_EQ(h->SessionID, 7u);
      // A handle holds no error, so the row must end before h.error() is read below.
      continue;
    }
    ASSERT_FALSE(h.has_value()) << c.name;
    EXPECT_EQ(h.error().Message(), c.wantErr) << c.name;
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(h.error(), *c.kind)) << c.name;
    } else {
      const ServerDenyError* deny = base::As<ServerDenyError>(h.error());
      // base::As gives null when the chain holds no such error, so this must stop the test before
      // the code is read.
      ASSERT_NE(deny, nullptr) << c.name;
      EXPECT_EQ(deny->ErrCode, "403");
    }
  }
  // A null reply must come back as an error and must not be dereferenced.
  base::Result<ResourceHandle> none = interpretReply(nullptr);
  EXPECT_EQ(none.error().Message(), "zarn: malformed platform reply: empty Zarn platform reply");
}

TEST(NormalizedHTTPSOriginTest, Table) {
  struct Case {
    std::string url;
    std::string host, port;  // empty host: refused
  };
  // Ports are compared in canonical form: ":0443" becomes "443", the same as no port at all, so
  // both name one origin. Ports 0 and 65536 sit just outside the accepted range, and a colon with
  // nothing after it is refused and not taken as 443. IPv6 hosts lose their brackets and are
  // lower-cased.
  std::vector<Case> cases = {
      {"https://Example.COM/path", "example.com", "443"},
      {"HTTPS://example.com:443", "example.com", "443"},
      {"https://example.com:0443", "example.com", "443"},
      {"https://example.com:8443?q=1#f", "example.com", "8443"},
      {"https://[::1]:8443/", "::1", "8443"},
      {"https://[2001:DB8::1]", "2001:db8::1", "443"},
      {"http://example.com", "", ""},
      {"https://user@example.com", "", ""},
      {"https://example.com:", "", ""},
      {"https://example.com:0", "", ""},
      {"https://example.com:65536", "", ""},
      {"https:opaque", "", ""},
      {"https:///path", "", ""},
  };
  for (const Case& c : cases) {
    base::Result<base::http::URL> u = base::http::Parse(c.url);
    // Refused rows must parse too; that shows the refusal comes from normalizedHTTPSOrigin and not
    // from the URL parser.
    ASSERT_TRUE(u.has_value()) << c.url;
    httpsOrigin o = normalizedHTTPSOrigin(&*u);
    EXPECT_EQ(o.ok, !c.host.empty()) << c.url;
    if (o.ok) {
      EXPECT_EQ(o.host, c.host) << c.url;
      EXPECT_EQ(o.port, c.port) << c.url;
    }
  }
  EXPECT_FALSE(normalizedHTTPSOrigin(nullptr).ok);
}

// Calls value() unchecked, so the URL passed in must be one that interpretReply accepts.
ResourceHandle Handle(std::string_view resourceURL) {
  relayknock::Reply reply = ReplyOf(nw::TypeAck, SuccessAck(resourceURL));
  return interpretReply(&reply).value();
}

TEST(AuthorizeContentRequestTest, OriginsAndCookieRewrite) {
  // The host is in upper case on purpose: requests to "content.test" match only because both sides
  // are normalised before they are compared.
  const ResourceHandle h = Handle("https://CONTENT.test/r/1");
  const std::string session = "zarn_vsession=" + std::string(kToken);
  struct Case {
    std::string url;
    std::vector<std::string> cookies;  // the request's Cookie lines
    std::string want;                  // the Cookie header after; empty: refused
  };
  // The session cookie goes last and replaces an old one: "a=1; zarn_vsession=old; b=2" becomes
  // "a=1; b=2" plus the new session. Two Cookie lines are merged into one, and a bare "c" becomes
  // "c=". In the fourth row "bad name" and the value x"y are dropped as invalid, "Zarn_vsession"
  // stays because cookie names are case-sensitive, and "sp ace" gains quotes for its space.
  std::vector<Case> cases = {
      {"https://content.test:443/r/1", {}, session},
      {"https://content.test/other?x=1", {"a=1; zarn_vsession=old; b=2"}, "a=1; b=2; " + session},
      {"https://content.test/", {"a=1", " b=\"q v\" ;c"}, "a=1; b=\"q v\"; c=; " + session},
      {"https://content.test/", {"bad name=1; d=x\"y; Zarn_vsession=kept; e=sp ace"},
       "Zarn_vsession=kept; e=\"sp ace\"; " + session},
      {"http://content.test/r/1", {"a=1"}, ""},
      {"https://content.test:8443/r/1", {"a=1"}, ""},
      {"https://other.test/r/1", {"a=1"}, ""},
  };
  for (const Case& c : cases) {
    base::http::Request req = base::http::NewRequest(base::Background(), "GET", c.url).value();
    // Add keeps each entry as its own header line; Set would leave only the last, and the merging
    // would go untested.
    for (const std::string& line : c.cookies) req.Header.Add("Cookie", line);
    base::Error err = h.AuthorizeContentRequest(&req);
    if (c.want.empty()) {
      EXPECT_EQ(err.Message(), "zarn: invalid content request: content request does not match the granted origin")
          << c.url;
      EXPECT_EQ(req.Header.Values("Cookie"), c.cookies) << c.url;  // untouched
      continue;
    }
    ASSERT_FALSE(err) << c.url << ": " << err.Message();
    // Comparing the full list of values also proves that a single Cookie line is left.
    EXPECT_EQ(req.Header.Values("Cookie"), std::vector<std::string>{c.want}) << c.url;
  }

  EXPECT_TRUE(base::Is(h.AuthorizeContentRequest(nullptr), ErrInvalidContentRequest));
  // Both the handle and the request are unusable here, and the message names the handle, so the
  // handle is checked first.
  EXPECT_EQ(ResourceHandle().AuthorizeContentRequest(nullptr).Message(),
            "zarn: invalid content request: invalid content access handle");
  ResourceHandle copy = h;  // copies share the token
  base::http::Request req = base::http::NewRequest(base::Background(), "GET", "https://content.test/").value();
  ASSERT_FALSE(copy.AuthorizeContentRequest(&req));
  EXPECT_EQ(req.Header.Get("Cookie"), session);
}

// The "zarn: " prefix is added once: "zarn: kept" stays as it is, "bad gateway" gains it, and an
// empty or blank message falls back to a general text.
TEST(RelayErrorTest, TextsAndNormalisation) {
  EXPECT_EQ(RelayError(502, "").Message(), "zarn: platform access error");
  EXPECT_EQ(RelayError(502, "  ").Message(), "zarn: platform access error");
  EXPECT_EQ(RelayError(502, "zarn: kept").Message(), "zarn: kept");
  EXPECT_EQ(RelayError(502, "bad gateway").Message(), "zarn: bad gateway");

  // The relay failure sits one level down inside a "knock: " error, so normalizeRelayError has to
  // search the chain and not just look at the outermost error.
  base::Error relayErr = base::Errorf("knock: %w", base::MakeError<relayknock::RelayError>(503, "unavailable"));
  base::Error view = normalizeRelayError(relayErr, ErrMalformedPlatformReply);
  const RelayError* re = base::As<RelayError>(view);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->Status, 503);
  EXPECT_EQ(re->Msg, "unavailable");
  EXPECT_TRUE(base::Is(view, relayErr));  // matching continues through the wrapped error
  // The view shows the text of the whole wrapped error, including "knock: ", and not just the
  // relay's own message.
  EXPECT_EQ(view.Message(), "zarn: knock: unavailable");

  base::Error malformed = base::Errorf("%w: short", relayknock::ErrMalformedReply);
  base::Error m = normalizeRelayError(malformed, ErrMalformedPlatformReply);
  // The malformed reply gains this package's kind without losing the relayknock one, so callers of
  // either can match it.
  EXPECT_TRUE(base::Is(m, ErrMalformedPlatformReply));
  EXPECT_TRUE(base::Is(m, relayknock::ErrMalformedReply));

  base::Error other = base::NewError("other");
  // Comparing Value() shows that the very same error object came back, not a rewrapped one with
  // equal text.
  EXPECT_EQ(normalizeRelayError(other, ErrMalformedPlatformReply).Value(), other.Value());
  EXPECT_FALSE(normalizeRelayError(base::Error(), ErrMalformedPlatformReply));
}

// ---- against the stand-in ----

class PortalEntryTest : public ::testing::Test {
 protected:
  // Returns the body, or a text describing the failure. The status is written only once a response
  // has arrived, so after a transport error it still holds the earlier value. A null handle sends
  // the request without the cookie.
  std::string Fetch(const ResourceHandle* h, const std::string& url, int* status) {
    base::http::Request req = base::http::NewRequest(base::Background(), "GET", url).value();
    if (h != nullptr) {
      EXPECT_FALSE(h->AuthorizeContentRequest(&req));
    }
    base::Result<base::http::Response> resp = w_.http->Do(req);
    if (!resp) return "error: " + resp.error().Message();
    *status = resp->StatusCode;
    return base::net::ReadAll(*resp->Body).value_or("read error");
  }

  // gtest builds a new fixture for each test, so counters, faults and recorded requests do not
  // carry over from one test to the next.
  testworld::World w_;
};

TEST_F(PortalEntryTest, ByRelayThenContentWithCookieOnly) {
  standin::Resource r = w_.AddResource(testworld::Spec("secret bytes"));
  base::Result<ResourceHandle> h = EnterPortalWith(base::Background(), w_.LinkTo(r), w_.RelayConfig());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->ResourceURL, w_.server->ContentURL() + "/r/" + r.id);
  EXPECT_EQ(h->OpenSeconds, standin::kPortalOpenSeconds);
  EXPECT_NE(h->SessionID, 0u);
  // Without NativeCleanup the handle carries no receipt; the second opening below turns it on.
  EXPECT_EQ(retirementOf(*h), nullptr);
  EXPECT_EQ(w_.udp->Received(), 0u);  // the relay carried the knock

  Config cleanup = w_.RelayConfig();
  cleanup.NativeCleanup = true;
  base::Result<ResourceHandle> withReceipt = EnterPortalWith(base::Background(), w_.LinkTo(r), cleanup);
  ASSERT_TRUE(withReceipt.has_value()) << withReceipt.error().Message();
  const portalRetirement* ret = retirementOf(*withReceipt);
  ASSERT_NE(ret, nullptr);
  EXPECT_EQ(ret->relay, w_.server->BaseURL());
  EXPECT_EQ(ret->client, cleanup.HTTPClient);
  // The knock went through the relay, so the receipt names the relay and its client and has
  // neither UDP endpoint nor options.
  EXPECT_FALSE(ret->endpoint.has_value());
  EXPECT_FALSE(ret->nativeOptions.has_value());

  int status = 0;
  EXPECT_EQ(Fetch(&*h, h->ResourceURL, &status), "secret bytes");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Fetch(nullptr, h->ResourceURL, &status), "");
  EXPECT_EQ(status, 401);

  // A redirect from the content origin to the API origin loses the cookie.
  standin::Fault f;
  // The fault makes the content path answer with a 302 that points at the other origin.
  f.method = "GET";
  f.path = "/r/" + r.id;
  f.status = 302;
  f.headers = {{"Location", w_.server->BaseURL() + "/v1/me"}};
  w_.server->Faults().Add(f);
  // With the default policy the client follows the 302, which produces the second request checked
  // below.
  w_.http->CheckRedirect = base::http::DefaultCheckRedirect;
  Fetch(&*h, h->ResourceURL, &status);
  std::vector<standin::SeenRequest> seen = w_.server->Seen();
  // Guards the two reads from the end of the list: the content request is last but one, the
  // redirected request is last.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 2].target, "/r/" + r.id);
  EXPECT_NE(seen[seen.size() - 2].Header("Cookie"), "");
  EXPECT_EQ(seen.back().target, "/v1/me");
  EXPECT_EQ(seen.back().Header("Cookie"), "");
}

TEST_F(PortalEntryTest, ByUDPWithNativeCleanup) {
  standin::Resource r = w_.AddResource();
  Config c = w_.CellConfig();
  c.NativeCleanup = true;
  w_.cell->SetChallengeKnocks(true);  // over UDP the re-knock answers the challenge
  base::Result<ResourceHandle> h = EnterPortalWith(base::Background(), w_.LinkTo(r), c);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // Shows that the catalog entry sent the knock over UDP and not through the relay.
  EXPECT_GT(w_.udp->Received(), 0u);
  const portalRetirement* ret = retirementOf(*h);
  ASSERT_NE(ret, nullptr);
  EXPECT_EQ(ret->receipt.CellID, testworld::kCellID);
  EXPECT_EQ(ret->receipt.SessionID, h->SessionID);
  EXPECT_EQ(ret->receipt.RunAttempt, 1u);
  // The validator returns an error, so false means that the run id is well formed.
  EXPECT_FALSE(ValidateCycleRunID(ret->receipt.RunID));
  EXPECT_GT(ret->receipt.SessionIssuedAtMillis, 0);
  EXPECT_EQ(ret->key.size(), 32u);
  ASSERT_TRUE(ret->endpoint.has_value());
  EXPECT_EQ(ret->endpoint->Host, testworld::kCellHost);
  ASSERT_TRUE(ret->nativeOptions.has_value());
  // Only the private key is left out of the copied options; the resolver checked next still points
  // to the configured object.
  EXPECT_TRUE(ret->nativeOptions->DeviceStaticPriv.empty());
  EXPECT_EQ(ret->nativeOptions->Resolver, &w_.resolver);
}

// The first three refusals need a knock to go out: a challenge, a relay failure and a denial. The
// remaining ones must happen before that, which the knock count at the end confirms.
TEST_F(PortalEntryTest, Refusals) {
  standin::Resource r = w_.AddResource();
  const std::string link = w_.LinkTo(r);
  const Config relay = w_.RelayConfig();

  // A cell that challenges: the relay never re-knocks.
  w_.cell->SetChallengeKnocks(true);
  base::Result<ResourceHandle> busy = EnterPortalWith(base::Background(), link, relay);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(base::Is(busy.error(), ErrPlatformBusy)) << busy.error().Message();
  // Must be switched off again, or the denial below would end as a busy platform instead.
  w_.cell->SetChallengeKnocks(false);

  standin::Fault f;
  f.method = "POST";
  // The fault matches only a POST to this cell's relay path, so the 503 answers the knock itself.
  f.path = standin::Relay::PathFor(*w_.cell);
  f.status = 503;
  f.body = "relay down";
  w_.server->Faults().Add(f);
  base::Result<ResourceHandle> down = EnterPortalWith(base::Background(), link, relay);
  ASSERT_FALSE(down.has_value());
  const RelayError* re = base::As<RelayError>(down.error());
  ASSERT_NE(re, nullptr) << down.error().Message();
  EXPECT_EQ(re->Status, 503);
  EXPECT_TRUE(down.error().Message().starts_with("zarn: ")) << down.error().Message();

  // A link the stand-in did not sign for this resource's key is denied by the cell.
  standin::Resource gone = w_.AddResource();
  std::string foreign;
  {
    // Only the resource key is foreign. Relay address and cell key are the real ones, so the link
    // passes the local checks and it is the cell that refuses it.
    standin::LinkRequest lr;
    lr.resource_public_key = base::EcdsaP256PrivateKey::Generate().value().PublicKey().Der();
    lr.relay_url = w_.server->BaseURL();
    lr.cell_public_key = w_.cell->StaticPub();
    lr.now = base::RealClock().Now();
    foreign = w_.issuer->NewLink(lr).value().Link("https://open.test/l");
  }
  base::Result<ResourceHandle> denied = EnterPortalWith(base::Background(), foreign, relay);
  ASSERT_FALSE(denied.has_value());
  const ServerDenyError* deny = base::As<ServerDenyError>(denied.error());
  ASSERT_NE(deny, nullptr) << denied.error().Message();
  EXPECT_EQ(deny->ErrCode, standin::kDenyCode);

  // Configuration and link checks come before any knock.
  size_t knocks = w_.Knocks();
  // Trust is kept so that the error is about the rest of the configuration that is absent.
  Config bare;
  bare.Trust = relay.Trust;
  EXPECT_EQ(EnterPortalWith(base::Background(), link, bare).error().Message(),
            "zarn: not configured: EnterPortal requires Zarn opener config");
  Config otherCatalog = relay;
  // The catalog holds one cell under a random key, so the link's cell is not found; the error must
  // carry that cell's key fingerprint to show which one was looked up.
  otherCatalog.Cells = std::make_shared<const CellCatalog>(
      NewCellCatalog({{base::EncodeBase64(base::RandomBytes(32).value()), "cell-b", "b.test", 443}}).value());
  base::Result<ResourceHandle> notListed = EnterPortalWith(base::Background(), link, otherCatalog);
  ASSERT_FALSE(notListed.has_value());
  EXPECT_TRUE(base::Is(notListed.error(), ErrLinkCellNoNativeEndpoint));
  EXPECT_NE(notListed.error().Message().find(relayknock::PubKeyFingerprint(w_.cell->StaticPub())),
            std::string::npos);
  Config strangers = relay;
  strangers.Relays = std::make_shared<const RelayAllowlist>(NewRelayAllowlist({"relay.other"}));
  EXPECT_TRUE(base::Is(EnterPortalWith(base::Background(), link, strangers).error(), ErrRelayURLRejected));
  Config expect = relay;
  // The expected id belongs to the second resource, while the link names the first.
  expect.ExpectedCRID = gone.crid;
  EXPECT_TRUE(base::Is(EnterPortalWith(base::Background(), link, expect).error(), ErrResourceCRIDMismatch));
  // An unchanged count proves that none of the four refusals above sent a knock.
  EXPECT_EQ(w_.Knocks(), knocks);
}

// A shared PortalSession sends the same secret each time its link is opened. The last check uses a
// new link to the same resource and is still refused, so the session is tied to the link and not
// to the resource.
TEST_F(PortalEntryTest, OneSessionServesOneLink) {
  standin::Resource r = w_.AddResource();
  Config c = w_.RelayConfig();
  c.Session = std::make_shared<PortalSession>();
  const std::string link = w_.LinkTo(r);
  ASSERT_TRUE(EnterPortalWith(base::Background(), link, c).has_value());
  ASSERT_TRUE(EnterPortalWith(base::Background(), link, c).has_value());
  std::vector<standin::NHPSeen> seen = w_.cell->Seen();
  ASSERT_EQ(seen.size(), 2u);
  // Finds the session secret in a knock body. The lookups are dereferenced unchecked, so the body
  // must contain both fields.
  auto secretOf = [](const std::string& body) {
    return std::string(base::json::Parse(body).value().Find("usrData")->Find("zarn_session_secret")->Text());
  };
  EXPECT_EQ(secretOf(seen[0].body), secretOf(seen[1].body));
  EXPECT_TRUE(base::Is(EnterPortalWith(base::Background(), w_.LinkTo(r), c).error(), ErrPortalSessionOtherLink));
}

}  // namespace
}  // namespace sdk::zarn
