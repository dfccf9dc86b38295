// JSON: one tokenizer under every reader, a read-only tree, record readers and a writer.
//
// Reading. `Tokenizer` is a pull parser: each `Next()` yields one token (a delimiter, a key, a
// string, a number kept as its source text, or a literal) with its raw source span, its depth
// and, on request, a mark for a key repeated in its object. `Parse` builds a `Value` tree on it
// that keeps member order and duplicates. A record is read from a tree with `ObjectReader`:
//
//   json::ObjectReader r(value, json::Mode::kStrict);
//   r.Required("id", &rec.id);
//   r.Optional("note", &rec.note);            // std::optional<std::string>: absent or null
//   r.Required("cell", [&](json::ObjectReader& c) { c.Required("name", &rec.cell_name); });
//   if (auto err = r.Finish()) return err;
//
// Writing. `Writer` writes members in call order, compact or indented by two spaces:
//
//   json::Writer w;
//   w.BeginObject().Member("id", rec.id).MemberOmitEmpty("note", rec.note).EndObject();
//   auto text = w.Finish();
//
// Errors are `DecodeError`s (or `Writer` misuse errors) that match the kinds below with
// base::Is; their texts name the member path, as in `json: null not allowed at "cell.name"`.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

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

// ---------------------------------------------------------------------------------------------
// Tree

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "boolean", "number", "string", "array", "object".
std::string_view TypeName(Type type);

struct Member;

// A parsed JSON value. Members keep their order and their duplicates. Raw() views the parsed
// input, which must outlive the tree.
class Value {
 public:
  Value() = default;  // null

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsNumber() const { return type_ == Type::kNumber; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }

  // True only for the literal true.
  bool Bool() const { return bool_; }
  // A string's decoded text, a number's source text; empty for other types.
  std::string_view Text() const { return type_ == Type::kNumber ? raw_ : std::string_view(text_); }
  // The value's source text and its offset in the input.
  std::string_view Raw() const { return raw_; }
  size_t Offset() const { return offset_; }

  // Array elements and object members; empty for other types.
  const std::vector<Value>& Elements() const { return elements_; }
  const std::vector<Member>& Members() const { return members_; }
  // The number of elements or members.
  size_t size() const;

  // The first or last member with this key (compared byte for byte); null when absent or when
  // this is not an object.
  const Value* Find(std::string_view key) const;
  const Value* FindLast(std::string_view key) const;

  // A number as an integer or double (see ParseInt64 and friends); other types: ErrWrongType.
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  Result<double> Double() const;

 private:
  friend class Parser;
  Type type_ = Type::kNull;
  bool bool_ = false;
  size_t offset_ = 0;
  std::string_view raw_;
  std::string text_;
  std::vector<Value> elements_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
};

inline size_t Value::size() const {
  return type_ == Type::kArray ? elements_.size() : members_.size();
}

// Parses exactly one value (see Options for trailing data).
Result<Value> Parse(std::string_view text, const Options& options = {});
// The tree holds views of the text: a temporary string would leave them dangling.
template <std::same_as<std::string> S>
Result<Value> Parse(S&& text, const Options& options = {}) = delete;

// Go's json.Compact: one JSON value with its insignificant white space removed and nothing else
// changed (keys, member order, string escapes and number texts stay as written).
Result<std::string> Compact(std::string_view text, const Options& options = {});

// ---------------------------------------------------------------------------------------------
// Record readers

enum class Mode : uint8_t {
  // Unknown members, duplicate members and nulls of required members are refused.
  kStrict,
  // Unknown members are ignored, the last of duplicate members counts, a null leaves the
  // field unset.
  kLenient,
};

// A member kept as its source text.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

class ObjectReader;

