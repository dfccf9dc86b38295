// Access requests, approve and deny, consumer access and device grants against the stand-in:
// what each command refuses before the client opens, what reaches the wire, and what is printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/standin_command_testing.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/encoding.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "standin/managed_resources.h"
#include "standin/server.h"
#include "standin/tunnel_resources.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The digits 2 to 5 are deliberate: the tests below show that 0, 1, 8 and 9 make an id of this
// shape invalid.
constexpr std::string_view kDevice = "abcd-efgh-2345-mnop";
// Has the form of a decision id, so it passes the local check, but no invitation or grant is
// created under it.
const std::string kDecision(64, 'a');

// The canonical Base64 of 32 bytes of one value.
std::string key(uint8_t b) { return base::EncodeBase64(std::vector<uint8_t>(32, b)); }

class AccessPolicyTest : public StandinCommandSuite {
 protected:
  void SetUp() override {
    StandinCommandSuite::SetUp();
    standin::ManagedSpec spec;
    spec.is_private = true;
    spec.access_requests = true;
    // The list is set explicitly to empty, so grants in the tests start with no device key on it.
    spec.allowed_passkeys = std::vector<standin::ManagedSpec::Passkey>{};
    auto r = standin::AddManagedResource(srv_->backend(), spec);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    crid_ = r->crid;
    // The consumer routes serve the resources of a Connector.
    api::PublishOptions o;
    // The counter is static so that each fixture in the process publishes under its own Connector
    // id: policy-1, policy-2 and so on.
    static int connectors = 0;
    o.ConnectorID = base::Sprintf("policy-%d", ++connectors);
    auto published = accountClient()->Publish(base::Background(), "", o);
    ASSERT_TRUE(published.has_value()) << published.error().Message();
    tunnel_ = published->CRID;
    // Moves the baseline past the requests made by the setup, so they are not counted as a test's
    // own.
    markSeen();
  }

  void waiting(std::string code, std::string device, std::string name = "Ada") {
    standin::WaitingAccessRequest w{std::move(code), std::move(device), std::move(name),
                                    base::RealClock().Now(), base::RealClock().Now().Add(base::kHour)};
    // A failed assertion leaves only this helper, not the test that called it.
    ASSERT_TRUE(standin::AddWaitingAccessRequest(srv_->backend(), crid_, std::move(w)));
  }

  // The words of line with {crid}, {tunnel}, {decision}, {device} and {keyN} (one digit)
  // replaced, and "~" standing for a blank inside a word. Tables of command lines stay plain text.
  std::vector<std::string> words(std::string_view line) const {
    std::vector<std::string> out;
    size_t start = 0;
    // The comparison includes the end of the line; after the last word start becomes size + 1,
    // which ends the loop.
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      std::string w(line.substr(start, end - start));
      start = end + 1;
      // Repeated blanks yield empty pieces, which are dropped, so an empty argument cannot be
      // written in these lines.
      if (w.empty()) continue;
      const std::pair<std::string, std::string> vars[] = {
          {"{crid}", crid_}, {"{tunnel}", tunnel_}, {"{decision}", kDecision}, {"{device}", std::string(kDevice)}};
      for (const auto& [name, value] : vars) {
        // The search restarts from the beginning after each replacement. It ends because no
        // substituted value contains its own placeholder.
        for (size_t at = w.find(name); at != std::string::npos; at = w.find(name)) w.replace(at, name.size(), value);
      }
      // The placeholder is six characters long with its digit at offset 4, so {key9} becomes the
      // key made of 32 bytes of value 9. Only the first one in a word is replaced.
      if (size_t at = w.find("{key"); at != std::string::npos && at + 6 <= w.size()) {
        w.replace(at, 6, key(static_cast<uint8_t>(w[at + 4] - '0')));
      }
      // Comes last, so it acts on the finished word: 123~456 turns into the single argument 123
      // 456.
      std::replace(w.begin(), w.end(), '~', ' ');
      out.push_back(std::move(w));
    }
    return out;
  }

  std::string crid_;
  std::string tunnel_;
};

