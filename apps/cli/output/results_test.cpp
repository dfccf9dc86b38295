// The result shapes of links, publishers, identities, accounts and access rules.
#include <gtest/gtest.h>

#include "apps/cli/accessrules/library.h"
#include "apps/cli/api/client.h"
#include "apps/cli/output/fixture_testing.h"

namespace cli::output {
namespace {

// A link "z" with only a publisher.
api::ShareLink bareLink(api::Publisher publisher = {}) {
  api::ShareLink l;
  l.ZARN = "z";
  // The parameter is taken by value, so it can be moved into the link without touching the
  // caller's publisher.
  l.Publisher = std::move(publisher);
  return l;
}

api::ShareLink sampleLink() {
  api::ShareLink l;
  l.ZARN = "zarn://x/abc";
  l.CRID = "crid1";
  l.Type = "file";
  l.ExpiresInSeconds = 90;
  // Matches the 90 seconds given above, measured from the fixture's fixed clock. The text form
  // rounds down to whole minutes, so 90 seconds reads "1m", while JSON keeps both the time and the
  // count.
  l.ExpiresAt = kNow.Add(base::kSecond * 90);
  l.SingleUse = true;
  // Fifty hours is two full days and two hours, which prints as "2d ago" and moves the clock time
  // from 22:13:20 back to 20:13:20.
  l.ResourceCreatedAt = kNow.Add(-base::kHour * 50);
  l.Publisher = {"Acme <Co>", false};
  return l;
}

// Checks the four ways a link can be shown. When text output is redirected, standard output holds
// just the link so that it can be piped, and the publisher warning moves to standard error. Quiet
// mode gives no warning at all.
TEST(LinkOutputTest, ShareLink) {
  struct Case {
    std::string_view name;
    Mode mode;
    bool tty;
    // Printed as the first JSON key when it is not empty. The bare case shows that an empty notice
    // leaves the key out.
    std::string terms;
    api::ShareLink link;
    std::string out, err;
  } cases[] = {
      {"text", kText, true, "", sampleLink(),
       "zarn://x/abc\n\n"
       "  Publisher: \"Acme <Co>\" \u2014 UNVERIFIED (self-declared name, not confirmed by Ombrix)\n"
       "  Created:   2023-11-12 (2d ago)\n"
       "  Expires in 1m (single use)\n",
       ""},
      {"redirected", kText, false, "", sampleLink(), "zarn://x/abc\n",
       "Warning: UNVERIFIED publisher \"Acme <Co>\" (self-declared name, not confirmed by Ombrix). "
       "Created 2023-11-12.\n"},
      {"quiet", kQuiet, true, "", sampleLink(), "zarn://x/abc\n", ""},
      {"json", kJSON, true, "accept the terms", sampleLink(),
       "{\n  \"terms_notice\": \"accept the terms\",\n  \"zarn\": \"zarn://x/abc\",\n  \"crid\": \"crid1\",\n"
       "  \"type\": \"file\",\n  \"expires_at\": \"2023-11-14T22:14:50Z\",\n  \"expires_in_seconds\": 90,\n"
       "  \"single_use\": true,\n  \"resource_created_at\": \"2023-11-12T20:13:20Z\",\n"
       "  \"publisher\": {\n    \"name\": \"Acme \\u003cCo\\u003e\",\n    \"verified\": false\n  }\n}\n",
       ""},
      {"json bare", kJSON, true, "", bareLink(),
       "{\n  \"zarn\": \"z\",\n  \"publisher\": {\n    \"verified\": false\n  }\n}\n", ""},
  };
  // Both copies are taken before anything is changed, so each variant differs from plain in one
  // field and the detail line can be traced to that field.
  api::ShareLink plain = bareLink({"", true});
  api::ShareLink single = plain, expired = plain;
  single.SingleUse = true;
  expired.ExpiresAt = kNow.Add(-base::kMinute);
  for (const Case& c : cases) {
    Fixture f;
    // setMode hands back the fixture it was given, so the terminal flag is set on the same printer
    // that is used below. Setting it after the mode keeps the table's value in force.
    setMode(f, c.mode).p.outTTY = c.tty;
    f.p.TermsNotice = c.terms;
    EXPECT_FALSE(f.p.ShareLink(&c.link)) << c.name;
    EXPECT_EQ(f.outS.str(), c.out) << c.name;
    EXPECT_EQ(f.errS.str(), c.err) << c.name;
  }
  // The detail line: single use alone, an expired link, none at all.
  std::pair<api::ShareLink, std::string> details[] = {
      {single, "  Single use\n"}, {expired, "  Expires expired\n"}, {plain, ""}};
  // These run on a fixture left as constructed, which prints the full text form. The publisher
  // line is constant and just the tail changes; with neither an expiry nor single use there is no
  // tail.
  for (const auto& [link, tail] : details) {
    Fixture f;
    ASSERT_FALSE(f.p.ShareLink(&link));
    EXPECT_EQ(f.outS.str(), "z\n\n  Publisher: no name provided \u2014 verified by Ombrix\n" + tail);
  }
}

// Groups three small link messages: the hint that a link works once, the result of a download and
// the count of retargeted shares.
TEST(LinkOutputTest, WorksOnceDownloadedAndRetargeted) {
  api::ShareLink link = sampleLink();
  api::ShareLink noCRID = link;
  // The hint ends with a command that names the CRID. Without one there is no command to offer, so
  // nothing is printed; a null link is treated the same way and is not an error.
  noCRID.CRID.clear();
  struct Case {
    Mode mode;
    bool tty;
    // A pointer so that the table can include null. The non-null entries refer to the two locals
    // above.
    const api::ShareLink* link;
    std::string out;
  } once[] = {
      {kText, true, &link, "\nOnly the first person can open this link. Run zarn share crid1 for a new link.\n"},
      {kText, false, &link, ""},
      {kQuiet, true, &link, ""},
      {kJSON, true, &link, ""},
      {kText, true, &noCRID, ""},
      {kText, true, nullptr, ""},
  };
  for (const Case& c : once) {
    Fixture f;
    setMode(f, c.mode).p.outTTY = c.tty;
    // Printing nothing still counts as success, so this holds for the silent cases too. The hint
    // appears in one combination: text mode, a terminal and a link with a CRID.
    EXPECT_FALSE(f.p.WorksOnce(c.link));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name << " tty=" << c.tty;
  }

  // Shared by the download and retarget tables. In text mode a download reports on standard error
  // and leaves standard output empty; quiet mode puts the bare path on standard output for a
  // script to pick up.
  struct Out {
    Mode mode;
    std::string out, err;
  } downloaded[] = {
      {kText, "", "Saved to /tmp/f (12 bytes).\n"},
      {kQuiet, "/tmp/f\n", ""},
      {kJSON,
       "{\n  \"crid\": \"crid1\",\n  \"file\": \"/tmp/f\",\n  \"bytes\": 12,\n"
       "  \"resource_created_at\": \"2023-11-12T20:13:20Z\",\n"
       "  \"publisher\": {\n    \"name\": \"Acme \\u003cCo\\u003e\",\n    \"verified\": false\n  }\n}\n",
       ""},
  };
  for (const Out& c : downloaded) {
    Fixture f;
    // The size is passed in rather than read from the path, so no file has to exist for this test.
    EXPECT_FALSE(setMode(f, c.mode).p.Downloaded(&link, "/tmp/f", 12));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
    EXPECT_EQ(f.errS.str(), c.err) << c.mode.name;
  }
  // A failed write to standard error is not the download's failure.
  Fixture broken;
  // With the bad bit set, stream insertions write nothing. Text mode is the form to test this in,
  // because it is the one that sends its message to standard error.
  broken.errS.setstate(std::ios::badbit);
  EXPECT_FALSE(broken.p.Downloaded(&link, "/tmp/f", 12));

  // Here the text sentence goes to standard output, unlike the download message. The err column is
  // left empty and the loop below does not look at it.
  Out retargeted[] = {{kText, "Updated 3 local share targets.\n", ""},
                      {kQuiet, "3\n", ""},
                      {kJSON, "{\n  \"changed\": 3\n}\n", ""}};
  for (const Out& c : retargeted) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.Retargeted(3));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
  }
}

