/*
 * Expands range texts into integers, makes random hexadecimal IDs and compares strings. A range
 * text is split at commas, then at minus signs, and each end goes through parseNumber, whose error
 * text becomes part of the caller's message. Failures are returned as values, and no state is
 * shared between calls.
 */
#include "tunnel/util/util.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace tunnel::util {

namespace {

base::Result<int64_t> parseNumber(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (auto n = base::ParseInt(s)) return *n;
  // The text is examined again to name the reason: only digits after an optional sign mean the
  // number did not fit, anything else is a syntax error.
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool syntax = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return std::unexpected(
      base::Errorf("parsing %q: %s", s, syntax ? "value out of range" : "invalid syntax"));
}

}  // namespace

base::Result<std::string> RandIDWithLen(int n) {
  if (n <= 0) return std::string();
  // Rounds up so that odd lengths are covered: n = 5 takes 3 bytes, which give 6 digits, cut to 5.
  auto bytes = base::RandomBytes(static_cast<size_t>(n / 2 + 1));
  if (!bytes) return std::unexpected(bytes.error());
  return base::EncodeHex(*bytes).substr(0, static_cast<size_t>(n));
}

base::Result<std::string> RandID() { return RandIDWithLen(16); }

std::pair<std::vector<int64_t>, base::Error> ParseRangeNumbers(std::string_view text) {
  std::vector<int64_t> out;
  auto fail = [&](base::Error err) { return std::pair{std::move(out), std::move(err)}; };
  for (std::string_view part : base::Split(base::TrimSpace(text), ",")) {
    // A minus sign is a separator even in front, so "-5" becomes "" and "5" and fails at the empty
    // first end.
    std::vector<std::string_view> ends = base::Split(part, "-");
    if (ends.size() == 1) {
      auto n = parseNumber(ends[0]);
      if (!n) return fail(base::Errorf("range number is invalid, %v", n.error()));
      if (out.size() >= kMaxRangeNumbers)
        return fail(
            base::Errorf("range number is invalid, more than %d numbers", kMaxRangeNumbers));
      out.push_back(*n);
    } else if (ends.size() == 2) {
      auto from = parseNumber(ends[0]);
      if (!from) return fail(base::Errorf("range number is invalid, %v", from.error()));
      auto to = parseNumber(ends[1]);
      if (!to) return fail(base::Errorf("range number is invalid, %v", to.error()));
      if (*to < *from) return fail(base::Errorf("range number is invalid"));
      // Compared without forming to - from, which may not fit.
      if (static_cast<uint64_t>(*to) - static_cast<uint64_t>(*from) >=
          kMaxRangeNumbers - out.size()) {
        return fail(
            base::Errorf("range number is invalid, more than %d numbers", kMaxRangeNumbers));
      }
      // The exit test comes before the increment, because i would overflow after a range that ends
      // at the largest int64_t.
      for (int64_t i = *from;; ++i) {
        out.push_back(i);
        if (i == *to) break;
      }
    } else {
      return fail(base::Errorf("range number is invalid"));
    }
  }
  return {std::move(out), base::Error()};
}

bool ConstantTimeEqString(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return base::ConstantTimeEqual(base::BytesOf(a), base::BytesOf(b));
}

}  // namespace tunnel::util
