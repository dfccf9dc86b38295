// `Writer` writes one JSON value: members in call order, compact or indented, with the escapes
// the formats want.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"
#include "base/time.h"

namespace base::json {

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
