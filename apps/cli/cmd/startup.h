// Values that commands check their input against, each built once on first use and kept for
// the life of the process (so a command that does not use one never builds it).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace cli::cmd {

// 64 lower-case hexadecimal digits: a consumer decision identifier.
const re2::RE2& decisionIDPattern();
// "acct_" and 1 to 128 letters or digits: a payment-provider account.
const re2::RE2& paymentAccountPattern();
// "price_" and 1 to 128 letters or digits: a payment-provider price.
const re2::RE2& paymentPricePattern();
// An access-request code: two groups of three digits (captured), optionally joined by one
// blank or hyphen.
const re2::RE2& accessRequestCodePattern();
// Three digits: one half of a code given as two arguments.
const re2::RE2& threeDigitPattern();

// The accepted approval lifetimes and what each gives; "never" gives no lifetime (""). Any
// other text is refused.
const std::map<std::string, std::string, std::less<>>& approvalLifetimes();

}  // namespace cli::cmd
