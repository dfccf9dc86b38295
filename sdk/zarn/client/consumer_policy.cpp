/*
 * Decides whether an access policy for a private resource is well formed and whether two policies
 * mean the same, and moves policies to and from JSON. The text checkers feed Validate, which stops
 * at the first broken rule, so the order of its tests fixes the message a caller sees. The
 * creation check builds on both: same definition, then validity, then version. Reading JSON
 * validates nothing, so a policy that was read still has to pass Validate before use.
 */
#include "sdk/zarn/client/consumer_policy.h"

#include <unordered_set>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

namespace {

constexpr base::Duration kDay = base::kHour * 24;
constexpr base::Duration kWeek = kDay * 7;
constexpr base::Duration kMaxApproval = kDay * 365;
constexpr size_t kMaxEmailDomain = 253;
constexpr size_t kMaxAllowedEmails = 256;
constexpr size_t kMaxMailbox = 254;

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// One DNS label of the e-mail domain: 1 to 63 of [a-z0-9-], not starting or ending with "-";
// the last label must start with a letter.
bool validDomainLabel(std::string_view label, bool last) {
  if (label.empty() || label.size() > 63) return false;
  for (char c : label) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  if (label.front() == '-' || label.back() == '-') return false;
  return !last || (label.front() >= 'a' && label.front() <= 'z');
}

bool validEmailDomain(std::string_view domain) {
  if (domain.size() > kMaxEmailDomain) return false;
  std::vector<std::string_view> labels = base::Split(domain, ".");
  if (labels.size() < 2) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (!validDomainLabel(labels[i], i + 1 == labels.size())) return false;
  }
  return true;
}