// Malformed values end with exit code 8 and wrong usage with 2, and in both cases nothing may be
// sent.
TEST_F(AccessPolicyTest, CodesAndDeviceIDsAreReadBeforeAnyRequest) {
  struct Case {
    const char* name;
    const char* line;
    int code;
    std::string err;  // "" when the command reaches the service
  };
  // The text is compared in full, so a change of wording in the command has to be made here as
  // well.
  const std::string codeMsg = "a request code is six digits, written as 123456, 123 456 or 123-456";
  const std::string deviceMsg =
      "name the request by its device id, of the form xxxx-xxxx-xxxx-xxxx, as `zarn requests <CRID>` shows it, or "
      "by its six-digit code";
  // The row with halves of 2 and 4 shows that two arguments are joined into a code only when split
  // three and three; 12 3456 is counted as an extra argument.
  const Case cases[] = {
      {"seven digits", "approve {crid} 1234567", 8, codeMsg},
      {"halves of 2 and 4", "approve {crid} 12 3456", 2, "accepts 2 arg(s), received 3"},
      {"no code", "approve {crid}", 2, "accepts 2 arg(s), received 1"},
      {"device id with a 1", "deny {crid} abcd-efgh-2341-mnop", 8, deviceMsg},
      {"device id with an 8", "deny {crid} abcd-efgh-2348-mnop", 8, deviceMsg},
      {"requests get", "requests get", 2, ""},
      {"requests with two CRIDs", "requests {crid} {crid}", 2, "accepts at most 1 arg(s), received 2"},
      {"on and off", "requests --on --off", 2, "--on and --off cannot be used together"},
      {"on without a CRID", "requests --on", 2, "--on and --off need the CRID of the resource: zarn requests <CRID> --on"},
  };
  for (const Case& c : cases) {
    Ran r = zarn(words(c.line));
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    // A row with an empty err skips the text comparison. For requests get, the message is examined
    // separately after the loop.
    if (!c.err.empty()) EXPECT_EQ(r.err, "Error: " + c.err + "\n") << c.name;
    EXPECT_TRUE(r.sent.empty()) << c.name;
  }
  // A method and a path given to requests look like a call to the similarly named request command,
  // so the error must carry a hint towards it.
  Ran get = zarn({"requests", "GET", "/v1/me"});
  EXPECT_EQ(get.code, 2);
  EXPECT_THAT(get.err, HasSubstr("accepts at most 1 arg(s), received 2\n\n  Hint: if you meant to make a request for a "
                                 "supervising app, use `zarn request METHOD PATH`."));
  // The hint has to appear for a lower-case method and without a path too.
  Ran lower = zarn({"requests", "get"});
  EXPECT_THAT(lower.err, HasSubstr("Hint: if you meant to make a request for a supervising app"));

  // Surrounding blanks and capitals are normalised, so a pasted id compares equal to the listed
  // form.
  EXPECT_EQ(parseDeniedRequest({" ABCD-EFGH-2345-MNOP "}).value_or(""), kDevice);
  EXPECT_EQ(parseDeniedRequest({"123", "456"}).value_or(""), "123456");
  // The accented letter takes more than one byte in UTF-8 and lies outside the id alphabet, so the
  // value must be refused and not shortened.
  EXPECT_FALSE(parseDeniedRequest({"abcd-efgh-2345-mnoé"}).has_value());
  // Options without a resolved endpoint give no address to print.
  EXPECT_EQ(resourceAddress(globalOpts{}, crid_), "");
}

// One argument, a blank, two arguments and a hyphen must all arrive as the same six digits in the
// request path.
TEST_F(AccessPolicyTest, ApproveSendsTheCodeInEveryWrittenForm) {
  const std::vector<std::vector<std::string>> forms = {{"123456"}, {"123 456"}, {"123", "456"}, {"123-456"}};
  int n = 0;
  for (const auto& form : forms) {
    // Each round needs its own device because the code stays the same; the last letter runs from a
    // to d, giving mnoa, mnob, mnoc and mnod.
    const std::string device = base::Sprintf("abcd-efgh-2345-mno%c", static_cast<char>('a' + n++));
    waiting("123456", device);
    std::vector<std::string> args = {"approve", crid_};
    args.insert(args.end(), form.begin(), form.end());
    Ran r = zarn(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // Approval is a single request, with no listing read beforehand.
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].target, "/v1/resources/" + crid_ + "/access-requests/123456/approve");
    EXPECT_THAT(r.out, HasSubstr(device));
    // The output must name the command that undoes the approval, complete with this CRID and
    // device.
    EXPECT_THAT(r.out, HasSubstr("zarn grants " + crid_ + " --remove " + device));
  }
}

