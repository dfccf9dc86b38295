/*
 * Pins down the share registry from the rules of one share up to the file on disk. Most tests
 * start from a sound share made by shareFor, spoil a copy in one respect and compare the message
 * of the refusal, so those texts are part of the contract here. The single-share rules come first,
 * then the rules across a whole localSharesState, then the two JSON readings against each other,
 * and last loading and writing in a temporary directory. A base::Error is true when it holds an
 * error, so EXPECT_FALSE around a call returning one means success.
 */
#include "apps/cli/connector/state/local_shares.h"
#include "apps/cli/connector/state/share_fixture_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "apps/cli/connector/state/state.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "standin/issuer.h"
#include "testsupport/temp_dir.h"

namespace cli::local::state {
namespace {

// The half second shows that fractions survive encoding. The same instant is spelled out as text
// in the hand-written JSON and in the expected file bytes below, so all of them have to change
// together.
const base::Time kWhen = base::ParseRFC3339("2026-12-14T10:00:00.5Z").value();

// A sound TCP share that is "on" at serving epoch 3. The time is overwritten with a fixed one
// because later tests compare whole records and exact file bytes.
LocalShare shareFor(std::string connector_id) {
  LocalShare s = testing::ShareFor(std::move(connector_id), 3);
  s.UpdatedAt = kWhen;
  return s;
}

// Turns a TCP share into a Unix socket share. IP and port are cleared because a private target
// that still carries them is refused. URL and path are passed separately so that a case can give
// an escaped URL with its plain path, such as "my%20app.sock" with "my app.sock".
void unix(LocalShare& s, std::string url, std::string path) {
  s.TargetURL = std::move(url);
  s.LocalSocketPath = std::move(path);
  s.LocalIP.clear();
  s.LocalPort = 0;
}

// Reads the bytes unchanged, without newline translation. A file that cannot be opened yields an
// empty string, so it shows up as a failed comparison and not as an error of its own.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LocalShareTest, ShareRules) {
  const LocalShare base_share = shareFor("web-app");
  // Supplies a CRID that belongs to another resource identity, so the "foreign CRID" case fails on
  // the mismatch between the two fields.
  const LocalShare other = shareFor("other-app");
  // One slash and 100 letters make 101 bytes, one over the limit for a socket path. Its first 100
  // bytes serve as the longest path accepted.
  std::string path101 = "/" + std::string(100, 's');
  struct Case {
    std::string name;
    std::function<void(LocalShare&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {"loopback TCP", [](LocalShare&) {}, ""},
      {"trailing slash", [](LocalShare& s) { s.TargetURL += "/"; }, "local share target must be a plain loopback HTTP origin"},
      {"https", [](LocalShare& s) { s.TargetURL = "https://127.0.0.1:8080"; },
       "local share target must be a plain loopback HTTP origin"},
      {"query", [](LocalShare& s) { s.TargetURL += "?"; }, "local share target must be a plain loopback HTTP origin"},
      {"user", [](LocalShare& s) { s.TargetURL = "http://u@127.0.0.1:8080"; },
       "local share target must be a plain loopback HTTP origin"},
      {"host name", [](LocalShare& s) { s.TargetURL = "http://localhost:8080"; },
       "local share target host must be the recorded literal loopback IP address"},
      {"not loopback", [](LocalShare& s) { s.TargetURL = "http://10.0.0.1:8080", s.LocalIP = "10.0.0.1"; },
       "local share target host must be the recorded literal loopback IP address"},
      {"ip differs", [](LocalShare& s) { s.LocalIP = "127.0.0.2"; },
       "local share target host must be the recorded literal loopback IP address"},
      {"longer address", [](LocalShare& s) { s.TargetURL = "http://127.0.0.10:8080"; },
       "local share target host must be the recorded literal loopback IP address"},
      {"port with a leading zero", [](LocalShare& s) { s.TargetURL = "http://127.0.0.1:08080"; }, ""},
      {"longer port", [](LocalShare& s) { s.TargetURL = "http://127.0.0.1:80800"; }, "local share target port is invalid"},
      {"no port", [](LocalShare& s) { s.TargetURL = "http://127.0.0.1"; }, "local share target port is invalid"},
      {"port differs", [](LocalShare& s) { s.LocalPort = 8081; }, "local share target port is invalid"},
      {"port zero", [](LocalShare& s) { s.TargetURL = "http://127.0.0.1:0", s.LocalPort = 0; },
       "local share target port is invalid"},
      {"IPv6 loopback", [](LocalShare& s) { s.TargetURL = "http://[::1]:8080", s.LocalIP = "::1"; }, ""},
      {"IPv6 with brackets recorded", [](LocalShare& s) { s.TargetURL = "http://[::1]:8080", s.LocalIP = "[::1]"; },
       "local share target host must be the recorded literal loopback IP address"},
      {"mapped loopback", [](LocalShare& s) { s.TargetURL = "http://[::ffff:127.0.0.1]:80", s.LocalIP = "::ffff:127.0.0.1", s.LocalPort = 80; }, ""},
      {"unix socket", [](LocalShare& s) { unix(s, "http+unix:///run/app.sock", "/run/app.sock"); }, ""},
      {"unix space escaped", [](LocalShare& s) { unix(s, "http+unix:///run/my%20app.sock", "/run/my app.sock"); }, ""},
      {"unix literal space", [](LocalShare& s) { unix(s, "http+unix:///run/my app.sock", "/run/my app.sock"); },
       "local Unix socket URL must use canonical path encoding"},
      {"unix without authority", [](LocalShare& s) { unix(s, "http+unix:/run/app.sock", "/run/app.sock"); },
       "local Unix socket URL must use canonical path encoding"},
      {"unix host", [](LocalShare& s) { unix(s, "http+unix://host/run/app.sock", "/run/app.sock"); },
       "local Unix target must be an absolute socket URL without authority, query or fragment on a supported platform"},
      {"unix query", [](LocalShare& s) { unix(s, "http+unix:///run/app.sock?a=1", "/run/app.sock"); },
       "local Unix target must be an absolute socket URL without authority, query or fragment on a supported platform"},
      {"unix dot-dot", [](LocalShare& s) { unix(s, "http+unix:///run/../app.sock", "/run/../app.sock"); },
       "local Unix socket path is invalid"},
      {"unix root", [](LocalShare& s) { unix(s, "http+unix:///", "/"); }, "local Unix socket path is invalid"},
      {"unix 100 bytes", [&](LocalShare& s) { unix(s, "http+unix://" + path101.substr(0, 100), path101.substr(0, 100)); }, ""},
      {"unix 101 bytes", [&](LocalShare& s) { unix(s, "http+unix://" + path101, path101); },
       "local Unix socket path is invalid"},
      {"unix with ip", [](LocalShare& s) { unix(s, "http+unix:///run/app.sock", "/run/app.sock"), s.LocalIP = "127.0.0.1"; },
       "local private target must match its recorded transport and exclude other transports"},
      {"unix with port", [](LocalShare& s) { unix(s, "http+unix:///run/app.sock", "/run/app.sock"), s.LocalPort = 1; },
       "local private target must match its recorded transport and exclude other transports"},
      {"socket path on TCP url", [](LocalShare& s) { s.LocalSocketPath = "/run/app.sock"; },
       "local Unix target must be an absolute socket URL without authority, query or fragment on a supported platform"},
      {"named pipe", [](LocalShare& s) { s.TargetURL = "http+npipe://./pipe/app", s.LocalPipeName = "app", s.LocalIP = "", s.LocalPort = 0; },
       "local pipe target requires a canonical Windows pipe URL"},
      {"off at epoch 0", [](LocalShare& s) { s.DesiredState = "off", s.ServingEpoch = 0; }, ""},
      {"on at epoch 0", [](LocalShare& s) { s.ServingEpoch = 0; },
       "local share serving epoch must be positive while desired state is on"},
      {"bad state", [](LocalShare& s) { s.DesiredState = "ON"; }, R"(local share desired state "ON" is invalid)"},
      {"foreign CRID", [&](LocalShare& s) { s.CRID = other.CRID; }, "local share CRID does not match its resource identity"},
      {"bad routing id", [](LocalShare& s) { s.ConnectorRoutingID = "nope"; }, "local share routing or knock identity is invalid"},
      {"bad knock id", [](LocalShare& s) { s.KnockResourceID = " k"; }, "local share routing or knock identity is invalid"},
      {"zero time", [](LocalShare& s) { s.UpdatedAt = base::Time(); }, "local share updated_at is required"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    LocalShare s = base_share;
    c.change(s);
    // Success has an empty message, so a single comparison covers both the valid and the refused
    // cases.
    EXPECT_EQ(validateLocalShare(&s).Message(), c.want) << c.name;
  }
  EXPECT_EQ(validateLocalShare(nullptr).Message(), "local share is nil");
  // Kept out of the table because only part of this message is checked, while the table compares
  // whole texts.
  LocalShare bad_id = base_share;
  bad_id.ConnectorID = "A";
  EXPECT_NE(validateLocalShare(&bad_id).Message().find("connector ID \"A\" must be"), std::string::npos);
}

TEST(LocalShareTest, OwnerAndSelector) {
  EXPECT_TRUE(validLocalOwnerID("acct-1"));
  // Letters outside ASCII and a space inside the name are allowed; white space is refused at the
  // ends.
  EXPECT_TRUE(validLocalOwnerID("ünïcode owner"));
  // In order: empty, leading space, trailing newline, the DEL control character, an inner tab, 257
  // bytes where 256 is the limit, and a byte that cannot occur in UTF-8.
  for (std::string bad : {std::string(), std::string(" a"), std::string("a\n"), std::string("a\x7f"),
                          std::string("a\tb"), std::string(257, 'a'), std::string("\xff")}) {
    EXPECT_FALSE(validLocalOwnerID(bad)) << bad;
  }
  // The prefix is judged by the connector ID it would begin: "web-" followed by "x" gives "web-x",
  // which is valid.
  EXPECT_FALSE(ValidateLocalRetargetSelector("acct", "web-"));
  // After the two empty values, "web" lacks the hyphen, "Web-" would give "Web-x" with a capital,
  // and "-" would give "-x" with a leading hyphen. All five get the same message.
  for (auto [owner, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"", "web-"}, {"acct", ""}, {"acct", "web"}, {"acct", "Web-"}, {"acct", "-"}}) {
    EXPECT_EQ(ValidateLocalRetargetSelector(owner, prefix).Message(),
              "local target selector requires an owner and a valid connector ID prefix ending in a hyphen")
        << owner << "|" << prefix;
  }
}

TEST(LocalShareTest, FileRule) {
  LocalShare a = shareFor("app-a"), b = shareFor("app-b");
  // Builds a state with each share filed under its own resource identity, as the file rule
  // demands. The shares come in by value, so moving them into the map leaves the caller's
  // untouched. The key is read before the assignment empties the share.
  auto with = [&](std::vector<LocalShare> shares, std::string owner = "acct", std::string prefix = "") {
    localSharesState st;
    st.OwnerID = std::move(owner);
    st.PrivateOriginPrefix = std::move(prefix);
    for (LocalShare& s : shares) st.Shares[s.ResourceID] = std::move(s);
    return st;
  };
  // Keeps the resource identity and CRID of b and borrows just the connector ID of a, so key and
  // identity still agree and the duplicate rule is the one that refuses it.
  LocalShare same_connector = b;
  same_connector.ConnectorID = a.ConnectorID;
  // The name puts this share under the "priv-" prefix while it still has a TCP origin. The copy
  // below differs in transport alone, and is accepted next to app-a, whose TCP origin is fine
  // because its name lies outside the prefix.
  LocalShare priv = b;
  priv.ConnectorID = "priv-b";
  LocalShare priv_unix = priv;
  unix(priv_unix, "http+unix:///run/b.sock", "/run/b.sock");
  // The same share sits under its own identity and under "other". The two entries also have one
  // connector ID, yet the message expected is the one about the key.
  localSharesState mismatched = with({a});
  mismatched.Shares["other"] = a;
  localSharesState v1 = with({});
  v1.Version = 1;
  struct Case {
    std::string name;
    localSharesState st;
    std::string want;
  } cases[] = {
      {"empty without owner", with({}, ""), ""},
      {"shares without owner", with({a}, ""), "local share registry with shares has no account owner"},
      {"two shares", with({a, b}), ""},
      {"bad owner", with({}, " acct"), "local share registry account owner is invalid"},
      {"version 1", v1, "local share registry version is unsupported: got 1, want 2"},
      {"key mismatch", mismatched, R"(local share key "other" does not match resource identity)"},
      {"same connector", with({a, same_connector}), "have the same Connector ID"},
      {"prefix needs private transport", with({a, priv}, "acct", "priv-"), "private origin shares require private transport"},
      {"prefix with private transport", with({a, priv_unix}, "acct", "priv-"), ""},
      {"bad prefix", with({a}, "acct", "priv"),
       "local target selector requires an owner and a valid connector ID prefix ending in a hyphen"},
  };
  for (const Case& c : cases) {
    std::string got = validateLocalSharesState(c.st).Message();
    // An empty text is found in every string, so a search would pass even when a valid state is
    // refused. Valid cases therefore need an exact comparison.
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
  }
  // Among three shares of one Connector ID, the second in key order is refused and names the first.
  LocalShare c = shareFor("app-c");
  c.ConnectorID = a.ConnectorID;
  std::vector<std::string> ids = {a.ResourceID, same_connector.ResourceID, c.ResourceID};
  // Sorting puts the identities in the order in which std::map walks its keys, so ids[0] and
  // ids[1] are the first two shares met, whatever the identities turn out to be.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(validateLocalSharesState(with({a, same_connector, c})).Message(),
            base::Sprintf("local shares %q and %q have the same Connector ID", ids[0], ids[1]));
  // The rules of a single share are applied inside the file rule too, and the message then gains
  // the key of the offending share in front.
  LocalShare bad = a;
  bad.ServingEpoch = 0;
  EXPECT_EQ(validateLocalSharesState(with({bad})).Message(),
            "local share \"" + a.ResourceID + "\": local share serving epoch must be positive while desired state is on");
}

// Tests both sides of the limit: 2000 shares are accepted and one more is refused. Every connector
// ID is different, since a repeated one would be refused for that reason instead.
TEST(LocalShareTest, EntryLimit) {
  localSharesState st;
  st.OwnerID = "acct";
  for (int i = 0; i < 2000; ++i) {
    LocalShare s = shareFor("app-" + std::to_string(i));
    st.Shares[s.ResourceID] = std::move(s);
  }
  EXPECT_FALSE(validateLocalSharesState(st));
  LocalShare s = shareFor("app-2000");
  st.Shares[s.ResourceID] = std::move(s);
  EXPECT_EQ(validateLocalSharesState(st).Message(), "local share registry is limited to 2000 entries");
}

// A sound file is read straight from its tokens; everything else is left to the reading through
// the tree, whose texts the refusals keep.
TEST(LocalShareTest, DirectReadingTakesExactlyWhatTheTreeTakes) {
  // One share of each transport, so the written form contains a record with IP and port as well as
  // one with a socket path.
  LocalShare a = shareFor("web-a"), b = shareFor("web-b");
  unix(b, "http+unix:///run/b.sock", "/run/b.sock");
  localSharesState st;
  st.OwnerID = "acct";
  st.PrivateOriginPrefix = "priv-";
  st.Shares[a.ResourceID] = a;
  st.Shares[b.ResourceID] = b;
  base::Result<std::string> written = encodeLocalShares(st);
  ASSERT_TRUE(written.has_value());
  // The written form, and one with white space, escaped keys and null members as a hand may
  // write it.
  const std::string by_hand = R"( {"version" : 2, "owner_id":"acct", "private_origin_prefix":"priv-",)"
                              R"( "shares":{")" + a.ResourceID + R"(":{"\u0063rid":")" + a.CRID +
                              R"(","resource_id":")" + a.ResourceID + R"(","connector_id":"web-a",)"
                              R"("connector_routing_id":")" + a.ConnectorRoutingID +
                              R"(","knock_resource_id":"knock-1","target_url":"http://127.0.0.1:8080",)"
                              R"("local_ip":"127.0.0.1","local_port":8080,"local_socket_path":null,)"
                              R"("desired_state":"on","serving_epoch":3,"updated_at":"2026-12-14T10:00:00.5Z"}}}
)";
  localSharesState one_share = st;
  one_share.Shares.erase(b.ResourceID);
  for (const auto& [text, want] : {std::pair{*written, st}, std::pair{by_hand, one_share}}) {
    // Both records start from their defaults in each round, so a member left over from the
    // previous text cannot hide one that was not read.
    localSharesState direct, tree;
    bool direct_has = false, tree_has = false;
    EXPECT_TRUE(readLocalSharesDirect(text, direct, direct_has)) << text;
    EXPECT_FALSE(readLocalSharesTree(text, tree, tree_has));
    // Comparing each reading with the wanted record, and not just with the other, also catches a
    // mistake that both make alike.
    EXPECT_TRUE(direct == want && tree == want && direct_has && tree_has) << text;
  }

  const std::string shares = R"({"version":2,"owner_id":"acct","shares":)";
  // Leaves three objects open: the file, "shares" and the share "K". A case adds its bad member
  // and closes them with "}}}". The share is far from complete, so the texts expected below must
  // come from the reading itself, before the file rule looks at the record.
  const std::string share = shares + R"({"K":{"crid":"c",)";
  struct Case {
    std::string text, want;
  } cases[] = {
      {share + R"("crid":"d"}}})", R"(duplicate JSON field "crid")"},
      {shares + R"({"K":{},"K":{}}})", R"(duplicate JSON field "K")"},
      {share + R"("extra":1}}})", R"(json: unknown member at "extra")"},
      {share + R"("local_port":"80"}}})", R"(json: want integer, got string at "local_port")"},
      {share + R"("local_port":3000000000}}})", R"(json: number out of range for int32 at "local_port")"},
      {share + R"("serving_epoch":-1}}})", R"(json: number out of range for uint64 at "serving_epoch")"},
      {share + R"("serving_epoch":1.0}}})", R"(json: number is not an integer at "serving_epoch")"},
      {share + R"("updated_at":"yesterday"}}})", R"(json: want RFC 3339 time at "updated_at")"},
      {share + R"("target_url":["http://127.0.0.1:1"]}}})", R"(json: want string, got array at "target_url")"},
      {shares + R"({"K":null}})", R"(local share "K" has an unsupported shape)"},
      {shares + R"([]})", "local share registry has an unsupported shape"},
      {R"({"version":"2","shares":{}})", R"(json: want integer, got string at "version")"},
      {R"({"version":2,"shares":{},"x":0})", R"(json: unknown member at "x")"},
      {R"({"version":2,"shares":{}} {})", "trailing JSON value"},
      {R"({"version":2,"owner_id":"\ud800","shares":{}})", "unpaired high surrogate in JSON string"},
      {"{\"version\":2,\"owner_id\":\"\xff\",\"shares\":{}}", "JSON is not valid UTF-8"},
      {R"([{"version":2,"shares":{}}])", "json: want object, got array"},
      {R"({"version":2,"shares":{})", "json object did not close"},
  };
  // The direct reading just says no, and its half-filled record is not looked at. The reason comes
  // from decodeLocalShares. The numbers sit outside their types: 3000000000 is above the int32
  // maximum of 2147483647, and -1 is below zero for an unsigned epoch.
  for (const Case& c : cases) {
    localSharesState direct;
    bool has = false;
    EXPECT_FALSE(readLocalSharesDirect(c.text, direct, has)) << c.text;
    base::Result<localSharesState> got = decodeLocalShares(c.text);
    // Must stop the test here, because error() on the next line needs a result that failed.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want) << c.text;
  }
}

