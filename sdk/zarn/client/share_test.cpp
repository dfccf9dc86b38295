#include "sdk/zarn/client/share.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "sdk/zarn/client/connector_resources.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/standin_client_testing.h"
#include "standin/issuer.h"

namespace sdk::zarn {
namespace {

using ShareResourceTest = testing::StandinClientSuite;

// Follows one link from request to key check. The 90-second TTL must arrive as ttl_seconds 90 with
// no session_duration beside it, and come back as ExpiresInSeconds. A second resource supplies a
// well-formed key that belongs to another CRID, which separates a mismatch from a failed check.
TEST_F(ShareResourceTest, MintsALinkForTheCRIDAndItsKey) {
  standin::ResourceSpec spec;
  spec.publisher_name = "Ada";
  spec.publisher_verified = true;
  standin::Resource r = addResource(spec);
  ShareResourceOptions opts{base::kSecond * 90, {}};
  auto link = client().ShareResource(ctx_, r.crid, &opts);
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  EXPECT_EQ(last().target, "/v1/resources/" + r.crid + "/share");
  EXPECT_EQ(last().body, R"({"ttl_seconds":90})");
  EXPECT_EQ(link->CRID, r.crid);
  EXPECT_TRUE(base::HasPrefix(link->Link, srv_->BaseURL() + "#zv2t1."));
  EXPECT_EQ(link->ExpiresInSeconds, 90);
  EXPECT_FALSE(link->ExpiresAt.IsZero());
  ASSERT_TRUE(link->ResourceCreatedAt.has_value());
  EXPECT_EQ(link->Publisher.Name, "Ada");
  EXPECT_TRUE(link->Publisher.Verified);

  EXPECT_TRUE(link->VerifyCRID(r.public_key_der).ok());
  standin::Resource other = addResource();
  base::Error mismatch = link->VerifyCRID(other.public_key_der);
  EXPECT_TRUE(base::Is(mismatch, ErrResourceCRIDMismatch));
  EXPECT_EQ(mismatch.Message(), "zarn: resource CRID mismatch: crid " + r.crid);
}

// Passes no options argument, and checks a connector's resource the same way. Its public key is
// held as unpadded base64url text, so it has to be decoded to bytes before VerifyCRID can use it.
TEST_F(ShareResourceTest, TunnelResourcesAreSharedToo) {
  auto tunnel = client().EnsureConnectorResource(ctx_, "shared-app");
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error().Message();
  auto link = client().ShareResource(ctx_, tunnel->Resource.CRID);
  ASSERT_TRUE(link.has_value()) << link.error().Message();
  auto key = base::DecodeBase64(tunnel->Resource.ResourcePublicKey, base::Base64::kRawURL);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(link->VerifyCRID(*key).ok());
  EXPECT_FALSE(link->ResourceCreatedAt.has_value());
}

TEST_F(ShareResourceTest, RequestBodiesAndRefusalsBeforeTheRequest) {
  standin::Resource r = addResource();
  // An empty body marks a case that must be refused locally; a request without options is
  // therefore written "{}", not "".
  struct Case {
    std::string crid;
    std::optional<ShareResourceOptions> opts;
    std::string body;  // what is sent, or "" when refused before sending
    // Compared as a prefix, because the CRID case ends in the parser's own text, which is not
    // pinned here.
    std::string error;
  } cases[] = {
      {r.crid, std::nullopt, "{}", ""},
      {r.crid, ShareResourceOptions{}, "{}", ""},
      {r.crid, ShareResourceOptions{{}, base::kHour * 2}, R"({"session_duration":"2h"})", ""},
      {r.crid, ShareResourceOptions{{}, base::kMinute * 90}, R"({"session_duration":"90m"})", ""},
      {r.crid, ShareResourceOptions{base::kMinute, base::kSecond * 61},
       R"({"ttl_seconds":60,"session_duration":"61s"})", ""},
      {r.crid, ShareResourceOptions{-base::kSecond, {}}, "",
       "zarn: invalid resource request: ttl must not be negative"},
      {r.crid, ShareResourceOptions{base::kMillisecond * 1500, {}}, "",
       "zarn: invalid resource request: ttl duration must be whole seconds"},
      {r.crid, ShareResourceOptions{{}, base::kMillisecond * 500}, "",
       "zarn: invalid resource request: session duration: zarn: invalid portal request: duration "
       "must be at least 1s"},
      {"not-a-crid", std::nullopt, "",
       "zarn: invalid resource request: share requires a valid CRID: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + c.error);
    // Counted before the call so that a refused case can show that no request went out.
    const size_t before = seen().size();
    // nullopt becomes a null pointer, which keeps "no options" apart from the default options of
    // the second case.
    auto link = client().ShareResource(ctx_, c.crid, c.opts ? &*c.opts : nullptr);
    if (c.body.empty()) {
      ASSERT_FALSE(link.has_value());
      EXPECT_TRUE(base::HasPrefix(link.error().Message(), c.error)) << link.error().Message();
      EXPECT_TRUE(base::Is(link.error(), ErrInvalidResourceRequest));
      EXPECT_EQ(seen().size(), before);
      continue;
    }
    ASSERT_TRUE(link.has_value()) << link.error().Message();
    EXPECT_EQ(last().body, c.body);
  }
}

TEST_F(ShareResourceTest, ServiceRefusals) {
  standin::Resource r = addResource();
  // A CRID the store does not know, of a version nobody knows: well formed, so it is asked for.
  std::string unknown = standin::MakeCRID(0x7e, std::vector<uint8_t>(91, 7));
  auto missing = client().ShareResource(ctx_, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      base::HasPrefix(missing.error().Message(),
                      "zarn: resource not found, or you do not have access: zarn: API error 404"))
      << missing.error().Message();
  const APIError* api = base::As<APIError>(missing.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 404);

  // The "detail" text, "off", is what ends the expected message; the code does not appear in it.
  arm("POST", "/v1/resources/" + r.crid + "/share", 503,
      R"({"code":"links_disabled","detail":"off"})");
  auto disabled = client().ShareResource(ctx_, r.crid);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_TRUE(base::Is(disabled.error(), ErrTemporaryAccessLinksDisabled));
  EXPECT_NE(base::As<APIError>(disabled.error()), nullptr);
  EXPECT_EQ(disabled.error().Message(),
            "zarn: temporary access links are disabled: zarn: API error 503: off");
}

TEST_F(ShareResourceTest, AnswersAreCheckedAgainstTheRequest) {
  standin::Resource r = addResource();
  const std::string path = "/v1/resources/" + r.crid + "/share";
  std::string upper = r.crid;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // extra lands inside the "data" object straight after the zarn member, so it must start with a
  // comma.
  auto body = [&](std::string crid, std::string zarn, std::string extra = "") {
    return R"({"data":{"crid":")" + crid + R"(","zarn":")" + zarn + "\"" + extra + "}}";
  };
  struct Case {
    std::string body;
    std::string error;  // "" for success
    // Null for the success cases, which leave the loop body before it is dereferenced.
    const base::Kind* kind;
  } cases[] = {
      {body("", "https://x#a"), "zarn: invalid API response: zarn: no crid to verify against",
       &ErrNoCRIDToVerify},
      {body(upper, "https://x#a"),
       "zarn: invalid API response: zarn: resource CRID mismatch: share response CRID does not "
       "match the requested CRID",
       &ErrResourceCRIDMismatch},
      {body(r.crid, "   "), "zarn: invalid API response: missing zarn", &ErrInvalidAPIResponse},
      {body(r.crid, " https://x#a "), "", nullptr},
      {body(r.crid, "https://x#a",
            R"(,"resource_created_at":"0001-01-01T00:00:00Z","expires_at":null)"),
       "", nullptr},
      // Keys match whatever their case; the exact one wins.
      {R"({"DATA":{"Crid":")" + r.crid + R"(","zarn":"https://x#b","ZARN":"https://x#c"}})", "",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Armed again for each case, since a fault answers one request.
    arm("POST", path, 200, c.body);
    auto link = client().ShareResource(ctx_, r.crid);
    if (c.error.empty()) {
      ASSERT_TRUE(link.has_value()) << link.error().Message();
      // Holds for each success case: expires_at is either missing or null, and the creation time
      // either missing or the zero time, which shareLink() drops.
      EXPECT_TRUE(link->ExpiresAt.IsZero());
      EXPECT_FALSE(link->ResourceCreatedAt.has_value());
      continue;
    }
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().Message(), c.error);
    EXPECT_TRUE(base::Is(link.error(), *c.kind));
    // The CRID errors wrap two kinds, so they must match both their specific kind and this general
    // one.
    EXPECT_TRUE(base::Is(link.error(), ErrInvalidAPIResponse));
  }
  // The loop does not look at Link, so two answers are repeated here: one shows that spaces
  // survive, the other that "zarn" wins although "ZARN" comes later.
  arm("POST", path, 200, body(r.crid, " https://x#a "));
  EXPECT_EQ(client().ShareResource(ctx_, r.crid)->Link, " https://x#a ");
  arm("POST", path, 200,
      R"({"DATA":{"Crid":")" + r.crid + R"(","zarn":"https://x#b","ZARN":"https://x#c"}})");
  EXPECT_EQ(client().ShareResource(ctx_, r.crid)->Link, "https://x#b");
}

// The default link has an empty CRID and fails before the key is looked at. "zzzz" gets as far as
// crid::KeyMatches, which returns an error instead of false, so the result must not count as a
// mismatch.
TEST(ShareLinkVerify, MalformedOrMissingCRID) {
  ShareLink none;
  base::Error err = none.VerifyCRID(std::vector<uint8_t>(91, 1));
  EXPECT_TRUE(base::Is(err, ErrNoCRIDToVerify));
  EXPECT_EQ(err.Message(), "zarn: no crid to verify against: share link has no crid");
  ShareLink bad;
  bad.CRID = "zzzz";
  err = bad.VerifyCRID(std::vector<uint8_t>(91, 1));
  EXPECT_TRUE(base::HasPrefix(err.Message(), "zarn: verify crid: ")) << err.Message();
  EXPECT_FALSE(base::Is(err, ErrResourceCRIDMismatch));
}

}  // namespace
}  // namespace sdk::zarn
