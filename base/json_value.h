// A parsed JSON tree (`Value`, built by `Parse`), `Compact`, and the C++ types a record's members
// map to, which the record readers and the writer share.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_tokenizer.h"

namespace base::json {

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

// A member kept as its source text.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

namespace detail {
// A failure that belongs to a member or element: a DecodeError of kind at path, without offset.
Error ReadError(const Kind& kind, std::string detail, std::string path);
Error WrongType(std::string_view want, const Value& v, std::string path);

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

}  // namespace detail

}  // namespace base::json
