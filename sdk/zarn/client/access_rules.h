// The account's library of named access rules, one rule at a time. Newer versions of the service
// or of other clients may add members, so each rule record keeps every member it does not model
// and writes it back unchanged, while members whose names differ from a modelled name only in
// letter case are refused both ways.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace sdk::zarn {

// Members a record does not model, by key; empty when there are none.
using UnknownJSONFields = std::map<std::string, base::json::RawValue>;

struct AccessRuleLinkLimits {
  std::string ExpiresIn;                  // "expires_in", always written
  std::optional<bool> OneTimeUse;         // "one_time_use", written when present
  std::string SessionDuration;            // "session_duration", written when non-empty
  UnknownJSONFields Unknown;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  bool operator==(const AccessRuleLinkLimits&) const = default;
};

struct AccessRulePayment {
  std::string PriceID;        // "price_id"
  int64_t AccessSeconds = 0;  // "access_seconds"
  UnknownJSONFields Unknown;

  base::Result<std::string> MarshalJSON() const;
  base::Error UnmarshalJSON(std::string_view data);
  bool operator==(const AccessRulePayment&) const = default;
};

struct AccessRule {
  std::string ID;                                // "id"
  std::string Name;                              // "name"
  std::string Mode;                              // "mode"
  std::string EmailDomain;                       // "email_domain", when non-empty
  std::vector<std::string> AllowedEmails;        // "allowed_emails", when non-empty
  std::string ContractID;                        // "contract_id", when non-empty
  std::optional<bool> RequirePasskey;            // "require_passkey", when present
  std::optional<AccessRuleLinkLimits> LinkLimits;  // "link_limits", when present
  std::string ApprovalExpiresIn;                 // "approval_expires_in", when non-empty
  std::optional<AccessRulePayment> Payment;      // "payment", when present
  UnknownJSONFields Unknown;

  // True when the rule, its link limits or its payment holds an unmodelled member.
  bool HasUnknownFields() const;

  // Modelled members in the order above, then the unmodelled ones sorted by key, each written
  // as its compact JSON text. Fails when an unmodelled key names a modelled one in any case.
  base::Result<std::string> MarshalJSON() const;
  // Modelled members by the usual lenient rules (keys matched ignoring case, the last of
  // repeated members counts, null leaves a field unset); the rest into Unknown. Fails when a
  // key differs from a modelled key only in letter case.
  base::Error UnmarshalJSON(std::string_view data);
  bool operator==(const AccessRule&) const = default;
};

// The library as the service answers it.
struct AccessRules {
  std::string AccountID;            // "account_id"
  int64_t Version = 0;              // "version"
  std::vector<AccessRule> Items;    // "items": the account's custom rules
  std::vector<AccessRule> BuiltIns;  // "built_ins": the rules the service offers
  std::string QuickShareRuleID;     // "quick_share_rule_id", when non-empty
};

// The three rule records, for modeledField.
enum class accessRuleRecord : uint8_t { kRule, kLinkLimits, kPayment };
// The modelled key of the record that equals key ignoring letter case (base::EqualFold), or
// nothing. Each record is matched against its own members only.
std::optional<std::string_view> modeledField(accessRuleRecord record, std::string_view key);

}  // namespace sdk::zarn
