/*
 * Checks the lookup's pure parts without a network: matching a CRID to a key, creating and
 * validating requests, the exact request body, and the parsing of replies. Replies are made from
 * one valid list of raw JSON members, and most success cases change a single member of it, so a
 * failure points at one rule. Invalid replies are compared by their full error text, which also
 * shows that nothing the server sent ends up in it. Refusals are compared by kind, retry-after and
 * message.
 */
#include "sdk/zarn/agent/native_connector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

// A resource key (canonical unpadded base64url of its SubjectPublicKeyInfo) and its CRIDs, made
// elsewhere.
constexpr std::string_view kKey =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE0978FPF-x3qUFMbxDhIwbDiiNHNTM0OjxtWHOPTTZkwu5Fws6WEO2Y4W"
    "xi9ehBnNVtjQvXNOQqOCLWojE-JlMg";
// This CRID and the next both belong to kKey; they differ in their first two characters and in
// their endings.
constexpr std::string_view kCRID = "ahux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqincljtuq";
constexpr std::string_view kUnknownVersionCRID =
    "p7ux4vo4cwmjkldgb47i74ogyiwj743hf3am4usm2wfte3ehjfmqildzwaua";
// Well formed, but for a different key. It serves wherever a CRID must parse and still not match.
constexpr std::string_view kOtherCRID = "afucrovgr5mt6q3ex56c2r5d6lypuidho2ng4gdhkllcityzgm5gpe4f2kaq";

// Covers both ways to get false: input that can't be decoded, and input that decodes but doesn't
// belong together.
TEST(NativeConnectorCRIDMatchesTest, Table) {
  std::string spare_bits(kKey);
  // The key ends in a group of two characters, whose last one carries only two bits of data. 'g'
  // is 100000 and 'h' is 100001, so a lenient decoder would give the same bytes for both; only the
  // canonical rule tells them apart.
  spare_bits.back() = 'h';
  struct Case {
    std::string name, crid, key;
    bool want;
  };
  // The unknown-version row expects true: the key is compared even when the version isn't
  // recognised. The last two rows damage only the first character of the CRID, by dropping it or
  // by changing its case.
  const Case cases[] = {
      {"match", std::string(kCRID), std::string(kKey), true},
      {"unknown version still compared", std::string(kUnknownVersionCRID), std::string(kKey), true},
      {"other resource", std::string(kOtherCRID), std::string(kKey), false},
      {"non-canonical key", std::string(kCRID), spare_bits, false},
      {"padded key", std::string(kCRID), std::string(kKey) + "==", false},
      {"standard alphabet", std::string(kCRID), "MFkw+", false},
      {"empty key", std::string(kCRID), "", false},
      {"bad CRID", std::string(kCRID.substr(1)), std::string(kKey), false},
      {"upper-case CRID", "A" + std::string(kCRID.substr(1)), std::string(kKey), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nativeConnectorCRIDMatches(c.crid, c.key), c.want);
  }
}

}  // namespace
}  // namespace sdk::zarn

namespace sdk::zarn {
namespace {

TEST(NativeConnectorResourceRequestTest, NewAndValidate) {
  base::Result<NativeConnectorResourceRequest> a = NewNativeConnectorResourceRequest("web-app", kCRID);
  base::Result<NativeConnectorResourceRequest> b = NewNativeConnectorResourceRequest("web-app", "");
  // Both are dereferenced below, so a failure has to stop the test here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ConnectorID, "web-app");
  EXPECT_EQ(a->ExpectedCRID, kCRID);
  // 32 bytes are 256 bits; at six bits a character that takes 43 characters, with two bits left
  // over.
  EXPECT_EQ(a->RequestNonce.size(), 43u);
  // The two requests also differ in their CRID, but the nonce is drawn separately for each.
  EXPECT_NE(a->RequestNonce, b->RequestNonce);
  // An error converts to true, so EXPECT_FALSE means that the request is valid.
  EXPECT_FALSE(validateNativeConnectorResourceRequest(&*a, true));

  NativeConnectorResourceRequest short_nonce = *a;
  // 42 characters hold at most 31 whole bytes, so this nonce can't have the required size.
  short_nonce.RequestNonce.pop_back();
  NativeConnectorResourceRequest no_nonce = *a;
  no_nonce.RequestNonce.clear();
  // The same request is refused in the table below, where the nonce is required.
  EXPECT_FALSE(validateNativeConnectorResourceRequest(&no_nonce, false));
  // The errors are computed while the table is built; the loop only compares them. The
  // 42-character row passes false for nonce_required, which shows that an optional nonce is still
  // checked once given.
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"nil", validateNativeConnectorResourceRequest(nullptr, false), "request must not be nil"},
      {"42 characters", validateNativeConnectorResourceRequest(&short_nonce, false),
       "request nonce must be canonical unpadded base64url of 32 bytes"},
      {"nonce required", validateNativeConnectorResourceRequest(&no_nonce, true),
       "request nonce must be canonical unpadded base64url of 32 bytes"},
      {"slug", NewNativeConnectorResourceRequest("Web", "").error(), "Zarn Connector slug must be"},
      {"expected CRID", NewNativeConnectorResourceRequest("web-app", "abc").error(), "expected CRID: crid: "},
  };
  for (const Case& c : cases) {
    // The kind is the same in every row, so the text is what shows which check refused the
    // request.
    EXPECT_TRUE(base::Is(c.err, ErrInvalidNativeConnectorResourceRequest)) << c.name;
    EXPECT_NE(c.err.Message().find(c.want), std::string::npos) << c.name << ": " << c.err.Message();
  }
}

}  // namespace
}  // namespace sdk::zarn

