/*
 * Filters free text down to lower-case letters, digits and single hyphens, then cuts an overlong
 * result and appends a hash of the untouched input, so that long texts with a common start still
 * get different names.
 */
#include "connector/config/proxy_name.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace connector::config {
namespace {
constexpr size_t kMaxDiscriminator = 16;
constexpr size_t kKeptPrefix = 7;

void trimHyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}
}  // namespace

std::string normalizeProxyDiscriminator(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  for (char c : lower) {
    // Bytes of other runes are never ASCII, so walking bytes drops exactly those runes.
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == '-' && !out.empty() && out.back() != '-') {
      out.push_back(c);
    }
  }
  trimHyphens(out);
  if (out.size() <= kMaxDiscriminator) return out;
  // The head, a hyphen and 8 digits come to at most 7 + 1 + 8 = 16 characters.
  std::string head = out.substr(0, kKeptPrefix);
  trimHyphens(head);
  const auto digest = base::Sha256(base::BytesOf(text));
  return head + "-" + base::EncodeHex(digest).substr(0, 8);
}

}  // namespace connector::config
