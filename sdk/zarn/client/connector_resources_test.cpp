/*
 * Exercises the connector resource operations at three levels. connectorResource is first called
 * directly on records broken one field at a time. The fixture tests then run the real client
 * against a local service, either with the service's own state or with replies armed for one
 * method and path, and check the error kinds, the messages and the requests recorded. A last test
 * replaces the HTTP layer itself to deliver a reply that a socket could not carry. validWire and
 * wireJSON supply the records and bodies that the armed replies are built from.
 */
#include "sdk/zarn/client/connector_resources.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/net/io.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/client/standin_client_testing.h"
#include "sdk/zarn/errors.h"
#include "standin/issuer.h"
#include "standin/resources.h"
#include "standin/tunnel_resources.h"

namespace sdk::zarn {
namespace {

// A valid active tunnel resource with a fresh key.
connectorResourceWire validWire(std::string slug = "my-app") {
  auto key = base::EcdsaP256PrivateKey::Generate();
  EXPECT_TRUE(key.has_value());
  // The same DER bytes produce both the resource id and the CRID, so the two match. Each call
  // makes a new key, so two records differ in both values.
  const std::vector<uint8_t> der = key->PublicKey().Der();
  connectorResourceWire w;
  w.ResourcePublicKey = base::EncodeBase64(der, base::Base64::kRawURL);
  w.CRID = standin::MakeCRID(standin::kStandinCRIDVersion, der);
  // Thirty-two equal bytes give a well-formed routing id that is the same in every record; tests
  // that need a differing identity rely on the key instead.
  w.ConnectorRoutingID = "c-" + base::EncodeBase32(std::vector<uint8_t>(32, 7));
  w.KnockResourceID = "knk_1";
  w.Type = "tunnel";
  w.Status = "active";
  w.Slug = std::move(slug);
  return w;
}

// Writes the names that ReadConnectorResourceWire expects, including "resource_id" for the public
// key. The consumer policy and access_requests are left out, so a body built here cannot confirm a
// requested policy.
std::string wireJSON(const connectorResourceWire& r) {
  base::json::Writer w;
  w.BeginObject()
      .Member("resource_id", r.ResourcePublicKey)
      .Member("crid", r.CRID)
      .Member("connector_routing_id", r.ConnectorRoutingID)
      .Member("knock_resource_id", r.KnockResourceID)
      .Member("type", r.Type)
      .Member("status", r.Status)
      .Member("slug", r.Slug)
      .MemberOmitEmpty("alias", r.Alias)
      .MemberOmitEmpty("private", r.Private)
      .EndObject();
  // A failed write yields an empty body, which shows up as a failed expectation in the test that
  // uses it.
  return w.Finish().value_or("");
}

TEST(ConnectorResourceCheck, EachStepInOrder) {
  const connectorResourceWire good = validWire();
  // Supplies a CRID that is valid in itself but belongs to another key.
  const connectorResourceWire other = validWire();
  const std::string id = good.ResourcePublicKey;
  const std::string q = "\"" + id + "\"";
  struct Case {
    std::string name;
    // Changes one field of a good copy and leaves the rest intact, so the message can be traced to
    // that field.
    std::function<void(connectorResourceWire&)> breakIt;
    std::string want;  // after "zarn: invalid Zarn Connector resource response: zarn: invalid API response: "
  };
  // Listed in the order in which connectorResource checks. Each change leaves the earlier steps
  // passing, so the expected message also shows which step refused the record. The key binding
  // step is absent here because a foreign CRID fails the comparison with the expected one first;
  // it is tested separately below.
  const Case cases[] = {
      {"bad resource id", [](auto& w) { w.ResourcePublicKey += "A"; }, "missing or invalid resource_id"},
      {"other crid", [&](auto& w) { w.CRID = other.CRID; }, "response crid does not match the request"},
      {"bad routing id", [](auto& w) { w.ConnectorRoutingID = "c-short"; },
       "resource " + q + " has missing or invalid connector_routing_id"},
      {"empty knock id", [](auto& w) { w.KnockResourceID = " \t"; }, "missing knock_resource_id"},
      {"knock id leading space", [](auto& w) { w.KnockResourceID = " knk"; },
       "resource " + q + " has knock_resource_id with leading or trailing whitespace"},
      {"knock id with a tab", [](auto& w) { w.KnockResourceID = "k\tnk"; },
       "resource " + q + " has knock_resource_id with a control character"},
      {"knock id is the routing id", [](auto& w) { w.KnockResourceID = w.ConnectorRoutingID; },
       "resource " + q + " has identity, routing, or admission values cross-wired"},
      {"knock id is the resource id", [](auto& w) { w.KnockResourceID = w.ResourcePublicKey; },
       "resource " + q + " has identity, routing, or admission values cross-wired"},
      {"type", [](auto& w) { w.Type = "url"; }, "resource " + q + " has type \"url\", want \"tunnel\""},
      {"bad slug", [](auto& w) { w.Slug = "My-App"; }, "resource " + q + " has missing or invalid slug"},
      {"other slug", [](auto& w) { w.Slug = "your-app"; }, "requested slug \"my-app\" returned \"your-app\""},
      {"upper-case alias", [](auto& w) { w.Alias = "Alias"; }, "resource " + q + " has an invalid alias"},
      {"revoked, active only", [](auto& w) { w.Status = "revoked"; },
       "active-only Zarn Connector operation returned revoked resource " + q},
      {"pending", [](auto& w) { w.Status = "pending"; }, "resource " + q + " has status \"pending\", want active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied afresh for each case so that changes do not add up.
    connectorResourceWire w = good;
    c.breakIt(w);
    // Passing both a slug and a CRID turns on the two comparisons that empty arguments would skip.
    auto got = connectorResource(w, nullptr, "my-app", good.CRID, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "zarn: invalid Zarn Connector resource response: zarn: invalid API response: " + c.want);
    // Both kinds must match: callers may test for the connector's own kind or for the general
    // invalid reply.
    EXPECT_TRUE(base::Is(got.error(), errInvalidConnectorResourceResponse()));
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidAPIResponse));
  }