// The code is what the requester tells the publisher, so a listing that revealed it would let
// someone approve without having heard it. Six runs cover three output styles, each with and
// without a CRID.
TEST_F(AccessPolicyTest, ListingsNeverShowTheCodeAndSwitchesPrintGuidance) {
  waiting("314159", std::string(kDevice), "Grace");
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{{}, {"-o", "json"}, {"-q"}}) {
    // The empty string stands for no CRID at all, which lists requests across resources.
    for (const std::string& target : {crid_, std::string()}) {
      std::vector<std::string> args = {"requests"};
      if (!target.empty()) args.push_back(target);
      args.insert(args.end(), flags.begin(), flags.end());
      Ran r = zarn(args);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr(std::string(kDevice)));
      // Both output streams are searched, in the plain form and in the grouped form that messages
      // use.
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("314159")));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("314 159")));
    }
  }
  // Denying by device id clears the only waiting request, which sets up the empty listing that
  // follows.
  ASSERT_EQ(zarn({"deny", crid_, std::string(kDevice)}).code, 0);
  Ran empty = zarn({"requests", crid_});
  EXPECT_EQ(empty.code, 0);
  EXPECT_THAT(empty.out + empty.err, HasSubstr("No pending access requests for this resource."));

  // Switching requests on must also tell the publisher what comes next: the address to share and
  // the approve command to run.
  Ran on = zarn({"requests", crid_, "--on"});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_THAT(on.out, HasSubstr("https://open.example.test/" + crid_));
  EXPECT_THAT(on.out, HasSubstr("zarn approve " + crid_ + " <code>"));
  ASSERT_EQ(on.sent.size(), 1u);
  EXPECT_EQ(on.sent[0].method, "PATCH");
  Ran off = zarn({"requests", crid_, "--off"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_THAT(off.out + off.err, HasSubstr("Access requests are off for " + crid_));
}

// Five wrong codes use up the allowance: one miss, three repeats and one denial by code, 1 + 3 +
// 1. The next code is refused even though it is right.
TEST_F(AccessPolicyTest, WrongCodesReachTheLimitWithoutRetrying) {
  waiting("111111", std::string(kDevice));
  Ran miss = zarn({"approve", crid_, "123 456"});
  EXPECT_EQ(miss.code, 5);
  // The message repeats the code in its grouped form so that a typing slip is easy to spot.
  EXPECT_THAT(miss.err, HasSubstr("no pending request has the code 123 456 for this resource"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(zarn({"approve", crid_, "222222"}).code, 5);
  Ran denied = zarn({"deny", crid_, "333-333"});  // a denial by code counts too
  EXPECT_EQ(denied.code, 5);
  // This still answers 5 and not 9, although the fifth wrong code has already been spent, so
  // device ids stay outside the limit.
  Ran byID = zarn({"deny", crid_, "zzzz-zzzz-zzzz-zzzz"});  // a denial by device id never does
  EXPECT_EQ(byID.code, 5);

  Ran limited = zarn({"approve", crid_, "111111"});  // the right code, refused all the same
  EXPECT_EQ(limited.code, 9);
  // Exactly one request shows that the client passes the refusal on instead of trying again by
  // itself.
  EXPECT_EQ(limited.sent.size(), 1u);
  EXPECT_THAT(limited.err, HasSubstr("Retry after "));
  // The refused approval left the request in place, and it can still be settled by device id.
  Ran stillWaiting = zarn({"deny", crid_, std::string(kDevice)});
  EXPECT_EQ(stillWaiting.code, 0) << stillWaiting.err;
}

// A test CRID against the production endpoint is probably a mix-up, so changes need --yes while
// reading does not.
TEST_F(AccessPolicyTest, TestCRIDsOnProductionNeedYesExceptForListings) {
  waiting("123456", std::string(kDevice));
  struct Case {
    const char* line;
    int code;
  };
  // The rows share one waiting request and run in order. The refused deny and approve must leave
  // it untouched, or the later approve with --yes would find nothing.
  const Case cases[] = {
      {"requests {crid}", 0},
      {"requests {crid} --on", 2},
      {"requests {crid} --on --yes", 0},
      {"deny {crid} 123456", 2},
      {"approve {crid} 123456", 2},
      {"approve {crid} 123456 --yes", 0},
      {"access list_grants {tunnel}", 0},
      {"access invite {tunnel} --email a@example.com", 2},
      {"grants {crid}", 0},
      {"grants {crid} --add {key9}", 2},
      {"grants {crid} --add {key9} --yes", 0},
  };
  for (const Case& c : cases) {
    // Only the endpoint is overridden; the fixture still serves the requests of the rows that are
    // allowed.
    Ran r = zarn(words(c.line), {.endpoint = std::string(productionEndpoint())});
    EXPECT_EQ(r.code, c.code) << c.line << "\n" << r.err;
    // Exit code 2 must come from the local guard, so no request may have left.
    if (c.code == 2) EXPECT_TRUE(r.sent.empty());
  }
}

// Most rows hold one mistake in an otherwise plausible command, which ties the message to a
// particular check. A row with several faults also fixes which check speaks first.
TEST_F(AccessPolicyTest, AccessChecksEachActionsFlagsAndDecision) {
  struct Case {
    const char* name;
    const char* line;  // after "access"
    const char* err;   // "" for accepted
  };
  // In the deny row with --entitlement the version is missing as well, yet the flag is reported,
  // since flags are checked before versions. The unknown action is too far from every name to earn
  // a suggestion.
  const Case cases[] = {
      {"unknown action", "frobnicate {tunnel}",
       "unknown access action\n\n  the actions are invite, list_invitations, list_grants, resend, revoke_invitation, "
       "approve, deny, revoke_grant, configure"},
      {"invite allows email", "invite {tunnel} --email a@example.com", ""},
      {"invite refuses cursor", "invite {tunnel} --email a@example.com --cursor x", "--cursor does not apply to invite"},
      {"list_grants allows cursor", "list_grants {tunnel} --cursor 0", ""},
      {"list_grants refuses version", "list_grants {tunnel} --version 3", "--version does not apply to list_grants"},
      {"list_invitations refuses email", "list_invitations {tunnel} --email a@b.c",
       "--email does not apply to list_invitations"},
      {"resend refuses mode", "resend {tunnel} {decision} --version 1 --mode review", "--mode does not apply to resend"},
      {"deny refuses entitlement", "deny {tunnel} {decision} --entitlement r", "--entitlement does not apply to deny"},
      {"revoke_grant refuses rule", "revoke_grant {tunnel} {decision} --rule once",
       "--rule does not apply to revoke_grant"},
      {"approve refuses email", "approve {tunnel} {decision} --email a@b.c", "--email does not apply to approve"},
      {"configure refuses cursor", "configure {tunnel} --cursor c", "--cursor does not apply to configure"},
      {"deny without decision", "deny {tunnel}", "a decision id is required only for decision actions"},
      {"invite with a decision", "invite {tunnel} {decision} --email a@b.c",
       "a decision id is required only for decision actions"},
      {"bad decision id", "deny {tunnel} ABC --version 1", "use a decision id from a listing, or new for a key opt-in"},
      {"new outside approve", "deny {tunnel} new --version 1", "use a decision id from a listing, or new for a key opt-in"},
      {"key opt-in at 1", "approve {tunnel} new --version 1", "a new key opt-in requires --version 0"},
      {"key opt-in without key", "approve {tunnel} new --version 0 --credential-kind passkey --credential-id c",
       "a key opt-in requires --credential-kind passkey or device, --credential-id and --credential-key"},
      {"credentials without new", "approve {tunnel} {decision} --version 1 --credential-id c",
       "credential flags apply only to decision-id new"},
      {"resend at 0", "resend {tunnel} {decision} --version 0",
       "--version must be the current decision or policy version"},
      {"configure without version", "configure {tunnel} --mode review",
       "--version must be the current decision or policy version"},
      {"no email", "invite {tunnel}", "--email is required"},
      {"passkey on keys", "configure {tunnel} --version 0 --mode keys --require-passkey",
       "--require-passkey needs an email access mode"},
      {"public mode", "configure {tunnel} --version 0 --mode public",
       "choose a valid --mode; --email-domain requires email_domain mode and an exact lowercase DNS domain; "
       "--contract requires contract mode"},
      {"public rule", "configure {tunnel} --version 0 --rule builtin.public",
       "a public rule cannot change an existing resource's privacy"},
      {"rule with mode", "configure {tunnel} --version 0 --rule builtin.review --mode keys",
       "an access rule cannot be combined with other access settings"},
      {"expires-at not a time", "approve {tunnel} {decision} --version 1 --expires-at soon",
       "--expires-at must be an RFC 3339 time"},
      {"credit price with mode", "configure {tunnel} --credit-price 2 --mode review",
       "--credit-price cannot be combined with --mode"},
      {"credit price 11", "configure {tunnel} --credit-price 11", "--credit-price must be a whole number from 1 to 10"},
      {"credit price with a decision", "configure {tunnel} {decision} --credit-price 2",
       "give a CRID and, optionally, its current policy --version"},
      {"credit price outside configure", "invite {tunnel} --credit-price 2", "--credit-price does not apply to invite"},
      {"stripe on a review policy", "configure {tunnel} --version 0 --mode review --stripe-price price_1",
       "stripe payments require contract access, --stripe-account, --stripe-price and a valid --payment-access-seconds"},
      {"one argument", "configure", "accepts between 2 and 3 arg(s), received 1"},
  };
  for (const Case& c : cases) {
    // The lines leave out the leading command word, so it is put back before the placeholders are
    // expanded.
    std::vector<std::string> args = words(std::string("access ") + c.line);
    Ran r = zarn(args);
    if (std::string_view(c.err).empty()) {
      EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 2) << c.name << "\n" << r.err;
    // The whole of the error stream is compared, which also rules out extra warnings or a second
    // error.
    EXPECT_EQ(r.err, "Error: " + std::string(c.err) + "\n") << c.name;
    // Only the payment check of configure runs after the client opened (as the command orders it).
    if (std::string_view(c.name) != "stripe on a review policy") EXPECT_TRUE(r.sent.empty()) << c.name;
  }
  // 309 letters and the 12 characters of @example.com make 321 bytes, one above the limit of 320.
  Ran tooLong = zarn({"access", "invite", tunnel_, "--email", std::string(309, 'a') + "@example.com"});
  EXPECT_EQ(tooLong.err, "Error: access input is too long\n");
}

// Calls validateConsumerFields directly, since the limits need a fixed clock and one-second steps.
TEST_F(AccessPolicyTest, ApprovalExpiryIsBoundedByNowUnlessAContractReceiptComes) {
  // 2030 is not a leap year, so exactly 365 days later is the first instant of 2031, which makes
  // the edge easy to read.
  const base::Time now = base::ParseRFC3339("2030-01-01T00:00:00Z").value();
  consumerActionRequest req;
  req.action = "approve";
  req.decisionID = kDecision;
  req.version = 1;
  struct Case {
    std::string expires, entitlement;
    bool ok;
  };
  // The receipt row lies almost two years ahead and still passes, because a receipt lifts the 365
  // day limit. A receipt without an expiry fails, as the two must come together.
  const Case cases[] = {
      {"2030-12-31T23:59:59Z", "", true},   // just under 365 days
      {"2031-01-01T00:00:00Z", "", true},   // exactly 365 days
      {"2031-01-01T00:00:01Z", "", false},  // just over
      {"2029-12-31T23:59:59Z", "", false},  // in the past
      {"2032-01-01T00:00:00+02:00", "receipt-1", true},
      {"", "receipt-1", false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row, because the check writes the parsed expiry into the request and
    // it would otherwise carry over to the next.
    consumerActionRequest r = req;
    r.expiresAtText = c.expires;
    r.entitlement = c.entitlement;
    base::Error err = validateConsumerFields(r, now);
    // The comparison covers both outcomes; the message is read only if there is an error.
    EXPECT_EQ(!err, c.ok) << c.expires << " " << (err ? err.Message() : "");
  }
}

// Follows one resource through several actions, so the steps depend on each other: the first
// policy must exist before version 1 can be named in the next change.
TEST_F(AccessPolicyTest, AccessActionsReachTheConsumerRoutes) {
  // The first policy is sent at version 1.
  Ran configured = zarn({"access", "configure", tunnel_, "--version", "0", "--mode", "review", "-o", "json"});
  ASSERT_EQ(configured.code, 0) << configured.err;
  // Version 0 means no earlier policy whose passkey setting could be kept, so nothing is read
  // first.
  ASSERT_EQ(configured.sent.size(), 1u);
  EXPECT_EQ(configured.sent[0].method, "PATCH");
  EXPECT_THAT(configured.sent[0].body, HasSubstr(R"("mode":"review","version":1)"));
  // The expected version is the one the caller named, while the policy in the same body is
  // numbered one higher.
  EXPECT_THAT(configured.sent[0].body, HasSubstr(R"("expected_consumer_access_version":0)"));

  Ran passkey = zarn({"access", "configure", tunnel_, "--version", "1", "--mode", "review", "--require-passkey"});
  ASSERT_EQ(passkey.code, 0) << passkey.err;
  ASSERT_EQ(passkey.sent.size(), 1u);  // the flag was given: nothing to read first
  EXPECT_THAT(passkey.sent[0].body, HasSubstr(R"("require_passkey":true)"));

  Ran invited = zarn({"access", "invite", tunnel_, "--email", "friend@example.com", "-o", "json"});
  // The listing below looks for this address, so the invitation must have been stored.
  ASSERT_EQ(invited.code, 0) << invited.err;
  EXPECT_EQ(invited.sent[0].target, "/v1/resources/" + tunnel_ + "/invitations");
  Ran listed = zarn({"access", "list_invitations", tunnel_, "-o", "json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("friend@example.com"));
  EXPECT_EQ(zarn({"access", "list_grants", tunnel_}).code, 0);

  // A stale version is the service's conflict.
  Ran stale = zarn({"access", "resend", tunnel_, kDecision, "--version", "1"});
  // Any failure code will do here; the checks after it establish that the request went out once
  // and to the resend route.
  EXPECT_NE(stale.code, 0);
  ASSERT_EQ(stale.sent.size(), 1u);
  EXPECT_EQ(stale.sent[0].target, "/v1/resources/" + tunnel_ + "/invitations/" + kDecision + "/resend");

  // The credit price of a private resource: read, then changed.
  Ran priced = zarn({"access", "configure", crid_, "--credit-price", "2", "-o", "json"});
  ASSERT_EQ(priced.code, 0) << priced.err;
  // Without --version the price path first reads the resource and then changes it, so the PATCH is
  // the second request.
  ASSERT_EQ(priced.sent.size(), 2u);
  EXPECT_EQ(priced.sent[1].method, "PATCH");
  EXPECT_THAT(priced.sent[1].body, HasSubstr(R"("credits":2)"));
}

// Checks the exact wire form of each decision: a POST carries expected_version in a JSON body, a
// DELETE carries it in the query with an empty body.
TEST_F(AccessPolicyTest, DecisionsNameTheirVersionOnTheirRoutes) {
  Ran invited = zarn({"access", "invite", tunnel_, "--email", "friend@example.com", "-q"});
  ASSERT_EQ(invited.code, 0) << invited.err;
  // Quiet output is just the invitation id and a line end, so trimming gives a value to use in the
  // next commands.
  const std::string invitation(base::TrimSpace(invited.out));
  ASSERT_EQ(invitation.size(), 64u) << invited.out;
  // Two pending grants are needed because approve and deny each have to start from an undecided
  // one at version 1.
  std::optional<std::string> granted = standin::AddPendingConsumerGrant(srv_->backend().store, tunnel_, "a@example.com");
  std::optional<std::string> refused = standin::AddPendingConsumerGrant(srv_->backend().store, tunnel_, "b@example.com");
  ASSERT_TRUE(granted && refused);
  const std::string base = "/v1/resources/" + tunnel_;
  struct Case {
    std::vector<std::string> args;
    std::string method, target, body;
  };
  // Order matters, as each accepted change raises the version by one: resend takes the invitation
  // from 1 to 2 before it is revoked at 2, and approve does the same for the grant.
  const Case cases[] = {
      {{"resend", invitation, "--version", "1"}, "POST", base + "/invitations/" + invitation + "/resend",
       R"({"expected_version":1})"},
      {{"revoke_invitation", invitation, "--version", "2"}, "DELETE",
       base + "/invitations/" + invitation + "?expected_version=2", ""},
      {{"approve", *granted, "--version", "1"}, "POST", base + "/consumer-grants/" + *granted + "/approve",
       R"({"expected_version":1})"},
      {{"revoke_grant", *granted, "--version", "2"}, "DELETE",
       base + "/consumer-grants/" + *granted + "?expected_version=2", ""},
      {{"deny", *refused, "--version", "1"}, "POST", base + "/consumer-grants/" + *refused + "/deny",
       R"({"expected_version":1})"},
  };
  for (const Case& c : cases) {
    // The table holds the action first and the decision id next; the CRID belongs between them on
    // the command line.
    std::vector<std::string> args = {"access", c.args[0], tunnel_};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    Ran r = zarn(args);
    EXPECT_EQ(r.code, 0) << c.args[0] << "\n" << r.err;
    ASSERT_EQ(r.sent.size(), 1u) << c.args[0];
    EXPECT_EQ(r.sent[0].method, c.method) << c.args[0];
    EXPECT_EQ(r.sent[0].target, c.target) << c.args[0];
    EXPECT_EQ(r.sent[0].body, c.body) << c.args[0];
  }
  // A decision made against an outdated listing is the service's conflict.
  Ran stale = zarn({"access", "deny", tunnel_, *refused, "--version", "1"});
  EXPECT_EQ(stale.code, exitcode::kConflict) << stale.err;
}

// The stored policy requires a passkey. Each row shows either that the requirement is carried into
// the new request or which condition leaves the request as it was, and counts the reads.
TEST_F(AccessPolicyTest, AnExistingEmailPolicyKeepsItsPasskeyRequirement) {
  standin::ManagedSpec spec;
  spec.is_private = true;
  // The version inside the policy and the separate version field are both 2, so the resource is
  // consistent when read back.
  spec.consumer_access = R"({"mode":"review","version":2,"require_passkey":true})";
  spec.consumer_access_version = 2;
  auto r = standin::AddManagedResource(srv_->backend(), spec);
  ASSERT_TRUE(r.has_value());
  std::shared_ptr<ServiceClient> client = accountClient();
  struct Case {
    const char* name;
    std::string mode;
    int64_t version;
    bool given, rule;
    bool want;
    size_t reads;
  };
  // Only the first row reads the resource and ends up true. In the row with the flag given the
  // request holds false, as after --require-passkey=false, and must keep it.
  const Case cases[] = {
      {"kept", "review", 2, false, false, true, 1},
      {"flag given", "review", 2, true, false, false, 0},
      {"first policy", "review", 0, false, false, false, 0},
      {"not an email mode", "keys", 2, false, false, false, 0},
      {"from a rule", "review", 2, false, true, false, 0},
  };
  for (const Case& c : cases) {
    // Resets the baseline for each row, so the count at the end covers just this call.
    markSeen();
    consumerActionRequest req;
    req.action = "configure";
    req.mode = c.mode;
    req.version = c.version;
    // An empty policy is enough, since only its presence is tested.
    if (c.rule) req.rulePolicy = sdk::zarn::ConsumerAccessPolicy{};
    ASSERT_FALSE(preserveConsumerPasskeyRequirement(base::Background(), *client, r->crid, req, c.given)) << c.name;
    EXPECT_EQ(req.requirePasskey, c.want) << c.name;
    EXPECT_EQ(seen().size(), c.reads) << c.name;
  }
}

TEST_F(AccessPolicyTest, TheAdminRouteMakesAManagedResource) {
  auto post = [&](const std::string& admin, const std::string& body) -> std::pair<int, std::string> {
    auto req = base::http::NewRequest({}, "POST", srv_->BaseURL() + "/_standin/managed", body);
    // A fatal assertion cannot be used in a lambda that returns a value, so this one only records
    // the failure.
    EXPECT_TRUE(req.has_value());
    req->Header.Set("X-Standin-Admin", admin);
    auto resp = (*doer_)->Do(*req);
    // A transport failure becomes status 0, which matches none of the expected codes and so fails
    // the check at the caller.
    if (!resp) return {0, ""};
    std::string text = resp->Body ? base::net::ReadAll(*resp->Body).value_or("") : "";
    return {resp->StatusCode, text};
  };
  EXPECT_EQ(post("wrong", "{}").first, 403);
  // An unknown field must be refused, so that a misspelt setting does not quietly yield a default
  // resource.
  EXPECT_EQ(post(srv_->AdminToken(), R"({"colour":"red"})").first, 400);
  auto [status, body] = post(srv_->AdminToken(), R"({"target_url":"https://made.example.test/","private":true,)"
                                                 R"("access_requests":true})");
  ASSERT_EQ(status, 201) << body;
  auto doc = base::json::Parse(std::string_view(body));
  ASSERT_TRUE(doc.has_value()) << body;
  // Each level is looked up with a null check, so an unexpected answer fails the assertion below
  // and does not crash the test.
  const base::json::Value* crid = doc->Find("data") ? doc->Find("data")->Find("crid") : nullptr;
  ASSERT_NE(crid, nullptr) << body;
  auto resource = accountClient()->Resource(base::Background(), crid->Text());
  ASSERT_TRUE(resource.has_value()) << resource.error().Message();
  // The flags are optional values; comparing with a set true also fails when the service leaves
  // them out.
  EXPECT_EQ(resource->Private, std::optional<bool>(true));
  EXPECT_EQ(resource->AccessRequests, std::optional<bool>(true));
}

// A value of --remove may be a public key or a device id. Whatever does not have the exact form of
// an id is treated as a key and must then pass as one.
TEST_F(AccessPolicyTest, RemovalsSplitIntoKeysAndDeviceIDs) {
  struct Case {
    const char* name;
    std::vector<std::string> values;
    size_t keys, ids;
    std::string err;
  };
  std::vector<std::string> ids256, ids257;
  for (int i = 0; i < 257; ++i) {
    // The third group spells the index in base 26, which makes each id distinct: 27 gives abbq and
    // 256 gives ajwq.
    std::string id = base::Sprintf("abcd-efgh-%c%c%c%c-mnop", 'a' + i / 26 / 26 % 26, 'a' + i / 26 % 26, 'a' + i % 26, 'q');
    if (i < 256) ids256.push_back(id);
    ids257.push_back(id);
  }
  // Duplicates are found after normalising, so two spellings of one id collide. The limit of 256
  // is inclusive, as the last two rows show.
  const Case cases[] = {
      {"id normalised", {" ABCD-EFGH-2345-MNOP "}, 0, 1, ""},
      {"keys and ids", {key(1), std::string(kDevice)}, 1, 1, ""},
      {"an id with a 0 is a key", {"abcd-efgh-2340-mnop"}, 0, 0,
       "--remove takes public keys and device ids of the form xxxx-xxxx-xxxx-xxxx, each given once"},
      {"an id with a 9 is a key", {"abcd-efgh-2349-mnop"}, 0, 0,
       "--remove takes public keys and device ids of the form xxxx-xxxx-xxxx-xxxx, each given once"},
      {"one id in two spellings", {std::string(kDevice), "ABCD-efgh-2345-mnop"}, 0, 0,
       "--remove was given the same value twice; give each public key and each device id once"},
      {"a key twice", {key(1), key(1)}, 0, 0,
       "--remove was given the same value twice; give each public key and each device id once"},
      {"256 ids", ids256, 0, 256, ""},
      {"257 ids", ids257, 0, 0, "--remove accepts at most 256 device ids"},
  };
  for (const Case& c : cases) {
    base::Result<grantRemovals> got = splitRemovals(c.values);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->keys.size(), c.keys) << c.name;
      EXPECT_EQ(got->deviceIDs.size(), c.ids) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      // The error must also carry the usage exit code, not only the right text.
      EXPECT_EQ(exitcode::FromError(got.error()), exitcode::kUsage);
    }
  }
  // The result holds the id itself, not merely a count, in its normal form.
  EXPECT_EQ(splitRemovals({std::string(kDevice)})->deviceIDs[0], kDevice);

  std::vector<std::string> keys257;
  for (int i = 0; i < 257; ++i) keys257.push_back(base::EncodeBase64(std::vector<uint8_t>(32, static_cast<uint8_t>(i)) ));
  // The byte cast turns index 256 into 0, which would repeat the first key. A different key takes
  // its place, so the count is what gets refused and not a duplicate.
  keys257[256] = base::EncodeBase64(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                         19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
  EXPECT_EQ(validateDeviceKeys("--add", keys257).Message(), "--add accepts at most 256 keys");
  EXPECT_EQ(splitRemovals(keys257).error().Message(), "--remove accepts at most 256 keys");
  // This is well-formed base64 but decodes to three bytes, far short of the 32 of an X25519 key.
  EXPECT_EQ(validateDeviceKeys("--add", {"AAAA"}).Message(), "--add requires unique canonical base64 X25519 public keys");
  // An empty list is valid, since a command may come without the flag.
  EXPECT_FALSE(validateDeviceKeys("--add", {}));
}

// The messages are compared in full, and each row must stop before a request is sent.
TEST_F(AccessPolicyTest, GrantsRefuseConflictingFlagsBeforeTheClient) {
  struct Case {
    const char* line;
    const char* err;
  };
  const Case cases[] = {
      {"grants {crid} --clear --remove {device}", "--clear cannot be combined with --add or --remove"},
      {"grants {crid} --add {key1} --remove {key1}", "the same public key cannot be given to both --add and --remove"},
      {"grants {crid} --add not-a-key", "--add requires unique canonical base64 X25519 public keys"},
      {"grants {crid} --allow-device-key {key1}",
       "--allow-device-key no longer replaces the list: use --add <public-key> to allow a device, --remove "
       "<public-key> to take one off the list, or --clear to take every device off it"},
  };
  for (const Case& c : cases) {
    Ran r = zarn(words(c.line));
    EXPECT_EQ(r.code, 2) << c.line;
    EXPECT_EQ(r.err, "Error: " + std::string(c.err) + "\n") << c.line;
    EXPECT_TRUE(r.sent.empty()) << c.line;
  }
  // This command is shown to the user for repeating a key change, so every key needs its own flag,
  // with additions ahead of removals.
  EXPECT_EQ(keyChangeCommand("C", {"a", "b"}, {"c"}), "zarn grants C --add a --add b --remove c");
}

// People and keys are changed by separate requests, so a command can succeed in part. Its output
// must then say who was removed and how to finish the rest.
TEST_F(AccessPolicyTest, GrantsRemovePeopleBeforeKeysAndReportPartialFailures) {
  waiting("123451", "aaaa-bbbb-cccc-dddd");
  waiting("123452", "eeee-ffff-gggg-hhhh");
  ASSERT_EQ(zarn({"approve", crid_, "123451"}).code, 0);
  ASSERT_EQ(zarn({"approve", crid_, "123452"}).code, 0);

  Ran listed = zarn({"grants", crid_});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("aaaa-bbbb-cccc-dddd"));

  // Someone not on the list removes nobody.
  Ran nobody = zarn({"grants", crid_, "--remove", "zzzz-zzzz-zzzz-zzzz", "--remove", "aaaa-bbbb-cccc-dddd"});
  EXPECT_NE(nobody.code, 0);
  // One unknown id spoils the whole command: the known person named beside it must not be removed
  // either.
  for (const standin::SeenRequest& s : nobody.sent) EXPECT_NE(s.method, "DELETE");

  // Both people are removed, then the key change fails.
  srv_->Faults().Add(fault("PATCH", "/v1/resources/" + crid_, 500, 3));
  Ran partial = zarn({"grants", crid_, "--remove", "aaaa-bbbb-cccc-dddd", "--remove", "EEEE-FFFF-GGGG-HHHH", "--add",
                      key(7), "-o", "json"});
  EXPECT_NE(partial.code, 0);
  EXPECT_THAT(partial.out, HasSubstr(R"("removed": [)"));
  EXPECT_THAT(partial.out, HasSubstr("eeee-ffff-gggg-hhhh"));
  // The suggested command holds the key change alone. Repeating the removals would fail, since
  // those people are no longer on the list.
  EXPECT_THAT(partial.out, HasSubstr(R"("public_keys_command": "zarn grants )" + crid_ + " --add " + key(7) + "\""));
  EXPECT_THAT(partial.err, HasSubstr("aaaa-bbbb-cccc-dddd"));
  // Clears what is left of the fault so that the commands below meet a normal service.
  srv_->Faults().Clear();

  Ran after = zarn({"grants", crid_, "-o", "json"});
  // The removal stands although the key change after it failed; nothing is rolled back.
  EXPECT_THAT(after.out, Not(HasSubstr("aaaa-bbbb-cccc-dddd")));

  standin::ManagedSpec open;
  open.is_private = false;
  auto pub = standin::AddManagedResource(srv_->backend(), open);
  ASSERT_TRUE(pub.has_value());
  Ran note = zarn({"grants", pub->crid});
  ASSERT_EQ(note.code, 0) << note.err;
  // The note goes to the error stream and the exit code stays 0, so the listing on standard output
  // remains usable by scripts.
  EXPECT_THAT(note.err, HasSubstr("This resource is public, so device grants have no effect on it."));
}

}  // namespace
}  // namespace cli::cmd