namespace sdk::zarn {
namespace {

constexpr std::string_view kAgent = "agent-0123456789abcdef";
const std::string kRouting = "c-" + std::string(52, 'a');

// A lookup reply's list members in wire order, raw JSON each; edited per case.
using Members = std::vector<std::pair<std::string, std::string>>;

// The values belong together: the CRID is the one for kKey, and the agent and Connector are those
// used by Request. A case that changes one of them breaks that agreement and nothing else.
Members SuccessList() {
  return {{"query", "\"connector_resource\""},
          {"version", "1"},
          {"agent_id", "\"" + std::string(kAgent) + "\""},
          {"connector_id", "\"web-app\""},
          {"resource_public_key", "\"" + std::string(kKey) + "\""},
          {"connector_routing_id", "\"" + kRouting + "\""},
          {"knock_resource_id", "\"knk_1\""},
          {"found_existing", "true"},
          {"crid", "\"" + std::string(kCRID) + "\""}};
}

// Keys and values are written as they are, without escaping, so that a case can insert null, a
// number or a value of the wrong type. A comma goes in once the text is longer than the opening
// brace.
std::string Object(const Members& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":") + v;
  return out + "}";
}

// Edits a copy in one of three ways: no value removes the member, a value for a known key replaces
// it in place, and a value for a new key is added at the end. To send a JSON null, pass the text
// "null"; std::nullopt takes the member out altogether.
Members With(Members m, const std::string& key, std::optional<std::string> raw) {
  auto it = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == key; });
  if (!raw) {
    if (it != m.end()) m.erase(it);
  } else if (it != m.end()) {
    it->second = *raw;
  } else {
    m.emplace_back(key, *raw);
  }
  return m;
}

std::string Success(const Members& list) { return "{\"errCode\":\"0\",\"list\":" + Object(list) + "}"; }

// The nonce is fixed, so the encoded body can be compared as a whole. Its 43 characters are the
// length of a real one.
NativeConnectorResourceRequest Request(std::string expected = "") {
  return NativeConnectorResourceRequest{"web-app", std::move(expected), std::string(43, 'A')};
}

// Fixes the body byte for byte, including the order of its members, and then the limit on its
// size.
TEST(NativeConnectorResourceBodyTest, LayoutAndSizeLimit) {
  auto plain = marshalNativeConnectorResourceRequest(kAgent, Request());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "{\"usrId\":\"agent-0123456789abcdef\",\"devId\":\"agent-0123456789abcdef\",\"aspId\":\"agent\","
                    "\"usrData\":{\"query\":\"connector_resource\",\"version\":1,\"request_nonce\":\"" +
                        std::string(43, 'A') + "\",\"connector_id\":\"web-app\"}}");
  auto confirm = marshalNativeConnectorResourceRequest(kAgent, Request(std::string(kCRID)));
  ASSERT_TRUE(confirm.has_value());
  // The closing braces are part of the search, which pins expected_crid as the last member of
  // usrData.
  EXPECT_NE(confirm->find(",\"expected_crid\":\"" + std::string(kCRID) + "\"}}"), std::string::npos);

  // The id is written twice, which makes 800 bytes; the rest of the body takes 179, so the total
  // of 979 is just over the limit of 976.
  auto big = marshalNativeConnectorResourceRequest(std::string(400, 'a'), Request());
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrInvalidNativeConnectorResourceRequest));
  EXPECT_NE(big.error().Message().find("maximum is 976"), std::string::npos);
}

