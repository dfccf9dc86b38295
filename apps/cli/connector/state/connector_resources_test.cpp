/*
 * Tests the journal as text, as a file and as an in-memory state. The text tests start from one
 * valid golden document: it must survive decoding and encoding byte for byte, and small edits to
 * it must be refused with a known message. The file tests give every case its own temporary
 * directory, so a damaged journal in one cannot affect the next. The chain and trimming tests skip
 * the decoder and fill the state's maps directly with bindings that need not be valid. The
 * remaining tests pin the derived replacement ID and the identity rules.
 */
#include "apps/cli/connector/state/connector_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "apps/cli/connector/state/internal.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "standin/issuer.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

// Fixed identities of the golden journal.
constexpr std::string_view kR1 =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEr_v6g6HncJgXGMS9nYjzsOhI9R6IsGEBh0z5NX5LilgX41lGEM69nfA7TPX3Q_hLKjXKLZbg8mM-"
    "Bl49mEXZMw";
// Belongs to kR1, as kC2 belongs to kR2. The decoder checks a binding's CRID against its resource
// ID, so a resource constant and its CRID must be changed together.
constexpr std::string_view kC1 = "ahmybqb7wfmfoaxkvsv5juvutm7wmmha4abidjihheqslfaysst7wxttavfq";
constexpr std::string_view kR2 =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEyypLfQQMR_xYogb_eXBIdf6q0ydDJidlw9_9Q9jw_ESe2hxtQARFU1-uT8ptbarVgGzCYoIFfTzH-"
    "XCl47uYQg";
constexpr std::string_view kC2 = "afofpny56vc6b343u7sdeukw3d4erpxjrchj7zf3m7zo2fwdeukoplqelrzq";
constexpr std::string_view kRoute1 = "c-aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq";
constexpr std::string_view kRoute2 = "c-777p37h37l47r57w6x2ph4xr6dx653pm5pvot2hh43s6jy7c4hqa";
// 43 base64url characters without padding, which is 32 bytes: ten groups of four characters give
// 30 bytes and the last three give two more.
constexpr std::string_view kNonce = "AAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK-2vcTL0tk";

// Compact, members in declared order, tables sorted, "<", ">", "&" and U+2028 escaped, other
// characters as UTF-8, empty optional members left out.
std::string golden() {
  // The three names cover the permitted combinations: alpha is bound and retired, beta is bound
  // with a pending request that asserts its cached CRID, and gamma is pending without a binding
  // and so asserts no CRID. The arguments fill the placeholders strictly in order, so a new
  // placeholder needs its argument at the same position.
  return base::Sprintf(
      R"({"version":3,"bindings":{"alpha":{"connector_id":"alpha","resource_id":"%s","crid":"%s",)"
      R"("connector_routing_id":"%s","knock_resource_id":"knock \u003cA\u0026B\u003e \u2028 é"},)"
      R"("beta":{"connector_id":"beta","resource_id":"%s","crid":"%s","connector_routing_id":"%s",)"
      R"("knock_resource_id":"kb"}},"pending":{"beta":{"connector_id":"beta","request_nonce":"%s","expected_crid":"%s"},)"
      R"("gamma":{"connector_id":"gamma","request_nonce":"%s"}},"retired":{"alpha":true}})",
      kR1, kC1, kRoute1, kR2, kC2, kRoute2, kNonce, kC2, kNonce);
}

// Changes the first occurrence only. If the text is not found the expectation fails, so a case
// cannot go on testing an unedited document unnoticed. Callers add context to pick the right
// place: the nonce followed by a quote and two braces matches gamma's, because beta's nonce is
// followed by another member.
std::string replaceOnce(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(ConnectorJournalTest, GoldenRoundTrip) {
  base::Result<connectorResourcesState> state = decodeConnectorResources(golden());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->Bindings.at("alpha").KnockResourceID, "knock <A&B> \u2028 é");
  EXPECT_EQ(state->Pending.at("beta").ExpectedCRID, kC2);
  // A failed encoding becomes an empty string here and so shows up as a mismatch instead of ending
  // the test.
  EXPECT_EQ(encodeConnectorResources(*state).value_or(""), golden());

  // White space and other valid escapes are read; the writer gives the canonical form back.
  std::string loose = replaceOnce(golden(), R"("version":3,)", "\n  \"version\" : 3 ,\n");
  loose = replaceOnce(loose, R"("knock_resource_id":"kb")", R"("knock_resource_id":"\u006bb")");
  base::Result<connectorResourcesState> again = decodeConnectorResources(loose);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(encodeConnectorResources(*again).value_or(""), golden());

  // A default state already carries the current version, and its empty tables are written as empty
  // objects rather than left out, because the decoder requires all three.
  EXPECT_EQ(encodeConnectorResources(connectorResourcesState{}).value_or(""),
            R"({"version":3,"bindings":{},"pending":{},"retired":{}})");
}

