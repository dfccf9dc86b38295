// Resource rows, their summaries, and List, Resource and Delete against the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/cli/api/client.h"
#include "apps/cli/api/resource_fixture_testing.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/api/service_error.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "sdk/zarn/errors.h"
#include "standin/faults.h"
#include "standin/issuer.h"
#include "standin/managed_resources.h"
#include "standin/resources.h"

namespace cli::api {
namespace {

using ::testing::HasSubstr;
using sdk::zarn::ErrInvalidAPIResponse;
using sdk::zarn::ErrInvalidResourceRequest;

// Both members are derived from one public key, so within one Identity they form a valid pair.
// Tests break the pairing by taking one member from a second Identity.
struct Identity {
  std::string resource_id;
  std::string crid;
};

// A fresh key's resource id and CRID.
Identity newIdentity() {
  auto key = base::EcdsaP256PrivateKey::Generate();
  const std::vector<uint8_t> der = key->PublicKey().Der();
  // The resource id is the key's DER bytes in raw URL base64, and the CRID is made from the same
  // bytes. The row checks compare the two, so neither can be made up on its own.
  return {base::EncodeBase64(der, base::Base64::kRawURL), standin::MakeCRID(standin::kStandinCRIDVersion, der)};
}

// A plain url row for id, with patch merged in (null removes a member).
std::string rowJSON(const Identity& id, std::string_view patch = "{}") {
  // The row is first written as a whole answer under "data", the shape PatchAnswerData works on.
  // After the merge only the text of the data member is returned, which can stand alone or inside
  // a list.
  base::json::Writer w;
  w.BeginObject()
      .Key("data")
      .BeginObject()
      .Member("resource_id", id.resource_id)
      .Member("crid", id.crid)
      .Member("name", "site")
      .Member("type", "url")
      .Member("status", "active")
      .Member("target_url", "https://app.example.test/")
      .Member("created_at", base::Time::FromUnix(1700000000, 0))
      .Key("publisher")
      .BeginObject()
      .Member("name", "Stand-in Publisher")
      .Member("verified", true)
      .EndObject()
      .EndObject()
      .EndObject();
  std::string merged = standin::PatchAnswerData(*w.Finish(), patch);
  auto doc = base::json::Parse(merged);
  return std::string(doc->Find("data")->Raw());
}

// Runs the same three steps for each test: parse the text, read it into a row, then check and
// summarize the row. An error from any step is returned unchanged, so a bare "no value" does not
// say which step refused. The label "resource detail" is what the expected messages in
// ChecksInOrder begin with or contain.
base::Result<ResourceSummary> summarize(std::string_view json) {
  auto doc = base::json::Parse(json);
  if (!doc) return std::unexpected(doc.error());
  resourceRow row;
  if (base::Error err = readResourceRow(*doc, &row)) return std::unexpected(err);
  return summarizeResourceRow(&row, "resource detail");
}

TEST(ResourceRowTest, SummaryCarriesEveryMember) {
  const Identity id = newIdentity();
  auto s = summarize(rowJSON(id, R"({"type":"tunnel","desired_state":"on","serving_epoch":4,"private":true,
      "signed_identity":false,"consumer_access":{"mode":"review","version":3,"approval_expires_in":"7d","credits":25},
      "consumer_access_version":3,"allowed_device_keys":["k1"],"access_requests":true,
      "allowed_passkeys":[{"device_id":"abcd-efgh-ijkl-mn27","name":"Ada","approved_at":"2023-11-14T22:15:00Z"},
                          {"device_id":"abcd-efgh-ijkl-mn22","approved_at":"0001-01-01T00:00:00Z"}],
      "origin_header_name":"X-Origin","tags":["a","b"],"description":"d","expires_at":"0001-01-01T00:00:00Z"})"));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->CRID, id.crid);
  EXPECT_EQ(s->ResourceID, id.resource_id);
  EXPECT_EQ(s->Type, "tunnel");
  EXPECT_EQ(s->Status, "active");
  EXPECT_EQ(s->TargetURL, "https://app.example.test/");
  EXPECT_EQ(s->DesiredState, "on");
  EXPECT_EQ(s->ServingEpoch, 4u);
  EXPECT_EQ(s->Private, true);
  EXPECT_EQ(s->SignedIdentity, false);
  ASSERT_TRUE(s->ConsumerAccess.has_value());
  EXPECT_EQ(s->ConsumerAccess->Mode, "review");
  EXPECT_EQ(s->ConsumerAccess->ApprovalExpiresIn, "7d");
  // The price is taken from credits inside consumer_access; the row has no price member of its
  // own.
  EXPECT_EQ(s->CreditPrice, 25);
  EXPECT_EQ(s->ConsumerAccessVersion, 3);
  EXPECT_THAT(s->AllowedDeviceKeys, ::testing::ElementsAre("k1"));
  EXPECT_EQ(s->AccessRequests, true);
  ASSERT_TRUE(s->AllowedPasskeys.has_value());
  ASSERT_EQ(s->AllowedPasskeys->size(), 2u);
  EXPECT_EQ((*s->AllowedPasskeys)[0].Name, "Ada");
  // 1700000000 is 22:13:20 UTC on 2023-11-14, so 22:15:00 on that day is 100 seconds later.
  EXPECT_EQ((*s->AllowedPasskeys)[0].ApprovedAt, base::Time::FromUnix(1700000100, 0));
  // The second person's time is the year 1 zero time, which is read as no time given. The
  // expires_at of the row is written the same way and is also left unset below.
  EXPECT_FALSE((*s->AllowedPasskeys)[1].ApprovedAt.has_value());
  EXPECT_EQ(s->OriginHeaderName, "X-Origin");
  EXPECT_EQ(s->Publisher.Name, "Stand-in Publisher");
  EXPECT_TRUE(s->Publisher.Verified);
  EXPECT_EQ(s->CreatedAt, base::Time::FromUnix(1700000000, 0));
  EXPECT_FALSE(s->ExpiresAt.has_value());
  EXPECT_THAT(s->Tags, ::testing::ElementsAre("a", "b"));
  EXPECT_EQ(s->Description, "d");

  // Without a policy there is no credit price, whatever else the row says.
  auto plain = summarize(rowJSON(id));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->ConsumerAccess.has_value());
  EXPECT_EQ(plain->CreditPrice, 0);
  EXPECT_FALSE(plain->AllowedPasskeys.has_value());
  // Private is optional, so a row that says nothing differs from one that says false, as
  // signed_identity does above.
  EXPECT_FALSE(plain->Private.has_value());
}

// Each case changes a valid url row just enough to reach one check, and an accepted case shows
// where that check stops applying.
TEST(ResourceRowTest, ChecksInOrder) {
  const Identity row = newIdentity();
  const Identity other = newIdentity();
  struct Case {
    std::string patch;
    std::string error;  // empty: accepted
  };
  // A status of two spaces counts as missing. The crid case pairs a well-formed CRID with another
  // key's resource id, so only the pairing is wrong. A zero serving_epoch is refused for a tunnel
  // that is on but accepted for one that is off, and desired_state "paused" is refused for a
  // tunnel but ignored for a url. The device ids fail on their last character, an uppercase A and
  // the digit 8. A publisher of the wrong type does not fail the row.
  const std::vector<Case> cases = {
      {R"({"status":"  "})", "resource detail has missing resource_id, type, or status"},
      {R"({"type":null})", "resource detail has missing resource_id, type, or status"},
      {R"({"crid":")" + other.crid + R"("})", "resource detail identity: "},
      {R"({"resource_id":"not-a-key"})", "resource detail identity: "},
      {R"({"type":"tunnel","desired_state":"on","serving_epoch":0})", "desired-on tunnel resource detail has zero serving_epoch"},
      {R"({"type":"tunnel","desired_state":"off","serving_epoch":0})", ""},
      {R"({"type":"tunnel","desired_state":"paused"})", R"(tunnel resource detail has invalid desired_state "paused")"},
      {R"({"type":"url","desired_state":"paused"})", ""},
      {R"({"allowed_passkeys":[{"device_id":"abcd-efgh-ijkl-mn2A"}]})", "resource detail lists an approved person with an invalid device_id"},
      {R"({"allowed_passkeys":[{"device_id":"abcd-efgh-ijkl-mn28"}]})", "resource detail lists an approved person with an invalid device_id"},
      {R"({"publisher":"not an object"})", ""},
  };
  for (const Case& c : cases) {
    auto s = summarize(rowJSON(row, c.patch));
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.patch << ": " << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.patch;
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidAPIResponse)) << c.patch;
    // Only a part is compared, because the full message also carries the sentinel's text, and the
    // identity cases go on with a detail that is not fixed here.
    EXPECT_THAT(s.error().Message(), HasSubstr(c.error)) << c.patch;
  }
  // A null row and a row with nothing filled in both have to come back as errors, so a caller need
  // not check for them first.
  resourceRow missing;
  EXPECT_FALSE(summarizeResourceRow(nullptr, "resource list row").has_value());
  EXPECT_FALSE(summarizeResourceRow(&missing, "resource list row").has_value());
}

