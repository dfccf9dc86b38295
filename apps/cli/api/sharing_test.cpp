// The strict sharing row, its checks, and Sharing, SetSharing and RestartSharing against the
// stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/cli/api/client.h"
#include "apps/cli/api/resource_fixture_testing.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/api/sharing.h"
#include "base/format.h"
#include "sdk/zarn/errors.h"
#include "standin/managed_resources.h"
#include "standin/tunnel_resources.h"

namespace cli::api {
namespace {

using ::testing::HasSubstr;
using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Runs readSharingRow over raw texts, separating what it tolerates (unknown names even when
// repeated, odd times and publishers) from what it refuses.
TEST(SharingRowTest, StrictReader) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted; "*": the tokenizer's own error
  };
  // The accepted rows come first. A crid of null passes here because presence is checked later by
  // validateSharingRow. The two largest numbers sit on either side of the unsigned 64-bit limit:
  // the first is read, the second has only digits but does not fit.
  const std::vector<Case> cases = {
      {R"({"serving_epoch":5,"x":1,"x":2})", ""},
      {R"( {"serving_epoch": 18446744073709551615 } )", ""},
      {R"({"serving_epoch":0,"created_at":"yesterday","crid":null})", ""},
      {R"({"serving_epoch":1,"publisher":[1]})", ""},
      {R"({"crid":"a"})", "sharing row is missing serving_epoch"},
      {R"({})", "sharing row is missing serving_epoch"},
      {R"({"serving_epoch":"5"})", R"(decode sharing field "serving_epoch": serving_epoch must be an unsigned decimal integer)"},
      {R"({"serving_epoch":5.0})", "serving_epoch must be an unsigned decimal integer"},
      {R"({"serving_epoch":-1})", "serving_epoch must be an unsigned decimal integer"},
      {R"({"serving_epoch":1e3})", "serving_epoch must be an unsigned decimal integer"},
      {R"({"serving_epoch":null})", "serving_epoch must be an unsigned decimal integer"},
      {R"({"serving_epoch":18446744073709551616})", R"(decode sharing field "serving_epoch": )"},
      {R"({"serving_epoch":1,"crid":"a","crid":"a"})", R"(duplicate sharing field "crid")"},
      {R"({"serving_epoch":1,"crid":5})", R"(decode sharing field "crid": )"},
      {R"(null)", "sharing row must be an object"},
      {R"([1])", "sharing row must be an object"},
      {R"({"serving_epoch":1} {})", "sharing row has trailing JSON"},
      {R"({"serving_epoch":1} })", "sharing row trailing JSON: "},
      {R"({"serving_epoch":1)", "*"},
      {R"({"serving_epoch":1,)", "*"},
  };
  for (const Case& c : cases) {
    sharingRow row;
    base::Error err = readSharingRow(c.json, &row);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.json << ": " << err.Message();
    } else if (c.error == "*") {
      // Both "*" rows stop before the closing brace, one of them after a comma. The check goes by
      // the error's identity because the reader passes the tokenizer's error on unwrapped.
      EXPECT_TRUE(base::Is(err, base::ErrUnexpectedEOF)) << c.json << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.json;
      EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.json;
    }
  }
  // A fresh row shows what a tolerated bad member leaves behind: createdAt stays empty, while the
  // epoch and the publisher next to it are still read.
  sharingRow row;
  ASSERT_FALSE(readSharingRow(R"({"serving_epoch":7,"created_at":"yesterday","publisher":{"name":"P","verified":true}})", &row));
  EXPECT_EQ(row.servingEpoch, 7u);
  EXPECT_FALSE(row.createdAt.has_value());
  EXPECT_EQ(row.publisher.name, "P");
  EXPECT_TRUE(row.publisher.verified);
}