  // A CRID of another key is refused by the binding check when no CRID was expected.
  connectorResourceWire unbound = good;
  unbound.CRID = other.CRID;
  // With no expected CRID the comparison is skipped, and the swapped value reaches the binding
  // check.
  EXPECT_EQ(connectorResource(unbound, nullptr, "", "", false).error().Message(),
            "zarn: invalid Zarn Connector resource response: zarn: invalid API response: missing, invalid, or "
            "public-key-mismatched crid");

  // Revoked is its own outcome for the read by CRID.
  connectorResourceWire revoked = good;
  revoked.Status = "revoked";
  auto err = connectorResource(revoked, nullptr, "", good.CRID, true);
  EXPECT_EQ(err.error().Message(), "zarn: Zarn Connector resource revoked: resource " + q);
  // A revoked resource is a valid answer about its state, so it must not look like a malformed
  // reply.
  EXPECT_FALSE(base::Is(err.error(), ErrInvalidAPIResponse));

  // A native reply: no client, the record as sent.
  connectorResourceWire full = good;
  full.Alias = "alias-1";
  // Set to false rather than left unset, to show that only an unset value is omitted:
  // "private":false appears in the JSON below, while the unset access_requests does not.
  full.Private = false;
  auto ok = connectorResource(full, nullptr, "my-app", "", false);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->client(), nullptr);
  EXPECT_EQ(ok->CRID, good.CRID);
  // Refused locally, since a record without a client has nothing to send a request through.
  EXPECT_EQ(ok->CreatePortal(base::Background()).error().Message(),
            "zarn: invalid portal request: Zarn Connector resource is not bound to a client");
  // The exact text pins the member order and the output name resource_public_key, and shows that
  // type and status are not written.
  EXPECT_EQ(ok->MarshalJSON().value_or(""),
            R"({"resource_public_key":")" + id + R"(","crid":")" + good.CRID + R"(","connector_routing_id":")" +
                good.ConnectorRoutingID + R"(","knock_resource_id":"knk_1","slug":"my-app","alias":"alias-1",)" +
                R"("private":false})");
}

// An option of the caller's own: the SDK offers none.
class testOption final : public ConnectorResourceOption {
 public:
  // Wraps a function, so each test can state in place what its option sets or which error it
  // returns.
  explicit testOption(std::function<base::Error(connectorResourceOptions&)> fn) : fn_(std::move(fn)) {}
  base::Error applyConnectorResourceOption(connectorResourceOptions& opts) const override { return fn_(opts); }

 private:
  std::function<base::Error(connectorResourceOptions&)> fn_;
};

