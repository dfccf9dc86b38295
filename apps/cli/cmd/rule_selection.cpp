// Taking access settings from one rule: the rule that --rule or --rule-file names, the payment
// account a paid rule needs, and the link limits of public rules, remembered per CRID so that
// later links of the same resource get the same limits.
#include <filesystem>

#include "apps/cli/cmd/commands.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/root.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/connector/state/state.h"
#include "apps/cli/exitcode/exitcode.h"
#include "base/format.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using base::cli::Command;

// Three functions give this text when the state directory resolves to an empty path:
// savedLinkLimits, forgetLinkLimits and shareRuleStore.
constexpr std::string_view kNoProfile = "share rules require a profile";

// The access-setting flags a rule stands for, in the order they are looked for.
constexpr std::string_view kAccessSettingFlags[] = {
    "public",          "private",        "allow-device-key", "allow-requests", "access",       "require-passkey",
    "email-domain",    "contract",       "mode",             "stripe-account", "stripe-price", "payment-access-seconds"};

// Tells whether the user passed the flag, whatever its value, so --require-passkey=false beside
// --rule still counts as an access setting.
bool flagGiven(Command& cmd, std::string_view name) { return cmd.Flags().Changed(name); }

}  // namespace

// Looks in two passes: the definitions built into the program first, then the saved rules. An ID
// match in the first pass returns without opening the store, so ready-made rules work by ID even
// when saved rules cannot be read.
base::Result<accessrules::Definition> selectedRule(globalOpts& opts, Command& cmd, std::string_view rule,
                                                   std::string_view ruleFile) {
  // Where the command does not declare --rule-file, a non-empty ruleFile argument is the signal
  // instead. Where it does, an explicitly empty value still counts as given and is refused by
  // readRuleDefinition, which accepts only "-".
  bool fileGiven = cmd.Flags().Lookup("rule-file") != nullptr ? flagGiven(cmd, "rule-file") : !ruleFile.empty();
  if (fileGiven) return readRuleDefinition(cmd, opts, ruleFile, "--rule-file");
  if (base::TrimSpace(rule).empty()) {
    return std::unexpected(exitcode::UsageError(base::NewError("--rule requires an access rule ID or exact name")));
  }
  const std::vector<accessrules::Definition> preset = {accessrules::OnceRule()};
  base::Result<accessrules::Definition> found = accessrules::Find(rule, preset, accessrules::BuiltInRules());
  if (found) {
    // An ID match is final. A name match may also fit a saved rule, and picking the ready-made one
    // silently could apply the wrong access, so the user is asked for the ID instead.
    if (found->ID == rule || !savedRuleNamed(opts, cmd, rule)) return found;
    return std::unexpected(explainRuleError(base::Error(accessrules::ErrRuleNameAmbiguous)));
  }
  base::Result<local::state::AccessRuleStore> store = ruleStore(opts);
  if (!store) return std::unexpected(explainRuleError(store.error()));
  base::Result<accessrules::Snapshot> snapshot = store->Current(cmd.Context());
  if (!snapshot) return std::unexpected(explainRuleError(snapshot.error()));
  found = accessrules::Find(rule, snapshot->BuiltIns, snapshot->Items);
  if (!found) return std::unexpected(explainRuleError(found.error()));
  // A rule with fields this program does not know cannot be applied faithfully, so it is refused
  // rather than used in part.
  if (found->HasUnknownFields()) {
    return std::unexpected(explainRuleError(base::Error(accessrules::ErrRuleNewerSettings)));
  }
  return found;
}

// Answers false whenever saved rules cannot be consulted, so a missing or unreadable store does
// not block a default rule chosen by name. The comparison is exact, including case.
bool savedRuleNamed(globalOpts& opts, Command& cmd, std::string_view name) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir || dir->empty()) return false;
  std::error_code ec;
  // Tested before the store is opened, so without a directory no store is touched. The error_code
  // overload keeps a filesystem failure from throwing.
  if (!std::filesystem::is_directory(*dir, ec)) return false;
  base::Result<local::state::AccessRuleStore> store = local::state::OpenAccessRules(*dir, opts.resolvedEndpoint, opts.timeSource());
  base::Result<accessrules::Snapshot> snapshot =
      store ? store->Current(cmd.Context()) : base::Result<accessrules::Snapshot>(std::unexpected(store.error()));
  if (!snapshot) {
    opts.debugf(base::Sprintf("saved access rules are unreadable; using the default rule named %q: %v", name,
                              snapshot.error()));
    return false;
  }
  for (const accessrules::Definition& r : snapshot->Items) {
    if (r.Name == name) return true;
  }
  return false;
}

