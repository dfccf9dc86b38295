// The rules command tree: named access rules saved on this device, before and after it is linked
// to an account, and the texts by which rule and store failures reach the user.
#include "apps/cli/cmd/rules.h"

#include <array>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/startup.h"
#include "apps/cli/exitcode/exitcode.h"
#include "apps/cli/output/output.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// Shared by the --email-domain help and ruleInputError, so both show the same sample.
constexpr std::string_view kExampleDomain = "example.com";
constexpr std::string_view kExampleEmail = "person@example.com";
constexpr int64_t kMaxSavedVersion = 9007199254740990;  // 2^53 - 2: one below the journal's ceiling

constexpr std::string_view kRulesLong =
    "Share with a default access rule or save your own. Rules work locally before account linking. Changing or "
    "deleting a saved rule leaves existing shares unchanged.";

constexpr std::string_view kCreateLongTail =
    "\n\nPublic rules with --expires-in share a link that expires instead of the\n"
    "item's permanent address; zarn share makes later links with the same limits.\n"
    "Approvals last (review and keys rules) is how long each approval lasts.\n"
    "A contract rule with --stripe-price is People who pay: sharing with it uses\n"
    "the Stripe account connected then (zarn payments account).";

constexpr std::string_view kCreateExample =
    "  zarn rules create \"Company staff\" --mode email_domain --email-domain example.com\n"
    "  zarn rules create \"Buyers\" --mode contract --contract buyers --stripe-price price_123\n"
    "  zarn rules create \"Short links\" --mode public --expires-in 1h --stays-open-for 30m\n"
    "  zarn rules create \"Reviewed weekly\" --mode review --approvals-last 7d\n"
    "  zarn rules create \"Approved devices\" --mode keys --approvals-last 30d";

constexpr std::string_view kSyncLong =
    "Synchronize saved rules with your account; read the JSON sync field, since a deferred sync exits 0. Rules saved "
    "before linking upload to the first account that syncs: ZARN_API_KEY's account when it is set, otherwise this "
    "device's linked account.";

// Used by ruleSaveCmd, where a version is required, and by checkOptionalRuleVersion, where it may
// be left out.
constexpr std::string_view kVersionMessage = "--version must be the current local access rules version";

base::Error usage(std::string text) { return exitcode::UsageError(base::NewError(std::move(text))); }

// Marks IDs reserved for rules that ship with the program. They may be read and used, but
// ruleSaveCmd refuses to store them.
bool readyMadeID(std::string_view id) { return base::HasPrefix(id, "builtin.") || id == "once"; }

// Consulted only by ruleInputError after validation has failed. A mode accepted by Validate but
// absent from this list would be blamed on --mode whenever some other field is wrong.
bool knownMode(std::string_view mode) {
  for (std::string_view m : {"public", "invite_only", "review", "email_capture", "email_domain", "keys", "contract"}) {
    if (m == mode) return true;
  }
  return false;
}

// Flag targets for rules create. ruleCreateCmd keeps them in one shared object because the flag
// set holds pointers to these fields.
struct createFlags {
  std::string mode, emailDomain, contract, emailsFile, stripePrice;
  int64_t paymentAccessSeconds = 0;
  ruleSettingFlags settings;
};

