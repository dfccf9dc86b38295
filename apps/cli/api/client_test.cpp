// The account client against the stand-in: identity, account linking, owners and enrolment keys.
#include "apps/cli/api/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/cli/api/service_error.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/auth/auth.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/errors.h"
#include "standin/account.h"
#include "standin/managed_resources.h"
#include "standin/resources.h"
#include "standin/server.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Exactly the shortest length an idempotency key may have. A case that swaps one character for a
// space keeps the length at 32, so it tests the character rule and not the length rule.
const std::string kKey32(32, 'k');

class AccountClientTest : public testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    // The two extra slashes must be dropped when paths are joined: the Me test expects the target
    // to be exactly /v1/me.
    config_.BaseURL = srv_->BaseURL() + "//";
    config_.APIKey = srv_->APIKey();
    config_.OwnerID = std::string(standin::kAccountOwnerID);
    config_.Version = "4.8.0";
    config_.HTTPClient = *doer_;
    // Recording the wait instead of sleeping lets a retried call finish at once and lets a test
    // count how often the client backed off.
    config_.Sleep = [this](base::Duration d) { sleeps_.push_back(d); };
    auto c = New(config_);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
  }

  // Answers the next n requests to method and path with status and a JSON body.
  static void arm(std::string method, std::string path, int status, std::string body, int n = 1) {
    standin::Fault f = fault(std::move(method), std::move(path), status, n);
    f.body = std::move(body);
    f.headers = {{"Content-Type", "application/json"}};
    srv_->Faults().Add(std::move(f));
  }

  // Tests copy this and change one member to build a faulty configuration; AccountOwners takes it
  // directly because it is called without a client.
  Config config_;
  std::vector<base::Duration> sleeps_;
  std::shared_ptr<AccountClient> client_;
};

TEST_F(AccountClientTest, NewChecksTheConfiguration) {
  Config empty;
  auto none = New(empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "zarn: invalid client config: base URL must not be empty");

  // The SDK's own option check refuses plain HTTP to another host.
  Config plain = config_;
  plain.BaseURL = "http://api.example.com";
  auto refused = New(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), sdk::zarn::ErrInvalidClientConfig));
  EXPECT_NE(refused.error().Message().find("base URL"), std::string::npos) << refused.error().Message();
  EXPECT_TRUE(seen().empty());
}

TEST_F(AccountClientTest, Me) {
  auto me = client_->Me({});
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  EXPECT_EQ(me->OwnerID, standin::kAccountOwnerID);
  EXPECT_EQ(me->AccountID, standin::kAccountID);
  EXPECT_EQ(me->AccountEmail, standin::kAccountEmail);
  EXPECT_EQ(me->AuthType, "api_key");
  ASSERT_TRUE(me->Key.has_value());
  EXPECT_EQ(me->Key->KeyID, standin::kAccountKeyID);
  EXPECT_EQ(me->Key->Scopes, (std::vector<std::string>{"account", "enrollment"}));
  EXPECT_FALSE(me->Key->ExpiresAt.has_value());

  const auto got = seen();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/me");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer " + srv_->APIKey());
  EXPECT_EQ(got[0].Header("X-ZARN-Owner"), standin::kAccountOwnerID);

  // want is a prefix of the message. The rows that end in a colon and a space leave out the JSON
  // decoder's own detail; the others give the full text. An owner_id of two spaces counts as
  // missing, just as an answer without data does.
  const struct {
    std::string name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"blank owner", 200, R"({"data":{"owner_id":"  ","account_id":"a"}})",
       "zarn: invalid API response: identity response missing owner_id"},
      {"no data", 200, R"({})", "zarn: invalid API response: identity response missing owner_id"},
      {"owner of the wrong type", 200, R"({"data":{"owner_id":7}})", "zarn: invalid API response: decode identity response: "},
      {"not JSON", 200, "<html>", "zarn: invalid API response: decode identity response: "},
      {"refused", 401, R"({"error":{"code":"unauthorized","title":"Unauthorized"}})",
       "the Zarn service reported a problem: Unauthorized (HTTP 401)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arm("GET", "/v1/me", c.status, c.body);
    auto bad = client_->Me({});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().Message().starts_with(c.want)) << bad.error().Message();
    // The rows with status 200 have bad content and must match the invalid-response sentinel; the
    // 401 row is a refusal by the service and must not.
    EXPECT_EQ(base::Is(bad.error(), ErrInvalidAPIResponse), c.status == 200);
  }

  arm("GET", "/v1/me", 200, R"({"data":{"owner_id":"o","api_key":{"kind":"account","expires_at":"2027-01-02T03:04:05Z"}}})");
  me = client_->Me({});
  ASSERT_TRUE(me.has_value()) << me.error().Message();
  ASSERT_TRUE(me->Key.has_value());
  EXPECT_EQ(me->Key->ExpiresAt->FormatRFC3339(), "2027-01-02T03:04:05Z");
  // A null api_key reads as no key instead of failing the decode.
  arm("GET", "/v1/me", 200, R"({"data":{"owner_id":"o","api_key":null}})");
  EXPECT_FALSE(client_->Me({}).value().Key.has_value());
}

