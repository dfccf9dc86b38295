// Access requests, approvals, denials and the removal of approved people.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/publisher_fixture_testing.h"
#include "base/http/http.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Lower-case letters in four groups of four pass the client's device id check, so these ids reach
// the service. The tests below show that capitals and the digit 1 are refused.
const std::string kA = "aaaa-aaaa-aaaa-aaaa";
const std::string kB = "bbbb-bbbb-bbbb-bbbb";
const std::string kC = "cccc-cccc-cccc-cccc";

// Checks the report's wording without any service, by filling the fields directly. Each row stands
// for one branch of Headline, so a change in the order of the branches shows up as a wrong
// sentence under the name of its case.
TEST(PasskeyRemovalErrorTest, TextsFollowTheFields) {
  Error svc;
  svc.StatusCode = 500;
  svc.Title = "Internal";
  // Title and Detail are both set and differ, so the expected reasons also prove that the detail
  // is preferred.
  svc.Detail = "the database is away";
  const base::Error problem = base::MakeError<Error>(svc);
  struct Case {
    std::string name;
    PasskeyRemovalError e;
    std::string headline;
    std::string reason;
  };
  // Leaves KeyChange and problem empty, because no headline in the table but the first depends on
  // them. Cases that need them set them on the returned report.
  auto make = [](std::vector<std::string> removed, std::vector<std::string> notFound, std::vector<std::string> notRemoved,
                 removalStop stop, base::Error cause = {}, std::string failed = "") {
    PasskeyRemovalError e;
    e.ID = "crid1";
    e.Removed = std::move(removed);
    e.NotFound = std::move(notFound);
    e.NotRemoved = std::move(notRemoved);
    e.stop = stop;
    e.cause = std::move(cause);
    e.failed = std::move(failed);
    return e;
  };
  // The stop stays at kAtID and only KeyChange is added. Without the early check in Headline, this
  // report would fall through to the sentence about a device id that was not found.
  PasskeyRemovalError keyChange = make({kA}, {}, {}, removalStop::kAtID);
  keyChange.KeyChange = base::MakeError<answerError>("the key change was refused");
  // Used as the cause in the unconfirmed cases, where the expected reason is empty. If Reason
  // stopped suppressing it, "not confirmed" would appear in the message and the comparison would
  // fail.
  const base::Error unconfirmed = base::MakeError<answerError>("not confirmed");
  std::vector<Case> cases = {
      {"key change", keyChange, "access was taken away from " + kA + ". Then the change to the public keys failed",
       "the key change was refused"},
      {"re-read failed", make({kA, kB}, {}, {}, removalStop::kRereadFailed, problem),
       "access was taken away from " + kA + " and " + kB + ". Then the list of who has access could not be read",
       "the database is away"},
      {"list vanished", make({kA}, {}, {}, removalStop::kListVanished, unconfirmed),
       "the service answered that access was taken away from " + kA +
           ". Its answer afterwards did not include the list of approved people, so the removal is not confirmed yet",
       ""},
      {"no list", make({kA}, {}, {}, removalStop::kNoList, unconfirmed),
       "the service answered that access was taken away from " + kA +
           ". This service does not show who has access, so the removal cannot be confirmed from here",
       ""},
      {"still listed", make({kA}, {}, {kB}, removalStop::kStillListed, unconfirmed),
       "access was taken away from " + kA + ". The service answered the same for " + kB + ", but its list still shows " +
           kB + ". " + kB + " still has access",
       ""},
      {"still listed, none removed", make({}, {}, {kA, kB}, removalStop::kStillListed, unconfirmed),
       "the service answered that access was taken away from " + kA + " and " + kB + ", but its list still shows " + kA +
           " and " + kB + ". " + kA + " and " + kB + " still have access",
       ""},
      {"unexplained 404", make({kA}, {kB}, {kC}, removalStop::kUnexplained404, base::NewError("probe failed")),
       "access was taken away from " + kA + ". Then the service found nothing to remove for " + kB +
           ", and the command stopped before it could find out why. " + kC + " still has access",
       "probe failed"},
      {"failed", make({kA}, {}, {kB, kC}, removalStop::kAtID, problem, kB),
       "access was taken away from " + kA + ". Then taking it away from " + kB + " failed, and the command stopped. " +
           kB + " and " + kC + " still have access",
       "the database is away"},
      {"not found later", make({kA}, {kB}, {}, removalStop::kAtID),
       "access was taken away from " + kA + ". Then no approved person had the device id " + kB +
           " on this resource, and the command stopped",
       ""},
      {"one not found", make({}, {kA}, {kB}, removalStop::kAtID),
       "no approved person has the device id " + kA + " on this resource, so nothing was removed. " + kB +
           " still has access",
       ""},
      {"several not found", make({}, {kA, kB}, {}, removalStop::kAtID),
       "no approved person has the device ids " + kA + " and " + kB + " on this resource, so nothing was removed", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.Headline(), c.headline) << c.name;
    EXPECT_EQ(c.e.Reason(), c.reason) << c.name;
    // Only kNoList has a different next step, so the expected text is worked out from the stop and
    // not repeated in each row.
    const std::string next = c.e.stop == removalStop::kNoList
                                 ? "Nothing more can be learned with this command against this service: `zarn grants "
                                   "crid1` does not show who has access either"
                                 : "Run `zarn grants crid1` to see who has access now";
    EXPECT_EQ(c.e.NextStep(), next) << c.name;
    // Rebuilds the whole message from its parts, which fixes the punctuation too: a colon only
    // before a reason that exists, and one full stop before the next step.
    EXPECT_EQ(c.e.Message(), c.headline + (c.reason.empty() ? "" : ": " + c.reason) + ". " + next) << c.name;
  }

  // Unwrap: the sentinel (not for an unexplained 404), the problem, the cause, the key change.
  PasskeyRemovalError all = make({}, {kA}, {}, removalStop::kAtID, problem);
  // Fills all four sources at once, which the client code does not do itself, so that their order
  // in the chain can be checked in one go.
  all.problem = problem;
  all.KeyChange = keyChange.KeyChange;
  auto parts = all.Unwrap();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_TRUE(base::Is(parts[0], ErrNoApprovedPerson));
  EXPECT_TRUE(parts[1].SameAs(problem));
  EXPECT_TRUE(parts[2].SameAs(problem));
  EXPECT_TRUE(parts[3].SameAs(all.KeyChange));
  // The same NotFound field as above, but with the stop that means "could not find out why". The
  // sentinel must then be absent, or callers would blame the device id.
  PasskeyRemovalError unexplained = make({kA}, {kB}, {}, removalStop::kUnexplained404, base::NewError("x"));
  EXPECT_FALSE(base::Is(base::Error(std::make_shared<const PasskeyRemovalError>(unexplained)), ErrNoApprovedPerson));
  PasskeyRemovalError blank = make({kA}, {}, {}, removalStop::kNoList);
  // An empty ID must give the placeholder, since a command printed with a gap in it could not be
  // followed.
  blank.ID = "";
  EXPECT_THAT(blank.NextStep(), HasSubstr("`zarn grants <CRID>`"));
}