// Builds the rule from flags in stages: flags that do not fit the mode are refused first, then
// standard input is read, the remaining settings are applied, and the whole rule is validated
// before the store is opened. A usage error therefore never leaves a partly saved rule.
base::Error runRuleCreate(Command& c, globalOpts& opts, const createFlags& f, const std::string& name) {
  base::cli::FlagSet& fs = c.Flags();
  // Tests whether the flags were given, not their values, so even --payment-access-seconds 0 is
  // refused outside contract mode instead of being ignored.
  if ((fs.Changed("contract") || fs.Changed("stripe-price") || fs.Changed("payment-access-seconds")) &&
      f.mode != "contract") {
    return usage("--contract, --stripe-price and --payment-access-seconds apply only to --mode contract");
  }
  if ((fs.Changed("email-domain") || fs.Changed("emails-file")) && f.mode != "email_domain") {
    return usage("--email-domain and --emails-file apply only to --mode email_domain");
  }
  base::Result<std::string> id = newRuleID();
  if (!id) return id.error();
  accessrules::Definition rule;
  rule.ID = *id;
  rule.Name = std::string(base::TrimSpace(name));
  rule.Mode = f.mode;
  // Trimmed and lowercased so that " Example.COM " is stored as "example.com", the same form
  // normalizeEmail gives the domain of each listed address.
  rule.EmailDomain = base::ToLower(base::TrimSpace(f.emailDomain));
  rule.ContractID = f.contract;
  if (fs.Changed("emails-file")) {
    base::Result<std::vector<std::string>> emails = readAllowedEmails(c, opts, f.emailsFile);
    if (!emails) return emails.error();
    rule.AllowedEmails = std::move(*emails);
  }
  if (base::Error err = f.settings.apply(c, rule)) return exitcode::UsageError(err);
  if (fs.Changed("stripe-price")) {
    // An access duration has meaning only with a price, so Payment is created when the price is
    // given, and a duration alone is an error instead of being dropped.
    rule.Payment = accessrules::Payment{f.stripePrice, f.paymentAccessSeconds};
  } else if (fs.Changed("payment-access-seconds")) {
    return usage("--payment-access-seconds needs --stripe-price");
  }
  // Validate gives one general error; ruleInputError works out which flag caused it.
  if (rule.Validate(false)) return exitcode::UsageError(ruleInputError(rule));

  base::Result<local::state::AccessRuleStore> store = ruleStore(opts);
  if (!store) return explainRuleError(store.error());
  // -1 is also what the optional --version flags hold when not given, so creating a rule names no
  // expected version.
  base::Result<accessrules::Snapshot> saved = store->Save(c.Context(), -1, rule);
  if (!saved) return explainRuleError(saved.error());
  return opts.printer().AccessRule(rule);
}

std::unique_ptr<Command> ruleCapabilitiesCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("capabilities", "Report supported access rules as JSON without signing in");
  cmd->args = base::cli::ArbitraryArgs();
  // opts is captured by reference here and in the other commands, so it must outlive the command
  // tree.
  cmd->run = [&opts](Command&, const Args&) { return opts.printer().AccessRuleCapabilities(); };
  return cmd;
}

std::unique_ptr<Command> ruleListCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("list", "List the default access rules and your saved rules");
  cmd->args = base::cli::ArbitraryArgs();
  cmd->run = [&opts](Command& c, const Args&) {
    // The operation only reads; printRuleStore opens the store, explains failures and prints the
    // snapshot.
    return printRuleStore(opts, [&c](const local::state::AccessRuleStore& s) { return s.Current(c.Context()); });
  };
  return cmd;
}

std::unique_ptr<Command> ruleSaveCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("save", "Save one custom rule from JSON on standard input");
  cmd->args = noArgs();
  auto file = std::make_shared<std::string>();
  // The shared pointers are captured by the run handler, which keeps the flag targets alive after
  // this function returns.
  auto version = std::make_shared<int64_t>(-1);
  cmd->Flags().StringVar(file.get(), "file", "", "use - to read the access rule JSON from standard input");
  cmd->Flags().Int64Var(version.get(), "version", -1, "current local access rules version");
  cmd->run = [&opts, file, version](Command& c, const Args&) -> base::Error {
    // The unsigned cast refuses negatives together with values that are too large. The default of
    // -1 becomes 18446744073709551615 and fails too, which makes --version mandatory here, while 0
    // is accepted.
    if (static_cast<uint64_t>(*version) > static_cast<uint64_t>(kMaxSavedVersion)) {
      return usage(std::string(kVersionMessage));
    }
    base::Result<accessrules::Definition> rule = readRuleDefinition(c, opts, *file, "--file");
    if (!rule) return rule.error();
    // readRuleDefinition also serves --rule-file and does not make this check, so the expiry of a
    // rule about to be stored is tested here.
    if (rule->LinkLimits) {
      if (base::Error err = rule->LinkLimits->ValidateNewExpiry()) return exitcode::UsageError(err);
    }
    // Needed because readRuleDefinition accepts ready-made IDs as valid definitions.
    if (readyMadeID(rule->ID)) return usage("ready-made rules cannot be edited; save a custom rule with its own UUID");
    return printRuleStore(opts, [&](const local::state::AccessRuleStore& s) {
      return s.Save(c.Context(), *version, *rule);
    });
  };
  return cmd;
}

