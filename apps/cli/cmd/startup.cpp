/*
 * Holds each pattern and the lifetime table in a function-local static, so concurrent first calls
 * still build it once and the returned references stay valid.
 */
#include "apps/cli/cmd/startup.h"

#include <re2/re2.h>

namespace cli::cmd {

const re2::RE2& decisionIDPattern() {
  static const re2::RE2 re("^[a-f0-9]{64}$");
  return re;
}

const re2::RE2& paymentAccountPattern() {
  static const re2::RE2 re("^acct_[A-Za-z0-9]{1,128}$");
  return re;
}

const re2::RE2& paymentPricePattern() {
  static const re2::RE2 re("^price_[A-Za-z0-9]{1,128}$");
  return re;
}

const re2::RE2& accessRequestCodePattern() {
  // "123 456" and "123456" both capture 123 and 456; two separators fail.
  static const re2::RE2 re(R"(^(\d{3})[ -]?(\d{3})$)");
  return re;
}

const re2::RE2& threeDigitPattern() {
  static const re2::RE2 re(R"(^\d{3}$)");
  return re;
}

const std::map<std::string, std::string, std::less<>>& approvalLifetimes() {
  // std::less<> allows lookup by string_view.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"1d", "1d"}, {"7d", "7d"}, {"30d", "30d"}, {"90d", "90d"}, {"never", ""}};
  return m;
}

}  // namespace cli::cmd
