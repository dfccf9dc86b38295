// UTF-8 decoding and Go's rune classes (Unicode 15.0 general categories).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
// The UTF-8 form of kRuneError.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t rune;
  size_t size;
};

// Go's utf8.DecodeRuneInString: the first rune and its length. Invalid bytes, surrogates and
// overlong forms give (kRuneError, 1); an empty input gives (kRuneError, 0).
Decoded DecodeRune(std::string_view s);
// True for a code point that UTF-8 may carry: at most kMaxRune and not a surrogate.
bool ValidRune(char32_t r);
// The UTF-8 form of r; invalid runes (surrogates, past kMaxRune) encode as U+FFFD.
std::string EncodeRune(char32_t r);
void AppendRune(std::string& out, char32_t r);
bool ValidString(std::string_view s);
// The number of runes in s; each byte that is not part of valid UTF-8 counts as one.
size_t RuneCount(std::string_view s);

// s with each byte that is not part of valid UTF-8 replaced by U+FFFD (one per byte, as
// ranging over the runes of s shows them).
std::string ReplaceInvalid(std::string_view s);
// Go's strings.ToValidUTF8: each run of invalid bytes replaced by `replacement` once.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = kReplacement);

// The first n runes of s (all of s when it has no more); invalid bytes count as one rune each.
std::string_view TruncateRunes(std::string_view s, size_t n);
// The longest prefix of s of at most max_bytes bytes that does not split a UTF-8 sequence.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);

// UTF-16: the surrogate pair of a rune above U+FFFF, and back (Go's unicode/utf16).
struct SurrogatePair {
  char16_t high;
  char16_t low;
};
// The pair for r in U+10000..kMaxRune; U+FFFD U+FFFD for any other rune.
SurrogatePair EncodeSurrogates(char32_t r);
// The rune of a high and a low surrogate, or kRuneError when they are not such a pair.
char32_t DecodeSurrogates(char16_t high, char16_t low);
bool IsSurrogate(char32_t r);

// Unicode general categories; kCn for unassigned code points and anything past kMaxRune.
enum class Category : uint8_t {
  kCn, kLu, kLl, kLt, kLm, kLo, kMn, kMc, kMe, kNd, kNl, kNo, kPc, kPd, kPs,
  kPe, kPi, kPf, kPo, kSm, kSc, kSk, kSo, kZs, kZl, kZp, kCc, kCf, kCs, kCo,
};
Category CategoryOf(char32_t r);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020 (no other
// spaces).
bool IsPrint(char32_t r);
// Go's unicode.IsGraphic: IsPrint plus the space separators (Zs).
bool IsGraphic(char32_t r);
// Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ', U+0085, U+00A0 and the separators
// (Zs, Zl, Zp).
bool IsSpace(char32_t r);
// Cc: U+0000..U+001F and U+007F..U+009F.
bool IsControl(char32_t r);
// Whether any rune of s (invalid bytes read as U+FFFD) is a control character.
bool ContainsControl(std::string_view s);
// Cf, the format characters (U+00AD, U+200B..U+200F, U+202A..U+202E, U+FEFF, ...).
bool IsFormat(char32_t r);
// Zl or Zp: U+2028 and U+2029.
bool IsLineOrParagraphSeparator(char32_t r);
bool IsLetter(char32_t r);  // L
bool IsMark(char32_t r);    // M
bool IsDigit(char32_t r);   // Nd
bool IsNumber(char32_t r);  // N

// Simple (one rune to one rune) case mappings, as Go's unicode.ToLower / ToUpper.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Whether a and b are equal under simple case folding (Go's strings.EqualFold per rune):
// "K" matches "k" and U+212A KELVIN SIGN, "ſ" matches "s"; the Turkish dotted and dotless
// i do not fold.
bool EqualFoldRune(char32_t a, char32_t b);

// The Unicode 15.0 Script property (not Script_Extensions) for the scripts whose letters may
// be joined by U+200C and U+200D inside a word. Every other code point, Common and Inherited
// ones such as U+0640 and the Arabic harakat included, is kNone.
enum class Script : uint8_t {
  kNone,
  kArabic,
  kSyriac,
  kDevanagari,
  kBengali,
  kGurmukhi,
  kGujarati,
  kOriya,
  kTamil,
  kTelugu,
  kKannada,
  kMalayalam,
  kSinhala,
};
Script ScriptOf(char32_t r);

}  // namespace base::unicode
