/*
 * Checks the structure of JSON text in one pass over its tokens, without building a tree. Nested
 * containers are followed by value() and object() calling each other, or skipped by
 * drainContainer() when no depth limit is set, and the first failure ends the walk as a
 * jsonStructureError. rejectDuplicateJSONKeys runs this walk with a fixed depth limit and turns
 * the failure kinds into its caller's errors. wipeJSONTree stands apart and works on a tree that
 * was parsed elsewhere.
 */
#include "sdk/zarn/json_structure.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"

namespace sdk::zarn {
namespace {

using base::json::Token;
using base::json::TokenKind;
using Keys = std::unordered_set<std::string>;

// The deepest nesting the token reader follows at all (as the platform's own decoder), so that
// skipped containers cannot grow its stack without bound.
constexpr int kReaderMaxDepth = 10000;

base::Error StructureError(jsonStructureKind kind, std::string key = {}, base::Error cause = {},
                           bool more = false) {
  return base::MakeError<jsonStructureError>(kind, std::move(key), std::move(cause), more);
}

class jsonStructureWalker {
 public:
  jsonStructureWalker(std::string_view data, const jsonStructureOptions& options)
      : options_(options), reader_(data, ReaderOptions(options)) {}

  base::Result<std::optional<Keys>> walk() {
    // Stays empty unless the top-level value is an object; value() fills it only in that case.
    std::optional<Keys> keys;
    if (base::Error err = value(0, {}, &keys)) return std::unexpected(err);
    const std::optional<char> next = reader_.PeekByte();
    if (!next) return keys;
    // After a complete first value, {"a":1} 5 gives more = true and {"a":1}] gives more = false.
    return std::unexpected(
        StructureError(jsonStructureKind::kTrailingData, {}, {}, *next != ']' && *next != '}'));
  }

 private:
  static base::json::Options ReaderOptions(const jsonStructureOptions& options) {
    base::json::Options o;
    o.max_depth = kReaderMaxDepth;
    // Trailing data is left to walk(), which reports it as a kind of its own.
    o.allow_trailing_data = true;
    o.replace_invalid_utf8 = options.replaceInvalidUTF8;
    return o;
  }

  // The next token, with numbers converted when they are not kept as text.
  base::Result<Token> next() {
    base::Result<Token> tok = reader_.Next();
    if (tok && tok->kind == TokenKind::kNumber && !options_.useNumber) {
      // The double is only a range test and is dropped; the token goes on unchanged. Skipped
      // containers are read through here too, so 1e999 fails at any depth unless useNumber is set.
      if (auto d = base::json::ParseDouble(tok->text); !d) return std::unexpected(d.error());
    }
    return tok;
  }

  // True when the next byte can start another member or element.
  bool more() const {
    // Only peeks, so the closing delimiter stays for the caller to read. At the end of input this
    // is false as well, and the caller's next() then yields the unclosed kind.
    const std::optional<char> c = reader_.PeekByte();
    return c && *c != ']' && *c != '}';
  }

  static bool isOpen(TokenKind k) {
    return k == TokenKind::kBeginObject || k == TokenKind::kBeginArray;
  }
  static bool isClose(TokenKind k) {
    return k == TokenKind::kEndObject || k == TokenKind::kEndArray;
  }

  // key only names the member in a top-level null error, and top_keys is non-null only in the call
  // from walk().
  base::Error value(int64_t depth, const std::string& key, std::optional<Keys>* top_keys) {
    // Tested before the token is read, so recursion stops here: with a limit of 32, anything at
    // depth 33 is refused, scalar or container.
    if (options_.maxValueDepth >= 0 && depth > options_.maxValueDepth) {
      return StructureError(jsonStructureKind::kTooDeep);
    }
    base::Result<Token> tok = next();
    if (!tok) return StructureError(jsonStructureKind::kRead, {}, tok.error());
    if (depth == 0 && options_.requireObject && tok->kind != TokenKind::kBeginObject) {
      return StructureError(jsonStructureKind::kNotObject);
    }
    if (tok->IsScalar()) {
      // Depth 1 alone is checked, so {"a":null} is refused while {"a":[null]} is accepted.
      if (tok->kind == TokenKind::kNull && depth == 1 && options_.rejectTopLevelNull) {
        return StructureError(jsonStructureKind::kTopLevelNull, key);
      }
      return {};
    }
    // Scalars have already returned, so with a limit of 63 a number may still stand at depth 64,
    // inside the deepest allowed array.
    if (options_.maxContainerDepth >= 0 && depth > options_.maxContainerDepth) {
      return StructureError(jsonStructureKind::kTooDeep);
    }
    // Setting either limit turns skipping off, and with it duplicate keys are found at every
    // depth. Without limits, {"a":{"x":1,"x":2}} passes.
    if (depth > 0 && isOpen(tok->kind) && options_.maxContainerDepth < 0 &&
        options_.maxValueDepth < 0) {
      return drainContainer();
    }
    if (tok->kind == TokenKind::kBeginArray) {
      while (more()) {
        if (base::Error err = value(depth + 1, {}, nullptr)) return err;
      }
      base::Result<Token> end = next();
      if (!end) return StructureError(jsonStructureKind::kUnclosedArray, {}, end.error());
      // In [1,2} the brace ends the loop above, so a wrong closer is reported as an unclosed
      // array, as missing input is.
      if (end->kind != TokenKind::kEndArray)
        return StructureError(jsonStructureKind::kUnclosedArray);
      return {};
    }
    if (tok->kind == TokenKind::kBeginObject) {
      base::Result<Keys> keys = object(depth);
      if (!keys) return keys.error();
      if (top_keys != nullptr) *top_keys = std::move(*keys);
      return {};
    }
    return StructureError(jsonStructureKind::kUnexpectedClose);
  }