// A rule stands for a complete set of access settings, so it is refused beside any listed flag;
// otherwise it would be unclear which of the two wins.
base::Error validateRuleSelectionFlags(Command& cmd) {
  bool rule = flagGiven(cmd, "rule"), file = flagGiven(cmd, "rule-file");
  if (!rule && !file) return {};
  if (rule && file) return exitcode::UsageError(base::NewError("choose --rule or --rule-file, not both"));
  for (std::string_view name : kAccessSettingFlags) {
    if (flagGiven(cmd, name)) {
      return exitcode::UsageError(base::NewError("an access rule cannot be combined with other access settings"));
    }
  }
  return {};
}

base::Result<std::shared_ptr<api::publisherStripePayments>> publisherPayments(ServiceClient& client) {
  std::shared_ptr<api::ConsumerManagementClient> management = client.ConsumerManagement();
  // The cast yields null when the client does not implement the payments interface or when
  // management itself is null; both become the error below. The result shares ownership with
  // management, so it outlives that local variable.
  auto payments = std::dynamic_pointer_cast<api::publisherStripePayments>(management);
  if (!payments) return std::unexpected(base::NewError("publisher payments are unavailable in this client"));
  return payments;
}

// Fills in the account that a paid rule leaves blank. A policy without payment, or with an account
// already set, returns unchanged and costs no service call.
base::Error completeRulePayment(const base::Context& ctx, ServiceClient& client,
                                std::optional<sdk::zarn::ConsumerAccessPolicy>& policy) {
  if (!policy || !policy->Payment || !policy->Payment->AccountID.empty()) return {};
  base::Result<std::shared_ptr<api::publisherStripePayments>> payments = publisherPayments(client);
  if (!payments) return payments.error();
  base::Result<std::string> account = (*payments)->PublisherStripeAccount(ctx);
  if (!account) {
    int code = exitcode::FromError(account.error());
    // Only temporary failures get the advice to try again later; others keep their own error. The
    // original error is passed along as the cause.
    if (code == exitcode::kRateLimited || code == exitcode::kUnavailable) {
      return base::MakeError<accessRuleCommandError>(
          "This rule takes payments, but your payments account could not be checked right now. Nothing was published "
          "or changed; try again later.",
          account.error());
    }
    return account.error();
  }
  // A successful answer with an empty account means none is connected, which the user must fix, so
  // it is reported as invalid input and not as a service failure.
  if (account->empty()) {
    static constexpr std::string_view kNotConnected =
        "This rule takes payments, but no Stripe account is connected. Run zarn payments connect, then try again.";
    return base::MakeError<exitcode::invalidInputError>(std::string(kNotConnected),
                                                        base::NewError(std::string(kNotConnected)));
  }
  // Copied first because setStripePayment takes the price as a view and overwrites
  // policy->Payment, the object that view would otherwise point into.
  sdk::zarn::CRIDPaymentPolicy payment = *policy->Payment;
  return setStripePayment(policy, *account, payment.PriceID, payment.AccessSeconds);
}

// With all three values unset there is nothing to do and the policy stays as it is. Once one is
// set, all are checked together, and Payment is replaced only after every check passes.
base::Error setStripePayment(std::optional<sdk::zarn::ConsumerAccessPolicy>& policy, std::string_view account,
                             std::string_view price, int64_t accessSeconds) {
  if (account.empty() && price.empty() && accessSeconds == 0) return {};
  // The unsigned casts let one comparison refuse both ends: -1 becomes 18446744073709551615, far
  // above the maximum, while 0 passes.
  if (!policy || policy->Mode != "contract" || !sdk::zarn::validStripeAccountID(account) ||
      !sdk::zarn::validStripePriceID(price) ||
      static_cast<uint64_t>(accessSeconds) > static_cast<uint64_t>(sdk::zarn::kMaxPaymentAccessSeconds)) {
    return exitcode::UsageError(base::NewError(
        "stripe payments require contract access, --stripe-account, --stripe-price and a valid "
        "--payment-access-seconds"));
  }
  policy->Payment = sdk::zarn::CRIDPaymentPolicy{std::string(account), std::string(price), accessSeconds};
  return {};
}

