// Saved access rules as the commands use them: the rules command tree, the reading of a rule from
// standard input, the texts rule and store failures are shown with, the sync with the account's
// library, and the choice of one rule (with the link limits of public rules remembered per CRID)
// for the commands that publish, share and change access.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/accessrules/definition.h"
#include "apps/cli/accessrules/library.h"
#include "apps/cli/api/client.h"
#include "apps/cli/api/publish.h"
#include "apps/cli/cmd/options.h"
#include "apps/cli/connector/state/access_rules.h"
#include "apps/cli/exitcode/user_message.h"
#include "base/cli/command.h"
#include "base/context.h"
#include "base/error.h"

namespace cli::cmd {

// The largest rule, or list of additional e-mail addresses, read from standard input.
inline constexpr size_t kMaxRuleInput = 262144;

// A rule or store failure with the sentence the user reads. Its text and user message are both
// message; it unwraps to cause, so exit codes and kind tests follow the cause.
class accessRuleCommandError final : public base::ErrorValue, public exitcode::UserMessenger {
 public:
  accessRuleCommandError(std::string message, base::Error cause)
      : message(std::move(message)), cause(std::move(cause)) {}
  std::string Message() const override { return message; }
  std::vector<base::Error> Unwrap() const override { return {cause}; }
  std::string UserMessage() const override { return message; }

  std::string message;
  base::Error cause;
};

// The sentence for a rule or store failure anywhere in err's chain, or "" for any other error.
std::string ruleErrorMessage(const base::Error& err);
// err as an accessRuleCommandError when ruleErrorMessage has a sentence for it, else unchanged.
base::Error explainRuleError(const base::Error& err);

// The flags that shape a rule, shared by the commands that build one.
struct ruleSettingFlags {
  bool requirePasskey = false;
  std::string expiresIn;
  bool oneBrowser = false;  // --once
  std::string sessionLength;  // --stays-open-for
  std::string approvals;      // --approvals-last

  // Adds the five flags and a name normaliser that maps "one-browser" to "once" and
  // "session-length" to "stays-open-for" before the normaliser installed earlier.
  void Register(base::cli::Command& cmd);
  // Copies the flags given on the command line into rule; a plain error for the caller to make a
  // usage error of.
  base::Error apply(base::cli::Command& cmd, accessrules::Definition& rule) const;
};

// A version-4 UUID from the secure random source.
base::Result<std::string> newRuleID();
// Trimmed; the part after the last "@" lower-cased.
std::string normalizeEmail(std::string_view email);
// The additional e-mail addresses of --emails-file -, normalised.
base::Result<std::vector<std::string>> readAllowedEmails(base::cli::Command& cmd, globalOpts& opts,
                                                         std::string_view value);
// One rule piped to standard input for the flag named flagName ("--file", "--rule-file"),
// decoded strictly and validated.
base::Result<accessrules::Definition> readRuleDefinition(base::cli::Command& cmd, globalOpts& opts,
                                                         std::string_view value, std::string_view flagName);
// The usage error for a created rule that failed validation.
base::Error ruleInputError(const accessrules::Definition& rule);
// A given --version must not be negative.
base::Error checkOptionalRuleVersion(base::cli::Command& cmd, int64_t version);

// The access-rule store of the sharing state directory.
base::Result<local::state::AccessRuleStore> ruleStore(globalOpts& opts);
// Opens the store, runs op and prints the snapshot it returns.
using ruleStoreOperation =
    std::function<base::Result<accessrules::Snapshot>(const local::state::AccessRuleStore&)>;
base::Error printRuleStore(globalOpts& opts, const ruleStoreOperation& op);

std::unique_ptr<base::cli::Command> rulesCmd(globalOpts& opts);
std::unique_ptr<base::cli::Command> ruleCreateCmd(globalOpts& opts);

// ---- sync with the account's library ----------------------------------------------------------

// The library of an account that could not be reached: every call fails with err.
class unreachableRules final : public accessrules::Remote {
 public:
  explicit unreachableRules(base::Error err) : err_(std::move(err)) {}
  base::Result<accessrules::AccountLibrary> Load(const base::Context&) override { return std::unexpected(err_); }
  base::Result<accessrules::AccountLibrary> Replace(const base::Context&, int64_t,
                                                    const std::optional<std::vector<accessrules::Definition>>&) override {
    return std::unexpected(err_);
  }

