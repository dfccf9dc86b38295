/*
 * Runs the consumer access calls of Client against a test service and checks both the requests
 * sent and the results returned. The fixture gives each test a fresh connector resource, so
 * versions start from a known point. Some tests let the service keep real state and follow
 * versions through several calls; others use arm to plant an exact answer and check how the client
 * judges it. seen() holds the recorded requests, and an empty record shows that bad input was
 * refused locally.
 */
#include "sdk/zarn/client/consumer_access.h"

#include <gtest/gtest.h>

#include "sdk/zarn/client/connector_resources.h"
#include "sdk/zarn/client/consumer_policy.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/standin_client_testing.h"
#include "sdk/zarn/errors.h"
#include "standin/tunnel_resources.h"

namespace sdk::zarn {
namespace {

// Valid for version 1 and up; tests vary the version alone to get policies that share a
// definition.
ConsumerAccessPolicy reviewPolicy(int64_t version) {
  ConsumerAccessPolicy p;
  p.Mode = "review";
  p.Version = version;
  p.ApprovalExpiresIn = "7d";
  return p;
}

// Payment is set here, which makes UpdateConsumerAccess also require "private": true in the
// answer.
ConsumerAccessPolicy paidPolicy(int64_t version) {
  ConsumerAccessPolicy p;
  p.Mode = "contract";
  p.Version = version;
  p.ContractID = "c1";
  p.Payment = CRIDPaymentPolicy{"acct_1", "price_1", 0};
  return p;
}

// Each test works on a tunnel resource of its own.
class ConsumerAccessExchange : public testing::StandinClientSuite {
 protected:
  void SetUp() override {
    StandinClientSuite::SetUp();
    // The counter gives a new slug per test, since reusing one could bring back a resource whose
    // policy version has already moved past 0.
    const std::string slug = "consumers-" + std::to_string(++resources_);
    auto made = client().EnsureConnectorResource(base::Background(), slug);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    // Kept in the fixture because the tests need the CRID and the public key after the second
    // SetUp.
    resource_ = made->Resource;
    StandinClientSuite::SetUp();  // the requests of the test only
  }

  // The resource as the service answers a policy update, with its policy and privacy.
  std::string resourceAnswer(const ConsumerAccessPolicy* policy, std::optional<bool> is_private,
                             const ConnectorResource* as = nullptr) const {
    // Passing another resource yields an answer whose key and CRID fit each other but belong to a
    // resource that was not asked for.
    if (as == nullptr) as = &resource_;
    base::json::Writer w;
    w.BeginObject().Key("data").BeginObject();
    // A null policy leaves "consumer_access" out altogether, which is how the "no policy" case is
    // made.
    if (policy != nullptr) {
      w.Key("consumer_access");
      WriteConsumerAccessPolicy(w, *policy);
    }
    w.Member("resource_id", as->ResourcePublicKey)
        .Member("crid", as->CRID)
        .MemberOmitEmpty("private", is_private)
        .EndObject()
        .EndObject();
    // A writer failure turns into an empty body, so it would surface as a failed expectation in
    // the test using it.
    return w.Finish().value_or("");
  }

  // The CRID is used unescaped, so comparisons with recorded targets hold only while a CRID has no
  // characters that PathEscape changes.
  std::string path() const { return "/v1/resources/" + resource_.CRID; }