// Runs the client against a test service that keeps real state, so an approval or removal can be
// checked by reading the resource again. Single answers can be overridden with script or patchNext
// where a test needs the service to misbehave.
class AccessRequestTest : public testing::PublisherStandinSuite {
 protected:
  // A private resource that takes access requests, with its list of approved people.
  static standin::ManagedIdentity requestable(std::vector<standin::ManagedSpec::Passkey> people = {}) {
    standin::ManagedSpec spec;
    spec.is_private = true;
    spec.access_requests = true;
    spec.allowed_passkeys = std::move(people);
    return add(spec);
  }
  // The last argument is the expiry, given as the zero time, so these requests have none to show.
  // A failed ASSERT here ends only this helper, not the test that called it.
  static void waiting(const standin::ManagedIdentity& row, std::string code, std::string device, std::string name) {
    ASSERT_TRUE(standin::AddWaitingAccessRequest(
        srv_->backend(), row.crid,
        {std::move(code), std::move(device), std::move(name), base::Time::FromUnix(1700000000, 0), base::Time()}));
  }
};

// Follows two requests through their life: both are listed, one is approved and one denied, and
// then each is tried again to see the "not found" answers.
TEST_F(AccessRequestTest, ListApproveAndDeny) {
  const auto row = requestable();
  waiting(row, "123456", kA, "Ada");
  waiting(row, "654321", kB, "Bo");

  // The blanks around the identifier check the trimming, and using the resource id instead of the
  // CRID shows which identifier comes back in the rows.
  auto list = client_->AccessRequests({}, " " + row.resource_id + " ");
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->Requests.size(), 2u);
  EXPECT_EQ(list->Requests[0].Name, "Ada");
  EXPECT_EQ(list->Requests[0].CRID, row.resource_id);  // the identifier asked for
  EXPECT_EQ(list->Requests[0].ResourceID, "");
  EXPECT_EQ(list->Requests[0].RequestedAt, base::Time::FromUnix(1700000000, 0));
  EXPECT_FALSE(list->Requests[0].ExpiresAt.has_value());  // the zero time
  EXPECT_FALSE(list->HasMore);

  auto account = client_->AccessRequests({}, "");
  ASSERT_TRUE(account.has_value()) << account.error().Message();
  // The service object is shared by the whole suite, so requests left by other tests may be listed
  // too. That is why the count is a minimum and the checks look at the last row.
  ASSERT_GE(account->Requests.size(), 2u);
  EXPECT_EQ(account->Requests.back().CRID, row.crid);
  EXPECT_EQ(account->Requests.back().ResourceID, row.resource_id);

  auto approved = client_->ApproveAccessRequest({}, row.crid, "123456");
  ASSERT_TRUE(approved.has_value()) << approved.error().Message();
  EXPECT_EQ(approved->DeviceID, kA);
  EXPECT_EQ(approved->Name, "Ada");
  ASSERT_TRUE(approved->ApprovedAt.has_value());
  // Reads the resource back to show that the approval took effect there, and not only in the
  // answer to the POST.
  auto r = client_->Resource({}, row.crid);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->AllowedPasskeys->size(), 1u);

  // An empty error means success, so the first denial must be false as a condition. The second
  // finds the request gone, which the client reports as not found after checking that the service
  // offers the feature.
  EXPECT_FALSE(client_->DenyAccessRequest({}, row.crid, kB));
  base::Error gone = client_->DenyAccessRequest({}, row.crid, kB);
  ASSERT_TRUE(gone);
  const auto* nf = base::As<accessNotFoundError>(gone);
  ASSERT_NE(nf, nullptr);
  EXPECT_THAT(gone.Message(), HasSubstr("no pending request is from the device id " + kB + " for this resource."));
  // The user text hides the status, but the service's 404 must still be reachable through the
  // chain.
  EXPECT_EQ(base::As<Error>(gone)->StatusCode, 404);

  // A code works once: the request was approved above, so the same code now gets the not-found
  // text, with its digits split.
  auto again = client_->ApproveAccessRequest({}, row.crid, "123456");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(),
            "no pending request has the code 123 456 for this resource. It may have expired, or been approved or "
            "denied already. Ask the person for the code on their screen; `zarn requests <CRID>` shows who is waiting");
  // This code was not added by the test, and the denial must show it in the same split form as an
  // approval does.
  base::Error denyCode = client_->DenyAccessRequest({}, row.crid, "999000");
  EXPECT_THAT(denyCode.Message(), HasSubstr("the code 999 000"));
}

