#include "sdk/zarn/client/resources.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/standin_client_testing.h"

namespace sdk::zarn {
namespace {

// A record with some fields set.
template <class T, class F>
T with(F set) {
  // Fields that set leaves alone keep their defaults: absent, empty, or the member's own
  // initialiser such as Limit = 0. Returning the record by value lets a table row build it inside
  // one expression.
  T record;
  set(record);
  return record;
}

// Options of the kinds this system does not offer, written the way a caller of the SDK would.
class privateWith final : public resourceOptionApplier {
 public:
  explicit privateWith(ConsumerAccessPolicy p) : p_(std::move(p)) {}
  // Sets the policy and the private flag together, so the request carries both "consumer_access"
  // and "private". The policy is copied out of p_, which leaves the const option reusable for
  // another call.
  base::Error applyResourceOption(resourceOptions& o) const override {
    o.consumerAccess = p_;
    o.private_ = true;
    return {};
  }

 private:
  ConsumerAccessPolicy p_;
};

// Writes straight into portalOptions with no check of its own, so a test can set members such as
// targetPath, private_ and name, in combinations a given call must refuse. Any refusal then comes
// from the call that applies the option.
PortalOption portalFields(std::function<void(portalOptions&)> set) {
  return std::make_shared<portalOptionFunc>([set = std::move(set)](portalOptions& o) {
    set(o);
    // A default Error means success, so the option itself does not fail.
    return base::Error();
  });
}

// Encodes as {"mode":"invite_only","version":1}, the text that the request and MarshalJSON checks
// expect.
ConsumerAccessPolicy inviteOnly() {
  ConsumerAccessPolicy p;
  p.Mode = "invite_only";
  p.Version = 1;
  return p;
}

class ResourcesTest : public testing::StandinClientSuite {
 protected:
  // The suite shares one stand-in: each test protects a URL of its own.
  static std::string ownURL() {
    return "https://" +
           base::ToLower(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
           ".example/";
  }
  Resource protect(std::string url = ownURL()) {
    auto r = client().ProtectURL(ctx_, url);
    // EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void. After a
    // failure the caller gets an empty, unbound Resource and the test goes on.
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(Resource{});
  }
  std::string storeID(const std::string& crid) {
    return srv_->backend().resources->ByCRID(crid)->id;
  }
  void addSession(const Resource& r, std::string id) {
    const base::Time now = base::RealClock().Now();
    srv_->backend().resources->AddGrant(
        standin::Grant{id + ".secret", id, storeID(r.CRID), now, now.Add(base::kHour)});
  }
};

TEST_F(ResourcesTest, ProtectFindAgainAndConfirmThePolicy) {
  Resource r = protect();
  ASSERT_TRUE(r.client.has_value());
  EXPECT_TRUE(r.client->sameClient(client()));
  // With no options the body holds the target URL alone; unset members are left out rather than
  // sent as empty or null.
  EXPECT_EQ(last().body, R"({"target_url":")" + ownURL() + R"("})");
  // The key's text form is 122 characters long. A later test relies on this when it alters the
  // character at index 121, the last one.
  EXPECT_EQ(r.ResourcePublicKey.size(), 122u);
  EXPECT_EQ(r.TargetURL, ownURL());
  // Protecting the same URL twice must find the first resource, not create a second. Tests that
  // share a URL depend on this too.
  Resource again = protect();
  EXPECT_EQ(again.CRID, r.CRID);

  auto priv = client().ProtectURL(ctx_, "http://intranet.example/",
                                  {std::make_shared<privateWith>(inviteOnly())});
  ASSERT_TRUE(priv.has_value()) << priv.error().Message();
  // Pins the member order of the request: the policy comes before the target URL and the private
  // flag after it.
  EXPECT_EQ(
      last().body,
      R"({"consumer_access":{"mode":"invite_only","version":1},"target_url":"http://intranet.example/","private":true})");
  EXPECT_EQ(priv->Private, std::optional<bool>(true));
  auto json = priv->MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(
      base::HasPrefix(*json, R"({"consumer_access":{"mode":"invite_only","version":1},"crid":")"))
      << *json;
  // The zero count is written because the optional is present, and nothing stands between
  // "private" and "zarn_count", so the absent "access_requests" left no trace.
  EXPECT_NE(json->find(R"("private":true,"zarn_count":0,"created_at":")"), std::string::npos)
      << *json;

  // An answer that drops the policy creates nothing the caller asked for.
  arm("POST", "/v1/resources", 201,
      R"({"data":{"resource_id":")" + r.ResourcePublicKey + R"(","crid":")" + r.CRID +
          R"(","private":false}})");
  // The armed answer has a sound key and CRID but says "private":false and carries no policy, so
  // only the confirmation of the requested policy can fail.
  auto unconfirmed = client().ProtectURL(ctx_, "https://x.example/",
                                         {std::make_shared<privateWith>(inviteOnly())});
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().Message(),
            "zarn: invalid API response: private consumer policy was not confirmed");
  // A dropped policy is reported as a definite invalid answer. The broken identities below differ:
  // they also count as outcome unknown.
  EXPECT_FALSE(base::Is(unconfirmed.error(), ErrAPIRequestOutcomeUnknown));

