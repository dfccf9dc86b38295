// Who may open a private resource: the consumer access policy, the checks every policy passes
// before it is sent, and the comparisons that confirm what the service stored. Pure: nothing here
// does input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::json {
class ObjectReader;
class Writer;
}  // namespace base::json

namespace sdk::zarn {

// Policy versions run from 1 to 2^53 - 1, the integers a JSON number carries exactly.
inline constexpr int64_t kMaxConsumerPolicyVersion = 9007199254740991;
// One-time paid access lasts at most 3,650 days.
inline constexpr int64_t kMaxPaymentAccessSeconds = 315360000;

// Paid access through the payment provider (also the answer of the price operations).
struct CRIDPaymentPolicy {
  std::string AccountID;  // "acct_" and 1 to 128 ASCII letters or digits
  std::string PriceID;    // "price_" and 1 to 128 ASCII letters or digits
  // 0 to kMaxPaymentAccessSeconds; 0 means the resource's lifetime (subscriptions use 0).
  int64_t AccessSeconds = 0;

  bool operator==(const CRIDPaymentPolicy&) const = default;
};

struct ConsumerAccessPolicy {
  // "email_capture", "email_domain", "invite_only", "review", "keys" or "contract".
  std::string Mode;
  // 1 to kMaxConsumerPolicyVersion; an update carries the current version + 1.
  int64_t Version = 0;
  std::string ContractID;                    // "contract" mode only
  std::optional<CRIDPaymentPolicy> Payment;  // "contract" mode only
  std::string EmailDomain;                   // "email_domain" mode only
  std::vector<std::string> AllowedEmails;    // "email_domain" mode only; order matters
  bool RequirePasskey = false;
  std::string ApprovalExpiresIn;  // "review" and "keys" modes only

  // Nothing when the policy may be sent; otherwise an error over ErrInvalidResourceRequest
  // naming the first rule it breaks.
  base::Error Validate() const;
  // Both grant the same access; the version is not compared.
  bool SameDefinition(const ConsumerAccessPolicy& other) const;
  // The same definition and the same version.
  bool Equal(const ConsumerAccessPolicy& other) const;
};

// The JSON form: "mode", "version", then "contract_id", "payment" ("account_id", "price_id",
// "access_seconds"), "email_domain", "allowed_emails", "require_passkey" and
// "approval_expires_in", each left out when empty, false or absent.
void WriteConsumerAccessPolicy(base::json::Writer& w, const ConsumerAccessPolicy& policy);
// Reads the members above from an answer's object (as the reader r is set up: lenient answers
// ignore unknown members).
void ReadConsumerAccessPolicy(base::json::ObjectReader& r, ConsumerAccessPolicy* policy);

// The modes whose consumers verify an e-mail address first ("email_capture", "email_domain",
// "invite_only", "review"): the ones a passkey requirement may be added to.
bool emailAccessMode(std::string_view mode);

// How long an approval lasts: 2 to 16 bytes, either N "d" / N "w" (N whole, 1h to 365 days) or a
// duration text that is a whole number of minutes from 1h to 365 days. Nothing when refused.
std::optional<base::Duration> parseApprovalExpiresIn(std::string_view text);
// Whole days as "Nd", whole hours as "Nh", else "XhYm0s"; a refused text comes back unchanged.
std::string canonicalApprovalExpiresIn(std::string_view text);
// The payment provider's identifiers: "acct_" or "price_" and 1 to 128 ASCII letters or digits.
bool validStripeAccountID(std::string_view id);
bool validStripePriceID(std::string_view id);
// One plain mailbox address: a dot-atom local part (non-ASCII UTF-8 allowed), "@", a dot-atom or
// domain-literal domain in lower case; at most 254 bytes; no control or format characters. Quoted
// local parts, comments, white space, display names and angle brackets are refused.
bool validMailbox(std::string_view text);
// Whether a resource that was created (or found, found_existing) for a requested policy shows it:
// private, carrying a valid policy with the requested definition, at the requested version (or a
// later one when the resource already existed). No requested policy confirms anything.
bool consumerCreationPolicyConfirmed(std::optional<bool> is_private,
                                     const ConsumerAccessPolicy* returned,
                                     const ConsumerAccessPolicy* requested, bool found_existing);

}  // namespace sdk::zarn