// A present but empty list stays a present, empty value, while a row without the list leaves the
// optional unset. Code that reads AllowedPasskeys must keep the two apart: one says nobody is
// approved, the other says nothing about approvals.
TEST(ResourceRowTest, ApprovedPeopleAbsentNullAndEmptyDiffer) {
  const Identity row = newIdentity();
  auto absent = summarize(rowJSON(row, R"({"allowed_passkeys":null})"));
  ASSERT_TRUE(absent.has_value()) << absent.error().Message();
  EXPECT_FALSE(absent->AllowedPasskeys.has_value());
  auto empty = summarize(rowJSON(row, R"({"allowed_passkeys":[]})"));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->AllowedPasskeys.has_value());
  EXPECT_TRUE(empty->AllowedPasskeys->empty());
}

TEST(ResourceRowTest, DecodeFailuresAndPublisherWalk) {
  const Identity row = newIdentity();
  std::string json = rowJSON(row);
  // A wrong type fails the row; a repeated member keeps its last value.
  EXPECT_FALSE(summarize(rowJSON(row, R"({"private":"yes"})")).has_value());
  // The epoch is unsigned, so a negative number has to fail the decoding instead of wrapping round
  // to a huge value.
  EXPECT_FALSE(summarize(rowJSON(row, R"({"serving_epoch":-1})")).has_value());
  std::string repeated = json;
  // Repeated members are spliced into the text, since a merge by name would leave just one.
  // Position 1 is right after the opening brace and size() - 1 right before the closing one, so
  // "old" comes first and "new" last.
  repeated.insert(1, R"("name":"first","description":"old",)");
  repeated.insert(repeated.size() - 1, R"(,"description":"new")");
  auto s = summarize(repeated);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Description, "new");
  // Two publisher members show no publisher, and do not fail the row.
  std::string twoPublishers = json;
  twoPublishers.insert(twoPublishers.size() - 1, R"(,"publisher":{"name":"Other","verified":true})");
  s = summarize(twoPublishers);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(s->Publisher.Name, "");
  EXPECT_FALSE(s->Publisher.Verified);
}