  // The first body has a resource id that is no valid key. The second has a valid key, but its
  // CRID has an extra "x" at the end and so no longer matches.
  for (std::string body : {R"({"data":{"resource_id":"abc","crid":")" + r.CRID + "\"}}",
                           R"({"data":{"resource_id":")" + r.ResourcePublicKey + R"(","crid":")" +
                               again.CRID + "x\"}}"}) {
    arm("POST", "/v1/resources", 201, body);
    auto broken = client().ProtectURL(ctx_, "https://x.example/");
    ASSERT_FALSE(broken.has_value());
    // One error must answer to both sentinels: the caller learns that the answer was invalid and
    // also that the resource may exist all the same.
    EXPECT_TRUE(base::Is(broken.error(), ErrAPIRequestOutcomeUnknown)) << broken.error().Message();
    EXPECT_TRUE(base::Is(broken.error(), ErrInvalidAPIResponse));
  }
}

TEST_F(ResourcesTest, PortalsMintedForBoundAndBareResources) {
  Resource r = protect();
  // Duration texts use the largest unit that divides the span evenly: two hours become "2h", while
  // 90 seconds stay "90s" instead of "1m30s". MaxSessions(0) is a real limit and is sent as 0.
  auto p = r.CreatePortal(ctx_, {ValidFor(base::kHour * 2), OneTimeUse(), MaxSessions(0),
                                 WithSessionDuration(base::kSecond * 90)});
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(last().target, "/v1/resources/" + r.CRID + "/zarns");
  EXPECT_EQ(last().body,
            R"({"expires_in":"2h","one_time_use":true,"max_sessions":0,"session_duration":"90s"})");
  EXPECT_EQ(p->CRID, r.CRID);
  EXPECT_EQ(p->ResourcePublicKey, r.ResourcePublicKey);
  EXPECT_FALSE(p->Link.empty());
  // Two hours is 2 * 3600 = 7200 seconds.
  EXPECT_EQ(p->ExpiresInSeconds, std::optional<int64_t>(7200));
  EXPECT_FALSE(p->TargetPath.has_value());

  // The start lies far ahead and on a whole second, so neither the clock nor the whole-second rule
  // interferes. An hour later is the "01:00:00Z" in the expected body.
  const base::Time start = base::Time::FromUnix(4102444800, 0);  // 2100-01-01
  // A resource with nothing but a CRID is enough when the client is given explicitly; its missing
  // binding matters only to Resource::CreatePortal.
  Resource bare;
  bare.CRID = r.CRID;
  auto windowed =
      client().CreatePortal(ctx_, &bare,
                            {WithAccessWindow(start, start.Add(base::kHour)), Reusable(),
                             portalFields([](portalOptions& o) { o.targetPath = "/docs/"; })});
  ASSERT_TRUE(windowed.has_value()) << windowed.error().Message();
  // Reusable() sends "one_time_use":false, which differs from giving no option at all, where the
  // member is left out.
  EXPECT_EQ(
      last().body,
      R"({"not_before":"2100-01-01T00:00:00Z","expires_at":"2100-01-01T01:00:00Z","one_time_use":false,"target_path":"/docs/"})");
  EXPECT_EQ(windowed->TargetPath, std::optional<std::string>("/docs/"));

  auto both = client().CreatePortalForURL(
      ctx_, "https://new.example/a", {ValidFor(base::kMinute), portalFields([](portalOptions& o) {
                                        // Privacy and name belong to the resource, so they are
                                        // accepted here, where the resource is created along with
                                        // the portal. CreatePortal refuses the same two fields for
                                        // an existing resource.
                                        o.private_ = true;
                                        o.name = "New";
                                      })});
  ASSERT_TRUE(both.has_value()) << both.error().Message();
  EXPECT_EQ(
      last().body,
      R"({"target_url":"https://new.example/a","expires_in":"1m","private":true,"name":"New"})");
  // The answer describes two records, which must name the same resource.
  EXPECT_EQ(both->Resource.CRID, both->Portal.CRID);
  EXPECT_EQ(both->Resource.TargetURL, "https://new.example/a");
  ASSERT_TRUE(both->Resource.client.has_value());
  EXPECT_TRUE(client().ListPortals(ctx_, both->Resource.CRID, {}).has_value());
}

TEST_F(ResourcesTest, PortalRequestsRefusedBeforeSending) {
  Resource r = protect();
  Resource unbound;
  // Has a valid CRID but no client, so what stops it later is the missing binding alone.
  unbound.CRID = r.CRID;
  // Points at the same service with another credential. The binding check compares clients, not
  // addresses, so a resource bound to this one is foreign to client().
  auto other = NewClient(BearerToken("x"), {WithBaseURL(srv_->BaseURL())});
  ASSERT_TRUE(other.has_value());
  Resource foreign = other->ResourceByCRID(r.CRID);
  // ResourceByCRID returns a plain Resource and reports no error, so a malformed CRID comes to
  // light only when a portal is requested.
  Resource badCRID = client().ResourceByCRID("nope");
  const base::Time t = base::Time::FromUnix(4102444800, 0);
  // Each row breaks one rule and gives the start of the expected message. The window rows cover an
  // end equal to the start, a start one millisecond off a whole second, and a zero start time. The
  // last two rows use fields that would be valid in CreatePortalForURL.
  struct Case {
    const Resource* resource;
    std::vector<PortalOption> options;
    std::string error;
  } cases[] = {
      {nullptr, {}, "zarn: invalid portal request: resource must not be nil"},
      {&foreign, {}, "zarn: invalid portal request: resource is bound to a different client"},
      {&badCRID, {}, "zarn: invalid portal request: resource CRID must be valid: "},
      {&r,
       {ValidFor(base::kSecond * 30)},
       "zarn: invalid portal request: duration must be at least 1m0s"},
      {&r,
       {WithAccessWindow(t, t)},
       "zarn: invalid portal request: access window needs a start and a later end, both at whole "
       "seconds"},
      {&r,
       {WithAccessWindow(t.Add(base::kMillisecond), t.Add(base::kHour))},
       "zarn: invalid portal request: access window"},
      {&r, {WithAccessWindow(base::Time(), t)}, "zarn: invalid portal request: access window"},
      {&r,
       {ValidFor(base::kHour), WithAccessWindow(t, t.Add(base::kHour))},
       "zarn: invalid portal request: WithAccessWindow cannot be combined with ValidFor"},
      {&r, {MaxSessions(-1)}, "zarn: invalid portal request: max sessions must not be negative"},
      {&r,
       {WithSessionDuration(base::kMillisecond * 500)},
       "zarn: invalid portal request: duration must be at least 1s"},
      {&r, {OneTimeUse(), nullptr}, "zarn: invalid portal request: nil PortalOption"},
      {&r,
       {portalFields([](portalOptions& o) { o.private_ = false; })},
       "zarn: invalid portal request: privacy is chosen when a resource is created"},
      {&r,
       {portalFields([](portalOptions& o) { o.name = "n"; })},
       "zarn: invalid portal request: name is set when a resource is created"},
  };
  // Counted after protect(), which sends a request of its own; from here to the end of the test
  // the count must stay the same.
  const size_t before = seen().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = client().CreatePortal(ctx_, c.resource, c.options);
    ASSERT_FALSE(p.has_value());
    // Compares a prefix because some messages go on with detail, such as the reason a CRID is
    // invalid.
    EXPECT_TRUE(base::HasPrefix(p.error().Message(), c.error)) << p.error().Message();
    EXPECT_TRUE(base::Is(p.error(), ErrInvalidPortalRequest));
  }
  // Needs the member function: client().CreatePortal would accept this resource, since there a
  // CRID without a binding is enough.
  EXPECT_EQ(unbound.CreatePortal(ctx_).error().Message(),
            "zarn: invalid portal request: resource is not bound to a client");

  // The first two rows use options that are valid for an existing resource but not when the call
  // must create one. The third has a scheme that is refused.
  struct URLCase {
    std::string url;
    std::vector<PortalOption> options;
    std::string error;
  } urlCases[] = {
      {"https://a.example/",
       {WithAccessWindow(t, t.Add(base::kHour))},
       "zarn: invalid portal request: an access window requires an existing resource"},
      {"https://a.example/",
       {portalFields([](portalOptions& o) { o.targetPath = "/x"; })},
       "zarn: invalid portal request: target path requires an existing resource"},
      {"ftp://a.example/", {}, "zarn: invalid portal request"},
  };
  for (const URLCase& c : urlCases) {
    auto p = client().CreatePortalForURL(ctx_, c.url, c.options);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(base::HasPrefix(p.error().Message(), c.error)) << p.error().Message();
  }
  EXPECT_EQ(seen().size(), before);
}

