// Go-style message formatting: Sprintf with Go's verbs and flags, and Go's string quoting.
//
// Verbs: %s %q %v %d %x %X %o %b %t %c %U %e %f %g %p %T %w %%, flags "# 0 - + space", width
// and precision (also as *). Arguments are converted to FormatArg: booleans, integers, floats,
// strings, byte vectors, base::Error and base::Kind, types with a String() method, pointers,
// optionals and ranges of any of these (printed as "[a b c]").
#pragma once

#include "base/error.h"

#include <concepts>
#include <memory>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace base {

// The C++ name of a dynamic type (typeid(*p)), demangled where the runtime can.
std::string DynamicTypeName(const std::type_info& type);

// The name %T prints for a type; specialise for types that are printed with %T.
template <class T>
struct FormatTypeName {
  static constexpr std::string_view value = "?";
};
template <> struct FormatTypeName<bool> { static constexpr std::string_view value = "bool"; };
template <> struct FormatTypeName<int> { static constexpr std::string_view value = "int"; };
template <> struct FormatTypeName<long> { static constexpr std::string_view value = "int64"; };
template <> struct FormatTypeName<long long> { static constexpr std::string_view value = "int64"; };
template <> struct FormatTypeName<unsigned> { static constexpr std::string_view value = "uint"; };
template <> struct FormatTypeName<unsigned long> { static constexpr std::string_view value = "uint64"; };
template <> struct FormatTypeName<double> { static constexpr std::string_view value = "float64"; };
template <> struct FormatTypeName<std::string> { static constexpr std::string_view value = "string"; };
template <> struct FormatTypeName<std::string_view> { static constexpr std::string_view value = "string"; };
template <> struct FormatTypeName<const char*> { static constexpr std::string_view value = "string"; };

class FormatArg {
 public:
  enum class Type { kNone, kBool, kInt, kUint, kFloat, kString, kBytes, kError, kList, kPointer, kNil };

  FormatArg() = default;

  template <class T>
  FormatArg(const T& v);  // NOLINT: implicit by design

  Type type() const { return type_; }
  bool boolean() const { return u_ != 0; }
  int64_t int_value() const { return static_cast<int64_t>(u_); }
  uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  const std::string& text() const { return text_; }  // strings, bytes, String() results
  const Error& error() const { return error_; }       // kError only
  const std::vector<FormatArg>& list() const { return list_; }
  std::string_view type_name() const { return type_name_; }
  // True when the string came from a String()/Message() method rather than a string value.
  bool stringer() const { return stringer_; }

 private:
  void SetError(const Error& e);
  void SetKind(const Kind& k);

  Type type_ = Type::kNone;
  uint64_t u_ = 0;
  double f_ = 0;
  bool stringer_ = false;
  std::string text_;
  std::vector<FormatArg> list_;
  Error error_;
  std::string_view type_name_ = "?";
};

namespace detail {
std::string SprintfImpl(std::string_view format, std::span<const FormatArg> args);
// SprintfImpl's text, or nothing when it would be longer than limit bytes: formatting stops soon
// after the output passes limit (within one padded value), so that neither the time nor the
// memory it takes grows with what widths, precisions and lists would have made.
std::optional<std::string> SprintfWithin(std::string_view format, std::span<const FormatArg> args,
                                         size_t limit);
Error ErrorfImpl(std::string_view format, std::span<const FormatArg> args);
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
}  // namespace detail

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return detail::SprintfImpl(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

// Go's strconv.Quote and strconv.QuoteToASCII.
std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune.
std::string QuoteRune(char32_t r);

// Go's fmt.Errorf: every %w argument (an Error or a Kind) prints its text and stays a cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg()};
  return detail::ErrorfImpl(format, std::span<const FormatArg>(list, sizeof...(Args)));
}

template <class T>
FormatArg::FormatArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  type_name_ = FormatTypeName<D>::value;
  if constexpr (std::is_same_v<D, bool>) {
    type_ = Type::kBool;
    u_ = v ? 1 : 0;
  } else if constexpr (std::is_same_v<D, Error>) {
    SetError(v);
  } else if constexpr (std::is_same_v<D, Kind>) {
    SetKind(v);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    type_ = Type::kNil;
  } else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>) {
    using I = std::conditional_t<std::is_enum_v<D>, std::underlying_type<D>, std::type_identity<D>>;
    using U = typename I::type;
    if (type_name_ == "?") type_name_ = std::is_signed_v<U> ? "int" : "uint";
    if constexpr (std::is_signed_v<U>) {
      type_ = Type::kInt;
      u_ = static_cast<uint64_t>(static_cast<int64_t>(static_cast<U>(v)));
    } else {
      type_ = Type::kUint;
      u_ = static_cast<uint64_t>(static_cast<U>(v));
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    type_ = Type::kFloat;
    f_ = static_cast<double>(v);
  } else if constexpr (detail::StringLike<D>) {
    type_ = Type::kString;
    type_name_ = "string";
    if constexpr (std::is_pointer_v<D>) {
      if (v == nullptr) {
        type_ = Type::kNil;
        return;
      }
    }
    text_ = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>> ||
                       std::is_same_v<D, std::span<const uint8_t>> ||
                       std::is_same_v<D, std::span<uint8_t>>) {
    type_ = Type::kBytes;
    type_name_ = "[]uint8";
    text_.assign(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (detail::HasString<D>) {
    type_ = Type::kString;
    stringer_ = true;
    text_ = v.String();
  } else if constexpr (requires { typename D::value_type; v.has_value(); *v; } &&
                       !std::ranges::range<D>) {
    if (v.has_value()) {
      *this = FormatArg(*v);
    } else {
      type_ = Type::kNil;
    }
  } else if constexpr (std::is_pointer_v<D>) {
    if (v == nullptr) {
      type_ = Type::kNil;
    } else {
      type_ = Type::kPointer;
      u_ = reinterpret_cast<uintptr_t>(v);
    }
  } else if constexpr (std::ranges::range<D>) {
    type_ = Type::kList;
    for (const auto& e : v) list_.emplace_back(e);
  } else {
    static_assert(sizeof(D) == 0, "base::Sprintf: this type cannot be formatted");
  }
}

}  // namespace base
