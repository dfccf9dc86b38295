// Durations and times: Go's printing and parsing rules, on UTC nanoseconds.
#include "base/time.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace base {
namespace {

// Sub and Truncate multiply a span of seconds by 1e9, which can need more than 64 bits.
// __extension__ keeps pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 Int128;

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

// The time package's own quoting: printable ASCII kept (with " and \ escaped), every other
// byte written as \xNN.
std::string quoteTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and c >> 4
  // stays a valid index into kHex. A multi-byte UTF-8 character is escaped byte by byte: the micro
  // sign becomes \xc2\xb5.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// ---- Duration printing ----

// Writes the fraction of v with prec digits before end, dropping trailing zeros (and the
// point when nothing remains). Returns the new start and v with the fraction removed.
char* formatFraction(char* end, uint64_t& v, int prec) {
  // Digits come off v lowest first, so the text is built backwards from end. With v = 1500 and
  // prec = 3 the digits are 0, 0, 5: the zeros are skipped, ".5" is written and v is left as 1.
  char* w = end;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Once a nonzero digit has been seen, later zeros are significant and must be kept, as in
    // ".001".
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

// Writes v in decimal so that it ends just before end, and returns the new start. The caller must
// leave room in front, up to 20 bytes for the largest v.
char* formatInt(char* end, uint64_t v) {
  char* w = end;
  // The loop below would write nothing for zero, and "1m0s" needs that digit.
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// ---- Duration parsing ----

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Consumes a run of digits; false when the value exceeds 1<<63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  // With no digits at the front this succeeds with x = 0 and s untouched, so ParseDuration
  // compares lengths to tell "no number" from "0".
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // Checked before multiplying: x is then at most 922337203685477580, so x * 10 + 9 still fits
    // in 64 bits and the exact test below sees an unwrapped value.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes a run of fraction digits, keeping as many as fit (never fails).
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The fraction's value is x / scale, scale being ten to the number of digits kept: "25" gives x
  // = 25 and scale = 100.
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') break;
    // After overflow the remaining digits are still stepped over, so that s ends up at the unit
    // and not in the middle of the number.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Nanoseconds in one unit, or 0 for an unknown unit, which the caller must test before dividing by
// the result.
uint64_t unitValue(std::string_view u) {
  if (u == "ns") return 1;
  // Two different characters look like the micro prefix, U+00B5 (micro sign) and U+03BC (Greek
  // mu). Both are accepted; Duration::String prints the first.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

// ---- Calendar ----

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any year).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // the shifted year and keeps it out of the month arithmetic.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: y = -1
  // gives -400 / 400 = -1, and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61 and so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For 1970-01-01: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil, going through the same 400-year eras and years that start in
// March.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year of the era, 0 to 399. On the
  // last day, 146096, the sum is 146096 - 100 + 4 - 1 = 145999, giving 399; without the last term
  // it would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Adds back the year that January and February were moved by.
  return Civil{yoe + era * 400 + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table; ParseRFC3339 checks the month before
// calling.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Division rounded toward negative infinity; b must not be zero. Plain division gives -1 / 86400 =
// 0, but the second before 1970 belongs to day -1.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Appends v zero-padded to width digits, with a leading '-' for negatives (Go's appendInt).
void appendInt(std::string& out, int64_t v, int width) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out.push_back('-');
    // Negated as unsigned, because the magnitude of the smallest int64_t does not fit in the
    // signed type. The sign does not count toward width: -1 with width 4 gives "-0001".
    u = -u;
  }
  std::array<char, 24> buf{};
  char* end = buf.data() + buf.size();
  char* w = formatInt(end, u);
  for (int n = static_cast<int>(end - w); n < width; ++n) out.push_back('0');
  out.append(w, end);
}

// Writes v, below 100, as two digits.
char* put2(char* p, int64_t v) {
  // Returns the position after the digits, so calls can be nested or chained. The caller provides
  // the space, and v must not be negative.
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

void appendTime(std::string& out, int64_t sec, int32_t nsec, bool nano) {
  // Rounding down keeps rem within the day for times before 1970 too: sec = -1 gives day -1 and
  // rem = 86399, printed as 23:59:59.
  const int64_t days = floorDiv(sec, kSecondsPerDay);
  const int64_t rem = sec - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  // Laid out in place, then appended at once: times are written by the thousand in status
  // documents.
  std::array<char, 64> buf;
  char* p = buf.data();
  // put2 handles four-digit years without building a string. Other years go through appendInt;
  // 64-bit seconds give at most 12 digits and a sign, which buf has room for.
  if (c.year >= 0 && c.year <= 9999) {
    p = put2(put2(p, c.year / 100), c.year % 100);
  } else {
    std::string year;
    appendInt(year, c.year, 4);
    p = std::copy(year.begin(), year.end(), p);
  }
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = 'T';
  p = put2(p, rem / 3600);
  *p++ = ':';
  p = put2(p, rem / 60 % 60);
  *p++ = ':';
  p = put2(p, rem % 60);
  // A zero nsec prints no point at all. It also must not reach the trimming loop, which relies on
  // finding a nonzero digit.
  if (nano && nsec != 0) {
    p[0] = '.';
    // The nine digits fill p[9] down to p[1], then trailing zeros are cut: 500000000 leaves n = 2,
    // which is ".5".
    int32_t v = nsec;
    for (int i = 9; i >= 1; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 10;
    while (p[n - 1] == '0') --n;
    p += n;
  }
  *p++ = 'Z';
  out.append(buf.data(), static_cast<size_t>(p - buf.data()));
}

std::string formatTime(int64_t sec, int32_t nsec, bool nano) {
  std::string out;
  appendTime(out, sec, nsec, nano);
  return out;
}

// ---- RFC 3339 parsing ----

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// False past the end of s, so callers can probe ahead without checking the length.
bool isDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's ParseError texts.
Error cannotParse(std::string_view value, std::string_view valueElem, std::string_view layoutElem) {
  // The value is quoted in full, followed by the piece where parsing stopped and the layout
  // element expected there.
  return NewError("parsing time " + quoteTime(value) + " as " + quoteTime(kRFC3339Layout) +
                  ": cannot parse " + quoteTime(valueElem) + " as " + quoteTime(layoutElem));
}

Error parseMessage(std::string_view value, std::string_view message) {
  return NewError("parsing time " + quoteTime(value) + std::string(message));
}

// One or two digits (exactly two when fixed); false when there is no number.
bool getNum(std::string_view& s, bool fixed, int& out) {
  // On failure both s and out are left as they were. After two digits a third stays in s, where
  // the caller's next separator check rejects it.
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool skipLiteral(std::string_view& s, char c) {
  // Nothing is consumed on a mismatch, so the caller can quote s from the unexpected character on.
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

// ---- Duration ----

std::string Duration::String() const {
  // The longest text, "-2562047h47m16.854775808s", has 25 characters. It is built from the end,
  // smallest unit first.
  std::array<char, 32> buf{};
  char* const end = buf.data() + buf.size();
  char* w = end;
  uint64_t u = static_cast<uint64_t>(ns_);
  const bool neg = ns_ < 0;
  // Unsigned negation gives the smallest int64_t its true magnitude, 1<<63.
  if (neg) u = -u;

  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    // Less than a second: a smaller unit with a fraction, "1.5ms".
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    // prec is the number of decimal digits below the chosen unit. For 1500000 ns it is 6:
    // formatFraction writes ".5" and leaves u = 1, giving "1.5ms".
    if (u < 1000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      *--w = '\xb5';  // U+00B5 MICRO SIGN in UTF-8 is C2 B5.
      *--w = '\xc2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = formatFraction(w, u, prec);
    w = formatInt(w, u);
  } else {
    *--w = 's';
    // This leaves u in whole seconds. Larger units are added only while something remains, but
    // smaller ones are then kept even at zero, as in "1h0m0s".
    w = formatFraction(w, u, 9);
    w = formatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = formatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = formatInt(w, u);
      }
    }
  }
  if (neg) *--w = '-';
  return std::string(w, end);
}

Result<Duration> ParseDuration(std::string_view s) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = s;
  // Reports the whole input, sign included, however far s has been consumed.
  auto invalid = [&] {
    return std::unexpected(NewError("time: invalid duration " + quoteTime(orig)));
  };
  // The magnitude is summed unsigned and the sign applied last, because the negative side reaches
  // one further than the positive.
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, and a sign before it is allowed.
  if (s == "0") return Duration();
  if (s.empty()) return invalid();
  // Each round takes one number with its unit. Units may come in any order and repeat, so
  // "10.5s4m" is valid.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    const size_t before = s.size();
    if (!leadingInt(s, v)) return invalid();
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t n = s.size();
      leadingFraction(s, f, scale);
      post = n != s.size();
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, "." does not.
    if (!pre && !post) return invalid();

    size_t i = 0;
    // The unit runs to the next digit or point, so a space becomes part of it: "1 s" reports the
    // unknown unit " s".
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (i == 0) {
      return std::unexpected(NewError("time: missing unit in duration " + quoteTime(orig)));
    }
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitValue(u);
    if (unit == 0) {
      return std::unexpected(
          NewError("time: unknown unit " + quoteTime(u) + " in duration " + quoteTime(orig)));
    }
    // Dividing first avoids a wrapped product. For "3000000h" the limit is 2562047 hours, so it is
    // rejected.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double is exact enough here: f*unit/scale is at most an hour in nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // For a magnitude of 1<<63, -d has the same bits, which convert to the smallest int64_t.
  if (neg) return Duration::FromNanoseconds(static_cast<int64_t>(-d));
  // The largest positive value is one less, so "9223372036854775808ns" needs a minus sign to be
  // valid.
  if (d > kMaxMagnitude - 1) return invalid();
  return Duration::FromNanoseconds(static_cast<int64_t>(d));
}

// ---- Time ----

Time Time::FromUnix(int64_t seconds, int64_t nanoseconds) {
  // Brings nsec_ into 0 to 999999999. Each instant then has one representation, which the
  // member-by-member comparison in the header relies on. For (0, -1) the division gives 0 and the
  // remainder -1, so it becomes second -1 with 999999999 ns.
  if (nanoseconds < 0 || nanoseconds >= kNanosPerSecond) {
    const int64_t n = nanoseconds / kNanosPerSecond;
    seconds += n;
    nanoseconds -= n * kNanosPerSecond;
    if (nanoseconds < 0) {
      nanoseconds += kNanosPerSecond;
      --seconds;
    }
  }
  Time t;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanoseconds);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(floorDiv(ns, kNanosPerSecond),
                  ns - floorDiv(ns, kNanosPerSecond) * kNanosPerSecond);
}

std::string Time::FormatRFC3339() const { return formatTime(sec_, nsec_, false); }

std::string Time::FormatRFC3339Nano() const { return formatTime(sec_, nsec_, true); }

void Time::AppendRFC3339Nano(std::string& out) const { appendTime(out, sec_, nsec_, true); }

Time Time::Add(Duration d) const {
  // nsec_ lies in [0, 1e9) and the remainder strictly between -1e9 and 1e9, so one carry or borrow
  // is enough: 0.9s plus 0.2s carries one second and leaves 0.1s.
  int64_t dsec = d.Nanoseconds() / kNanosPerSecond;
  int64_t nsec = nsec_ + d.Nanoseconds() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.nsec_ = static_cast<int32_t>(nsec);
  if (__builtin_add_overflow(sec_, dsec, &t.sec_)) {
    // Saturate rather than wrap, as Go does.
    t.sec_ = dsec > 0 ? std::numeric_limits<int64_t>::max() : -std::numeric_limits<int64_t>::max();
  }
  return t;
}

Duration Time::Sub(Time o) const {
  // Computed in 128 bits so that even the widest span is exact before it is clamped to what a
  // Duration holds.
  const Int128 d = (static_cast<Int128>(sec_) - o.sec_) * kNanosPerSecond + (nsec_ - o.nsec_);
  if (d > std::numeric_limits<int64_t>::max()) {
    return Duration::FromNanoseconds(std::numeric_limits<int64_t>::max());
  }
  if (d < std::numeric_limits<int64_t>::min()) {
    return Duration::FromNanoseconds(std::numeric_limits<int64_t>::min());
  }
  return Duration::FromNanoseconds(static_cast<int64_t>(d));
}

Time Time::Truncate(Duration d) const {
  // This also keeps a zero d away from the remainder below.
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples of d are counted from the zero time, as Go does.
  const Int128 since = (static_cast<Int128>(sec_) - kZeroUnix) * kNanosPerSecond + nsec_;
  Int128 r = since % d.Nanoseconds();
  // The remainder takes the sign of since, so it is made positive for times before the zero time.
  // Truncation then goes back in time on both sides of it.
  if (r < 0) r += d.Nanoseconds();
  return Add(Duration::FromNanoseconds(-static_cast<int64_t>(r)));
}

Result<Time> ParseRFC3339(std::string_view s) {
  // value is what is still to be parsed; s stays whole for the error texts and for the position
  // check near the end.
  std::string_view value = s;
  auto bad = [&](std::string_view hold, std::string_view elem) {
    return std::unexpected(cannotParse(s, hold, elem));
  };
  auto outOfRange = [&](std::string_view what) {
    return std::unexpected(parseMessage(s, ": " + std::string(what) + " out of range"));
  };

  // Year: four digits.
  if (value.size() < 4 || !isDigit(value, 0)) return bad(value, "2006");
  int64_t year = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (!isDigit(value, i)) return bad(value, "2006");
    year = year * 10 + (value[i] - '0');
  }
  value.remove_prefix(4);

  // One separator and the number after it. elem is the layout piece quoted in errors, and fixed
  // demands two digits.
  struct Field {
    char sep;
    std::string_view elem;
    bool fixed;
    int max;  // exclusive; 0 for the day, which is checked against the month
    std::string_view name;
  };
  static constexpr Field kFields[] = {
      {'-', "01", true, 13, "month"},  {'-', "02", true, 0, ""},
      {'T', "15", false, 24, "hour"},  {':', "04", true, 60, "minute"},
      {':', "05", true, 60, "second"},
  };
  int nums[5] = {};
  for (size_t i = 0; i < 5; ++i) {
    const Field& f = kFields[i];
    if (!skipLiteral(value, f.sep)) return bad(value, std::string_view(&f.sep, 1));
    const std::string_view hold = value;
    if (!getNum(value, f.fixed, nums[i])) return bad(hold, f.elem);
    // A range error is reported before later fields are read. The month also has a lower bound, as
    // zero would index outside daysIn's table.
    if (f.max != 0 && (nums[i] >= f.max || (i == 0 && nums[i] == 0))) return outOfRange(f.name);
  }
  const int month = nums[0], day = nums[1], hour = nums[2], minute = nums[3], second = nums[4];

  // An optional fraction of a second; digits past the ninth are ignored.
  int64_t nsec = 0;
  bool commaFraction = false;
  // A point without a digit after it is left in value, so "05.Z" fails at the zone with ".Z"
  // quoted.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && isDigit(value, 1)) {
    commaFraction = value[0] == ',';
    size_t n = 1;
    int64_t scale = kNanosPerSecond;
    for (; isDigit(value, n); ++n) {
      if (n <= 9) {
        scale /= 10;
        // The scale starts at one second and shrinks tenfold per digit: ".25" adds 2 * 100000000
        // and 5 * 10000000.
        nsec += (value[n] - '0') * scale;
      }
    }
    value.remove_prefix(n);
  }

