// Consumer access of a private resource: its policy, the invitations sent under it and the grants
// decided under it, each change naming the version the caller last saw; and the resource's hourly
// credit price. Every input is checked before the service is contacted.
#include <re2/re2.h>

#include <algorithm>

#include "apps/cli/api/resource_settings.h"
#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/cmd/startup.h"
#include "apps/cli/config/config.h"
#include "apps/cli/cridux/cridux.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using base::cli::Args;
using base::cli::Command;

// A policy change sends version + 1, so the largest accepted value becomes 2^53 - 1, still within
// the integers that a double holds exactly.
constexpr int64_t kMaxVersion = 9007199254740990;  // 2^53 - 2: a version that can still be raised
// The limit is inclusive: an end exactly 365 days away passes, and one second more is refused.
constexpr base::Duration kMaxApprovalAhead = base::kHour * 24 * 365;

// The sentence about reading the current version describes the credit price path, which passes -1
// when --version is absent. Other configure calls without --version are refused by
// validateConsumerDecision.
constexpr std::string_view kAccessLong =
    "Manage private CRID access as its publisher.\n"
    "Actions: invite, list_invitations, list_grants, resend, revoke_invitation,\n"
    "approve, deny, revoke_grant, configure.\n"
    "Read the version from a listing before a decision. Use --version with that\n"
    "version. The first policy on an existing resource uses --version 0.\n"
    "A key opt-in uses decision-id new and --version 0. An approval or key opt-in\n"
    "lasts as long as the resource's policy says (Approvals last); the service sets\n"
    "its end. --expires-at may end it sooner, never later. Manual contracts require\n"
    "a trusted publisher entitlement receipt and expiry.\n"
    "For a Stripe payment policy, the service verifies payment and grants access;\n"
    "manual approval is unavailable. Ombrix collects 3%, including renewals.\n"
    "Mailbox verification proves email control, not legal identity.\n"
    "If a contract notification is pending, repeat the same receipt, expiry and version.\n"
    "A removal is complete only when connection cleanup says complete. If pending,\n"
    "repeat the same removal and version. Invitations send email on your request.\n"
    "Use --access when you publish to choose the initial policy.\n"
    "Set a credit price with \"zarn access configure <CRID> --credit-price 2\".\n"
    "The CLI reads the current policy version unless you pass --version.\n"
    "Changing the policy can end access granted under the previous version.";

// The flags an action may take, and the order in which given flags are looked at.
constexpr std::string_view kWatchedFlags[] = {
    "require-passkey", "email",          "mode",           "email-domain", "rule",          "rule-file",
    "contract",        "cursor",         "version",        "credential-kind", "credential-id", "credential-key",
    "entitlement",     "expires-at",     "stripe-account", "stripe-price", "payment-access-seconds", "credit-price"};

// Both members are views, so an entry must be built from string literals or other storage that
// outlives the table.
struct actionFlags {
  std::string_view action;
  std::vector<std::string_view> allowed;
};

// Adding an action takes an entry here and a branch in executeConsumerAction, plus decisionAction
// if it needs a decision id. A flag is policed only if it is also in kWatchedFlags; that is why
// --yes, which is in neither list, passes with every action. The order here is the order shown in
// the unknown action hint.
const std::vector<actionFlags>& actions() {
  static const std::vector<actionFlags> table = {
      {"invite", {"email"}},
      {"list_invitations", {"cursor"}},
      {"list_grants", {"cursor"}},
      {"resend", {"version"}},
      {"revoke_invitation", {"version"}},
      {"approve", {"version", "credential-kind", "credential-id", "credential-key", "entitlement", "expires-at"}},
      {"deny", {"version"}},
      {"revoke_grant", {"version"}},
      {"configure",
       {"require-passkey", "mode", "email-domain", "contract", "version", "rule", "rule-file", "stripe-account",
        "stripe-price", "payment-access-seconds", "credit-price"}},
  };
  return table;
}

