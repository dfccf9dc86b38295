#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apps/cli/api/client.h"
#include "apps/cli/api/raw_request.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "standin/account.h"
#include "standin/managed_resources.h"
#include "standin/tunnel_resources.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidClientConfig;
using sdk::zarn::ErrInvalidResourceRequest;
using sdk::zarn::ErrRegisteredAgentResourceRequestDenied;

// Error texts are compared whole, so these prefixes must match the wording of the two error kinds;
// several tests also check the kind itself with base::Is.
constexpr std::string_view kDenied = "zarn: registered-agent resource request denied: ";
constexpr std::string_view kInvalid = "zarn: invalid resource request: ";

class RegisteredClientTest : public testing::StandinSuite {
 protected:
  // The base SetUp has to run first, because srv_ and doer_ are used right after it.
  void SetUp() override {
    StandinSuite::SetUp();
    // The trailing slash is deliberate input: requests must still reach targets such as
    // "/v1/api-keys" without a doubled slash, which the target check in
    // CallsGoThroughTheDeviceSignedDoer would show.
    config_.BaseURL = srv_->BaseURL() + "/";
    config_.HTTPClient = *doer_;
    // Waits that go through Sleep return at once, so no test spends real time on them.
    config_.Sleep = [](base::Duration) {};
    auto made = NewRegistered(base::Background(), config_, opener());
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    client_ = *made;
  }

  // Plays the device agent: applies the two options and opens a registered client that holds
  // the stand-in's device key.
  RegisteredAgentOpener opener() {
    // The lambda captures this, so the opener must not be used after the fixture is gone.
    return [this](const base::Context&, auto baseURL, auto httpClient) -> base::Result<sdk::zarn::Client> {
      // Counted before anything can fail, so opened_ is the number of times the opener was called,
      // not the number of clients it made.
      ++opened_;
      auto opts = sdk::zarn::applyClientOptions({baseURL, httpClient});
      if (!opts) return std::unexpected(opts.error());
      return sdk::zarn::newRegisteredAgentClient(sdk::zarn::BearerToken(srv_->DeviceKey()), opts->baseURL,
                                                 opts->httpClient);
    };
  }

  // Queues a prepared answer for a method and path. Call it before the request it is meant for;
  // the redirect test arms it again ahead of its second request.
  void arm(std::string method, std::string path, int status, std::string body,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    standin::Fault f = fault(std::move(method), std::move(path), status);
    f.body = std::move(body);
    f.headers = std::move(headers);
    srv_->Faults().Add(std::move(f));
  }

  Config config_;
  std::shared_ptr<Client> client_;
  int opened_ = 0;
};

// Pins the order inside NewRegistered: config checks first, then the opener, then the check of the
// client it returned. A bad config must therefore fail without touching the agent's state.
TEST_F(RegisteredClientTest, ConstructionChecksComeBeforeTheAgentIsOpened) {
  Config spaces = config_;
  // A key of nothing but white space counts as no key, so this open succeeds, while " k " below is
  // refused.
  spaces.APIKey = " \t ";
  EXPECT_TRUE(NewRegistered(base::Background(), spaces, opener()).has_value());
  // SetUp and the open just above have already run the opener, so the test compares with this
  // count and not with zero.
  const int before = opened_;

  Config keyed = config_;
  keyed.APIKey = " k ";
  Config noURL = config_;
  noURL.BaseURL.clear();
  struct Case {
    const Config* config;
    std::string want;
  };
  for (const Case& c : {Case{&keyed, "zarn: invalid client config: account API key is not valid for registered-client open"},
                        Case{&noURL, "zarn: invalid client config: base URL must not be empty"}}) {
    auto made = NewRegistered(base::Background(), *c.config, opener());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Message(), c.want);
  }
  EXPECT_EQ(opened_, before);

  // The opener's error and the doer's are returned unchanged.
  const base::Error openFailed = base::NewError("agent state not found");
  auto failing = [&](const base::Context&, auto, auto) -> base::Result<sdk::zarn::Client> {
    return std::unexpected(openFailed);
  };
  // Comparing Value() as well as relying on the failure shows that the opener's own error comes
  // back, not a new one wrapped around it.
  EXPECT_EQ(NewRegistered(base::Background(), config_, failing).error().Value(), openFailed.Value());
  // This opener succeeds but hands back an ordinary bearer-token client, so the refusal has to
  // come from a check made after opening.
  auto unregistered = [&](const base::Context&, auto, auto) { return sdk::zarn::NewClient(sdk::zarn::BearerToken("k")); };
  EXPECT_EQ(NewRegistered(base::Background(), config_, unregistered).error().Message(),
            "zarn: invalid client config: client is not a registered agent resource client");
  // Covers the whole test and SetUp too: neither a refused nor a successful open sends a request
  // here.
  EXPECT_TRUE(seen().empty());
}