// Covers the four pairings of named or nameless with verified or not. An unverified publisher gets
// the "Warning:" prefix, a verified one a plain sentence.
TEST(LinkOutputTest, PublisherNotice) {
  struct Case {
    api::Publisher publisher;
    bool created;
    std::string err;
  } cases[] = {
      {{"Acme", true}, true, "Publisher \"Acme\" (verified by Ombrix). Created 2023-11-12.\n"},
      {{"", true}, false, "Publisher no name provided, verified by Ombrix.\n"},
      {{"Acme", false}, false,
       "Warning: UNVERIFIED publisher \"Acme\" (self-declared name, not confirmed by Ombrix).\n"},
      {{"", false}, false, "Warning: UNVERIFIED publisher, no name provided (not confirmed by Ombrix).\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    api::ShareLink link = bareLink(c.publisher);
    // The creation date is a separate sentence at the end and appears when the link has a creation
    // time. Leaving it unset in the other rows shows that the notice then ends after the
    // publisher.
    if (c.created) link.ResourceCreatedAt = kNow.Add(-base::kHour * 50);
    f.p.PublisherNotice(&link);
    EXPECT_EQ(f.errS.str(), c.err);
  }
  // The notice is meant for a person reading text, so quiet and JSON modes must stay silent even
  // for an unverified publisher.
  for (const Mode& m : {kQuiet, kJSON}) {
    Fixture f;
    api::ShareLink link = bareLink();
    setMode(f, m).p.PublisherNotice(&link);
    // A null link must be accepted and add nothing. Both calls share one fixture, so the single
    // check below covers them together.
    f.p.PublisherNotice(nullptr);
    EXPECT_EQ(f.errS.str(), "") << m.name;
  }
}

// The publisher decides the line on standard output and the change decides the sentence on
// standard error. A saved but unverified name gets ", marked UNVERIFIED" added, and a name that is
// merely shown needs no sentence.
TEST(LinkOutputTest, PublisherProfile) {
  struct Case {
    Mode mode;
    api::Publisher publisher;
    PublisherChange change;
    std::string out, err;
  } cases[] = {
      {kText, {"Acme", true}, PublisherChange::kSet, "Publisher: \"Acme\" \u2014 verified by Ombrix\n",
       "Publisher name saved. Anyone who requests a link for your CRIDs sees it.\n"},
      {kText, {"Acme", false}, PublisherChange::kSet,
       "Publisher: \"Acme\" \u2014 UNVERIFIED (self-declared name, not confirmed by Ombrix)\n",
       "Publisher name saved. Anyone who requests a link for your CRIDs sees it, marked UNVERIFIED.\n"},
      {kText, {"", false}, PublisherChange::kCleared,
       "Publisher: no name provided \u2014 UNVERIFIED (not confirmed by Ombrix)\n",
       "Publisher name removed. Your CRIDs now show no publisher name.\n"},
      {kText, {"", false}, PublisherChange::kShown,
       "Publisher: no name provided \u2014 UNVERIFIED (not confirmed by Ombrix)\n",
       "No publisher name is set. Run `zarn publisher set <name>` to add one.\n"},
      {kText, {"Acme", true}, PublisherChange::kShown, "Publisher: \"Acme\" \u2014 verified by Ombrix\n", ""},
      {kQuiet, {"A\nB", false}, PublisherChange::kShown, "A\\nB\n", ""},
      {kQuiet, {"", false}, PublisherChange::kShown, "", ""},
      {kJSON, {"A\nB", true}, PublisherChange::kSet,
       "{\n  \"publisher\": {\n    \"name\": \"A\\u000aB\",\n    \"verified\": true\n  }\n}\n", ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.PublisherProfile(&c.publisher, c.change));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name << " " << c.publisher.Name;
    EXPECT_EQ(f.errS.str(), c.err) << c.mode.name << " " << c.publisher.Name;
  }
  // Null is refused with an error before any output, unlike the notice above, which ignores it:
  // here the profile is the answer the user asked for.
  Fixture f;
  EXPECT_EQ(f.p.PublisherProfile(nullptr, PublisherChange::kShown).Message(),
            "Zarn publisher profile is incomplete");
  EXPECT_EQ(f.outS.str(), "");
}

// Covers two settings read from a resource answer. For both, an answer that is missing must give
// an error and not be shown as "off" or "none".
TEST(LinkOutputTest, SignedIdentityAndOriginHeader) {
  api::ResourceSummary on;
  on.CRID = "crid1";
  on.ResourceID = "res_1";
  // The setting is optional. Its quiet form is the bare word "true", and the JSON shape leaves out
  // the resource id even though it is set here.
  on.SignedIdentity = true;
  struct Case {
    Mode mode;
    std::string out;
  } signedCases[] = {
      {kText, "CRID: crid1\nSigned identity: enabled\n"},
      {kQuiet, "true\n"},
      {kJSON, "{\n  \"crid\": \"crid1\",\n  \"signed_identity\": true\n}\n"},
  };
  for (const Case& c : signedCases) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.SignedIdentity(&on));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
  }
  api::ResourceSummary unset = on;
  // A resource that does not state the setting is handled like no resource at all, and both give
  // the same message.
  unset.SignedIdentity.reset();
  // The casts give both entries the same pointer type, which the compiler needs to deduce the
  // element type of the braced list; a plain nullptr has a type of its own.
  for (const api::ResourceSummary* r : {static_cast<const api::ResourceSummary*>(&unset), static_cast<const api::ResourceSummary*>(nullptr)}) {
    Fixture f;
    EXPECT_EQ(f.p.SignedIdentity(r).Message(), "Zarn signed identity answer is empty");
  }

  api::ResourceSummary header = on;
  header.TargetURL = "http://127.0.0.1:3000";
  header.OriginHeaderName = "X-Origin-Auth";
  // Has a resource id and nothing more. Text keeps the "CRID:" label with an empty value and drops
  // the target row, while JSON drops the keys that have no value.
  api::ResourceSummary bare;
  bare.ResourceID = "res_2";
  // The sentence on standard error depends on whether a header name is present. Quiet mode prints
  // the bare name, or nothing when there is none.
  const std::string saved = "Origin header saved. Zarn adds it to every request it forwards to the target.\n";
  struct HeaderCase {
    Mode mode;
    const api::ResourceSummary* r;
    std::string out, err;
  } headerCases[] = {
      {kText, &header, "CRID:           crid1\nTarget:         http://127.0.0.1:3000\nOrigin header:  X-Origin-Auth\n",
       saved},
      {kText, &bare, "CRID:           \nOrigin header:  none\n",
       "This resource has no origin header. Zarn adds no header to requests it forwards to the target.\n"},
      {kQuiet, &header, "X-Origin-Auth\n", ""},
      {kQuiet, &bare, "", ""},
      {kJSON, &header,
       "{\n  \"crid\": \"crid1\",\n  \"resource_id\": \"res_1\",\n  \"target_url\": \"http://127.0.0.1:3000\",\n"
       "  \"origin_header_name\": \"X-Origin-Auth\"\n}\n",
       ""},
      {kJSON, &bare, "{\n  \"resource_id\": \"res_2\"\n}\n", ""},
  };
  for (const HeaderCase& c : headerCases) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.OriginHeader(c.r));
    // The resource id is added to the failure message because the mode alone does not tell the two
    // resources apart.
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name << " " << c.r->ResourceID;
    EXPECT_EQ(f.errS.str(), c.err) << c.mode.name << " " << c.r->ResourceID;
  }
  Fixture f;
  EXPECT_EQ(f.p.OriginHeader(nullptr).Message(), "Zarn resource answer is empty");
}