// These actions need the third argument. validateConsumerDecision relies on this list both to
// demand an id and to refuse one given to another action.
bool decisionAction(std::string_view action) {
  return action == "resend" || action == "revoke_invitation" || action == "approve" || action == "deny" ||
         action == "revoke_grant";
}

base::Error usage(std::string text) { return exitcode::UsageError(base::NewError(std::move(text))); }

// "unknown access action", with the actions there are and those closest to what was typed: the
// ones it begins, else the nearest within a third of its length.
base::Error unknownAccessAction(std::string_view typed) {
  // One pass gathers the full list, the prefix matches and the single nearest name. The nearest is
  // used only when no action begins with the typed text.
  std::string list;
  std::vector<std::string_view> near;
  std::string_view nearest;
  int best = 0;
  for (const actionFlags& a : actions()) {
    if (!list.empty()) list += ", ";
    list += a.action;
    // Empty text is a prefix of everything, so it is excluded or it would suggest the whole table.
    if (!typed.empty() && base::HasPrefix(a.action, base::ToLowerASCII(typed))) near.push_back(a.action);
    const int d = base::cli::EditDistance(typed, a.action, true);
    // The strict comparison keeps the earlier table entry when two actions are equally far away.
    if (nearest.empty() || d < best) {
      nearest = a.action;
      best = d;
    }
  }
  // The allowance never drops below 2 edits. For invite, 6 / 3 gives 2; for revoke_invitation, 17
  // / 3 gives 5. Anything further away gets the list without a suggestion.
  if (near.empty() && best <= std::max<int>(2, static_cast<int>(nearest.size()) / 3)) near.push_back(nearest);
  std::string hint = "the actions are " + list;
  // The first name is tested before the last, so a lone match reads "did you mean X?". Typing re
  // gives "did you mean resend, revoke_invitation or revoke_grant?".
  for (size_t i = 0; i < near.size(); ++i) {
    hint += i == 0 ? "; did you mean " : i + 1 == near.size() ? " or " : ", ";
    hint += near[i];
  }
  if (!near.empty()) hint += "?";
  return usageErrorWithHint(base::NewError("unknown access action"), hint);
}

// The flag set writes into these members through pointers, so the object must stay at one address
// for as long as the command can be parsed or run.
struct accessFlags {
  // Zero is outside the valid range, but the decision to set a price rests on whether the flag was
  // given. An explicit --credit-price 0 is therefore refused instead of being ignored.
  int64_t creditPrice = 0;
  std::string rule, ruleFile;
  bool yes = false;
  consumerActionRequest request;
};

// This path leaves runAccess before the policy checks and never reaches executeConsumerAction. The
// action is known to be configure by then, because the flag table allows credit-price nowhere
// else.
base::Error configureCreditPrice(globalOpts& opts, Command& cmd, const Args& args, int64_t price, int64_t version,
                                 bool yes) {
  // The shared check does not name --mode itself, so it is added here; a price and a policy cannot
  // be changed in one call.
  if (base::Error err = validateCreditPriceFlags(cmd, price, {"mode"})) return err;
  // The decision check has not run on this path, so a third argument is caught here. The default
  // of -1 is tolerated only when --version was not given; typing --version -1 is an error.
  if (args.size() != 2 || (cmd.Flags().Changed("version") && (version < 0 || version > kMaxVersion))) {
    return usage("give a CRID and, optionally, its current policy --version");
  }
  base::Result<cridux::Assessment> a = cridux::Assess(args[1]);
  if (!a) return a.error();
  output::Printer p = opts.printer();
  // The guards run before the client opens, so a refused test CRID on a production endpoint causes
  // no traffic.
  if (base::Error err = applyCRIDGuards(p, *a, config::IsProductionEndpoint(opts.resolvedEndpoint), yes)) return err;
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(cmd.Context());
  if (!client) return client.error();
  base::Result<api::ConsumerManagementResult> result =
      (*client)->SetCreditPrice(cmd.Context(), args[1], price, cmd.Flags().Changed("version") ? version : -1);
  if (!result) return result.error();
  return p.ConsumerManagement(*result);
}

