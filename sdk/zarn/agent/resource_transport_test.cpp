#include "sdk/zarn/agent/resource_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/url.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"
#include "standin/server.h"

namespace sdk::zarn {
namespace {

// EXPECT is used because a fatal gtest assertion needs a void function. A bad URL therefore fails
// the test but still yields an empty URL, and the run goes on.
base::http::URL mustParse(std::string_view raw) {
  auto u = base::http::Parse(raw);
  EXPECT_TRUE(u.has_value()) << raw;
  return u.value_or(base::http::URL{});
}

// Fills the fields directly, so a method such as "get" goes into the request exactly as written
// and the caller can still set Host.
base::http::Request request(std::string method, std::string_view url) {
  base::http::Request req;
  req.Method = std::move(method);
  req.URL = mustParse(url);
  return req;
}

TEST(RegisteredAgentResourceRoute, AllowList) {
  struct Case {
    std::string_view method, route;
    bool allowed;
  };
  // Near misses sit next to accepted rows to show where a rule ends. Six digits pass as an
  // access-request id and five do not; the grouped form passes with mn23 but fails with mn28 or in
  // capitals. Allowed passkeys take the grouped form only, while approve takes the digits only, so
  // the id forms cannot be swapped between routes.
  const Case cases[] = {
      {"GET", "/v1/me", true},
      {"POST", "/v1/me", false},
      {"get", "/v1/me", false},
      {"PUT", "/v1/me/access-rules", true},
      {"DELETE", "/v1/payments/account", true},
      {"POST", "/v1/api-keys", true},
      {"GET", "/v1/resources/r_1", true},
      {"PUT", "/v1/resources/r_1", false},
      {"GET", "/v1/resources/", false},
      {"GET", "/v1/resources/r1/", false},
      {"GET", "/v1/resources//zarns", false},
      {"GET", "/v1/resources/a.b", false},
      {"POST", "/v1/resources/r1/share", true},
      {"GET", "/v1/resources/r1/share", false},
      {"POST", "/v1/resources/r1/preview/uploads", true},
      {"POST", "/v1/resources/r1/preview/other", false},
      {"POST", "/v1/resources/r1/sharing/restart", true},
      {"DELETE", "/v1/resources/r1/zarns/p-1", true},
      {"DELETE", "/v1/resources/r1/zarns/p.1", false},
      {"DELETE", "/v1/resources/r1/sessions/s1", true},
      {"DELETE", "/v1/resources/r1/access-requests/123456", true},
      {"DELETE", "/v1/resources/r1/access-requests/12345", false},
      {"DELETE", "/v1/resources/r1/access-requests/abcd-efgh-ijkl-mn23", true},
      {"DELETE", "/v1/resources/r1/access-requests/ABCD-efgh-ijkl-mn23", false},
      {"DELETE", "/v1/resources/r1/access-requests/abcd-efgh-ijkl-mn28", false},
      {"DELETE", "/v1/resources/r1/allowed-passkeys/abcd-efgh-ijkl-mn23", true},
      {"DELETE", "/v1/resources/r1/allowed-passkeys/123456", false},
      {"POST", "/v1/resources/r1/access-requests/123456/approve", true},
      {"POST", "/v1/resources/r1/access-requests/abcd-efgh-ijkl-mn23/approve", false},
      {"GET", "/v1/resources/r1/zarns/p1/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registeredAgentResourceRouteAllowed(c.method, c.route), c.allowed) << c.method << " " << c.route;
  }
}

TEST(RegisteredAgentResourceRequest, Validation) {
  const base::http::URL root = mustParse("https://api.test");
  // The trailing slash matters: /api/v1/me must pass under this base while /apiv1/me must not, so
  // the prefix has to end at a segment boundary.
  const base::http::URL api = mustParse("https://api.test/api/");
  struct Case {
    const base::http::URL* base;
    std::string method;
    std::string url;
    std::string host;  // the request's Host field
    std::string want;  // "" when accepted
  };
  // Some rows fix the order of the checks. The row with both a foreign host and %2F expects the
  // encoding message, so that check comes before the origin check. A bare "?" counts as a query,
  // and host case is ignored, as API.test shows.
  const Case cases[] = {
      {&root, "GET", "https://api.test/v1/resources?limit=2", "", ""},
      {&root, "GET", "https://API.test/v1/resources/r1/zarns?cursor=x", "api.test", ""},
      {&root, "GET", "https://api.test/v1/me?x=1", "", "query is not allowed on GET /v1/me"},
      {&root, "POST", "https://api.test/v1/zarns?", "", "query is not allowed on POST /v1/zarns"},
      {&root, "POST", "https://api.test/v1/resources?x=1", "", "query is not allowed on POST /v1/resources"},
      {&root, "GET", "https://u:p@api.test/v1/me", "", "request URL has unsupported authority or encoding"},
      {&root, "GET", "https://api.test/v1/me#f", "", "request URL has unsupported authority or encoding"},
      {&root, "GET", "https://api.test/v1/resources/a%2Fb", "", "request URL has unsupported authority or encoding"},
      {&root, "GET", "https://other.test/v1/resources/a%2Fb", "", "request URL has unsupported authority or encoding"},
      {&root, "GET", "https://api.test/v1/me", "evil.test", "request URL has unsupported authority or encoding"},
      {&root, "GET", "http://api.test/v1/me", "", "request origin does not match the registered client"},
      {&root, "GET", "https://api.test:444/v1/me", "", "request origin does not match the registered client"},
      {&api, "GET", "https://api.test/api/v1/me", "", ""},
      {&api, "GET", "https://api.test/apiv1/me", "", "request path is outside the registered client base path"},
      {&api, "GET", "https://api.test/v1/me", "", "request path is outside the registered client base path"},
      {&root, "get", "https://api.test/v1/me", "", "get /v1/me"},
      {&root, "GET", "https://api.test/v1/resources/r1/", "", "GET /v1/resources/r1/"},
      {&root, "GET", "https://api.test/v1/echo", "", "GET /v1/echo"},
  };
  for (const Case& c : cases) {
    base::http::Request req = request(c.method, c.url);
    req.Host = c.host;
    base::Error err = validateRegisteredAgentResourceRequest(*c.base, req);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.method << " " << c.url << ": " << err.Message();
    } else {
      // The whole text is compared, so each row proves which rule refused the request and not
      // merely that one did.
      EXPECT_EQ(err.Message(), "zarn: registered-agent resource request denied: " + c.want) << c.method << " " << c.url;
      EXPECT_TRUE(base::Is(err, ErrRegisteredAgentResourceRequestDenied));
    }
  }
}

// A client built by NewClient has a bearer token and a base URL too, yet must be turned down: the
// transport depends on how the client was opened, not on its settings.
TEST(RegisteredAgentResourceDoer, OnlyARegisteredClientHasOne) {
  auto plain = NewClient(BearerToken("k"), {WithBaseURL("https://api.test")});
  ASSERT_TRUE(plain.has_value());
  auto doer = plain->RegisteredAgentResourceHTTPDoer();
  ASSERT_FALSE(doer.has_value());
  EXPECT_EQ(doer.error().Message(), "zarn: invalid client config: client is not a registered agent resource client");
}

// Members are destroyed in reverse order, so doer_ goes before the server it talks to.
class RegisteredAgentResourceStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = standin::Server::Start({});
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use srv_ and doer_
    // without checking them for null.
    ASSERT_TRUE(srv.has_value()) << srv.error().Message();
    srv_ = std::move(*srv);
    // This client is local to SetUp. The doer keeps a Client of its own, so it still works once
    // this one is gone.
    Client c = newRegisteredAgentClient(BearerToken(srv_->DeviceKey()), srv_->BaseURL(), newHTTPClient(srv_->CAFile()));
    auto doer = c.RegisteredAgentResourceHTTPDoer();
    ASSERT_TRUE(doer.has_value()) << doer.error().Message();
    doer_ = *doer;
  }