TEST(ConnectorJournalTest, RefusedDocuments) {
  const std::string g = golden();
  // The start of beta's entry in the bindings table, up to its last member. The null binding case
  // needs it to replace the whole entry; the resource ID inside it keeps it from matching beta's
  // entry in the pending table.
  std::string beta_binding = base::Sprintf(
      R"("beta":{"connector_id":"beta","resource_id":"%s","crid":"%s","connector_routing_id":"%s",)", kR2, kC2, kRoute2);
  // An edit must break just the rule under test, or an earlier check may answer first. The shared
  // resource case therefore also changes beta's expected CRID from kC2 to kC1: otherwise the
  // pending request would no longer assert its cached identity, which is a different refusal.
  struct Case {
    std::string name;
    std::string doc;
    std::string want;  // a part of the error's text
  } cases[] = {
      {"version 2", replaceOnce(g, R"("version":3)", R"("version":2)"), "unsupported version 2; this binary requires version 3"},
      {"version 4", replaceOnce(g, R"("version":3)", R"("version":4)"), "unsupported version 4; this binary requires version 3"},
      {"capital V", replaceOnce(g, R"("version")", R"("Version")"), R"(unknown field "Version")"},
      {"extra binding member", replaceOnce(g, R"("knock_resource_id":"kb")", R"("knock_resource_id":"kb","x":1)"),
       R"(bindings["beta"]: unknown field "x")"},
      {"key differs", replaceOnce(g, R"("beta":{"connector_id":"beta","resource_id")", R"("beta":{"connector_id":"bet2","resource_id")"),
       R"(binding key "beta" does not match Connector ID "bet2")"},
      {"shared resource with a retired binding",
       replaceOnce(replaceOnce(g, base::Sprintf(R"("resource_id":"%s","crid":"%s")", kR2, kC2),
                               base::Sprintf(R"("resource_id":"%s","crid":"%s")", kR1, kC1)),
                   base::Sprintf(R"("expected_crid":"%s")", kC2), base::Sprintf(R"("expected_crid":"%s")", kC1)),
       "share one resource identity"},
      {"CRID of another resource", replaceOnce(g, base::Sprintf(R"("crid":"%s")", kC2), base::Sprintf(R"("crid":"%s")", kC1)),
       "crid does not match the public resource identity"},
      {"empty expected_crid", replaceOnce(g, base::Sprintf(R"("expected_crid":"%s")", kC2), R"("expected_crid":"")"),
       R"(pending["beta"]: expected_crid must be absent rather than empty)"},
      {"null expected_crid", replaceOnce(g, base::Sprintf(R"("expected_crid":"%s")", kC2), R"("expected_crid": null)"),
       R"(pending["beta"]: expected_crid must be absent rather than null)"},
      {"short nonce", replaceOnce(g, std::string(kNonce) + "\"}}", std::string(kNonce.substr(0, 42)) + "\"}}"),
       "request nonce must be canonical unpadded base64url of 32 bytes"},
      {"nonce of 31 bytes", replaceOnce(g, std::string(kNonce) + "\"}}", base::EncodeBase64(std::string(31, 'x'), base::Base64::kRawURL) + "\"}}"),
       "request nonce must be canonical"},
      {"nonce of 33 bytes", replaceOnce(g, std::string(kNonce) + "\"}}", base::EncodeBase64(std::string(33, 'x'), base::Base64::kRawURL) + "\"}}"),
       "request nonce must be canonical"},
      {"padded nonce", replaceOnce(g, std::string(kNonce) + "\"}}", std::string(kNonce) + "=\"}}"), "request nonce must be canonical"},
      {"standard alphabet nonce", replaceOnce(g, std::string(kNonce) + "\"}}", std::string(base::TrimSuffix(base::EncodeBase64(std::string(32, '\xfb')), "=")) + "\"}}"),
       "request nonce must be canonical"},
      {"retired false", replaceOnce(g, R"({"alpha":true})", R"({"alpha":false})"), R"(retired Connector "alpha" must have value true)"},
      {"retired without binding", replaceOnce(g, R"({"alpha":true})", R"({"alpha":true,"zeta":true})"),
       R"(retired Connector "zeta" has no accepted binding)"},
      {"retired with pending", replaceOnce(g, R"({"alpha":true})", R"({"alpha":true,"beta":true})"),
       R"(retired Connector "beta" still has a pending request)"},
      {"missing table", replaceOnce(g, R"(,"retired":{"alpha":true})", ""), "bindings, pending, and retired maps are required"},
      {"null binding", replaceOnce(g, beta_binding + R"("knock_resource_id":"kb"})", R"("beta":null)"), R"(binding "beta": binding is nil)"},
      {"pending without its cached CRID", replaceOnce(g, base::Sprintf(R"(,"expected_crid":"%s")", kC2), ""),
       R"(pending "beta" does not assert its cached resource identity)"},
      {"unconfigured assertion", replaceOnce(g, R"("gamma","request_nonce":")" + std::string(kNonce) + "\"",
                                             R"("gamma","request_nonce":")" + std::string(kNonce) + "\",\"expected_crid\":\"" + std::string(kC1) + "\""),
       R"(pending "gamma" asserts an identity without a cached or configured binding)"},
      {"repeated member", replaceOnce(g, R"("version":3)", R"("version":3,"version":3)"), R"(duplicate JSON field "version")"},
      {"trailing value", g + "{}", "trailing JSON value"},
      {"lone surrogate", replaceOnce(g, R"(\u2028)", R"(\ud800)"), "unpaired high surrogate in JSON string"},
      {"not UTF-8", replaceOnce(g, "é", "\xe9"), "connector resource state is not valid UTF-8"},
      {"not an object", "[]", "json:"},
  };
  for (const Case& c : cases) {
    base::Result<connectorResourcesState> got = decodeConnectorResources(c.doc);
    // Stops the whole test at the first document that is accepted, since the next line reads an
    // error that would not exist.
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << c.name << ": " << got.error().Message();
  }
}