// The order matters: flags, decision and version, rule, fields, CRID guards, and only then the
// client. Later steps depend on values that earlier ones checked or filled in, and a mistake found
// before the client opens costs no request.
base::Error runAccess(globalOpts& opts, Command& cmd, const Args& args, accessFlags& f) {
  consumerActionRequest& req = f.request;
  req.action = args[0];
  // The command's argument check admits two or three arguments, so args[0] and args[1] exist and
  // only the decision id can be absent.
  req.decisionID = args.size() == 3 ? args[2] : "";
  const std::string& crid = args[1];
  if (base::Error err = validateRuleSelectionFlags(cmd)) return err;
  if (base::Error err = validateConsumerActionFlags(cmd, req.action)) return err;
  // This branch must precede validateConsumerDecision, which would refuse configure with the
  // default version of -1, whereas a price change may omit the version.
  if (cmd.Flags().Changed("credit-price")) {
    return configureCreditPrice(opts, cmd, args, f.creditPrice, req.version, f.yes);
  }
  // This asks whether the flag was typed, not whether it is true. An explicit
  // --require-passkey=false is also refused without an email mode, and with one it turns the
  // requirement off instead of keeping the stored value.
  const bool passkeyGiven = cmd.Flags().Changed("require-passkey");
  if (passkeyGiven && !sdk::zarn::emailAccessMode(req.mode)) {
    return usage("--require-passkey needs an email access mode");
  }
  // The version range is checked before the rule is applied, because applyConsumerRule adds one to
  // it.
  if (base::Error err = validateConsumerDecision(req)) return err;
  // The rule must be in place before the field check, which skips the mode, contract and domain
  // test when a rule policy is present.
  if (base::Error err = applyConsumerRule(opts, cmd, req, f.rule, f.ruleFile)) return err;
  if (base::Error err = validateConsumerFields(req, opts.timeSource().Now())) return err;

  base::Result<cridux::Assessment> a = cridux::Assess(crid);
  if (!a) return a.error();
  output::Printer p = opts.printer();
  // Listings change nothing, so they need only a usable CRID. The other actions also pass the
  // guard that demands --yes for a test CRID on a production endpoint.
  base::Error guard = req.action == "list_invitations" || req.action == "list_grants"
                          ? requireCRID(*a)
                          : applyCRIDGuards(p, *a, config::IsProductionEndpoint(opts.resolvedEndpoint), f.yes);
  if (guard) return guard;

  const base::Context ctx = cmd.Context();
  base::Result<std::shared_ptr<ServiceClient>> client = opts.newClient(ctx);
  if (!client) return client.error();
  // This may fill in req.requirePasskey from the stored policy, so it has to finish before
  // executeConsumerAction builds the new one.
  if (base::Error err = preserveConsumerPasskeyRequirement(ctx, **client, crid, req, passkeyGiven)) return err;
  if (base::Error err = completeRulePayment(ctx, **client, req.rulePolicy)) return err;
  std::shared_ptr<api::ConsumerManagementClient> management = (*client)->ConsumerManagement();
  base::Result<api::ConsumerManagementResult> result = executeConsumerAction(ctx, *management, crid, req);
  if (!result) return result.error();
  return p.ConsumerManagement(*result);
}

}  // namespace

// The action is looked up first, so a misspelt action is reported ahead of its flags. The first
// offending flag in kWatchedFlags order is named, not the first one typed: invite with --cursor x
// --mode review complains about --mode.
base::Error validateConsumerActionFlags(Command& cmd, std::string_view action) {
  const actionFlags* found = nullptr;
  for (const actionFlags& a : actions()) {
    if (a.action == action) found = &a;
  }
  if (found == nullptr) return unknownAccessAction(action);
  for (std::string_view name : kWatchedFlags) {
    // Only flags that were given count, so defaults such as version -1 do not offend an action
    // that takes no version.
    if (!cmd.Flags().Changed(name)) continue;
    if (std::find(found->allowed.begin(), found->allowed.end(), name) == found->allowed.end()) {
      return exitcode::UsageError(base::Errorf("--%s does not apply to %s", name, action));
    }
  }
  return {};
}