TEST_F(AccessRequestTest, TheAdminRouteAddsAWaitingRequest) {
  const auto row = requestable();
  // Returns 0 when there is no response. EXPECT does not end the lambda, so without that guard a
  // failed call would go on to read a missing value.
  auto post = [&](std::string admin) {
    auto req = base::http::NewRequest({}, "POST", srv_->BaseURL() + "/_standin/access-requests",
                                      R"({"resource":")" + row.crid + R"(","code":"246810","device_id":")" + kC +
                                          R"(","name":"Cy"})");
    EXPECT_TRUE(req.has_value());
    req->Header.Set("X-Standin-Admin", admin);
    auto resp = (*doer_)->Do(*req);
    EXPECT_TRUE(resp.has_value());
    return resp ? resp->StatusCode : 0;
  };
  // The wrong token goes first. The list below must then hold exactly one request, which shows
  // that the refused call added nothing.
  EXPECT_EQ(post("wrong"), 403);
  EXPECT_EQ(post(srv_->AdminToken()), 204);
  auto list = client_->AccessRequests({}, row.crid);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->Requests.size(), 1u);
  EXPECT_EQ(list->Requests[0].DeviceID, kC);
  EXPECT_EQ(list->Requests[0].Name, "Cy");
  // The posted body names no expiry, so the one seen here was set by the service.
  ASSERT_TRUE(list->Requests[0].ExpiresAt.has_value());
}