  // "Z" or a numeric offset "+hh:mm".
  int offsetHour = 0, offsetMinute = 0;
  int64_t offset = 0;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    const std::string_view hold = value;
    if (value.size() < 6 || value[3] != ':') return bad(hold, "Z07:00");
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    bool ok = getNum(hh, true, offsetHour);
    if (ok) ok = getNum(mm, true, offsetMinute);
    // Range errors win over a bad sign. These limits let 24 hours and 60 minutes through; the
    // stricter checks below refuse them with other texts.
    if (offsetMinute > 60) return outOfRange("time zone offset minute");
    if (offsetHour > 24) return outOfRange("time zone offset hour");
    if (!ok || (value[0] != '+' && value[0] != '-')) return bad(hold, "Z07:00");
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end: "+07:00"
    // takes off 25200 seconds.
    offset = (offsetHour * 60 + offsetMinute) * 60;
    if (value[0] == '-') offset = -offset;
    value.remove_prefix(6);
  }
  if (!value.empty()) {
    return std::unexpected(parseMessage(s, ": extra text: " + quoteTime(value)));
  }
  // The day's limit depends on the month and the year, and zone errors and extra text are reported
  // ahead of it.
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  // Forms a lenient reader takes but RFC 3339 does not.
  if (s[12] == ':') return bad(s.substr(11, 1), "15");
  if (commaFraction) return bad(",", ".");
  if (offsetHour >= 24) return std::unexpected(parseMessage(s, ": timezone hour out of range"));
  if (offsetMinute >= 60) return std::unexpected(parseMessage(s, ": timezone minute out of range"));

  const int64_t sec = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                      second - offset;
  return Time::FromUnix(sec, nsec);
}

}  // namespace base
