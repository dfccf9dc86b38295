/*
 * Decodes, checks, repairs, cuts and writes UTF-8, converts surrogate pairs, and classifies and
 * case-maps code points. DecodeRune underlies the string functions: their loops call it on the
 * remaining tail and advance by the returned size, which is at least 1 for non-empty input, so
 * they end. A result of (kRuneError, 1) means a bad byte, whereas a real U+FFFD has size 3, so
 * callers that look for bad bytes test both fields. Class tests other than IsControl go through
 * CategoryOf, and several compare ranges of Category, so the order of that enum matters.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include <utf8proc.h>

namespace base::unicode {

namespace {

// Our Category mirrors utf8proc's numbering, so a cast converts.
static_assert(static_cast<int>(Category::kCn) == UTF8PROC_CATEGORY_CN);
static_assert(static_cast<int>(Category::kLu) == UTF8PROC_CATEGORY_LU);
static_assert(static_cast<int>(Category::kNd) == UTF8PROC_CATEGORY_ND);
static_assert(static_cast<int>(Category::kSo) == UTF8PROC_CATEGORY_SO);
static_assert(static_cast<int>(Category::kZs) == UTF8PROC_CATEGORY_ZS);
static_assert(static_cast<int>(Category::kCf) == UTF8PROC_CATEGORY_CF);
static_assert(static_cast<int>(Category::kCo) == UTF8PROC_CATEGORY_CO);

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms and F5 and up would pass kMaxRune, so they end in
  // the last branch with stray continuation bytes. r starts with the lead byte's payload bits; min
  // is the smallest rune that needs this length.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // Checked before the loop so that p[i] stays inside s.
  if (s.size() < need) return {kRuneError, 1};
  for (size_t i = 1; i < need; ++i) {
    if (!isContinuation(p[i])) return {kRuneError, 1};
    // Each byte adds six bits: for C3 A9, r goes from 0x03 to (0x03 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (p[i] & 0x3F);
  }
  // Well-formed bit patterns can still carry bad values: E0 80 AF gives 0x2F, below min 0x800; ED
  // A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000.
  if (r < min || !ValidRune(r)) return {kRuneError, 1};
  return {r, need};
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !IsSurrogate(r); }

bool IsSurrogate(char32_t r) { return r >= 0xD800 && r <= 0xDFFF; }

void AppendRune(std::string& out, char32_t r) {
  // Replaced first, so the branches below see at most 0x10FFFF and the lead byte never exceeds F4.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+2028 splits into 0x2, 0x00 and 0x28, giving E2 80 A8.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidString(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the bulk of what is checked (whole JSON records), go a word at a time.
    uint64_t word;
    // Only whole words inside s are loaded; a shorter tail goes byte by byte. memcpy allows the
    // load at any alignment.
    if (i + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + i, sizeof word);
      // The mask picks the top bit of each of the eight bytes, so byte order does not matter.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).size;
  return n;
}

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  // Enough when s is valid; each bad byte grows from one byte to three, so the string may still
  // reallocate.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      out += kReplacement;
    } else {
      out += s.substr(i, d.size);
    }
    i += d.size;
  }
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // Written only at the first bad byte of a run; the next valid rune clears the flag. An empty
      // replacement simply drops the run.
      if (!in_invalid) out += replacement;
      in_invalid = true;
    } else {
      out += s.substr(i, d.size);
      in_invalid = false;
    }
    i += d.size;
  }
  return out;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // The result is a view into s, so it must not outlive the bytes of s.
  for (size_t count = 0; count < n && i < s.size(); ++count) i += DecodeRune(s.substr(i)).size;
  return s.substr(0, i);
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Walk whole runes so that an invalid byte never hides a sequence boundary.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t next = i + DecodeRune(s.substr(i)).size;
    // For "ab" C3 A9 E2 80 A6 and a limit of 6, next takes the values 1, 2, 4 and 7; 7 is too far,
    // so the first 4 bytes are kept.
    if (next > max_bytes) break;
    end = i = next;
  }
  return s.substr(0, end);
}

SurrogatePair EncodeSurrogates(char32_t r) {
  if (r < 0x10000 || r > kMaxRune) return {0xFFFD, 0xFFFD};
  r -= 0x10000;
  // The 20 bits left are split ten and ten: 0x1F600 becomes 0xF600, whose halves 0x3D and 0x200
  // give D83D DE00.
  return {static_cast<char16_t>(0xD800 + (r >> 10)), static_cast<char16_t>(0xDC00 + (r & 0x3FF))};
}

char32_t DecodeSurrogates(char16_t high, char16_t low) {
  if (high < 0xD800 || high > 0xDBFF || low < 0xDC00 || low > 0xDFFF) return kRuneError;
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (low - 0xDC00);
}

Category CategoryOf(char32_t r) {
  // Answered before the cast to a signed type, which could make a large value negative.
  if (r > kMaxRune) return Category::kCn;
  return static_cast<Category>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}

bool IsPrint(char32_t r) {
  if (r == ' ') return true;
  Category c = CategoryOf(r);
  return c >= Category::kLu && c <= Category::kSo;  // L, M, N, P, S
}

bool IsGraphic(char32_t r) { return IsPrint(r) || CategoryOf(r) == Category::kZs; }

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  // The switch lists all the spaces below 0x100, so the lookup can be skipped.
  if (r < 0x100) return false;
  Category c = CategoryOf(r);
  return c == Category::kZs || c == Category::kZl || c == Category::kZp;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

bool ContainsControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s.substr(i));
    // A lone byte 0x85 reads as U+FFFD and does not count, while C2 85 decodes to U+0085 and does.
    if (IsControl(d.rune)) return true;
    i += d.size;
  }
  return false;
}

bool IsFormat(char32_t r) { return CategoryOf(r) == Category::kCf; }

bool IsLineOrParagraphSeparator(char32_t r) {
  Category c = CategoryOf(r);
  return c == Category::kZl || c == Category::kZp;
}

bool IsLetter(char32_t r) {
  Category c = CategoryOf(r);
  return c >= Category::kLu && c <= Category::kLo;
}

bool IsMark(char32_t r) {
  Category c = CategoryOf(r);
  return c >= Category::kMn && c <= Category::kMe;
}

bool IsDigit(char32_t r) { return CategoryOf(r) == Category::kNd; }

bool IsNumber(char32_t r) {
  Category c = CategoryOf(r);
  return c >= Category::kNd && c <= Category::kNo;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > kMaxRune) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc maps U+00DF to U+1E9E, which Unicode's simple mapping does not.
  if (r > kMaxRune || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

namespace {

// A representative of r's simple case-folding orbit. Runes whose simple upper and lower
// mappings lead to one lower-case rune share an orbit; U+0130 and U+0131 have no simple
// folding at all (only the Turkish one), so they stand alone.
char32_t foldKey(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  // Going up first merges lower-case variants: U+03C2 and U+03C3 both go to U+03A3 and then to
  // U+03C3. U+212A has no other upper case, and lowering it gives 'k'.
  return ToLower(ToUpper(r));
}

}  // namespace

bool EqualFoldRune(char32_t a, char32_t b) {
  if (a == b) return true;
  // A mixed pair such as 'k' and U+212A must go on to foldKey.
  if (a < 0x80 && b < 0x80) return ToLower(a) == ToLower(b);
  return foldKey(a) == foldKey(b);
}

namespace {

// Both ends are inclusive. The search in ScriptOf needs the table sorted by first, without
// overlaps.
struct ScriptRange {
  char32_t first;
  char32_t last;
  Script script;
};

constexpr ScriptRange kScriptRanges[] = {
#include "base/unicode_scripts.inc"
};

}  // namespace

Script ScriptOf(char32_t r) {
  const ScriptRange* end = std::end(kScriptRanges);
  // Finds the first range that starts after r, so the one before it is the only range that can
  // hold r. The check against last then rejects gaps: U+0605 lies just past a range ending at
  // U+0604 and gives kNone.
  const ScriptRange* it = std::upper_bound(
      std::begin(kScriptRanges), end, r,
      [](char32_t rune, const ScriptRange& range) { return rune < range.first; });
  if (it == std::begin(kScriptRanges)) return Script::kNone;
  --it;
  return r <= it->last ? it->script : Script::kNone;
}

}  // namespace base::unicode
