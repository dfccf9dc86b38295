#include "standin/tunnel_resources.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "standin/resources.h"

namespace standin {
namespace {

RestRequest request(std::string method, std::string path, std::string body = "", std::string id = "",
                    std::string query = "") {
  RestRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.query = std::move(query);
  req.target = req.path + (req.query.empty() ? "" : "?" + req.query);
  req.body = std::move(body);
  if (!id.empty()) req.params["id"] = std::move(id);
  return req;
}

// The resource routes of other resource types defer to this entry point: it answers only what
// concerns a tunnel resource.
TEST(TunnelResourceRoutes, AnswerOnlyForTunnelResources) {
  Backend b;
  EXPECT_FALSE(ServeTunnelResourceRoute(request("POST", "/v1/resources", R"({"type":"url"})"), b));
  EXPECT_FALSE(ServeTunnelResourceRoute(request("GET", "/v1/resources", "", "", "slug=app-a"), b));

  auto made = ServeTunnelResourceRoute(
      request("POST", "/v1/resources", R"({"type":"tunnel","slug":"app-a","find_or_create":true})"), b);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 201);
  auto doc = base::json::Parse(made->body);
  ASSERT_TRUE(doc.has_value());
  const std::string crid(doc->Find("data")->Find("crid")->Text());

  auto listed = ServeTunnelResourceRoute(request("GET", "/v1/resources", "", "", "slug=app-a"), b);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200);
  EXPECT_FALSE(ServeTunnelResourceRoute(request("GET", "/v1/resources/x", "", "x"), b));
  auto read = ServeTunnelResourceRoute(request("GET", "/v1/resources/" + crid, "", crid), b);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);

  ASSERT_TRUE(SetTunnelResourceStatus(b.store, crid, "tombstoned"));
  EXPECT_EQ(ServeTunnelResourceRoute(request("DELETE", "/v1/resources/" + crid, "", crid), b)->status, 410);
  EXPECT_FALSE(SetTunnelResourceStatus(b.store, "unknown", "revoked"));
}

// Serving follows the tunnel: a proxy on the resource's route from a session admitted in the
// current serving epoch makes it serve; one admitted before a restart is stale.
TEST(TunnelResourceRoutes, ServingFollowsTheTunnelsProxies) {
  Backend b;
  auto id = FindOrMakeTunnelResource(b, "app-b");
  ASSERT_TRUE(id.has_value());
  const std::string crid = id->first.crid;
  const std::string resource = id->first.resource_id;
  const std::string route = id->first.routing_id;
  auto sharing = [&](std::string method) {
    auto a = ServeTunnelSharingRoute(request(method, "/v1/resources/" + crid + "/sharing",
                                             method == "PUT" ? R"({"desired_state":"on"})" : "", crid),
                                     b);
    EXPECT_TRUE(a && a->status == 200);
    return a ? a->body : std::string();
  };
  const base::Time before = base::RealClock().Now().Add(-base::kSecond);
  sharing("PUT");
  EXPECT_EQ(AdmitServingProxy(b.store, resource, route, before).substr(0, 14), "session_stale:");
  EXPECT_NE(AdmitServingProxy(b.store, resource, "c-other", base::RealClock().Now()), "");
  EXPECT_NE(sharing("GET").find(R"("connection_state":"connecting")"), std::string::npos);
  EXPECT_EQ(AdmitServingProxy(b.store, resource, route, base::RealClock().Now()), "");
  EXPECT_NE(sharing("GET").find(R"("connection_state":"serving")"), std::string::npos);
  // A proxy gone while a session of this epoch still carries the resource: it serves on. Only a
  // session of an older epoch left: it is connecting again, and so with no session at all.
  const base::Time now = base::RealClock().Now();
  WithdrawServingProxy(b.store, resource, {before, now});
  EXPECT_NE(sharing("GET").find(R"("connection_state":"serving")"), std::string::npos);
  WithdrawServingProxy(b.store, resource, {before});
  EXPECT_NE(sharing("GET").find(R"("connection_state":"connecting")"), std::string::npos);
  EXPECT_EQ(AdmitServingProxy(b.store, resource, route, now), "");
  WithdrawServingProxy(b.store, resource, {});
  EXPECT_NE(sharing("GET").find(R"("connection_state":"connecting")"), std::string::npos);
  // Connectors the resource API does not hold are the tunnel server's own business.
  EXPECT_EQ(AdmitServingProxy(b.store, "unknown", "c-x", before), "");
}

// A deleted resource stays as "revoked" for reads and listings by status, serves nothing more, and
// gives its slug back to the next find-or-create.
TEST(TunnelResourceRoutes, DeleteRevokesAndFreesTheSlug) {
  Backend b;
  b.resources = std::make_shared<ResourceStore>();
  const std::string ensure = R"({"type":"tunnel","slug":"app-d","find_or_create":true})";
  auto crid = [](const Answer& a) {
    auto doc = base::json::Parse(a.body);
    return doc ? std::string(doc->Find("data")->Find("crid")->Text()) : std::string();
  };
  const std::string first = crid(*ServeTunnelResourceRoute(request("POST", "/v1/resources", ensure), b));
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(IssuableResource(b, first));
  ASSERT_TRUE(ScriptSharing(b.store, first, {.connection_state = "serving", .serving_epoch = 1}));

  EXPECT_EQ(ServeTunnelResourceRoute(request("DELETE", "/v1/resources/" + first, "", first), b)->status, 204);
  auto read = ServeTunnelResourceRoute(request("GET", "/v1/resources/" + first, "", first), b);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_NE(read->body.find(R"("status":"revoked")"), std::string::npos) << read->body;
  EXPECT_EQ(ServeTunnelResourceRoute(request("DELETE", "/v1/resources/" + first, "", first), b)->status, 404);
  EXPECT_EQ(ServeTunnelSharingRoute(request("GET", "/v1/resources/" + first + "/sharing", "", first), b)->status, 404);
  EXPECT_FALSE(IssuableResource(b, first));

  std::vector<std::string> rows;
  AppendListedTunnelRows(b.store, "", {"revoked"}, &rows);
  ASSERT_EQ(rows.size(), 1u);
  rows.clear();
  AppendListedTunnelRows(b.store, "", {"active"}, &rows);
  EXPECT_TRUE(rows.empty());

  auto again = ServeTunnelResourceRoute(request("POST", "/v1/resources", ensure), b);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
  EXPECT_NE(again->body.find(R"("found_existing":false)"), std::string::npos);
  const std::string second = crid(*again);
  EXPECT_NE(second, first);
  auto listed = ServeTunnelResourceRoute(request("GET", "/v1/resources", "", "", "slug=app-d"), b);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->body.find(second), std::string::npos);
  EXPECT_EQ(listed->body.find(first), std::string::npos);
}

}  // namespace
}  // namespace standin