// Chooses the limits for this publish: a new item takes the rule's, an existing one keeps what was
// saved for its CRID. For example, a rule with 1h on an item saved with 7d yields 7d and marks the
// difference in published. An empty result means no limited link is made.
base::Result<optionalLimits> ruleLinkLimits(globalOpts& opts, const base::Context& ctx,
                                            const accessrules::Definition* rule, api::Published& published) {
  const bool ruleLimits = rule != nullptr && rule->LinkLimits.has_value();
  bool existing = published.FoundExisting.value_or(false);
  std::optional<base::Result<optionalLimits>> saved;
  // An unset FoundExisting leaves open whether the item is new. A saved entry then counts as proof
  // that it existed, and so does a failed read, because treating the item as new would overwrite
  // limits that could not be seen.
  if (!published.FoundExisting && ruleLimits) {
    saved = savedLinkLimits(opts, ctx, published.CRID);
    existing = !*saved || (*saved)->has_value();
  }
  if (rule == nullptr && !existing) return optionalLimits();
  optionalLimits effective;
  bool save = false;
  if (!existing) {
    effective = rule->LinkLimits;
    save = true;
  } else {
    if (!saved) saved = savedLinkLimits(opts, ctx, published.CRID);
    if (!*saved) {
      // With a rule the user asked for specific settings, so unreadable limits are an error.
      // Without one the publish itself stands, so a warning is enough, and the empty result keeps
      // mintRuleLink from making a link.
      if (rule != nullptr) return std::unexpected((*saved).error());
      opts.printer().Warnf("Published %s, but its saved link limits could not be read, so no link was made: %v",
                           published.CRID, (*saved).error());
      return optionalLimits();
    }
    // An existing item with nothing saved adopts the rule's limits only when published explicitly
    // says it is not private; an unset Private is not enough. Otherwise the saved value wins, even
    // when it is empty.
    if (!(*saved)->has_value() && ruleLimits && published.Private.has_value() && !*published.Private) {
      effective = rule->LinkLimits;
      save = true;
    } else {
      effective = **saved;
    }
    recordRuleSettingsDifference(rule, published, effective);
  }
  // Saving comes before applyRuleToShare mints the link, so a failed save stops the command before
  // a link exists whose limits later publishes would not know.
  if (save) {
    if (base::Error err = saveRuleLinkLimits(opts, ctx, published.CRID, effective)) return std::unexpected(err);
  }
  return effective;
}

// The two policies differ at most in ApprovalExpiresIn, so the comparison covers only link limits
// and approval lifetime. A rule with an approval lifetime on an item published without one sets
// OtherSettings.
void recordRuleSettingsDifference(const accessrules::Definition* rule, api::Published& published,
                                  const optionalLimits& limits) {
  if (rule == nullptr) return;
  sdk::zarn::ConsumerAccessPolicy p = rule->Policy(1);
  sdk::zarn::ConsumerAccessPolicy q = p;
  q.ApprovalExpiresIn = published.ConsumerAccess ? published.ConsumerAccess->ApprovalExpiresIn : "";
  published.OtherSettings = !accessrules::SameEffectiveLinkLimits(limits, rule->LinkLimits) || !q.SameDefinition(p);
}

base::Error saveRuleLinkLimits(globalOpts& opts, const base::Context& ctx, const std::string& crid,
                               const optionalLimits& limits) {
  // Empty limits are skipped, not written, so this function cannot clear an entry;
  // forgetLinkLimits does that.
  if (!limits) return {};
  base::Result<local::state::ShareRuleStore> store = shareRuleStore(opts);
  base::Error err = store ? store->Set(ctx, crid, limits) : store.error();
  if (err) return base::Errorf("%s was published, but its link limits could not be saved on this device: %w", crid, err);
  return {};
}

