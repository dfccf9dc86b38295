/*
 * Checks the REST routine and the mapping of SDK errors against a doer that plays back scripted
 * answers. RestFixture puts that doer under a real transport, so a call goes through doREST, the
 * authorizer and the transport before it is recorded. The tests then compare the recorded requests
 * and their number with what the caller got back. The MapErrorTest cases need no client: they
 * build errors directly and look at the mapped chain.
 */
#include "apps/cli/api/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/cli/api/fake_doer_testing.h"
#include "apps/cli/api/retry.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using base::http::Request;
using testing::Answer;
using testing::FakeDoer;
using testing::Reply;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr base::Kind kBoom{"boom"};

// The doer is held both here and inside the transport, so a test can inspect requests after the
// call. The script needs an answer for each request the test expects, retries included.
struct RestFixture {
  explicit RestFixture(std::vector<Answer> script) : doer(std::make_shared<FakeDoer>(std::move(script))) {
    Config c;
    c.BaseURL = "https://api.test";
    c.HTTPClient = doer;
    // Waits between attempts do nothing, so tests that retry take no real time.
    c.Sleep = [](base::Duration) {};
    client.transport = newTransport(c);
    client.baseURL = "https://api.test";
    client.authorize = [](const base::Context&, Request* req) {
      req->Header.Set("Authorization", "Bearer secret-token");
      return base::Error();
    };
  }
  const Request& sent(size_t i = 0) const { return doer->requests.at(i); }
  const std::string& sentBody(size_t i = 0) const { return doer->bodies.at(i); }

  std::shared_ptr<FakeDoer> doer;
  restClient client;
};

TEST(RESTTest, BodiesAndHeaders) {
  RestFixture f({Reply(200, "{}"), Reply(200, "{}"), Reply(200, "{}"), Reply(200, "{}")});
  base::Context ctx;

  // An empty raw body is no body.
  ASSERT_TRUE(doREST(f.client, ctx, "POST", "/v1/zarns", restBody::Raw("")).has_value());
  EXPECT_EQ(f.sent(0).Body, nullptr);
  EXPECT_EQ(f.sent(0).ContentLength, 0);
  // Content-Type goes with the body, so a call without one carries only Accept and the credential
  // here.
  EXPECT_FALSE(f.sent(0).Header.Has("Content-Type"));
  EXPECT_EQ(f.sent(0).Header.Get("Accept"), "application/json");
  EXPECT_EQ(f.sent(0).Header.Get("Authorization"), "Bearer secret-token");
  EXPECT_EQ(f.sent(0).URL.String(), "https://api.test/v1/zarns");

  // A raw body is sent byte for byte.
  ASSERT_TRUE(doREST(f.client, ctx, "PUT", "/v1/me/access-rules", restBody::Raw("{ \"a\" :1 }\n")).has_value());
  EXPECT_EQ(f.sentBody(1), "{ \"a\" :1 }\n");
  // The 11 bytes include both inner spaces, the space before the colon and the final newline, so
  // nothing was reformatted.
  EXPECT_EQ(f.sent(1).ContentLength, 11);
  EXPECT_EQ(f.sent(1).Header.Get("Content-Type"), "application/json");

  // A value is encoded when the call is made; extra headers are appended under canonical names.
  base::http::Header extra;
  extra.Add("idempotency-key", "k-1");
  extra.Add("accept", "text/plain");
  ASSERT_TRUE(doRESTRequest(f.client, ctx, "PATCH", "/v1/resources/r1",
                            restBody::JSON([] { return base::Result<std::string>(R"({"name":"n"})"); }),
                            &extra, false)
                  .has_value());
  EXPECT_EQ(f.sentBody(2), R"({"name":"n"})");
  EXPECT_EQ(f.sent(2).Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(f.sent(2).Header.Get("Idempotency-Key"), "k-1");
  // The lowercase "accept" lands under the same name as the header set by the routine, and its
  // value is added as a second one.
  EXPECT_THAT(f.sent(2).Header.Values("Accept"), ElementsAre("application/json", "text/plain"));

  // Failures before anything is sent.
  auto encode = doREST(f.client, ctx, "POST", "/v1/zarns",
                       restBody::JSON([] { return base::Result<std::string>(std::unexpected(base::Error(kBoom))); }));
  ASSERT_FALSE(encode.has_value());
  EXPECT_EQ(encode.error().Message(), "encode Zarn API request: boom");
  // The prefix is wrapped round the encoder's error, so the cause can still be found in the chain.
  EXPECT_TRUE(base::Is(encode.error(), kBoom));
  // A space is not allowed in an HTTP method, so building the request fails.
  auto build = doREST(f.client, ctx, "BAD METHOD", "/v1/zarns");
  ASSERT_FALSE(build.has_value());
  EXPECT_TRUE(build.error().Message().starts_with("build Zarn API request: ")) << build.error().Message();
  // The count is still three: neither the failed encoding nor the failed build reached the doer.
  EXPECT_EQ(f.doer->requests.size(), 3u);
}

TEST(RESTTest, RetryFlagIsTheTransportsIntent) {
  // With retry false the 429 is returned after one request, as a reply and not as an error, since
  // judging the status is left to the caller.
  RestFixture once({Reply(429)});
  auto reply = doRESTRequest(once.client, {}, "GET", "/v1/me", {}, nullptr, false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(once.doer->requests.size(), 1u);
  // The intent travels in the request's context, where the transport and a registered doer can
  // both read it.
  EXPECT_EQ(retryIntent(once.sent().Context), false);

  // doREST permits retries, so both 429 answers are used up and the caller sees only the 200.
  RestFixture retried({Reply(429), Reply(429), Reply(200, R"({"data":{}})")});
  reply = doREST(retried.client, {}, "GET", "/v1/me");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"data":{}})");
  EXPECT_EQ(retried.doer->requests.size(), 3u);
}