namespace detail {
struct ReadContext {
  Mode mode = Mode::kStrict;
  bool ignore_case = false;
  bool allow_duplicates = false;
  bool fold_duplicates = false;
  bool null_clears = false;
};
std::string JoinPath(std::string_view parent, std::string_view key);
std::string IndexPath(std::string_view parent, size_t index);
Error ReadError(const Kind& kind, std::string detail, std::string path);
Error WrongType(std::string_view want, const Value& v, std::string path);
Error ReadSigned(const Value& v, int64_t min, int64_t max, std::string_view type, int64_t* out,
                 const std::string& path);
Error ReadUnsigned(const Value& v, uint64_t max, std::string_view type, uint64_t* out,
                   const std::string& path);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T, std::less<>>> : std::true_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept OptionalType = IsOptional<T>::value;
template <class T>
concept VectorType = IsVector<T>::value;
template <class T>
concept StringMapType = IsStringMap<T>::value;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;

// Decodes a non-null value into *out (nulls are handled by the caller, except inside optionals).
Error ReadInto(const Value& v, std::string* out, const ReadContext& cx, const std::string& path);
Error ReadInto(const Value& v, bool* out, const ReadContext& cx, const std::string& path);
Error ReadInto(const Value& v, double* out, const ReadContext& cx, const std::string& path);
// Byte strings: standard padded Base64, canonical (decoding and encoding again gives the text).
Error ReadInto(const Value& v, std::vector<uint8_t>* out, const ReadContext& cx,
               const std::string& path);
Error ReadInto(const Value& v, RawValue* out, const ReadContext& cx, const std::string& path);
Error ReadInto(const Value& v, const Value** out, const ReadContext& cx, const std::string& path);
Error ReadInto(const Value& v, Value* out, const ReadContext& cx, const std::string& path);

inline Error ReadInto(const Value& v, Time* out, const ReadContext&, const std::string& path) {
  if (!v.IsString()) return WrongType("RFC 3339 time", v, path);
  auto t = ParseRFC3339(v.Text());
  if (!t) return ReadError(ErrInvalidValue, "want RFC 3339 time", path);
  *out = *t;
  return {};
}

template <Integer T>
Error ReadInto(const Value& v, T* out, const ReadContext&, const std::string& path) {
  constexpr std::string_view names[] = {"int8",  "int16",  "int32",  "int64",
                                        "uint8", "uint16", "uint32", "uint64"};
  constexpr size_t size_index = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  if constexpr (std::is_signed_v<T>) {
    int64_t n = 0;
    if (Error err = ReadSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                               names[size_index], &n, path)) {
      return err;
    }
    *out = static_cast<T>(n);
  } else {
    uint64_t n = 0;
    if (Error err =
            ReadUnsigned(v, std::numeric_limits<T>::max(), names[4 + size_index], &n, path)) {
      return err;
    }
    *out = static_cast<T>(n);
  }
  return {};
}

template <OptionalType T>
Error ReadInto(const Value& v, T* out, const ReadContext& cx, const std::string& path);
template <VectorType T>
Error ReadInto(const Value& v, T* out, const ReadContext& cx, const std::string& path);
template <StringMapType T>
Error ReadInto(const Value& v, T* out, const ReadContext& cx, const std::string& path);

// A null inside an array or map: allowed into optionals; refused in strict mode; left as the
// default value in lenient mode.
template <class T>
Error ReadElement(const Value& v, T* out, const ReadContext& cx, const std::string& path) {
  if (v.IsNull() && !IsOptional<T>::value) {
    if (cx.mode == Mode::kStrict) return ReadError(ErrNull, "null not allowed", path);
    return {};
  }
  return ReadInto(v, out, cx, path);
}

template <OptionalType T>
Error ReadInto(const Value& v, T* out, const ReadContext& cx, const std::string& path) {
  if (v.IsNull()) {
    out->reset();
    return {};
  }
  typename T::value_type inner{};
  if (Error err = ReadInto(v, &inner, cx, path)) return err;
  *out = std::move(inner);
  return {};
}

template <VectorType T>
Error ReadInto(const Value& v, T* out, const ReadContext& cx, const std::string& path) {
  if (!v.IsArray()) return WrongType("array", v, path);
  T result;
  result.reserve(v.Elements().size());
  for (size_t i = 0; i < v.Elements().size(); ++i) {
    result.emplace_back();
    if (Error err = ReadElement(v.Elements()[i], &result.back(), cx, IndexPath(path, i)))
      return err;
  }
  *out = std::move(result);
  return {};
}

Error CheckMapKeys(const Value& v, const ReadContext& cx, const std::string& path);

