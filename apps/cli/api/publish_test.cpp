// Publishing: the request, the confirmation of every requested setting, conflict classes and the
// keep-existing fallback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "apps/cli/api/publish.h"
#include "apps/cli/api/publisher_fixture_testing.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// A policy that passes validation at version 1. Tests pass version 2 to get the same policy
// refused.
sdk::zarn::ConsumerAccessPolicy contract(int64_t version = 1) {
  sdk::zarn::ConsumerAccessPolicy p;
  p.Mode = "contract";
  p.Version = version;
  p.ContractID = "c1";
  return p;
}

// Accepted targets have an empty want; the others must match the whole message, with the
// sentinel's text in front. An upper-case scheme is accepted, and a bare host name fails on its
// missing scheme.
TEST(PublishChecksTest, TargetURL) {
  struct Case {
    std::string target;
    std::string want;  // the message's end; empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"https://app.example.com/x", ""},
           {"HTTP://app.example.com", ""},
           {" ", "target URL must not be empty"},
           {"ftp://files.example.com", "target URL must use http or https"},
           {"app.example.com", "target URL must use http or https"},
           {"https:///path", "target URL must include a host"},
           {"https://user@app.example.com", "target URL must not include credentials"},
           {"https://@app.example.com", "target URL must not include credentials"},
       }) {
    base::Error err = validateTargetURL(c.target);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.target << ": " << err.Message();
      continue;
    }
    // Stops the test here if the target was accepted, so the next line does not compare the
    // message of an empty error.
    ASSERT_TRUE(err) << c.target;
    EXPECT_EQ(err.Message(), "zarn: invalid resource request: " + c.want) << c.target;
  }
  // The closing bracket is missing, so parsing itself fails. The end of that message comes from
  // the URL parser, hence only the start is compared.
  base::Error parse = validateTargetURL("http://[::1");
  ASSERT_TRUE(parse);
  EXPECT_THAT(parse.Message(), HasSubstr("zarn: invalid resource request: target URL: "));
}