// Serves both as the requested policy and as the value compared with the reply, so each call must
// return an equal one.
ConsumerAccessPolicy reviewPolicy() {
  ConsumerAccessPolicy p;
  p.Mode = "review";
  p.Version = 1;
  p.ApprovalExpiresIn = "7d";
  return p;
}

// GoogleTest builds a new fixture object for each test. The tests that read seen().at(0) count on
// the request log starting empty.
class ConnectorResourceExchange : public testing::StandinClientSuite {};

// One life cycle in sequence: each step relies on the state left by the one before, so the steps
// cannot be reordered.
TEST_F(ConnectorResourceExchange, EnsureReadListDelete) {
  const base::Context ctx = base::Background();
  auto made = client().EnsureConnectorResource(ctx, "app-one");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_FALSE(made->FoundExisting);
  // Shows that the record is bound to a client with the same base URL as the one that made the
  // request.
  EXPECT_EQ(made->Resource.client()->baseURL(), client().baseURL());
  // Without options only three members are sent; name, private and the policy are left out instead
  // of being sent empty.
  EXPECT_EQ(seen().at(0).body, R"({"type":"tunnel","slug":"app-one","find_or_create":true})");

  auto again = client().EnsureConnectorResource(ctx, "app-one");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->FoundExisting);
  // The same CRID proves that the second call found the first resource and did not create a new
  // one.
  EXPECT_EQ(again->Resource.CRID, made->Resource.CRID);

  const std::string crid = made->Resource.CRID;
  // Goes through the client stored in the record, not through the fixture's client directly. The
  // recorded target below shows that the CRID alone addressed the request.
  auto portal = made->Resource.CreatePortal(ctx, {OneTimeUse()});
  ASSERT_TRUE(portal.has_value()) << portal.error().Message();
  EXPECT_EQ(portal->CRID, crid);
  EXPECT_EQ(seen().back().target, "/v1/resources/" + crid + "/zarns");
  auto byCRID = client().GetConnectorResource(ctx, crid);
  ASSERT_TRUE(byCRID.has_value()) << byCRID.error().Message();
  EXPECT_EQ(byCRID->KnockResourceID, made->Resource.KnockResourceID);
  auto bySlug = client().GetConnectorResourceBySlug(ctx, "app-one");
  ASSERT_TRUE(bySlug.has_value()) << bySlug.error().Message();
  EXPECT_EQ(bySlug->CRID, crid);
  EXPECT_EQ(seen().back().target, "/v1/resources?slug=app-one");

  ASSERT_TRUE(client().DeleteConnectorResource(ctx, crid).ok());
  // A deleted resource stays readable as revoked; its slug is free again.
  EXPECT_TRUE(base::Is(client().GetConnectorResource(ctx, crid).error(), ErrConnectorResourceRevoked));
  // A second delete gets a 404, although the read by CRID just above still finds the resource as
  // revoked.
  EXPECT_TRUE(base::Is(client().DeleteConnectorResource(ctx, crid), ErrConnectorResourceNotFound));
  auto none = client().GetConnectorResourceBySlug(ctx, "app-one");
  // This comes from an empty list, not from a 404, which is why the message names the slug and
  // carries no API error.
  EXPECT_EQ(none.error().Message(), "zarn: Zarn Connector resource not found: slug \"app-one\"");
}

// Shows that options reach the request body and that the reply must confirm them.
TEST_F(ConnectorResourceExchange, EnsureWithOptionsConfirmsThePolicy) {
  auto opts = std::make_shared<testOption>([](connectorResourceOptions& o) {
    o.consumerAccess = reviewPolicy();
    o.private_ = true;
    o.name = "Team app";
    return base::Error();
  });
  auto made = client().EnsureConnectorResourceWithOptions(base::Background(), "app-private", {opts});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->Resource.Private, std::optional<bool>(true));
  ASSERT_TRUE(made->Resource.ConsumerAccess.has_value());
  EXPECT_TRUE(made->Resource.ConsumerAccess->Equal(reviewPolicy()));
  // Compared as exact text, so this also fixes the member order, with the policy written before
  // the type.
  EXPECT_EQ(seen().at(0).body,
            R"({"consumer_access":{"mode":"review","version":1,"approval_expires_in":"7d"},"type":"tunnel",)"
            R"("slug":"app-private","find_or_create":true,"name":"Team app","private":true})");

  // The same answer without the policy is not a confirmation (and not an unknown outcome).
  connectorResourceWire w = validWire("app-private");
  // With private set and only the policy absent, the reply passes connectorResource and fails at
  // the confirmation step alone.
  w.Private = true;
  arm("POST", "/v1/resources", 201, R"({"data":)" + wireJSON(w) + R"(,"meta":{"found_existing":false}})");
  auto unconfirmed = client().EnsureConnectorResourceWithOptions(base::Background(), "app-private", {opts});
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().Message(), "zarn: invalid Zarn Connector resource response: zarn: invalid API "
                                           "response: private consumer policy was not confirmed");
  // The record had already passed its check, so the failure is not classified as a mutation with
  // unknown outcome.
  EXPECT_FALSE(base::Is(unconfirmed.error(), ErrConnectorResourceMutationOutcomeUnknown));
}