// The expected owner is checked against the answer: the call succeeds when the two match and fails
// for own_other, although the token is the same.
TEST_F(AccountClientTest, LinkAccount) {
  auto linked = client_->LinkAccount({}, srv_->AccountToken(), standin::kAccountOwnerID);
  ASSERT_TRUE(linked.has_value()) << linked.error().Message();
  EXPECT_EQ(*linked, standin::kAccountID);
  ASSERT_EQ(seen().size(), 1u);
  // The body holds the token alone; the expected owner is not part of it.
  EXPECT_EQ(seen()[0].body, R"({"account_token":")" + srv_->AccountToken() + R"("})");

  const std::string invalid = "zarn: invalid API response: invalid account-link response";
  auto wrongOwner = client_->LinkAccount({}, srv_->AccountToken(), "own_other");
  ASSERT_FALSE(wrongOwner.has_value());
  EXPECT_EQ(wrongOwner.error().Message(), invalid);
  // An empty expected owner does not mean that any owner will do: the same good token is refused.
  auto noExpectation = client_->LinkAccount({}, srv_->AccountToken(), "");
  ASSERT_FALSE(noExpectation.has_value());
  EXPECT_EQ(noExpectation.error().Message(), invalid);
  arm("POST", "/v1/account/link", 200, R"({"owner_id":"own_standin","account_id":""})");
  EXPECT_EQ(client_->LinkAccount({}, "t", standin::kAccountOwnerID).error().Message(), invalid);
  // The link answer has its fields at the top level, so the same fields under data, the layout
  // /v1/me uses, are refused.
  arm("POST", "/v1/account/link", 200, R"({"data":{"owner_id":"own_standin","account_id":"a"}})");
  EXPECT_EQ(client_->LinkAccount({}, "t", standin::kAccountOwnerID).error().Message(), invalid);

  auto refused = client_->LinkAccount({}, "acct_tok_wrong", standin::kAccountOwnerID);
  ASSERT_FALSE(refused.has_value());
  const Error* e = base::As<Error>(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Message();
  EXPECT_EQ(e->StatusCode, 403);
  EXPECT_EQ(e->Code, "invalid_account_token");

  // A change: an unavailable service is not asked again.
  markSeen();
  // With three failures armed, a retry would also meet a 503 and show up in the count, so the
  // single request seen below proves there was no second attempt.
  arm("POST", "/v1/account/link", 503, "{}", 3);
  auto once = client_->LinkAccount({}, srv_->AccountToken(), standin::kAccountOwnerID);
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
}

// AccountOwners is called with a configuration and no client, so it has to check that
// configuration itself; the last lines test this with an empty base URL.
TEST_F(AccountClientTest, AccountOwners) {
  auto owners = AccountOwners({}, config_);
  ASSERT_TRUE(owners.has_value()) << owners.error().Message();
  EXPECT_EQ(*owners, std::vector<std::string>{std::string(standin::kAccountOwnerID)});

  // Builds a body with n distinct owners: list(2) gives {"owners":["o0","o1"]}, the comma being
  // written from the second one on.
  auto list = [](int n) {
    std::string body = R"({"owners":[)";
    for (int i = 0; i < n; ++i) body += (i ? ",\"o" : "\"o") + std::to_string(i) + "\"";
    return body + "]}";
  };
  arm("GET", "/v1/account/owners", 200, list(65));
  EXPECT_EQ(AccountOwners({}, config_).value().size(), 65u);
  // One owner above the accepted 65, no owners, null and a body that is not an object end in the
  // same message. An empty list is thus an error to the caller and not an account without owners.
  for (const std::string& body : {list(66), list(0), std::string(R"({"owners":null})"), std::string("[]")}) {
    SCOPED_TRACE(body);
    arm("GET", "/v1/account/owners", 200, body);
    auto bad = AccountOwners({}, config_);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "zarn: invalid API response: invalid account owners response");
  }
  Config noURL = config_;
  noURL.BaseURL.clear();
  EXPECT_TRUE(base::Is(AccountOwners({}, noURL).error(), sdk::zarn::ErrInvalidClientConfig));
}