// Descriptions, names and alternative texts come from users, so text mode quotes and escapes them:
// the line break in the image's text prints as a backslash and an n, which keeps each item on one
// line.
TEST(LinkOutputTest, Preview) {
  api::Preview full;
  full.Revision = 3;
  full.Name = "Deck";
  full.Description = "Q4 <plan>";
  full.Media = std::vector<api::PreviewMedia>{{"m1", "image", "cover\n", 640, 480}};
  // The expiry is a plain number and reaches the JSON as a number. Text mode does not show it.
  full.Uploads = std::vector<api::PreviewUpload>{{"u1", "pending", "", 1700000000}};
  // With no name or description, text drops the name row but prints Description: "", while JSON is
  // reduced to the revision. Quiet mode prints nothing.
  api::Preview empty;
  empty.Revision = 1;
  api::Preview longText;
  // One character past the limit. Quiet mode keeps the first 500, closes the quote and then adds
  // the ellipsis outside it, so the mark cannot be taken for part of the description.
  longText.Description = std::string(501, 'x');
  struct Case {
    Mode mode;
    const api::Preview* p;
    std::string out;
  } cases[] = {
      {kText, &full,
       "Name: \"Deck\"\nDescription: \"Q4 <plan>\"\nRevision: 3\nMedia \"m1\" (\"image\"): \"cover\\n\"\n"
       "Upload \"u1\": \"pending\"\n"},
      {kText, &empty, "Description: \"\"\nRevision: 1\n"},
      {kQuiet, &longText, "\"" + std::string(500, 'x') + "\"\u2026\n"},
      {kQuiet, &empty, ""},
      {kJSON, &full,
       "{\n  \"revision\": 3,\n  \"name\": \"Deck\",\n  \"description\": \"Q4 \\u003cplan\\u003e\",\n"
       "  \"media\": [\n    {\n      \"width\": 640,\n      \"height\": 480,\n      \"id\": \"m1\",\n"
       "      \"kind\": \"image\",\n      \"alt\": \"cover\\u000a\"\n    }\n  ],\n"
       "  \"uploads\": [\n    {\n      \"expires_at\": 1700000000,\n      \"id\": \"u1\",\n"
       "      \"status\": \"pending\",\n      \"alt\": \"\"\n    }\n  ]\n}\n"},
      {kJSON, &empty, "{\n  \"revision\": 1\n}\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.Preview(c.p));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name << " " << c.p->Revision;
  }
  Fixture f;
  // A null preview is an error, whereas the empty one above is a valid answer.
  EXPECT_EQ(f.p.Preview(nullptr).Message(), "Zarn preview response is incomplete");
}

// An identity signed in with a key that has two scopes and no expiry. The missing expiry prints as
// "never" in text; the scopes are joined with a comma there and form an array in JSON.
api::Identity sampleIdentity() {
  return {.OwnerID = "user:1",
          .AccountID = "acct_1",
          .AccountEmail = "a@b.example",
          .AuthType = "api_key",
          .Key = api::KeyIdentity{"key_1", "device", {"links", "rules"}, std::nullopt}};
}

TEST(AccountOutputTest, WhoAmI) {
  api::Identity expired = sampleIdentity();
  // One hour before the fixture's clock. Text reduces this to the word "expired", while JSON gives
  // the time itself, 21:13:20, and leaves the comparison to the reader.
  expired.Key->ExpiresAt = kNow.Add(-base::kHour);
  // No email and no key. The "Linked account" row falls back to the account id, and the rows and
  // the JSON object that describe a key disappear.
  api::Identity bare;
  bare.OwnerID = "device:9";
  bare.AccountID = "acct_2";
  bare.AuthType = "device";
  struct Case {
    Mode mode;
    api::Identity id;
    // Two names for the same storage: JSON prints storageName, the short one, and text prints
    // storage, the readable one. When they and the device key are empty, their rows and keys are
    // left out.
    std::string key, storageName, storage, out;
  } cases[] = {
      {kText, sampleIdentity(), "AAAA", "tpm", "TPM 2.0",
       "Owner:              user:1\n"
       "Linked account:     a@b.example\n"
       "Auth:               api_key\n"
       "Key:                key_1\n"
       "Kind:               device\n"
       "Scopes:             links, rules\n"
       "Expires:            never\n"
       "Device public key:  AAAA\n"
       "Key storage:        TPM 2.0\n"},
      {kText, expired, "", "", "",
       "Owner:           user:1\nLinked account:  a@b.example\nAuth:            api_key\nKey:             key_1\n"
       "Kind:            device\nScopes:          links, rules\nExpires:         expired\n"},
      {kText, bare, "", "", "", "Owner:           device:9\nLinked account:  acct_2\nAuth:            device\n"},
      {kQuiet, sampleIdentity(), "", "", "", "user:1\n"},
      {kJSON, expired, "AAAA", "tpm", "TPM 2.0",
       "{\n  \"account_email\": \"a@b.example\",\n  \"account_id\": \"acct_1\",\n  \"owner_id\": \"user:1\",\n"
       "  \"auth_type\": \"api_key\",\n  \"api_key\": {\n    \"key_id\": \"key_1\",\n    \"kind\": \"device\",\n"
       "    \"scopes\": [\n      \"links\",\n      \"rules\"\n    ],\n    \"expires_at\": \"2023-11-14T21:13:20Z\"\n"
       "  },\n  \"device_public_key_b64\": \"AAAA\",\n  \"key_storage\": \"tpm\"\n}\n"},
      {kJSON, bare, "", "", "",
       "{\n  \"account_id\": \"acct_2\",\n  \"owner_id\": \"device:9\",\n  \"auth_type\": \"device\"\n}\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.WhoAmI(c.id, c.key, c.storageName, c.storage));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name << " " << c.id.OwnerID;
  }
  // Tells a caller whether the device key would be shown at all. Quiet mode prints the owner id
  // alone, so the key is not needed there.
  for (const auto& [m, want] : {std::pair{kText, true}, {kQuiet, false}, {kJSON, true}}) {
    Fixture f;
    EXPECT_EQ(setMode(f, m).p.WhoAmIRendersDeviceKey(), want) << m.name;
  }
  // Sets both options by hand because the ready-made modes do not combine them. JSON wins over
  // quiet, so the key is still wanted.
  Fixture jsonQuiet;
  jsonQuiet.p.format = "json";
  jsonQuiet.p.quiet = true;
  EXPECT_TRUE(jsonQuiet.p.WhoAmIRendersDeviceKey());
}

// Login writes its text form to standard error and leaves standard output empty. Quiet mode puts
// the owner id on standard output instead.
TEST(AccountOutputTest, LoginAndAccount) {
  struct Case {
    Mode mode;
    std::string out, err;
  } login[] = {
      {kText, "",
       "Enrolled this device for user:1.\n\n  Auth:                   api_key\n"
       "  Enrollment credential:  consumed, not stored\n"},
      {kQuiet, "user:1\n", ""},
      {kJSON,
       "{\n  \"owner_id\": \"user:1\",\n  \"auth_type\": \"api_key\",\n  \"device_key_id\": \"key_1\",\n"
       "  \"device_enrolled\": true\n}\n",
       ""},
  };
  for (const Case& c : login) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.Login(sampleIdentity()));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
    EXPECT_EQ(f.errS.str(), c.err) << c.mode.name;
  }
  // An identity without key details drops "device_key_id" from the JSON, yet "device_enrolled"
  // stays true, so that flag does not depend on the key being present.
  Fixture noKey;
  setMode(noKey, kJSON);
  api::Identity noKeyID;
  noKeyID.OwnerID = "o";
  noKeyID.AuthType = "t";
  ASSERT_FALSE(noKey.p.Login(noKeyID));
  EXPECT_EQ(noKey.outS.str(), "{\n  \"owner_id\": \"o\",\n  \"auth_type\": \"t\",\n  \"device_enrolled\": true\n}\n");

  // Passed in by the caller and printed in text mode alone. JSON gives the status word instead,
  // and quiet mode prints the owner, not the account.
  const std::string msg = "Account linked. Your existing links are unchanged.";
  struct AccountCase {
    Mode mode;
    // An empty account id removes the second text line and the JSON key, so no blank value is
    // shown.
    std::string accountID, out, err;
  } account[] = {
      {kText, "acct_1", "", msg + "\nLinked account: acct_1\n"},
      {kText, "", "", msg + "\n"},
      {kQuiet, "acct_1", "user:1\n", ""},
      {kJSON, "acct_1", "{\n  \"account_id\": \"acct_1\",\n  \"owner_id\": \"user:1\",\n  \"status\": \"linked\"\n}\n",
       ""},
      {kJSON, "", "{\n  \"owner_id\": \"user:1\",\n  \"status\": \"linked\"\n}\n", ""},
  };
  for (const AccountCase& c : account) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.Account("user:1", c.accountID, "linked", msg));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name << " " << c.accountID;
    EXPECT_EQ(f.errS.str(), c.err) << c.mode.name << " " << c.accountID;
  }
}

