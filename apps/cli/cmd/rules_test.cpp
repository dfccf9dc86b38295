// The rules commands on a temporary state directory: how a rule is built from flags and standard
// input, what is refused before anything is written, the texts of store failures, and the choice
// of one rule by --rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/cli/cmd/harness_testing.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/json.h"
#include "base/strings.h"
#include "re2/re2.h"
#include "testsupport/temp_dir.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;

// Shared by the save and selection tests. It has the version 4 form, since definitions with an ID
// such as not-a-uuid are refused.
constexpr std::string_view kRuleID = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// What one invocation left behind: exit code, standard output and standard error.
struct Ran {
  int code = 0;
  std::string out, err;
};

// GoogleTest builds a new fixture for each test, so tests never see each other's rules, while the
// invocations inside one test share a state directory and build on each other.
class RulesTest : public ::testing::Test {
 protected:
  // One invocation on the test's state directory with stdin as standard input.
  Ran zarn(std::vector<std::string> args, std::string stdin = "") {
    // A new harness for each call means nothing carries over in memory. Whatever a later command
    // sees of an earlier one came from the state directory, as with separate processes.
    Harness h;
    h.env.Set("ZARN_CONNECTOR_STATE_DIR", stateDir());
    h.in.str(std::move(stdin));
    Ran r;
    r.code = h.exec(std::move(args));
    r.out = h.out.str();
    r.err = h.err.str();
    return r;
  }
  // A subdirectory that the fixture does not create, so a test can tell from its absence that a
  // command never touched the store.
  std::string stateDir() const { return tmp_.path() + "/state"; }
  bool journalExists() const { return std::filesystem::exists(stateDir() + "/access_rules.json"); }
  // The saved rules as rules list -o json prints them.
  base::json::Value listed() {
    Ran r = zarn({"rules", "list", "-o", "json"});
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_EQ(r.code, 0) << r.err;
    base::Result<base::json::Value> v = base::json::Parse(std::string_view(r.out));
    EXPECT_TRUE(v.has_value()) << r.out;
    return v ? *v : base::json::Value();
  }
  // A journal written as another version of zarn (or a sync) could leave it.
  void writeJournal(const std::vector<std::string>& itemsJSON) {
    local::state::accessRuleJournal j;
    j.Endpoint = std::string(productionEndpoint());
    for (const std::string& item : itemsJSON) {
      accessrules::Definition d;
      // UnmarshalJSON returns an error, so false means the item was read. It lets unknown fields
      // through, which is how a rule with settings from a newer version gets into the journal;
      // rules save refuses the same field.
      ASSERT_FALSE(d.UnmarshalJSON(item)) << item;
      j.Items.push_back(d);
    }
    // The store's own encoder writes the text, so the tests do not depend on a hand-written copy
    // of the journal format.
    base::Result<std::string> text = local::state::encodeAccessRuleJournal(j);
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    std::filesystem::create_directories(stateDir());
    std::filesystem::permissions(stateDir(), std::filesystem::perms::owner_all);
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the permissions change and before a command reads it.
    std::ofstream(stateDir() + "/access_rules.json") << *text;
    std::filesystem::permissions(stateDir() + "/access_rules.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  testsupport::TempDir tmp_{"zarn-rules-test"};
};

TEST_F(RulesTest, CreateBuildsTheRuleFromItsFlagsOrRefusesBeforeWriting) {
  // A case with code 0 looks for want inside the compacted JSON. With another code, want is the
  // entire error text without its "Error: " prefix and line break.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin;
    int code;
    std::string want;  // usage error text, or a fragment of the created rule's JSON
  };
  const std::string modes = "public, invite_only, review, email_capture, email_domain, keys or contract";
  const Case cases[] = {
      {"no mode", {}, "", 2, "--mode must be one of: " + modes},
      {"unknown mode", {"--mode", "Public"}, "", 2, "--mode must be one of: " + modes},
      {"blank name", {"--mode", "public", "--name-blank"}, "", 2,
       "rule names must be 1 to 120 characters, without control characters"},
      {"payment flag outside contract, before its own check", {"--mode", "review", "--payment-access-seconds", "60"}, "",
       2, "--contract, --stripe-price and --payment-access-seconds apply only to --mode contract"},
      {"seconds without price", {"--mode", "contract", "--contract", "buyers", "--payment-access-seconds", "60"}, "", 2,
       "--payment-access-seconds needs --stripe-price"},
      {"bad price", {"--mode", "contract", "--contract", "buyers", "--stripe-price", "price-1"}, "", 2,
       "--stripe-price must be a Stripe price ID such as price_123, and --payment-access-seconds from 0 to 315360000"},
      {"bad contract", {"--mode", "contract", "--contract", "two words"}, "", 2,
       "--contract must be 1 to 128 letters, digits, hyphens or underscores"},
      {"paid contract", {"--mode", "contract", "--contract", "buyers", "--stripe-price", "price_123"}, "", 0,
       R"("payment":{"price_id":"price_123","access_seconds":0})"},
      {"domain flag outside email_domain", {"--mode", "public", "--email-domain", "example.com"}, "", 2,
       "--email-domain and --emails-file apply only to --mode email_domain"},
      {"bad domain", {"--mode", "email_domain", "--email-domain", "not a domain"}, "", 2,
       "--email-domain must be a domain such as example.com"},
      {"domain trimmed and lower-cased, emails normalised",
       {"--mode", "email_domain", "--email-domain", "  Example.COM ", "--emails-file", "-"},
       R"([" Mixed.Case@Sub.EXAMPLE.com  "])", 0,
       R"("email_domain":"example.com","allowed_emails":["Mixed.Case@sub.example.com"])"},
      {"an email twice", {"--mode", "email_domain", "--email-domain", "example.com", "--emails-file", "-"},
       R"(["a@example.com"," a@EXAMPLE.com "])", 2,
       "--emails-file must list each email address once, such as person@example.com"},
      {"emails null", {"--mode", "email_domain", "--email-domain", "example.com", "--emails-file", "-"}, "null", 2,
       "additional email addresses must be a JSON array"},
      {"emails not strings", {"--mode", "email_domain", "--email-domain", "example.com", "--emails-file", "-"}, "[1]", 2,
       "additional email addresses must be a JSON array"},
      {"emails empty", {"--mode", "email_domain", "--email-domain", "example.com", "--emails-file", "-"}, "[]", 0,
       R"("email_domain":"example.com"})"},
      {"emails from a file name", {"--mode", "email_domain", "--email-domain", "example.com", "--emails-file", "x.json"},
       "", 2, "use --emails-file - to read a JSON array of additional email addresses"},
      {"emails too large", {"--mode", "email_domain", "--email-domain", "example.com", "--emails-file", "-"},
       "[" + std::string(262144, ' ') + "]", 2, "the email address list is too large"},
      {"once without expiry", {"--mode", "public", "--once"}, "", 2, "link limits need --expires-in, such as --expires-in 1h"},
      {"one-browser is once", {"--mode", "public", "--one-browser"}, "", 2,
       "link limits need --expires-in, such as --expires-in 1h"},
      {"limits outside public", {"--mode", "review", "--expires-in", "1h"}, "", 2,
       "--expires-in, --once and --stays-open-for apply only to --mode public"},
      {"expiry too short", {"--mode", "public", "--expires-in", "30s"}, "", 2,
       "--expires-in must be from 1m to 30d in whole seconds, such as 1h or 7d"},
      {"session not whole seconds", {"--mode", "public", "--expires-in", "1h", "--stays-open-for", "1500ms"}, "", 2,
       "--stays-open-for must be whole seconds from 1s to 24h, such as 30m"},
      {"session 25h", {"--mode", "public", "--expires-in", "1h", "--stays-open-for", "25h"}, "", 2,
       "--stays-open-for must be whole seconds from 1s to 24h, such as 30m"},
      {"session 24h", {"--mode", "public", "--expires-in", "7d", "--stays-open-for", "24h", "--once"}, "", 0,
       R"("link_limits":{"expires_in":"7d","one_time_use":true,"session_duration":"24h"})"},
      {"session-length is stays-open-for", {"--mode", "public", "--expires-in", "1h", "--session-length", "30m"}, "", 0,
       R"("link_limits":{"expires_in":"1h","session_duration":"30m"})"},
      {"approvals never", {"--mode", "review", "--approvals-last", "never"}, "", 0, R"("mode":"review"})"},
      {"approvals 7d", {"--mode", "keys", "--approvals-last", "7d"}, "", 0, R"("approval_expires_in":"7d")"},
      {"approvals 14d", {"--mode", "review", "--approvals-last", "14d"}, "", 2,
       "--approvals-last must be one of: 1d, 7d, 30d, 90d, never"},
      {"approvals on public", {"--mode", "public", "--approvals-last", "7d"}, "", 2,
       "--approvals-last applies only to --mode review or keys"},
      {"passkey on keys", {"--mode", "keys", "--require-passkey"}, "", 2,
       "--require-passkey applies only to email access rules"},
      {"passkey false kept", {"--mode", "invite_only", "--require-passkey=false"}, "", 0, R"("require_passkey":false)"},
  };
  // Gives each case its own name, Rule 1, Rule 2 and so on, because all cases share one store and
  // a name already taken would be refused.
  int n = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"rules", "create", base::Sprintf("Rule %d", ++n), "-o", "json"};
    for (const std::string& a : c.args) {
      // Not a real flag: it marks the case whose name argument, args[2], is replaced by three
      // spaces.
      if (a == "--name-blank") {
        args[2] = "   ";
      } else {
        args.push_back(a);
      }
    }
    Ran r = zarn(args, c.stdin);
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    if (c.code == 0) {
      // The command prints indented JSON. Compacting it lets the expected fragments be written
      // without regard to spaces and line breaks.
      base::Result<std::string> compact = base::json::Compact(r.out);
      ASSERT_TRUE(compact.has_value()) << r.out;
      EXPECT_THAT(*compact, HasSubstr(c.want)) << c.name;
      // The ID is random, so only its form is checked: the third group starts with 4 and the
      // fourth with 8, 9, a or b, as in a version 4 UUID.
      EXPECT_TRUE(RE2::PartialMatch(*compact, R"("id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")"))
          << r.out;
    } else {
      // Compared whole, so an extra line such as a usage text would fail the case. Standard output
      // must stay empty as well.
      EXPECT_EQ(r.err, "Error: " + c.want + "\n") << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    }
    // The first seven cases are all refusals and the eighth, "paid contract", is the first to
    // save. A successful case placed before it, or a refusal added there, means this number has to
    // change.
    if (n == 7) EXPECT_FALSE(journalExists()) << "a refused create wrote the journal";
  }
  // The mode keys is missing here because the table above already covers its refusal. Email domain
  // and contract need their own flag as well, or they would fail for a different reason than the
  // passkey.
  for (const char* mode : {"email_capture", "email_domain", "invite_only", "review", "public", "contract"}) {
    std::vector<std::string> args = {"rules", "create", std::string("Passkey ") + mode, "--mode", mode, "--require-passkey"};
    if (std::string_view(mode) == "email_domain") args.insert(args.end(), {"--email-domain", "example.com"});
    if (std::string_view(mode) == "contract") args.insert(args.end(), {"--contract", "buyers"});
    // The four modes that are neither public nor contract accept --require-passkey; those two are
    // refused as wrong usage.
    bool email = std::string_view(mode) != "public" && std::string_view(mode) != "contract";
    EXPECT_EQ(zarn(args).code, email ? 0 : 2) << mode;
  }
  base::json::Value list = listed();
  // No account is linked in this test, so the rules created above are reported as local. The
  // ready-made rules are listed apart from the saved ones.
  EXPECT_EQ(list.Find("sync")->Text(), "local");
  EXPECT_EQ(list.Find("built_ins")->size(), 5u);
}

