// Saved rules against the stand-in: the sync with the account's library and what the user is told
// when it cannot run, the payment account a paid rule needs, and the link limits remembered per
// CRID by publishing and used by share.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/cli/api/client.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/strings.h"
#include "standin/managed_resources.h"
#include "standin/server.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;

// Tests compare the whole error stream with these sentences, final newline included, so a second
// warning or a changed word fails them.
constexpr std::string_view kLocalOnly =
    "Warning: Access rules are saved on this device only. Run zarn account setup to sync them with an account.\n";
constexpr std::string_view kUnreachable =
    "Warning: Could not reach your account. Access rules stay on this device; run zarn rules sync later.\n";

// A service error body in which only the code varies. The code goes in unescaped, so it must not
// contain quotes or backslashes.
std::string problem(std::string_view code) {
  return base::Sprintf(R"({"error":{"code":"%s","title":"Refused","detail":"refused"}})", code);
}

class RulesStandinTest : public api::testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    dir_ = std::make_unique<testsupport::TempDir>("zarn-rules-standin");
  }

  // Only names the directory. It lies one level below the temporary directory, so a test can
  // remove it or start without it.
  std::string stateDir() const { return dir_->path() + "/state"; }

  // A harness on the stand-in with the test's state directory; key is ZARN_API_KEY ("" unset).
  std::unique_ptr<Harness> harness(const std::string& key, const std::string& endpoint = "") {
    auto h = std::make_unique<Harness>();
    h->env.Set("ZARN_CONNECTOR_STATE_DIR", stateDir());
    h->env.Set("ZARN_ENDPOINT", endpoint.empty() ? srv_->BaseURL() : endpoint);
    // An empty key leaves the variable unset, while a key of blanks is really set; the sync test
    // relies on that difference.
    if (!key.empty()) h->env.Set("ZARN_API_KEY", key);
    // The lambda captures nothing because it runs later, when options are built; it can use doer_
    // only while that is a static member. verifyLink is replaced by one that returns an empty
    // error, which means success.
    h->extra.push_back([](globalOpts& o) {
      o.httpClient = *doer_;
      o.verifyLink = [](const base::Context&, const std::string&, const std::string&) { return base::Error(); };
    });
    return h;
  }

  struct Ran {
    int code;
    std::string out, err;
    std::vector<standin::SeenRequest> sent;
  };
  // Runs one command line from start to finish. Marking the request log first limits sent to the
  // requests of this run, so a test can tell that a command sent nothing.
  Ran zarn(std::vector<std::string> args, const std::string& key = "", const std::string& endpoint = "") {
    markSeen();
    std::unique_ptr<Harness> h = harness(key, endpoint);
    Ran r;
    r.code = h->exec(std::move(args));
    r.out = h->out.str();
    r.err = h->err.str();
    r.sent = seen();
    return r;
  }
  std::string key() const { return srv_->APIKey(); }

  // A rule saved on this device, then synced so that the journal belongs to the account.
  void savedAndSynced(const std::string& name) {
    // Created without a key and only then synced with one. A failed ASSERT here leaves just this
    // helper, and the calling test goes on.
    ASSERT_EQ(zarn({"rules", "create", name, "--mode", "review"}).code, 0);
    Ran synced = zarn({"rules", "sync", "-o", "json"}, key());
    ASSERT_EQ(synced.code, 0) << synced.err;
    ASSERT_THAT(synced.out, HasSubstr(R"("sync": "synced")"));
  }

  // What the reconciliation after a link printed.
  std::string reconciled(bool quiet = false) {
    // No key is set, so the account is reached through the client passed in below. quiet is set
    // after build() has made the options and before the settings are resolved.
    std::unique_ptr<Harness> h = harness("");
    h->build();
    h->opts->quiet = quiet;
    EXPECT_FALSE(h->opts->resolveSettings());
    reconcileRulesAfterLink(*h->opts, base::Background(), accountClient());
    return h->err.str();
  }

  std::unique_ptr<testsupport::TempDir> dir_;
};

