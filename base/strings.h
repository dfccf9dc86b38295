// The string helpers of Go's strings package that the program uses. Texts are UTF-8; where a
// function looks at runes, a byte that is not valid UTF-8 is the rune U+FFFD of length one,
// as in Go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Removes leading and trailing white space (unicode::IsSpace: ASCII spaces, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
// s without the given prefix / suffix when it has it.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);

// Go's strings.EqualFold: equal under simple Unicode case folding ("Go" and "GO", "K" and
// U+212A). Invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Unicode simple case mapping rune by rune (Go's strings.ToLower / ToUpper); invalid bytes
// become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Only A-Z / a-z change; every other byte is kept.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Go's strings.Split: the pieces between the separators ("" gives one empty piece); an empty
// separator splits after each rune.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Go's strings.SplitN: n > 0 gives at most n pieces, the last holding the rest; n == 0 gives
// none; n < 0 gives all.
std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n);
// Go's strings.Fields: the pieces between runs of white space; none for a blank text.
std::vector<std::string_view> Fields(std::string_view s);

std::string Join(std::span<const std::string> elems, std::string_view sep);
std::string Join(std::span<const std::string_view> elems, std::string_view sep);
std::string Join(std::initializer_list<std::string_view> elems, std::string_view sep);

// Go's strings.Cut: the text before and after the first sep, and whether sep was found
// (when not: before is s, after is empty).
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);

// Go's strconv.ParseInt(s, 10, 64): an optional "+" or "-" and one or more ASCII digits, in the
// range of int64; nothing else (no spaces, no underscores).
std::optional<int64_t> ParseInt(std::string_view s);

// Go's strings.ReplaceAll; an empty `from` inserts `to` before each rune and at the end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace base
