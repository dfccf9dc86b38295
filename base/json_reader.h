// Record readers: `ObjectReader` reads one object of a parsed tree field by field, strict or
// lenient; `ReadObject` parses a text and reads its top-level object.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_tokenizer.h"
#include "base/json_value.h"
#include "base/time.h"

namespace base::json {

enum class Mode : uint8_t {
  // Unknown members, duplicate members and nulls of required members are refused.
  kStrict,
  // Unknown members are ignored, the last of duplicate members counts, a null leaves the
  // field unset.
  kLenient,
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
Error ReadSigned(const Value& v, int64_t min, int64_t max, std::string_view type, int64_t* out,
                 const std::string& path);
Error ReadUnsigned(const Value& v, uint64_t max, std::string_view type, uint64_t* out,
                   const std::string& path);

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

}  // namespace base::json
