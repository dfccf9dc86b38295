/*
 * Trims, searches, splits, joins and converts UTF-8 text. Trimming, cutting and splitting return
 * views into the caller's text, which must outlive them, while case mapping, joining and replacing
 * build new strings. Loops that look at runes advance by the size DecodeRune reports; separator
 * searches compare bytes. An empty separator or search text is handed to explode, which cuts after
 * each rune.
 */
#include "base/strings.h"

#include "base/unicode.h"

namespace base {

namespace {

// Splits s into its first n-1 runes and the rest (all runes when n < 0).
std::vector<std::string_view> explode(std::string_view s, int n) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    // Stops one piece short so that the rest can be the last one: "abc" with n = 2 yields "a",
    // then "bc" is pushed whole below. SplitN deals with n == 0 before calling.
    if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) break;
    size_t size = unicode::DecodeRune(s).size;
    out.push_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  if (!s.empty()) out.push_back(s);
  return out;
}

// The reserve is only a first guess: an invalid byte comes back as U+FFFD, which takes three
// bytes, so the result can outgrow the input.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    unicode::AppendRune(out, map(d.rune));
    i += d.size;
  }
  return out;
}

template <class Elems>
std::string joinRange(const Elems& elems, std::string_view sep) {
  std::string out;
  // A flag rather than a test for empty output, because a leading empty element still needs its
  // separator: "" and "a" joined by "," give ",a".
  bool first = true;
  for (const auto& e : elems) {
    if (!first) out += sep;
    out += e;
    first = false;
  }
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    unicode::Decoded d = unicode::DecodeRune(s.substr(start));
    if (!unicode::IsSpace(d.rune)) break;
    start += d.size;
  }
  // Forward again to the end of the last rune that is not a space: a space rune always
  // starts at a lead byte, so no earlier sequence can include it.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    i += d.size;
    if (!unicode::IsSpace(d.rune)) end = i;
  }
  // For " a b " start is 1 and end moves to 2 after a, then to 4 after b, giving "a b". Blank text
  // leaves end equal to start, so the result is empty.
  return s.substr(start, end - start);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != s.npos; }

bool EqualFold(std::string_view a, std::string_view b) {
  // Two indexes, because runes that fold together may differ in length: "k" is one byte and U+212A
  // is three.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unicode::Decoded ra = unicode::DecodeRune(a.substr(i));
    unicode::Decoded rb = unicode::DecodeRune(b.substr(j));
    if (!unicode::EqualFoldRune(ra.rune, rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return unicode::ToLower(r); });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return unicode::ToUpper(r); });
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Safe on UTF-8 because the bytes of a multi-byte rune are all 0x80 or above and cannot match
    // a letter here.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  if (n == 0) return {};
  if (sep.empty()) return explode(s, n);
  std::vector<std::string_view> out;
  // With n = 2, "a,b,c" is cut once, and "b,c" then goes in uncut as the last piece.
  while (n < 0 || out.size() + 1 < static_cast<size_t>(n)) {
    size_t at = s.find(sep);
    if (at == s.npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // Pushed even when empty, so "," gives two empty pieces and "" gives one.
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = s.npos;  // start of the current field, if any
  for (size_t i = 0; i < s.size();) {
    unicode::Decoded d = unicode::DecodeRune(s.substr(i));
    if (unicode::IsSpace(d.rune)) {
      if (start != s.npos) out.push_back(s.substr(start, i - start));
      start = s.npos;
    } else if (start == s.npos) {
      start = i;
    }
    i += d.size;
  }
  // A field is otherwise closed only by a following space, so one that runs to the end of the text
  // is still open here.
  if (start != s.npos) out.push_back(s.substr(start));
  return out;
}

std::string Join(std::span<const std::string> elems, std::string_view sep) {
  return joinRange(elems, sep);
}
std::string Join(std::span<const std::string_view> elems, std::string_view sep) {
  return joinRange(elems, sep);
}
std::string Join(std::initializer_list<std::string_view> elems, std::string_view sep) {
  return joinRange(elems, sep);
}

CutResult Cut(std::string_view s, std::string_view sep) {
  // An empty sep is found at 0, which gives an empty before, all of s as after, and found set.
  size_t at = s.find(sep);
  if (at == s.npos) return {s, {}, false};
  return {s.substr(0, at), s.substr(at + sep.size()), true};
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from would match at 0 without shortening s, and the loop below would never end.
  if (from.empty()) {
    for (std::string_view r : explode(s, -1)) {
      out += to;
      out += r;
    }
    out += to;
    return out;
  }
  for (;;) {
    size_t at = s.find(from);
    if (at == s.npos) break;
    out += s.substr(0, at);
    out += to;
    // Skips the whole match, so matches do not overlap and inserted text is not searched again:
    // "aaa" with "aa" to "b" gives "ba".
    s.remove_prefix(at + from.size());
  }
  out += s;
  return out;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // Just one sign is taken; a second one, as in "+-1", fails the digit test.
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range holds INT64_MIN.
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, as signed overflow is undefined. Division rounds toward zero, so
    // the bound is the lowest n that still fits: with n at -922337203685477580, digit 8 passes and
    // lands on INT64_MIN, while digit 9 has the bound -922337203685477579 and is refused.
    if (n < (INT64_MIN + digit) / 10) return std::nullopt;
    n = n * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" gets through the loop but is
    // refused here.
    if (n == INT64_MIN) return std::nullopt;
    n = -n;
  }
  return n;
}

}  // namespace base