template <StringMapType T>
Error ReadInto(const Value& v, T* out, const ReadContext& cx, const std::string& path) {
  if (!v.IsObject()) return WrongType("object", v, path);
  if (Error err = CheckMapKeys(v, cx, path)) return err;
  T result;
  for (const Member& m : v.Members()) {
    typename T::mapped_type item{};
    if (Error err = ReadElement(m.value, &item, cx, JoinPath(path, m.key))) return err;
    result.insert_or_assign(m.key, std::move(item));
  }
  *out = std::move(result);
  return {};
}

template <class F>
concept ObjectCallback = std::invocable<F&, ObjectReader&>;
template <class F, class T>
concept ElementCallback = std::invocable<F&, ObjectReader&, T&>;
}  // namespace detail

// Reads one object field by field. The first failure is kept and later calls do nothing;
// Finish() reports it, or (strict mode) the first member nobody asked for.
//
// For a member of type T (std::string, bool, any integer type, double, base::Time (RFC 3339),
// std::vector<uint8_t> (canonical standard Base64), RawValue, Value, const Value*,
// std::vector<T>, std::map<std::string, T>, std::optional<T>):
//   Required(key, &t)  the member must be present; a null is refused in strict mode and leaves
//                      t unset in lenient mode; with T = std::optional<U> a null resets t.
//   Optional(key, &t)  absent leaves t unset; a null leaves t unset, or resets an optional.
// Both return true when they stored a value (or reset an optional for a null).
// Nested objects are read by a callback given a reader of the member (with the same settings):
//   Required(key, [&](ObjectReader& r) { ... })
//   Required(key, &vec, [&](ObjectReader& r, T& item) { ... })   // an array of objects
// The callback may return void or base::Error.
class ObjectReader {
 public:
  ObjectReader(const Value& object, Mode mode);
  // A reader of an object found at path (for error texts), as readers that walk a tree of
  // records themselves make for nested objects.
  ObjectReader(const Value& object, Mode mode, std::string path);

  // Keys match without regard to letter case (Unicode simple folding, base::EqualFold); an
  // exact match is preferred over a folded one. Settings apply from the first read on.
  ObjectReader& IgnoreCase();
  // Strict mode: a repeated key is allowed and its last occurrence counts.
  ObjectReader& AllowDuplicates();
  // With IgnoreCase: keys that match one field only when letter case is ignored are one member
  // given twice. Strict mode refuses the repeat (ErrDuplicateMember at the later key); lenient
  // mode takes the last of them in the object's order, exact or folded. Map members keep
  // matching byte for byte.
  ObjectReader& RefuseFoldedDuplicates();
  // A null clears a member that is a list or map (std::vector, std::map) in either mode, for
  // Required and Optional alike; other members are unaffected.
  ObjectReader& NullClearsLists();

  template <class T>
  bool Required(std::string_view key, T* out) {
    return read(key, out, true);
  }
  template <class T>
  bool Optional(std::string_view key, T* out) {
    return read(key, out, false);
  }
  template <detail::ObjectCallback F>
  bool Required(std::string_view key, F&& fn) {
    return readObject(key, fn, true);
  }
  template <detail::ObjectCallback F>
  bool Optional(std::string_view key, F&& fn) {
    return readObject(key, fn, false);
  }
  template <class T, detail::ElementCallback<T> F>
  bool Required(std::string_view key, std::vector<T>* out, F&& fn) {
    return readObjects(key, out, fn, true);
  }
  template <class T, detail::ElementCallback<T> F>
  bool Optional(std::string_view key, std::vector<T>* out, F&& fn) {
    return readObjects(key, out, fn, false);
  }

  // Declares a member without reading it (strict mode then accepts it).
  void Ignore(std::string_view key) { (void)Find(key); }
  // Declares a member and returns its value (null when absent).
  const Value* Find(std::string_view key);
  // Records a failure of the caller's own checks for a member, unless one is already kept:
  // `json: DETAIL at "PATH.key"` matching ErrInvalidValue.
  void Invalid(std::string_view key, std::string_view detail);
  // Records any failure, unless one is already kept.
  void Fail(Error err);

  bool ok() const { return !err_; }
  const std::string& Path() const { return path_; }
  // The first failure, or in strict mode the first unknown member.
  Error Finish();

 private:
  ObjectReader(const Value& object, const detail::ReadContext& cx, std::string path);

