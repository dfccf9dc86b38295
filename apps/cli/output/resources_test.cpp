// The result shapes of publishing, resource status, access requests, grants and consumer access.
#include <gtest/gtest.h>

#include "apps/cli/api/access_requests.h"
#include "apps/cli/api/client.h"
#include "apps/cli/api/consumer_management.h"
#include "apps/cli/api/publish.h"
#include "apps/cli/api/resources.h"
#include "apps/cli/api/sharing.h"
#include "apps/cli/output/fixture_testing.h"
#include "sdk/zarn/client/consumer_access.h"

namespace cli::output {
namespace {

// Runs the printer's publishing, sharing, resource and access methods against in-memory streams
// and compares the exact text they write. Sample builders supply small API values, a test changes
// the one or two fields it cares about, and run() makes the call in a chosen mode and hands back a
// Got with the returned error and both streams. Standard output and standard error are kept apart
// because much of what is pinned here is which stream a sentence lands on. Full strings are
// compared in most places, so a change of wording, key order or column width fails a test. No
// state passes from one run() to the next.
struct Got {
  base::Error err;
  std::string out, err_text;
};

// Makes one printer call on a Fixture of its own, so text from an earlier call cannot show up in a
// later expectation. The mode is set before the call, since it decides the format and the streams
// used. The callable takes the Printer and must return something that converts to base::Error.
// Both streams are copied into strings because the Fixture is gone once this returns.
template <class F>
Got run(const Mode& m, F&& call) {
  Fixture f;
  setMode(f, m);
  Got g;
  g.err = call(f.p);
  g.out = f.outS.str();
  g.err_text = f.errS.str();
  return g;
}

// Baseline for the publishing tests: private, open to access requests, with an empty publisher
// name that is still marked verified. That pairing makes the JSON publisher object carry
// "verified" and no "name" key.
api::Published privateWithRequests() {
  api::Published p;
  p.Private = true;
  p.AccessRequests = true;
  p.CRID = "crid1";
  p.ResourceID = "res1";
  p.TargetURL = "https://app.example";
  p.LinkSiteURL = "https://open.example/crid1";
  p.Publisher = {"", true};
  return p;
}

// Checks one publication in text, quiet and JSON form, on both streams. Quiet output must stay
// bare enough for a script to read, so warnings and remarks go to standard error there.
TEST(PublishOutputTest, Forms) {
  api::Published requests = privateWithRequests();
  api::Published kept = privateWithRequests();
  kept.OtherSettings = true;
  // Cleared rather than set to false: the JSON for this value has no "access_requests" key at all,
  // while the linked value below, which holds false, prints the key.
  kept.AccessRequests.reset();
  kept.Private = false;
  // This address must not turn up in any expected output of the kept value, because the request
  // guidance that would show it is left out when requests are not on.
  kept.LinkSiteURL = "https://open.example/x";
  kept.Name = "My app";
  kept.FoundExisting = true;
  // The link has its zarn value filled in and nothing more, so the nested JSON "link" object
  // shrinks to that one key. In quiet mode the same value becomes a second line after the CRID.
  auto link = std::make_shared<api::ShareLink>();
  link->ZARN = "zarn://l";
  api::Published linked = privateWithRequests();
  linked.AccessRequests = false;
  linked.LimitedLink = link;

  // Shared by name so the long paragraph is written once. Its address comes from LinkSiteURL and
  // the CRID in the approve command from the publication itself.
  const std::string guidance =
      "People can ask you for access to this resource. Send them this address:\n\n"
      "  https://open.example/crid1\n\n"
      "They ask for access there and get a six-digit code to give you. Approve a code with:\n\n"
      "  zarn approve crid1 <code>\n\n"
      "Approve a code only when the person you mean to let in gave it to you themselves, in a way you know it "
      "is them.\n\n"
      "The address and the CRID are safe to send to anyone: a private resource opens only for you and the people "
      "you allow.\n";
  // Expected on standard error in text, quiet and JSON alike, whenever OtherSettings is set. In
  // JSON the same fact also appears as "settings_differ": true.
  const std::string keptWarning =
      "Warning: This item is already shared with other settings, which were kept. Use zarn access configure to "
      "change its access, or delete and publish it again for new link limits.\n";
  // The input is held by reference, which is fine because requests, kept and linked are locals
  // declared before the table and live until the test ends. A temporary must not be put in that
  // column.
  struct Case {
    std::string_view name;
    Mode mode;
    const api::Published& in;
    // For the existing item, text mode explains the reuse on standard output, so its error text is
    // just the warning. Quiet and JSON cannot carry that explanation there, so a second sentence
    // follows the warning on standard error.
    std::string out, err;
  } cases[] = {
      {"private accepting requests", kText, requests,
       "Published\n\n"
       "  Target:  https://app.example\n"
       "  Access:  private \u2014 only you and the people you allow can open it\n\n" +
           guidance + "\nCRID: crid1\n",
       ""},
      {"public existing with kept settings", kText, kept,
       "Already published\n\n"
       "  App name:  \"My app\"\n"
       "  Target:    https://app.example\n"
       "  Access:    public \u2014 anyone who has the CRID can open it\n\n"
       "This URL already has an active resource, so its existing CRID is shown. Delete it first to publish the URL "
       "as a new resource.\n\nCRID: crid1\n",
       keptWarning},
      {"kept settings quiet", kQuiet, kept, "crid1\n",
       keptWarning + "This target was already published; showing the existing resource.\n"},
      {"kept settings json", kJSON, kept,
       "{\n  \"private\": false,\n  \"name\": \"My app\",\n  \"crid\": \"crid1\",\n  \"resource_id\": \"res1\",\n"
       "  \"target_url\": \"https://app.example\",\n  \"found_existing\": true,\n"
       "  \"publisher\": {\n    \"verified\": true\n  },\n  \"settings_differ\": true\n}\n",
       keptWarning + "This target was already published; showing the existing resource.\n"},
      {"limited link quiet", kQuiet, linked, "crid1\nzarn://l\n", ""},
      {"limited link json", kJSON, linked,
       "{\n  \"private\": true,\n  \"access_requests\": false,\n  \"crid\": \"crid1\",\n  \"resource_id\": \"res1\",\n"
       "  \"target_url\": \"https://app.example\",\n  \"publisher\": {\n    \"verified\": true\n  },\n"
       "  \"link\": {\n    \"zarn\": \"zarn://l\"\n  },\n  \"settings_differ\": false\n}\n",
       ""},
  };
  for (const Case& c : cases) {
    Got g = run(c.mode, [&](Printer& p) { return p.Publish(c.in); });
    // An error object converts to true when it holds a failure, so false here means the call
    // succeeded. The case name is streamed to tell which row failed.
    EXPECT_FALSE(g.err) << c.name;
    EXPECT_EQ(g.out, c.out) << c.name;
    EXPECT_EQ(g.err_text, c.err) << c.name;
  }
}

// Covers a resource that was created although a later step failed. The user needs its CRID to look
// at it before trying again.
TEST(PublishOutputTest, Failures) {
  api::Published p = privateWithRequests();
  // JSON puts the failure on standard output as an "error" key beside the ids, so a program
  // reading that stream sees both. The access-request setting is not part of this shape even
  // though the sample has it on.
  Got json = run(kJSON, [&](Printer& pr) { return pr.PublishSetupFailure(p); });
  EXPECT_EQ(json.out,
            "{\n  \"crid\": \"crid1\",\n  \"resource_id\": \"res1\",\n  \"error\": \"publication_setup_failed\",\n"
            "  \"private\": true,\n  \"settings_differ\": false\n}\n");
  Got text = run(kText, [&](Printer& pr) { return pr.PublishSetupFailure(p); });
  // Text mode leaves standard output empty, so a caller capturing it does not mistake a
  // half-finished publication for a result. The CRID appears inside the warning instead.
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err_text, "Warning: The resource exists. Check it with `zarn status crid1` before retrying.\n");
  EXPECT_EQ(run(kText, [&](Printer& pr) { return pr.PublishLinkFailure(p); }).out, "");
}

// A serving resource with a nonzero epoch. It carries no target, because the printer methods take
// the target as a separate argument or from the inspection.
api::Sharing sampleSharing() {
  api::Sharing s;
  s.ResourceID = "res1";
  s.CRID = "crid1";
  s.DesiredState = "on";
  s.ServingEpoch = 3;
  s.ConnectionState = "serving";
  s.Publisher = {"", true};
  return s;
}

TEST(SharingOutputTest, StatusAndInspection) {
  api::Sharing s = sampleSharing();
  // The plain form has five rows and no publisher row; the publisher appears in the inspection
  // further down.
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.Sharing("http://127.0.0.1:8080", s); }).out,
            "CRID:           crid1\nTarget:         http://127.0.0.1:8080\nDesired:        on\n"
            "Observed:       serving\nServing epoch:  3\n");
  // An empty target is still written as "target_url": "" in this shape, so a reader can rely on
  // the key being present.
  EXPECT_EQ(run(kJSON, [&](Printer& p) { return p.SharingStatus("", s); }).out,
            "{\n  \"crid\": \"crid1\",\n  \"resource_id\": \"res1\",\n  \"target_url\": \"\",\n"
            "  \"desired_state\": \"on\",\n  \"connection_state\": \"serving\",\n  \"serving_epoch\": 3,\n"
            "  \"publisher\": {\n    \"verified\": true\n  }\n}\n");

  // The inspection points at s and does not own it, so s has to outlive it. LastTransition is one
  // minute before the fixture's fixed clock: 22:13:20 becomes 22:12:20 in the output.
  SharingInspection in{.Target = "http://127.0.0.1:8080",
                       .Sharing = &s,
                       .DaemonState = "retrying",
                       .LastTransition = kNow.Add(-base::kMinute),
                       .FailureCode = "refused",
                       .RetryAttempt = 2,
                       .TargetHealth = "down"};
  Got text = run(kText, [&](Printer& p) { return p.InspectSharing(&in); });
  // The value column follows the longest label. "Last transition:" has 16 characters plus two
  // spaces, so values start after 18 here, against 16 in the shorter form above, where "Serving
  // epoch:" is the longest.
  EXPECT_EQ(text.out,
            "CRID:             crid1\nTarget:           http://127.0.0.1:8080\nDesired:          on\n"
            "Observed:         serving\nServing epoch:    3\nPublisher:        no name provided \u2014 verified by Ombrix\n"
            "Daemon:           retrying\nLocal target:     down\nLast transition:  2023-11-14T22:12:20Z\n"
            "Failure code:     refused\nRetry attempt:    2\n");
  // Has no Sharing to print from. The method must refuse before it writes, so that JSON mode
  // leaves nothing on standard output that could pass for a partial document.
  SharingInspection bare;
  Got incomplete = run(kJSON, [&](Printer& p) { return p.InspectSharing(&bare); });
  EXPECT_EQ(incomplete.err.Message(), "Zarn sharing inspection is incomplete");
  EXPECT_EQ(incomplete.out, "");
}