 private:
  base::Error err_;
};

// What a sync left: the rule list (SchemaVersion 0 when none came back) and the error.
struct ruleSyncOutcome {
  accessrules::Snapshot snapshot;
  base::Error err;
};
// Syncs the saved rules with the linked client (opts.registeredClient when none is given), the
// account of ZARN_API_KEY, or this device's own account link.
ruleSyncOutcome syncRules(globalOpts& opts, const base::Context& ctx, std::shared_ptr<ServiceClient> linked = nullptr);
// The notice for a sync's outcome and whether the outcome ends a command successfully.
std::pair<std::string, bool> ruleSyncNotice(const accessrules::Snapshot& snapshot, const base::Error& err);
base::Error runRulesSync(globalOpts& opts, const base::Context& ctx);
// The quiet sync after a device was linked to an account: at most 5 s, at most one warning,
// never a failure.
void reconcileRulesAfterLink(globalOpts& opts, const base::Context& ctx, std::shared_ptr<ServiceClient> linked = nullptr);

// ---- rule selection and link limits -------------------------------------------------------------

// The rule --rule or --rule-file names.
base::Result<accessrules::Definition> selectedRule(globalOpts& opts, base::cli::Command& cmd, std::string_view rule,
                                                   std::string_view ruleFile);
// Whether a saved rule has exactly this name; unreadable rules count as none.
bool savedRuleNamed(globalOpts& opts, base::cli::Command& cmd, std::string_view name);
// --rule and --rule-file exclude each other and every other access setting.
base::Error validateRuleSelectionFlags(base::cli::Command& cmd);
// Fills in the connected payment account of a policy that takes payments.
base::Error completeRulePayment(const base::Context& ctx, ServiceClient& client,
                                std::optional<sdk::zarn::ConsumerAccessPolicy>& policy);
base::Error setStripePayment(std::optional<sdk::zarn::ConsumerAccessPolicy>& policy, std::string_view account,
                             std::string_view price, int64_t accessSeconds);
// The client's payment operations that connect the payment provider.
base::Result<std::shared_ptr<api::publisherStripePayments>> publisherPayments(ServiceClient& client);

using optionalLimits = std::optional<accessrules::LinkLimits>;
// The limits links of a published resource get, saved for the CRID where that applies.
base::Result<optionalLimits> ruleLinkLimits(globalOpts& opts, const base::Context& ctx,
                                            const accessrules::Definition* rule, api::Published& published);
void recordRuleSettingsDifference(const accessrules::Definition* rule, api::Published& published,
                                  const optionalLimits& limits);
base::Error saveRuleLinkLimits(globalOpts& opts, const base::Context& ctx, const std::string& crid,
                               const optionalLimits& limits);
// Mints the first limited link after publishing; a failure is a warning, and with a rule a failure.
base::Error mintRuleLink(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                         const accessrules::Definition* rule, api::Published& published, const optionalLimits& limits);
base::Error applyRuleToShare(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                             const accessrules::Definition* rule, api::Published& published);
// The limits remembered for crid; none without a default state directory.
base::Result<optionalLimits> savedLinkLimits(globalOpts& opts, const base::Context& ctx, const std::string& crid);
// Forgets the limits of a CRID the service reports as deleted (410 "resource_tombstoned");
// failures are warnings.
void forgetTombstonedLinkLimits(globalOpts& opts, const base::Context& ctx, const std::string& crid,
                                const base::Error& err);
base::Error forgetLinkLimits(const base::Context& ctx, const std::string& dir, const std::string& crid,
                             base::Clock& clock);
base::Result<local::state::ShareRuleStore> shareRuleStore(globalOpts& opts);

}  // namespace cli::cmd