TEST_F(ResourcesTest, PortalAnswersAreCheckedAsOutcomeUnknown) {
  Resource r = protect();
  // Protected for its identity alone: its CRID and key are valid and match each other, so they
  // pass until compared with r. Other tests use the same URL and may get the same resource, so
  // nothing here may assume that it is new.
  Resource other = protect("https://other.example/");
  const std::string path = "/v1/resources/" + r.CRID + "/zarns";
  // extra is pasted in after the link, so it must be empty or start with a comma.
  auto answer = [&](std::string crid, std::string key, std::string extra) {
    return R"({"data":{"crid":")" + crid + R"(","resource_id":")" + key +
           R"(","zarn_link":"https://l#x")" + extra + "}}";
  };
  auto withPath = portalFields([](portalOptions& o) { o.targetPath = "/docs"; });
  // With no path requested, even an explicit "target_path":null counts as a difference; the member
  // must be missing. With a path requested, leaving it out and returning another one give separate
  // errors. A valid key from the other resource fails because r's CRID is not bound to it, and a
  // link of blanks counts as missing.
  struct Case {
    std::string body;
    std::vector<PortalOption> options;
    std::string error;
  } cases[] = {
      {answer("", r.ResourcePublicKey, ""),
       {},
       "portal response is missing CRID: zarn: no crid to verify against"},
      {answer(other.CRID, other.ResourcePublicKey, ""),
       {},
       "portal response CRID differs from request: zarn: resource CRID mismatch"},
      {answer(r.CRID, r.ResourcePublicKey, R"(,"target_path":null)"),
       {},
       "mint response target path differs from request"},
      {answer(r.CRID, r.ResourcePublicKey, R"(,"target_path":"/other")"),
       {withPath},
       "mint response target path differs from request"},
      {answer(r.CRID, r.ResourcePublicKey, ""),
       {withPath},
       "mint response omitted the requested target path"},
      {answer(r.CRID, other.ResourcePublicKey, ""), {}, "missing or invalid key-bound CRID"},
      {answer(r.CRID, "short", ""), {}, "missing or invalid resource public key"},
      {R"({"data":{"crid":")" + r.CRID + R"(","resource_id":")" + r.ResourcePublicKey +
           R"(","zarn_link":"  "}})",
       {},
       "missing zarn_link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    arm("POST", path, 201, c.body);
    auto p = r.CreatePortal(ctx_, c.options);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), "zarn: invalid API response: " + c.error);
    // The POST has already been answered with 201, so a link may exist although its description
    // can't be believed. Callers must be able to tell this from a request that was never sent.
    EXPECT_TRUE(base::Is(p.error(), ErrAPIRequestOutcomeUnknown));
  }
  // The same builder with the matching path succeeds, which shows that the path checks above
  // refuse the mismatch and not the member itself.
  arm("POST", path, 201, answer(r.CRID, r.ResourcePublicKey, R"(,"target_path":"/docs")"));
  EXPECT_EQ(r.CreatePortal(ctx_, {withPath})->TargetPath, std::optional<std::string>("/docs"));
}