  std::unique_ptr<standin::Server> srv_;
  std::shared_ptr<HTTPDoer> doer_;
};

TEST_F(RegisteredAgentResourceStandin, SignsWithTheDeviceKeyAndLeavesTheCallerRequestAlone) {
  auto req = base::http::NewRequest(base::Background(), "GET", srv_->BaseURL() + "/v1/me");
  ASSERT_TRUE(req.has_value());
  // A competing credential is planted so that the test can tell replacing it on the wire from
  // changing it in the caller's request.
  req->Header.Set("Authorization", "Bearer caller-secret");
  auto resp = doer_->Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(req->Header.Get("Authorization"), "Bearer caller-secret");
  auto seen = srv_->Seen();
  // Fatal on purpose, since seen[0] below would be out of range on an empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer " + srv_->DeviceKey());
}

TEST_F(RegisteredAgentResourceStandin, ReturnsARedirectWithoutFollowingIt) {
  standin::Fault f;
  f.method = "GET";
  f.path = "/v1/me";
  f.status = 302;
  // The target is on the same origin and is itself a route the allow-list accepts for GET, so a
  // refusal of the target cannot explain why it is not fetched.
  f.headers = {{"Location", srv_->BaseURL() + "/v1/resources"}};
  srv_->Faults().Add(f);
  auto req = base::http::NewRequest(base::Background(), "GET", srv_->BaseURL() + "/v1/me");
  ASSERT_TRUE(req.has_value());
  auto resp = doer_->Do(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(srv_->Seen().size(), 1u);
}

TEST_F(RegisteredAgentResourceStandin, RefusalsAndEndedContextsSendNothing) {
  // The origin and the URL form are valid here, leaving the route list as the sole reason for
  // refusal.
  auto req = base::http::NewRequest(base::Background(), "GET", srv_->BaseURL() + "/v1/echo");
  ASSERT_TRUE(req.has_value());
  req->Header.Set("Authorization", "Bearer caller-secret");
  auto resp = doer_->Do(*req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "zarn: registered-agent resource request denied: GET /v1/echo");
  EXPECT_EQ(req->Header.Get("Authorization"), "Bearer caller-secret");

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // This route is allowed, so the cancelled context is what stops the request.
  auto ended = base::http::NewRequest(ctx, "GET", srv_->BaseURL() + "/v1/me");
  ASSERT_TRUE(ended.has_value());
  auto sent = doer_->Do(*ended);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(base::Is(sent.error(), base::ErrCanceled));
  // Checked once at the end, this covers both the refused request and the cancelled one.
  EXPECT_TRUE(srv_->Seen().empty());
}

}  // namespace
}  // namespace sdk::zarn