TEST(ResourceFormsTest, DeviceIDForm) {
  // The accepted ids have four groups of four characters joined by hyphens, using lowercase
  // letters and the digits 2 to 7.
  for (std::string_view ok : {"abcd-efgh-ijkl-mnop", "2345-67ab-zzzz-a2b7"}) EXPECT_TRUE(validDeviceID(ok)) << ok;
  // The refused ids cover a wrong length, an uppercase letter, each of the digits 0, 1, 8 and 9,
  // and a wrong or misplaced separator. The last one ends in a single accented letter of two
  // bytes, which brings it to the right length of 19 bytes, so a length check alone would let it
  // through.
  for (std::string_view bad : {"", "abcd-efgh-ijkl-mno", "abcd-efgh-ijkl-mnopq", "Abcd-efgh-ijkl-mnop",
                               "abcd-efgh-ijkl-mno0", "abcd-efgh-ijkl-mno1", "abcd-efgh-ijkl-mno8",
                               "abcd-efgh-ijkl-mno9", "abcd_efgh-ijkl-mnop", "abcdefgh-ijkl-mnop-",
                               "abcd-efgh-ijkl-mn\xc3\xa9"}) {
    EXPECT_FALSE(validDeviceID(bad)) << bad;
  }
}

TEST(ResourceFormsTest, WordList) {
  EXPECT_EQ(wordList({}), "");
  EXPECT_EQ(wordList({"a"}), "a");
  EXPECT_EQ(wordList({"a", "b"}), "a and b");
  // Commas join all but the last two words, which get "and" with no comma before it.
  EXPECT_EQ(wordList({"a", "b", "c", "d"}), "a, b, c and d");
}