// A registered device's doer: it sees the request (with its retry intent) and ends in the
// transport.
class recordingDoer final : public base::http::Doer {
 public:
  explicit recordingDoer(std::shared_ptr<transport> t) : t_(std::move(t)) {}
  base::Result<base::http::Response> Do(const Request& req) override {
    intents.push_back(retryIntent(req.Context));
    // The incoming request is const, so the device credential is set on a copy. The copy keeps the
    // context, and with it the retry intent.
    Request withDevice = req;
    withDevice.Header.Set("Authorization", "Bearer device");
    return t_->Do(withDevice);
  }
  std::vector<std::optional<bool>> intents;

 private:
  std::shared_ptr<transport> t_;
};

TEST(RESTTest, RequestAuthority) {
  // Only the first answer is used. The device call forbids retries, so its 503 comes straight
  // back, and the two calls after it fail before sending.
  RestFixture f({Reply(503), Reply(200)});
  auto registered = std::make_shared<recordingDoer>(f.client.transport);
  restClient viaDevice = f.client;
  viaDevice.authorize = nullptr;
  viaDevice.registeredDoer = registered;
  auto reply = doRESTRequest(viaDevice, {}, "DELETE", "/v1/resources/r1", {}, nullptr, false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  EXPECT_THAT(registered->intents, ElementsAre(std::optional<bool>(false)));
  EXPECT_EQ(f.sent().Header.Get("Authorization"), "Bearer device");

  // Neither a registered doer nor an authorizer is left, so the call is refused instead of being
  // sent without a credential.
  restClient none = f.client;
  none.authorize = nullptr;
  auto noAuthority = doREST(none, {}, "GET", "/v1/me");
  ASSERT_FALSE(noAuthority.has_value());
  EXPECT_TRUE(base::Is(noAuthority.error(), sdk::zarn::ErrInvalidClientConfig));
  EXPECT_EQ(noAuthority.error().Message(), "zarn: invalid client config: API client has no request authority");

  restClient failing = f.client;
  base::Error denied = base::NewError("no credential");
  failing.authorize = [denied](const base::Context&, Request*) { return denied; };
  auto authErr = doREST(failing, {}, "GET", "/v1/me");
  ASSERT_FALSE(authErr.has_value());
  // The authorizer's error is passed on as the same object, with no prefix added.
  EXPECT_TRUE(authErr.error().SameAs(denied));
  EXPECT_EQ(f.doer->requests.size(), 1u);
}

TEST(RESTTest, AnswerCaps) {
  const std::string exact(kRESTResponseCap, 'x');
  // The ordinary cap is 1048576 bytes, so this is 1048577, the smallest answer that must be
  // refused.
  const std::string over(kRESTResponseCap + 1, 'x');
  const std::string wantText = "zarn: invalid API response: response exceeds 1048576-byte cap";
  struct Case {
    const char* name;
    std::string path;
    Answer answer;
    bool ok;
  };
  // The cap holds for error answers too, as the 500 shows. A declared length of 2000000 is above
  // 1048576, so that answer is refused although its body is only "small". The same header passes
  // on the rule document, whose cap is higher.
  const Case cases[] = {
      {"exactly the cap", "/v1/me", Reply(200, exact), true},
      {"one byte more", "/v1/me", Reply(200, over), false},
      {"one byte more on an error answer", "/v1/me", Reply(500, over), false},
      {"rule document", "/v1/me/access-rules", Reply(200, over), true},
      {"rule document over its cap", "/v1/me/access-rules",
       Reply(200, std::string(kAccessRulesRESTResponseCap + 1, 'x')), false},
      {"honest declared length", "/v1/me", Reply(200, "small", {{"Content-Length", "2000000"}}), false},
      {"declared length on the rule document", "/v1/me/access-rules",
       Reply(200, "small", {{"Content-Length", "2000000"}}), true},
  };
  for (const Case& c : cases) {
    RestFixture f({c.answer});
    auto reply = doREST(f.client, {}, "GET", c.path);
    ASSERT_EQ(reply.has_value(), c.ok) << c.name;
    // The body must be closed whether the answer was accepted or refused.
    EXPECT_TRUE(*f.doer->bodiesClosed.at(0)) << c.name;
    if (c.ok) continue;
    EXPECT_TRUE(base::Is(reply.error(), sdk::zarn::ErrInvalidAPIResponse)) << c.name;
    // The message contains the cap in bytes, so this text fits only the ordinary paths.
    if (c.path == "/v1/me") {
      EXPECT_EQ(reply.error().Message(), wantText) << c.name;
    }
  }
}

TEST(RESTTest, ProblemFromReply) {
  RestFixture f({Reply(429,
                       R"({"error":{"code":"rate_limited","title":"Slow down","invalid_fields":{"q":"bad"}},"meta":{"request_id":"req-9"}})",
                       {{"Retry-After", "30"}})});
  auto reply = doREST(f.client, {}, "GET", "/v1/resources");
  ASSERT_TRUE(reply.has_value());
  base::Error err = problem(*reply);
  const Error* e = base::As<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 429);
  EXPECT_EQ(e->Code, "rate_limited");
  EXPECT_EQ(e->Title, "Slow down");
  // The wait comes from the Retry-After header, while the request id is read from meta in the
  // body.
  EXPECT_EQ(e->RetryAfter, 30u);
  EXPECT_EQ(e->RequestID, "req-9");
  EXPECT_THAT(e->InvalidFields, ElementsAre(Pair("q", "bad")));
  EXPECT_EQ(err.Message(), "the Zarn service reported a problem: Slow down (HTTP 429)");
  EXPECT_FALSE(e->ShareNotFound());
}

