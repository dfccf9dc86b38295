// Typed JSON for the tunnel configuration: records described once by a field table, read
// strictly or leniently and written in table order.
//
// A record lists its fields in a static member template; the same table drives its reader and
// its writer:
//
//   struct Cell {
//     std::string Name;
//     int64_t Port = 0;
//     template <class Self, class V>
//     static void JSONFields(Self& self, V& v) {
//       v("name", self.Name, jsonx::kAlways);
//       v("port", self.Port, jsonx::kOmitEmpty);
//     }
//   };
//   auto text = jsonx::Marshal(cell);
//   base::Error err = jsonx::UnmarshalWithOptions(text, &cell, {.Strict = true});
//
// A record that embeds another calls the embedded record's JSONFields with itself, so that the
// embedded keys sit at the same level. Field types: std::string, bool, int64_t, std::optional,
// std::vector, std::map with string keys, records with a field table, and types with their own
// `WriteJSON(Writer&) const` and `ReadJSON(const Value&, const Options&, const std::string&
// path)`.
//
// Reading: keys match their field when they differ only in letter case; a key given twice in one
// object (in either spelling) is refused in strict mode, and the last one counts in lenient
// mode. Strict mode refuses keys that the record does not declare and reads only the first
// JSON value of the text; lenient mode ignores undeclared keys and refuses text after the
// value. A null makes an optional value, list or map absent and leaves any other field as it
// was. Elements and map values that are null read as their zero value. A value of the wrong
// JSON kind is a TypeMismatchError.
//
// Writing: keys in table order; a kOmitEmpty key is left out when its value is "", 0, false, an
// absent optional, an empty list or map or an empty RawMessage. Records are always written, even
// when empty.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tunnel::util::jsonx {

struct Options {
  // Undeclared keys are refused and text after the first value is not examined.
  bool Strict = false;
};

enum Omit : uint8_t {
  kAlways,
  kOmitEmpty,
};

// A JSON value whose kind does not fit its field. Its text is base::json's
// (`json: want integer, got string at "serverPort"`) and it matches base::json::ErrWrongType.
class TypeMismatchError : public base::ErrorValue {
 public:
  TypeMismatchError(std::string path, std::string found, std::string expected)
      : path_(std::move(path)), found_(std::move(found)), expected_(std::move(expected)) {}

  // Dotted key path, "[i]" for list elements; empty at the top level.
  const std::string& Path() const { return path_; }
  // The JSON kind found: "null", "boolean", "number", "string", "array" or "object".
  const std::string& Found() const { return found_; }
  // The name of the field's type.
  const std::string& Expected() const { return expected_; }

  std::string Message() const override;
  bool IsKind(const base::Kind& kind) const override;

 private:
  std::string path_;
  std::string found_;
  std::string expected_;
};

base::Error TypeMismatch(const base::json::Value& v, std::string_view expected, std::string path);

// "a.b", "b" at the top level: the path texts of base's JSON reader.
using base::json::detail::JoinPath;

// The bytes of one JSON value, kept as they were read.
struct RawMessage {
  std::string Bytes;

  bool operator==(const RawMessage&) const = default;
  bool empty() const { return Bytes.empty(); }

  // Writes the bytes unchanged, or null when there are none.
  void WriteJSON(base::json::Writer& w) const;
  // Keeps a copy of the value's source text (a null is kept as "null").
  base::Error ReadJSON(const base::json::Value& v, const Options& options, const std::string& path);
};

// ---------------------------------------------------------------------------------------------

namespace detail {

struct FieldProbe {
  template <class M>
  void operator()(std::string_view, M&, Omit) {}
};

using base::json::detail::IsOptional;
using base::json::detail::IsVector;
template <class T>
struct IsMap : std::false_type {};
template <class T, class C>
struct IsMap<std::map<std::string, T, C>> : std::true_type {};

}  // namespace detail

template <class T>
concept FieldTable = requires(T& t, detail::FieldProbe& p) {
  T::JSONFields(t, p);
};

template <class T>
concept CustomJSON = requires(const T& c, T& m, base::json::Writer& w, const base::json::Value& v,
                              const Options& o, const std::string& p) {
  c.WriteJSON(w);
  { m.ReadJSON(v, o, p) } -> std::same_as<base::Error>;
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (detail::IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();  // lists, maps, RawMessage
  } else {
    return false;
  }
}

// ----- writing

template <class T>
void WriteValue(base::json::Writer& w, const T& v);

namespace detail {
struct WriteFields {
  base::json::Writer& w;
  template <class M>
  void operator()(std::string_view key, const M& m, Omit omit) {
    if (omit == kOmitEmpty && IsEmptyValue(m)) return;
    w.Key(key);
    WriteValue(w, m);
  }
};
}  // namespace detail

// The record's members, without the braces around them.
template <FieldTable T>
void WriteMembers(base::json::Writer& w, const T& rec) {
  detail::WriteFields f{w};
  T::JSONFields(rec, f);
}