TEST(ResourceFormsTest, DeviceGrantsPath) {
  // The result is a pair: the trimmed identifier, then the request path built from it. Spaces and
  // tabs at the ends are dropped before the characters are checked.
  auto p = deviceGrantsPath("  crid_1-x \t");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->first, "crid_1-x");
  EXPECT_EQ(p->second, "/v1/resources/crid_1-x");

  auto blank = deviceGrantsPath(" \n ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrInvalidResourceRequest));
  EXPECT_EQ(blank.error().Message(), "zarn: invalid resource request: resource identifier must not be empty");

  // These identifiers are refused, not escaped, and with a different sentinel from the blank one.
  // Resource and Delete differ here: they escape such an identifier and send it.
  for (std::string_view unsafe : {"a.b", "a b", "a/b"}) {
    auto refused = deviceGrantsPath(unsafe);
    ASSERT_FALSE(refused.has_value()) << unsafe;
    EXPECT_TRUE(base::Is(refused.error(), sdk::zarn::ErrRegisteredAgentResourceRequestDenied)) << unsafe;
  }
  EXPECT_THAT(deviceGrantsPath("a.b").error().Message(),
              HasSubstr("request path identifiers must be letters, digits, hyphens or underscores"));
}

TEST(ResourceErrorsTest, KindsShowTheirMessageAndUnwrapToTheSentinel) {
  for (base::Error err : {base::MakeError<answerError>("the answer says nothing"),
                          base::MakeError<resourceSettingUnconfirmedError>("the answer says nothing")}) {
    // The extra layer shows that both the sentinel and the user message are found through a
    // wrapped chain, while the error's own message stays free of the sentinel's text.
    base::Error wrapped = base::Errorf("publish: %w", err);
    EXPECT_TRUE(base::Is(wrapped, ErrInvalidAPIResponse));
    const auto* m = base::As<exitcode::UserMessenger>(wrapped);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->UserMessage(), "the answer says nothing");
    EXPECT_EQ(err.Message(), "the answer says nothing");
  }
}

using ResourceClientTest = testing::ResourceStandinSuite;

TEST_F(ResourceClientTest, ListPagesWithItsQuery) {
  standin::ManagedSpec spec;
  // The filter on this status keeps the pages to the three rows added here. Its space also shows
  // the query escaping, which sends it as paging+test.
  spec.status = "paging test";
  std::vector<std::string> crids;
  for (int i = 0; i < 3; ++i) crids.push_back(add(spec).crid);

  ListOptions opts;
  // With three rows and a limit of 2, the first page holds two rows and reports more, and the
  // second holds the last one with an empty cursor.
  opts.Limit = 2;
  opts.Status = "paging test";
  auto first = client_->List({}, opts);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->Items.size(), 2u);
  EXPECT_EQ(first->Items[0].CRID, crids[0]);
  EXPECT_EQ(first->Items[1].CRID, crids[1]);
  EXPECT_TRUE(first->HasMore);

  // The cursor is handed back as received, with the limit and status left as they were, so the
  // second page continues the same listing.
  opts.Cursor = first->NextCursor;
  auto second = client_->List({}, opts);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  ASSERT_EQ(second->Items.size(), 1u);
  EXPECT_EQ(second->Items[0].CRID, crids[2]);
  EXPECT_FALSE(second->HasMore);
  EXPECT_EQ(second->NextCursor, "");

  auto none = client_->List({}, ListOptions{});
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  auto got = seen();
  ASSERT_EQ(got.size(), 3u);
  // The parameters appear in alphabetical order and unset ones are left out, so default options
  // give a path with no query at all.
  EXPECT_EQ(got[0].target, "/v1/resources?limit=2&status=paging+test");
  EXPECT_EQ(got[1].target, "/v1/resources?cursor=2&limit=2&status=paging+test");
  EXPECT_EQ(got[2].target, "/v1/resources");
}

TEST_F(ResourceClientTest, ListRefusesAWholePageForOneBadRow) {
  const Identity good = newIdentity();
  standin::Fault f = fault("GET", "/v1/resources", 200);
  f.headers = {{"Content-Type", "application/json"}};
  // The first row is valid and only the second has an empty status, yet no partial list is
  // returned. The message names a "resource list row", the label List gives its rows.
  f.body = R"({"data":[)" + rowJSON(good) + "," + rowJSON(good, R"({"status":""})") + R"(],"meta":{}})";
  srv_->Faults().Add(f);
  auto bad = client_->List({}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "zarn: invalid API response: resource list row has missing resource_id, type, or status");

  // Here data is an object where a list is expected, so the answer fails in decoding, before any
  // row is checked.
  f.body = R"({"data":{"resource_id":"x"}})";
  srv_->Faults().Add(f);
  bad = client_->List({}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidAPIResponse));
  EXPECT_THAT(bad.error().Message(), HasSubstr("decode resource list: "));
}