TEST(LocalShareTest, LoadAndWrite) {
  testsupport::TempDir tmp("local-shares");
  std::string file = tmp.Join("local_shares.json");

  // Absent: an empty registry of version 2, and loading creates nothing.
  base::Result<localSharesState> empty = loadLocalShares(tmp.path());
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  // Version 2 comes from the default of the record, as there is no file to read it from.
  EXPECT_EQ(empty->Version, 2);
  EXPECT_TRUE(empty->Shares.empty());
  EXPECT_FALSE(std::filesystem::exists(file));

  localSharesState st;
  st.OwnerID = "acct<&>";
  LocalShare s = shareFor("web-app");
  st.Shares[s.ResourceID] = s;
  ASSERT_FALSE(writeLocalShares(tmp.path(), st));
  // Fixes the file byte for byte: the order of the members, no white space and no final newline.
  // The empty private origin prefix, socket path and pipe name are left out altogether instead of
  // being written as empty strings.
  std::string want = R"({"version":2,"owner_id":"acct\u003c\u0026\u003e","shares":{")" + s.ResourceID +
                     R"(":{"crid":")" + s.CRID + R"(","resource_id":")" + s.ResourceID +
                     R"(","connector_id":"web-app","connector_routing_id":")" + s.ConnectorRoutingID +
                     R"(","knock_resource_id":"knock-1","target_url":"http://127.0.0.1:8080","local_ip":"127.0.0.1",)"
                     R"("local_port":8080,"desired_state":"on","serving_epoch":3,"updated_at":"2026-12-14T10:00:00.5Z"}}})";
  EXPECT_EQ(readFile(file), want);
  base::Result<localSharesState> back = loadLocalShares(tmp.path());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->OwnerID, "acct<&>");
  EXPECT_EQ(back->Shares.at(s.ResourceID).Target(), s.Target());
  EXPECT_EQ(back->Shares.at(s.ResourceID).UpdatedAt, kWhen);

  // A refused write leaves the file as it was.
  localSharesState invalid = st;
  // Shares without an owner break the file rule, so the state is refused before the file is
  // replaced. The comparison with the earlier bytes below confirms it.
  invalid.OwnerID.clear();
  EXPECT_EQ(writeLocalShares(tmp.path(), invalid).Message(),
            "refuse invalid local share registry: local share registry with shares has no account owner");
  EXPECT_EQ(readFile(file), want);

  struct Case {
    std::string name, content;
    // The permission bits given to the file. The "group readable" case has sound content, so its
    // mode 0640 is the sole ground for refusal.
    unsigned mode;
    std::string want;
  } cases[] = {
      {"null shares", R"({"version":2,"shares":null})", 0600,
       "decode local share registry: local share registry has an unsupported shape"},
      {"missing shares", R"({"version":2})", 0600,
       "decode local share registry: local share registry has an unsupported shape"},
      {"unknown member", R"({"version":2,"shares":{},"x":1})", 0600, "decode local share registry: "},
      {"repeated member", R"({"version":2,"version":2,"shares":{}})", 0600, "decode local share registry: "},
      {"version 1", R"({"version":1,"shares":{}})", 0600,
       "local share registry version is unsupported: got 1, want 2 at \"" + file +
           "\"; this CLI does not migrate old state: revoke any device key stored with it in the Zarn dashboard, "
           "then move or remove the complete state directory and run `zarn login` again"},
      {"group readable", R"({"version":2,"shares":{}})", 0640, "validate local share registry: "},
      {"oversized", std::string(kLocalSharesMaxBytes + 1, ' '), 0600, "local share registry exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    // Replaces the file for every case. The oversized one is all spaces and no JSON at all, yet
    // the message speaks of the size, so the limit has to be applied before decoding.
    tmp.WriteFile("local_shares.json", c.content, c.mode);
    base::Result<localSharesState> got = loadLocalShares(tmp.path());
    ASSERT_FALSE(got.has_value()) << c.name;
    // Compares just the start of the message, as long as the wanted text. That lets a case stop at
    // "decode local share registry: " and leave the decoder's own words open.
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << got.error().Message();
  }
  tmp.WriteFile("local_shares.json", R"({"version":1,"shares":{}})");
  // The error kind must survive the path and the advice added to the message, so that callers can
  // recognise an old registry without comparing texts.
  EXPECT_TRUE(base::Is(loadLocalShares(tmp.path()).error(), ErrLocalSharesVersion));

  // A symbolic link in the registry's place is neither read nor written through.
  std::filesystem::remove(file);
  // The link points to a registry that is sound in itself, so it is the link that gets refused.
  // The old file has to be removed first, because a symbolic link cannot be created over an
  // existing name.
  std::string target = tmp.WriteFile("elsewhere.json", R"({"version":2,"shares":{}})");
  std::filesystem::create_symlink(target, file);
  EXPECT_EQ(loadLocalShares(tmp.path()).error().Message(), "local share registry must be a non-symlink regular file");
  EXPECT_EQ(writeLocalShares(tmp.path(), st).Message(), "local share registry must remain a non-symlink regular file");
  // Unchanged bytes in the target show that the refused write did not go through the link.
  EXPECT_EQ(readFile(target), R"({"version":2,"shares":{}})");
}

}  // namespace
}  // namespace cli::local::state