  // Static because gtest builds a new fixture object for each test; a plain member would restart
  // at 0 every time.
  inline static int resources_ = 0;
  ConnectorResource resource_;
};

TEST_F(ConsumerAccessExchange, UpdateUnderExpectedVersion) {
  const base::Context ctx = base::Background();
  // A new resource has no policy yet, so the first update expects version 0 and sends version 1.
  ASSERT_TRUE(client().UpdateConsumerAccess(ctx, resource_.CRID, 0, reviewPolicy(1)).ok());
  EXPECT_EQ(seen().back().method, "PATCH");
  // Compared as text, so the order of the members counts, and expected_consumer_access_version
  // must appear even though it is 0.
  EXPECT_EQ(seen().back().body, R"({"consumer_access":{"mode":"review","version":1,"approval_expires_in":"7d"},)"
                                R"("expected_consumer_access_version":0})");
  ASSERT_TRUE(client().UpdateConsumerAccess(ctx, resource_.CRID, 1, reviewPolicy(2)).ok());

  // A stale version is the service's refusal.
  base::Error stale = client().UpdateConsumerAccess(ctx, resource_.CRID, 1, reviewPolicy(2));
  // Repeating the step from 1 to 2 passes the local check, as 2 - 1 is 1; only the service knows
  // it is already at 2. The pointer is asserted first because the next line dereferences it.
  ASSERT_NE(base::As<APIError>(stale), nullptr);
  EXPECT_EQ(base::As<APIError>(stale)->StatusCode, 409);

  auto read = client().GetConnectorResource(ctx, resource_.CRID);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // Reading the resource back shows that version 2 was stored and that the refused update changed
  // nothing.
  EXPECT_TRUE(read->ConsumerAccess->Equal(reviewPolicy(2)));
}

TEST_F(ConsumerAccessExchange, UpdateRefusedBeforeAnyRequest) {
  const base::Context ctx = base::Background();
  ConsumerAccessPolicy invalid = reviewPolicy(1);
  // Makes Validate fail while the version stays right, so the error can only come from the policy.
  invalid.ApprovalExpiresIn = "1m";
  struct Case {
    std::string name;
    base::Error err;
    std::string text;  // exact when set
  };
  const std::string follow = "zarn: invalid resource request: policy version must follow expected version";
  // The calls run while this array is built, before the loop starts. Version 6 after expected 4
  // fails because 6 - 1 is 5. The bad crid case leaves its text empty and so checks only the kind
  // of error.
  const Case cases[] = {
      {"version skips", client().UpdateConsumerAccess(ctx, resource_.CRID, 4, reviewPolicy(6)), follow},
      {"negative expected", client().UpdateConsumerAccess(ctx, resource_.CRID, -1, reviewPolicy(1)), follow},
      {"invalid policy", client().UpdateConsumerAccess(ctx, resource_.CRID, 0, invalid), invalid.Validate().Message()},
      {"bad crid", client().UpdateConsumerAccess(ctx, "crid", 0, reviewPolicy(1)), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(c.err, ErrInvalidResourceRequest)) << c.err.Message();
    if (!c.text.empty()) EXPECT_EQ(c.err.Message(), c.text);
  }
  // Covers all the calls above: none of them may have reached the service.
  EXPECT_EQ(seen().size(), 0u);
}

TEST_F(ConsumerAccessExchange, UpdateAnswersThatDoNotConfirm) {
  const base::Context ctx = base::Background();
  const ConsumerAccessPolicy v4 = reviewPolicy(4);
  const ConsumerAccessPolicy v5 = reviewPolicy(5);
  const ConsumerAccessPolicy paid = paidPolicy(5);
  // Has the same version as v5 but another definition, so comparing versions alone would wrongly
  // accept it.
  ConsumerAccessPolicy otherDefinition = reviewPolicy(5);
  otherDefinition.RequirePasskey = true;
  auto other = client().EnsureConnectorResource(ctx, "consumers-other");
  ASSERT_TRUE(other.has_value());
  const std::string mismatch = "zarn: invalid API response: consumer policy response mismatch";
  struct Case {
    std::string name;
    std::string body;
    // A reference, so v5 and paid must be declared before the array and outlive it.
    const ConsumerAccessPolicy& requested;
    std::string text;
    bool outcomeUnknown;
  };
  // Each body fails one check in UpdateConsumerAccess, and the text shows which. "other resource"
  // passes the key match and fails only on the requested CRID, whereas "unbound crid" pairs this
  // resource's key with another's CRID and stops earlier.
  const Case cases[] = {
      {"older version", resourceAnswer(&v4, true), v5, mismatch, false},
      {"other definition", resourceAnswer(&otherDefinition, true), v5, mismatch, false},
      {"no policy", resourceAnswer(nullptr, true), v5, mismatch, false},
      {"paid without private", resourceAnswer(&paid, std::nullopt), paid, mismatch, false},
      {"other resource", resourceAnswer(&v5, true, &other->Resource), v5, mismatch, false},
      {"unbound crid", R"({"data":{"resource_id":")" + resource_.ResourcePublicKey + R"(","crid":")" +
                           other->Resource.CRID + R"("}})",
       v5, "zarn: invalid API response: missing or invalid key-bound CRID", true},
      {"no data", R"({"data":null})", v5, "zarn: invalid API response: missing resource", false},
      {"bad key", R"({"data":{"resource_id":"x","crid":"y"}})", v5,
       "zarn: invalid API response: missing or invalid resource public key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plants the answer for the PATCH, so the result depends on the body under test and not on the
    // policy the service holds.
    arm("PATCH", path(), 200, c.body);
    base::Error err = client().UpdateConsumerAccess(ctx, resource_.CRID, 4, c.requested);
    EXPECT_EQ(err.Message(), c.text);
    // Only the key and CRID failures leave the outcome unknown; a caller can tell them from a
    // plain mismatch by this error kind.
    EXPECT_EQ(base::Is(err, ErrAPIRequestOutcomeUnknown), c.outcomeUnknown);
  }
  // The paid policy confirmed by a private resource.
  arm("PATCH", path(), 200, resourceAnswer(&paid, true));
  // The same paid policy failed above without "private", so the flag is what makes the difference
  // here.
  EXPECT_TRUE(client().UpdateConsumerAccess(ctx, resource_.CRID, 4, paid).ok());
}