TEST_F(RegisteredClientTest, CallsGoThroughTheDeviceSignedDoer) {
  auto me = client_->Me(base::Background());
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(me->OwnerID, standin::kAccountOwnerID);

  auto rules = client_->AccessRules()->Load(base::Background());
  ASSERT_TRUE(rules.has_value()) << rules.error().Message();

  // 18 characters plus 20 make 38, inside the 32 to 256 that the raw-request key check accepts.
  const std::string key = "connector-attempt-" + std::string(20, 'k');
  auto token = client_->MintConnectorEnrollmentToken(base::Background(), {"c-1", key});
  ASSERT_TRUE(token.has_value()) << token.error().Message();

  const auto requests = seen();
  // Three calls and three requests: opening added none and no call was sent twice. The indexes
  // below rely on this order.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + srv_->DeviceKey()) << r.target;
    EXPECT_FALSE(r.Header("User-Agent").empty());
  }
  EXPECT_EQ(requests[2].target, "/v1/api-keys");
  // The caller's key must go out unchanged, since a repeat of the attempt can be recognised only
  // by the same key.
  EXPECT_EQ(requests[2].Header("Idempotency-Key"), key);
}

// The agent-state store a completed registration left behind.
class OneRecordStore : public sdk::zarn::AgentStateStore {
 public:
  explicit OneRecordStore(sdk::zarn::AgentState s) : state(std::move(s)) {}
  // Hands out a copy of the same record on each load, so one store can be read repeatedly.
  base::Result<sdk::zarn::AgentState> LoadAgentState(const base::Context&) override { return state; }
  // Saving returns an error, so an open that tried to write the state and passed the error on
  // would fail the test.
  base::Error SaveAgentState(const base::Context&, const sdk::zarn::AgentState&) override {
    return base::NewError("opening must not save");
  }
  sdk::zarn::AgentState state;
};

// Uses the NewRegistered overload that takes a store in place of an opener, so the device key
// comes from the saved record and not from the test.
TEST(RegisteredStoreOpenTest, OpensOverTheAgentStateStore) {
  // A stand-in whose device bearer has the device-credential form the saved record must hold.
  standin::ServerOptions options;
  options.device_key = sdk::zarn::fixture::kDeviceKey;
  auto srv = standin::Server::Start(options);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  Config config;
  config.BaseURL = (*srv)->BaseURL();
  config.HTTPClient = sdk::zarn::newHTTPClient((*srv)->CAFile());
  config.Sleep = [](base::Duration) {};

  auto made = NewRegistered(base::Background(), config,
                            std::make_shared<OneRecordStore>(sdk::zarn::fixture::Completed()));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto me = (*made)->Me(base::Background());
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  const auto requests = (*srv)->Seen();
  ASSERT_FALSE(requests.empty());
  // Looks at the last request only, so the test does not depend on how many requests opening may
  // send first.
  EXPECT_EQ(requests.back().Header("Authorization"), "Bearer " + sdk::zarn::fixture::kDeviceKey);

  // Same config and server, but the saved registration is not finished. The open must fail as a
  // config error, which shows that the record's stage decides and not the settings.
  auto pending = NewRegistered(base::Background(), config,
                               std::make_shared<OneRecordStore>(sdk::zarn::fixture::PendingCompletion()));
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(base::Is(pending.error(), ErrInvalidClientConfig));
}