TEST_F(ResourcesTest, RevokePortalOnceThenAlreadyRevoked) {
  Resource r = protect();
  auto p = r.CreatePortal(ctx_);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_TRUE(client().RevokePortal(ctx_, r.CRID, p->ZARNID).ok());
  base::Error again = client().RevokePortal(ctx_, r.CRID, p->ZARNID);
  // The second revocation gets its own sentinel, yet the service's answer stays reachable in the
  // same error, so a caller can still read status 409.
  EXPECT_TRUE(base::Is(again, ErrPortalAlreadyRevoked));
  const APIError* api = base::As<APIError>(again);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 409);

  // Status 409 alone must not be read as already revoked: with the code "locked" the same status
  // stays an ordinary APIError.
  arm("DELETE", "/v1/resources/" + r.CRID + "/zarns/" + p->ZARNID, 409, R"({"code":"locked"})");
  base::Error locked = client().RevokePortal(ctx_, r.CRID, p->ZARNID);
  EXPECT_FALSE(base::Is(locked, ErrPortalAlreadyRevoked));
  EXPECT_NE(base::As<APIError>(locked), nullptr);

  // Ids are sent escaped as they were given; these are refused first.
  const size_t before = seen().size();
  // "." and ".." are path segments that URL handling can resolve away, which would aim the DELETE
  // at another path. Empty and blank ids name no portal.
  for (std::string bad : {"", "  ", ".", "..", " za_secret"}) {
    EXPECT_TRUE(base::Is(client().RevokePortal(ctx_, r.CRID, bad), ErrInvalidPortalRequest)) << bad;
  }
  EXPECT_TRUE(base::Is(client().RevokePortal(ctx_, "bad", "x"), ErrInvalidPortalRequest));
  EXPECT_EQ(seen().size(), before);
  // An odd id that is not on the refused list is sent and left to the service. The slash becomes
  // %2F, so it can't split the path, and the space becomes %20, not the "+" used in queries.
  base::Error notFound = client().RevokePortal(ctx_, r.CRID, "a/b c");
  const APIError* unknown = base::As<APIError>(notFound);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->StatusCode, 404);
  EXPECT_EQ(last().target, "/v1/resources/" + r.CRID + "/zarns/a%2Fb%20c");
}