// Failures the sync knows how to explain must not fail the command: each exits 0, and the notice
// or the sync field tells what happened.
TEST_F(RulesStandinTest, SyncOutcomesExitZeroWithANotice) {
  // A device that never enrolled, without a key: nothing is sent.
  Ran local = zarn({"rules", "sync"});
  EXPECT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(local.err, kLocalOnly);
  EXPECT_THAT(local.out, HasSubstr("Sync: local"));
  EXPECT_TRUE(local.sent.empty());
  Ran localJSON = zarn({"rules", "sync", "-o", "json"}, "   ");  // a blank key counts as none
  EXPECT_EQ(localJSON.code, 0);
  // With JSON output the error stream stays empty; the outcome is carried by the sync field
  // instead of a warning.
  EXPECT_EQ(localJSON.err, "");
  EXPECT_THAT(localJSON.out, HasSubstr(R"("sync": "local")"));
  EXPECT_TRUE(localJSON.sent.empty());

  // No service at the endpoint.
  Ran down = zarn({"rules", "sync"}, key(), "https://127.0.0.1:1");
  EXPECT_EQ(down.code, 0) << down.err;
  // A key is given, so the notice speaks of an unreachable account instead of rules kept on this
  // device only. The list still says local, because nothing has been synced yet; after a first
  // sync the same failure shows as offline.
  EXPECT_EQ(down.err, kUnreachable);
  EXPECT_THAT(down.out, HasSubstr("Sync: local"));

  // The first sync ties the journal to the account, which the offline case needs. The second rule
  // is then created without a key, so the device holds a change to upload and the refused PUT case
  // has a PUT to refuse.
  savedAndSynced("Reviewers");
  ASSERT_EQ(zarn({"rules", "create", "Second", "--mode", "keys"}).code, 0);

  struct Case {
    const char* name;
    std::vector<standin::Fault> faults;
    std::vector<std::string> flags;
    std::string err;
    std::string sync;  // in the JSON list, "" when not checked
  };
  const std::string path = "/v1/me/access-rules";
  standin::Fault unavailable = fault("GET", path, 503);
  standin::Fault signedOut = fault("GET", path, 401);
  signedOut.body = problem("unauthorized");
  // The conflict is served three times. The sync has to give up after the third refusal, since a
  // fourth attempt would meet no fault and succeed.
  standin::Fault changing = fault("PUT", path, 409, 3);
  changing.body = problem("access_rules_version_conflict");
  standin::Fault notLinked = fault("GET", path, 403);
  notLinked.body = problem("not_linked");
  const Case cases[] = {
      {"503", {unavailable}, {}, std::string(kUnreachable), ""},
      {"503 as JSON", {unavailable}, {"-o", "json"}, "", "offline"},
      {"401", {signedOut}, {}, "Warning: Access rules stay on this device until you sign in again with zarn login.\n", ""},
      {"three refused replaces", {changing}, {}, "Warning: Your account's access rules kept changing. Run zarn rules sync again.\n",
       ""},
      {"not linked", {notLinked}, {}, "Warning: Access rules stay on this device: it is not linked to an active account.\n",
       ""},
      {"quiet", {unavailable}, {"-q"}, "", ""},
      {"synced", {}, {"-o", "json"}, "", "synced"},
  };
  for (const Case& c : cases) {
    // Faults a case did not use up would otherwise be served to the next one, and the last case
    // needs a service that answers normally.
    srv_->Faults().Clear();
    for (const standin::Fault& f : c.faults) srv_->Faults().Add(f);
    std::vector<std::string> args = {"rules", "sync"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = zarn(args, key());
    EXPECT_EQ(r.code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (!c.sync.empty()) EXPECT_THAT(r.out, HasSubstr("\"sync\": \"" + c.sync + "\"")) << c.name;
    // Wrapped in a string_view because name is a char pointer, and a plain == would compare
    // addresses. Quiet drops the warning but still prints the rules, one identifier per line.
    if (std::string_view(c.name) == "quiet") {
      EXPECT_THAT(r.out, HasSubstr("once\nbuiltin.invite_only\nbuiltin.review\n")) << r.out;
    }
  }
}

// The counterpart of the notices above: a failure without a notice of its own ends the command
// with an error and a nonzero exit code.
TEST_F(RulesStandinTest, UnhandledSyncFailuresAreErrors) {
  // A journal of another deployment cannot be synced with this one.
  ASSERT_EQ(zarn({"rules", "create", "Elsewhere", "--mode", "keys"}, "", "https://api.example.test").code, 0);
  Ran r = zarn({"rules", "sync"}, key());
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "Error: These access rules belong to another account or deployment. Use that profile.\n");
}

// The faults are counted to fit the calls: two 403 answers for the first two reconciliations, two
// 401 answers for the next two, and none left for the fifth, which syncs.
TEST_F(RulesStandinTest, ReconcileAfterLinkWarnsAtMostOnce) {
  // A fresh device with no rules says nothing, even when the account cannot take them.
  standin::Fault notLinked = fault("GET", "/v1/me/access-rules", 403, 2);
  notLinked.body = problem("not_linked");
  srv_->Faults().Add(notLinked);
  EXPECT_EQ(reconciled(), "");
  ASSERT_EQ(zarn({"rules", "create", "Mine", "--mode", "keys"}).code, 0);
  EXPECT_EQ(reconciled(), "Warning: Access rules stay on this device: it is not linked to an active account.\n");

  // The same 401 reads differently here than in rules sync. The user has only just signed in, so
  // the warning does not ask for another login.
  standin::Fault signedOut = fault("GET", "/v1/me/access-rules", 401, 2);
  signedOut.body = problem("unauthorized");
  srv_->Faults().Add(signedOut);
  EXPECT_EQ(reconciled(),
            "Warning: Signed in, but this account could not sync access rules yet. They stay on this device; run zarn "
            "rules sync later.\n");
  EXPECT_EQ(reconciled(true), "");

  // Success is silent too, so the list that follows is what proves the sync took place; it runs
  // without a key and reads the state left on the device.
  EXPECT_EQ(reconciled(), "");
  Ran list = zarn({"rules", "list"});
  EXPECT_THAT(list.out, HasSubstr("Sync: synced"));
}

TEST_F(RulesStandinTest, PaidRulesNeedAReachableConnectedAccount) {
  std::shared_ptr<ServiceClient> client = accountClient();
  // A paid policy with an empty account ID, a price and 60 seconds of access. The empty ID is what
  // makes completeRulePayment ask the service.
  auto paid = [] {
    sdk::zarn::ConsumerAccessPolicy p;
    p.Mode = "contract";
    p.Version = 1;
    p.ContractID = "buyers";
    p.Payment = sdk::zarn::CRIDPaymentPolicy{"", "price_123", 60};
    return std::optional<sdk::zarn::ConsumerAccessPolicy>(p);
  };
  // Nothing to do without a payment, or with an account already named.
  std::optional<sdk::zarn::ConsumerAccessPolicy> unpaid = sdk::zarn::ConsumerAccessPolicy{};
  EXPECT_FALSE(completeRulePayment(base::Background(), *client, unpaid));
  EXPECT_TRUE(seen().empty());

  std::optional<sdk::zarn::ConsumerAccessPolicy> policy = paid();
  base::Error none = completeRulePayment(base::Background(), *client, policy);
  EXPECT_EQ(exitcode::FromError(none), exitcode::kInvalidInput);
  EXPECT_EQ(none.Message(),
            "This rule takes payments, but no Stripe account is connected. Run zarn payments connect, then try again.");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].target, "/v1/payments/account");

  srv_->Faults().Add(fault("GET", "/v1/payments/account", 503, 3));  // every attempt
  base::Error down = completeRulePayment(base::Background(), *client, policy);
  EXPECT_EQ(exitcode::FromError(down), exitcode::kUnavailable);
  EXPECT_EQ(down.Message(),
            "This rule takes payments, but your payments account could not be checked right now. Nothing was "
            "published or changed; try again later.");
  // Both failed attempts leave the account empty, so the same policy can be completed by the next
  // call.
  EXPECT_FALSE(policy->Payment->AccountID.size());

  standin::Fault connected = fault("GET", "/v1/payments/account", 200);
  connected.body = R"({"data":{"account_id":"acct_seller1","ombrix_fee_percent":3}})";
  srv_->Faults().Add(connected);
  ASSERT_FALSE(completeRulePayment(base::Background(), *client, policy));
  // Only the account is filled in; the price and the 60 seconds stay as the rule set them.
  EXPECT_EQ(*policy->Payment, (sdk::zarn::CRIDPaymentPolicy{"acct_seller1", "price_123", 60}));
}

