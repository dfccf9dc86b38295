/*
 * Supplies the non-template half of the typed JSON layer: the mismatch error, raw values, integer
 * decoding, map key checks and parser setup. The templates call these while walking a field table,
 * and each failure carries the dotted path built up on the way down. Options.Strict decides here
 * how duplicates, undeclared keys and trailing text are treated.
 */
#include "tunnel/util/jsonx/jsonx.h"

#include <unordered_set>

namespace tunnel::util::jsonx {

namespace json = base::json;

std::string TypeMismatchError::Message() const {
  std::string text = "json: want " + expected_ + ", got " + found_;
  if (!path_.empty()) text += " at \"" + path_ + "\"";
  return text;
}

// Kinds are compared by address, so only the ErrWrongType object itself matches, not a copy of it.
bool TypeMismatchError::IsKind(const base::Kind& kind) const {
  return &kind == &json::ErrWrongType;
}

base::Error TypeMismatch(const json::Value& v, std::string_view expected, std::string path) {
  return base::MakeError<TypeMismatchError>(std::move(path), std::string(json::TypeName(v.type())),
                                            std::string(expected));
}

void RawMessage::WriteJSON(json::Writer& w) const {
  if (Bytes.empty()) {
    w.Null();
  } else {
    w.Raw(Bytes);
  }
}

base::Error RawMessage::ReadJSON(const json::Value& v, const Options&, const std::string&) {
  Bytes.assign(v.Raw());
  return {};
}

namespace detail {

// Leaves *out untouched on failure. 1.5 gives "not an integer", while 9223372036854775808, one
// above the int64 maximum, gives "out of range".
base::Error ReadInt(const json::Value& v, int64_t* out, const std::string& path) {
  if (!v.IsNumber()) return TypeMismatch(v, "int64", path);
  auto n = json::ParseInt64(v.Text());
  if (!n) {
    const auto* de = base::As<json::DecodeError>(n.error());
    // An error that is not a DecodeError has no kind to take over, so it is reported as a range
    // failure.
    const base::Kind& kind = de != nullptr ? de->kind() : json::ErrRange;
    return base::MakeError<json::DecodeError>(kind,
                                              &kind == &json::ErrNotInteger
                                                  ? std::string("number is not an integer")
                                                  : std::string("number out of range for int64"),
                                              path);
  }
  *out = *n;
  return {};
}

// Keys are compared exactly, unlike record fields: "k" and "K" are two map entries. In lenient
// mode repeats pass, and ReadValue's insert_or_assign keeps the last.
base::Error CheckMapKeys(const json::Value& v, const Options& options, const std::string& path) {
  if (!options.Strict) return {};
  std::unordered_set<std::string_view> seen;
  for (const json::Member& m : v.Members()) {
    if (!seen.insert(m.key).second) {
      return base::MakeError<json::DecodeError>(json::ErrDuplicateMember, "duplicate member",
                                                JoinPath(path, m.key));
    }
  }
  return {};
}

}  // namespace detail

json::ObjectReader MakeObjectReader(const json::Value& v, const Options& options,
                                    std::string path) {
  json::ObjectReader r(v, options.Strict ? json::Mode::kStrict : json::Mode::kLenient,
                       std::move(path));
  r.IgnoreCase().RefuseFoldedDuplicates();
  return r;
}

base::Result<json::Value> ParseDocument(std::string_view data, const Options& options) {
  json::Options po;
  po.allow_trailing_data = options.Strict;
  return json::Parse(data, po);
}

}  // namespace tunnel::util::jsonx