// Tells two refusals apart: a price that its policy or resource type does not allow, and a policy
// that is invalid or clashes with other options.
TEST(PublishChecksTest, ConsumerPolicyAndCreditPrice) {
  const std::string credit = "zarn: invalid resource request: credit pricing requires private URL contract access";
  const std::string invalid = "zarn: invalid resource request: invalid private access policy";
  auto opts = [](int64_t price, std::optional<sdk::zarn::ConsumerAccessPolicy> p) {
    PublishOptions o;
    o.CreditPrice = price;
    o.ConsumerAccess = std::move(p);
    return o;
  };
  // Price 3 with a contract is valid for a URL. Adding only the connector makes it fail, so the
  // error can have no other cause.
  PublishOptions connector = opts(3, contract());
  connector.ConnectorID = "conn";
  PublishOptions paid = opts(3, contract());
  paid.ConsumerAccess->Payment = sdk::zarn::CRIDPaymentPolicy{"acct_1", "price_1", 0};
  // The price is 0 in this case and the next, which keeps the credit message out of the way and
  // leaves the policy's clash with device keys or public access as the cause.
  PublishOptions withKeys = opts(0, contract());
  withKeys.AllowedDeviceKeys = {"k"};
  PublishOptions publicPolicy = opts(0, contract());
  publicPolicy.Public = true;
  sdk::zarn::ConsumerAccessPolicy review;
  review.Mode = "review";
  review.Version = 1;
  struct Case {
    std::string name;
    PublishOptions o;
    std::string want;
  };
  // Prices 10 and 11 mark the upper limit. The review policy is valid alone but not with a price,
  // because credits need contract access.
  for (const Case& c : std::vector<Case>{
           {"price with contract", opts(10, contract()), ""},
           {"policy alone", opts(0, review), ""},
           {"price 11", opts(11, contract()), credit},
           {"price with connector", connector, credit},
           {"price without policy", opts(2, std::nullopt), credit},
           {"price with review", opts(2, review), credit},
           {"price with payment", paid, credit},
           {"version 2", opts(0, contract(2)), invalid},
           {"with device keys", withKeys, invalid},
           {"public", publicPolicy, invalid},
       }) {
    base::Error err = validatePublishConsumerPolicy(c.o);
    // Success is compared as an empty string, so one expectation serves both outcomes.
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

// Covers the two pure helpers directly, without a service: how far an answered policy may differ
// from the requested one, and the exact edges of the creation window.
TEST(PublishChecksTest, PolicyConfirmationAndCreationWindow) {
  sdk::zarn::ConsumerAccessPolicy want;
  want.Mode = "review";
  want.Version = 1;
  want.ApprovalExpiresIn = "7d";
  sdk::zarn::ConsumerAccessPolicy later = want;
  // An existing resource may have moved on to a later version with another approval period. For a
  // new one the answer has to match the request.
  later.Version = 4;
  later.ApprovalExpiresIn = "30d";
  EXPECT_TRUE(consumerPolicyConfirmed(std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(consumerPolicyConfirmed(want, want, false));
  EXPECT_TRUE(consumerPolicyConfirmed(want, later, true));
  EXPECT_FALSE(consumerPolicyConfirmed(want, later, false));
  // Having existed before does not excuse an answer without any policy.
  EXPECT_FALSE(consumerPolicyConfirmed(want, std::nullopt, true));
  // 2^53 is 9007199254740992, one more than the largest integer up to which a double holds every
  // whole number exactly. The same policy passed with version 4, so the version alone makes it
  // fail.
  later.Version = int64_t{1} << 53;
  EXPECT_FALSE(consumerPolicyConfirmed(want, later, true));

  // With this start and an end 5 s later, the window runs from 1699999940 to 1700000065. Both
  // edges count as inside, one second beyond either does not, and a missing time is refused.
  const base::Time start = base::Time::FromUnix(1700000000, 0);
  const base::Time end = start.Add(std::chrono::seconds(5));
  EXPECT_TRUE(madeDuring(start.Add(-std::chrono::seconds(60)), start, end));
  EXPECT_TRUE(madeDuring(end.Add(std::chrono::seconds(60)), start, end));
  EXPECT_FALSE(madeDuring(start.Add(-std::chrono::seconds(61)), start, end));
  EXPECT_FALSE(madeDuring(end.Add(std::chrono::seconds(61)), start, end));
  EXPECT_FALSE(madeDuring(std::nullopt, start, end));
}

// Runs the client against the suite's service. script() sets the answer to a coming request, while
// seen() and markSeen() let a test look only at the requests sent since a given point.
class PublishTest : public testing::PublisherStandinSuite {
 protected:
  // A target no other test uses.
  std::string target() {
    // Publishing a URL twice finds the existing resource, so a shared target would let one test
    // change the result of another. The counter keeps targets within a test apart as well.
    return "https://app" + std::to_string(++targets_) + ".example.com/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Static because googletest builds a new fixture object for each test, and the count has to go
  // on across them.
  inline static int targets_ = 0;
};

// Compares whole bodies, so a change in the order of the keys, or a key that should have been left
// out, fails the test.
TEST_F(PublishTest, TheRequestBody) {
  PublishOptions o;
  o.ConsumerAccess = contract();
  o.CreditPrice = 3;
  // The empty name lets use_homepage_title through; with a name set it would be left out.
  o.Name = "";
  o.UseHomepageTitle = true;
  o.Tags = {"t"};
  o.Alias = "al";
  o.OriginHeader = OriginHeader{"X-Key", "sekret"};
  auto body = newPublishRequest("https://a.example.com", o, true);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body,
            R"({"consumer_access":{"mode":"contract","version":1,"contract_id":"c1","credits":3},"private":true,)"
            R"("type":"url","target_url":"https://a.example.com","use_homepage_title":true,"tags":["t"],"alias":"al",)"
            R"("origin_header":{"name":"X-Key","value":"sekret"}})");

  // Sets the same homepage title option as above, but a tunnel must not send it. The empty target
  // is allowed because a connector is named, and target_url is left out.
  PublishOptions tunnel;
  tunnel.ConnectorID = "conn-1";
  tunnel.Public = true;
  tunnel.UseHomepageTitle = true;
  tunnel.AllowedDeviceKeys = {"k1"};
  // The status does not matter to the body under test. That exactly one request is seen also shows
  // that the 500 did not cause a second POST.
  script("POST", "/v1/resources", 500, R"({"error":{"title":"no"}})");
  auto r = client_->Publish({}, "", tunnel);
  ASSERT_FALSE(r.has_value());
  auto sent = seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"private":false,"allowed_device_keys":["k1"],"slug":"conn-1","find_or_create":true,"type":"tunnel"})");

  // Starts a new count, so the last expectation proves that neither of the two invalid publishes
  // below sent anything.
  markSeen();
  tunnel.OriginHeader = OriginHeader{"X-Key", "v"};
  r = client_->Publish({}, "", tunnel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "zarn: invalid resource request: an origin header applies only to a URL resource");
  r = client_->Publish({}, "ftp://x", PublishOptions{});
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidResourceRequest));
  EXPECT_TRUE(seen().empty());
}