TEST_F(AccountClientTest, MintsExactlyWhatWasAsked) {
  // The prefix has 14 characters and 18 letters follow, which makes 32, the shortest key accepted.
  const std::string agentKey = "agent-attempt-" + std::string(18, 'a');
  auto agent = client_->MintAgentEnrollmentToken({}, {agentKey});
  ASSERT_TRUE(agent.has_value()) << agent.error().Message();
  // ValidateKeyShape returns an error, so false means the token has the right shape.
  EXPECT_FALSE(auth::ValidateKeyShape(agent->Token));
  EXPECT_FALSE(agent->KeyID.empty());
  EXPECT_FALSE(agent->ExpiresAt.IsZero());
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].Header("Idempotency-Key"), agentKey);
  EXPECT_EQ(seen()[0].body,
            R"({"kind":"enrollment_token","name":"Zarn CLI registered device","target":"agent","expires_in":"24h"})");
  // A repeat of the same attempt is the same key.
  EXPECT_EQ(client_->MintAgentEnrollmentToken({}, {agentKey}).value().Token, agent->Token);

  // The connector id is sent untrimmed and must come back byte for byte.
  auto connector = client_->MintConnectorEnrollmentToken({}, {" c-1 ", std::string(256, 'c')});
  ASSERT_TRUE(connector.has_value()) << connector.error().Message();
  EXPECT_NE(connector->Token, agent->Token);
  // The id keeps its spaces in both places. The double space in the name is the one after
  // Connector followed by the id's own leading one.
  EXPECT_EQ(seen().back().body,
            R"({"kind":"enrollment_token","name":"Zarn CLI Connector  c-1 ","target":"connector",)"
            R"("claims":[{"type":"connector","id":" c-1 "}],"expires_in":"24h"})");

  // An unavailable service is asked again: the idempotency key makes that safe.
  arm("POST", "/v1/api-keys", 503, "{}");
  ASSERT_TRUE(client_->MintConnectorEnrollmentToken({}, {"c-2", kKey32}).has_value());
  EXPECT_EQ(sleeps_.size(), 1u);
}

TEST_F(AccountClientTest, RefusesInvalidOptionsBeforeSending) {
  const std::string keyLength = "zarn: invalid resource request: idempotency key must be between 32 and 256 characters";
  const std::string keyLine = "zarn: invalid resource request: idempotency key must be a valid single-line HTTP header value";
  // The lengths 31 and 257 sit just outside the limits of 32 and 256. The rows with spaces and
  // line breaks have a permitted length, so they reach the check of the characters. The last row
  // breaks two rules, with a blank connector id and a five-character key, and expects the id to be
  // reported.
  const struct {
    std::string connectorID;  // "-" for the agent mint
    std::string key;
    std::string want;
  } cases[] = {
      {"-", std::string(31, 'k'), keyLength},
      {"-", std::string(257, 'k'), keyLength},
      {"-", kKey32.substr(1) + " ", keyLine},
      {"-", " " + kKey32, keyLine},
      {"-", kKey32 + "\nX", keyLine},
      {"c", std::string(16, 'k') + "\r" + std::string(16, 'k'), keyLine},
      {"   ", "short", "zarn: invalid resource request: connector ID must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error err = c.connectorID == "-" ? client_->MintAgentEnrollmentToken({}, {c.key}).error()
                                           : client_->MintConnectorEnrollmentToken({}, {c.connectorID, c.key}).error();
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(base::Is(err, ErrInvalidResourceRequest));
  }
  EXPECT_TRUE(seen().empty());
}

// Builds the answer to a key request. The target, kind, status, key id and token are put inside
// quotes, while claims and expires go in as raw JSON, so a caller can pass null or a list and must
// quote a time itself. The defaults describe an active enrolment token that has an expiry.
std::string minted(std::string_view target, std::string_view claims, std::string_view expires = "\"2027-01-01T00:00:00Z\"",
                   std::string_view kind = "enrollment_token", std::string_view status = "active",
                   std::string_view keyID = "key_1", std::string_view token = "") {
  const std::string tok = token.empty() ? "om_test_" + std::string(43, 'T') : std::string(token);
  return R"({"data":{"api_key":")" + tok + R"(","key_id":")" + std::string(keyID) + R"(","kind":")" +
         std::string(kind) + R"(","target":")" + std::string(target) + R"(","claims":)" + std::string(claims) +
         R"(,"status":")" + std::string(status) + R"(","expires_at":)" + std::string(expires) + "}}";
}