TEST_F(AccessRequestTest, BadCodesAndRequestsAreRefusedBeforeSending) {
  // The cases are too short, too long, a letter inside, six bytes ending in a byte that is not
  // ASCII, and a full-width 1. That last string looks like six digits but is eight bytes long.
  for (std::string code : {"12345", "1234567", "12a456", "12345\xd9", "１23456"}) {
    // The identifier is empty and so would select no resource, yet the error is about the code.
    // This fixes the order of the two checks.
    auto r = client_->ApproveAccessRequest({}, "", code);
    ASSERT_FALSE(r.has_value()) << code;
    EXPECT_EQ(r.error().Message(), "zarn: invalid resource request: a request code is six digits");
  }
  // Five digits is neither form, the second has capitals, and the third ends in the digit 1. All
  // must get the one text that explains both accepted forms.
  for (std::string req : {"12345", "AAAA-AAAA-AAAA-AAAA", "aaaa-aaaa-aaaa-aaa1"}) {
    base::Error err = client_->DenyAccessRequest({}, "x", req);
    EXPECT_EQ(err.Message(),
              "zarn: invalid resource request: a request is named by a device id of the form xxxx-xxxx-xxxx-xxxx or "
              "by a six-digit code");
  }
  // The repeat is not next to its first use, so comparing only neighbours would miss it.
  auto twice = client_->RemoveAllowedPasskeys({}, "x", {kA, kB, kA});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "zarn: invalid resource request: a device id was given twice");
  auto none = client_->RemoveAllowedPasskeys({}, "x", {});
  EXPECT_EQ(none.error().Message(), "zarn: invalid resource request: no device id to remove");
  // Covers every call in this test: not one of them may have sent a request.
  EXPECT_TRUE(seen().empty());
}

TEST_F(AccessRequestTest, RateLimitsAndAccountRowIdentity) {
  const auto row = requestable();
  const std::string base = "/v1/resources/" + row.crid + "/access-requests/";
  script("DELETE", base + "123456", 429, R"({"error":{"code":"rate_limited","title":"Too Many"}})");
  base::Error byCode = client_->DenyAccessRequest({}, row.crid, "123456");
  EXPECT_NE(base::As<RequestCodeLimitError>(byCode), nullptr);
  // The same 429 body as before, but the request is named by device id. The error must then remain
  // an ordinary service Error, so the body alone does not decide the type.
  script("DELETE", base + kA, 429, R"({"error":{"code":"rate_limited","title":"Too Many"}})");
  base::Error byDevice = client_->DenyAccessRequest({}, row.crid, kA);
  EXPECT_EQ(base::As<RequestCodeLimitError>(byDevice), nullptr);
  EXPECT_EQ(base::As<Error>(byDevice)->StatusCode, 429);

  // A second resource supplies a well-formed id that belongs elsewhere. The row therefore passes
  // any check of form and can fail only because its two ids do not match.
  const auto other = add();
  script("GET", "/v1/access-requests", 200,
         R"({"data":[{"device_id":")" + kA + R"(","crid":")" + row.crid + R"(","resource_id":")" + other.resource_id +
             R"("}],"meta":{"has_more":true}})");
  auto mixed = client_->AccessRequests({}, "");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_THAT(mixed.error().Message(), HasSubstr("zarn: invalid API response: access request resource identity: "));
  // The row also lacks both resource ids. Getting the device id error shows that this check runs
  // before the one on the resource pair.
  script("GET", "/v1/access-requests", 200, R"({"data":[{"device_id":"nope"}]})");
  mixed = client_->AccessRequests({}, "");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Message(), "zarn: invalid API response: access request has an invalid device_id");
}

// Turns the setting on for real once, then alters single fields of the answer to reach each check
// that follows a 200.
TEST_F(AccessRequestTest, SetAccessRequestsConfirmsTheSettingAndPrivacy) {
  const auto row = requestable();
  const std::string path = "/v1/resources/" + row.crid;
  auto on = client_->SetAccessRequests({}, row.crid, true);
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  EXPECT_EQ(on->AccessRequests, true);
  EXPECT_EQ(seen().back().body, R"({"access_requests":true})");

  struct Case {
    bool on;
    std::string patch;
    std::string want;
  };
  // The first two rows keep the setting on and change only the privacy: false means public and
  // null means not stated, each with its own warning. The last two keep the resource private and
  // change only the setting, which is either absent or the opposite of what was asked.
  for (const Case& c : std::vector<Case>{
           {true, R"({"private":false})", "access requests are for a private resource, and the service's answer says"},
           {true, R"({"private":null})", "the service turned access requests on, but its answer does not say"},
           {true, R"({"access_requests":null})",
            "this service does not offer access requests yet: its answer to this change does not show the setting"},
           {true, R"({"access_requests":false})", "the service did not confirm the change to access requests."},
       }) {
    patchNext("PATCH", path, c.patch);
    auto r = client_->SetAccessRequests({}, row.crid, c.on);
    ASSERT_FALSE(r.has_value()) << c.patch;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
  }
  // Turning them off does not look at privacy.
  patchNext("PATCH", path, R"({"private":false})");
  auto off = client_->SetAccessRequests({}, row.crid, false);
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  // The public case must also count as an invalid API response, so that callers testing for that
  // sentinel see it.
  EXPECT_TRUE(base::Is(
      base::Error(std::make_shared<const accessRequestsNotPrivateError>(true)), ErrInvalidAPIResponse));
}