TEST_F(RulesTest, CreatePrintsTheRuleInEachFormat) {
  // The spaces around the name are trimmed before it is saved: " Staff " is printed as "Staff".
  Ran text = zarn({"rules", "create", " Staff ", "--mode", "review", "--approvals-last", "30d"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(RE2::FullMatch(text.out, "[0-9a-f-]{36}  \"Staff\"  People you approve · approvals last 30 days\n"))
      << text.out;
  // With -q the output is the ID alone, ready to be passed to another command.
  Ran quiet = zarn({"rules", "create", "Other", "--mode", "keys", "-q"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_TRUE(RE2::FullMatch(quiet.out, "[0-9a-f-]{36}\n")) << quiet.out;
  // Differs from the saved "Staff" only in case and is still taken, so names are compared without
  // regard to case when a rule is created.
  Ran twin = zarn({"rules", "create", "staff", "--mode", "keys"});
  EXPECT_EQ(twin.code, exitcode::kInvalidInput);
  EXPECT_EQ(twin.err, "Error: An access rule with that name already exists. Choose another name.\n");
}

TEST_F(RulesTest, SaveDeleteAndResolveCheckTheirInputFirst) {
  const std::string rule = base::Sprintf(R"({"id":"%s","name":"Saved","mode":"public"})", kRuleID);
  // A rule padded inside to exactly the cap, and one byte over.
  std::string atCap = base::Sprintf(R"({"id":"%s","name":"Saved",)", kRuleID);
  // Fills the gap between the fields with as many spaces as are left once the head and the closing
  // part are counted, which brings the whole text to 262144 bytes. The padding sits inside the
  // object, so trimming the ends could not shorten it.
  atCap += std::string(262144 - atCap.size() - std::string_view(R"("mode":"public"})").size(), ' ');
  atCap += R"("mode":"public"})";
  ASSERT_EQ(atCap.size(), 262144u);
  std::string overCap = atCap;
  // One more space before the mode makes 262145 bytes. The JSON stays valid, so size is the only
  // reason left to refuse it.
  overCap.insert(overCap.find("\"mode\""), " ");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin;
    int code;
    std::string err;
  };
  // Each case is stopped by its arguments or its input, before the store matters. A version has to
  // be given for save, and neither -1 nor 9007199254740991, which is 2^53 - 1, is accepted. An
  // unknown field gets the general text without being named, while a bad ID adds the reason.
  const Case cases[] = {
      {"save without version", {"rules", "save", "--file", "-"}, rule, 2,
       "--version must be the current local access rules version"},
      {"save at 2^53 - 1", {"rules", "save", "--file", "-", "--version", "9007199254740991"}, rule, 2,
       "--version must be the current local access rules version"},
      {"save from a file name", {"rules", "save", "--file", "rule.json", "--version", "0"}, rule, 2,
       "use --file - and pipe one access rule as JSON"},
      {"save one byte over", {"rules", "save", "--file", "-", "--version", "0"}, overCap, 2,
       "access rule JSON is too large"},
      {"unknown field", {"rules", "save", "--file", "-", "--version", "0"},
       base::Sprintf(R"({"id":"%s","name":"Saved","mode":"public","colour":"red"})", kRuleID), 2,
       "invalid access rule definition"},
      {"invalid rule", {"rules", "save", "--file", "-", "--version", "0"},
       R"({"id":"not-a-uuid","name":"Saved","mode":"public"})", 2,
       "invalid access rule definition: invalid access rule identity or name"},
      {"built-in id", {"rules", "save", "--file", "-", "--version", "0"},
       R"({"id":"builtin.review","name":"People you approve","mode":"review"})", 2,
       "ready-made rules cannot be edited; save a custom rule with its own UUID"},
      {"terminal-less empty body", {"rules", "save", "--file", "-", "--version", "0"}, "", 2,
       "invalid access rule definition"},
      {"delete with version -1", {"rules", "delete", "x", "--version", "-1"}, "", 2,
       "--version must be the current local access rules version"},
      {"delete without an argument", {"rules", "delete"}, "", 2, "accepts 1 arg(s), received 0"},
      {"resolve with both", {"rules", "resolve", "x", "--use", "both"}, "", 2, "use --use local or --use account"},
      {"save with an argument", {"rules", "save", "x"}, "", 2, "unknown command \"x\" for \"zarn rules save\""},
  };
  for (const Case& c : cases) {
    Ran r = zarn(c.args, c.stdin);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, "Error: " + c.err + "\n") << c.name;
  }
  // Checked once after all cases: not even the directory was created, so no refusal came from the
  // store.
  EXPECT_FALSE(std::filesystem::exists(stateDir())) << "a refused command opened the store";

  // Start of a version chain: a new store is at version 0, and each successful change adds one.
  // This save brings it to 1 and also shows that a rule of exactly 262144 bytes is accepted.
  Ran saved = zarn({"rules", "save", "--file", "-", "--version", "0", "-o", "json"}, atCap);
  ASSERT_EQ(saved.code, 0) << saved.err;
  EXPECT_THAT(saved.out, HasSubstr(R"("local_version": 1)"));
  // The store is at version 1 now, so a save that still names 0 is refused with exit code 7 and
  // changes nothing.
  Ran stale = zarn({"rules", "save", "--file", "-", "--version", "0"}, rule);
  EXPECT_EQ(stale.code, 7);
  EXPECT_EQ(stale.err, "Error: Access rules changed. Reload the list before retrying.\n");
  // The same ID with another name replaces the saved rule instead of adding one, and takes the
  // store to version 2.
  Ran renamed = zarn({"rules", "save", "--file", "-", "--version", "1", "-q"},
                     base::Sprintf(R"({"id":"%s","name":"Renamed","mode":"public"})", kRuleID));
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  // Quiet output after a save is a list of IDs, ready-made rules first. The custom rule appears
  // once, which confirms the replacement.
  EXPECT_EQ(renamed.out, "once\nbuiltin.invite_only\nbuiltin.review\n" + std::string(kRuleID) + "\n");

  // The old name went with the rename, so looking it up gives the not-found code 5.
  Ran missing = zarn({"rules", "delete", "Saved"});
  EXPECT_EQ(missing.code, 5);
  EXPECT_EQ(missing.err, "Error: No access rule has that ID or name. Run zarn rules list to see them.\n");
  // The rule exists under this name, but the store is at version 2, so it is the version that
  // fails.
  Ran staleDelete = zarn({"rules", "delete", "Renamed", "--version", "1"});
  EXPECT_EQ(staleDelete.code, 7) << staleDelete.err;
  // Without --version the delete goes ahead on the current state. The refused attempts did not
  // count, so the version printed below is 3.
  Ran deleted = zarn({"rules", "delete", "Renamed"});
  ASSERT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_THAT(deleted.out, HasSubstr("None yet. Create one with zarn rules create."));
  EXPECT_THAT(deleted.out, HasSubstr("Version: 3\nSync: local\n"));
}

TEST_F(RulesTest, CapabilitiesAreJSONWithoutStateOrAccount) {
  Harness h;  // no state directory can be formed in this environment
  // The text format and the extra argument are both accepted and change nothing: the output is the
  // same JSON.
  ASSERT_EQ(h.exec({"rules", "capabilities", "--output", "text", "extra"}), 0) << h.err.str();
  EXPECT_EQ(h.out.str(),
            "{\n  \"schema_version\": 1,\n  \"modes\": [\n    \"public\",\n    \"keys\",\n    \"invite_only\",\n"
            "    \"email_capture\",\n    \"email_domain\",\n    \"review\",\n    \"contract\"\n  ]\n}\n");
  // A separate harness, so that the help text is not mixed with the JSON collected above.
  Harness bare;
  ASSERT_EQ(bare.exec({"rules"}), 0);
  EXPECT_THAT(bare.out.str(), HasSubstr("Rules work locally before account linking."));
}

TEST_F(RulesTest, RuleErrorMessagesFollowTheChain) {
  using local::state::AccessRulesFileError;
  struct Case {
    base::Error err;
    std::string want;
  };
  // Covers errors given directly, wrapped with %w and joined with others, since the text must be
  // found anywhere in the chain. The last argument of AccessRulesFileError picks between the text
  // for a share's link limits (true) and the one for the rules journal (false). A local-only
  // result and no error at all have no text.
  const Case cases[] = {
      {base::MakeError<AccessRulesFileError>("/s/share_rules.json", base::NewError("bad"), true),
       "Could not read the link limits saved for your shares from /s/share_rules.json, so no link was made. Move that "
       "file aside to share with default link settings."},
      {base::Errorf("read: %w", base::MakeError<AccessRulesFileError>("/s/access_rules.json", base::NewError("bad"), false)),
       "Could not read access rules from /s/access_rules.json. Move that file aside to start fresh."},
      {base::Errorf("save: %w", accessrules::ErrRuleSyncConflict()),
       "This rule changed here and in your account. Keep one version first with zarn rules resolve <rule> --use local "
       "or --use account."},
      {base::Error(accessrules::ErrRulesChanged), "Access rules changed. Reload the list before retrying."},
      {base::Error(accessrules::ErrRulesOtherAccount),
       "These access rules belong to another account or deployment. Use that profile."},
      {base::Error(accessrules::ErrRuleNotFound), "No access rule has that ID or name. Run zarn rules list to see them."},
      {base::Error(accessrules::ErrRuleNameAmbiguous),
       "More than one access rule has that name. Use its ID from zarn rules list."},
      {base::Error(accessrules::ErrRuleNameTaken), "An access rule with that name already exists. Choose another name."},
      {base::Error(accessrules::ErrRulesLimit),
       "Access rules are limited to 100 rules and 256 KB in total. Delete rules you no longer need, then try again."},
      {base::Join({base::NewError("other"), base::Error(accessrules::ErrRuleNewerSettings)}),
       "This rule has settings from a newer Zarn app, so this version can't change or use it. Update zarn, or delete "
       "the rule."},
      {base::Error(accessrules::ErrRulesLocalOnly), ""},
      {base::Error(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ruleErrorMessage(c.err), c.want) << (c.err ? c.err.Message() : "none");
    base::Error shown = explainRuleError(c.err);
    // Where there is a text, explainRuleError must show exactly that text and still give the exit
    // code of the original error, because scripts depend on the code.
    if (!c.want.empty()) {
      EXPECT_EQ(shown.Message(), c.want);
      EXPECT_EQ(exitcode::FromError(shown), exitcode::FromError(c.err)) << c.want;
    }
  }

  // A damaged journal reaches the user with its path; the exit code is the damaged file's.
  std::filesystem::create_directories(stateDir());
  std::filesystem::permissions(stateDir(), std::filesystem::perms::owner_all);
  // Cut-off JSON stands for a damaged journal. The command must name the file and stop instead of
  // treating it as an empty list.
  std::ofstream(stateDir() + "/access_rules.json") << "{not json";
  Ran r = zarn({"rules", "list"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "Error: Could not read access rules from " + stateDir() +
                       "/access_rules.json. Move that file aside to start fresh.\n");
}

// A command with the flags of a publishing command, for the selection functions.
struct selectionCommand {
  // The flags are bound to the addresses of the fields below, so an object of this type has to
  // stay where it was built. The tests make a new one for each case, which also resets which flags
  // count as given.
  base::cli::Command cmd{"pick", "test"};
  std::string rule, ruleFile, mode;
  bool isPrivate = false;
  selectionCommand() {
    cmd.Flags().StringVar(&rule, "rule", "", "");
    cmd.Flags().StringVar(&ruleFile, "rule-file", "", "");
    cmd.Flags().BoolVar(&isPrivate, "private", false, "");
    cmd.Flags().StringVar(&mode, "mode", "", "");
  }
};

TEST_F(RulesTest, SelectedRulePrefersExactIDsAndReadyMadeRules) {
  // The names are chosen to collide. One saved rule is named like the ID of a ready-made rule, one
  // like the name of a ready-made rule, one carries an unknown field, and "Team" is an ordinary
  // rule to compare with.
  writeJournal({
      base::Sprintf(R"({"id":"%s","name":"builtin.review","mode":"review"})", kRuleID),
      R"({"id":"7a1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","name":"One-time link","mode":"keys"})",
      R"({"id":"8a1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","name":"From the future","mode":"keys","colour":"red"})",
      R"({"id":"9a1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","name":"Team","mode":"invite_only"})",
  });
  Harness h;
  h.env.Set("ZARN_CONNECTOR_STATE_DIR", stateDir());
  // The options exist only after build, and selectedRule needs the settings resolved, so both
  // steps come before the loop. resolveSettings returns an error, hence the false.
  h.build();
  ASSERT_FALSE(h.opts->resolveSettings());
  // With code 0, wantID is the ID that must be chosen; otherwise it is the error text.
  struct Case {
    std::string rule;
    std::string wantID;  // or the error text
    int code = 0;
  };
  // "builtin.review" is both a ready-made ID and a saved name, and the ID wins. "One-time link" is
  // a name on both sides, so neither is preferred and the user must give an ID. "Team " with a
  // trailing space finds nothing, as names are matched exactly and not trimmed here.
  const Case cases[] = {
      {"once", "once"},
      {"builtin.review", "builtin.review"},
      {"People you approve", "builtin.review"},
      {"One-time link", "More than one access rule has that name. Use its ID from zarn rules list.", 2},
      {"Team", "9a1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
      {"From the future",
       "This rule has settings from a newer Zarn app, so this version can't change or use it. Update zarn, or delete "
       "the rule.",
       1},
      {"Team ", "No access rule has that ID or name. Run zarn rules list to see them.", 5},
      {"  ", "--rule requires an access rule ID or exact name", 2},
  };
  for (const Case& c : cases) {
    selectionCommand s;
    base::Result<accessrules::Definition> got = selectedRule(*h.opts, s.cmd, c.rule, "");
    if (c.code == 0) {
      ASSERT_TRUE(got.has_value()) << c.rule << ": " << got.error().Message();
      EXPECT_EQ(got->ID, c.wantID) << c.rule;
    } else {
      ASSERT_FALSE(got.has_value()) << c.rule;
      EXPECT_EQ(got.error().Message(), c.wantID) << c.rule;
      // Only tells usage errors from the rest: 2 must give kUsage, while 1 and 5 just mean that it
      // must not.
      EXPECT_EQ(exitcode::FromError(got.error()) == exitcode::kUsage, c.code == 2) << c.rule;
    }
  }
}

TEST_F(RulesTest, ReadyMadeRulesNeedNoStore) {
  // The state directory's parent is a file: opening the store would fail.
  std::ofstream(tmp_.path() + "/file") << "x";
  Harness h;
  h.env.Set("ZARN_CONNECTOR_STATE_DIR", tmp_.path() + "/file/state");
  h.build();
  ASSERT_FALSE(h.opts->resolveSettings());
  // Two IDs and one name. The name resolves here because no saved rule can be read, although a
  // saved rule with the same name makes it ambiguous in the test above.
  for (std::string name : {"once", "One-time link", "builtin.keys"}) {
    selectionCommand s;
    base::Result<accessrules::Definition> got = selectedRule(*h.opts, s.cmd, name, "");
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().Message();
  }
  selectionCommand s;
  // "Team" is not ready-made, so it can only come from the store, and the store's failure must
  // surface as an error.
  EXPECT_FALSE(selectedRule(*h.opts, s.cmd, "Team", "").has_value());
}

TEST_F(RulesTest, RuleFlagsExcludeOtherAccessSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // No flags, --private alone and --rule alone pass. Giving both rule flags has its own text, and
  // either rule flag together with --private or --mode is refused.
  const Case cases[] = {
      {{}, ""},
      {{"--private"}, ""},
      {{"--rule", "once"}, ""},
      {{"--rule", "once", "--rule-file", "-"}, "choose --rule or --rule-file, not both"},
      {{"--rule", "once", "--private"}, "an access rule cannot be combined with other access settings"},
      {{"--rule-file", "-", "--mode", "review"}, "an access rule cannot be combined with other access settings"},
  };
  for (const Case& c : cases) {
    selectionCommand s;
    // The flags are really parsed, because the check takes only the command and has to learn from
    // it which flags were given.
    ASSERT_FALSE(s.cmd.Flags().Parse(c.args));
    base::Error err = validateRuleSelectionFlags(s.cmd);
    EXPECT_EQ(err ? err.Message() : "", c.err);
    if (err) EXPECT_EQ(exitcode::FromError(err), exitcode::kUsage);
  }
}

TEST_F(RulesTest, StripePaymentNeedsAContractPolicyAndBoundedSeconds) {
  struct Case {
    int64_t seconds;
    std::string mode;
    bool ok;
  };
  // The limits from both sides: 315360000 seconds is 3650 days of 86400 seconds and still passes,
  // one more does not. Zero passes and -1 fails. The last case has a valid length but the wrong
  // mode.
  const Case cases[] = {{315360000, "contract", true}, {315360001, "contract", false}, {-1, "contract", false},
                        {0, "contract", true},         {60, "review", false}};
  for (const Case& c : cases) {
    std::optional<sdk::zarn::ConsumerAccessPolicy> policy = sdk::zarn::ConsumerAccessPolicy{};
    policy->Mode = c.mode;
    base::Error err = setStripePayment(policy, "acct_1", "price_1", c.seconds);
    EXPECT_EQ(!err, c.ok) << c.seconds;
    if (c.ok) {
      ASSERT_TRUE(policy->Payment.has_value());
      // The account, price and seconds must arrive in the policy unchanged.
      EXPECT_EQ(*policy->Payment, (sdk::zarn::CRIDPaymentPolicy{"acct_1", "price_1", c.seconds}));
    } else {
      EXPECT_EQ(err.Message(),
                "stripe payments require contract access, --stripe-account, --stripe-price and a valid "
                "--payment-access-seconds");
    }
  }
  std::optional<sdk::zarn::ConsumerAccessPolicy> none;
  // With no policy, empty payment values mean that no payment was asked for, which is no error.
  // Payment values without a policy to hold them are refused.
  EXPECT_FALSE(setStripePayment(none, "", "", 0));
  EXPECT_TRUE(setStripePayment(none, "acct_1", "price_1", 0));
}

TEST(RuleIDTest, NewRuleIDsAreVersionFourUUIDs) {
  base::Result<std::string> a = newRuleID(), b = newRuleID();
  ASSERT_TRUE(a && b);
  // Two calls in a row must differ, which a fixed or badly seeded ID would not.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(RE2::FullMatch(*a, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << *a;
  // The last @ separates the host: "Host.EXAMPLE" is lower-cased, while "Mixed@Case" before it
  // keeps its letters. Outer spaces are removed.
  EXPECT_EQ(normalizeEmail("  Mixed@Case@Host.EXAMPLE "), "Mixed@Case@host.example");
  // Without an @ there is no host to lower-case, so the text is only trimmed.
  EXPECT_EQ(normalizeEmail(" NoAt "), "NoAt");
}

}  // namespace
}  // namespace cli::cmd