// The Location points at a route on the same server, so following it would show up as an extra
// entry in seen(). The typed call turns the 302 into an error, while the raw request returns it as
// a normal answer.
TEST_F(RegisteredClientTest, ARedirectIsAnAnswerNotFollowed) {
  arm("GET", "/v1/me", 302, "", {{"Location", srv_->BaseURL() + "/v1/echo"}});
  auto me = client_->Me(base::Background());
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(seen().size(), 1u);

  arm("GET", "/v1/me", 302, "", {{"Location", srv_->BaseURL() + "/v1/echo"}});
  auto raw = Request(base::Background(), *client_, "GET", "/v1/me", "", "");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  EXPECT_EQ(raw->Status, 302);
  // The record accumulates over the test: one request from the typed call and one from the raw
  // call.
  EXPECT_EQ(seen().size(), 2u);
}

// Checks method and target as plain text, with no client. Each refused row names one rule, so the
// table also fixes which message wins.
TEST(RequestTarget, Validation) {
  struct Case {
    std::string method, path, want;  // want: "" when accepted, else the text after the kind
  };
  const std::string route = "is not a registered-device route";
  const std::string canonical = "request path must be a canonical /v1/ path";
  const std::string queries = "queries are allowed only for GET /v1/resources and GET /v1/resources/{id}/zarns";
  const std::string ids = "request path identifiers must be letters, digits, hyphens or underscores";
  const std::string encoded = "request query must be URL-encoded";
  // A bare "?" already counts as a query: it is accepted on GET /v1/resources and refused on POST.
  // Percent escapes are fine in a query ("a%20b%22") but make a path non-canonical ("a%2Fb").
  // "x.y" sits on a known route, so it gets the identifier message and not the route message.
  const Case cases[] = {
      {"GET", "/v1/resources?limit=20", ""},
      {"GET", "/v1/resources?", ""},
      {"GET", "/v1/resources/r_1/zarns?cursor=a%20b%22", ""},
      {"POST", "/v1/resources/abc/share", ""},
      {"POST", "/v1/resources/abc/preview/uploads", ""},
      {"DELETE", "/v1/resources/abc/sessions/s-1", ""},
      {"get", "/v1/me", "request method must be GET, POST, PUT, PATCH, or DELETE"},
      {"HEAD", "/v1/me", "request method must be GET, POST, PUT, PATCH, or DELETE"},
      {"GET", "/v1/me/", canonical},
      {"GET", "/v1//me", canonical},
      {"GET", "/v1/./me", canonical},
      {"GET", "/v1/me#x", canonical},
      {"GET", "/v2/me", canonical},
      {"GET", "/v1/resources/a%2Fb", canonical},
      {"GET", "https://api.test/v1/me", canonical},
      {"GET", "//api.test/v1/me", canonical},
      {"GET", "/v1/resources/abc/share", "GET /v1/resources/abc/share " + route},
      {"POST", "/v1/resources/abc/preview/other", "POST /v1/resources/abc/preview/other " + route},
      {"GET", "/v1/echo", "GET /v1/echo " + route},
      {"PATCH", "/v1/resources/abc/zarns/x.y", ids},
      {"PATCH", "/v1/resources/a.b/zarns/x", ids},
      {"POST", "/v1/resources?x=1", queries},
      {"POST", "/v1/resources?", queries},
      {"GET", "/v1/resources/r1?x=1", queries},
      {"GET", "/v1/resources?name=a b", encoded},
      {"GET", "/v1/resources?name=\"a\"", encoded},
  };
  for (const Case& c : cases) {
    base::Error err = ValidateRequestTarget(c.method, c.path);
    // An error that tests false means success, so accepted rows check the truth value and refused
    // rows check both text and kind.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.method << " " << c.path << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), std::string(kDenied) + c.want) << c.method << " " << c.path;
      EXPECT_TRUE(base::Is(err, ErrRegisteredAgentResourceRequestDenied));
    }
  }
}