base::Error mintRuleLink(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                         const accessrules::Definition* rule, api::Published& published, const optionalLimits& limits) {
  if (!limits) return {};
  base::Result<api::ShareLink> link = client.MintLimitedLink(ctx, published.CRID, *limits);
  // Runs before the mint error is turned into a result, so limits of a deleted resource are
  // dropped even though this function goes on to fail.
  forgetTombstonedLinkLimits(opts, ctx, published.CRID, link ? base::Error() : link.error());
  base::Error err = verifyShareLink(published.CRID, link ? &*link : nullptr, link ? base::Error() : link.error());
  // link is dereferenced only after verifyShareLink returned no error, so that function must
  // report a failed mint. LimitedLink is set only when both checks pass.
  if (!err) err = opts.verifyLink(ctx, link->ZARN, published.CRID);
  if (!err) {
    published.LimitedLink = std::make_shared<api::ShareLink>(std::move(*link));
    return {};
  }
  output::Printer p = opts.printer();
  p.Warnf("The link with the rule's limits was not made for %s. Run the same publish again.", published.CRID);
  // Without a rule the limits came from an earlier publish, so the warning suffices and the
  // command succeeds. With a rule the failure is returned, joined with any error from printing it.
  if (rule == nullptr) return {};
  return base::Join({err, p.PublishLinkFailure(published)});
}

base::Error applyRuleToShare(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                             const accessrules::Definition* rule, api::Published& published) {
  base::Result<optionalLimits> limits = ruleLinkLimits(opts, ctx, rule, published);
  if (!limits) return limits.error();
  return mintRuleLink(opts, ctx, client, rule, published, *limits);
}

// Keeps "no limits saved" (an empty optional) apart from "could not tell" (an error);
// ruleLinkLimits depends on that difference.
base::Result<optionalLimits> savedLinkLimits(globalOpts& opts, const base::Context& ctx, const std::string& crid) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) {
    // Without a default state directory there is no place where limits could have been saved, so
    // this counts as none.
    if (base::Is(dir.error(), local::state::ErrNoDefaultStateDir)) return optionalLimits();
    return std::unexpected(dir.error());
  }
  if (dir->empty()) return std::unexpected(base::NewError(std::string(kNoProfile)));
  base::Result<optionalLimits> limits = local::state::ShareRuleStore(*dir, opts.timeSource()).Get(ctx, crid);
  if (!limits) return std::unexpected(explainRuleError(limits.error()));
  return limits;
}

void forgetTombstonedLinkLimits(globalOpts& opts, const base::Context& ctx, const std::string& crid,
                                const base::Error& err) {
  if (ctx.Err()) return;
  const auto* serviceErr = base::As<api::Error>(err);
  // Both the status and the code must match, so a 410 for another reason leaves the saved limits
  // in place. A success arrives here as an empty error and also returns.
  if (serviceErr == nullptr || serviceErr->StatusCode != 410 || serviceErr->Code != "resource_tombstoned") return;
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  base::Error failure;
  if (!dir) {
    if (base::Is(dir.error(), local::state::ErrNoDefaultStateDir)) return;
    failure = dir.error();
  } else {
    failure = forgetLinkLimits(ctx, *dir, crid, opts.timeSource());
  }
  // Only a warning, because the caller already handles the mint error that led here.
  if (failure) opts.printer().Warnf("%s is deleted, but its saved link limits could not be removed: %v", crid, failure);
}

base::Error forgetLinkLimits(const base::Context& ctx, const std::string& dir, const std::string& crid,
                             base::Clock& clock) {
  if (dir.empty()) return base::NewError(std::string(kNoProfile));
  return local::state::ShareRuleStore(dir, clock).Set(ctx, crid, std::nullopt);
}

// Unlike savedLinkLimits, a missing default directory is an error here, since the caller has
// limits to write and nowhere to put them.
base::Result<local::state::ShareRuleStore> shareRuleStore(globalOpts& opts) {
  base::Result<std::string> dir = opts.resolveShareStateDir("");
  if (!dir) return std::unexpected(dir.error());
  if (dir->empty()) return std::unexpected(base::NewError(std::string(kNoProfile)));
  return local::state::ShareRuleStore(*dir, opts.timeSource());
}

}  // namespace cli::cmd