class LinkLimitsTest : public RulesStandinTest {
 protected:
  void SetUp() override {
    RulesStandinTest::SetUp();
    auto r = standin::AddManagedResource(srv_->backend(), {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    crid_ = r->crid;
    h_ = harness("");
    h_->build();
    ASSERT_FALSE(h_->opts->resolveSettings());
  }

  globalOpts& opts() { return *h_->opts; }
  // Opens a new store on each call, so the answer comes from the state directory and not from
  // something the code under test still holds. A failed read is reported and then looks like no
  // limits.
  std::optional<accessrules::LinkLimits> saved() {
    auto got = local::state::ShareRuleStore(stateDir(), base::RealClock()).Get(base::Background(), crid_);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::nullopt;
  }
  void save(std::string_view expiresIn) {
    std::filesystem::create_directories(stateDir());
    std::filesystem::permissions(stateDir(), std::filesystem::perms::owner_all);
    accessrules::LinkLimits l;
    l.ExpiresIn = std::string(expiresIn);
    ASSERT_FALSE(local::state::ShareRuleStore(stateDir(), base::RealClock()).Set(base::Background(), crid_, l));
  }
  // The fixed ID has the form of a version-4 UUID, like those newRuleID makes.
  static accessrules::Definition publicRule(std::string_view expiresIn) {
    accessrules::Definition rule;
    rule.ID = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    rule.Name = "Short links";
    rule.Mode = "public";
    rule.LinkLimits = accessrules::LinkLimits{.ExpiresIn = std::string(expiresIn)};
    return rule;
  }
  // An empty existing means it is not known whether the resource was there before; ruleLinkLimits
  // then decides by whether limits are saved.
  api::Published published(std::optional<bool> existing, std::optional<bool> isPrivate = false) {
    api::Published p;
    p.CRID = crid_;
    p.FoundExisting = existing;
    p.Private = isPrivate;
    return p;
  }
  // A refusal to make a link for crid_. The status is 410 whatever the code, so tests can show
  // that the code decides whether limits are forgotten.
  standin::Fault gone(std::string_view code) {
    standin::Fault f = fault("POST", "/v1/resources/" + crid_ + "/zarns", 410);
    f.body = problem(code);
    f.headers = {{"Content-Type", "application/problem+json"}};
    return f;
  }

  std::string crid_;
  std::unique_ptr<Harness> h_;
};

TEST_F(LinkLimitsTest, RuleLinkLimitsSaveForNewResourcesAndKeepSavedOnes) {
  const accessrules::Definition rule = publicRule("7d");
  struct Case {
    const char* name;
    std::optional<bool> existing, isPrivate;
    std::string before;  // saved expiry before ("" none)
    const accessrules::Definition* rule;
    // Checked twice: against the returned limits and against the store afterwards, which must
    // agree in each case.
    std::string want;  // effective expiry ("" none)
    bool differ;
  };
  const Case cases[] = {
      {"new resource saves the rule's", false, false, "", &rule, "7d", false},
      {"unknown age and nothing saved counts as new", std::nullopt, std::nullopt, "", &rule, "7d", false},
      {"existing public without limits saves", true, false, "", &rule, "7d", false},
      {"existing private keeps none", true, true, "", &rule, "", true},
      {"saved limits win", true, false, "1h", &rule, "1h", true},
      {"unknown age with saved limits counts as existing", std::nullopt, false, "1h", &rule, "1h", true},
      {"no rule on an existing resource uses the saved", true, false, "1h", nullptr, "1h", false},
      {"no rule on a new resource", false, false, "", nullptr, "", false},
  };
  for (const Case& c : cases) {
    // Without this, the 7d saved by the first case would count as saved limits in the second.
    std::filesystem::remove_all(stateDir());
    if (!c.before.empty()) save(c.before);
    api::Published p = published(c.existing, c.isPrivate);
    base::Result<optionalLimits> got = ruleLinkLimits(opts(), base::Background(), c.rule, p);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got ? (*got)->ExpiresIn : "", c.want) << c.name;
    std::optional<accessrules::LinkLimits> after = saved();
    EXPECT_EQ(after ? after->ExpiresIn : "", c.want) << c.name;
    // Set when a rule is given and its limits are not the ones in effect. With 1h saved and a 7d
    // rule, links get 1h, the store keeps 1h and the flag is true.
    EXPECT_EQ(p.OtherSettings, c.differ) << c.name;
  }
  EXPECT_EQ(h_->err.str(), "");
}

TEST_F(LinkLimitsTest, AnUnreadableLimitFileFailsWithARuleAndWarnsWithout) {
  std::filesystem::create_directories(stateDir());
  std::filesystem::permissions(stateDir(), std::filesystem::perms::owner_all);
  std::ofstream(stateDir() + "/share_rules.json") << "[broken";
  const accessrules::Definition rule = publicRule("7d");
  const std::string message = "Could not read the link limits saved for your shares from " + stateDir() +
                              "/share_rules.json, so no link was made. Move that file aside to share with default "
                              "link settings.";
  api::Published p = published(true);
  base::Result<optionalLimits> withRule = ruleLinkLimits(opts(), base::Background(), &rule, p);
  ASSERT_FALSE(withRule.has_value());
  EXPECT_EQ(withRule.error().Message(), message);
  EXPECT_EQ(exitcode::FromError(withRule.error()), exitcode::kConfig);

  // Without a rule the same broken file does not stop the command: the result is empty limits, and
  // the message becomes a warning.
  base::Result<optionalLimits> without = ruleLinkLimits(opts(), base::Background(), nullptr, p);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->has_value());
  // Comparing the whole stream also shows that the call with a rule printed nothing and only
  // returned its error.
  EXPECT_EQ(h_->err.str(), "Warning: Published " + crid_ + ", but its saved link limits could not be read, so no "
                           "link was made: " + message + "\n");
}