base::Error validateConsumerDecision(const consumerActionRequest& req) {
  const bool decision = decisionAction(req.action);
  // Both sides being equal covers two mistakes at once: a decision action without an id (true,
  // true) and an id given to another action (false, false).
  if (decision == req.decisionID.empty()) return usage("a decision id is required only for decision actions");
  const bool keyOptIn = req.action == "approve" && req.decisionID == "new";
  // The word new is exempt from the pattern only under approve. With deny or resend it is matched
  // like any other id and refused.
  if (decision && !keyOptIn && !RE2::FullMatch(req.decisionID, decisionIDPattern())) {
    return usage("use a decision id from a listing, or new for a key opt-in");
  }
  if (keyOptIn && req.version != 0) return usage("a new key opt-in requires --version 0");
  // A minimum of -1 means no version check, which is the case for invite and the two listings.
  int64_t min = -1;
  if (req.action == "configure" || keyOptIn) {
    min = 0;
  } else if (decision) {
    // An existing decision starts at version 1. Zero is kept for a first policy or a new key
    // opt-in, where nothing exists yet.
    min = 1;
  }
  // A forgotten --version leaves -1, which is below either minimum, so it gets the same message as
  // a wrong one.
  if (min >= 0 && (req.version < min || req.version > kMaxVersion)) {
    return usage("--version must be the current decision or policy version");
  }
  return {};
}

// Sets req.rulePolicy when a rule flag was given and otherwise leaves the request alone. Expects a
// version already checked against kMaxVersion.
base::Error applyConsumerRule(globalOpts& opts, Command& cmd, consumerActionRequest& req, std::string_view rule,
                              std::string_view ruleFile) {
  if (!cmd.Flags().Changed("rule") && !cmd.Flags().Changed("rule-file")) return {};
  if (req.action != "configure") return usage("access rules apply only to configure");
  base::Result<accessrules::Definition> selected = selectedRule(opts, cmd, rule, ruleFile);
  if (!selected) return selected.error();
  if (selected->Mode == "public") return usage("a public rule cannot change an existing resource's privacy");
  // The policy carries the version it will have once stored, one above the version the caller saw:
  // --version 0 yields a policy at version 1.
  req.rulePolicy = selected->Policy(req.version + 1);
  return {};
}

// Besides checking, this parses expiresAtText into expiresAt, so it changes the request and must
// run before anything reads the expiry.
base::Error validateConsumerFields(consumerActionRequest& req, base::Time now) {
  if (req.requirePasskey && !sdk::zarn::emailAccessMode(req.mode)) {
    return usage("--require-passkey needs an email access mode");
  }
  if (req.action == "invite" && req.email.empty()) return usage("--email is required");
  // Limits are in bytes and inclusive. Pointers are paired with them so that one loop can measure
  // the fields without copying the strings.
  const std::pair<const std::string*, size_t> limits[] = {
      {&req.email, 320},       {&req.cursor, 4096},       {&req.contract, 128},
      {&req.entitlement, 256}, {&req.credentialID, 171}, {&req.credentialKey, 256}};
  for (const auto& [value, limit] : limits) {
    if (value->size() > limit) return usage("access input is too long");
  }
  // Absent text leaves expiresAt unset, which validateConsumerApproval reads as no end requested.
  if (!req.expiresAtText.empty()) {
    base::Result<base::Time> t = base::ParseRFC3339(req.expiresAtText);
    if (!t) return usage("--expires-at must be an RFC 3339 time");
    req.expiresAt = *t;
  }
  // A policy from a rule replaces these fields entirely, so they are judged only without one. The
  // error from the shared check is dropped in favour of text that names the flags.
  if (req.action == "configure" && !req.rulePolicy &&
      api::ValidateConsumerPolicyFields(req.mode, req.contract, req.emailDomain)) {
    return usage(
        "choose a valid --mode; --email-domain requires email_domain mode and an exact lowercase DNS domain; "
        "--contract requires contract mode");
  }
  if (req.action == "approve") return validateConsumerApproval(req, now);
  return {};
}