TEST_F(ResourcesTest, ListingQueriesAndPageChecks) {
  Resource r = protect();
  // Without options the target still ends in "?". With all of them the keys come out sorted, the
  // statuses are joined by a comma that is then escaped as %2C, and the space in the cursor
  // becomes "+".
  struct QueryCase {
    ResourceListOptions options;
    std::string target;
  } queries[] = {
      {{}, "/v1/resources?"},
      {with<ResourceListOptions>([](auto& o) {
         o.Cursor = "c 1";
         o.Limit = 2;
         o.Alias = "a";
         o.Slug = "s";
         o.Status = {"active", "paused"};
         o.Type = "url";
       }),
       "/v1/resources?alias=a&cursor=c+1&limit=2&slug=s&status=active%2Cpaused&type=url"},
  };
  // The result is ignored because only the request target matters here; the made-up cursor need
  // not suit the service.
  for (const QueryCase& c : queries) {
    (void)client().ListResources(ctx_, c.options);
    EXPECT_EQ(last().target, c.target);
  }
  auto page = client().ListResources(ctx_, {});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // Searched for by CRID, since resources of other tests can be in the same list and its position
  // or length can't be relied on.
  auto listed = std::find_if(page->Data.begin(), page->Data.end(),
                             [&](const ManagedResource& m) { return m.CRID == r.CRID; });
  ASSERT_NE(listed, page->Data.end());
  EXPECT_EQ(listed->TargetURL, std::optional<std::string>(ownURL()));
  EXPECT_EQ(listed->ResourceID, r.ResourcePublicKey);

  const size_t before = seen().size();
  // One step outside each end of the accepted range 0 to 100, where 0 means that no limit is sent.
  for (int64_t limit : {-1, 101}) {
    auto refused =
        client().ListResources(ctx_, with<ResourceListOptions>([&](auto& o) { o.Limit = limit; }));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "zarn: invalid resource request: page limit must be 1-100 or omitted");
  }
  EXPECT_EQ(seen().size(), before);

  const std::string crid = R"("crid":")" + r.CRID + "\"";
  const std::string key = R"("resource_id":")" + r.ResourcePublicKey + "\"";
  Resource other = protect("https://other.example/");
  // Either identifier alone identifies a record, but when both are present they must belong
  // together, so r's CRID with the other key is refused. "has_more":true needs a cursor to
  // continue from, while a cursor with "has_more":false is accepted.
  struct Case {
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {R"({"data":[{)" + crid + R"(}],"meta":{"has_more":false,"next_cursor":"c"}})", ""},
      {R"({"data":[{)" + key + R"(}],"meta":{"has_more":true,"next_cursor":"c"}})", ""},
      {R"({"data":[],"meta":{"has_more":true}})",
       "zarn: invalid API response: incomplete management pagination"},
      {R"({"data":[],"meta":{"page_size":-1}})",
       "zarn: invalid API response: negative management page size"},
      {R"({"data":null})", "zarn: invalid API response: resource page has no array"},
      {R"({"data":[{}]})", "zarn: invalid API response: missing or invalid resource identity"},
      {R"({"data":[{)" + crid + R"(,"resource_id":")" + other.ResourcePublicKey + R"("}]})",
       "zarn: invalid API response: missing or invalid resource identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    arm("GET", "/v1/resources", 200, c.body);
    auto p = client().ListResources(ctx_, {});
    if (c.error.empty()) {
      EXPECT_TRUE(p.has_value()) << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.error);
    // A bad answer to a read leaves nothing in doubt on the service, so it must not carry the
    // outcome-unknown mark that failed changes get.
    EXPECT_FALSE(base::Is(p.error(), ErrAPIRequestOutcomeUnknown));
  }
}

TEST_F(ResourcesTest, GetByCRIDOrKeyAndIdentityChecks) {
  Resource r = protect();
  Resource other = protect("https://other.example/");
  // Gives the detail answer one portal to report, which is the single entry expected in ZARNs for
  // both forms of the id.
  ASSERT_TRUE(r.CreatePortal(ctx_).has_value());
  for (const std::string& id : {r.CRID, r.ResourcePublicKey}) {
    auto d = client().GetResource(ctx_, id);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->Data->Resource->CRID, r.CRID);
    EXPECT_EQ(d->Data->ZARNs.size(), 1u);
  }
  auto bad = client().GetResource(ctx_, "not an id");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "zarn: invalid resource request: use a valid CRID or legacy resource public key");

  // The key is used in the path as given, so the canned answers are armed under the key and not
  // under the CRID.
  const std::string path = "/v1/resources/" + r.ResourcePublicKey;
  // A CRID can be checked against the key that was asked for, so an answer without the key is
  // enough and another resource's CRID is caught. The portals inside the detail are checked as
  // well: the id ".." spoils the whole answer.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      // Asked by key, answered with the CRID alone: the CRID is bound to the key.
      {R"({"data":{"resource":{"crid":")" + r.CRID + R"("}}})", ""},
      {R"({"data":{"resource":{"crid":")" + other.CRID + R"("}}})",
       "zarn: invalid API response: resource identity differs from request"},
      {R"({"data":null})", "zarn: invalid API response: missing resource detail"},
      {R"({"data":{}})", "zarn: invalid API response: missing or invalid resource identity"},
      {R"({"data":{"resource":{"crid":")" + r.CRID + R"("},"zarns":[{"zarn_id":".."}]}})",
       "zarn: invalid API response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    arm("GET", path, 200, c.body);
    auto d = client().GetResource(ctx_, r.ResourcePublicKey);
    if (c.error.empty()) {
      EXPECT_TRUE(d.has_value()) << d.error().Message();
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::HasPrefix(d.error().Message(), c.error)) << d.error().Message();
    EXPECT_FALSE(base::Is(d.error(), ErrAPIRequestOutcomeUnknown));
  }

  // Comes last because the steps above need the resource to exist. Once it is revoked, reading it
  // gives the service's 404.
  ASSERT_TRUE(client().RevokeResource(ctx_, r.CRID).ok());
  auto gone = client().GetResource(ctx_, r.CRID);
  ASSERT_FALSE(gone.has_value());
  ASSERT_NE(base::As<APIError>(gone.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(gone.error())->StatusCode, 404);
}