TEST(ConnectorJournalTest, LoadRefusesDamagedFiles) {
  testsupport::TempDir tmp;
  // A directory without a journal file is a fresh device, not an error: it loads as a state with
  // three empty tables.
  base::Result<connectorResourcesState> empty = loadConnectorResources(tmp.path());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Bindings.empty() && empty->Pending.empty() && empty->Retired.empty());

  struct Case {
    std::string name;
    // Receives the new directory and puts the damaged journal into it.
    std::function<void(const testsupport::TempDir&)> setup;
    std::string want;
  } cases[] = {
      {"zero length", [](const auto& d) { d.WriteFile("connector_resources.json", ""); },
       "connector resource state is unusable: invalid Connector resource state: "},
      {"mode 0640", [](const auto& d) { d.WriteFile("connector_resources.json", golden(), 0640); },
       "connector resource state is unusable: connector state file has mode 0640, want 0600"},
      {"symbolic link",
       [](const auto& d) {
         // The link's target holds a valid journal with the helper's default mode, so the refusal
         // can come only from the link itself.
         std::string real = d.WriteFile("real.json", golden());
         symlink(real.c_str(), d.Join("connector_resources.json").c_str());
       },
       "connector resource state is unusable: connector resource state must be a non-symlink regular file"},
      {"oversized", [](const auto& d) { d.WriteFile("connector_resources.json", std::string(kConnectorResourcesMaxBytes + 1, ' ')); },
       "connector resource state is unusable: connector resource state exceeds 8388608 bytes"},
  };
  for (const Case& c : cases) {
    // Must be created inside the loop: a file or link left by an earlier case would otherwise be
    // met by the next one.
    testsupport::TempDir dir;
    c.setup(dir);
    base::Result<connectorResourcesState> got = loadConnectorResources(dir.path());
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrConnectorResourceStateUnusable)) << c.name;
    // Compares the beginning of the message, so the zero length case leaves the decoder's own
    // detail open. The write check after this also leaves the result open for the zero length and
    // oversized cases.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << c.name << ": " << got.error().Message();
    // A refused file is never rewritten.
    EXPECT_TRUE(base::Is(writeConnectorResources(dir.path(), connectorResourcesState{}), ErrConnectorResourceStateUnusable) ||
                c.name == "zero length" || c.name == "oversized")
        << c.name;
  }
}