// Leaves the target, the access-request setting and the approved-people list unset. Tests rely on
// that to see how missing values are shown, so filling in more here changes several expectations.
api::ResourceSummary sampleResource() {
  api::ResourceSummary r;
  r.CRID = "crid1";
  r.ResourceID = "res1";
  r.Type = "url";
  r.Status = "active";
  r.Private = true;
  r.Publisher = {"", true};
  return r;
}

TEST(ResourceOutputTest, StatusListAndDelete) {
  api::ResourceSummary r = sampleResource();
  // The unset target and unset people list give no rows, but an empty device-key list is still
  // printed as [].
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.ResourceStatus(r); }).out,
            "CRID:                 crid1\nType:                 url\nStatus:               active\n"
            "Private:              true\nAllowed device keys:  []\nPublisher:            no name provided \u2014 verified by Ombrix\n");

  api::ResourceSummary tunnel = sampleResource();
  tunnel.Type = "tunnel";
  // Unknown privacy is a third state beside true and false: the table shows "-" and the JSON
  // leaves the key out.
  tunnel.Private.reset();
  tunnel.TargetURL = "http://127.0.0.1:3000";
  // One row, no cursor and no further pages. The JSON therefore ends with "has_more": false and
  // has no cursor key.
  api::ResourcePage page{{tunnel}, "", false};
  // Missing states read "unknown", a missing creation time "-" and a missing expiry "never".
  // Columns widen to their longest cell, here the 21-character target plus two spaces.
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.List(page); }).out,
            "CRID   TARGET                 DESIRED  OBSERVED  CREATED  EXPIRES  PRIVATE\n"
            "crid1  http://127.0.0.1:3000  unknown  unknown   -        never    -\n");
  EXPECT_EQ(run(kJSON, [&](Printer& p) { return p.List(page); }).out,
            "{\n  \"resources\": [\n    {\n      \"allowed_device_keys\": [],\n      \"crid\": \"crid1\",\n"
            "      \"resource_id\": \"res1\",\n      \"target_url\": \"http://127.0.0.1:3000\",\n"
            "      \"type\": \"tunnel\",\n      \"status\": \"active\",\n      \"serving_epoch\": 0,\n"
            "      \"publisher\": {\n        \"verified\": true\n      }\n    }\n  ],\n  \"has_more\": false\n}\n");
  // A page can be empty and still have a successor. No table header is printed for it, and the
  // cursor hint goes to standard error so that it does not mix with rows being piped.
  Got more = run(kText, [&](Printer& p) { return p.List(api::ResourcePage{{}, "cur9", true}); });
  EXPECT_EQ(more.out, "");
  EXPECT_EQ(more.err_text, "More results available: repeat the command with the same filters and add --cursor cur9\n");

  // The second argument says the resource was already gone. Text mode then prints nothing; joining
  // both streams checks that neither one received a message.
  Got gone = run(kText, [&](Printer& p) { return p.Delete("crid1", true); });
  EXPECT_EQ(gone.out + gone.err_text, "");
  // JSON reports the same situation as deleted with "already_gone": true, so a script can tell it
  // from a deletion made just now, which text mode announces on standard error.
  EXPECT_EQ(run(kJSON, [&](Printer& p) { return p.Delete("crid1", true); }).out,
            "{\n  \"id\": \"crid1\",\n  \"deleted\": true,\n  \"already_gone\": true\n}\n");
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.Delete("crid1", false); }).err_text, "Deleted crid1.\n");
}