// Covers the local checks of all four operations, plus the two ways an option can stop an ensure.
TEST_F(ConnectorResourceExchange, RefusedBeforeAnyRequest) {
  const base::Context ctx = base::Background();
  auto failing = std::make_shared<testOption>([](connectorResourceOptions&) { return base::NewError("option says no"); });
  struct Case {
    std::string name;
    base::Error err;
    const base::Kind* kind;  // null: the option's own error
  };
  // The calls run while this table is being built; the loop below only inspects the stored errors.
  const Case cases[] = {
      {"ensure bad slug", client().EnsureConnectorResource(ctx, "Bad").error(), &ErrInvalidResourceRequest},
      {"nil option", client().EnsureConnectorResourceWithOptions(ctx, "app-x", {nullptr}).error(),
       &ErrInvalidResourceRequest},
      {"option error", client().EnsureConnectorResourceWithOptions(ctx, "app-x", {failing}).error(), nullptr},
      {"get bad crid", client().GetConnectorResource(ctx, "not-a-crid").error(), &ErrInvalidResourceRequest},
      {"list bad slug", client().GetConnectorResourceBySlug(ctx, "a").error(), &ErrInvalidResourceRequest},
      {"delete bad crid", client().DeleteConnectorResource(ctx, ""), &ErrInvalidResourceRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.err.ok());
    if (c.kind != nullptr) {
      EXPECT_TRUE(base::Is(c.err, *c.kind)) << c.err.Message();
    } else {
      // The option's own error comes back unwrapped, so the caller sees exactly what the option
      // returned.
      EXPECT_EQ(c.err.Message(), "option says no");
    }
  }
  // The point of the test: none of the calls above reached the service.
  EXPECT_EQ(seen().size(), 0u);
}

// The service's own refusals and states, through the stand-in's switches.
TEST_F(ConnectorResourceExchange, ServiceStates) {
  const base::Context ctx = base::Background();
  standin::HoldSlugForOtherResource(srv_->State(), "held-slug");
  auto conflict = client().EnsureConnectorResource(ctx, "held-slug");
  // The service must answer with both status 409 and code "slug_in_use" for this kind;
  // Classification covers a 409 with another code.
  EXPECT_TRUE(base::Is(conflict.error(), ErrConnectorResourceSlugConflict));
  // Wrapping keeps the API error reachable, so callers can still read the status behind the named
  // kind.
  EXPECT_EQ(base::As<APIError>(conflict.error())->StatusCode, 409);

  auto made = client().EnsureConnectorResource(ctx, "app-states");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string crid = made->Resource.CRID;

  // One revoked resource gives three results. The read by CRID names the state, the lookup by slug
  // calls the reply invalid, and ensure also marks the mutation outcome as unknown.
  ASSERT_TRUE(standin::SetTunnelResourceStatus(srv_->State(), crid, "revoked"));
  EXPECT_TRUE(base::Is(client().GetConnectorResource(ctx, crid).error(), ErrConnectorResourceRevoked));
  auto listed = client().GetConnectorResourceBySlug(ctx, "app-states");
  EXPECT_TRUE(base::Is(listed.error(), errInvalidConnectorResourceResponse()));
  EXPECT_FALSE(base::Is(listed.error(), ErrConnectorResourceRevoked));
  auto ensured = client().EnsureConnectorResource(ctx, "app-states");
  EXPECT_TRUE(base::Is(ensured.error(), errInvalidConnectorResourceResponse()));
  EXPECT_TRUE(base::Is(ensured.error(), ErrConnectorResourceMutationOutcomeUnknown));
  EXPECT_TRUE(base::Is(ensured.error(), ErrAPIRequestOutcomeUnknown));

  // Unlike revoked, this state is answered with an error status. A 410 is a definite refusal, so
  // ensure names it and does not report an unknown outcome.
  ASSERT_TRUE(standin::SetTunnelResourceStatus(srv_->State(), crid, "tombstoned"));
  EXPECT_TRUE(base::Is(client().GetConnectorResource(ctx, crid).error(), ErrConnectorResourceTombstoned));
  EXPECT_TRUE(base::Is(client().EnsureConnectorResource(ctx, "app-states").error(), ErrConnectorResourceTombstoned));
}

