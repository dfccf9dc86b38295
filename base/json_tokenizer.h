// JSON reading at its lowest level: the error kinds every reader reports, the pull tokenizer and
// the number texts it yields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::json {

// Syntax: anything the JSON grammar does not allow.
inline constexpr Kind ErrSyntax{"json: syntax error"};
// A string holds bytes that are not UTF-8.
inline constexpr Kind ErrInvalidUTF8{"json: invalid UTF-8"};
// A \u escape of half a surrogate pair without its other half.
inline constexpr Kind ErrUnpairedSurrogate{"json: unpaired surrogate"};
// Containers nested deeper than the limit.
inline constexpr Kind ErrTooDeep{"json: nesting too deep"};
// Something other than white space follows the top-level value.
inline constexpr Kind ErrTrailingData{"json: trailing data"};
// A key repeated within one object.
inline constexpr Kind ErrDuplicateMember{"json: duplicate member"};
// A member the record does not declare (strict mode).
inline constexpr Kind ErrUnknownMember{"json: unknown member"};
// A required member is absent.
inline constexpr Kind ErrMissingMember{"json: missing member"};
// A null where the record does not allow one.
inline constexpr Kind ErrNull{"json: null not allowed"};
// A value of another JSON type than the record wants.
inline constexpr Kind ErrWrongType{"json: wrong type"};
// A number with a fraction or exponent where an integer is wanted.
inline constexpr Kind ErrNotInteger{"json: number is not an integer"};
// A number outside the range of the wanted type.
inline constexpr Kind ErrRange{"json: number out of range"};
// A string that does not hold what the record wants (a time, for example).
inline constexpr Kind ErrInvalidValue{"json: invalid value"};
// An empty input (only white space) also matches base::ErrEOF; a truncated one
// base::ErrUnexpectedEOF.

// Every reading failure. Its text is "json: DETAIL", followed by ` at "PATH"` when the failure
// belongs to a member or element, and by " (offset N)" when it was found in the source text.
// Paths join member keys with "." and write element indexes as "[i]": "a.b[2].c".
class DecodeError : public ErrorValue {
 public:
  static constexpr size_t kNoOffset = static_cast<size_t>(-1);
  DecodeError(const Kind& kind, std::string detail, std::string path, size_t offset = kNoOffset)
      : kind_(&kind), detail_(std::move(detail)), path_(std::move(path)), offset_(offset) {}

  const Kind& kind() const { return *kind_; }
  const std::string& detail() const { return detail_; }
  const std::string& path() const { return path_; }
  size_t offset() const { return offset_; }

  std::string Message() const override;
  // Its kind; the end-of-input kinds also match ErrSyntax.
  bool IsKind(const Kind& kind) const override;

 private:
  const Kind* kind_;
  std::string detail_;
  std::string path_;
  size_t offset_;
};

// ---------------------------------------------------------------------------------------------
// Tokenizer

inline constexpr int kDefaultMaxDepth = 1000;

// What the tokenizer does with a key that occurs twice in one object (compared byte for byte
// after unescaping).
enum class Duplicates : uint8_t {
  kIgnore,  // nothing (no cost)
  kMark,    // Token::duplicate is set on the repeated key
  kRefuse,  // the repeated key is an ErrDuplicateMember error
};

struct Options {
  // The most containers open at once (the top-level object or array counts as one); negative
  // for no limit. Parse replaces a negative limit by kDefaultMaxDepth.
  int max_depth = kDefaultMaxDepth;
  // Invalid UTF-8 and unpaired surrogate escapes in strings become U+FFFD instead of errors.
  bool replace_invalid_utf8 = false;
  Duplicates duplicates = Duplicates::kIgnore;
  // After the first top-level value: the tokenizer reads further values (a stream of values);
  // Parse stops after the first value and leaves the rest unread. Otherwise anything but
  // white space after the value is ErrTrailingData.
  bool allow_trailing_data = false;
};

enum class TokenKind : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kString,  // a value or, with `key` set, an object member's key
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,  // the input ended after a complete value
};

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // Strings: the decoded text (valid until the next call of the tokenizer). Numbers and
  // literals: their source text. Delimiters: the delimiter.
  std::string_view text;
  // The token's source bytes (a string with its quotes and escapes as written).
  std::string_view raw;
  size_t offset = 0;  // of raw in the input
  // Values: the top-level value is at depth 0 and the members and elements of a container at
  // depth d are at d + 1. A key has its member's depth; an end token its container's.
  int depth = 0;
  bool key = false;        // a string that is an object member's key
  bool duplicate = false;  // a key already seen in its object (Duplicates::kMark or kRefuse)

  bool IsScalar() const { return kind >= TokenKind::kString && kind <= TokenKind::kNull; }
};

// A pull parser over one input, which must outlive it. The first error is sticky: every later
// call returns it again.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, Options options = {});
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token. Commas and colons are checked and consumed, never returned.
  Result<Token> Next();
  // Having read the first token of a value, consumes the rest of it (a container up to its
  // closing delimiter, checking it as usual) and returns the value's whole source text.
  Result<std::string_view> Skip(const Token& first);
  // Reads one whole value and returns its source text.
  Result<std::string_view> NextRaw();
  // The next byte that is not white space, without consuming anything; none at the end.
  std::optional<char> PeekByte() const;

  // The number of containers open now.
  int Depth() const { return static_cast<int>(stack_.size()); }
  // The path of the value last read (its key's path for a key, the container's for an end
  // token); empty at the top level.
  std::string Path() const;
  // True once the top-level value is complete.
  bool Done() const { return state_ == State::kDone; }
  size_t Offset() const { return pos_; }
  std::string_view Input() const { return input_; }

 private:
  enum class State : uint8_t { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kCommaOrEnd, kDone };
  struct Frame {
    bool object = false;
    bool has_key = false;
    int64_t index = -1;                    // arrays: the element being read
    std::string key;                       // objects: the member being read
    std::unordered_set<std::string> keys;  // objects, when duplicates are watched
  };

  Result<Token> next();
  Result<Token> beginValue(char c);
  Error readString(Token& tok);
  Error readNumber(Token& tok);
  Error readLiteral(Token& tok, std::string_view word, TokenKind kind);
  void valueDone();
  Error fail(const Kind& kind, std::string detail, size_t offset);
  Error unexpected(char c, std::string_view where);

  std::string_view input_;
  Options options_;
  size_t pos_ = 0;
  State state_ = State::kValue;
  bool started_ = false;
  std::vector<Frame> stack_;
  std::string buffer_;  // decoded text of a string with escapes or replacements
  Error err_;
};

// Number texts (as the tokenizer yields them; anything else is ErrSyntax).
// Integers only from an integer literal ("2.0" and "1e3" are ErrNotInteger) in range (ErrRange).
Result<int64_t> ParseInt64(std::string_view number);
Result<uint64_t> ParseUint64(std::string_view number);
// The nearest double; a magnitude beyond the largest double is ErrRange, tiny ones become 0.
Result<double> ParseDouble(std::string_view number);
// True when text is a number by the JSON grammar.
bool ValidNumber(std::string_view text);

}  // namespace base::json