// Pins how the given string is sorted into device id or code. Four lowercase groups pass as a
// device id; changing one 2 to an 8, or one letter to uppercase, makes the same shape count as a
// code.
TEST(AccessOutputTest, Denied) {
  struct Case {
    // The json column holds the whole key and value, because the sorting also picks the key name.
    // Text groups the digits of 123456 as "123 456", while JSON keeps them as given.
    std::string given, text, json;
  } cases[] = {
      {"abcd-efgh-ijk2-mn7p", "Denied the request from the device id abcd-efgh-ijk2-mn7p for crid1. No access was given.\n",
       "\"device_id\": \"abcd-efgh-ijk2-mn7p\""},
      {"abcd-efgh-ijk8-mn7p", "Denied the request with the code abcd-efgh-ijk8-mn7p for crid1. No access was given.\n",
       "\"code\": \"abcd-efgh-ijk8-mn7p\""},
      {"Abcd-efgh-ijk2-mn7p", "Denied the request with the code Abcd-efgh-ijk2-mn7p for crid1. No access was given.\n",
       "\"code\": \"Abcd-efgh-ijk2-mn7p\""},
      {"123456", "Denied the request with the code 123 456 for crid1. No access was given.\n", "\"code\": \"123456\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(kText, [&](Printer& p) { return p.Denied("crid1", c.given); }).err_text, c.text) << c.given;
    EXPECT_EQ(run(kJSON, [&](Printer& p) { return p.Denied("crid1", c.given); }).out,
              "{\n  \"crid\": \"crid1\",\n  " + c.json + ",\n  \"denied\": true\n}\n")
        << c.given;
  }
}

// Checks the message after access requests are turned on or off, and the inputs for which no
// message may be written.
TEST(AccessOutputTest, RequestsSetting) {
  // Builds a resource with requests off. The optional people list separates three situations:
  // absent means the earlier approvals are not known, empty means there are none, and otherwise
  // its size is quoted.
  auto off = [](std::optional<std::vector<api::AllowedPasskey>> people) {
    api::ResourceSummary r = sampleResource();
    r.AccessRequests = false;
    r.AllowedPasskeys = std::move(people);
    return r;
  };
  // The opening sentence shared by the off cases. With an empty list it stands alone, since nobody
  // keeps access; without a list a hedged sentence about earlier approvals follows.
  const std::string first = "Access requests are off for crid1. Nobody new can ask for access.\n";
  struct Case {
    std::string_view name;
    api::ResourceSummary r;
    std::string out;
  } cases[] = {
      {"empty list", off(std::vector<api::AllowedPasskey>{}), first},
      {"no list", off(std::nullopt),
       first + "Anyone you approved earlier still has access. See them, or take access away, with `zarn grants crid1`.\n"},
      {"one", off(std::vector<api::AllowedPasskey>{{"d", "", {}}}),
       first + "1 approved person still has access. See them, or take access away, with `zarn grants crid1`.\n"},
      {"two", off(std::vector<api::AllowedPasskey>{{"d", "", {}}, {"e", "", {}}}),
       first + "2 approved people still have access. See them, or take access away, with `zarn grants crid1`.\n"},
  };
  for (const Case& c : cases) {
    // An address is passed although none of the expected texts contains it: the off message has
    // nobody to send there.
    EXPECT_EQ(run(kText, [&](Printer& p) { return p.AccessRequestsSetting(&c.r, "https://x"); }).out, c.out) << c.name;
  }

  // Requests are on but privacy is unknown. The guidance promises that a private resource opens
  // just for allowed people, so the method returns an error and writes nothing rather than make
  // that promise.
  api::ResourceSummary notPrivate = sampleResource();
  notPrivate.AccessRequests = true;
  notPrivate.Private.reset();
  Got refused = run(kJSON, [&](Printer& p) { return p.AccessRequestsSetting(&notPrivate, ""); });
  EXPECT_EQ(refused.err.Message(), "Zarn access requests are on for a resource that is not known to be private");
  EXPECT_EQ(refused.out, "");
  // Here the setting itself is absent, which is an error and is not treated as off.
  api::ResourceSummary unsaid = sampleResource();
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.AccessRequestsSetting(&unsaid, ""); }).err.Message(),
            "Zarn access-request setting is incomplete");
  api::ResourceSummary on = sampleResource();
  on.AccessRequests = true;
  EXPECT_EQ(run(kJSON, [&](Printer& p) { return p.AccessRequestsSetting(&on, "https://x"); }).out,
            "{\n  \"crid\": \"crid1\",\n  \"access_requests\": true,\n  \"resource_url\": \"https://x\"\n}\n");
  // Without the link-page address the guidance sends the CRID itself.
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.AccessRequestsSetting(&on, ""); }).out,
            "Access requests are on for crid1.\n\n"
            "People can ask you for access to this resource. This install does not know the web address where a "
            "CRID is opened for its deployment, so send them the CRID itself:\n\n  crid1\n\n"
            "Where they open it, they ask for access and get a six-digit code to give you. Approve a code with:\n\n"
            "  zarn approve crid1 <code>\n\n"
            "Approve a code only when the person you mean to let in gave it to you themselves, in a way you know it "
            "is them.\n\n"
            "The CRID is safe to send to anyone: a private resource opens only for you and the people you allow.\n");
}