// Covers paid access, connecting an account, its state and disconnecting it. The fee sentence is
// expected on standard error in text mode; JSON carries the percentage as a number.
TEST(AccountOutputTest, Payments) {
  const std::string fee = "Ombrix collects 3% of each CRID payment, including subscription renewals.\n";
  struct PaidCase {
    Mode mode;
    // Text prints the link that was passed. The quiet and JSON rows pass none: quiet prints the
    // CRID, and JSON has the CRID and version with no link key.
    std::string link, out;
  } paid[] = {
      {kText, "zarn://p", "zarn://p\n"},
      {kQuiet, "", "crid1\n"},
      {kJSON, "", "{\n  \"crid\": \"crid1\",\n  \"version\": 2\n}\n"},
  };
  for (const PaidCase& c : paid) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.PaidAccessReady("crid1", c.link, 2));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
  }

  struct Case {
    Mode mode;
    std::string out, err;
  } connect[] = {
      {kText, "https://connect.example/x\n", fee},
      {kQuiet, "https://connect.example/x\n", ""},
      {kJSON, "{\n  \"connect_url\": \"https://connect.example/x\",\n  \"ombrix_fee_percent\": 3\n}\n", ""},
  };
  for (const Case& c : connect) {
    Fixture f;
    // The address is the same line in text and quiet mode. Just the fee sentence differs, so a
    // script can capture the address in either mode.
    EXPECT_FALSE(setMode(f, c.mode).p.PublisherPayments("https://connect.example/x"));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
    EXPECT_EQ(f.errS.str(), c.err) << c.mode.name;
  }

  // Charges enabled but payouts not, with a setup address, so the text has a line for each and
  // ends with the address for finishing the setup. PayoutsEnabled is left at its default.
  api::PublisherStripeAccount ready;
  ready.AccountID = "acct_1";
  ready.SetupURL = "https://setup.example";
  ready.OmbrixFeePercent = 3;
  ready.RenewingSubscriptions = 4;
  ready.ChargesEnabled = true;
  // The variants are copies of ready, so the charge and payout details are still in them. The
  // expected texts omit those lines, which shows that the special states are handled before the
  // details.
  api::PublisherStripeAccount revoked = ready;
  // All three flags are set to fix their order. Removed access is reported first, because the
  // buyers' billing needs attention before anything else.
  revoked.Revoked = revoked.Disconnecting = revoked.StatusUnavailable = true;
  api::PublisherStripeAccount leaving = ready;
  // Two flags again: a disconnect in progress takes priority over the status being unavailable, so
  // the user is told to finish it and not to try again later.
  leaving.Disconnecting = leaving.StatusUnavailable = true;
  api::PublisherStripeAccount unknown = ready;
  unknown.StatusUnavailable = true;
  // A default value stands for no connected account and gives the hint to connect one. The fee
  // sentence appears for the ready account in text mode and for none of the special states.
  struct AccountCase {
    Mode mode;
    api::PublisherStripeAccount a;
    std::string out, err;
  } accounts[] = {
      {kText, {}, "No Stripe account is connected. Run zarn payments connect.\n", ""},
      {kText, ready,
       "acct_1\nCharges: enabled\nPayouts: not enabled\nRenewing subscriptions: 4\n"
       "Finish setup in Stripe: https://setup.example\n",
       fee},
      {kQuiet, ready,
       "acct_1\nCharges: enabled\nPayouts: not enabled\nRenewing subscriptions: 4\n"
       "Finish setup in Stripe: https://setup.example\n",
       ""},
      {kText, revoked,
       "acct_1\nOmbrix's access was removed in Stripe, so buyers lost access and Ombrix cannot stop their billing. "
       "Cancel or refund remaining subscriptions in Stripe, then run zarn payments disconnect, and zarn payments "
       "connect to use another account.\n",
       ""},
      {kText, leaving, "acct_1\nNew purchases are stopped. Run zarn payments disconnect to finish disconnecting.\n", ""},
      {kText, unknown, "acct_1\nStripe could not be reached to check this account. Try again later.\n", ""},
      {kJSON, ready,
       "{\n  \"account_id\": \"acct_1\",\n  \"setup_url\": \"https://setup.example\",\n  \"ombrix_fee_percent\": 3,\n"
       "  \"renewing_subscriptions\": 4,\n  \"charges_enabled\": true,\n  \"payouts_enabled\": false,\n"
       "  \"disconnecting\": false,\n  \"revoked\": false,\n  \"status_unavailable\": false\n}\n",
       ""},
  };
  for (const AccountCase& c : accounts) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.PublisherStripeAccount(c.a));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name << " " << c.a.AccountID;
    EXPECT_EQ(f.errS.str(), c.err) << c.mode.name << " " << c.a.AccountID;
  }
  // No fee note after a failed write.
  Fixture broken;
  // Uses the ready account in text mode, the one table row that would print the fee sentence. The
  // sentence must wait for the main output to succeed, otherwise the user would see a fee with no
  // account.
  broken.outS.setstate(std::ios::badbit);
  EXPECT_TRUE(broken.p.PublisherStripeAccount(ready));
  EXPECT_EQ(broken.errS.str(), "");

  using O = api::StripeDisconnectOutcome;
  // "disconnected" follows the outcome: false when nothing was connected, true for the unread
  // outcome. The "outcome" key keeps the exact reason for programs that need it.
  Fixture none;
  ASSERT_FALSE(setMode(none, kJSON).p.PublisherStripeDisconnected(O::kNothingConnected));
  EXPECT_EQ(none.outS.str(), "{\n  \"disconnected\": false,\n  \"outcome\": \"nothing_connected\"\n}\n");
  Fixture unread;
  ASSERT_FALSE(setMode(unread, kJSON).p.PublisherStripeDisconnected(O::kUnread));
  EXPECT_EQ(unread.outS.str(), "{\n  \"disconnected\": true,\n  \"outcome\": \"unread\"\n}\n");
  Fixture text;
  ASSERT_FALSE(text.p.PublisherStripeDisconnected(O::kReleasedRevoked));
  // Compares the opening sentence alone, so the advice after it can be reworded without breaking
  // this test.
  EXPECT_TRUE(text.outS.str().starts_with("Ombrix is released from the Stripe account.")) << text.outS.str();
  for (const Mode& m : {kText, kJSON}) {
    Fixture f;
    // The number 4 is no known outcome. It must be reported as an error that quotes the number, in
    // both formats and before anything is written, so that a new enum value cannot be printed as a
    // success.
    EXPECT_EQ(setMode(f, m).p.PublisherStripeDisconnected(static_cast<O>(4)).Message(),
              "unknown Stripe disconnect outcome 4");
    EXPECT_EQ(f.outS.str(), "");
  }
}