  template <class T>
  bool read(std::string_view key, T* out, bool required) {
    const Value* v = lookup(key, required);
    if (v == nullptr) return false;
    if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) {
      if (v->IsNull() && cx_.null_clears) {
        out->clear();
        return true;
      }
    }
    if (v->IsNull() && !detail::IsOptional<T>::value) return nullMember(key, required);
    if (Error err = detail::ReadInto(*v, out, cx_, detail::JoinPath(path_, key))) {
      err_ = err;
      return false;
    }
    return true;
  }

  template <class F>
  Error runCallback(F& fn, ObjectReader& child) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, ObjectReader&>, void>) {
      fn(child);
    } else {
      if (Error err = fn(child)) return err;
    }
    return child.Finish();
  }

  template <class F>
  bool readObject(std::string_view key, F& fn, bool required) {
    const Value* v = lookup(key, required);
    if (v == nullptr) return false;
    if (v->IsNull()) return nullMember(key, required);
    ObjectReader child(*v, cx_, detail::JoinPath(path_, key));
    if (Error err = runCallback(fn, child)) {
      err_ = err;
      return false;
    }
    return true;
  }

  template <class T, class F>
  bool readObjects(std::string_view key, std::vector<T>* out, F& fn, bool required) {
    const Value* v = lookup(key, required);
    if (v == nullptr) return false;
    if (v->IsNull() && cx_.null_clears) {
      out->clear();
      return true;
    }
    if (v->IsNull()) return nullMember(key, required);
    std::string path = detail::JoinPath(path_, key);
    if (!v->IsArray()) {
      err_ = detail::WrongType("array", *v, path);
      return false;
    }
    std::vector<T> result(v->Elements().size());
    for (size_t i = 0; i < result.size(); ++i) {
      const Value& e = v->Elements()[i];
      if (e.IsNull()) {
        if (cx_.mode == Mode::kLenient) continue;
        err_ = detail::ReadError(ErrNull, "null not allowed", detail::IndexPath(path, i));
        return false;
      }
      ObjectReader child(e, cx_, detail::IndexPath(path, i));
      Error err;
      if constexpr (std::is_same_v<std::invoke_result_t<F&, ObjectReader&, T&>, void>) {
        fn(child, result[i]);
      } else {
        err = fn(child, result[i]);
      }
      if (!err) err = child.Finish();
      if (err) {
        err_ = err;
        return false;
      }
    }
    *out = std::move(result);
    return true;
  }

  // The member's value, marking every member the key matches as known. Null when absent (a
  // failure when required) or when a failure is already kept.
  const Value* lookup(std::string_view key, bool required);
  bool nullMember(std::string_view key, bool required);

  const Value* object_;
  detail::ReadContext cx_;
  std::string path_;
  std::vector<bool> used_;
  bool checked_duplicates_ = false;
  void checkDuplicates();
  Error err_;
};

// Parses text (exactly one value) and reads its top-level object with fn.
template <detail::ObjectCallback F>
Error ReadObject(std::string_view text, Mode mode, F&& fn, const Options& options = {}) {
  auto value = Parse(text, options);
  if (!value) return value.error();
  ObjectReader r(*value, mode);
  if constexpr (std::is_same_v<std::invoke_result_t<F&, ObjectReader&>, void>) {
    fn(r);
  } else {
    if (Error err = fn(r)) r.Fail(err);
  }
  return r.Finish();
}

// ---------------------------------------------------------------------------------------------
// Writer

struct WriterOptions {
  // Indented by two spaces, one member or element per line ("{}" and "[]" when empty).
  bool indent = false;
  // "<", ">" and "&" in strings written as \u003c, \u003e and \u0026.
  bool escape_html = true;
  // A "\n" after the value.
  bool final_newline = false;
};

enum class RawForm : uint8_t {
  kAsGiven,  // the bytes exactly as given (checked to be one JSON value)
  kCompact,  // white space removed (laid out like the rest when indenting); tokens as given,
             // except that strings get the writer's "<", ">", "&", U+2028 and U+2029 escapes
};

// Writer failures: `json: cannot write: DETAIL`.
inline constexpr Kind ErrWrite{"json: cannot write"};

