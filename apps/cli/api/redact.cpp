#include "apps/cli/api/redact.h"

#include <cstddef>

#include "sdk/zarn/client/resource_ids.h"

namespace cli::api {
namespace {

using sdk::zarn::kKeyPrefixInitials;
using sdk::zarn::kLiveKeyPrefix;
using sdk::zarn::kTestKeyPrefix;

// Word characters and white space as the patterns' \b and \s see them: ASCII only.
bool isWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isKeyByte(char c) { return isWordByte(c) || c == '-'; }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWith(std::string_view s, size_t at, std::string_view prefix) {
  return s.substr(at, prefix.size()) == prefix;
}

// The length of the match of `pattern` starting at `at`, or 0 when there is none there.
using Matcher = size_t (*)(std::string_view, size_t);

size_t matchAPIKey(std::string_view s, size_t at) {
  if (!startsWith(s, at, kLiveKeyPrefix) && !startsWith(s, at, kTestKeyPrefix)) return 0;
  size_t end = at + kLiveKeyPrefix.size();
  while (end < s.size() && isKeyByte(s[end])) ++end;
  return end > at + kLiveKeyPrefix.size() ? end - at : 0;
}

constexpr std::string_view kAccessRequests = "/access-requests/";

size_t matchAccessRequestCode(std::string_view s, size_t at) {
  if (!startsWith(s, at, kAccessRequests)) return 0;
  size_t digits = at + kAccessRequests.size();
  if (s.size() - digits < 6) return 0;
  for (size_t i = digits; i < digits + 6; ++i) {
    if (!isDigit(s[i])) return 0;
  }
  // The sixth digit is a word character, so the boundary needs a non-word byte (or the end).
  if (digits + 6 < s.size() && isWordByte(s[digits + 6])) return 0;
  return kAccessRequests.size() + 6;
}

size_t matchBearer(std::string_view s, size_t at) {
  constexpr std::string_view kWord = "bearer";
  if (s.size() - at < kWord.size()) return 0;
  for (size_t i = 0; i < kWord.size(); ++i) {
    if (lowerASCII(s[at + i]) != kWord[i]) return 0;
  }
  size_t end = at + kWord.size();
  size_t spaceEnd = end;
  while (spaceEnd < s.size() && isSpaceByte(s[spaceEnd])) ++spaceEnd;
  if (spaceEnd == end) return 0;
  size_t tokenEnd = spaceEnd;
  while (tokenEnd < s.size() && !isSpaceByte(s[tokenEnd]) && s[tokenEnd] != '"' &&
         s[tokenEnd] != '\'') {
    ++tokenEnd;
  }
  return tokenEnd > spaceEnd ? tokenEnd - at : 0;
}

// Replaces every leftmost, non-overlapping match, scanning from the start.
std::string replaceAll(std::string_view s, Matcher match, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = match(s, i); n > 0) {
      out += replacement;
      i += n;
    } else {
      out += s[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string Redact(std::string_view text) {
  const std::string keyMark = std::string(kKeyPrefixInitials) + "***";
  std::string out = replaceAll(text, matchAPIKey, keyMark);
  out = replaceAll(out, matchAccessRequestCode, "/access-requests/******");
  return replaceAll(out, matchBearer, "Bearer ***");
}

}  // namespace cli::api
