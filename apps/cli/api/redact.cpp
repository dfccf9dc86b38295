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

}  // namespace

std::string Redact(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  re2::RE2::GlobalReplace(&out, p.apiKey, std::string(kKeyPrefixInitials) + "***");
  re2::RE2::GlobalReplace(&out, p.accessRequestCode, "/access-requests/******");
  re2::RE2::GlobalReplace(&out, p.bearer, "Bearer ***");
  return out;
}

}  // namespace cli::api