// Writes one JSON value. Misuse (a key outside an object, a value without its key, unbalanced
// ends, NaN or infinities, invalid raw JSON or number texts) is kept as the writer's failure;
// Finish() reports it.
class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(int64_t n);
  Writer& Uint(uint64_t n);
  // Shortest text that reads back to n; exponent form below 1e-6 and from 1e21 on.
  Writer& Double(double n);
  // A number given as text (checked against the JSON grammar).
  Writer& Number(std::string_view text);
  Writer& String(std::string_view s);
  // Standard padded Base64.
  Writer& Bytes(std::span<const uint8_t> bytes);
  // RFC 3339 with nanoseconds, trailing zeros dropped.
  Writer& Time(base::Time t);
  Writer& Raw(std::string_view json, RawForm form = RawForm::kAsGiven);
  // A parsed tree, members in order (duplicates included), strings re-escaped, numbers as
  // written.
  Writer& Tree(const Value& v);

  // Any value: bool, integers, floating point, strings, base::Time, RawValue (null when empty),
  // Value, std::optional (null when empty), vectors and arrays (as arrays; std::vector<uint8_t> as
  // Base64), maps with string keys (members sorted by key bytes, whatever the map's order).
  template <class T>
  Writer& Write(const T& v);

  template <class T>
  Writer& Member(std::string_view key, const T& v) {
    Key(key);
    return Write(v);
  }
  // Skips the member when v is false, zero, an empty string, array or map, an empty optional
  // or an empty RawValue.
  template <class T>
  Writer& MemberOmitEmpty(std::string_view key, const T& v) {
    if (IsEmpty(v)) return *this;
    return Member(key, v);
  }
  // Writes an object of the map's entries in key byte order, each value by write(writer, v).
  template <class M, class F>
  Writer& SortedMap(const M& map, F&& write);

  template <class T>
  static bool IsEmpty(const T& v);

  // Makes room for n bytes of text in all, so that a large document is not copied as it grows.
  void Reserve(size_t n) { out_.reserve(n); }

  // The text, or the first failure; also a failure while the value is incomplete.
  Result<std::string> Finish();
  const Error& error() const { return err_; }

 private:
  struct Frame {
    bool object;
    size_t count;
  };
  bool beforeValue();  // separators and indentation before a value; false after a failure
  Writer& literal(std::string_view text);  // a complete value's text, with its separators
  void valueWritten();                     // marks the end of the top-level value
  void afterOpen(char c, bool object);
  void close(bool object);
  void newline(size_t depth);
  void appendString(std::string_view s);
  void appendRawString(std::string_view raw);
  void compactRaw(std::string_view json);
  void setError(std::string detail);

  WriterOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool have_key_ = false;
  bool done_ = false;
  Error err_;
};

template <class T>
bool Writer::IsEmpty(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<D>) {
    return v == 0;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<D, RawValue>) {
    return v.text.empty();
  } else if constexpr (detail::IsOptional<D>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
Writer& Writer::Write(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Bool(v);
  } else if constexpr (detail::Integer<D>) {
    if constexpr (std::is_signed_v<D>) {
      return Int(static_cast<int64_t>(v));
    } else {
      return Uint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    return Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return String(std::string_view(v));
  } else if constexpr (std::is_same_v<D, base::Time>) {
    return Time(v);
  } else if constexpr (std::is_same_v<D, RawValue>) {
    return v.text.empty() ? Null() : Raw(v.text);
  } else if constexpr (std::is_same_v<D, json::Value>) {
    return Tree(v);
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>>) {
    return Bytes(v);
  } else if constexpr (detail::IsOptional<D>::value) {
    if (!v.has_value()) return Null();
    return Write(*v);
  } else if constexpr (requires { typename D::mapped_type; }) {
    static_assert(std::is_convertible_v<const typename D::key_type&, std::string_view>,
                  "maps are written with string keys");
    return SortedMap(v, [](Writer& w, const auto& item) { w.Write(item); });
  } else if constexpr (std::ranges::range<D>) {
    BeginArray();
    for (const auto& item : v) Write(item);
    return EndArray();
  } else {
    static_assert(sizeof(D) == 0, "json::Writer: this type cannot be written");
  }
}

template <class M, class F>
Writer& Writer::SortedMap(const M& map, F&& write) {
  std::vector<const typename M::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  BeginObject();
  for (const auto* entry : entries) {
    Key(entry->first);
    write(*this, entry->second);
  }
  return EndObject();
}

}  // namespace base::json