// Wraps the API error in another message, so the mapping has to search the chain instead of
// looking only at the outermost error.
base::Error sdkAnswerError(int64_t status, std::string title) {
  auto api = std::make_shared<sdk::zarn::APIError>();
  api->StatusCode = status;
  api->Code = "c";
  api->Type = "t";
  api->Title = std::move(title);
  api->Detail = "d";
  return base::Errorf("zarn: create share link: %w", base::Error(std::move(api)));
}

TEST(MapErrorTest, SDKAnswerErrorsBecomeServiceErrors) {
  // No error maps to no error, and one without an SDK answer in its chain comes back as the same
  // object.
  EXPECT_FALSE(mapError(base::Error()));
  base::Error plain = base::NewError("dial failed");
  EXPECT_TRUE(mapError(plain).SameAs(plain));

  base::Error sdkErr = sdkAnswerError(502, "Bad gateway");
  base::Error mapped = mapError(sdkErr);
  const Error* e = base::As<Error>(mapped);
  ASSERT_NE(e, nullptr);
  // The service error is the outermost error in the result, not one buried under the SDK's prefix.
  EXPECT_EQ(mapped.Value(), e);
  EXPECT_EQ(e->StatusCode, 502);
  EXPECT_EQ(e->Code, "c");
  EXPECT_EQ(e->Title, "Bad gateway");
  EXPECT_EQ(e->Detail, "d");
  // The SDK error built above supplies no retry time, request id or field errors, so these stay at
  // their empty values.
  EXPECT_EQ(e->RetryAfter, 0u);
  EXPECT_TRUE(e->RequestID.empty());
  EXPECT_TRUE(e->InvalidFields.empty());
  EXPECT_EQ(mapped.Message(), "the Zarn service reported a problem: Bad gateway (HTTP 502)");
  // The SDK's error stays in the chain: its sentinels are still found.
  EXPECT_TRUE(base::Is(mapped, sdk::zarn::ErrAPIRequestOutcomeUnknown));
  EXPECT_NE(base::As<sdk::zarn::APIError>(mapped), nullptr);
  EXPECT_FALSE(e->ShareNotFound());
}

TEST(MapErrorTest, ShareNotFound) {
  // EXPECT_NE does not stop the lambda, so the null check is repeated before e is used.
  auto flag = [](const base::Error& err) {
    const Error* e = base::As<Error>(err);
    EXPECT_NE(e, nullptr);
    return e != nullptr && e->ShareNotFound();
  };
  // The flag needs both a 404 and mapShareError: a 404 through mapError and a 403 through
  // mapShareError stay unflagged.
  EXPECT_TRUE(flag(mapShareError(sdkAnswerError(404, "Not found"))));
  EXPECT_FALSE(flag(mapError(sdkAnswerError(404, "Not found"))));
  EXPECT_FALSE(flag(mapShareError(sdkAnswerError(403, "Forbidden"))));

  // A service error handed in directly is flagged on a copy; the original stays as it was.
  base::Error original = base::MakeError<Error>(problemError(404, "", R"({"title":"Not found"})"));
  base::Error flagged = mapShareError(original);
  EXPECT_TRUE(flag(flagged));
  // Copying matters because errors are shared: setting the flag in place would change it for each
  // holder of the original.
  EXPECT_FALSE(flag(original));
  EXPECT_EQ(flagged.Message(), original.Message());
}

}  // namespace
}  // namespace cli::api