TEST_F(ConsumerAccessExchange, Invitations) {
  const base::Context ctx = base::Background();
  auto inv = client().InviteConsumer(ctx, resource_.CRID, "ann@example.com");
  ASSERT_TRUE(inv.has_value()) << inv.error().Message();
  EXPECT_EQ(inv->Status, "pending");
  EXPECT_EQ(inv->Version, 1);
  EXPECT_EQ(seen().back().body, R"({"email":"ann@example.com"})");

  // The version goes from 1 to 2, so the next call naming 1 must get a 409 and the revoke below
  // has to name 2.
  auto resent = client().ResendConsumerInvitation(ctx, resource_.CRID, inv->ID, 1);
  ASSERT_TRUE(resent.has_value()) << resent.error().Message();
  EXPECT_EQ(resent->Version, 2);
  EXPECT_EQ(seen().back().body, R"({"expected_version":1})");
  auto stale = client().ResendConsumerInvitation(ctx, resource_.CRID, inv->ID, 1);
  EXPECT_EQ(base::As<APIError>(stale.error())->StatusCode, 409);

  auto revoked = client().RevokeConsumerInvitation(ctx, resource_.CRID, inv->ID, 2);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Message();
  EXPECT_EQ(revoked->Status, "revoked");
  EXPECT_EQ(revoked->Version, 3);
  EXPECT_EQ(seen().back().method, "DELETE");
  // Shows that the version is sent in the query for a DELETE.
  EXPECT_EQ(seen().back().target, path() + "/invitations/" + inv->ID + "?expected_version=2");

  // Two more invitations make three in total, enough to spill onto a second page, as the service
  // returns two at a time here.
  ASSERT_TRUE(client().InviteConsumer(ctx, resource_.CRID, "bob@example.com").has_value());
  ASSERT_TRUE(client().InviteConsumer(ctx, resource_.CRID, "cy@example.com").has_value());
  auto first = client().ListConsumerInvitations(ctx, resource_.CRID, "");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(seen().back().target, path() + "/invitations?cursor=");
  ASSERT_EQ(first->Data.size(), 2u);
  // The revoked invitation is still listed, so a listing is not limited to pending ones.
  EXPECT_EQ(first->Data[0].Email, "ann@example.com");
  EXPECT_FALSE(first->Meta.NextCursor.empty());
  auto second = client().ListConsumerInvitations(ctx, resource_.CRID, first->Meta.NextCursor);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  ASSERT_EQ(second->Data.size(), 1u);
  EXPECT_EQ(second->Data[0].Email, "cy@example.com");
  // The empty cursor marks the last page and ends the walk.
  EXPECT_TRUE(second->Meta.NextCursor.empty());
}

TEST_F(ConsumerAccessExchange, Grants) {
  const base::Context ctx = base::Background();
  // Grants are put straight into the service's state, since no client call used here creates a
  // pending one.
  auto pending = standin::AddPendingConsumerGrant(srv_->State(), resource_.CRID, "ann@example.com");
  auto other = standin::AddPendingConsumerGrant(srv_->State(), resource_.CRID, "bob@example.com");
  ASSERT_TRUE(pending && other);

  ConsumerGrantApproval contract;
  contract.ExpectedVersion = 1;
  contract.EntitlementID = "ent_1";
  // This Unix time is 2030-01-01T00:00:00Z, the text expected in the body below.
  contract.ExpiresAt = base::Time::FromUnix(1893456000, 0);
  auto approved = client().ApproveConsumerGrant(ctx, resource_.CRID, *pending, contract);
  ASSERT_TRUE(approved.has_value()) << approved.error().Message();
  // The credential members were left empty and must not appear at all, not even as empty strings.
  EXPECT_EQ(seen().back().body, R"({"expected_version":1,"entitlement_id":"ent_1","expires_at":"2030-01-01T00:00:00Z"})");
  EXPECT_EQ(approved->Status, "active");
  EXPECT_EQ(approved->Version, 2);
  EXPECT_EQ(approved->EntitlementID, "ent_1");
  EXPECT_EQ(approved->ExpiresAt, contract.ExpiresAt);

  auto denied = client().DenyConsumerGrant(ctx, resource_.CRID, *other, 1);
  ASSERT_TRUE(denied.has_value()) << denied.error().Message();
  EXPECT_EQ(denied->Status, "denied");
  auto revoked = client().RevokeConsumerGrant(ctx, resource_.CRID, *pending, 2);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Message();
  EXPECT_EQ(revoked->Status, "revoked");
  EXPECT_EQ(seen().back().target, path() + "/consumer-grants/" + *pending + "?expected_version=2");
  // Names version 2 again after the revoke has used it, so the service answers 409.
  EXPECT_EQ(base::As<APIError>(client().RevokeConsumerGrant(ctx, resource_.CRID, *pending, 2).error())->StatusCode,
            409);

  // A key opt-in makes a grant for a credential.
  ConsumerGrantApproval key;
  // ExpectedVersion stays at its default of 0, which goes with the id "new", as there is no
  // earlier grant to name.
  key.CredentialKind = "device";
  key.CredentialID = "dev_1";
  key.CredentialPublicKey = "AAAA";
  auto opted = client().ApproveConsumerGrant(ctx, resource_.CRID, "new", key);
  ASSERT_TRUE(opted.has_value()) << opted.error().Message();
  EXPECT_EQ(opted->CredentialID, "dev_1");
  EXPECT_EQ(opted->Status, "active");

  auto page = client().ListConsumerGrants(ctx, resource_.CRID, "");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // Three grants exist by now: one revoked, one denied and the new one. The first page holds two,
  // leaving the device grant for the second.
  EXPECT_EQ(page->Data.size(), 2u);
  auto rest = client().ListConsumerGrants(ctx, resource_.CRID, page->Meta.NextCursor);
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  ASSERT_EQ(rest->Data.size(), 1u);
  EXPECT_EQ(rest->Data[0].CredentialKind, "device");
}