// Every member of the list that the resource keeps has to arrive unchanged.
TEST(NativeConnectorResourceReplyTest, Success) {
  auto r = parseNativeConnectorResourceResponse(Success(SuccessList()), kAgent, Request());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->FoundExisting);
  EXPECT_EQ(r->Resource.ResourcePublicKey, kKey);
  EXPECT_EQ(r->Resource.CRID, kCRID);
  EXPECT_EQ(r->Resource.ConnectorRoutingID, kRouting);
  EXPECT_EQ(r->Resource.KnockResourceID, "knk_1");
  EXPECT_EQ(r->Resource.Slug, "web-app");
  // The lookup reply carries no consumer settings, and the parser passes no client, so all of
  // these stay unset.
  EXPECT_FALSE(r->Resource.ConsumerAccess || r->Resource.Alias || r->Resource.Private);
  EXPECT_EQ(r->Resource.client(), nullptr);
  // The expected CRID equals the one in the list, so the continuity check runs and passes. This
  // also covers false for found_existing, which must not be confused with an absent value.
  auto confirmed =
      parseNativeConnectorResourceResponse(Success(With(SuccessList(), "found_existing", "false")), kAgent,
                                           Request(std::string(kCRID)));
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Message();
  EXPECT_FALSE(confirmed->FoundExisting);
}