std::unique_ptr<Command> ruleDeleteCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("delete <id-or-name>",
                                       "Delete a saved rule; existing shares keep their access settings");
  cmd->args = exactArgs(1);
  auto version = std::make_shared<int64_t>(-1);
  cmd->Flags().Int64Var(version.get(), "version", -1, "fail unless access rules are still at this version");
  cmd->run = [&opts, version](Command& c, const Args& args) -> base::Error {
    // Checked before the store is opened. Without --version the -1 goes through to Delete, so the
    // version check is optional here.
    if (base::Error err = checkOptionalRuleVersion(c, *version)) return err;
    return printRuleStore(opts, [&](const local::state::AccessRuleStore& s) {
      return s.Delete(c.Context(), *version, args[0]);
    });
  };
  return cmd;
}

std::unique_ptr<Command> ruleSyncCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>(
      "sync",
      "Synchronize saved rules with your linked account; read the JSON sync field, since a deferred sync exits 0");
  cmd->long_help = std::string(kSyncLong);
  cmd->args = base::cli::ArbitraryArgs();
  // Does not go through printRuleStore like its neighbours; runRulesSync does its own work and
  // reporting.
  cmd->run = [&opts](Command& c, const Args&) { return runRulesSync(opts, c.Context()); };
  return cmd;
}

std::unique_ptr<Command> ruleResolveCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("resolve <id-or-name>", "Choose the local or account edit for one conflicting rule");
  cmd->args = exactArgs(1);
  auto use = std::make_shared<std::string>();
  auto version = std::make_shared<int64_t>(-1);
  cmd->Flags().StringVar(use.get(), "use", "", "local or account");
  cmd->Flags().Int64Var(version.get(), "version", -1, "fail unless access rules are still at this version");
  cmd->run = [&opts, use, version](Command& c, const Args& args) -> base::Error {
    // The default is empty and fails this test, so --use must be given; neither edit is ever
    // discarded by default.
    if (*use != "local" && *use != "account") return usage("use --use local or --use account");
    if (base::Error err = checkOptionalRuleVersion(c, *version)) return err;
    return printRuleStore(opts, [&](const local::state::AccessRuleStore& s) {
      return s.Resolve(c.Context(), *version, args[0], *use);
    });
  };
  return cmd;
}

}  // namespace

// Returns an empty string both for no error and for an error it has no text for. explainRuleError
// relies on this to pass unknown errors on unchanged.
std::string ruleErrorMessage(const base::Error& err) {
  if (!err) return "";
  // Handled before the table because its text needs the path stored in the error. LinkLimits tells
  // the file of per-share limits from the file of rules, since moving each one aside has a
  // different effect.
  if (const auto* file = base::As<local::state::AccessRulesFileError>(err)) {
    if (file->LinkLimits) {
      return base::Sprintf(
          "Could not read the link limits saved for your shares from %s, so no link was made. Move that file aside "
          "to share with default link settings.",
          file->Path);
    }
    return base::Sprintf("Could not read access rules from %s. Move that file aside to start fresh.", file->Path);
  }
  struct row {
    bool match;
    std::string_view message;
  };
  const row rows[] = {
      {base::Is(err, accessrules::ErrRuleSyncConflict()),
       "This rule changed here and in your account. Keep one version first with zarn rules resolve <rule> --use "
       "local or --use account."},
      {base::Is(err, accessrules::ErrRulesChanged), "Access rules changed. Reload the list before retrying."},
      {base::Is(err, accessrules::ErrRulesOtherAccount),
       "These access rules belong to another account or deployment. Use that profile."},
      {base::Is(err, accessrules::ErrRuleNotFound), "No access rule has that ID or name. Run zarn rules list to see them."},
      {base::Is(err, accessrules::ErrRuleNameAmbiguous),
       "More than one access rule has that name. Use its ID from zarn rules list."},
      {base::Is(err, accessrules::ErrRuleNameTaken), "An access rule with that name already exists. Choose another name."},
      {base::Is(err, accessrules::ErrRulesLimit),
       "Access rules are limited to 100 rules and 256 KB in total. Delete rules you no longer need, then try again."},
      {base::Is(err, accessrules::ErrRuleNewerSettings),
       "This rule has settings from a newer Zarn app, so this version can't change or use it. Update zarn, or delete "
       "the rule."},
  };
  // The first matching row wins, so for an error that matches several kinds the order of the table
  // decides the text.
  for (const row& r : rows) {
    if (r.match) return std::string(r.message);
  }
  return "";
}