// Fills in the three fields used throughout the rule tests. Everything else keeps its default,
// which is why a test that wants limits, payment or passkeys sets them afterwards.
accessrules::Definition rule(std::string id, std::string name, std::string mode) {
  accessrules::Definition d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Mode = std::move(mode);
  return d;
}

// The summary starts with who gets in and adds the conditions after it, separated by middle dots.
// An unknown mode such as "teleport" gives "Unavailable" and not an error.
TEST(RuleOutputTest, Summary) {
  accessrules::Definition domain = rule("r", "n", "email_domain");
  // With a domain the summary names it. The case with the same mode and no domain falls back to
  // "Work or school email".
  domain.EmailDomain = "example.org";
  domain.AllowedEmails = {"a@x.example", "b@x.example"};
  accessrules::Definition domainOne = domain;
  // Keeps the first address alone, so the wording changes from "2 other people" to "1 other
  // person".
  domainOne.AllowedEmails.resize(1);
  accessrules::Definition limited = rule("r", "n", "public");
  // Checks the order of the parts: link expiry, single use, session length, then the passkey. "7d"
  // becomes "7 days" and "1h" becomes "1 hour".
  limited.LinkLimits = accessrules::LinkLimits{.ExpiresIn = "7d", .OneTimeUse = true, .SessionDuration = "1h"};
  limited.RequirePasskey = true;
  accessrules::Definition paid = rule("r", "n", "contract");
  // The access time is a count of seconds here, not a string like the other limits: 86400 seconds
  // is 24 hours and prints as "1 day".
  paid.Payment = accessrules::Payment{"price_1", 86400};
  accessrules::Definition review = rule("r", "n", "review");
  accessrules::Definition reviewLimited = review;
  // The copy without this value says that approvals last until you remove them, so an unset limit
  // is spelled out and not left out.
  reviewLimited.ApprovalExpiresIn = "30d";
  struct Case {
    accessrules::Definition d;
    std::string want;
  } cases[] = {
      {domain, "People at example.org, plus 2 other people"},
      {domainOne, "People at example.org, plus 1 other person"},
      {rule("r", "n", "email_domain"), "Work or school email"},
      {limited,
       "Anyone with the link \u00b7 links expire in 7 days \u00b7 only the first person \u00b7 stays open for 1 hour"
       " \u00b7 passkey required"},
      {paid, "People who pay \u00b7 access lasts 1 day"},
      {review, "People you approve \u00b7 approvals until you remove them"},
      {reviewLimited, "People you approve \u00b7 approvals last 30 days"},
      {rule("r", "n", "keys"), "Devices you approve \u00b7 approvals until you remove them"},
      {rule("r", "n", "teleport"), "Unavailable"},
  };
  for (const Case& c : cases) EXPECT_EQ(AccessRuleSummary(c.d), c.want) << c.want;

  // Pairs of input and wording. A value keeps the largest unit that divides it evenly: 90 minutes
  // is not a whole number of hours and stays in minutes, and 61 seconds stays in seconds. Weeks
  // become days, so "2w" is 14 days. A zero, a fraction or text that cannot be read comes back
  // unchanged.
  std::pair<std::string_view, std::string_view> durations[] = {
      {"90m", "90 minutes"}, {"2w", "14 days"}, {"abc", "abc"}, {"2h", "2 hours"},
      {"1d", "1 day"},       {"61s", "61 seconds"}, {"0s", "0s"}, {"1.5s", "1.5s"},
  };
  for (const auto& [in, want] : durations) EXPECT_EQ(ruleDuration(in), want) << in;

  // The order is part of the expectation. The capabilities document further down holds the same
  // seven modes in a different order, so the two lists have to be changed separately.
  EXPECT_EQ(AccessModeChoices(), "public, invite_only, review, email_capture, email_domain, keys or contract");
  std::string help = AccessModeHelp();
  // Names are padded to the longest one: "email_capture" has 13 characters, so descriptions start
  // 15 after the indent. The second check also shows that the help ends without a newline.
  EXPECT_TRUE(help.starts_with("  public         Anyone who gets the link can open it.\n  invite_only    ")) << help;
  EXPECT_TRUE(help.ends_with("  contract       Your app or service decides who gets in.")) << help;
}

