#include "sdk/zarn/client/payments.h"

#include <gtest/gtest.h>

#include "base/http/url.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/standin_client_testing.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

TEST(PublisherStripeState, ReturnPort) {
  const std::string token(43, 'A');
  struct Case {
    std::string state;
    bool valid;
    std::optional<int64_t> port;
  };
  // The refused rows probe one rule each: ports just outside 1024 to 65535, spellings that are not
  // plain decimal, and tokens of 42 or 44 characters or with padding. The fourth row shows that
  // hyphen, underscore and digits belong to the token alphabet.
  const Case cases[] = {
      {token, true, std::nullopt},
      {token + ".1024", true, 1024},
      {token + ".65535", true, 65535},
      {"a-b_" + std::string(39, '9') + ".8080", true, 8080},
      {token + ".1023", false, std::nullopt},
      {token + ".65536", false, std::nullopt},
      {token + ".08080", false, std::nullopt},
      {token + ".+8080", false, std::nullopt},
      {token + ".8080 ", false, std::nullopt},
      {token + ".", false, std::nullopt},
      {token + ".80.80", false, std::nullopt},
      {std::string(42, 'A'), false, std::nullopt},
      {std::string(44, 'A'), false, std::nullopt},
      {std::string(42, 'A') + "=", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    publisherStripeState got = publisherStripeReturnPort(c.state);
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.port, c.port);
  }
}

class PaymentsExchange : public testing::StandinClientSuite {};