// prefix followed by 1 to 128 characters accepted by ok.
template <class Pred>
bool prefixedToken(std::string_view s, std::string_view prefix, Pred ok) {
  if (!base::HasPrefix(s, prefix)) return false;
  s.remove_prefix(prefix.size());
  // The bound counts only what follows the prefix, so "acct_" alone is empty here and refused, and
  // a price id may reach 6 + 128 = 134 bytes.
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool validContractID(std::string_view id) {
  return prefixedToken(id, "", [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

base::Error invalid(std::string_view what) {
  return base::Errorf("%w: %s", ErrInvalidResourceRequest, what);
}

// RFC 5322 atext, plus any non-ASCII byte (RFC 6532; the text is checked to be UTF-8 first).
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if (isAlnum(static_cast<char>(c))) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// atoms of atext separated by single dots.
bool dotAtom(std::string_view s) {
  if (s.empty()) return false;
  for (std::string_view atom : base::Split(s, ".")) {
    if (atom.empty()) return false;
    for (char c : atom) {
      if (!isAtext(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

// "[" dtext* "]": printable ASCII but "[", "]" and "\", or non-ASCII.
bool domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char ch : s.substr(1, s.size() - 2)) {
    auto c = static_cast<unsigned char>(ch);
    // The gap between the ranges is 91 to 93, the codes of "[", "\" and "]"; starting at 33 leaves
    // out space and controls, ending at 126 leaves out DEL.
    bool dtext = (c >= 33 && c <= 90) || (c >= 94 && c <= 126) || c >= 0x80;
    if (!dtext) return false;
  }
  return true;
}

}  // namespace

base::Error ConsumerAccessPolicy::Validate() const {
  // An unknown mode is no email mode either, so with a passkey it gets this message and not the
  // one at the end.
  if (RequirePasskey && !emailAccessMode(Mode)) {
    return invalid("require_passkey needs an email access mode");
  }
  if (Version < 1 || Version > kMaxConsumerPolicyVersion) {
    return invalid("invalid consumer policy version");
  }
  if (Mode == "email_domain") {
    if (!validEmailDomain(EmailDomain) || AllowedEmails.size() > kMaxAllowedEmails) {
      return invalid("invalid email domain policy");
    }
    std::unordered_set<std::string_view> seen;
    for (const std::string& email : AllowedEmails) {
      if (!validMailbox(email) || !seen.insert(email).second) {
        return invalid("invalid mailbox exception");
      }
    }
  } else if (!EmailDomain.empty() || !AllowedEmails.empty()) {
    return invalid("email fields require email_domain mode");
  }
  if (!ApprovalExpiresIn.empty()) {
    if (Mode != "review" && Mode != "keys") {
      return invalid("approval_expires_in requires review or keys mode");
    }
    if (!parseApprovalExpiresIn(ApprovalExpiresIn)) {
      return invalid("approval_expires_in must be from 1h to 365d");
    }
  }
  if (Payment) {
    if (Mode != "contract" || !validStripeAccountID(Payment->AccountID) ||
        !validStripePriceID(Payment->PriceID) || Payment->AccessSeconds < 0 ||
        Payment->AccessSeconds > kMaxPaymentAccessSeconds) {
      return invalid("invalid Stripe payment policy");
    }
  }
  if (Mode == "contract") {
    if (!validContractID(ContractID)) return invalid("contract mode requires a bounded contract_id");
    return {};
  }
  // Adding a mode to emailAccessMode makes it accepted here and lets it carry a passkey. A new
  // mode outside that set needs its own branch, or it ends in the error below.
  if (Mode == "keys" || emailAccessMode(Mode)) {
    if (!ContractID.empty()) return invalid("contract_id requires contract mode");
    return {};
  }
  return invalid("unknown consumer access mode");
}

// Lifetimes are compared in canonical form, so "1w" and "7d" match. A refused text is compared as
// written, and an empty one matches only another empty one.
bool ConsumerAccessPolicy::SameDefinition(const ConsumerAccessPolicy& other) const {
  return Mode == other.Mode && RequirePasskey == other.RequirePasskey &&
         ContractID == other.ContractID && EmailDomain == other.EmailDomain &&
         Payment == other.Payment &&
         canonicalApprovalExpiresIn(ApprovalExpiresIn) ==
             canonicalApprovalExpiresIn(other.ApprovalExpiresIn) &&
         AllowedEmails == other.AllowedEmails;
}

bool ConsumerAccessPolicy::Equal(const ConsumerAccessPolicy& other) const {
  return Version == other.Version && SameDefinition(other);
}

void WriteConsumerAccessPolicy(base::json::Writer& w, const ConsumerAccessPolicy& policy) {
  w.BeginObject();
  w.Member("mode", policy.Mode).Member("version", policy.Version);
  w.MemberOmitEmpty("contract_id", policy.ContractID);
  // Once a payment is present its three members are written even when zero, so an access_seconds
  // of 0, the lifetime case, stays visible.
  if (policy.Payment) {
    w.Key("payment").BeginObject();
    w.Member("account_id", policy.Payment->AccountID)
        .Member("price_id", policy.Payment->PriceID)
        .Member("access_seconds", policy.Payment->AccessSeconds);
    w.EndObject();
  }
  w.MemberOmitEmpty("email_domain", policy.EmailDomain)
      .MemberOmitEmpty("allowed_emails", policy.AllowedEmails)
      .MemberOmitEmpty("require_passkey", policy.RequirePasskey)
      .MemberOmitEmpty("approval_expires_in", policy.ApprovalExpiresIn);
  w.EndObject();
}

void ReadConsumerAccessPolicy(base::json::ObjectReader& r, ConsumerAccessPolicy* policy) {
  r.Optional("mode", &policy->Mode);
  r.Optional("version", &policy->Version);
  r.Optional("contract_id", &policy->ContractID);
  r.Optional("payment", [&](base::json::ObjectReader& p) {
    CRIDPaymentPolicy payment;
    p.Optional("account_id", &payment.AccountID);
    p.Optional("price_id", &payment.PriceID);
    p.Optional("access_seconds", &payment.AccessSeconds);
    policy->Payment = std::move(payment);
  });
  r.Optional("email_domain", &policy->EmailDomain);
  r.Optional("allowed_emails", &policy->AllowedEmails);
  r.Optional("require_passkey", &policy->RequirePasskey);
  r.Optional("approval_expires_in", &policy->ApprovalExpiresIn);
}

bool emailAccessMode(std::string_view mode) {
  return mode == "email_capture" || mode == "email_domain" || mode == "invite_only" ||
         mode == "review";
}

std::optional<base::Duration> parseApprovalExpiresIn(std::string_view text) {
  if (text.size() < 2 || text.size() > 16) return std::nullopt;
  char unit = text.back();
  if (unit == 'd' || unit == 'w') {
    if (std::optional<int64_t> n = base::ParseInt(text.substr(0, text.size() - 1))) {
      // At most 15 digits: the product cannot overflow before the bound is checked.
      int64_t max = unit == 'd' ? 365 : 52;
      // 52 weeks are 364 days, the most whole weeks within 365 days; 53 would be 371.
      if (*n < 1 || *n > max) return std::nullopt;
      return (unit == 'd' ? kDay : kWeek) * *n;
    }
  }
  base::Result<base::Duration> d = base::ParseDuration(text);
  // The failure test comes first because the later ones read *d. "90m" passes, "90m30s" is not
  // whole minutes, and "8761h" is one hour past 365 days (8760h).
  if (!d || d->Nanoseconds() % base::kMinute.Nanoseconds() != 0 || *d < base::kHour ||
      *d > kMaxApproval) {
    return std::nullopt;
  }
  return *d;
}

// Tries the coarsest unit first: "24h" becomes "1d", "25h" stays "25h", and "90m" becomes
// "1h30m0s". The output must parse again and survive a second pass unchanged; the fuzz target
// aborts otherwise.
std::string canonicalApprovalExpiresIn(std::string_view text) {
  std::optional<base::Duration> d = parseApprovalExpiresIn(text);
  if (!d) return std::string(text);
  if (d->Nanoseconds() % kDay.Nanoseconds() == 0) return base::Sprintf("%dd", *d / kDay);
  if (d->Nanoseconds() % base::kHour.Nanoseconds() == 0) {
    return base::Sprintf("%dh", *d / base::kHour);
  }
  return d->String();
}

bool validStripeAccountID(std::string_view id) {
  return prefixedToken(id, "acct_", [](char c) { return isAlnum(c); });
}

bool validStripePriceID(std::string_view id) {
  return prefixedToken(id, "price_", [](char c) { return isAlnum(c); });
}

bool validMailbox(std::string_view text) {
  // UTF-8 is checked before the rest because isAtext lets through any byte from 0x80 and the rune
  // loop below decodes the text.
  if (text.size() > kMaxMailbox || !base::unicode::ValidString(text)) return false;
  // A dot-atom local part holds no "@", so the first one ends it; a domain literal may hold
  // more, and the lower-case rule looks at what follows the last.
  size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  if (!dotAtom(local)) return false;
  if (!dotAtom(domain) && !domainLiteral(domain)) return false;
  std::string_view last = text.substr(text.rfind('@') + 1);
  if (base::ToLower(last) != last) return false;
  // isAtext accepts non-ASCII bytes without decoding them, so invisible characters such as a soft
  // hyphen or zero-width joiner are caught only by looking at whole runes here.
  for (size_t i = 0; i < text.size();) {
    base::unicode::Decoded d = base::unicode::DecodeRune(text.substr(i));
    if (base::unicode::IsControl(d.rune) || base::unicode::IsFormat(d.rune)) return false;
    i += d.size;
  }
  return true;
}

bool consumerCreationPolicyConfirmed(std::optional<bool> is_private,
                                     const ConsumerAccessPolicy* returned,
                                     const ConsumerAccessPolicy* requested, bool found_existing) {
  if (requested == nullptr) return true;
  // An unanswered is_private counts as not private. The null test must stay ahead of the call
  // through returned.
  if (!is_private.value_or(false) || returned == nullptr || !returned->SameDefinition(*requested)) {
    return false;
  }
  // An Error is true when it holds a failure. Matching the request does not make a policy valid:
  // both sides may name the same unknown mode.
  if (returned->Validate()) return false;
  // With requested version 1, a returned 3 is confirmed only for a resource that already existed;
  // a returned version below the requested one never is.
  return returned->Version == requested->Version ||
         (found_existing && returned->Version > requested->Version);
}

}  // namespace sdk::zarn
