// UTF-8 decoding and Go's rune classes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t size;
};

// Go's utf8.DecodeRuneInString: the first rune and its length. Invalid bytes, surrogates and
// overlong forms give (kRuneError, 1); an empty input gives (kRuneError, 0).
Decoded DecodeRune(std::string_view s);
// The UTF-8 form of r; invalid runes (surrogates, past kMaxRune) encode as U+FFFD.
std::string EncodeRune(char32_t r);
void AppendRune(std::string& out, char32_t r);
bool ValidString(std::string_view s);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

}  // namespace base::unicode