TEST_F(ResourcesTest, UpdatesSendOnlyWhatIsPresent) {
  Resource r = protect();
  // The rows run in order against one resource and their effects add up, which the read afterwards
  // relies on. A clear flag also changes the layout: "alias" then precedes "description" by
  // sorting, whereas the row with tags keeps the struct's order, "tags" before "link_defaults".
  struct Case {
    ResourceUpdate update;
    std::string body;
  } cases[] = {
      {with<ResourceUpdate>([](auto& u) { u.Alias = "docs"; }), R"({"alias":"docs"})"},
      {with<ResourceUpdate>([](auto& u) { u.ClearAlias = true; }), R"({"alias":null})"},
      {with<ResourceUpdate>([](auto& u) {
         u.Description = "d";
         u.ClearAlias = true;
       }),
       R"({"alias":null,"description":"d"})"},
      {with<ResourceUpdate>([](auto& u) {
         // Present but empty, so "tags":[] is sent; an absent optional would leave the tags
         // untouched.
         u.Tags.emplace();
         u.LinkDefaults.emplace().ExpiresIn = "1h";
       }),
       R"({"tags":[],"link_defaults":{"expires_in":"1h","one_time_use":false}})"},
      {with<ResourceUpdate>([](auto& u) { u.ClearLinkDefaults = true; }),
       R"({"link_defaults":null})"},
  };
  for (const Case& c : cases) {
    auto m = client().UpdateResource(ctx_, r.CRID, c.update);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_EQ(last().body, c.body);
  }
  auto after = client().GetResource(ctx_, r.CRID);
  ASSERT_TRUE(after.has_value());
  // The alias was set to "docs" and then cleared, and the link defaults likewise. The description
  // "d" from the third update survives, because the later updates did not mention it.
  EXPECT_EQ(after->Data->Resource->Alias, "");
  EXPECT_FALSE(after->Data->Resource->LinkDefaults.has_value());
  EXPECT_EQ(after->Data->Resource->Description, std::optional<std::string>("d"));

  const size_t before = seen().size();
  // An empty update is refused before encoding. The two conflicts are found while the body is
  // encoded, hence the longer prefix, but all three still match ErrInvalidResourceRequest.
  struct Refusal {
    ResourceUpdate update;
    std::string error;
  } refusals[] = {
      {{}, "zarn: invalid resource request: resource update is empty"},
      {with<ResourceUpdate>([](auto& u) {
         u.Alias = "a";
         u.ClearAlias = true;
       }),
       "zarn: encode API request: zarn: invalid resource request: Alias and ClearAlias conflict"},
      {with<ResourceUpdate>([](auto& u) {
         u.LinkDefaults.emplace();
         u.ClearLinkDefaults = true;
       }),
       "zarn: encode API request: zarn: invalid resource request: LinkDefaults and "
       "ClearLinkDefaults conflict"},
  };
  for (const Refusal& c : refusals) {
    auto m = client().UpdateResource(ctx_, r.CRID, c.update);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), c.error);
    EXPECT_TRUE(base::Is(m.error(), ErrInvalidResourceRequest));
  }
  EXPECT_EQ(seen().size(), before);

  // A stale consumer-access version is the service's refusal.
  auto stale = client().UpdateResource(
      ctx_, r.CRID, with<ResourceUpdate>([](auto& u) { u.ExpectedConsumerAccessVersion = 7; }));
  // The expected version alone makes the update non-empty, so it is sent, and the refusal is a 409
  // from the service rather than a local error.
  ASSERT_FALSE(stale.has_value());
  ASSERT_NE(base::As<APIError>(stale.error()), nullptr);
  EXPECT_EQ(base::As<APIError>(stale.error())->StatusCode, 409);

  Resource other = protect("https://other.example/");
  // The first answer identifies no resource. The second names a valid one, but not the one that
  // was updated.
  for (auto [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"data":{}})",
            "zarn: invalid API response: invalid resource update response: zarn: invalid API "
            "response: missing or invalid resource identity"},
           {R"({"data":{"crid":")" + other.CRID + R"("}})",
            "zarn: invalid API response: resource update identity differs from request"}}) {
    arm("PATCH", "/v1/resources/" + r.CRID, 200, body);
    auto m = client().UpdateResource(ctx_, r.CRID,
                                     with<ResourceUpdate>([](auto& u) { u.Description = "x"; }));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), error);
    // The PATCH was already answered with 200, so the change may have been made even though the
    // answer can't be matched to it.
    EXPECT_TRUE(base::Is(m.error(), ErrAPIRequestOutcomeUnknown));
  }
}