TEST_F(ConsumerAccessExchange, ItemsRefusedBeforeAnyRequest) {
  const base::Context ctx = base::Background();
  // Empty, blank and dot ids, and one with a leading space, must be refused by all five methods
  // that take an item id.
  for (const std::string id : {"", " \t", ".", "..", " za_secret"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(base::Is(client().ResendConsumerInvitation(ctx, resource_.CRID, id, 1).error(),
                         ErrInvalidResourceRequest));
    EXPECT_TRUE(base::Is(client().RevokeConsumerInvitation(ctx, resource_.CRID, id, 1).error(),
                         ErrInvalidResourceRequest));
    EXPECT_TRUE(base::Is(client().ApproveConsumerGrant(ctx, resource_.CRID, id, {}).error(),
                         ErrInvalidResourceRequest));
    EXPECT_TRUE(base::Is(client().DenyConsumerGrant(ctx, resource_.CRID, id, 1).error(), ErrInvalidResourceRequest));
    EXPECT_TRUE(base::Is(client().RevokeConsumerGrant(ctx, resource_.CRID, id, 1).error(), ErrInvalidResourceRequest));
  }
  // The last value is a valid CRID with "/x" added, so it checks that the whole string is
  // validated and not just its start.
  for (const std::string& crid : {std::string(), std::string("not-a-crid"), resource_.CRID + "/x"}) {
    SCOPED_TRACE(crid);
    EXPECT_TRUE(base::Is(client().InviteConsumer(ctx, crid, "a@b.c").error(), ErrInvalidResourceRequest));
    EXPECT_TRUE(base::Is(client().ListConsumerGrants(ctx, crid, "").error(), ErrInvalidResourceRequest));
  }
  // Must come before the two calls below, which do send requests.
  EXPECT_EQ(seen().size(), 0u);

  // Other ids are escaped as one segment, and so is the cursor.
  (void)client().DenyConsumerGrant(ctx, resource_.CRID, "a/b c", 1);
  EXPECT_EQ(seen().back().target, path() + "/consumer-grants/a%2Fb%20c/deny");
  (void)client().ListConsumerInvitations(ctx, resource_.CRID, "a&b=c");
  // The cursor's "&" and "=" are escaped; left as they are, "b=c" would be read as a second query
  // parameter.
  EXPECT_EQ(seen().back().target, path() + "/invitations?cursor=a%26b%3Dc");
}

TEST_F(ConsumerAccessExchange, DecisionAnswersNeedAnIDAndAVersion) {
  const base::Context ctx = base::Background();
  // The bodies cover a zero version, an empty id, a null record and no record; each must give the
  // same error despite the 200.
  for (const std::string body : {R"({"data":{"id":"inv_1","version":0}})", R"({"data":{"id":"","version":3}})",
                                 R"({"data":null})", R"({"meta":{}})"}) {
    SCOPED_TRACE(body);
    arm("POST", path() + "/invitations", 200, body);
    EXPECT_EQ(client().InviteConsumer(ctx, resource_.CRID, "a@b.c").error().Message(),
              "zarn: invalid API response: missing consumer decision");
    // Repeats the body on a grant call, because invitations and grants share the check in decision
    // but decode with different readers.
    arm("POST", path() + "/consumer-grants/g1/deny", 200, body);
    EXPECT_EQ(client().DenyConsumerGrant(ctx, resource_.CRID, "g1", 1).error().Message(),
              "zarn: invalid API response: missing consumer decision");
  }
}

}  // namespace
}  // namespace sdk::zarn