TEST(ConnectorJournalTest, ReplacementConnectorID) {
  // The surrounding spaces are trimmed before hashing, so this must give the same ID as the bare
  // name on the next lines.
  base::Result<std::string> a = ReplacementConnectorID(" alpha ", kR1);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, ReplacementConnectorID("alpha", kR1).value_or(""));
  // Six characters of "local-" and sixteen of base32: ten digest bytes are 80 bits, at five bits a
  // character, so no padding arises.
  EXPECT_EQ(a->size(), 22u);
  EXPECT_TRUE(a->starts_with("local-"));
  EXPECT_FALSE(validateConnectorID(*a));
  // The resource ID is part of the hash, so the same Connector ID bound to another resource gets
  // another replacement.
  EXPECT_NE(*a, ReplacementConnectorID("alpha", kR2).value_or(""));
  // SHA-256("zarn-cli-local-publish-v1\0replacement\0alpha\0R"), first 10 bytes in base32.
  std::string input = std::string("zarn-cli-local-publish-v1") + '\0' + "replacement" + '\0' + "alpha" + '\0' + "R";
  // The digest is computed here independently of the function. A change of the prefix, the order
  // or the zero separators would give existing devices different replacement IDs, and this catches
  // it.
  auto digest = base::Sha256(base::ByteSpan(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  EXPECT_EQ(ReplacementConnectorID("alpha", "R").value_or(""),
            "local-" + base::EncodeBase32(std::span<const uint8_t>(digest.data(), 10)));
  // The ID is blank only after trimming, which shows that the emptiness check comes after it.
  EXPECT_EQ(ReplacementConnectorID("  ", kR1).error().Message(),
            "cannot derive a replacement Connector ID without the retired Connector and resource identities");
}

// Leaves the CRID, routing ID and knock resource ID empty, so a state built from it would not pass
// validation. It suits only functions that work on the maps without validating them.
ConnectorResourceBinding fakeBinding(std::string id, std::string resource) {
  return ConnectorResourceBinding{id, std::move(resource), "", "", ""};
}

TEST(ConnectorJournalTest, ReplacementChains) {
  connectorResourcesState s;
  // Each link is derived from the ID and resource before it: a-id with "ra" gives b, and b with
  // "rb" gives c. The bindings below must use the same resource names or the walk would look for
  // other IDs.
  std::string b = ReplacementConnectorID("a-id", "ra").value();
  std::string c = ReplacementConnectorID(b, "rb").value();
  s.Bindings["a-id"] = fakeBinding("a-id", "ra");
  s.Bindings[b] = fakeBinding(b, "rb");
  s.Bindings[c] = fakeBinding(c, "rc");
  s.Retired = {{"a-id", true}, {b, true}};
  // The number counts the replacements followed: a-id to b, then b to c, where the walk stops
  // because c is not retired.
  EXPECT_EQ(walkReplacements(s, "a-id").value(), std::make_pair(c, 2));
  EXPECT_EQ(walkReplacements(s, c).value(), std::make_pair(c, 0));
  // An ID without a binding also ends the walk at once, with zero steps.
  EXPECT_EQ(walkReplacements(s, "never").value(), std::make_pair(std::string("never"), 0));
  std::map<std::string, bool> memo;
  EXPECT_TRUE(chainEndsLive(s, "a-id", memo));
  // The memo keeps results for the links passed on the way, not just for the ID asked about.
  EXPECT_TRUE(memo.at(b));
  EXPECT_TRUE(successorLive(s, b));
  // Looks one step ahead only. The successor of a-id is b, which is itself retired, so the answer
  // is false although the whole chain ends live.
  EXPECT_FALSE(successorLive(s, "a-id"));

  // A chain that ends unbound is dead.
  s.Bindings.erase(c);
  // The memo still says that b ends live, which stopped being true when c was erased. A memo is
  // valid only as long as the state is unchanged.
  memo.clear();
  EXPECT_FALSE(chainEndsLive(s, "a-id", memo));
}

TEST(ConnectorJournalTest, Trimming) {
  // 1025 retired entries whose chains all end unbound: the smallest goes, never the kept one.
  connectorResourcesState s;
  for (int i = 0; i < 1025; ++i) {
    // The zero-padded number makes the map's text order equal to the numeric order, so the
    // smallest key is predictable. The count is one above kConnectorResourcesKeep, so exactly one
    // entry has to go.
    std::string id = base::Sprintf("r%04d", i);
    s.Bindings[id] = fakeBinding(id, "res-" + id);
    s.Retired[id] = true;
  }
  // r0000 would be first in order but is the one to keep, so r0001 goes in its place.
  pruneRetired(s, "r0000");
  EXPECT_EQ(s.Retired.size(), 1024u);
  EXPECT_TRUE(s.Retired.contains("r0000"));
  EXPECT_FALSE(s.Retired.contains("r0001"));
  // The binding goes with its retired mark; if it stayed alone, the Connector ID would look live
  // again.
  EXPECT_FALSE(s.Bindings.contains("r0001"));

  // A retired entry whose successor is live is adjacent and goes only when no dead one can.
  connectorResourcesState live;
  for (int i = 0; i < 1025; ++i) {
    std::string id = base::Sprintf("r%04d", i);
    // Binding the derived successor without retiring it makes every chain end live after one step,
    // so there is no dead entry to take first.
    std::string next = ReplacementConnectorID(id, "res-" + id).value();
    live.Bindings[id] = fakeBinding(id, "res-" + id);
    live.Bindings[next] = fakeBinding(next, "res-" + next);
    live.Retired[id] = true;
  }
  // Here the kept ID is the last one, so nothing shields r0000 and the smallest goes.
  pruneRetired(live, "r1024");
  EXPECT_EQ(live.Retired.size(), 1024u);
  EXPECT_FALSE(live.Retired.contains("r0000"));

  connectorResourcesState p;
  for (int i = 0; i < 1025; ++i) {
    std::string id = base::Sprintf("p%04d", i);
    p.Pending[id] = PendingConnectorResourceRequest{id, std::string(kNonce), "", "", "", ""};
  }
  // The same limit and the same exemption as for retired entries: 1025 requests, p0000 kept, p0001
  // dropped.
  prunePending(p, "p0000");
  EXPECT_EQ(p.Pending.size(), 1024u);
  EXPECT_TRUE(p.Pending.contains("p0000"));
  EXPECT_FALSE(p.Pending.contains("p0001"));
  EXPECT_TRUE(evictionOrder({"b", "a"}, 0, "").empty());
}

TEST(ConnectorJournalTest, IdentityRules) {
  // The validator returns an error value that tests false when the ID is accepted, hence
  // EXPECT_FALSE for good IDs.
  for (std::string_view ok : {"abc", "a-1", "local-abc"}) EXPECT_FALSE(validateConnectorID(ok)) << ok;
  // In order: too short, starting with a digit, ending with a hyphen, an upper-case letter, an
  // underscore.
  for (std::string_view bad : {"ab", "1ab", "abc-", "aBc", "a_b"}) {
    EXPECT_EQ(validateConnectorID(bad).Message(),
              base::Sprintf("connector ID %q must be 3-64 lowercase letters, digits, or hyphens; start with a letter and "
                            "end with a letter or digit",
                            bad));
  }
  // 64 characters is the longest accepted length; the list below starts with 65.
  EXPECT_TRUE(validKnockResourceID(std::string(64, 'k')));
  // After the length come a trailing space, a control character outside ASCII, the empty string
  // and a tab.
  for (std::string bad : {std::string(65, 'k'), std::string("k "), std::string("k\u0085k"), std::string(""), std::string("a\tb")}) {
    EXPECT_FALSE(validKnockResourceID(bad)) << bad;
  }
  EXPECT_TRUE(validRoutingID(kRoute1));
  // Replaces the last of the 52 base32 characters. They carry 260 bits, four more than 32 bytes
  // need, and those four must be zero. The original "q" has the value 16, binary 10000; "b" is 1,
  // binary 00001, which sets a spare bit.
  EXPECT_FALSE(validRoutingID(std::string(kRoute1.substr(0, 53)) + "b"));  // spare bits set
}

}  // namespace
}  // namespace cli::local::state