// Probes both edges of the length range, 32 and 256, and one step outside each. An empty key is
// accepted because it means that no key is sent.
TEST(RequestIdempotencyKey, Validation) {
  EXPECT_FALSE(ValidateRequestIdempotencyKey(""));
  EXPECT_FALSE(ValidateRequestIdempotencyKey(std::string(32, 'a')));
  EXPECT_FALSE(ValidateRequestIdempotencyKey(std::string(256, '-')));
  // The last key is 31 letters plus a dot, 32 characters in all, so its length is fine and only
  // the dot can cause the refusal.
  for (const std::string& key : {std::string(31, 'a'), std::string(257, 'a'), std::string(31, 'a') + "."}) {
    base::Error err = ValidateRequestIdempotencyKey(key);
    EXPECT_EQ(err.Message(),
              std::string(kInvalid) + "idempotency key must be 32-256 letters, digits, hyphens or underscores");
    EXPECT_TRUE(base::Is(err, ErrInvalidResourceRequest));
  }
}

// Each row breaks one rule of a raw request and must be refused before anything leaves the client.
// The final seen() check covers the whole table and the account client.
TEST_F(RegisteredClientTest, RequestRefusalsSendNothing) {
  const std::string key(32, 'k');
  struct Case {
    std::string method, path, body, key, want;
  };
  // The oversized body is valid JSON: 1048576 letters plus two quotes is 1048578 bytes, two over 1
  // MiB, so only the size can refuse it. The 32-character key is well formed too and fails just
  // because GET is no mutation. "null" still counts as a body on GET.
  const Case cases[] = {
      {"GET", "/v1/echo", "", "", std::string(kDenied) + "GET /v1/echo is not a registered-device route"},
      {"GET", "/v1/me", "", std::string(31, 'k'),
       std::string(kInvalid) + "idempotency key must be 32-256 letters, digits, hyphens or underscores"},
      {"GET", "/v1/me", "", key, std::string(kInvalid) + "idempotency keys apply only to mutations"},
      {"POST", "/v1/resources", "{", "", std::string(kInvalid) + "request body must be JSON of at most 1 MiB"},
      {"POST", "/v1/resources", "\"" + std::string(1 << 20, 'a') + "\"", "",
       std::string(kInvalid) + "request body must be JSON of at most 1 MiB"},
      {"DELETE", "/v1/resources/r1", "{}", "", std::string(kInvalid) + "GET and DELETE requests must not include a body"},
      {"GET", "/v1/me", "null", "", std::string(kInvalid) + "GET and DELETE requests must not include a body"},
  };
  for (const Case& c : cases) {
    auto resp = Request(base::Background(), *client_, c.method, c.path, c.body, c.key);
    ASSERT_FALSE(resp.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(resp.error().Message(), c.want);
  }

  // Only a registered client may send raw requests.
  Config account = config_;
  account.APIKey = srv_->APIKey();
  auto accountClient = New(account);
  ASSERT_TRUE(accountClient.has_value());
  auto refused = Request(base::Background(), **accountClient, "GET", "/v1/me", "", "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "zarn: invalid client config: request requires a registered device");
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidClientConfig));
  EXPECT_TRUE(seen().empty());
}