// Publishes the same target twice: the first call creates the resource, and the second must return
// the same CRID with found_existing true.
TEST_F(PublishTest, PublishesAndFindsTheExistingResource) {
  const std::string t = target();
  PublishOptions o;
  o.AllowedDeviceKeys = {"k2", "k1"};
  o.OriginHeader = OriginHeader{"x-api-key", "v"};
  auto made = client_->Publish({}, t, o);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->Private, true);
  EXPECT_EQ(made->FoundExisting, false);
  EXPECT_EQ(made->TargetURL, t);
  // The service answers with another spelling of the header name than the one sent. Publish
  // accepts it, so the names are compared without regard to case.
  EXPECT_EQ(made->OriginHeaderName, "X-Api-Key");
  EXPECT_FALSE(made->CRID.empty());

  // The same keys in the other order are still the same grant, both for the service and for the
  // check in Publish.
  o.AllowedDeviceKeys = {"k1", "k2"};
  auto again = client_->Publish({}, t, o);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->FoundExisting, true);
  EXPECT_EQ(again->CRID, made->CRID);
}

// Sets up one public and one private resource, then publishes each again with one different
// setting and checks which class of conflict comes back.
TEST_F(PublishTest, ConflictsAreClassified) {
  const std::string pub = target();
  ASSERT_TRUE(client_->Publish({}, pub, [] {
    PublishOptions o;
    o.Public = true;
    return o;
  }()).has_value());
  const std::string priv = target();
  PublishOptions keyed;
  // The key and the header give the later cases something to differ from.
  keyed.AllowedDeviceKeys = {"k1"};
  keyed.OriginHeader = OriginHeader{"X-Key", "v1"};
  ASSERT_TRUE(client_->Publish({}, priv, keyed).has_value());

  struct Case {
    std::string name;
    std::string target;
    PublishOptions o;
    ExistingAccess existing;
  };
  PublishOptions asPrivate;
  asPrivate.NamedAccessFlags = {"--private"};
  PublishOptions asPublic;
  asPublic.Public = true;
  PublishOptions otherKeys;
  otherKeys.AllowedDeviceKeys = {"k9"};
  // The policy differs while no specific code for that is known to publishProblem, so the result
  // is the unknown class.
  PublishOptions otherPolicy;
  otherPolicy.ConsumerAccess = contract();
  for (const Case& c : std::vector<Case>{
           {"public exists", pub, asPrivate, ExistingAccess::kPublic},
           {"private exists", priv, asPublic, ExistingAccess::kPrivate},
           {"other keys", priv, otherKeys, ExistingAccess::kDeviceKeys},
           {"other settings", priv, otherPolicy, ExistingAccess::kUnknown},
       }) {
    auto r = client_->Publish({}, c.target, c.o);
    ASSERT_FALSE(r.has_value()) << c.name;
    const auto* conflict = base::As<PublishAccessConflictError>(r.error());
    ASSERT_NE(conflict, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(conflict->Existing, c.existing) << c.name;
    // The flags have to reach the error unchanged, since only the caller knows what the user
    // typed.
    EXPECT_EQ(conflict->NamedFlags, c.o.NamedAccessFlags) << c.name;
    // Both lookups go through Unwrap: one finds the sentinel, the other the service's original
    // error with its status.
    EXPECT_TRUE(base::Is(r.error(), ErrPublishedWithOtherAccess)) << c.name;
    EXPECT_EQ(base::As<Error>(r.error())->StatusCode, 400) << c.name;
  }

  // Only the header value changes. Privacy and keys still match, so the header is the one possible
  // reason for the refusal.
  PublishOptions otherHeader = keyed;
  otherHeader.OriginHeader->Value = "v2";
  auto header = client_->Publish({}, priv, otherHeader);
  ASSERT_FALSE(header.has_value());
  EXPECT_NE(base::As<OriginHeaderMismatchError>(header.error()), nullptr);
  EXPECT_EQ(header.error().Message(), std::string(ErrOriginHeaderMismatch.Text()));

  // The code is compared without regard to case; only a 400 is a conflict.
  script("POST", "/v1/resources", 400, problemBody("PRIVACY_MISMATCH"));
  // The target is new, so the conflict can come only from the scripted answer.
  auto upper = client_->Publish({}, target(), PublishOptions{});
  ASSERT_FALSE(upper.has_value());
  ASSERT_NE(base::As<PublishAccessConflictError>(upper.error()), nullptr);
  // The code is the same as before but the status is 409, and the error must stay a plain service
  // error.
  script("POST", "/v1/resources", 409, problemBody("privacy_mismatch"));
  auto other = client_->Publish({}, target(), PublishOptions{});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(base::As<PublishAccessConflictError>(other.error()), nullptr);
  EXPECT_EQ(base::As<Error>(other.error())->StatusCode, 409);
}

// Each case scripts a 201 whose row is altered by patch and whose meta is given separately. It
// shows that a success status alone is not enough for Publish to return a CRID.
TEST_F(PublishTest, EveryRequestedSettingMustShow) {
  const auto row = add();  // any valid identity for the scripted answers
  PublishOptions keys;
  keys.AllowedDeviceKeys = {"k1", "k2"};
  struct Case {
    std::string name;
    PublishOptions o;
    std::string patch;
    std::string meta;
    std::string want;  // empty: success
  };
  PublishOptions header;
  header.OriginHeader = OriginHeader{"x-key", "v"};
  PublishOptions requests;
  requests.AllowRequests = true;
  PublishOptions policy;
  // The contract with price 2 serves three cases: no policy in the answer, contract c2 instead of
  // c1, and an exact match.
  policy.ConsumerAccess = contract();
  policy.CreditPrice = 2;
  // The same missing key appears twice: with found_existing false the answer is invalid, with true
  // it is a conflict. Keys in another order, or keys nobody asked for, pass.
  for (const Case& c : std::vector<Case>{
           {"no private", PublishOptions{}, R"({"private":null})", "{}",
            "the service did not confirm that this resource is private, so no CRID was printed."},
           {"public answer", PublishOptions{}, R"({"private":false})", "{}", "did not confirm that this resource is private"},
           {"keys in another order", keys, R"({"private":true,"allowed_device_keys":["k2","k1"]})", "{}", ""},
           {"a key missing", keys, R"({"private":true,"allowed_device_keys":["k1"]})", R"({"found_existing":false})",
            "zarn: invalid API response: API did not confirm the requested device grants"},
           {"a key missing, existing", keys, R"({"private":true,"allowed_device_keys":["k1"]})",
            R"({"found_existing":true})",
            "this target is already published, and its allowed devices differ from the ones this command named"},
           {"keys not asked", PublishOptions{}, R"({"private":true,"allowed_device_keys":["zz"]})", "{}", ""},
           {"other header", header, R"({"private":true,"origin_header_name":"X-Other"})", "{}",
            "the service did not confirm the origin header for " + row.crid +
                ". The resource exists, and requests to the target may not carry the header. Set it with `zarn "
                "origin-header set " + row.crid + " <name>`, or check that this service offers origin headers"},
           {"no access_requests", requests, R"({"private":true})", "{}",
            "this service does not offer access requests yet. The resource was published as a private resource "
            "without them; run the command again without --allow-requests to see its CRID"},
           {"access requests off", requests, R"({"private":true,"access_requests":false})", "{}",
            "the service did not turn on access requests for this resource, so no CRID was printed."},
           {"policy missing", policy, R"({"private":true})", "{}",
            "zarn: invalid API response: API did not confirm the requested private access policy"},
           {"other policy, existing", policy,
            R"({"private":true,"consumer_access":{"mode":"contract","version":1,"contract_id":"c2","credits":2}})",
            R"({"found_existing":true})", "the existing resource has a different private access policy"},
           {"policy confirmed", policy,
            R"({"private":true,"consumer_access":{"mode":"contract","version":1,"contract_id":"c1","credits":2}})",
            "{}", ""},
       }) {
    script("POST", "/v1/resources", 201, rowAnswer(row, c.patch, c.meta));
    auto r = client_->Publish({}, target(), c.o);
    // Clears what was scripted before the result is judged, so nothing carries over even when a
    // case ends early with continue.
    srv_->Faults().Clear();
    if (c.want.empty()) {
      // The error is read only if the expectation fails, because googletest does not evaluate the
      // streamed text otherwise.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want)) << c.name;
  }
}

TEST_F(PublishTest, AccessRequests) {
  // An existing private resource without them: Publish turns them on.
  const std::string t = target();
  auto first = client_->Publish({}, t, PublishOptions{});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // Switches the setting off explicitly, so that the next publish finds an existing resource
  // without it and has to take the second step in confirmAccessRequests.
  ASSERT_TRUE(client_->SetAccessRequests({}, first->CRID, false).has_value());
  PublishOptions requests;
  requests.AllowRequests = true;
  auto r = client_->Publish({}, t, requests);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // This flag is set only after the extra call, so it separates "turned on now" from "was already
  // on".
  EXPECT_TRUE(r->AccessRequestsTurnedOn);
  EXPECT_EQ(r->AccessRequests, true);

  // ... and when that fails, the error says so.
  ASSERT_TRUE(client_->SetAccessRequests({}, r->CRID, false).has_value());
  // Turning access requests on is a PATCH of the resource, so the publish itself succeeds and only
  // the second step is refused.
  script("PATCH", "/v1/resources/" + r->CRID, 403, R"({"error":{"code":"forbidden","title":"Forbidden","detail":"not yours"}})");
  auto refused = client_->Publish({}, t, requests);
  ASSERT_FALSE(refused.has_value());
  const auto* notOn = base::As<AccessRequestsNotTurnedOnError>(refused.error());
  ASSERT_NE(notOn, nullptr) << refused.error().Message();
  EXPECT_EQ(notOn->CRID, r->CRID);
  // The reason is the service's detail, not its title "Forbidden".
  EXPECT_EQ(notOn->Reason(), "not yours");
  EXPECT_EQ(refused.error().Message(),
            "this target is already published as a private resource, but access requests could not be turned on for "
            "it: not yours");

  // A service without them refuses with 400 and has no listing.
  setSwitches(false, true);
  // The target is new, so the refusal cannot be a conflict, and the message may say that nothing
  // was published.
  auto unsupported = client_->Publish({}, target(), requests);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().Message(),
            "this service does not offer access requests yet. Nothing was published; run the command again without "
            "--allow-requests to publish the resource as private");
}

// Follows the fallback from its normal use to the cases in which it must not run or must give way
// to the first refusal.
TEST_F(PublishTest, KeepExistingPublic) {
  PublishOptions keep;
  keep.KeepExistingPublic = true;
  const std::string t = target();
  PublishOptions asPublic;
  asPublic.Public = true;
  auto existing = client_->Publish({}, t, asPublic);
  ASSERT_TRUE(existing.has_value()) << existing.error().Message();

  // Leaves the setup publish out of the count, so the two requests below are the refused one and
  // its repeat.
  markSeen();
  auto kept = client_->Publish({}, t, keep);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_TRUE(kept->KeptPublic);
  EXPECT_EQ(kept->CRID, existing->CRID);
  auto sent = seen();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0].body, HasSubstr(R"("private":true)"));
  // Searching the whole body works because the target URL holds this test's name, and that does
  // not contain the word "private".
  EXPECT_EQ(sent[1].body.find("private"), std::string::npos);

  // Without the option, or with something private asked for, there is no fallback.
  PublishOptions keyed = keep;
  // A device key is enough to make mayKeepExistingPublic false, even though KeepExistingPublic is
  // still set.
  keyed.AllowedDeviceKeys = {"k"};
  auto noFallback = client_->Publish({}, t, keyed);
  ASSERT_FALSE(noFallback.has_value());
  EXPECT_NE(base::As<PublishAccessConflictError>(noFallback.error()), nullptr);

  // A second refusal that is again a conflict returns the first one.
  script("POST", "/v1/resources", 400, problemBody("privacy_mismatch"));
  // Answers the second POST. Its conflict is of another class than the first, so the class in the
  // result shows which refusal was returned.
  script("POST", "/v1/resources", 400, problemBody("device_keys_mismatch"));
  auto first = client_->Publish({}, target(), keep);
  ASSERT_FALSE(first.has_value());
  ASSERT_NE(base::As<PublishAccessConflictError>(first.error()), nullptr);
  // A refused private request means that a public resource exists; kDeviceKeys here would mean
  // that the second refusal had replaced the first.
  EXPECT_EQ(base::As<PublishAccessConflictError>(first.error())->Existing, ExistingAccess::kPublic);
}