TEST(AccessOutputTest, RequestsApprovalsAndGrants) {
  // One request with no name, made two hours before the fixture's clock and expiring one hour
  // after it, hence "2h ago" and "in 1h". The trailing true marks the list as possibly cut short.
  api::AccessRequestList list{{{"", "abcd-efgh-ijk2-mn7p", kNow.Add(-base::kHour * 2), kNow.Add(base::kHour), "crid1",
                                "res1"}},
                              true};
  Got all = run(kText, [&](Printer& p) { return p.AccessRequests(&list, ""); });
  // Compares the table and the first paragraph after it. The cut is at the first full stop
  // followed by a blank line, and the +1 keeps that full stop. If the pattern were not found, npos
  // + 1 would wrap to 0 and the comparison would fail on an empty string.
  EXPECT_EQ(all.out.substr(0, all.out.find(".\n\n") + 1),
            "NAME           DEVICE ID            REQUESTED  EXPIRES  CRID\n"
            "no name given  abcd-efgh-ijk2-mn7p  2h ago     in 1h    crid1\n"
            "\nThere may be more requests than are shown here. To see all the requests for one resource, run "
            "`zarn requests <CRID>`.");
  // With no CRID given as filter the command shows a placeholder, since the rows may belong to
  // different resources.
  EXPECT_NE(all.out.find("run `zarn approve <CRID> <code>`;"), std::string::npos);
  // Quiet mode prints device ids alone. The note about further requests moves to standard error
  // and, with a CRID given, speaks of this resource.
  Got quiet = run(kQuiet, [&](Printer& p) { return p.AccessRequests(&list, "crid1"); });
  EXPECT_EQ(quiet.out, "abcd-efgh-ijk2-mn7p\n");
  EXPECT_NE(quiet.err_text.find("There may be more requests for this resource"), std::string::npos);
  api::AccessRequestList none;
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.AccessRequests(&none, "crid1"); }).err_text,
            "No pending access requests for this resource.\n");
  // A null list is an error, unlike the empty list above, which is a valid answer reported on
  // standard error.
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.AccessRequests(nullptr, ""); }).err.Message(),
            "Zarn access-request listing is incomplete");

  // No name and no approval time. Text says "no name given", while JSON drops the "name" key but
  // keeps "name_verified": false and its note.
  api::AllowedPasskey nameless{"abcd-efgh-ijk2-mn7p", "", std::nullopt};
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.Approved("crid1", &nameless); }).out,
            "Approved\n\n  Name:       no name given\n  Device ID:  abcd-efgh-ijk2-mn7p\n\n"
            "This person can now open crid1. To take the access away, run:\n\n"
            "  zarn grants crid1 --remove abcd-efgh-ijk2-mn7p\n");
  EXPECT_EQ(run(kJSON, [&](Printer& p) { return p.Approved("crid1", &nameless); }).out,
            "{\n  \"crid\": \"crid1\",\n  \"approved\": true,\n  \"name_verified\": false,\n"
            "  \"device_id\": \"abcd-efgh-ijk2-mn7p\",\n"
            "  \"name_note\": \"The name was typed by the person who asked. Nobody checked it.\"\n}\n");

  api::ResourceSummary r = sampleResource();
  // Set but empty, so Grants prints "Approved people: none" in text and an empty array in JSON.
  // Setting it here also makes the push_back through the optional below valid.
  r.AllowedPasskeys = std::vector<api::AllowedPasskey>{};
  Got empty = run(kText, [&](Printer& p) { return p.Grants(r); });
  EXPECT_EQ(empty.out,
            "CRID:                 crid1\nType:                 url\nStatus:               active\n"
            "Private:              true\nAllowed device keys:  []\nApproved people:      none\n"
            "Publisher:            no name provided \u2014 verified by Ombrix\n");
  EXPECT_NE(run(kJSON, [&](Printer& p) { return p.Grants(r); }).out.find("\"approved_people\": [],"),
            std::string::npos);
  r.AllowedPasskeys->push_back({"abcd-efgh-ijk2-mn7p", "Ann", std::nullopt});
  // The leading newline in the pattern ties the heading to the start of a line. The missing
  // approval time shows as "-", and the name is quoted because the requester typed it.
  EXPECT_NE(run(kText, [&](Printer& p) { return p.Grants(r); })
                .out.find("\nApproved people:\n  NAME   DEVICE ID            APPROVED\n"
                          "  \"Ann\"  abcd-efgh-ijk2-mn7p  -\n\n"
                          "Take one person's access away with `zarn grants crid1 --remove <device id>`.\n"),
            std::string::npos);
}

