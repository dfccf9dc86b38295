// The consumer-management view, credit prices and the payment-account status against the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/publisher_fixture_testing.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using ::testing::HasSubstr;
using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

class CreditPriceTest : public testing::PublisherStandinSuite {
 protected:
  // The policy text and its version are stored as separate fields. The calls here keep the version
  // inside the JSON equal to the second argument, and use an empty policy with version 0 for a row
  // that has no policy yet.
  static standin::ManagedIdentity privateRow(std::string policy, int64_t version) {
    standin::ManagedSpec spec;
    spec.is_private = true;
    spec.consumer_access = std::move(policy);
    spec.consumer_access_version = version;
    return add(spec);
  }
};

// Each row breaks one argument of an otherwise acceptable call, and the final check shows that the
// refusal came before any request.
TEST_F(CreditPriceTest, RefusesBadInputBeforeSending) {
  const auto row = privateRow("", 0);
  struct Case {
    std::string id;
    int64_t price;
    int64_t version;
    std::string want;
  };
  // Prices 0 and 11 lie just outside the range of 1 to kMaxCreditPrice, which is 10. Version -2
  // lies just below -1, the value for "no expected version". 9007199254740991 is 2^53 - 1, so the
  // next version would leave the range in which a double holds every integer exactly. The blank
  // identifier comes with a good price and version and gets a message of its own.
  for (const Case& c : std::vector<Case>{
           {row.crid, 0, -1, "zarn: invalid resource request: invalid credit price or policy version"},
           {row.crid, 11, -1, "zarn: invalid resource request: invalid credit price or policy version"},
           {row.crid, 5, -2, "zarn: invalid resource request: invalid credit price or policy version"},
           {row.crid, 5, 9007199254740991, "zarn: invalid resource request: invalid credit price or policy version"},
           {"  ", 5, -1, "zarn: invalid resource request: resource identifier must not be empty"},
       }) {
    auto r = client_->SetCreditPrice({}, c.id, c.price, c.version);
    ASSERT_FALSE(r.has_value()) << c.price;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_TRUE(seen().empty());
}

// These refusals depend on what the service has stored, so unlike the argument checks they can
// only come after the resource was read.
TEST_F(CreditPriceTest, RefusesPublicAndPaidResourcesAfterTheRead) {
  const auto pub = add();
  auto r = client_->SetCreditPrice({}, pub.crid, 3, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "zarn: invalid resource request: credit pricing requires a private resource");

  // The payment block is what gets this row refused. Contract mode alone is accepted, as the c-77
  // row in the next test shows.
  const auto paid = privateRow(
      R"({"mode":"contract","version":1,"contract_id":"c","payment":{"account_id":"acct_1","price_id":"price_1","access_seconds":0}})",
      1);
  r = client_->SetCreditPrice({}, paid.crid, 3, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "zarn: invalid resource request: this CRID has a Stripe payment policy");
  // A refused price must leave the stored policy untouched, so no writing method may appear among
  // the requests.
  for (const auto& s : seen()) EXPECT_EQ(s.method, "GET");
}

TEST_F(CreditPriceTest, SetsAContractPolicyAndKeepsAnExistingContractID) {
  const auto review = privateRow(R"({"mode":"review","version":2})", 2);
  // With -1 the version just read serves as the expected one: the row is at 2, so the new policy
  // becomes version 3. A review policy has no contract ID to keep and gets "crid-credits".
  auto r = client_->SetCreditPrice({}, review.crid, 4, -1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Action, "configure");
  EXPECT_EQ(r->CRID, review.crid);
  EXPECT_EQ(r->CreditPrice, 4);
  ASSERT_TRUE(r->Policy.has_value());
  EXPECT_EQ(r->Policy->ContractID, "crid-credits");
  EXPECT_EQ(r->Policy->Version, 3);
  auto sent = seen();
  // The first request is the read and the second the write, which is why the checks below look at
  // index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "PATCH");
  // The comparison is on exact text, so it also fixes the key order. The policy carries the new
  // version 3 while the expected version stays at 2, which lets the service refuse the write if
  // the policy has changed since the read.
  EXPECT_EQ(sent[1].body,
            R"({"consumer_access":{"mode":"contract","version":3,"contract_id":"crid-credits","credits":4},)"
            R"("expected_consumer_access_version":2})");

  const auto contract = privateRow(R"({"mode":"contract","version":1,"contract_id":"c-77","credits":2})", 1);
  // The caller's version 1 matches the stored one, so the write goes through and the stored
  // version moves to 2.
  r = client_->SetCreditPrice({}, contract.crid, 6, 1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Policy->ContractID, "c-77");
  // The version is read back from the service instead of being taken from the result. This read is
  // recorded too, hence the markSeen before requests are counted below.
  EXPECT_EQ(client_->Resource({}, contract.crid)->ConsumerAccessVersion, 2);

  // The same price at a consistent version: nothing to send with -1, always sent with a version.
  markSeen();
  r = client_->SetCreditPrice({}, contract.crid, 6, -1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->CreditPrice, 6);
  // The single request is the read. It shows a price of 6 already, so no PATCH follows.
  EXPECT_EQ(seen().size(), 1u);
  markSeen();
  r = client_->SetCreditPrice({}, contract.crid, 6, 2);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Naming version 2 forces the PATCH even though the price is unchanged, so the service itself
  // gets to check the expected version: one read plus one write.
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(CreditPriceTest, StaleVersionsAndUnconfirmedAnswersFail) {
  const auto row = privateRow(R"({"mode":"review","version":2})", 2);
  // The row is at version 2 while the caller expects 0. The refusal is the service's own 409, and
  // the message adds the version that was asked for.
  auto r = client_->SetCreditPrice({}, row.crid, 4, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("credit price update at policy version 0: the Zarn service reported"));
  // The service error must still be found beneath the added text, so that callers can branch on
  // the status code.
  const auto* svc = base::As<Error>(r.error());
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->StatusCode, 409);

  const std::string path = "/v1/resources/" + row.crid;
  // The stand-in applies each change; a new price each time makes the next one a change too.
  int64_t price = 4;
  // Each patch alters one member of the answer to the PATCH: the price, the privacy, the version
  // or the mode. A single mismatch is enough to fail the call, even though the status reports
  // success. The prices sent run 4, 5, 6, 7, so the answered price of 1 never matches by chance.
  for (std::string patch : {R"({"consumer_access":{"credits":1}})", R"({"private":false})",
                            R"({"consumer_access":{"version":99}})", R"({"consumer_access":{"mode":"keys"}})"}) {
    patchNext("PATCH", path, patch);
    r = client_->SetCreditPrice({}, row.crid, price++, -1);
    ASSERT_FALSE(r.has_value()) << patch;
    EXPECT_EQ(r.error().Message(), "zarn: invalid API response: API did not confirm the requested credit price")
        << patch;
  }
}

TEST(StripeStatusTest, DecodesAndChecksTheAccountAnswer) {
  // These are the required members without the enclosing braces, so that a case can append
  // optional or repeated ones.
  const std::string full =
      R"("account_id":"acct_9","ombrix_fee_percent":3,"charges_enabled":true,"payouts_enabled":false,)"
      R"("renewing_subscriptions":2)";
  auto ok = decodeStripeStatus(R"({"data":{)" + full + R"(,"setup_url":"https://dashboard.stripe.com/x","revoked":true}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->AccountID, "acct_9");
  EXPECT_EQ(ok->OmbrixFeePercent, 3);
  EXPECT_TRUE(ok->ChargesEnabled);
  EXPECT_EQ(ok->RenewingSubscriptions, 2);
  EXPECT_TRUE(ok->Revoked);
  // The account_id key has to be present, but its value may be empty, and zero renewing
  // subscriptions are valid.
  EXPECT_TRUE(decodeStripeStatus(
                  R"({"data":{"account_id":"","ombrix_fee_percent":3,"charges_enabled":false,"payouts_enabled":false,"renewing_subscriptions":0}})")
                  .has_value());

  struct Case {
    std::string body;
    std::string want;
  };
  const std::string base = "zarn: invalid API response: ";
  // The first row lacks several keys, and account_id is the one reported. A null counts as
  // missing, as the second row shows. The setup addresses each break one rule: host, scheme, user
  // information, port. In the last row the repeated charges_enabled is refused although its first
  // copy is valid.
  for (const Case& c : std::vector<Case>{
           {R"({"data":{"renewing_subscriptions":null}})", base + "Stripe account has no account_id; the service predates this CLI"},
           {R"({"data":{"account_id":"acct_1","ombrix_fee_percent":3,"charges_enabled":true,"payouts_enabled":true,"renewing_subscriptions":null}})",
            base + "Stripe account has no renewing_subscriptions; the service predates this CLI"},
           {R"({"data":{)" + full + R"(,"setup_url":"https://evil.example/x"}})", base + "invalid Stripe account"},
           {R"({"data":{)" + full + R"(,"setup_url":"http://dashboard.stripe.com/x"}})", base + "invalid Stripe account"},
           {R"({"data":{)" + full + R"(,"setup_url":"https://u@dashboard.stripe.com/x"}})", base + "invalid Stripe account"},
           {R"({"data":{)" + full + R"(,"setup_url":"https://dashboard.stripe.com:8443/x"}})", base + "invalid Stripe account"},
           {R"({"data":{"account_id":"acct_!","ombrix_fee_percent":3,"charges_enabled":true,"payouts_enabled":true,"renewing_subscriptions":0}})",
            base + "invalid Stripe account"},
           {R"({"data":{"account_id":"acct_1","ombrix_fee_percent":3,"charges_enabled":true,"payouts_enabled":true,"renewing_subscriptions":-1}})",
            base + "invalid Stripe account"},
           {R"({"data":[]})", base + "invalid Stripe account"},
           {R"({"data":{)" + full + R"(,"charges_enabled":"yes"}})", base + "invalid Stripe account"},
       }) {
    auto r = decodeStripeStatus(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().Message(), c.want) << c.body;
  }
  auto notJSON = decodeStripeStatus("nope");
  ASSERT_FALSE(notJSON.has_value());
  // Only the start is compared, because the rest of the message is the JSON reader's own text.
  EXPECT_THAT(notJSON.error().Message(), HasSubstr("zarn: invalid API response: decode Stripe account: "));
}

using PaymentsTest = testing::PublisherStandinSuite;

TEST_F(PaymentsTest, StatusAndDisconnect) {
  auto status = client_->PublisherStripeStatus({});
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_EQ(status->AccountID, "");
  EXPECT_EQ(status->OmbrixFeePercent, 3);
  // An error converts to true, so false means that disconnecting succeeded even with no account
  // connected.
  EXPECT_FALSE(client_->DisconnectPublisherStripe({}));

  struct Case {
    int status;
    std::string want;
  };
  // 404 and 405 are both read as a service without this operation. A 200 is refused because only
  // 204 confirms the removal, and 500 takes the ordinary service error path.
  for (const Case& c : std::vector<Case>{
           {404, "zarn: invalid API response: this Zarn service cannot disconnect Stripe yet (HTTP 404)"},
           {405, "zarn: invalid API response: this Zarn service cannot disconnect Stripe yet (HTTP 405)"},
           {200, "zarn: invalid API response: Stripe disconnect answered 200, not 204"},
           {500, "the Zarn service reported a problem: boom (HTTP 500)"},
       }) {
    // 500 may be retried by the transport: answer every attempt alike.
    script("DELETE", "/v1/payments/account", c.status, R"({"error":{"title":"boom"}})", 5);
    base::Error err = client_->DisconnectPublisherStripe({});
    // Five answers were queued, but a call that is not retried uses only one. Without clearing,
    // the leftovers would answer the next row's request.
    srv_->Faults().Clear();
    ASSERT_TRUE(err) << c.status;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_F(PaymentsTest, TheViewOffersThePaymentCapabilitiesAndTheServiceError) {
  std::shared_ptr<ConsumerManagementClient> view = client_->ConsumerManagement();
  ASSERT_NE(view, nullptr);
  // The view comes back as its base type, so callers find the payment operations by casting.
  // Dropping one of those bases from the view would still compile here but fail at run time.
  EXPECT_NE(dynamic_cast<publisherStripePayments*>(view.get()), nullptr);
  auto* device = dynamic_cast<deviceStripePayments*>(view.get());
  ASSERT_NE(device, nullptr);

  auto account = device->PublisherStripeAccount({});
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  EXPECT_EQ(*account, "");

  script("GET", "/v1/payments/account", 403, R"({"error":{"code":"forbidden","title":"Forbidden"}})");
  account = device->PublisherStripeAccount({});
  ASSERT_FALSE(account.has_value());
  // One error has to satisfy both lookups: the command line's service error for the status, and
  // the SDK error it wraps.
  const auto* svc = base::As<Error>(account.error());
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->StatusCode, 403);
  EXPECT_NE(base::As<sdk::zarn::APIError>(account.error()), nullptr);
}

}  // namespace
}  // namespace cli::api