// The record as an object of its fields.
template <FieldTable T>
void WriteObject(base::json::Writer& w, const T& rec) {
  w.BeginObject();
  WriteMembers(w, rec);
  w.EndObject();
}

template <class T>
void WriteValue(base::json::Writer& w, const T& v) {
  if constexpr (CustomJSON<T>) {
    v.WriteJSON(w);
  } else if constexpr (FieldTable<T>) {
    WriteObject(w, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!v.has_value()) {
      w.Null();
    } else {
      WriteValue(w, *v);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) WriteValue(w, item);
    w.EndArray();
  } else if constexpr (detail::IsMap<T>::value) {
    w.SortedMap(v, [](base::json::Writer& ww, const auto& item) { WriteValue(ww, item); });
  } else {
    w.Write(v);
  }
}

// The compact JSON text of v.
template <class T>
std::string Marshal(const T& v) {
  base::json::Writer w;
  WriteValue(w, v);
  auto text = w.Finish();
  return text ? std::move(*text) : std::string();
}

// ----- reading

template <class T>
base::Error ReadValue(const base::json::Value& v, T* out, const Options& options,
                      const std::string& path);

namespace detail {
base::Error ReadInt(const base::json::Value& v, int64_t* out, const std::string& path);
base::Error CheckMapKeys(const base::json::Value& v, const Options& options,
                         const std::string& path);

struct ReadFields {
  base::json::ObjectReader& r;
  const Options& options;
  template <class M>
  void operator()(std::string_view key, M& m, Omit) {
    const base::json::Value* v = r.Find(key);
    if (v == nullptr) return;
    if (base::Error err = ReadValue(*v, &m, options, JoinPath(r.Path(), key))) r.Fail(err);
  }
};
}  // namespace detail

// A reader of an object in the mode of options, matching keys as described above.
base::json::ObjectReader MakeObjectReader(const base::json::Value& v, const Options& options,
                                          std::string path);

// Reads the record's fields from an object (whose kind the caller has checked) with r, which the
// caller finishes.
template <FieldTable T>
void ReadMembers(base::json::ObjectReader& r, T* rec, const Options& options) {
  detail::ReadFields f{r, options};
  T::JSONFields(*rec, f);
}

// Reads the record's fields from an object; a null changes nothing.
template <FieldTable T>
base::Error ReadObject(const base::json::Value& v, T* rec, const Options& options,
                       const std::string& path) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return TypeMismatch(v, "object", path);
  base::json::ObjectReader r = MakeObjectReader(v, options, path);
  ReadMembers(r, rec, options);
  return r.Finish();
}

template <class T>
base::Error ReadValue(const base::json::Value& v, T* out, const Options& options,
                      const std::string& path) {
  if constexpr (CustomJSON<T>) {
    return out->ReadJSON(v, options, path);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out->reset();
      return {};
    }
    typename T::value_type inner = out->has_value() ? **out : typename T::value_type{};
    if (base::Error err = ReadValue(v, &inner, options, path)) return err;
    *out = std::move(inner);
    return {};
  } else if (v.IsNull()) {
    if constexpr (detail::IsVector<T>::value || detail::IsMap<T>::value) out->clear();
    return {};
  } else if constexpr (FieldTable<T>) {
    return ReadObject(v, out, options, path);
  } else if constexpr (detail::IsVector<T>::value) {
    if (!v.IsArray()) return TypeMismatch(v, "list", path);
    T result;
    result.reserve(v.Elements().size());
    for (size_t i = 0; i < v.Elements().size(); ++i) {
      result.emplace_back();
      if (base::Error err = ReadValue(v.Elements()[i], &result.back(), options,
                                      path + "[" + std::to_string(i) + "]"))
        return err;
    }
    *out = std::move(result);
    return {};
  } else if constexpr (detail::IsMap<T>::value) {
    if (!v.IsObject()) return TypeMismatch(v, "map", path);
    if (base::Error err = detail::CheckMapKeys(v, options, path)) return err;
    T result;
    for (const base::json::Member& m : v.Members()) {
      typename T::mapped_type item{};
      if (base::Error err = ReadValue(m.value, &item, options, JoinPath(path, m.key))) return err;
      result.insert_or_assign(m.key, std::move(item));
    }
    *out = std::move(result);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.IsString()) return TypeMismatch(v, "string", path);
    out->assign(v.Text());
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.IsBool()) return TypeMismatch(v, "bool", path);
    *out = v.Bool();
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return detail::ReadInt(v, out, path);
  } else {
    static_assert(sizeof(T) == 0, "jsonx: this field type cannot be read");
  }
}

// Parses data by the rules of options (see above) for reading into a record.
base::Result<base::json::Value> ParseDocument(std::string_view data, const Options& options);

// Decodes one JSON document into target. A top-level null leaves target as it was. On failure
// target may be partly filled: callers decode into a fresh value.
template <class T>
base::Error UnmarshalWithOptions(std::string_view data, T* target, const Options& options) {
  auto value = ParseDocument(data, options);
  if (!value) return value.error();
  return ReadValue(*value, target, options, std::string());
}

}  // namespace tunnel::util::jsonx