// Feeds validateSharingRow rows built by hand, so states the reader would let through can be
// combined freely.
TEST(SharingRowTest, ConsistencyChecks) {
  struct Case {
    std::string desired, connection;
    uint64_t epoch;
    std::string error;  // empty: accepted
  };
  // "connecting" needs "on" and a nonzero epoch, "serving" likewise, and "stopped" needs "off".
  // "ON" shows that the comparison is exact, and "paused" that an unknown connection state is
  // refused even when the row is otherwise plausible.
  const std::vector<Case> cases = {
      {"on", "connecting", 0, "active sharing response must be desired on with a nonzero serving_epoch"},
      {"on", "connecting", 1, ""},
      {"off", "serving", 3, "active sharing response must be desired on with a nonzero serving_epoch"},
      {"on", "stopped", 1, "stopped sharing response must be desired off"},
      {"off", "stopped", 0, ""},
      {"off", "paused", 0, R"(sharing response has invalid connection_state "paused")"},
      {"ON", "serving", 1, R"(sharing response has invalid desired_state "ON")"},
  };
  for (const Case& c : cases) {
    sharingRow row;
    // Any text that is not blank will do for the two identities, since this check does not look
    // into their form.
    row.resourceID = "id";
    row.crid = "crid";
    row.desiredState = c.desired;
    row.connectionState = c.connection;
    row.servingEpoch = c.epoch;
    base::Error err = validateSharingRow(row);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.desired << "/" << c.connection << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.desired << "/" << c.connection;
      EXPECT_TRUE(base::Is(err, ErrInvalidAPIResponse));
      // The whole message is compared, which also pins the prefix that comes from the wrapped
      // error.
      EXPECT_EQ(err.Message(), "zarn: invalid API response: " + c.error);
    }
  }
  sharingRow row;
  // desired_state is checked between resource_id and crid, so it must be valid for the second
  // expectation to reach the missing crid.
  row.desiredState = "on";
  EXPECT_EQ(validateSharingRow(row).Message(), "zarn: invalid API response: sharing response missing resource_id");
  row.resourceID = "id";
  EXPECT_EQ(validateSharingRow(row).Message(), "zarn: invalid API response: sharing response missing crid");
}

class SharingClientTest : public testing::ResourceStandinSuite {
 protected:
  // A tunnel resource found or made by a slug of its own, sharing on (serving at epoch 1) or off.
  static standin::TunnelIdentity tunnel(std::string desired = "off") {
    // The counter is shared by the tests of this class, as is the server, so each call gets a new
    // slug: "sharing-1", then "sharing-2" and so on.
    static int made = 0;
    auto id = standin::AddTunnelResource(srv_->backend(), base::Sprintf("sharing-%d", ++made), desired == "on");
    EXPECT_TRUE(id.has_value()) << id.error().Message();
    return id.value_or(standin::TunnelIdentity{});
  }
};

// Follows one resource through its life: epoch 0 while off, 1 when turned on, 2 after a restart,
// then stopped again. The requests recorded along the way are compared at the end.
TEST_F(SharingClientTest, OnRestartOffGrowTheEpoch) {
  const standin::TunnelIdentity row = tunnel();
  // The spaces around the CRID must not reach the path; the first recorded target below shows it
  // trimmed.
  auto off = client_->Sharing({}, " " + row.crid + " ");
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_EQ(off->ResourceID, row.resource_id);
  EXPECT_EQ(off->DesiredState, "off");
  EXPECT_EQ(off->ConnectionState, "stopped");
  EXPECT_EQ(off->ServingEpoch, 0u);
  EXPECT_TRUE(off->CreatedAt.has_value());
  EXPECT_EQ(off->Publisher.Name, "Stand-in Publisher");

  // This call uses the resource id while the others use the CRID, so both accepted forms of the
  // identifier are covered.
  auto on = client_->SetSharing({}, row.resource_id, "on");
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  EXPECT_EQ(on->ServingEpoch, 1u);
  EXPECT_EQ(on->ConnectionState, "connecting");
  auto restarted = client_->RestartSharing({}, row.crid);
  ASSERT_TRUE(restarted.has_value()) << restarted.error().Message();
  EXPECT_EQ(restarted->ServingEpoch, 2u);
  auto stopped = client_->SetSharing({}, row.crid, "off");
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(stopped->ConnectionState, "stopped");

  auto got = seen();
  // Four calls give exactly four requests, which the indexes below rely on.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method + " " + got[0].target, "GET /v1/resources/" + row.crid + "/sharing");
  EXPECT_EQ(got[1].method + " " + got[1].target, "PUT /v1/resources/" + row.resource_id + "/sharing");
  EXPECT_EQ(got[1].body, R"({"desired_state":"on"})");
  // The restart has a path of its own, unlike the PUT that turns sharing on or off.
  EXPECT_EQ(got[2].method + " " + got[2].target, "POST /v1/resources/" + row.crid + "/sharing/restart");
  EXPECT_EQ(got[3].body, R"({"desired_state":"off"})");
}