  base::Result<Keys> object(int64_t depth) {
    Keys seen;
    while (more()) {
      base::Result<Token> tok = next();
      if (!tok) return std::unexpected(StructureError(jsonStructureKind::kRead, {}, tok.error()));
      if (tok->kind != TokenKind::kString || !tok->key) {
        return std::unexpected(StructureError(jsonStructureKind::kKeyNotString));
      }
      // A copy of its own, because the name is still needed after value() has read further tokens.
      std::string key(tok->text);
      // Comes before the duplicate test, so a repeated key outside the set is reported as unknown.
      // The match is exact: "A" is not "a".
      if (depth == 0 && options_.allowedTopLevel != nullptr &&
          !options_.allowedTopLevel->contains(key)) {
        return std::unexpected(StructureError(jsonStructureKind::kUnknownKey, std::move(key)));
      }
      if (seen.contains(key)) {
        return std::unexpected(StructureError(jsonStructureKind::kDuplicateKey, std::move(key)));
      }
      seen.insert(key);
      if (base::Error err = value(depth + 1, key, nullptr)) return std::unexpected(err);
    }
    base::Result<Token> end = next();
    if (!end)
      return std::unexpected(StructureError(jsonStructureKind::kUnclosedObject, {}, end.error()));
    if (end->kind != TokenKind::kEndObject) {
      return std::unexpected(StructureError(jsonStructureKind::kUnclosedObject));
    }
    return seen;
  }

  // Skips a container whose opening delimiter was read, without recursion.
  base::Error drainContainer() {
    // Starts at 1 for the delimiter already read: the rest of [1,[2]] takes the count to 2, 1 and
    // then 0.
    int64_t open = 1;
    while (open > 0) {
      base::Result<Token> tok = next();
      if (!tok) return StructureError(jsonStructureKind::kRead, {}, tok.error());
      if (isOpen(tok->kind)) ++open;
      if (isClose(tok->kind)) --open;
      // An end token leaves the count unchanged, so it has to end the loop as an error.
      if (tok->kind == TokenKind::kEnd) {
        return StructureError(jsonStructureKind::kRead, {}, base::Error(base::ErrUnexpectedEOF));
      }
    }
    return {};
  }

  // Held by reference, so the options must outlive the walker.
  const jsonStructureOptions& options_;
  base::json::Tokenizer reader_;
};

}  // namespace

base::Result<std::optional<Keys>> walkJSONStructure(std::string_view data,
                                                    const jsonStructureOptions& options) {
  return jsonStructureWalker(data, options).walk();
}

void wipeJSONTree(const base::json::Value& tree) {
  // The tree's texts are its own strings, reachable only as views: their bytes are
  // overwritten in place.
  auto wipe = [](std::string_view text) {
    base::Wipe(std::span(reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())), text.size()));
  };
  if (tree.IsString()) wipe(tree.Text());
  for (const base::json::Value& e : tree.Elements()) wipeJSONTree(e);
  for (const base::json::Member& m : tree.Members()) {
    wipe(m.key);
    wipeJSONTree(m.value);
  }
}

base::Error rejectDuplicateJSONKeys(std::string_view data, const duplicateJSONKeyErrors& errors) {
  jsonStructureOptions options;
  // The limit also makes the walk enter nested containers; without it only top-level keys would be
  // compared.
  options.maxValueDepth = kMaxDuplicateCheckedJSONDepth;
  auto walked = walkJSONStructure(data, options);
  if (walked) return {};
  const base::Error& err = walked.error();
  const auto* s = base::As<jsonStructureError>(err);
  if (s == nullptr) return err;
  switch (s->kind()) {
    case jsonStructureKind::kKeyNotString:
      return base::NewError("JSON object key is not a string");
    case jsonStructureKind::kDuplicateKey:
      return base::Errorf("%w %q", errors.duplicate, s->key());
    case jsonStructureKind::kTooDeep:
      return errors.nesting;
    case jsonStructureKind::kUnclosedObject:
      return base::NewError("unterminated JSON object");
    case jsonStructureKind::kUnclosedArray:
      return base::NewError("unterminated JSON array");
    case jsonStructureKind::kUnexpectedClose:
      return base::NewError("invalid JSON delimiter");
    case jsonStructureKind::kTrailingData:
      return base::NewError("expected end of JSON input");
    // Read failures return the reader's own error, so callers can test for a syntax or range
    // error. The kinds for unknown keys, top-level null and a non-object cannot occur here, as
    // their options are off.
    default:
      return s->cause() ? s->cause() : err;
  }
}

}  // namespace sdk::zarn