// A 201 is not enough: the client compares the answer with the authority it asked for. The
// connector rows answer a request for c-1, so an id of C-1 or an extra claim for c-2 must fail,
// which shows that the comparison is exact in case and count.
TEST_F(AccountClientTest, RefusesAnswersThatGrantOtherAuthority) {
  // The one claim that a request for connector c-1 should get back. In the first agent row the
  // same claim is the fault, since an agent token must have none.
  const std::string c1 = R"([{"type":"connector","id":"c-1"}])";
  const struct {
    std::string name;
    bool agent;
    std::string body;
    std::string want;
  } cases[] = {
      {"agent with a claim", true, minted("agent", c1), "agent enrollment response does not carry the exact unbound agent authority"},
      {"agent of another kind", true, minted("agent", "[]", "\"2027-01-01T00:00:00Z\"", "api_key"),
       "agent enrollment response does not carry the exact unbound agent authority"},
      {"agent for a connector", true, minted("connector", "[]"),
       "agent enrollment response does not carry the exact unbound agent authority"},
      {"agent with null expiry", true, minted("agent", "null", "null"), "agent enrollment response has no expiry"},
      {"agent with zero expiry", true, minted("agent", "[]", "\"0001-01-01T00:00:00Z\""), "agent enrollment response has no expiry"},
      {"agent not active", true, minted("agent", "[]", "\"2027-01-01T00:00:00Z\"", "enrollment_token", "revoked"),
       "agent enrollment response is not active"},
      {"agent key id padded", true, minted("agent", "[]", "\"2027-01-01T00:00:00Z\"", "enrollment_token", "active", "key_1 "),
       "agent enrollment response has a missing or malformed key ID"},
      {"agent token malformed", true,
       minted("agent", "[]", "\"2027-01-01T00:00:00Z\"", "enrollment_token", "active", "key_1", "zk_test_short"),
       "agent enrollment response has a missing or malformed token"},
      {"connector of another kind", false, minted("connector", c1, "\"2027-01-01T00:00:00Z\"", "api_key"),
       "connector enrollment response has an unexpected kind"},
      {"connector for an agent", false, minted("agent", c1), "connector enrollment response has an unexpected target"},
      {"connector claim in other case", false, minted("connector", R"([{"type":"connector","id":"C-1"}])"),
       "connector enrollment response does not carry the exact Connector claim"},
      {"connector with an extra claim", false, minted("connector", R"([{"type":"connector","id":"c-1"},{"type":"connector","id":"c-2"}])"),
       "connector enrollment response does not carry the exact Connector claim"},
      {"connector with null expiry", false, minted("connector", c1, "null"), "connector enrollment response missing expiry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies arrive with 201 because that status gets its body decoded; under 200 the result
    // would be a service error, as the next test shows.
    arm("POST", "/v1/api-keys", 201, c.body);
    base::Error err = c.agent ? client_->MintAgentEnrollmentToken({}, {kKey32}).error()
                              : client_->MintConnectorEnrollmentToken({}, {"c-1", kKey32}).error();
    EXPECT_EQ(err.Message(), "zarn: invalid API response: " + c.want);
    EXPECT_TRUE(base::Is(err, ErrInvalidAPIResponse));
    // Answers built with the default token contain om_test_, and that secret must not be copied
    // into the error text.
    EXPECT_EQ(err.Message().find("om_test_"), std::string::npos);
  }

  arm("POST", "/v1/api-keys", 201, "{\"data\":");
  EXPECT_TRUE(client_->MintAgentEnrollmentToken({}, {kKey32})
                  .error()
                  .Message()
                  .starts_with("zarn: invalid API response: decode agent enrollment response: json: "));
}

// The same 403 answer is given to both mints, and which flag is set depends on the mint that was
// called, not on anything in the answer.
TEST_F(AccountClientTest, RefusalsCarryTheScopeFlag) {
  // Only 201 is success: a 200 with a good body is a service error with status 200.
  arm("POST", "/v1/api-keys", 200, minted("agent", "[]"));
  base::Error ok200 = client_->MintAgentEnrollmentToken({}, {kKey32}).error();
  ASSERT_NE(base::As<Error>(ok200), nullptr) << ok200.Message();
  EXPECT_EQ(base::As<Error>(ok200)->StatusCode, 200);

  const std::string scope = R"({"error":{"code":"INSUFFICIENT_SCOPE","title":"Forbidden"}})";
  arm("POST", "/v1/api-keys", 403, scope);
  base::Error agent = client_->MintAgentEnrollmentToken({}, {kKey32}).error();
  const Error* a = base::As<Error>(agent);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->StatusCode, 403);
  EXPECT_TRUE(a->AgentEnrollmentScopeRequired());
  EXPECT_FALSE(a->ConnectorEnrollmentScopeRequired());

  arm("POST", "/v1/api-keys", 403, scope);
  base::Error connector = client_->MintConnectorEnrollmentToken({}, {"c-1", kKey32}).error();
  const Error* c = base::As<Error>(connector);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->ConnectorEnrollmentScopeRequired());
  EXPECT_FALSE(c->AgentEnrollmentScopeRequired());

  // The status is again 403, so it is the code that keeps the flag off.
  arm("POST", "/v1/api-keys", 403, R"({"error":{"code":"forbidden"}})");
  base::Error forbidden = client_->MintAgentEnrollmentToken({}, {kKey32}).error();
  const Error* other = base::As<Error>(forbidden);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->AgentEnrollmentScopeRequired());
}