// A raw request reports whatever the server answered, including 404 and 502, as a value. An error
// result is left for requests that were refused or got no answer.
TEST_F(RegisteredClientTest, RequestSendsAsGivenAndHandsBackAnyAnswer) {
  auto me = Request(base::Background(), *client_, "GET", "/v1/me", "", "");
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(me->Status, 200);
  // The body keeps the "data" envelope that typed calls unpack.
  EXPECT_TRUE(me->Body.starts_with(R"({"data":{"owner_id":"own_standin")")) << me->Body;
  // Header names are looked up in lower case here, although the armed answers below spell them
  // "Content-Type" and "Retry-After".
  EXPECT_EQ(me->Headers.at("content-type"), "application/json");
  EXPECT_TRUE(me->Headers.contains("x-request-id"));
  EXPECT_FALSE(me->Headers.contains("retry-after"));

  const std::string key = std::string(40, 'i');
  arm("POST", "/v1/resources", 204, "");
  auto empty = Request(base::Background(), *client_, "POST", "/v1/resources", "", key);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(empty->Status, 204);
  // An empty answer becomes the JSON text null, so Body can be parsed as JSON even for a 204.
  EXPECT_EQ(empty->Body, "null");

  arm("POST", "/v1/resources", 502, "<html>bad & \xff gateway</html>",
      {{"Content-Type", "text/html"}, {"Retry-After", "7"}});
  auto html = Request(base::Background(), *client_, "POST", "/v1/resources", "null", "");
  ASSERT_TRUE(html.has_value()) << html.error().Message();
  EXPECT_EQ(html->Status, 502);
  // A body that is not JSON comes back as a JSON string. The lone byte 0xFF is not valid UTF-8 and
  // is replaced by U+FFFD, the bytes EF BF BD; the angle brackets and the ampersand stay
  // unescaped.
  EXPECT_EQ(html->Body, "\"<html>bad & \xEF\xBF\xBD gateway</html>\"");
  EXPECT_EQ(html->Headers.at("retry-after"), "7");

  // The stand-in knows no such resource: its problem answer comes back as it is.
  auto listed = Request(base::Background(), *client_, "GET", "/v1/resources/res_missing/zarns?limit=20", "", "");
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_EQ(listed->Status, 404);
  EXPECT_TRUE(listed->Body.starts_with("{")) << listed->Body;

  const auto requests = seen();
  // Four calls, four requests: the 502 with its Retry-After was not sent again.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].Header("Idempotency-Key"), key);
  // An empty body sends no Content-Type, whereas the text "null" in the next request is a real
  // body and carries one.
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].Header("Content-Type"), "");
  EXPECT_EQ(requests[2].body, "null");
  EXPECT_EQ(requests[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].Header("Idempotency-Key"), "");
  EXPECT_EQ(requests[3].target, "/v1/resources/res_missing/zarns?limit=20");
  for (const auto& r : requests) EXPECT_EQ(r.Header("Authorization"), "Bearer " + srv_->DeviceKey());
}

TEST_F(RegisteredClientTest, ResourceAndSharingCallsGoThroughTheDevice) {
  auto id = standin::AddTunnelResource(srv_->backend(), "registered-sharing");
  ASSERT_TRUE(id.has_value());
  auto summary = client_->Resource(base::Background(), id->crid);
  ASSERT_TRUE(summary.has_value()) << summary.error().Message();
  EXPECT_EQ(summary->ResourceID, id->resource_id);
  auto on = client_->SetSharing(base::Background(), id->crid, "on");
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  // The new resource has not been shared before, so switching it on yields epoch 1.
  EXPECT_EQ(on->ServingEpoch, 1u);
  auto page = client_->List(base::Background(), ListOptions{.Limit = 1});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  auto preview = client_->Preview(base::Background(), id->crid);
  ASSERT_TRUE(preview.has_value()) << preview.error().Message();
  for (const auto& r : seen()) EXPECT_EQ(r.Header("Authorization"), "Bearer " + srv_->DeviceKey()) << r.target;
}

}  // namespace
}  // namespace cli::api
