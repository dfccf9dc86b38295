// The strict JSON structure walker: reads a document token by token and refuses duplicate keys,
// keys outside an allowed set, null top-level members, excessive nesting, unbalanced delimiters
// and trailing data. It judges structure only; callers decode the document afterwards with their
// own record and map the walker's failure kinds to their own messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace base::json {
class Value;
}

namespace sdk::zarn {

enum class jsonStructureKind : uint8_t {
  kRead = 0,             // the token reader failed; cause set
  kNotObject = 1,        // top-level value is not an object although one is required
  kKeyNotString = 2,     // an object key is not a string
  kUnknownKey = 3,       // a top-level key outside the allowed set; key set
  kDuplicateKey = 4,     // a key occurs twice in one object; key set
  kTopLevelNull = 5,     // a top-level member is null; key set
  kTooDeep = 6,          // nesting deeper than a depth limit allows
  kUnclosedObject = 7,   // an object not closed by "}"; cause set when the reader failed
  kUnclosedArray = 8,    // an array not closed by "]"; cause set when the reader failed
  kUnexpectedClose = 9,  // a closing delimiter where a value is expected
  kTrailingData = 10,    // something follows the top-level value
};

// The walker's only error. Its text is always "invalid JSON structure"; it unwraps to cause.
class jsonStructureError : public base::ErrorValue {
 public:
  jsonStructureError(jsonStructureKind kind, std::string key, base::Error cause, bool more)
      : kind_(kind), key_(std::move(key)), cause_(std::move(cause)), more_(more) {}

  jsonStructureKind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  const base::Error& cause() const { return cause_; }
  // kTrailingData only: the trailing text begins another JSON value (its first non-space byte
  // is neither "]" nor "}").
  bool more() const { return more_; }

  std::string Message() const override { return "invalid JSON structure"; }
  std::vector<base::Error> Unwrap() const override {
    if (cause_) return {cause_};
    return {};
  }

 private:
  jsonStructureKind kind_;
  std::string key_;
  base::Error cause_;
  bool more_;
};

struct jsonStructureOptions {
  bool requireObject = false;
  // Numbers kept as text; otherwise each is converted to a double while reading, and one out of
  // the double range fails the walk.
  bool useNumber = false;
  // When 0 or more: the deepest depth at which an object or array may open.
  int64_t maxContainerDepth = -1;
  // When 0 or more: the deepest depth at which any value may stand.
  int64_t maxValueDepth = -1;
  // A null member of the top-level object (or element of a top-level array) is refused.
  bool rejectTopLevelNull = false;
  // When given, every key of the top-level object must be in it.
  const std::unordered_set<std::string>* allowedTopLevel = nullptr;
  // Invalid UTF-8 and unpaired surrogate escapes in strings are read as U+FFFD instead of
  // failing the walk (for callers that report them with texts of their own).
  bool replaceInvalidUTF8 = false;
};

// Walks data. The top-level value has depth 0; members and elements of a container at depth d
// have depth d + 1. With both depth limits negative, containers below the top level are skipped
// without looking at their keys or values (their syntax is still checked). On success returns the
// top-level object's keys, or none when the top-level value is not an object; a failure is a
// jsonStructureError.
base::Result<std::optional<std::unordered_set<std::string>>> walkJSONStructure(
    std::string_view data, const jsonStructureOptions& options);

// The deepest depth at which a value checked by rejectDuplicateJSONKeys may stand (the top
// value is at 0).
inline constexpr int64_t kMaxDuplicateCheckedJSONDepth = 32;

// The duplicate and nesting errors of the platform's replies that rejectDuplicateJSONKeys
// guards (the sealed envelope's are in errors.inc).
inline constexpr base::Kind errPlatformReplyNesting{"platform reply JSON nesting exceeds limit"};
inline constexpr base::Kind errDuplicateAgentKnockACKField{"duplicate agent knock ACK JSON field"};
inline constexpr base::Kind errDuplicateServerKnockACKField{
    "duplicate server knock ACK JSON field"};
inline constexpr base::Kind errDuplicateCRIDLinkReplyField{"duplicate CRID link reply JSON field"};
inline constexpr base::Kind errDuplicateRegistrationReplyField{
    "duplicate registration reply JSON field"};

// The errors rejectDuplicateJSONKeys reports, chosen by the document it guards.
struct duplicateJSONKeyErrors {
  const base::Kind& duplicate;  // followed by the quoted key
  const base::Kind& nesting;
};

// Accepts exactly one JSON value (white space around it allowed) in which no object at any depth
// repeats a key and nothing stands deeper than kMaxDuplicateCheckedJSONDepth. Reads only.
base::Error rejectDuplicateJSONKeys(std::string_view data, const duplicateJSONKeyErrors& errors);

// Overwrites every decoded string and member name of a parse tree with zeros, for trees read
// from a document that carried a secret (tokens, keys). The tree keeps its shape; its texts
// are zero bytes afterwards.
void wipeJSONTree(const base::json::Value& tree);

}  // namespace sdk::zarn