// The replace test compares this text byte for byte with the body that was sent, so the order of
// the members and the lack of spaces matter.
const std::string kRule = R"({"id":"00000000-0000-4000-8000-000000000001","name":"Rule 1","mode":"public"})";

// Builds an access-rules answer. version and items are raw JSON, which allows 1.5 or null; an
// empty version leaves the member out. For example, acct_1, 4 and [] give
// {"data":{"account_id":"acct_1","version":4,"items":[]}}.
std::string library(std::string_view accountID, std::string_view version, std::string_view items) {
  std::string data = R"({"data":{"account_id":")" + std::string(accountID) + "\"";
  if (!version.empty()) data += R"(,"version":)" + std::string(version);
  return data + R"(,"items":)" + std::string(items) + "}}";
}

TEST_F(AccountClientTest, AccessRulesReplace) {
  auto rules = client_->AccessRules();
  accessrules::Definition rule;
  ASSERT_FALSE(rule.UnmarshalJSON(kRule));

  // Refused before anything is sent, with the bare sentinel.
  std::vector<accessrules::Definition> tooMany;
  // The ids and names differ from rule to rule, so the number of rules, 101, is what gets the list
  // refused.
  for (int i = 0; i < 101; ++i) {
    accessrules::Definition d;
    ASSERT_FALSE(d.UnmarshalJSON(base::Sprintf(R"({"id":"00000000-0000-4000-8000-%012d","name":"R%d","mode":"public"})", i, i)));
    tooMany.push_back(std::move(d));
  }
  // The first version, 9007199254740991, is one above the version that Replace accepts further
  // down. Items that are missing altogether are refused as well.
  const struct {
    int64_t version;
    std::optional<std::vector<accessrules::Definition>> items;
  } refused[] = {
      {(int64_t{1} << 53) - 1, std::vector<accessrules::Definition>{}},
      {-1, std::vector<accessrules::Definition>{}},
      {0, std::nullopt},
      {0, tooMany},
  };
  for (const auto& c : refused) {
    auto got = rules->Replace({}, c.version, c.items);
    ASSERT_FALSE(got.has_value());
    // The text is the sentinel's own with nothing added, so a caller cannot tell from it which
    // argument was wrong.
    EXPECT_EQ(got.error().Message(), "zarn: invalid resource request");
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidResourceRequest));
  }
  EXPECT_TRUE(seen().empty());

  // A rule from a newer app whose settings were changed here cannot be written back.
  accessrules::Definition newer;
  ASSERT_FALSE(newer.UnmarshalJSON(R"({"id":"00000000-0000-4000-8000-000000000002","name":"N","mode":"public","new":1})"));
  newer.Name = "Renamed";
  auto unwritable = rules->Replace({}, 1, std::vector<accessrules::Definition>{newer});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_TRUE(unwritable.error().Message().starts_with("encode Zarn API request: ")) << unwritable.error().Message();
  EXPECT_TRUE(base::Is(unwritable.error(), accessrules::ErrRuleNewerSettings));
  EXPECT_TRUE(seen().empty());

  // The answer's version 4 is unrelated to the one sent, which shows that the result is read from
  // the answer.
  arm("PUT", "/v1/me/access-rules", 200, library("acct_1", "4", "[" + kRule + "]"));
  auto replaced = rules->Replace({}, (int64_t{1} << 53) - 2, std::vector<accessrules::Definition>{rule});
  ASSERT_TRUE(replaced.has_value()) << replaced.error().Message();
  EXPECT_EQ(replaced->Version, 4);
  ASSERT_EQ(seen().size(), 1u);
  // The version must be written in full digits, without rounding or an exponent.
  EXPECT_EQ(seen()[0].body, R"({"version":9007199254740990,"items":[)" + kRule + "]}");
}