// Reports a removal that was carried out in part, taken from the error value that describes it.
TEST(AccessOutputTest, RemovalOutcome) {
  api::PasskeyRemovalError removal;
  removal.ID = "crid1";
  removal.Removed = {"a"};
  // The sense is turned round in the output: KeysNotChanged true becomes "public_keys_changed":
  // false. The id lists that were not filled are printed as empty arrays, not dropped.
  removal.KeysNotChanged = true;
  EXPECT_EQ(run(kJSON, [&](Printer& p) { return p.RemovalOutcome(&removal); }).out,
            "{\n  \"crid\": \"crid1\",\n  \"removed\": [\n    \"a\"\n  ],\n  \"not_found\": [],\n"
            "  \"not_removed\": [],\n  \"public_keys_changed\": false\n}\n");
  EXPECT_EQ(run(kText, [&](Printer& p) { return p.RemovalOutcome(&removal); }).out, "");
}

// One result type serves several actions, and the filled member (one grant, a list or a policy)
// gives the shape. For an empty list the action name is what remains to tell "No invitations."
// from other listings.
TEST(AccessOutputTest, ConsumerManagement) {
  sdk::zarn::ConsumerGrant expired;
  expired.ID = "g1";
  expired.Status = "active";
  expired.Version = 2;
  expired.Email = "a@b.example";
  // One hour before the fixture's clock. The status stays "active" as received, and the time is
  // what turns the label into "Expired", both in the single view and in the listing row.
  expired.ExpiresAt = kNow.Add(-base::kHour);
  api::ConsumerManagementResult one{.Action = "approve_grant", .CRID = "crid1", .Grant = expired};
  api::ConsumerManagementResult listing{.Action = "list_grants", .CRID = "crid1", .Grants = {expired}};
  api::ConsumerManagementResult noInvitations{.Action = "list_invitations", .CRID = "crid1"};
  sdk::zarn::ConsumerAccessPolicy policy;
  policy.Mode = "email_domain";
  policy.EmailDomain = "b.example";
  policy.Version = 4;
  // Adds "passkey required" after the mode and domain inside the brackets of the access line.
  policy.RequirePasskey = true;
  api::ConsumerManagementResult configured{.Action = "configure", .CRID = "crid1", .Policy = policy};
  struct Case {
    std::string_view name;
    Mode mode;
    // Held by reference, so the results have to be named locals like the ones above.
    const api::ConsumerManagementResult& r;
    std::string out;
  } cases[] = {
      {"expired grant", kText, one,
       "Resource: crid1\nAction: approve_grant\nConsumer: g1\nStatus: active\nVersion: 2\n"
       "Expired: 2023-11-14T21:13:20Z\n"},
      {"grant listing", kText, listing,
       "Resource: crid1\nAction: list_grants\ng1  active  version 2  \"a@b.example\"  expired 2023-11-14T21:13:20Z\n"},
      {"no invitations", kText, noInvitations, "Resource: crid1\nAction: list_invitations\nNo invitations.\n"},
      {"policy", kText, configured,
       "Resource: crid1\nAction: configure\nAccess: private (email_domain b.example; passkey required)\nVersion: 4\n"},
      {"quiet listing", kQuiet, listing, "g1\n"},
      {"json listing", kJSON, noInvitations,
       "{\n  \"action\": \"list_invitations\",\n  \"crid\": \"crid1\",\n  \"invitations\": []\n}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.mode, [&](Printer& p) { return p.ConsumerManagement(c.r); }).out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace cli::output