// Puts a readable message over the error and keeps the original as its cause. Errors without a
// text of their own come back as they were.
base::Error explainRuleError(const base::Error& err) {
  std::string message = ruleErrorMessage(err);
  if (message.empty()) return err;
  return base::MakeError<accessRuleCommandError>(std::move(message), err);
}

// Binds flags to the fields of this object, which must therefore stay at the same address until
// parsing is done.
void ruleSettingFlags::Register(Command& cmd) {
  base::cli::FlagSet& fs = cmd.Flags();
  fs.BoolVar(&requirePasskey, "require-passkey", false, "email access rules: require a passkey after email verification");
  fs.StringVar(&expiresIn, "expires-in", "",
               "public rules: each shared link expires after this long, such as 1h or 7d (1m to 30d)");
  fs.BoolVar(&oneBrowser, "once", false,
             "public rules: one-time links; only the first person to open each link gets in, anyone else sees that it "
             "no longer works (alias --one-browser)");
  fs.StringVar(&sessionLength, "stays-open-for", "",
               "public rules: how long they can use it after opening the link, such as 30m (1s to 24h) (alias "
               "--session-length)");
  fs.StringVar(&approvals, "approvals-last", "", "review and keys rules: 1d, 7d, 30d, 90d or never (default: never)");
  // The earlier normalizer is kept and called for every name, so its own rules still hold. Mapping
  // --one-browser to "once" and --session-length to "stays-open-for" means apply needs to ask
  // about the main names only.
  base::cli::NormalizeFunc before = fs.GetNormalizeFunc();
  fs.SetNormalizeFunc([before](std::string_view name) -> std::string {
    if (name == "one-browser") return before("once");
    if (name == "session-length") return before("stays-open-for");
    return before(name);
  });
}

// Copies only the flags the user gave, and needs rule.Mode set beforehand because each group is
// tied to certain modes. After an error the rule may be partly changed, so the caller must discard
// it.
base::Error ruleSettingFlags::apply(Command& cmd, accessrules::Definition& rule) const {
  base::cli::FlagSet& fs = cmd.Flags();
  if (fs.Changed("require-passkey")) {
    if (!sdk::zarn::emailAccessMode(rule.Mode)) {
      return base::NewError("--require-passkey applies only to email access rules");
    }
    rule.RequirePasskey = requirePasskey;
  }
  if (fs.Changed("expires-in") || fs.Changed("once") || fs.Changed("stays-open-for")) {
    if (rule.Mode != "public") return base::NewError("--expires-in, --once and --stays-open-for apply only to --mode public");
    // Expiry is the base of every link limit: --once or --stays-open-for alone is refused. Even
    // --once=false counts as given and needs --expires-in.
    if (!fs.Changed("expires-in")) return base::NewError("link limits need --expires-in, such as --expires-in 1h");
    accessrules::LinkLimits limits;
    limits.ExpiresIn = expiresIn;
    if (base::Error err = limits.ValidateNewExpiry()) return err;
    if (fs.Changed("stays-open-for")) {
      auto [span, ok] = accessrules::SessionDurationBounds.Parse(sessionLength);
      // The remainder test refuses fractions of a second: 1500ms is 1,500,000,000 ns and leaves
      // 500,000,000 after division by one second.
      if (!ok || span.Nanoseconds() % base::kSecond.Nanoseconds() != 0) {
        return base::NewError("--stays-open-for must be whole seconds from 1s to 24h, such as 30m");
      }
      limits.SessionDuration = sessionLength;
    }
    if (fs.Changed("once")) limits.OneTimeUse = oneBrowser;
    // Assigned only after every limit has passed, so a rejected value leaves the rule's link
    // limits untouched.
    rule.LinkLimits = std::move(limits);
  }
  if (!fs.Changed("approvals-last")) return {};
  if (rule.Mode != "review" && rule.Mode != "keys") {
    return base::NewError("--approvals-last applies only to --mode review or keys");
  }
  const auto& table = approvalLifetimes();
  auto it = table.find(approvals);
  if (it == table.end()) return base::NewError("--approvals-last must be one of: 1d, 7d, 30d, 90d, never");
  // A choice that maps to an empty value leaves the field unset, the same as not passing the flag.
  if (!it->second.empty()) rule.ApprovalExpiresIn = it->second;
  return {};
}