// The table covers bodies that Load cannot use, conflicts and refusals told apart by status and
// code, and a 201, which counts as a service error although its body is good. A plain 200 with a
// complete library comes last.
TEST_F(AccountClientTest, AccessRulesLoad) {
  const std::string invalid = "zarn: invalid API response";
  const std::string title = "the Zarn service reported a problem: could not synchronize access rules";
  // The strict row writes mode as Mode, so the names of members must match in case. The 409 row
  // and the 403 row without a code expect the sentinel's text on a first line and the service's
  // message on a second.
  const struct {
    std::string name;
    int status;
    std::string body;
    const base::Kind* sentinel;  // matched by the error, or none
    int64_t wantStatus;          // of the service Error, or 0 for none
    std::string wantMsg;
    std::string wantCode = "";
  } cases[] = {
      {"no version", 200, library("acct_1", "", "[]"), &ErrInvalidAPIResponse, 0, invalid},
      {"fractional version", 200, library("acct_1", "1.5", "[]"), &ErrInvalidAPIResponse, 0, invalid},
      {"blank account", 200, library(" ", "1", "[]"), &ErrInvalidAPIResponse, 0, invalid},
      {"no items", 200, library("acct_1", "1", "null"), &ErrInvalidAPIResponse, 0, invalid},
      {"rule read strictly", 200, library("acct_1", "1", R"([{"id":"a","name":"b","Mode":"public"}])"),
       &ErrInvalidAPIResponse, 0, invalid},
      {"changed", 409, R"({"error":{"code":"version_conflict","title":"Conflict"}})", &accessrules::ErrRulesChanged, 409,
       "access rules changed; reload before retrying\n" + title + " (HTTP 409)"},
      {"frozen", 403, R"({"error":{"code":"ACCOUNT_FROZEN"}})", nullptr, 403, title + " (HTTP 403)", "ACCOUNT_FROZEN"},
      {"local only", 403, R"({"error":{"title":"Forbidden"}})", &accessrules::ErrRulesLocalOnly, 403,
       "access rules are local until this device is linked to an account\n" + title + " (HTTP 403)"},
      {"created", 201, library("acct_1", "1", "[]"), nullptr, 201, title + " (HTTP 201)"},
      {"unavailable, not retried", 503, "{}", nullptr, 503, title + " (HTTP 503)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    markSeen();
    // Armed twice, so a retry would get the same answer and be counted.
    arm("GET", "/v1/me/access-rules", c.status, c.body, 2);
    auto got = client_->AccessRules()->Load({});
    // Drops the answer left over from the pair; otherwise the next row would receive it before its
    // own.
    srv_->Faults().Clear();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.wantMsg);
    EXPECT_EQ(seen().size(), 1u);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(got.error(), *c.sentinel));
    }
    // Only a 403 without the frozen code says the rules are local.
    EXPECT_EQ(base::Is(got.error(), accessrules::ErrRulesLocalOnly), c.sentinel == &accessrules::ErrRulesLocalOnly);
    // A refusal can match a sentinel and still hold the service Error: the 409 row matches
    // ErrRulesChanged and also gives StatusCode 409.
    const Error* e = base::As<Error>(got.error());
    if (c.wantStatus == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->StatusCode, c.wantStatus);
      EXPECT_EQ(e->Code, c.wantCode);
    }
  }
  EXPECT_TRUE(sleeps_.empty());

  arm("GET", "/v1/me/access-rules", 200, library("acct_1", "7", "[" + kRule + "]"));
  auto loaded = client_->AccessRules()->Load({});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  EXPECT_EQ(loaded->AccountID, "acct_1");
  EXPECT_EQ(loaded->Version, 7);
  ASSERT_TRUE(loaded->Items.has_value());
  ASSERT_EQ(loaded->Items->size(), 1u);
  EXPECT_EQ((*loaded->Items)[0].Name, "Rule 1");
}

}  // namespace
}  // namespace cli::api