TEST_F(LinkLimitsTest, MintRuleLinkWarnsAndForgetsDeletedResources) {
  const accessrules::Definition rule = publicRule("1h");
  const accessrules::LinkLimits limits{.ExpiresIn = "1h"};
  std::shared_ptr<ServiceClient> client = accountClient();
  const std::string warning =
      "Warning: The link with the rule's limits was not made for " + crid_ + ". Run the same publish again.\n";

  // The successful case comes first, before faults are queued, and puts the new link into the
  // published record.
  api::Published ok = published(false);
  ASSERT_FALSE(mintRuleLink(opts(), base::Background(), *client, &rule, ok, limits));
  ASSERT_NE(ok.LimitedLink, nullptr);
  EXPECT_EQ(ok.LimitedLink->CRID, crid_);

  // Another 410 keeps the remembered limits; a failure without a rule is only a warning.
  save("1h");
  srv_->Faults().Add(gone("gone"));
  api::Published noRule = published(true);
  EXPECT_FALSE(mintRuleLink(opts(), base::Background(), *client, nullptr, noRule, limits));
  EXPECT_EQ(h_->err.str(), warning);
  EXPECT_TRUE(saved().has_value());

  // With a rule the failure stands, and JSON output carries its record.
  h_->err.str("");
  opts().resolvedFormat = output::kFormatJSON;
  srv_->Faults().Add(gone("resource_tombstoned"));
  api::Published withRule = published(true);
  base::Error err = mintRuleLink(opts(), base::Background(), *client, &rule, withRule, limits);
  EXPECT_EQ(exitcode::FromError(err), exitcode::kNotFound);
  EXPECT_EQ(h_->err.str(), warning);
  EXPECT_THAT(h_->out.str(), HasSubstr(R"("error": "link_creation_failed")"));
  // The limits saved before the first 410 outlived it, so it is the resource_tombstoned code that
  // removed them here.
  EXPECT_FALSE(saved().has_value()) << "the deleted resource's limits were kept";
}