TEST_F(ResourcesTest, ManagementCallsRefuseBadIdsBeforeSending) {
  Resource r = protect();
  // Brings calls that return a plain Error and calls that return a Result to one type, so both fit
  // the same table. A Result that succeeded becomes an empty Error, which then fails the checks on
  // message and kind.
  auto errorOf = [](const auto& result) {
    if constexpr (std::is_same_v<std::decay_t<decltype(result)>, base::Error>) {
      return result;
    } else {
      return result ? base::Error() : result.error();
    }
  };
  const std::string useValid =
      "zarn: invalid resource request: use a valid CRID or legacy resource public key";
  const std::string key = r.ResourcePublicKey;
  // Must be taken before the table: the calls run while cases is being initialised, not in the
  // loop below.
  const size_t before = seen().size();
  // The altered key keeps its 122 characters and changes only the last one, to "B" if it was "A"
  // and otherwise to "A", so a length check would not catch it. A CRID followed by "/" is refused
  // too, not trimmed.
  struct Case {
    base::Error err;
    std::string want;
  } cases[] = {
      {errorOf(client().GetResource(ctx_, "x")), useValid},
      // A key with one character changed is no key.
      {errorOf(client().GetResource(ctx_, key.substr(0, 121) + (key[121] == 'A' ? "B" : "A"))),
       useValid},
      {errorOf(client().UpdateResource(ctx_, r.CRID + "/",
                                       with<ResourceUpdate>([](auto& u) { u.Description = "d"; }))),
       useValid},
      {errorOf(client().RevokeResource(ctx_, "")), useValid},
      {errorOf(client().ListPortals(ctx_, "x", {})), useValid},
      {errorOf(
           client().ListPortals(ctx_, r.CRID, with<PageOptions>([](auto& o) { o.Limit = 101; }))),
       "zarn: invalid resource request: page limit must be 1-100 or omitted"},
      {errorOf(client().ListSessions(ctx_, "x", "")), useValid},
      {errorOf(client().TerminateSession(ctx_, "x", "s")), useValid},
      {errorOf(client().TerminateSession(ctx_, r.CRID, "..")), "zarn: invalid resource request"},
      {errorOf(client().TerminateSessions(ctx_, "x", "")), useValid},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(base::HasPrefix(c.err.Message(), c.want)) << c.err.Message();
    EXPECT_TRUE(base::Is(c.err, ErrInvalidResourceRequest));
  }
  EXPECT_EQ(seen().size(), before);

  auto portals = client().ListPortals(ctx_, r.ResourcePublicKey, with<PageOptions>([](auto& o) {
                                        o.Cursor = "0";
                                        o.Limit = 1;
                                      }));
  ASSERT_TRUE(portals.has_value()) << portals.error().Message();
  // The public key goes into the path unchanged; it is not translated to the CRID first.
  EXPECT_EQ(last().target, "/v1/resources/" + r.ResourcePublicKey + "/zarns?cursor=0&limit=1");
  // Three kinds of bad page: no array, an array with an unacceptable portal id, and sound data
  // with a negative page size in the meta.
  for (std::string body : {R"({"data":null})", R"({"data":[{"zarn_id":"za_x"}]})",
                           R"({"data":[],"meta":{"page_size":-2}})"}) {
    arm("GET", "/v1/resources/" + r.CRID + "/zarns", 200, body);
    auto bad = client().ListPortals(ctx_, r.CRID, {});
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_TRUE(base::Is(bad.error(), ErrInvalidAPIResponse));
    EXPECT_FALSE(base::Is(bad.error(), ErrAPIRequestOutcomeUnknown));
  }
}