// The whole device flow against the stand-in, then prices on the connected account.
TEST_F(PaymentsExchange, DeviceFlowAndPrices) {
  const base::Context ctx = base::Background();
  auto none = client().PublisherStripeAccount(ctx);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  // Before any consent the account is an empty string and not an error.
  EXPECT_EQ(*none, "");

  auto browser = client().ConnectPublisherStripe(ctx);
  ASSERT_TRUE(browser.has_value()) << browser.error().Message();
  EXPECT_TRUE(browser->starts_with("https://connect.stripe.com/oauth/authorize?")) << *browser;

  auto consent = client().ConnectPublisherStripeForDevice(ctx, 8080);
  ASSERT_TRUE(consent.has_value()) << consent.error().Message();
  // The loopback port travels in the query of the connect request, which is how the service learns
  // what to put into the state.
  EXPECT_EQ(seen().back().target, "/v1/payments/connect?loopback_port=8080");
  EXPECT_EQ(publisherStripeReturnPort(consent->State).port, std::optional<int64_t>(8080));
  // State must equal the decoded query value, since it is what the caller sends back on
  // completion.
  EXPECT_EQ(base::http::Parse(consent->URL)->Query().Get("state"), consent->State);

  // A state the service never issued is refused by it; the issued one connects the account.
  const std::string forged = std::string(43, 'x') + ".8080";
  // The forged state has the right length and a valid port, so the client lets it through and the
  // refusal is the service's own 400.
  auto refused = client().CompletePublisherStripe(ctx, forged, "code-1");
  ASSERT_NE(base::As<APIError>(refused), nullptr);
  EXPECT_EQ(base::As<APIError>(refused)->StatusCode, 400);
  ASSERT_TRUE(client().CompletePublisherStripe(ctx, consent->State, "code-1").ok());
  // Comparing the whole text fixes the member order and shows that nothing else is sent.
  EXPECT_EQ(seen().back().body, R"({"state":")" + consent->State + R"(","code":"code-1"})");
  auto account = client().PublisherStripeAccount(ctx);
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  EXPECT_TRUE(account->starts_with("acct_"));

  auto monthly = client().CreatePublisherStripePrice(ctx, "  Team plan ", 500, "month");
  ASSERT_TRUE(monthly.has_value()) << monthly.error().Message();
  // The blanks around the name are gone, and expected_price_id is absent because creating has no
  // expected price.
  EXPECT_EQ(seen().back().body, R"({"name":"Team plan","amount":500,"interval":"month"})");
  EXPECT_EQ(monthly->AccountID, *account);
  EXPECT_EQ(monthly->AccessSeconds, 0);

  auto matched = client().MatchPublisherStripePrice(ctx, "Team plan", 500, "month", monthly->PriceID);
  ASSERT_TRUE(matched.has_value()) << matched.error().Message();
  // Matching with the same name, amount and interval must yield the policy that creating gave,
  // price ID included.
  EXPECT_EQ(*matched, *monthly);
  // Only the amount differs, 900 against 500. The service reports the mismatch, so the caller gets
  // an APIError with its code and not an invalid-answer error.
  auto other = client().MatchPublisherStripePrice(ctx, "Team plan", 900, "month", monthly->PriceID);
  ASSERT_FALSE(other.has_value());
  ASSERT_NE(base::As<APIError>(other.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(other.error())->Code, "payment_price_mismatch");
}

TEST_F(PaymentsExchange, RefusedBeforeAnyRequest) {
  const base::Context ctx = base::Background();
  const std::string state(43, 'a');
  const std::string name100 = " " + std::string(98, 'n') + "\xc3\xa9 ";  // 100 runes after trimming
  struct Case {
    std::string name;
    base::Error err;
    std::string text;
  };
  const std::string port = "zarn: invalid resource request: invalid Stripe return port";
  const std::string consent = "zarn: invalid resource request: invalid Stripe consent return";
  const std::string price = "zarn: invalid resource request: invalid Stripe price";
  // The calls run while this table is built, before the loop starts, so the request count after
  // the loop covers all of them. In the "101 runes" row the added x turns the trailing blank into
  // an inner one, which then counts: 98 + 1 + 1 + 1 = 101. The short state has 42 characters.
  const Case cases[] = {
      {"port 1023", client().ConnectPublisherStripeForDevice(ctx, 1023).error(), port},
      {"port 65536", client().ConnectPublisherStripeForDevice(ctx, 65536).error(), port},
      {"short state", client().CompletePublisherStripe(ctx, state.substr(1), "c"), consent},
      {"empty code", client().CompletePublisherStripe(ctx, state, ""), consent},
      {"long code", client().CompletePublisherStripe(ctx, state, std::string(1025, 'c')), consent},
      {"code not UTF-8", client().CompletePublisherStripe(ctx, state, "c\xff"), consent},
      {"blank name", client().CreatePublisherStripePrice(ctx, " \t ", 500, "").error(), price},
      {"101 runes", client().CreatePublisherStripePrice(ctx, name100 + "x", 500, "").error(), price},
      {"tab inside", client().CreatePublisherStripePrice(ctx, "a\tb", 500, "").error(), price},
      {"newline inside", client().CreatePublisherStripePrice(ctx, "a\nb", 500, "").error(), price},
      {"amount 49", client().CreatePublisherStripePrice(ctx, "n", 49, "").error(), price},
      {"amount 100000000", client().CreatePublisherStripePrice(ctx, "n", 100000000, "").error(), price},
      {"week", client().CreatePublisherStripePrice(ctx, "n", 500, "week").error(), price},
      {"bad expected price", client().MatchPublisherStripePrice(ctx, "n", 500, "", "prod_1").error(),
       "zarn: invalid resource request: invalid expected Stripe price ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.text);
    // The text alone would not show that the sentinel is wrapped, which callers need in order to
    // test for the kind of error.
    EXPECT_TRUE(base::Is(c.err, ErrInvalidResourceRequest));
  }
  EXPECT_EQ(seen().size(), 0u);

  // The bounds themselves pass the client and are sent.
  for (int64_t p : {int64_t{1024}, int64_t{65535}}) (void)client().ConnectPublisherStripeForDevice(ctx, p);
  (void)client().CreatePublisherStripePrice(ctx, name100, 50, "year");
  (void)client().CreatePublisherStripePrice(ctx, "n", 99999999, "");
  // Two ports and two prices make four requests; their results are ignored because only their
  // being sent matters here.
  EXPECT_EQ(seen().size(), 4u);
}

// Answers the client must not believe: each is the bare invalid-answer sentinel.
TEST_F(PaymentsExchange, UntrustedAnswers) {
  const base::Context ctx = base::Background();
  const std::string token(43, 'Q');
  // The address is pasted into the JSON without escaping, so it must hold no quote or backslash.
  auto url = [](std::string u) { return R"({"data":{"url":")" + u + R"("}})"; };
  // Acceptable to the device flow for port 8080; some rows below spoil it by appending to its
  // query.
  const std::string good = "https://connect.stripe.com/oauth/authorize?state=" + token + ".8080";
  using Op = std::function<base::Error()>;
  // These are functions and not results because each call must run after its row's answer has been
  // armed, unlike the table of local refusals above.
  const Op browser = [&] { return client().ConnectPublisherStripe(ctx).error(); };
  const Op device = [&] { return client().ConnectPublisherStripeForDevice(ctx, 8080).error(); };
  const Op create = [&] { return client().CreatePublisherStripePrice(ctx, "n", 500, "").error(); };
  const Op match = [&] { return client().MatchPublisherStripePrice(ctx, "n", 500, "", "price_A").error(); };
  const Op account = [&] { return client().PublisherStripeAccount(ctx).error(); };
  struct Case {
    std::string name;
    std::string method, path, body;
    Op op;
  };
  // Each row breaks a rule of the call it names. "two states" repeats the same value, so the count
  // alone is at fault; "no fee" has an empty account, which is allowed, so only the missing fee
  // can cause the error; "bad query" adds a percent sign not followed by two hex digits.
  const Case cases[] = {
      {"http", "POST", "/v1/payments/connect", url("http://connect.stripe.com/oauth/authorize"), browser},
      {"port", "POST", "/v1/payments/connect", url("https://connect.stripe.com:443/oauth/authorize"), browser},
      {"user", "POST", "/v1/payments/connect", url("https://u@connect.stripe.com/oauth/authorize"), browser},
      {"other host", "POST", "/v1/payments/connect", url("https://connect.stripe.com.example/oauth/authorize"),
       browser},
      {"no url", "POST", "/v1/payments/connect", R"({"data":{}})", browser},
      {"other port", "POST", "/v1/payments/connect",
       url("https://connect.stripe.com/oauth/authorize?state=" + token + ".8081"), device},
      {"trailing slash", "POST", "/v1/payments/connect",
       url("https://connect.stripe.com/oauth/authorize/?state=" + token + ".8080"), device},
      {"two states", "POST", "/v1/payments/connect", url(good + "&state=" + token + ".8080"), device},
      {"no port", "POST", "/v1/payments/connect", url("https://connect.stripe.com/oauth/authorize?state=" + token),
       device},
      {"bad query", "POST", "/v1/payments/connect", url(good + "&x=%zz"), device},
      {"access seconds", "POST", "/v1/payments/prices",
       R"({"data":{"account_id":"acct_1","price_id":"price_1","access_seconds":1}})", create},
      {"bad price id", "POST", "/v1/payments/prices",
       R"({"data":{"account_id":"acct_1","price_id":"prod_1","access_seconds":0}})", create},
      {"bad account id", "POST", "/v1/payments/prices",
       R"({"data":{"account_id":"acct_","price_id":"price_1","access_seconds":0}})", create},
      {"other price", "POST", "/v1/payments/prices",
       R"({"data":{"account_id":"acct_1","price_id":"price_B","access_seconds":0}})", match},
      {"fee 2", "GET", "/v1/payments/account", R"({"data":{"account_id":"acct_1","ombrix_fee_percent":2}})", account},
      {"no fee", "GET", "/v1/payments/account", R"({"data":{"account_id":""}})", account},
      {"bad account", "GET", "/v1/payments/account", R"({"data":{"account_id":"acct-1","ombrix_fee_percent":3}})",
       account},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm(c.method, c.path, 200, c.body);
    base::Error err = c.op();
    EXPECT_EQ(err.Message(), "zarn: invalid API response");
    // The service did answer, so a refused answer must not be reported as a request whose outcome
    // is unknown.
    EXPECT_FALSE(base::Is(err, ErrAPIRequestOutcomeUnknown));
  }

  // The unspoiled address must pass; otherwise the device rows above could fail for some other
  // reason.
  arm("POST", "/v1/payments/connect", 200, url(good));
  auto consent = client().ConnectPublisherStripeForDevice(ctx, 8080);
  ASSERT_TRUE(consent.has_value()) << consent.error().Message();
  EXPECT_EQ(consent->URL, good);
  EXPECT_EQ(consent->State, token + ".8080");
  arm("GET", "/v1/payments/account", 200, R"({"data":{"account_id":"","ombrix_fee_percent":3}})");
  // The fallback "x" sets an error apart from the empty account that is expected.
  EXPECT_EQ(client().PublisherStripeAccount(ctx).value_or("x"), "");
  // Completion only needs an envelope; a "data" that is not an object breaks it.
  arm("POST", "/v1/payments/connect/complete", 200, R"({"data":null})");
  // The bare token without a port is enough to complete, as in the browser flow.
  EXPECT_TRUE(client().CompletePublisherStripe(ctx, token, "c").ok());
  arm("POST", "/v1/payments/connect/complete", 200, R"({"data":"done"})");
  EXPECT_TRUE(base::Is(client().CompletePublisherStripe(ctx, token, "c"), ErrInvalidAPIResponse));
}

}  // namespace
}  // namespace sdk::zarn