// Separates three forms: a key opt-in with all its credential fields, a contract approval with
// receipt and expiry, and a plain approval with an optional earlier end. Needs expiresAt to be
// parsed already.
base::Error validateConsumerApproval(const consumerActionRequest& req, base::Time now) {
  const bool keyOptIn = req.decisionID == "new";
  if (keyOptIn) {
    if ((req.credentialKind != "passkey" && req.credentialKind != "device") || req.credentialID.empty() ||
        req.credentialKey.empty()) {
      return usage("a key opt-in requires --credential-kind passkey or device, --credential-id and --credential-key");
    }
  } else if (!req.credentialKind.empty() || !req.credentialID.empty() || !req.credentialKey.empty()) {
    return usage("credential flags apply only to decision-id new");
  }
  if (!req.entitlement.empty()) {
    if (!req.expiresAt || keyOptIn) {
      return usage("contract approval requires --entitlement and --expires-at together, without a key opt-in");
    }
    // Returning here exempts a receipt from the limits below: its expiry may lie beyond 365 days
    // and is not compared with now.
    return {};
  }
  if (req.expiresAt) {
    base::Duration left = req.expiresAt->Sub(now);
    // An end equal to now is refused, since nothing would remain of the approval.
    if (left <= base::Duration() || left > kMaxApprovalAhead) {
      return usage("--expires-at must be in the future and within 365 days");
    }
  }
  return {};
}

// A configure call sends a whole policy, so leaving out --require-passkey would silently switch
// the requirement off. This copies the stored value into the request first.
base::Error preserveConsumerPasskeyRequirement(const base::Context& ctx, ServiceClient& client,
                                               const std::string& crid, consumerActionRequest& req, bool given) {
  // Each condition also saves a request: the flag was explicit, the action is not configure,
  // version 0 has no earlier policy, a rule brings its own setting, or the mode has no passkey
  // option.
  if (given || req.action != "configure" || req.version == 0 || req.rulePolicy ||
      !sdk::zarn::emailAccessMode(req.mode)) {
    return {};
  }
  base::Result<api::ResourceSummary> resource = client.Resource(ctx, crid);
  // A failed read stops the change; going on would send false for a requirement that could not be
  // looked up.
  if (!resource) return resource.error();
  if (resource->ConsumerAccess) req.requirePasskey = resource->ConsumerAccess->RequirePasskey;
  return {};
}

