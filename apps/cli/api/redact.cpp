#include "apps/cli/api/redact.h"

#include <re2/re2.h>

#include <string>

#include "sdk/zarn/client/resource_ids.h"

namespace cli::api {
namespace {

using sdk::zarn::kKeyPrefixInitials;
using sdk::zarn::kLiveKeyPrefix;
using sdk::zarn::kTestKeyPrefix;

// The three patterns, compiled once and shared read-only.
struct Patterns {
  re2::RE2 apiKey{"(?:" + re2::RE2::QuoteMeta(kLiveKeyPrefix) + "|" + re2::RE2::QuoteMeta(kTestKeyPrefix) +
                  ")[A-Za-z0-9_-]+"};
  re2::RE2 accessRequestCode{R"(/access-requests/\d{6}\b)"};
  re2::RE2 bearer{R"((?i)bearer\s+[^\s"']+)"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Whether text holds what every pattern begins with: a key prefix, the access-request path or
// "bearer" in any letter case (no character outside ASCII folds to one of its letters). A text
// without any is returned as it is, without compiling the patterns.
bool mayHoldCredential(std::string_view text) {
  if (text.find(kLiveKeyPrefix) != std::string_view::npos || text.find(kTestKeyPrefix) != std::string_view::npos ||
      text.find("/access-requests/") != std::string_view::npos) {
    return true;
  }
  constexpr std::string_view kBearer = "bearer";
  for (size_t i = 0; i + kBearer.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < kBearer.size() && (static_cast<unsigned char>(text[i + k]) | 0x20) == kBearer[k]) ++k;
    if (k == kBearer.size()) return true;
  }
  return false;
}

}  // namespace

std::string Redact(std::string_view text) {
  if (!mayHoldCredential(text)) return std::string(text);
  const Patterns& p = patterns();
  std::string out(text);
  re2::RE2::GlobalReplace(&out, p.apiKey, std::string(kKeyPrefixInitials) + "***");
  re2::RE2::GlobalReplace(&out, p.accessRequestCode, "/access-requests/******");
  re2::RE2::GlobalReplace(&out, p.bearer, "Bearer ***");
  return out;
}

}  // namespace cli::api