TEST_F(ResourceClientTest, ResourceMatchesTheRequestByCRIDOrResourceID) {
  const standin::ManagedIdentity row = add();
  const Identity other = newIdentity();
  const std::string path = "/v1/resources/" + row.crid;

  // The space and the newline around the CRID are trimmed before the request is made and before
  // the answer is compared with it.
  auto byCRID = client_->Resource({}, " " + row.crid + "\n");
  ASSERT_TRUE(byCRID.has_value()) << byCRID.error().Message();
  EXPECT_EQ(byCRID->ResourceID, row.resource_id);
  auto byID = client_->Resource({}, row.resource_id);
  ASSERT_TRUE(byID.has_value()) << byID.error().Message();
  EXPECT_EQ(byID->CRID, row.crid);

  // Another resource's identity in the answer.
  patchNext("GET", path, R"({"crid":")" + other.crid + R"(","resource_id":")" + other.resource_id + R"("})");
  // Both members were taken from the same other key, so the pair is valid in itself and only the
  // comparison with the request refuses it.
  auto mismatch = client_->Resource({}, row.crid);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), "zarn: invalid API response: resource detail identity does not match the request");
  // A match by resource id alone passes the request check, but the pair must still hold.
  patchNext("GET", "/v1/resources/" + row.resource_id, R"({"crid":")" + other.crid + R"("})");
  auto unpaired = client_->Resource({}, row.resource_id);
  ASSERT_FALSE(unpaired.has_value());
  EXPECT_THAT(unpaired.error().Message(), HasSubstr("resource detail identity: "));

  standin::Fault bare = fault("GET", path, 200);
  // A data object without a resource gets its own message, not the one about a missing
  // resource_id, type or status.
  bare.body = R"({"data":{"zarns":[]}})";
  srv_->Faults().Add(bare);
  auto empty = client_->Resource({}, row.crid);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "zarn: invalid API response: resource detail has no resource");
}

TEST_F(ResourceClientTest, IdentifiersAreTrimmedAndEscaped) {
  auto blank = client_->Resource({}, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrInvalidResourceRequest));
  auto blankDelete = client_->Delete({}, "\t");
  ASSERT_FALSE(blankDelete.has_value());
  EXPECT_TRUE(base::Is(blankDelete.error(), ErrInvalidResourceRequest));
  // Neither blank identifier led to a request. An empty last segment would otherwise address the
  // whole collection.
  EXPECT_TRUE(seen().empty());

  auto unknown = client_->Resource({}, "a/b c.d");
  ASSERT_FALSE(unknown.has_value());
  const auto* problem = base::As<Error>(unknown.error());
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->StatusCode, 404);
  (void)client_->Delete({}, "a/b c.d");
  auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  // The slash becomes %2F, so the identifier stays one path segment, and the space becomes %20.
  // The dot needs no escape.
  EXPECT_EQ(got[0].target, "/v1/resources/a%2Fb%20c.d");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].target, "/v1/resources/a%2Fb%20c.d");
}

TEST_F(ResourceClientTest, DeleteTreatsNotFoundAsAlreadyGone) {
  const standin::ManagedIdentity row = add();
  auto first = client_->Delete({}, row.crid);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(first->AlreadyGone);
  // The second delete names the same row by its resource id, and the answer that it is not found
  // counts as success with AlreadyGone set.
  auto again = client_->Delete({}, row.resource_id);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->AlreadyGone);

  srv_->Faults().Add(fault("DELETE", "/v1/resources/" + row.crid, 200));
  auto ok200 = client_->Delete({}, row.crid);
  // A 200 is not taken as proof of a delete: it comes back as a service error that carries the
  // status 200.
  ASSERT_FALSE(ok200.has_value());
  ASSERT_NE(base::As<Error>(ok200.error()), nullptr);
  EXPECT_EQ(base::As<Error>(ok200.error())->StatusCode, 200);

  // A delete is never repeated.
  srv_->Faults().Add(fault("DELETE", "/v1/resources/" + row.crid, 503));
  EXPECT_FALSE(client_->Delete({}, row.crid).has_value());
  // The four requests are the two real deletes, the one answered 200 and the one answered 503. A
  // retry after the 503 would have made it five or more.
  EXPECT_EQ(seen().size(), 4u);
}

}  // namespace
}  // namespace cli::api