// Bad arguments must fail before anything is sent. An identifier with a slash is not refused but
// escaped.
TEST_F(SharingClientTest, RefusalsBeforeAnyRequest) {
  auto upper = client_->SetSharing({}, "crid", "ON");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().Message(), "zarn: invalid resource request: desired_state must be on or off");
  auto blank = client_->RestartSharing({}, " \t");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrInvalidResourceRequest));
  // Checked before the next call, which does send a request.
  EXPECT_TRUE(seen().empty());

  (void)client_->Sharing({}, "a/b");
  // The result of that call is dropped because only the target matters: the slash must arrive as
  // %2F, inside a single path segment.
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].target, "/v1/resources/a%2Fb/sharing");
}

// Each case alters one answer of an otherwise working server and expects the matching check to
// refuse it.
TEST_F(SharingClientTest, AnswersThatDoNotFitTheRequestAreRefused) {
  // Sharing must already be on here. The case that patches only the epoch to 0 depends on the rest
  // of the row being an active one.
  const standin::TunnelIdentity row = tunnel("on");
  const standin::TunnelIdentity other = tunnel();
  const std::string path = "/v1/resources/" + row.crid + "/sharing";
  struct Case {
    std::string method, patch, error;
  };
  // The first case swaps in both identities of another resource, so the answer agrees with itself
  // and fails only against the request. The second swaps the CRID alone and fails inside the
  // answer. A null in a patch leads to the "missing" error and not the "must be an unsigned" one,
  // so the member is gone from the answer. The PUT case is a consistent off/stopped row that only
  // SetSharing's last comparison refuses.
  const std::vector<Case> cases = {
      {"GET", R"({"crid":")" + other.crid + R"(","resource_id":")" + other.resource_id + R"("})",
       "sharing response identity does not match requested resource"},
      {"GET", R"({"crid":")" + other.crid + R"("})", "sharing response CRID does not match resource identity"},
      {"GET", R"({"resource_id":"res_1"})", "sharing response resource identity: "},
      {"GET", R"({"serving_epoch":0})", "active sharing response must be desired on with a nonzero serving_epoch"},
      {"GET", R"({"serving_epoch":"5"})", R"(decode sharing response: decode sharing field "serving_epoch")"},
      {"GET", R"({"serving_epoch":null})", "decode sharing response: sharing row is missing serving_epoch"},
      {"PUT", R"({"desired_state":"off","connection_state":"stopped"})",
       R"(sharing response desired_state "off" does not match requested state "on")"},
  };
  for (const Case& c : cases) {
    // The patch is set for a method and path, so the call below must use the same CRID as the path
    // above.
    patchNext(c.method, path, c.patch);
    auto got = c.method == "GET" ? client_->Sharing({}, row.crid) : client_->SetSharing({}, row.crid, "on");
    ASSERT_FALSE(got.has_value()) << c.patch;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidAPIResponse)) << c.patch;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error)) << c.patch;
  }
  // Another resource's CRID in the request finds that resource's own answer, which then fits.
  EXPECT_TRUE(client_->Sharing({}, other.crid).has_value());
  // An unknown resource is a plain service failure: the 404 is turned into an Error before any
  // sharing row is read.
  auto unknown = client_->Sharing({}, "nosuch");
  ASSERT_FALSE(unknown.has_value());
  ASSERT_NE(base::As<Error>(unknown.error()), nullptr);
  EXPECT_EQ(base::As<Error>(unknown.error())->StatusCode, 404);
}

}  // namespace
}  // namespace cli::api