// Checks the rule listing, a single rule and the capabilities document. The listing puts the
// built-in rules before the user's own.
TEST(RuleOutputTest, ListOneAndCapabilities) {
  accessrules::Snapshot empty;
  empty.SchemaVersion = 1;
  // Printed as "Version" at the end of the listing. The schema version does not appear in the text
  // form.
  empty.LocalVersion = 4;
  empty.Sync = "local";
  accessrules::Snapshot own = empty;
  // The quotation marks in the name check the escaping: the listing wraps the name in quotes and
  // puts a backslash before the ones inside.
  own.Items = {rule("2b7f0c6e-0000-4000-8000-000000000001", "Team \"A\"", "review")};
  // A non-empty list adds a line after the sync state that names the conflicting entries and the
  // command to settle them. The empty snapshot has no such line.
  own.Conflicts = {"a", "b"};
  own.Sync = "conflict";
  // Shared by both text cases because this block does not depend on the snapshot. Quiet mode
  // prints ids for three of these four and then the user's own; the pay entry has no line there.
  const std::string defaults =
      "Default access rules\n"
      "  One-time link          The first person to open it gets in. Then it\u2019s used up.\n"
      "  People you invite      Only the email addresses you add can open it.\n"
      "  People you approve     They confirm their email and ask. You approve each person.\n"
      "  People who pay         They pay your price, then it opens for them.\n"
      "\nYour rules\n";
  struct Case {
    Mode mode;
    const accessrules::Snapshot* s;
    std::string out;
  } cases[] = {
      {kText, &empty, defaults + "  None yet. Create one with zarn rules create.\n\nVersion: 4\nSync: local\n"},
      {kText, &own,
       defaults +
           "  2b7f0c6e-0000-4000-8000-000000000001  \"Team \\\"A\\\"\"  People you approve \u00b7 approvals until you "
           "remove them\n\nVersion: 4\nSync: conflict\n"
           "Conflicts: a, b (keep one with zarn rules resolve <rule> --use local or --use account)\n"},
      {kQuiet, &own, "once\nbuiltin.invite_only\nbuiltin.review\n2b7f0c6e-0000-4000-8000-000000000001\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.AccessRules(*c.s));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
  }
  // JSON: the snapshot's own document, "<" left as it is.
  Fixture j;
  accessrules::Snapshot tagged = empty;
  tagged.Sync = "<local>";
  ASSERT_FALSE(setMode(j, kJSON).p.AccessRules(tagged));
  EXPECT_NE(j.outS.str().find("\"<local>\""), std::string::npos) << j.outS.str();

  accessrules::Definition one = rule("r1", "Mine", "public");
  // Reuses the table type from above with a null snapshot. The loop below prints the rule named
  // one and does not read that pointer.
  Case single[] = {{kText, nullptr, "r1  \"Mine\"  Anyone with the link\n"}, {kQuiet, nullptr, "r1\n"}};
  for (const Case& c : single) {
    Fixture f;
    EXPECT_FALSE(setMode(f, c.mode).p.AccessRule(one));
    EXPECT_EQ(f.outS.str(), c.out) << c.mode.name;
  }
  Fixture oneJSON;
  ASSERT_FALSE(setMode(oneJSON, kJSON).p.AccessRule(rule("r1", "<b>", "public")));
  EXPECT_EQ(oneJSON.outS.str(), "{\n  \"id\": \"r1\",\n  \"name\": \"\\u003cb\\u003e\",\n  \"mode\": \"public\"\n}\n");

  // The capabilities are meant for programs, so the same JSON document is printed in text, quiet
  // and JSON mode.
  for (const Mode& m : {kText, kQuiet, kJSON}) {
    Fixture f;
    ASSERT_FALSE(setMode(f, m).p.AccessRuleCapabilities());
    EXPECT_EQ(f.outS.str(),
              "{\n  \"schema_version\": 1,\n  \"modes\": [\n    \"public\",\n    \"keys\",\n    \"invite_only\",\n"
              "    \"email_capture\",\n    \"email_domain\",\n    \"review\",\n    \"contract\"\n  ]\n}\n")
        << m.name;
  }
}

// The first failed write ends the listing and is returned.
TEST(RuleOutputTest, WriteFailureIsReturned) {
  Fixture f;
  // Set once and not cleared, so the three calls below each meet a stream that is already failing
  // and have to return the error themselves. They stand for a long listing, a table and a single
  // line.
  f.outS.setstate(std::ios::badbit);
  EXPECT_TRUE(f.p.AccessRules(accessrules::Snapshot{}));
  EXPECT_TRUE(f.p.WhoAmI(sampleIdentity(), "", "", ""));
  EXPECT_TRUE(f.p.Retargeted(1));
}

}  // namespace
}  // namespace cli::output