TEST_F(LinkLimitsTest, WithoutAStateDirectoryNothingIsRememberedOrForgotten) {
  // Built directly, because harness() would set a state directory.
  Harness h;  // no ZARN_CONNECTOR_STATE_DIR, XDG_STATE_HOME or HOME
  h.build();
  base::Result<optionalLimits> none = savedLinkLimits(*h.opts, base::Background(), crid_);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_FALSE(none->has_value());
  api::Error tombstoned;
  tombstoned.StatusCode = 410;
  tombstoned.Code = "resource_tombstoned";
  // This error would normally cause the limits to be forgotten. With no directory to look in, the
  // call must return without a warning.
  forgetTombstonedLinkLimits(*h.opts, base::Background(), crid_, base::MakeError<api::Error>(tombstoned));
  EXPECT_EQ(h.err.str(), "");
}

TEST_F(LinkLimitsTest, ShareMintsWithTheSavedLimits) {
  save("2h");
  std::unique_ptr<Harness> h = harness("");
  h->extra.push_back([](globalOpts& o) {
    // Hands the command a ready account client, as no key is set here. Like the hook in harness(),
    // it captures nothing and relies on a static member.
    o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
      return std::shared_ptr<ServiceClient>(accountClient());
    };
  });
  // The command is not run through zarn(), so the request log has to be marked by hand.
  markSeen();
  ASSERT_EQ(h->exec({"share", crid_, "--yes"}), 0) << h->err.str();
  std::vector<standin::SeenRequest> sent = seen();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/resources/" + crid_ + "/zarns");
  // The expiry comes from the saved 2h; the other two fields were never set in save() and go out
  // as false and 0.
  EXPECT_EQ(sent[0].body, R"({"expires_in":"2h","one_time_use":false,"max_sessions":0})");
}

}  // namespace
}  // namespace cli::cmd