// Each row is meant to fail at one particular check, named by its detail; the rows roughly follow
// the order in which the parser works.
TEST(NativeConnectorResourceReplyTest, InvalidReplies) {
  // Stands for text chosen by the server. The full comparison of the message below would fail if
  // it were copied into the error.
  const std::string server_text = "SERVER-TEXT";
  // Only the continuity row sets expected. The same foreign CRID without an expected one gets past
  // that check and is refused later, as a resource binding.
  struct Case {
    std::string name, body, detail;
    std::string expected = "";
  };
  // The 977-byte row is a valid reply padded with spaces, so its size alone is at fault. The row
  // with a null found_existing has all nine names and so passes the field check, failing only at
  // the schema. The 65-byte knock id is one byte over its limit.
  const Case cases[] = {
      {"empty", "", "body size or UTF-8"},
      {"977 bytes", Success(SuccessList()) + std::string(977 - Success(SuccessList()).size(), ' '),
       "body size or UTF-8"},
      {"bad UTF-8", "{\"errCode\":\"\xff\"}", "body size or UTF-8"},
      {"not an object", "[1]", "envelope framing"},
      {"repeated key", "{\"errCode\":\"0\",\"errCode\":\"0\"}", "envelope framing"},
      {"unknown top key", "{\"errCode\":\"0\",\"list\":{},\"x\":1}", "envelope schema"},
      {"numeric code", "{\"errCode\":0,\"list\":{}}", "envelope schema"},
      {"null list", "{\"errCode\":\"0\",\"list\":null}", "success envelope fields"},
      {"success with errMsg", "{\"errCode\":\"0\",\"errMsg\":\"x\",\"list\":{}}", "success envelope fields"},
      {"found_existing missing", Success(With(SuccessList(), "found_existing", std::nullopt)), "success list fields"},
      {"tenth key", Success(With(SuccessList(), "extra", "1")), "success list fields"},
      {"list not an object", "{\"errCode\":\"0\",\"list\":[]}", "success list fields"},
      {"null crid", Success(With(SuccessList(), "crid", "null")), "null crid"},
      {"found_existing null", Success(With(SuccessList(), "found_existing", "null")), "success list schema"},
      {"found_existing text", Success(With(SuccessList(), "found_existing", "\"true\"")), "success list schema"},
      {"version 2", Success(With(SuccessList(), "version", "2")), "success request binding"},
      {"other agent", Success(With(SuccessList(), "agent_id", "\"agent-other\"")), "success request binding"},
      {"other connector", Success(With(SuccessList(), "connector_id", "\"web-api\"")), "success request binding"},
      {"other query", Success(With(SuccessList(), "query", "\"x\"")), "success request binding"},
      {"continuity", Success(With(SuccessList(), "crid", "\"" + std::string(kOtherCRID) + "\"")),
       "success continuity binding", std::string(kCRID)},
      {"knock id 65 bytes", Success(With(SuccessList(), "knock_resource_id", "\"" + std::string(65, 'k') + "\"")),
       "knock resource identity"},
      {"knock id trailing blank", Success(With(SuccessList(), "knock_resource_id", "\"knk \"")),
       "knock resource identity"},
      {"knock id U+0085", Success(With(SuccessList(), "knock_resource_id", "\"knk\\u0085\"")),
       "knock resource identity"},
      {"knock id empty", Success(With(SuccessList(), "knock_resource_id", "\"\"")), "knock resource identity"},
      {"CRID of another key", Success(With(SuccessList(), "crid", "\"" + std::string(kOtherCRID) + "\"")),
       "resource binding"},
      {"knock id equals routing id", Success(With(SuccessList(), "knock_resource_id", "\"" + kRouting + "\"")),
       "resource binding"},
      {"bad routing id", Success(With(SuccessList(), "connector_routing_id", "\"c-x\"")), "resource binding"},
      // Refusals.
      {"null code", "{\"errCode\":null,\"errMsg\":\"x\"}", "error envelope required fields"},
      {"null errMsg", "{\"errCode\":\"52500\",\"errMsg\":null}", "error envelope required fields"},
      {"unknown code", "{\"errCode\":\"52507\",\"errMsg\":\"" + server_text + "\"}", "unknown error code"},
      {"six-digit code", "{\"errCode\":\"525000\",\"errMsg\":\"x\"}", "unknown error code"},
      {"message case", "{\"errCode\":\"52501\",\"errMsg\":\"Connector resource identity rejected\"}",
       "error envelope fields"},
      {"refusal with list",
       "{\"errCode\":\"52501\",\"errMsg\":\"connector resource identity rejected\",\"list\":{}}",
       "error envelope fields"},
      {"refusal without errMsg", "{\"errCode\":\"52501\"}", "error envelope fields"},
      {"52505 without retry-after", "{\"errCode\":\"52505\",\"errMsg\":\"connector resource rate limited\"}",
       "retry-after policy"},
      {"52505 3601 s",
       "{\"errCode\":\"52505\",\"errMsg\":\"connector resource rate limited\",\"retryAfterSeconds\":3601}",
       "retry-after policy"},
      {"52501 with retry-after",
       "{\"errCode\":\"52501\",\"errMsg\":\"connector resource identity rejected\",\"retryAfterSeconds\":1}",
       "retry-after policy"},
      {"52500 zero seconds",
       "{\"errCode\":\"52500\",\"errMsg\":\"connector resource temporarily unavailable\",\"retryAfterSeconds\":0}",
       "retry-after policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseNativeConnectorResourceResponse(c.body, kAgent, Request(c.expected));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidNativeConnectorResourceResponse));
    // Compared in full rather than searched, so any extra text in the message counts as a failure.
    EXPECT_EQ(r.error().Message(), "zarn: invalid native Connector resource response: native Connector resource LRT " +
                                       c.detail);
  }
}

// A refusal that keeps to the table is reported as its own error, not as an invalid reply.
TEST(NativeConnectorResourceReplyTest, Refusals) {
  struct Case {
    std::string body;
    const base::Kind* kind;
    base::Duration retryAfter;
  };
  // Every code in the table appears at least once. 52500 is given with and without a retry-after
  // because there it is optional. The 52503 row puts errMsg first, since the order of members is
  // free, and 3600 seconds is the largest delay accepted.
  const Case cases[] = {
      {"{\"errCode\":\"52500\",\"errMsg\":\"connector resource temporarily unavailable\"}",
       &ErrConnectorResourceTemporarilyUnavailable, base::Duration()},
      {"{\"errCode\":\"52500\",\"errMsg\":\"connector resource temporarily unavailable\",\"retryAfterSeconds\":7}",
       &ErrConnectorResourceTemporarilyUnavailable, base::kSecond * 7},
      {"{\"errCode\":\"52501\",\"errMsg\":\"connector resource identity rejected\"}",
       &ErrConnectorResourceIdentityRejected, base::Duration()},
      {"{\"errCode\":\"52502\",\"errMsg\":\"connector resource entitlement denied\"}",
       &ErrConnectorResourceEntitlementDenied, base::Duration()},
      {"{\"errMsg\":\"connector resource identity conflict\",\"errCode\":\"52503\"}",
       &ErrConnectorResourceIdentityConflict, base::Duration()},
      {"{\"errCode\":\"52504\",\"errMsg\":\"connector resource quota exceeded\"}",
       &ErrConnectorResourceQuotaExceeded, base::Duration()},
      {"{\"errCode\":\"52505\",\"errMsg\":\"connector resource rate limited\",\"retryAfterSeconds\":3600}",
       &ErrConnectorResourceRateLimited, base::kHour},
      {"{\"errCode\":\"52506\",\"errMsg\":\"invalid connector resource request\"}",
       &ErrConnectorResourceRequestRejected, base::Duration()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parseNativeConnectorResourceResponse(c.body, kAgent, Request());
    ASSERT_FALSE(r.has_value());
    // Matching by kind works through Unwrap; the concrete type fetched next is needed for the code
    // and the delay.
    EXPECT_TRUE(base::Is(r.error(), *c.kind));
    const auto* d = base::As<ConnectorResourceDiscoveryError>(r.error());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->RetryAfter, c.retryAfter);
    EXPECT_EQ(r.error().Message(), std::string(c.kind->Text()) + " (code " + d->Code + ")");
  }
  // Built directly, because the parser takes its kind from the table, where each row has one.
  // Without a kind the message falls back to the bare code.
  EXPECT_EQ(ConnectorResourceDiscoveryError("52599", base::Duration(), nullptr).Message(),
            "zarn: Connector resource discovery error 52599");
}

}  // namespace
}  // namespace sdk::zarn