// Answers armed over real sockets: how each operation classifies them.
TEST_F(ConnectorResourceExchange, Classification) {
  const base::Context ctx = base::Background();
  // Not registered with the service, so it exists only in the armed replies. Its CRID must still
  // be valid, or the client would refuse the call before sending it.
  const connectorResourceWire w = validWire("app-armed");
  const std::string one = wireJSON(w);
  const std::string path = "/v1/resources/" + w.CRID;
  using Op = std::function<base::Error()>;
  // Stored as functions because each must run after its reply has been armed, unlike the calls in
  // RefusedBeforeAnyRequest.
  const Op ensure = [&] { return client().EnsureConnectorResource(ctx, "app-armed").error(); };
  const Op get = [&] { return client().GetConnectorResource(ctx, w.CRID).error(); };
  const Op bySlug = [&] { return client().GetConnectorResourceBySlug(ctx, "app-armed").error(); };
  const Op del = [&] { return client().DeleteConnectorResource(ctx, w.CRID); };
  // The code is not one that the client translates. The title becomes part of the message, as in
  // "zarn: API error 409: Conflict".
  const std::string problem409 = R"({"error":{"code":"other","title":"Conflict"}})";
  struct Case {
    std::string name;
    std::string method, path;
    int status;
    std::string body;
    Op op;
    // Kinds that the error must match, followed by kinds it must not match. The second list guards
    // against marks that are too broad, such as an unknown outcome on a definite refusal.
    std::vector<const base::Kind*> is;
    std::vector<const base::Kind*> isNot;
    std::string text;  // exact message when set
  };
  // For the mutations, the dividing line is whether the service clearly refused. A 400 or 409
  // stays unmarked, while a 503, an unexpected 200 or a body that cannot be decoded becomes an
  // unknown outcome. For the reads, the cases separate an absent resource, a malformed reply and
  // an ambiguous one. A 404 means not found by CRID but stays a plain API error for the list.
  const Case cases[] = {
      {"ensure 200", "POST", "/v1/resources", 200, R"({"data":)" + one + R"(,"meta":{"found_existing":false}})", ensure,
       {&ErrConnectorResourceMutationOutcomeUnknown, &ErrAPIRequestOutcomeUnknown, &ErrInvalidAPIResponse},
       {},
       ""},
      {"ensure 409 other code", "POST", "/v1/resources", 409, problem409, ensure, {},
       {&ErrConnectorResourceSlugConflict, &ErrConnectorResourceMutationOutcomeUnknown, &ErrInvalidAPIResponse},
       "zarn: API error 409: Conflict"},
      {"ensure 503", "POST", "/v1/resources", 503, "", ensure, {&ErrConnectorResourceMutationOutcomeUnknown}, {}, ""},
      {"ensure 400", "POST", "/v1/resources", 400, "", ensure, {},
       {&ErrConnectorResourceMutationOutcomeUnknown, &ErrAPIRequestOutcomeUnknown}, ""},
      {"ensure without found_existing", "POST", "/v1/resources", 201, R"({"data":)" + one + R"(,"meta":{}})", ensure,
       {&ErrInvalidAPIResponse}, {&ErrConnectorResourceMutationOutcomeUnknown, &ErrAPIRequestOutcomeUnknown},
       "zarn: invalid Zarn Connector resource response: zarn: invalid API response: missing meta.found_existing"},
      {"ensure bad data", "POST", "/v1/resources", 201, R"({"data":[]})", ensure,
       {&ErrConnectorResourceMutationOutcomeUnknown, &ErrInvalidAPIResponse}, {}, ""},
      {"get null resource", "GET", path, 200, R"({"data":{"resource":null}})", get, {&ErrInvalidAPIResponse},
       {&ErrAPIRequestOutcomeUnknown},
       "zarn: invalid Zarn Connector resource response: zarn: invalid API response: resource detail has missing or "
       "null resource"},
      {"get other crid", "GET", path, 200, R"({"data":{"resource":)" + wireJSON(validWire("app-armed")) + "}}", get,
       {&ErrInvalidAPIResponse}, {&ErrConnectorResourceMutationOutcomeUnknown},
       "zarn: invalid Zarn Connector resource response: zarn: invalid API response: response crid does not match "
       "the request"},
      {"get 410 other code", "GET", path, 410, R"({"error":{"code":"gone"}})", get, {},
       {&ErrConnectorResourceTombstoned}, ""},
      {"get 404", "GET", path, 404, "", get, {&ErrConnectorResourceNotFound}, {&ErrInvalidAPIResponse}, ""},
      {"list null data", "GET", "/v1/resources", 200, R"({"data":null})", bySlug, {&ErrInvalidAPIResponse}, {},
       "zarn: invalid Zarn Connector resource response: zarn: invalid API response: resource list has missing or "
       "null data"},
      {"list two", "GET", "/v1/resources", 200, R"({"data":[)" + one + "," + one + "]}", bySlug,
       {&ErrConnectorResourceAmbiguous, &ErrInvalidAPIResponse}, {},
       "zarn: Zarn Connector resource ambiguous: zarn: invalid Zarn Connector resource response: zarn: invalid API "
       "response: slug \"app-armed\" returned 2 resources"},
      {"list 404", "GET", "/v1/resources", 404, "", bySlug, {}, {&ErrConnectorResourceNotFound}, ""},
      {"delete 503", "DELETE", path, 503, "", del, {&ErrConnectorResourceMutationOutcomeUnknown}, {}, ""},
      {"delete 200", "DELETE", path, 200, "", del, {&ErrConnectorResourceMutationOutcomeUnknown}, {}, ""},
      {"delete 409", "DELETE", path, 409, problem409, del, {},
       {&ErrConnectorResourceMutationOutcomeUnknown, &ErrConnectorResourceNotFound}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before the call, since it sets the reply that the operation will receive.
    arm(c.method, c.path, c.status, c.body);
    base::Error err = c.op();
    ASSERT_FALSE(err.ok());
    for (const base::Kind* k : c.is) EXPECT_TRUE(base::Is(err, *k)) << k->Text() << " in " << err.Message();
    for (const base::Kind* k : c.isNot) EXPECT_FALSE(base::Is(err, *k)) << k->Text() << " in " << err.Message();
    // Checked only where the case gives a text; the others are pinned by kind alone.
    if (!c.text.empty()) EXPECT_EQ(err.Message(), c.text);
    // Holds across the whole table: an invalid reply from any of the operations also carries the
    // connector's own kind, whether the decoder or the reply check found the fault.
    if (base::Is(err, ErrInvalidAPIResponse)) EXPECT_TRUE(base::Is(err, errInvalidConnectorResourceResponse()));
  }
}

// A 204 with a body cannot pass through an HTTP client over a socket; a doer hands it over as is.
TEST(ConnectorResourceDelete, NoContentWithABodyIsAnUnknownOutcome) {
  class noContentWithBody final : public HTTPDoer {
   public:
    // Ignores the request and returns the same reply whatever is asked.
    base::Result<base::http::Response> Do(const base::http::Request&) override {
      base::http::Response r;
      // The status is the one a successful delete uses, so the two-character body alone makes the
      // reply unacceptable.
      r.StatusCode = 204;
      r.Body = std::make_unique<base::net::StringReader>("{}");
      return r;
    }
  };
  // The base URL only has to be accepted by the constructor, because the doer answers in place of
  // a network connection.
  auto c = NewClient(BearerToken("t"), {WithBaseURL("https://api.example"),
                                        WithHTTPClient(std::make_shared<noContentWithBody>())});
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  // A valid CRID is needed to get past the local check; otherwise the error would be an invalid
  // request and the doer would not be reached.
  base::Error err = c->DeleteConnectorResource(base::Background(), validWire().CRID);
  // The invalid reply picks up both outcome-unknown marks during classification and then the
  // connector's invalid-reply kind, so all three must match the one error.
  EXPECT_TRUE(base::Is(err, ErrConnectorResourceMutationOutcomeUnknown));
  EXPECT_TRUE(base::Is(err, ErrAPIRequestOutcomeUnknown));
  EXPECT_TRUE(base::Is(err, errInvalidConnectorResourceResponse()));
}

}  // namespace
}  // namespace sdk::zarn