// Maps a checked request to one service call and gathers what it returns for printing. It repeats
// none of the field checks, so callers must run them first.
base::Result<api::ConsumerManagementResult> executeConsumerAction(const base::Context& ctx,
                                                                  const api::ConsumerManagementClient& m,
                                                                  const std::string& crid,
                                                                  const consumerActionRequest& req) {
  api::ConsumerManagementResult result;
  result.Action = req.action;
  result.CRID = crid;
  // Keeps the returned invitation in the result, or passes the error on, so the branches share one
  // exit through err.
  auto keepInvitation = [&](base::Result<sdk::zarn::ConsumerInvitation> r) -> base::Error {
    if (!r) return r.error();
    result.Invitation = std::move(*r);
    return {};
  };
  auto keepGrant = [&](base::Result<sdk::zarn::ConsumerGrant> r) -> base::Error {
    if (!r) return r.error();
    result.Grant = std::move(*r);
    return {};
  };
  base::Error err;
  const std::string_view a = req.action;
  if (a == "invite") {
    err = keepInvitation(m.InviteConsumer(ctx, crid, req.email));
  } else if (a == "list_invitations") {
    base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerInvitation>> page =
        m.ListConsumerInvitations(ctx, crid, req.cursor);
    if (!page) return std::unexpected(page.error());
    result.Invitations = std::move(page->Data);
    result.NextCursor = page->Meta.NextCursor;
  } else if (a == "list_grants") {
    base::Result<sdk::zarn::ConsumerPage<sdk::zarn::ConsumerGrant>> page = m.ListConsumerGrants(ctx, crid, req.cursor);
    if (!page) return std::unexpected(page.error());
    result.Grants = std::move(page->Data);
    result.NextCursor = page->Meta.NextCursor;
  } else if (a == "resend") {
    err = keepInvitation(m.ResendConsumerInvitation(ctx, crid, req.decisionID, req.version));
  } else if (a == "revoke_invitation") {
    err = keepInvitation(m.RevokeConsumerInvitation(ctx, crid, req.decisionID, req.version));
  } else if (a == "approve") {
    // For an ordinary decision the credential, entitlement and expiry fields are simply empty; the
    // validation before this has ruled out mixed forms.
    sdk::zarn::ConsumerGrantApproval approval;
    approval.ExpectedVersion = req.version;
    approval.CredentialKind = req.credentialKind;
    approval.CredentialID = req.credentialID;
    approval.CredentialPublicKey = req.credentialKey;
    approval.EntitlementID = req.entitlement;
    approval.ExpiresAt = req.expiresAt;
    err = keepGrant(m.ApproveConsumerGrant(ctx, crid, req.decisionID, approval));
  } else if (a == "deny") {
    err = keepGrant(m.DenyConsumerGrant(ctx, crid, req.decisionID, req.version));
  } else if (a == "revoke_grant") {
    err = keepGrant(m.RevokeConsumerGrant(ctx, crid, req.decisionID, req.version));
  } else if (a == "configure") {
    std::optional<sdk::zarn::ConsumerAccessPolicy> policy = sdk::zarn::ConsumerAccessPolicy{};
    policy->Mode = req.mode;
    // The new policy is numbered one above the version seen, while UpdateConsumerAccess below
    // receives the seen version as the expected one.
    policy->Version = req.version + 1;
    policy->ContractID = req.contract;
    policy->EmailDomain = req.emailDomain;
    policy->RequirePasskey = req.requirePasskey;
    // The rule's policy replaces everything set above, including the passkey setting. It already
    // holds version + 1 from applyConsumerRule.
    if (req.rulePolicy) policy = req.rulePolicy;
    // Payment is applied after the rule has taken over, so it lands on the policy that is really
    // sent. An error here returns before the update goes out.
    if (base::Error e = setStripePayment(policy, req.stripeAccount, req.stripePrice, req.paymentAccessSeconds)) {
      return std::unexpected(e);
    }
    err = m.UpdateConsumerAccess(ctx, crid, req.version, *policy);
    // Moved only after the update has used it; the printed policy is the one that was sent.
    result.Policy = std::move(policy);
  } else {
    err = usage("unknown access action");
  }
  if (err) return std::unexpected(err);
  return result;
}

