/*
 * Copies values of a parsed tree into C++ fields and keeps the first thing that goes wrong. An
 * ObjectReader looks a key up in its object, marks the members it matched in used_, and passes the
 * value to a ReadInto overload, which writes its output only on success and otherwise returns an
 * error with the member path. A kept error makes later lookups return null. Finish has to come
 * last, because strict mode reports there the first member that was never marked.
 */
#include "base/json_reader.h"

#include "base/encoding.h"
#include "base/json_internal.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace base::json {

using internal::isIntegerLiteral;

namespace detail {

// The root path is empty, so a top-level key stands alone as id, while routes[1] and name give
// routes[1].name.
std::string JoinPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

std::string IndexPath(std::string_view parent, size_t index) {
  return std::string(parent) + "[" + std::to_string(index) + "]";
}

namespace {
// Picks the error for a failed integer read, testing in order: not a number, written with a point
// or exponent, out of range. So 2.0 and 1e3 are reported as not integers whatever their value, and
// 2147483648 read as int32 is a range error.
Error integerError(const Value& v, std::string_view type, const std::string& path) {
  if (!v.IsNumber()) return WrongType("integer", v, path);
  if (!isIntegerLiteral(v.Text()))
    return ReadError(ErrNotInteger, "number is not an integer", path);
  return ReadError(ErrRange, "number out of range for " + std::string(type), path);
}
}  // namespace

Error ReadSigned(const Value& v, int64_t min, int64_t max, std::string_view type, int64_t* out,
                 const std::string& path) {
  // A value that is not a number becomes a failed result, so one test covers the wrong type, text
  // that does not parse and the bounds of narrower types; *out stays untouched in each case.
  auto n = v.IsNumber() ? ParseInt64(v.Text()) : Result<int64_t>(std::unexpected(Error()));
  if (!n || *n < min || *n > max) return integerError(v, type, path);
  *out = *n;
  return {};
}

Error ReadUnsigned(const Value& v, uint64_t max, std::string_view type, uint64_t* out,
                   const std::string& path) {
  auto n = v.IsNumber() ? ParseUint64(v.Text()) : Result<uint64_t>(std::unexpected(Error()));
  if (!n || *n > max) return integerError(v, type, path);
  *out = *n;
  return {};
}

Error ReadInto(const Value& v, std::string* out, const ReadContext&, const std::string& path) {
  if (!v.IsString()) return WrongType("string", v, path);
  out->assign(v.Text());
  return {};
}

Error ReadInto(const Value& v, bool* out, const ReadContext&, const std::string& path) {
  if (!v.IsBool()) return WrongType("boolean", v, path);
  *out = v.Bool();
  return {};
}

Error ReadInto(const Value& v, double* out, const ReadContext&, const std::string& path) {
  if (!v.IsNumber()) return WrongType("number", v, path);
  auto d = ParseDouble(v.Text());
  if (!d) return ReadError(ErrRange, "number out of range for float64", path);
  *out = *d;
  return {};
}

Error ReadInto(const Value& v, std::vector<uint8_t>* out, const ReadContext&,
               const std::string& path) {
  if (!v.IsString()) return WrongType("Base64 string", v, path);
  auto bytes = DecodeBase64(v.Text());
  if (!bytes) return ReadError(ErrInvalidValue, "want standard padded Base64", path);
  *out = std::move(*bytes);
  return {};
}

Error ReadInto(const Value& v, RawValue* out, const ReadContext&, const std::string&) {
  out->text.assign(v.Raw());
  return {};
}

// Hands out a pointer into the tree, valid only while that tree lives.
Error ReadInto(const Value& v, const Value** out, const ReadContext&, const std::string&) {
  *out = &v;
  return {};
}

Error ReadInto(const Value& v, Value* out, const ReadContext&, const std::string&) {
  *out = v;
  return {};
}

// Compares keys byte for byte, even under ignore_case, and reports the later of two equal ones.
// The set holds views of the tree's own keys, which outlive the call.
Error CheckMapKeys(const Value& v, const ReadContext& cx, const std::string& path) {
  if (cx.mode != Mode::kStrict || cx.allow_duplicates) return {};
  std::unordered_set<std::string_view> seen;
  for (const Member& m : v.Members()) {
    if (!seen.insert(m.key).second)
      return ReadError(ErrDuplicateMember, "duplicate member", JoinPath(path, m.key));
  }
  return {};
}

}  // namespace detail