// Each call must end in the "unsupported" error although the service answers them in different
// ways: the setting change is refused, while the other calls get a 404.
TEST_F(AccessRequestTest, AServiceWithoutAccessRequestsIsToldApart) {
  setSwitches(false, true);
  standin::ManagedSpec spec;
  spec.is_private = true;
  const auto row = add(spec);
  auto set = client_->SetAccessRequests({}, row.crid, true);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(), "this service does not offer access requests yet");
  EXPECT_TRUE(base::Is(set.error(), ErrAccessRequestsUnsupported));
  auto got = seen();
  // Exactly two requests: the PATCH and the probe that follows its 400. A message without the
  // extra detail confirms that the refusal was recognised, and not a successful answer that lacked
  // the setting.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/v1/access-requests");

  // Both forms of the listing are tried because they decide differently: a resource needs a
  // further read to explain its 404, the account does not.
  for (std::string id : {row.crid, std::string("")}) {
    auto list = client_->AccessRequests({}, id);
    ASSERT_FALSE(list.has_value());
    EXPECT_NE(base::As<accessRequestsUnsupportedError>(list.error()), nullptr) << list.error().Message();
  }
  // The 404 to an approval could be read as a wrong code. The resource shows no setting and its
  // listing is missing as well, so the feature is blamed instead.
  auto approve = client_->ApproveAccessRequest({}, row.crid, "123456");
  ASSERT_FALSE(approve.has_value());
  EXPECT_NE(base::As<accessRequestsUnsupportedError>(approve.error()), nullptr) << approve.error().Message();
}

TEST_F(AccessRequestTest, RemovalStopsAtAFailureAndSaysWhoStillHasAccess) {
  const base::Time t = base::Time::FromUnix(1700000000, 0);
  const auto row = requestable({{kA, "A", t}, {kB, "B", t}, {kC, "C", t}});
  // Only B's DELETE is replaced with a failure. A's goes through to the service and is really
  // carried out, which leaves the half-finished state that the report must describe.
  script("DELETE", "/v1/resources/" + row.crid + "/allowed-passkeys/" + kB, 500, R"({"error":{"title":"boom"}})");
  auto r = client_->RemoveAllowedPasskeys({}, row.crid, {kA, kB, kC});
  ASSERT_FALSE(r.has_value());
  const auto* e = base::As<PasskeyRemovalError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_THAT(e->Removed, ElementsAre(kA));
  EXPECT_THAT(e->NotRemoved, ElementsAre(kB, kC));
  EXPECT_EQ(e->failed, kB);
  EXPECT_EQ(e->Headline(), "access was taken away from " + kA + ". Then taking it away from " + kB +
                               " failed, and the command stopped. " + kB + " and " + kC + " still have access");
  // The scripted error has a title but no detail, so this covers the second choice in
  // serviceReason.
  EXPECT_EQ(e->Reason(), "boom");
  // C was never attempted.
  for (const auto& s : seen()) EXPECT_EQ(s.target.find(kC), std::string::npos) << s.target;
  // Two people are left, B and C, so the service's own state agrees with the report.
  EXPECT_EQ(client_->Resource({}, row.crid)->AllowedPasskeys->size(), 2u);
}