// Makes a random version 4 UUID in lowercase. A failure of the random source is returned, never
// replaced by a weaker ID.
base::Result<std::string> newRuleID() {
  std::array<uint8_t, 16> b{};
  if (base::Error err = base::RandomBytes(b)) return std::unexpected(err);
  // These two lines set the UUID version and variant bits and leave the other 122 bits random. A
  // byte 6 of 0xff becomes 0x4f, and a byte 8 of 0xff becomes 0xbf.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // hyphens fill the 36 characters reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

std::string normalizeEmail(std::string_view email) {
  std::string_view trimmed = base::TrimSpace(email);
  // Searches from the end because a quoted local part may itself contain an @; the domain starts
  // after the last one.
  size_t at = trimmed.rfind('@');
  if (at == std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed.substr(0, at + 1)) + base::ToLower(trimmed.substr(at + 1));
}

// Only "-" is accepted, so the addresses come from standard input and not from the command line.
// An empty array gives an empty list.
base::Result<std::vector<std::string>> readAllowedEmails(Command& cmd, globalOpts& opts, std::string_view value) {
  if (value != "-") {
    return std::unexpected(usage("use --emails-file - to read a JSON array of additional email addresses"));
  }
  base::Result<std::string> body = readRequestBody(cmd.Context(), opts.streams, "PUT");
  if (!body) return std::unexpected(body.error());
  if (body->size() > kMaxRuleInput) return std::unexpected(usage("the email address list is too large"));
  // One message covers broken JSON, a value that is not an array, and an element that is not a
  // string.
  const base::Error notArray = usage("additional email addresses must be a JSON array");
  base::json::Options o;
  o.duplicates = base::json::Duplicates::kRefuse;
  base::Result<base::json::Value> doc = base::json::Parse(std::string_view(*body), o);
  if (!doc || !doc->IsArray()) return std::unexpected(notArray);
  std::vector<std::string> emails;
  for (const base::json::Value& e : doc->Elements()) {
    if (!e.IsString()) return std::unexpected(notArray);
    // Repeats are not removed. Normalizing can turn two spellings of one address into equal
    // entries, which the later validation of the rule then sees.
    emails.push_back(normalizeEmail(e.Text()));
  }
  return emails;
}

// Shared by rules save and --rule-file; flagName only puts the right flag into the error text.
// Size, syntax, unknown fields and validity are checked in that order.
base::Result<accessrules::Definition> readRuleDefinition(Command& cmd, globalOpts& opts, std::string_view value,
                                                         std::string_view flagName) {
  if (value != "-") {
    return std::unexpected(usage("use " + std::string(flagName) + " - and pipe one access rule as JSON"));
  }
  base::Result<std::string> body = readRequestBody(cmd.Context(), opts.streams, "PUT");
  if (!body) return std::unexpected(body.error());
  if (body->size() > kMaxRuleInput) return std::unexpected(usage("access rule JSON is too large"));
  accessrules::Definition rule;
  // Unknown fields are refused as well, so a misspelled setting fails instead of being silently
  // left out of the rule.
  if (rule.UnmarshalJSON(*body) || rule.HasUnknownFields()) {
    return std::unexpected(exitcode::UsageError(base::Error(accessrules::errInvalidDefinition)));
  }
  // Ready-made IDs are allowed at this point so that such a rule can be piped into --rule-file.
  if (base::Error err = rule.Validate(readyMadeID(rule.ID))) {
    return std::unexpected(exitcode::UsageError(base::Errorf("invalid access rule definition: %w", err)));
  }
  return rule;
}

// Expects a rule that has already failed Validate(false). It finds the culprit by elimination: it
// validates reduced copies and blames the part whose removal makes the rule valid.
base::Error ruleInputError(const accessrules::Definition& rule) {
  if (!knownMode(rule.Mode)) return base::NewError("--mode must be one of: " + accessModeChoices());
  // This copy has only the ID, the name and a mode that needs no other field. As runRuleCreate
  // generated the ID, a failure here points to the name.
  accessrules::Definition bare;
  bare.ID = rule.ID;
  bare.Name = rule.Name;
  bare.Mode = "public";
  if (bare.Validate(false)) return base::NewError("rule names must be 1 to 120 characters, without control characters");
  if (rule.Mode == "email_domain") {
    // If the rule still fails without its address list, the domain is at fault; if it passes, the
    // list is.
    accessrules::Definition domainOnly = rule;
    domainOnly.AllowedEmails.clear();
    if (domainOnly.Validate(false)) {
      return base::NewError("--email-domain must be a domain such as " + std::string(kExampleDomain));
    }
    return base::NewError("--emails-file must list each email address once, such as " + std::string(kExampleEmail));
  }
  if (rule.Payment) {
    accessrules::Definition unpaid = rule;
    unpaid.Payment.reset();
    // Runs before the contract message below: a rule that is valid once Payment is gone has a bad
    // price or duration, not a bad contract reference.
    if (!unpaid.Validate(false)) {
      return base::NewError(
          "--stripe-price must be a Stripe price ID such as price_123, and --payment-access-seconds from 0 to "
          "315360000");
    }
  }
  if (rule.Mode == "contract") return base::NewError("--contract must be 1 to 128 letters, digits, hyphens or underscores");
  return base::Errorf("invalid access rule: %w", rule.Validate(false));
}

// Leaving out --version is fine and keeps -1. An explicit --version -1 is refused, as it would
// otherwise look the same as no version at all.
base::Error checkOptionalRuleVersion(Command& cmd, int64_t version) {
  if (cmd.Flags().Changed("version") && version < 0) return usage(std::string(kVersionMessage));
  return {};
}

base::Result<local::state::AccessRuleStore> ruleStore(globalOpts& opts) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) return std::unexpected(dir.error());
  return local::state::OpenAccessRules(*dir, opts.resolvedEndpoint, opts.timeSource());
}