TEST_F(ResourcesTest, SessionsAreListedAndEnded) {
  Resource r = protect();
  // Two sessions, so that ending one by id leaves one for the bulk call, and each count below can
  // be told apart from none or all.
  addSession(r, "s1");
  addSession(r, "s2");
  auto page = client().ListSessions(ctx_, r.CRID, "");
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  // "paged=true" is sent even when there is no cursor, and an empty cursor is left out.
  EXPECT_EQ(last().target, "/v1/resources/" + r.CRID + "/sessions?paged=true");
  ASSERT_EQ(page->Data.size(), 2u);
  EXPECT_EQ(page->Data[0].SessionID, "s1");

  EXPECT_TRUE(client().TerminateSession(ctx_, r.CRID, "s1").ok());
  // Looks in the store itself, so the check does not depend on the client's own listing.
  EXPECT_EQ(srv_->backend().resources->GrantsOf(storeID(r.CRID)).size(), 1u);
  // Ending a session twice is not silently accepted: the request goes out and the service's
  // refusal comes back as an APIError.
  EXPECT_NE(base::As<APIError>(client().TerminateSession(ctx_, r.CRID, "s1")), nullptr);
  const size_t before = seen().size();
  // An id starting with "za_" is refused as a session id before sending, unlike the unknown "s1"
  // above.
  EXPECT_TRUE(
      base::Is(client().TerminateSession(ctx_, r.CRID, "za_token"), ErrInvalidResourceRequest));
  EXPECT_EQ(seen().size(), before);

  auto ended = client().TerminateSessions(ctx_, r.CRID, "c");
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(last().target, "/v1/resources/" + r.CRID + "/sessions?cursor=c&paged=true");
  // One, not two: "s1" was ended before, so only "s2" was left.
  EXPECT_EQ(ended->Data->Terminated, std::optional<int64_t>(1));
  EXPECT_TRUE(srv_->backend().resources->GrantsOf(storeID(r.CRID)).empty());

  const std::string path = "/v1/resources/" + r.CRID + "/sessions";
  // The count must be present and not negative. A sound count does not rescue an answer whose meta
  // promises more but gives no cursor to go on with.
  for (auto [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"data":{}})",
            "zarn: invalid API response: missing or invalid session termination count"},
           {R"({"data":{"terminated":-1}})",
            "zarn: invalid API response: missing or invalid session termination count"},
           {R"({"data":{"terminated":1},"meta":{"has_more":true}})",
            "zarn: invalid API response: invalid session termination pagination: zarn: invalid API "
            "response: incomplete management pagination"}}) {
    arm("DELETE", path, 200, body);
    auto t = client().TerminateSessions(ctx_, r.CRID, "");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Message(), error);
    // The DELETE was answered with 200, so sessions may have ended although the count can't be
    // believed; the two bad listings below are reads and leave no such doubt.
    EXPECT_TRUE(base::Is(t.error(), ErrAPIRequestOutcomeUnknown));
  }
  for (std::string body : {R"({"data":null})", R"({"data":[{"session_id":" "}]})"}) {
    arm("GET", path, 200, body);
    auto s = client().ListSessions(ctx_, r.CRID, "");
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidAPIResponse));
    EXPECT_FALSE(base::Is(s.error(), ErrAPIRequestOutcomeUnknown));
  }
}

}  // namespace
}  // namespace sdk::zarn

namespace sdk::zarn {
namespace {

// Needs no service: the records are filled by hand and encoded directly.
TEST(ManagementRecordJSON, PresentMembersInOrderAndTheAlwaysWrittenOnes) {
  // The members are set in a different order from the struct's, so the expected text proves that
  // the writer's order holds. The zero count is written for the same reason as the empty
  // description: the optional is present.
  ManagedResource m;
  m.CRID = "c";
  m.Description = "";  // present, so written even though empty
  m.LinkDefaults.emplace().ExpiresIn = "1h";
  m.ZARNCount = 0;
  m.ResourceID = "k";
  ResourceDetail detail;
  detail.Resource.emplace().CRID = "c";
  detail.ZARNs = {with<PortalSummary>([](auto& p) {
    p.ZARNID = "z";
    p.MaxSessions = 0;
  })};
  // An empty record shows what each type writes regardless: nothing for a resource or a detail, an
  // empty "zarn_id" for a portal, and "terminated":null for a termination without a count. Present
  // values of 0 and false are written, so they stay distinct from absent ones.
  struct Case {
    base::Result<std::string> json;
    std::string want;
  } cases[] = {
      {m.MarshalJSON(),
       R"({"resource_id":"k","crid":"c","description":"","link_defaults":{"expires_in":"1h","one_time_use":false},"zarn_count":0})"},
      {ManagedResource{}.MarshalJSON(), "{}"},
      {PortalSummary{}.MarshalJSON(), R"({"zarn_id":""})"},
      {detail.MarshalJSON(),
       R"({"resource":{"crid":"c"},"zarns":[{"zarn_id":"z","max_sessions":0}]})"},
      {ResourceDetail{}.MarshalJSON(), "{}"},
      {with<ResourceSession>([](auto& s) {
         s.SessionID = "s";
         s.SourceIP = "127.0.0.1";
       }).MarshalJSON(),
       R"({"session_id":"s","src_ip":"127.0.0.1"})"},
      {SessionTermination{}.MarshalJSON(), R"({"terminated":null})"},
      {with<SessionTermination>([](auto& t) { t.Terminated = 0; }).MarshalJSON(),
       R"({"terminated":0})"},
      {with<ManagementMeta>([](auto& m) { m.HasMore = false; }).MarshalJSON(),
       R"({"has_more":false})"},
  };
  for (const Case& c : cases) {
    // Fatal on purpose, because the next line dereferences the result.
    ASSERT_TRUE(c.json.has_value()) << c.want;
    EXPECT_EQ(*c.json, c.want);
  }
}

}  // namespace
}  // namespace sdk::zarn