base::Error validateCreditPriceFlags(Command& cmd, int64_t price, const std::vector<std::string>& extraFlags) {
  // The unsigned cast lets one upper bound catch negatives too: -1 becomes 2^64 - 1, far above the
  // maximum.
  if (static_cast<uint64_t>(price) < 1 || static_cast<uint64_t>(price) > static_cast<uint64_t>(api::kMaxCreditPrice)) {
    // The 10 is written out in this text and in the flag's help, so both must change along with
    // api::kMaxCreditPrice.
    return exitcode::UsageError(base::Errorf("--%s must be a whole number from 1 to 10", "credit-price"));
  }
  // The caller's names come first and are therefore reported first when several flags conflict.
  std::vector<std::string> names = extraFlags;
  for (std::string_view n : {"require-passkey", "contract", "email-domain", "rule", "rule-file", "stripe-account",
                             "stripe-price", "payment-access-seconds"}) {
    names.emplace_back(n);
  }
  for (const std::string& name : names) {
    // The lookup comes first so that a command which does not define one of these flags can share
    // this check.
    if (cmd.Flags().Lookup(name) != nullptr && cmd.Flags().Changed(name)) {
      return exitcode::UsageError(base::Errorf("--%s cannot be combined with --%s", "credit-price", name));
    }
  }
  return {};
}

// The returned command holds a reference to opts, which must outlive it.
std::unique_ptr<Command> consumerAccessCmd(globalOpts& opts) {
  auto cmd = std::make_unique<Command>("access <action> <CRID> [<decision-id>]",
                                       "Manage private invitations and consumer access");
  cmd->long_help = std::string(kAccessLong);
  // runAccess indexes the arguments without checking, so the count has to be settled here.
  cmd->args = [](const Command&, const Args& args) -> base::Error {
    if (args.size() >= 2 && args.size() <= 3) return {};
    return exitcode::UsageError(base::Errorf("accepts between %d and %d arg(s), received %d", 2, 3, args.size()));
  };
  // Shared ownership keeps the flag targets alive after this function returns, because the run
  // closure holds a copy of the pointer.
  auto f = std::make_shared<accessFlags>();
  consumerActionRequest& r = f->request;
  base::cli::FlagSet& fs = cmd->Flags();
  fs.Int64Var(&f->creditPrice, "credit-price", 0, "price in credits for one hour of access (1\u201310)");
  fs.StringVar(&f->rule, "rule", "", "saved private access rule ID or exact name");
  fs.StringVar(&f->ruleFile, "rule-file", "", "use - to apply the private rule snapshot from standard input");
  fs.StringVar(&r.stripeAccount, "stripe-account", "", "connected publisher Stripe account");
  fs.StringVar(&r.stripePrice, "stripe-price", "", "Stripe price for paid contract access; Ombrix collects 3%");
  fs.Int64Var(&r.paymentAccessSeconds, "payment-access-seconds", 0,
              "one-time access duration; zero lasts for the resource lifetime; subscriptions require zero");
  fs.BoolVar(&r.requirePasskey, "require-passkey", false, "email access: require a passkey after email verification");
  fs.StringVar(&r.emailDomain, "email-domain", "", "exact lowercase email domain for email_domain access");
  fs.StringVar(&r.email, "email", "", "email address for an invitation");
  fs.StringVar(&r.mode, "mode", "", "private access policy");
  fs.StringVar(&r.contract, "contract", "", "publisher contract identifier");
  fs.StringVar(&r.cursor, "cursor", "", "next page cursor from a listing");
  // The default of -1 can never be a valid version, which is how a missing flag is told apart from
  // --version 0.
  fs.Int64Var(&r.version, "version", -1, "current policy or decision version");
  fs.StringVar(&r.credentialKind, "credential-kind", "", "passkey or device for a key opt-in");
  fs.StringVar(&r.credentialID, "credential-id", "", "credential id for a key opt-in");
  fs.StringVar(&r.credentialKey, "credential-key", "", "public credential key for a key opt-in");
  fs.StringVar(&r.entitlement, "entitlement", "", "trusted publisher entitlement receipt");
  fs.StringVar(&r.expiresAtText, "expires-at", "",
               "when the approval ends, as an RFC 3339 time (default: the policy's Approvals last; required with "
               "--entitlement)");
  fs.BoolVar(&f->yes, "yes", false, "allow changes to a test CRID on a production endpoint");
  cmd->run = [&opts, f](Command& c, const Args& args) { return runAccess(opts, c, args, *f); };
  return cmd;
}

}  // namespace cli::cmd