// Common path of the list, save, delete and resolve commands. op runs only on a store that opened
// and must return the resulting snapshot, so each command prints the rules as they stand after its
// work.
base::Error printRuleStore(globalOpts& opts, const ruleStoreOperation& op) {
  base::Result<local::state::AccessRuleStore> store = ruleStore(opts);
  if (!store) return explainRuleError(store.error());
  base::Result<accessrules::Snapshot> snapshot = op(*store);
  if (!snapshot) return explainRuleError(snapshot.error());
  return opts.printer().AccessRules(*snapshot);
}

std::unique_ptr<Command> ruleCreateCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("create <name>", "Create a named access rule");
  cmd->long_help = "Create a named access rule for future shares.\n\nWho can open it (--mode):\n" +
                   output::AccessModeHelp() + std::string(kCreateLongTail);
  cmd->example = std::string(kCreateExample);
  cmd->args = exactArgs(1);
  auto f = std::make_shared<createFlags>();
  base::cli::FlagSet& fs = cmd->Flags();
  fs.StringVar(&f->mode, "mode", "", accessModeChoices());
  fs.StringVar(&f->emailDomain, "email-domain", "",
               "email domain for domain access, such as " + std::string(kExampleDomain));
  fs.StringVar(&f->contract, "contract", "",
               "integration reference for Custom access, where your service decides who gets in");
  fs.StringVar(&f->emailsFile, "emails-file", "", "use - to read optional additional email addresses as a JSON array");
  fs.StringVar(&f->stripePrice, "stripe-price", "", "contract rules: Stripe price people pay; Ombrix collects 3%");
  fs.Int64Var(&f->paymentAccessSeconds, "payment-access-seconds", 0,
              "contract rules: one-time access duration; zero lasts for the resource lifetime; subscriptions require "
              "zero");
  // Adds the settings flags and their aliases to this command; runRuleCreate later applies them
  // through the same object.
  f->settings.Register(*cmd);
  // The handler shares ownership of f, so the flag targets live as long as the command can run.
  cmd->run = [&opts, f](Command& c, const Args& args) { return runRuleCreate(c, opts, *f, args[0]); };
  return cmd;
}

std::unique_ptr<Command> rulesCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("rules", "Manage access rules for future shares");
  cmd->long_help = std::string(kRulesLong);
  cmd->args = noArgs();
  // Plain "zarn rules" prints the help and succeeds.
  cmd->run = [](Command& c, const Args&) -> base::Error {
    c.Help();
    return {};
  };
  cmd->AddCommand(ruleCreateCmd(opts));
  cmd->AddCommand(ruleCapabilitiesCmd(opts));
  cmd->AddCommand(ruleListCmd(opts));
  cmd->AddCommand(ruleSaveCmd(opts));
  cmd->AddCommand(ruleDeleteCmd(opts));
  cmd->AddCommand(ruleSyncCmd(opts));
  cmd->AddCommand(ruleResolveCmd(opts));
  return cmd;
}

}  // namespace cli::cmd
