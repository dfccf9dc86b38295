// Saved access rules: one named, reusable answer to "who may open this". A rule is an access
// mode with its settings or, for public rules, limits on the links handed out. This file holds
// the rule record with its strict JSON form (which hands back rules written by newer versions
// byte for byte), the checks of one rule, the built-in rules, the duration texts rules use and
// equality of rules. Pure: no state, no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace cli::accessrules {

inline constexpr base::Kind ErrRulesChanged{"access rules changed; reload before retrying"};
inline constexpr base::Kind ErrRulesOtherAccount{
    "access rules belong to another account or deployment; use that profile"};
inline constexpr base::Kind ErrRulesLocalOnly{
    "access rules are local until this device is linked to an account"};
inline constexpr base::Kind ErrRuleNotFound{"access rule not found"};
inline constexpr base::Kind ErrRuleNameAmbiguous{"more than one access rule has this name; use its ID"};
inline constexpr base::Kind ErrRuleNameTaken{"an access rule with this name already exists"};
inline constexpr base::Kind ErrRulesLimit{"access rules exceed the 100-rule or size limit"};
inline constexpr base::Kind ErrRuleNewerSettings{
    "access rule has settings from a newer Zarn app and cannot be changed or used here"};
// "access rules changed; reload before retrying: resolve this rule's sync conflict first", which
// also matches ErrRulesChanged. Made on first use; every call returns the same error.
const base::Error& ErrRuleSyncConflict();

// Every failure to read a rule, whatever the cause.
inline constexpr base::Kind errInvalidDefinition{"invalid access rule definition"};

// A concrete access window chosen by a command for one link; never serialised.
struct AccessWindow {
  base::Time Start;
  base::Time End;
};

struct LinkLimits {
  std::optional<AccessWindow> Window{};
  std::string ExpiresIn{};                       // "expires_in": the link's lifetime
  std::optional<bool> OneTimeUse{};              // "one_time_use": the link opens once
  std::optional<std::string> SessionDuration{};  // "session_duration": how long one opening lasts

  // expires_in within ExpiresInBounds; a present session_duration whole seconds within
  // SessionDurationBounds.
  base::Error Validate() const;
  // For an expiry the user types: within ExpiresInBounds, at most 16 bytes, whole seconds.
  base::Error ValidateNewExpiry() const;
};

struct Payment {
  std::string PriceID;        // "price_id"
  int64_t AccessSeconds = 0;  // "access_seconds"
};

// Inclusive bounds of a duration text.
struct Bounds {
  base::Duration Min;
  base::Duration Max;
  // The span of ParseDuration and whether it parsed within the bounds.
  std::pair<base::Duration, bool> Parse(std::string_view text) const;
};

inline constexpr Bounds ExpiresInBounds{base::kMinute, base::kHour * 24 * 30};
inline constexpr Bounds SessionDurationBounds{base::kSecond, base::kHour * 24};
inline constexpr Bounds ApprovalExpiresInBounds{base::kHour, base::kHour * 24 * 365};

// One access rule. Optional members are absent unless given; absent and false differ.
class Definition {
 public:
  std::string ID;    // "id": a lower-case UUID, "builtin.*" or "once"
  std::string Name;  // "name"
  std::string Mode;  // "mode": "public" or a consumer access mode
  std::string EmailDomain;                       // "email_domain": email_domain mode only
  std::vector<std::string> AllowedEmails;        // "allowed_emails": email_domain mode only
  std::string ContractID;                        // "contract_id": contract mode only
  std::optional<bool> RequirePasskey;            // "require_passkey"
  std::optional<cli::accessrules::LinkLimits> LinkLimits;  // "link_limits": public mode only
  std::optional<std::string> ApprovalExpiresIn;  // "approval_expires_in": review and keys
  std::optional<cli::accessrules::Payment> Payment;  // "payment": contract mode only

  // Strict reading; any failure is errInvalidDefinition. A rule holding members this version
  // does not model keeps its own compact text to write back.
  base::Error UnmarshalJSON(std::string_view data);
  // Compact JSON ("<", ">" and "&" as they are). A rule read with unmodelled members gives its
  // text exactly as read, and fails with ErrRuleNewerSettings once its fields were changed.
  base::Result<std::string> MarshalJSON() const;
  // True when the rule was read with members this version does not model.
  bool HasUnknownFields() const { return !raw_.empty(); }
  // A built-in rule must be recognised as one; a custom rule passes the settings, identity,
  // name and policy checks.
  base::Error Validate(bool built_in) const;
  // The consumer access policy of the rule at a version (a payment names no account).
  sdk::zarn::ConsumerAccessPolicy Policy(int64_t version) const;

  base::Error validateSettings() const;
  bool builtIn() const;

 private:
  friend bool sameItem(const Definition& a, const Definition& b);
  std::string raw_;
};

// The same id, name, access definition, settings and unmodelled members.
bool sameItem(const Definition& a, const Definition& b);

// The five built-in rules in their order, and the one-time-link preset.
const std::vector<Definition>& BuiltInRules();
const Definition& OnceRule();

// A duration text: N "d" (days) or N "w" (weeks) for a decimal N, else the common duration
// syntax (90s, 1h30m, 1.5h). Negative spans are refused.
base::Result<base::Duration> ParseDuration(std::string_view text);

// Both absent, or both present with the same lifetimes and one-time flag (absent counts as
// false); duration texts that parse compare by span.
bool SameEffectiveLinkLimits(const std::optional<LinkLimits>& a, const std::optional<LinkLimits>& b);
// Same length and, position by position, the same id, name, access definition, settings and
// unmodelled members.
bool EqualItems(const std::vector<Definition>& a, const std::vector<Definition>& b);

// The name rule: UTF-8, 1 to 120 code points, not blank, no control, format or line-breaking
// characters except joiners inside words and emoji, at most three marks on a base.
bool validName(std::string_view name);

}  // namespace cli::accessrules