ObjectReader::ObjectReader(const Value& object, Mode mode)
    : ObjectReader(object, detail::ReadContext{mode}, std::string()) {}

ObjectReader::ObjectReader(const Value& object, Mode mode, std::string path)
    : ObjectReader(object, detail::ReadContext{mode}, std::move(path)) {}

ObjectReader::ObjectReader(const Value& object, const detail::ReadContext& cx, std::string path)
    : object_(&object), cx_(cx), path_(std::move(path)) {
  // A value that is not an object leaves used_ empty; the kept error then stops lookup before it
  // would index used_. The text uses path_ because path has been moved from.
  if (!object.IsObject()) {
    err_ = detail::WrongType("object", object, path_);
    return;
  }
  used_.assign(object.Members().size(), false);
}

ObjectReader& ObjectReader::IgnoreCase() {
  cx_.ignore_case = true;
  return *this;
}

ObjectReader& ObjectReader::AllowDuplicates() {
  cx_.allow_duplicates = true;
  return *this;
}

ObjectReader& ObjectReader::RefuseFoldedDuplicates() {
  cx_.fold_duplicates = true;
  return *this;
}

ObjectReader& ObjectReader::NullClearsLists() {
  cx_.null_clears = true;
  return *this;
}

// Runs once, at the first lookup or in Finish, so AllowDuplicates comes too late for this object
// after that. Testing err_ also avoids asking a value that is not an object for its members.
void ObjectReader::checkDuplicates() {
  if (checked_duplicates_ || err_) return;
  checked_duplicates_ = true;
  err_ = detail::CheckMapKeys(*object_, cx_, path_);
}

const Value* ObjectReader::lookup(std::string_view key, bool required) {
  checkDuplicates();
  if (err_) return nullptr;
  const std::vector<json::Member>& members = object_->Members();
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  const Value* last = nullptr;
  const json::Member* first_match = nullptr;
  // The scan continues past a match so that every repeat is marked known and the last one counts.
  for (size_t i = 0; i < members.size(); ++i) {
    bool match = false;
    if (members[i].key == key) {
      exact = &members[i].value;
      match = true;
    } else if (cx_.ignore_case && EqualFold(members[i].key, key)) {
      folded = &members[i].value;
      match = true;
    }
    if (!match) continue;
    used_[i] = true;
    last = &members[i].value;
    if (cx_.fold_duplicates && cx_.ignore_case && cx_.mode == Mode::kStrict) {
      // Exact repeats were refused by checkDuplicates unless allowed; a folded one is refused
      // here.
      if (first_match != nullptr && first_match->key != members[i].key) {
        err_ = detail::ReadError(ErrDuplicateMember, "duplicate member",
                                 detail::JoinPath(path_, members[i].key));
        return nullptr;
      }
      first_match = &members[i];
    }
  }
  // An exact match wins wherever it stands, unless folded repeats count as one member; then the
  // last match in object order wins.
  const Value* found = exact != nullptr ? exact : folded;
  if (cx_.fold_duplicates && cx_.ignore_case) found = last;
  if (found == nullptr && required) {
    err_ = detail::ReadError(ErrMissingMember, "missing required member",
                             detail::JoinPath(path_, key));
  }
  return found;
}

const Value* ObjectReader::Find(std::string_view key) { return lookup(key, false); }

// Returns false in either case, since nothing was stored; only a required null in strict mode is a
// failure.
bool ObjectReader::nullMember(std::string_view key, bool required) {
  if (required && cx_.mode == Mode::kStrict) {
    err_ = detail::ReadError(ErrNull, "null not allowed", detail::JoinPath(path_, key));
  }
  return false;
}

void ObjectReader::Invalid(std::string_view key, std::string_view detail) {
  if (!err_)
    err_ = detail::ReadError(ErrInvalidValue, std::string(detail), detail::JoinPath(path_, key));
}

void ObjectReader::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

Error ObjectReader::Finish() {
  // Covers a reader that looked nothing up, whose duplicates have not been checked yet.
  checkDuplicates();
  if (err_ || cx_.mode != Mode::kStrict) return err_;
  const std::vector<json::Member>& members = object_->Members();
  for (size_t i = 0; i < members.size(); ++i) {
    if (!used_[i]) {
      err_ = detail::ReadError(ErrUnknownMember, "unknown member",
                               detail::JoinPath(path_, members[i].key));
      break;
    }
  }
  return err_;
}

}  // namespace base::json
