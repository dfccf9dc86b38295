#include "tunnel/config/types/bandwidth.h"

#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace tunnel::config::types {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: an optional sign, digits with an optional fraction (at least one digit in
// all), and an optional exponent.
bool decimalGrammar(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Whether a decimal text (without sign) that is out of a double's range is too small rather
// than too large: its decimal exponent is negative.
bool underflows(std::string_view s) {
  bool seen_point = false, found = false;
  int64_t int_digits = 0, frac_zeros = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      seen_point = true;
    } else if (!found) {
      if (s[i] != '0') {
        found = true;
        if (!seen_point) ++int_digits;
      } else if (seen_point) {
        ++frac_zeros;
      }
    } else if (!seen_point) {
      ++int_digits;
    }
  }
  if (!found) return true;
  // The decimal exponent of the first non-zero digit, before the written exponent.
  int64_t lead = int_digits > 0 ? int_digits - 1 : -(frac_zeros + 1);
  int64_t exp = 0;
  bool neg = false;
  if (i < s.size()) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    for (; i < s.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
  }
  return lead + (neg ? -exp : exp) < 0;
}

}  // namespace

base::Error BandwidthQuantity::UnmarshalString(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {};
  int64_t unit = 0;
  std::string_view number;
  if (base::HasSuffix(s, "MB")) {
    unit = MB;
    number = s.substr(0, s.size() - 2);
  } else if (base::HasSuffix(s, "KB")) {
    unit = KB;
    number = s.substr(0, s.size() - 2);
  } else {
    return base::NewError("unit not support");
  }
  if (!decimalGrammar(number)) return base::Errorf("parsing %q: invalid syntax", number);
  std::string_view digits = number;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  double f = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), f, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // A number too small for a double is 0; one too large is refused below.
    f = underflows(digits) ? 0 : HUGE_VAL;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Errorf("parsing %q: invalid syntax", number);
  }
  double bytes = (negative ? -f : f) * static_cast<double>(unit);
  // 2^63 is the first double above the signed 64-bit range.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0)
    return base::Errorf("bandwidth quantity %q out of range", s);
  s_.assign(s);
  i_ = static_cast<int64_t>(bytes);
  return {};
}

void BandwidthQuantity::WriteJSON(base::json::Writer& w) const { w.String(s_); }

base::Error BandwidthQuantity::ReadJSON(const base::json::Value& v, const util::jsonx::Options&,
                                        const std::string& path) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return util::jsonx::TypeMismatch(v, "BandwidthQuantity", path);
  return UnmarshalString(v.Text());
}

bool Equal(const BandwidthQuantity* a, const BandwidthQuantity* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace tunnel::config::types