TEST_F(AccessRequestTest, RemovalIsConfirmedByTheReread) {
  const base::Time t = base::Time::FromUnix(1700000000, 0);
  const auto row = requestable({{kA, "A", t}, {kB, "B", t}, {kC, "C", t}});
  // Removing by resource id must work as well as by CRID, and the summary returned must already
  // show the shorter list.
  auto done = client_->RemoveAllowedPasskeys({}, row.resource_id, {kC});
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_EQ(done->AllowedPasskeys->size(), 2u);

  // The service answers the removal of B but keeps listing B.
  script("DELETE", "/v1/resources/" + row.crid + "/allowed-passkeys/" + kB, 204);
  // The scripted 204 does not touch the stored list, so A is really removed while B only seems to
  // be. The reread has to separate them although both answers were successes.
  auto r = client_->RemoveAllowedPasskeys({}, row.crid, {kA, kB});
  ASSERT_FALSE(r.has_value());
  const auto* e = base::As<PasskeyRemovalError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_THAT(e->Removed, ElementsAre(kA));
  EXPECT_THAT(e->NotRemoved, ElementsAre(kB));
  EXPECT_EQ(e->stop, removalStop::kStillListed);
  EXPECT_EQ(e->Reason(), "");
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidAPIResponse));

  // People not on the shown list: nothing is removed.
  markSeen();
  // A is gone by now and B is still listed. B comes first on purpose: a client that removed people
  // one by one before checking would take B's access away before finding that A is unknown.
  r = client_->RemoveAllowedPasskeys({}, row.crid, {kB, kA});
  ASSERT_FALSE(r.has_value());
  e = base::As<PasskeyRemovalError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_THAT(e->NotFound, ElementsAre(kA));
  EXPECT_THAT(e->NotRemoved, ElementsAre(kB));
  EXPECT_TRUE(base::Is(r.error(), ErrNoApprovedPerson));
  // The single request is the first read of the resource, so no DELETE was sent.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(AccessRequestTest, RemovalWhereTheServiceShowsNoList) {
  standin::ManagedSpec spec;
  spec.is_private = true;
  spec.access_requests = true;
  const auto row = add(spec);  // no allowed_passkeys
  auto r = client_->RemoveAllowedPasskeys({}, row.crid, {kA, kB});
  ASSERT_FALSE(r.has_value());
  const auto* e = base::As<PasskeyRemovalError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  // Both removals were answered with success but neither read showed a list, so the ids count as
  // Removed while the stop says that this is unconfirmed.
  EXPECT_EQ(e->stop, removalStop::kNoList);
  EXPECT_THAT(e->Removed, ElementsAre(kA, kB));
  EXPECT_THAT(e->NextStep(), HasSubstr("Nothing more can be learned"));

  // A first id answered 404 by a service that offers access requests: nobody had that id.
  const std::string base = "/v1/resources/" + row.crid + "/allowed-passkeys/";
  // The resource does show the access-request setting, so the read that follows this 404 settles
  // it: the service knows the feature and the id is what was not found.
  script("DELETE", base + kA, 404, R"({"error":{"code":"not_found","title":"Not Found"}})");
  r = client_->RemoveAllowedPasskeys({}, row.crid, {kA, kB});
  ASSERT_FALSE(r.has_value());
  e = base::As<PasskeyRemovalError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_THAT(e->NotFound, ElementsAre(kA));
  // B was not attempted, because the command stops at the first id, and must be named as still
  // having access.
  EXPECT_THAT(e->NotRemoved, ElementsAre(kB));
  EXPECT_EQ(base::As<Error>(r.error())->StatusCode, 404);

  // A later 404 on a service without access requests: the probe says why, and the report says
  // it could not find out which person was meant.
  setSwitches(false, false);
  // With the setting left out of the resource, reading it cannot explain a 404 and the client has
  // to fall back on probing the listing.
  spec.access_requests.reset();
  const auto old = add(spec);
  script("DELETE", "/v1/resources/" + old.crid + "/allowed-passkeys/" + kB, 404, "{}");
  // A's removal succeeds and B's gets the scripted 404. Since A has already lost access, the
  // "unsupported" error may not be returned on its own, as it would be for a first id, but must
  // travel inside a report.
  r = client_->RemoveAllowedPasskeys({}, old.crid, {kA, kB});
  ASSERT_FALSE(r.has_value());
  e = base::As<PasskeyRemovalError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->stop, removalStop::kUnexplained404);
  EXPECT_THAT(e->Removed, ElementsAre(kA));
  EXPECT_THAT(e->NotFound, ElementsAre(kB));
  EXPECT_FALSE(base::Is(r.error(), ErrNoApprovedPerson));
  // The result of the probe is kept as the cause, so callers can still learn that the feature is
  // missing while the report itself does not claim that B was never approved.
  EXPECT_TRUE(base::Is(r.error(), ErrAccessRequestsUnsupported));
}

}  // namespace
}  // namespace cli::api