// Plays the case in which the target was unpublished between the two requests, so the repeat makes
// a new public resource. It covers a deletion that works, one refused with 403, one answered with
// 404, and a resource too old to delete.
TEST_F(PublishTest, AnUnaskedPublicResourceIsDeleted) {
  PublishOptions keep;
  keep.KeepExistingPublic = true;
  // The code is not one that publishProblem knows, so the detail text decides. Its capital letter
  // shows that the text is compared in lower case.
  const std::string generic = problemBody("resource_conflict", "Existing resource access settings differ");
  // The second answer: a new public resource, created 30 s after the request.
  // The rows are taken once: the first one is gone when it is answered again.
  std::map<std::string, std::string> rows;
  // Scripts both answers of the fallback: the general refusal, then a 201 with a new public row.
  // The offset sets created_at relative to the suite's clock and so decides whether madeDuring
  // accepts it.
  auto fresh = [&](const standin::ManagedIdentity& row, base::Duration after) {
    if (!rows.contains(row.crid)) rows[row.crid] = standin::ManagedResourceRow(srv_->backend(), row.crid);
    const std::string created = now_.Add(after).FormatRFC3339Nano();
    script("POST", "/v1/resources", 400, generic);
    script("POST", "/v1/resources", 201,
           standin::PatchAnswerData(R"({"data":)" + rows[row.crid] + R"(,"meta":{"found_existing":false}})",
                                    R"({"private":false,"created_at":")" + created + R"("})"));
  };

  const auto deletable = add();
  // 30 s after the clock is within the 60 s of slack, so the resource counts as made by this
  // command.
  fresh(deletable, std::chrono::seconds(30));
  auto r = client_->Publish({}, target(), keep);
  ASSERT_FALSE(r.has_value());
  const auto* unasked = base::As<unaskedPublicError>(r.error());
  ASSERT_NE(unasked, nullptr) << r.error().Message();
  EXPECT_FALSE(unasked->notDeleted);
  EXPECT_THAT(r.error().Message(), HasSubstr("so the command deleted it and printed no CRID"));
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidAPIResponse));
  // The resource can no longer be fetched, so the deletion really reached the service and was not
  // merely reported.
  EXPECT_FALSE(client_->Resource({}, deletable.crid).has_value());

  const auto stuck = add();
  fresh(stuck, std::chrono::seconds(30));
  // Only the deletion is refused. The resource stays in place, which the last case below relies
  // on.
  script("DELETE", "/v1/resources/" + stuck.crid, 403, R"({"error":{"title":"Forbidden"}})");
  r = client_->Publish({}, target(), keep);
  ASSERT_FALSE(r.has_value());
  unasked = base::As<unaskedPublicError>(r.error());
  ASSERT_NE(unasked, nullptr) << r.error().Message();
  ASSERT_TRUE(unasked->notDeleted);
  // The full message is the user's text plus the cause, while UserMessage stays free of the
  // service's wording.
  EXPECT_EQ(r.error().Message(), unasked->UserMessage() + ": the Zarn service reported a problem: Forbidden (HTTP 403)");
  EXPECT_THAT(unasked->UserMessage(), HasSubstr("the command could not delete it"));

  // A 404 to the deletion does not show that the resource is gone.
  fresh(deletable, std::chrono::seconds(30));
  // The resource was deleted in the first case and only its stored row is answered again, so this
  // deletion meets a real 404.
  r = client_->Publish({}, target(), keep);
  ASSERT_FALSE(r.has_value());
  unasked = base::As<unaskedPublicError>(r.error());
  ASSERT_NE(unasked, nullptr) << r.error().Message();
  ASSERT_TRUE(unasked->notDeleted);
  EXPECT_THAT(unasked->notDeleted.Message(), HasSubstr("answered 404"));
  EXPECT_THAT(unasked->UserMessage(), HasSubstr("Run `zarn list` to find it"));

  // Made long before the request: not this command's doing, so nothing is deleted.
  fresh(stuck, -std::chrono::minutes(2));
  // Two minutes before the clock is outside the 60 s of slack. Marking here keeps the deletions of
  // the earlier cases out of the check below.
  markSeen();
  r = client_->Publish({}, target(), keep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(base::As<publishPrivacyError>(r.error()), nullptr) << r.error().Message();
  for (const auto& s : seen()) EXPECT_NE(s.method, "DELETE");
  // The resource is still there, so leaving it alone is checked by its state as well as by the
  // requests sent.
  EXPECT_TRUE(client_->Resource({}, stuck.crid).has_value());
}

}  // namespace
}  // namespace cli::api