namespace cli::api {
namespace {

class LinkMintTest : public AccountClientTest {
 protected:
  static standin::Resource addResource() {
    standin::ResourceSpec spec;
    spec.publisher_name = "Ada";
    spec.publisher_verified = true;
    auto r = srv_->backend().resources->Add(spec, base::RealClock().Now());
    // Not an ASSERT, which needs a function returning void. On failure the caller gets an empty
    // Resource and the test is already marked as failed.
    EXPECT_TRUE(r.has_value());
    return r.value_or(standin::Resource{});
  }
  // An error without a service Error inside gives false, so a true result means the service
  // answered and its refusal carries the flag.
  static bool shareNotFound(const base::Error& err) {
    const auto* e = base::As<Error>(err);
    return e != nullptr && e->ShareNotFound();
  }
};

TEST_F(LinkMintTest, ShareCopiesTheLinkAndSendsOnlyGivenLifetimes) {
  standin::Resource r = addResource();
  // An unset or zero lifetime is left out of the body, and the service then applies its own: with
  // no options the link lasts 3600 seconds. The row {120, 90} sends the first number as a count of
  // seconds and the second as the text 90s.
  struct Case {
    ShareOptions options;
    std::string body;
    int64_t expiresIn;
  } cases[] = {
      {{}, "{}", 3600},
      {{3600, 0}, R"({"ttl_seconds":3600})", 3600},
      {{120, 90}, R"({"ttl_seconds":120,"session_duration":"90s"})", 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto link = client_->Share({}, r.crid, c.options);
    ASSERT_TRUE(link.has_value()) << link.error().Message();
    EXPECT_EQ(srv_->Seen().back().body, c.body);
    EXPECT_EQ(link->CRID, r.crid);
    EXPECT_EQ(link->Type, "share");
    EXPECT_FALSE(link->ZARN.empty());
    EXPECT_EQ(link->ExpiresInSeconds, c.expiresIn);
    EXPECT_FALSE(link->ExpiresAt.IsZero());
    EXPECT_FALSE(link->SingleUse);
    EXPECT_TRUE(link->ResourceCreatedAt.has_value());
    EXPECT_EQ(link->Publisher.Name, "Ada");
    EXPECT_TRUE(link->Publisher.Verified);
  }
  // A zero creation time is no creation time.
  arm("POST", "/v1/resources/" + r.crid + "/share", 201,
      R"({"data":{"zarn":"https://x/#l","crid":")" + r.crid +
          R"(","type":"share","expires_in_seconds":60,"resource_created_at":"0001-01-01T00:00:00Z"}})");
  auto zero = client_->Share({}, r.crid, {});
  ASSERT_TRUE(zero.has_value()) << zero.error().Message();
  EXPECT_FALSE(zero->ResourceCreatedAt.has_value());
}

TEST_F(LinkMintTest, UnknownResourcesAreShareNotFoundOthersAreNot) {
  standin::Resource gone = addResource();
  // The resource does exist in the backend, so the 404 on both paths comes from these faults.
  srv_->Faults().Add(fault("POST", "/v1/resources/" + gone.crid + "/share", 404));
  srv_->Faults().Add(fault("POST", "/v1/resources/" + gone.crid + "/zarns", 404));
  accessrules::LinkLimits limits;
  // A valid lifetime is needed, because limits are checked before a request goes out and a refusal
  // there would hide the 404.
  limits.ExpiresIn = "10m";
  auto shared = client_->Share({}, gone.crid, {});
  ASSERT_FALSE(shared.has_value());
  EXPECT_TRUE(shareNotFound(shared.error())) << shared.error().Message();
  auto minted = client_->MintLimitedLink({}, gone.crid, limits);
  ASSERT_FALSE(minted.has_value());
  EXPECT_TRUE(shareNotFound(minted.error())) << minted.error().Message();

  standin::Resource r = addResource();
  srv_->Faults().Add(fault("POST", "/v1/resources/" + r.crid + "/share", 403));
  shared = client_->Share({}, r.crid, {});
  ASSERT_FALSE(shared.has_value());
  EXPECT_FALSE(shareNotFound(shared.error()));
  // Shows that the false above comes from the 403 and not from a missing service Error.
  EXPECT_NE(base::As<Error>(shared.error()), nullptr);
}

TEST_F(LinkMintTest, MintLimitedLinkBuildsThePortalOptions) {
  auto r = standin::AddManagedResource(srv_->backend(), {});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  const base::Time start = base::Time::FromUnix(4102444800, 0);  // 2100-01-01
  auto limits = [](std::string expiresIn, std::optional<bool> once,
                   std::optional<std::string> session) {
    accessrules::LinkLimits l;
    l.ExpiresIn = std::move(expiresIn);
    l.OneTimeUse = once;
    l.SessionDuration = std::move(session);
    return l;
  };
  // A window replaces the relative expiry: ExpiresIn stays empty, and the body carries not_before
  // and expires_at one hour apart with no expires_in.
  accessrules::LinkLimits windowed = limits("", true, std::nullopt);
  windowed.Window = accessrules::AccessWindow{start, start.Add(base::kHour)};
  // Start and end are equal, so the window has no length, and the rule asks for a later end.
  accessrules::LinkLimits badWindow = limits("", std::nullopt, std::nullopt);
  badWindow.Window = accessrules::AccessWindow{start, start};
  // The accepted rows show the conversions: 90.5s is cut to 90s, an absent one-time choice is sent
  // as false, and max_sessions goes out as 0. The refused expiries, 45s, 721h and unreadable text,
  // share one message, while a session of 25h has its own.
  struct Case {
    std::string name;
    accessrules::LinkLimits limits;
    std::string body;   // sent, or "" when refused before any request
    std::string error;  // the refusal
  } cases[] = {
      {"seconds", limits("90s", std::nullopt, std::nullopt),
       R"({"expires_in":"90s","one_time_use":false,"max_sessions":0})", ""},
      {"hours, once, session", limits("2h", true, "90s"),
       R"({"expires_in":"2h","one_time_use":true,"max_sessions":0,"session_duration":"90s"})", ""},
      {"fraction cut", limits("90.5s", false, std::nullopt),
       R"({"expires_in":"90s","one_time_use":false,"max_sessions":0})", ""},
      {"window", windowed,
       R"({"not_before":"2100-01-01T00:00:00Z","expires_at":"2100-01-01T01:00:00Z","one_time_use":true,"max_sessions":0})",
       ""},
      {"too short", limits("45s", std::nullopt, std::nullopt), "",
       "access rule link expiry is out of range"},
      {"unreadable", limits("soon", std::nullopt, std::nullopt), "",
       "access rule link expiry is out of range"},
      {"too long", limits("721h", std::nullopt, std::nullopt), "",
       "access rule link expiry is out of range"},
      {"session too long", limits("1h", std::nullopt, "25h"), "",
       "access rule session length is out of range"},
      {"reversed window", badWindow, "",
       "zarn: invalid portal request: access window needs a start and a later end, both at whole "
       "seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the requests of earlier rows would break both the empty check and the count of
    // one.
    markSeen();
    auto link = client_->MintLimitedLink({}, r->crid, c.limits);
    if (!c.error.empty()) {
      ASSERT_FALSE(link.has_value());
      EXPECT_EQ(link.error().Message(), c.error);
      EXPECT_TRUE(seen().empty());
      continue;
    }
    ASSERT_TRUE(link.has_value()) << link.error().Message();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].target, "/v1/resources/" + r->crid + "/zarns");
    EXPECT_EQ(seen()[0].body, c.body);
    EXPECT_EQ(link->CRID, r->crid);
    EXPECT_FALSE(link->ZARN.empty());
    EXPECT_EQ(link->SingleUse, c.limits.OneTimeUse.value_or(false));
    // This kind of mint leaves the type, creation time and publisher name empty, where Share fills
    // them.
    EXPECT_TRUE(link->Type.empty());
    EXPECT_FALSE(link->ResourceCreatedAt.has_value());
    EXPECT_TRUE(link->Publisher.Name.empty());
  }
}

}  // namespace
}  // namespace cli::api
