/*
 * Builds the service error by two routes. problemError reads a raw answer: it parses the body,
 * picks each field from the nested "error" object or the top level, and falls back to a snippet.
 * mapError converts an SDK error found anywhere in a chain, and mapShareError adds a flag to that
 * result. Fields and flags are set on a fresh object before it is wrapped in a base::Error, since
 * a wrapped one may be shared.
 */
#include "apps/cli/api/service_error.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "sdk/zarn/client/executor.h"

namespace cli::api {

std::string Error::Message() const {
  // Detail is shown only when there is no title; with both present the message leaves it out.
  const std::string& text = Title.empty() ? Detail : Title;
  if (text.empty()) {
    return base::Sprintf("the Zarn service reported a problem (HTTP %d)", StatusCode);
  }
  return base::Sprintf("%s: %s (HTTP %d)", "the Zarn service reported a problem", text,
                       StatusCode);
}

std::vector<base::Error> Error::Unwrap() const {
  // Errors from problemError have no cause, so their chain ends here.
  if (!err_) return {};
  return {err_};
}

std::string bodySnippet(std::string_view body) {
  std::string valid = base::unicode::ToValidUTF8(body);
  std::string cleaned;
  cleaned.reserve(valid.size());
  std::string_view rest = valid;
  while (!rest.empty()) {
    auto [rune, size] = base::unicode::DecodeRune(rest);
    // White space passes even where it is not printable, such as a newline, so that Fields can
    // split on it below: "a\nb" becomes "a b" instead of gaining a replacement character.
    if (base::unicode::IsPrint(rune) || base::unicode::IsSpace(rune)) {
      cleaned.append(rest.substr(0, size));
    } else {
      cleaned.append(base::unicode::kReplacement);
    }
    rest.remove_prefix(size);
  }
  std::vector<std::string_view> fields = base::Fields(cleaned);
  std::string joined = base::Join(std::span<const std::string_view>(fields), " ");
  if (joined.size() <= kBodySnippetLimit) return joined;
  // The limit applies before the dots are added, so the result can reach 259 bytes.
  std::string out(base::unicode::TruncateBytes(joined, kBodySnippetLimit));
  out += "...";
  return out;
}

// out is written only after the whole text has been accepted, so on failure the caller's value
// stays as it was.
bool parseUintDecimal(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 gives exactly the maximum and is accepted, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

namespace {

// The members of a problem document. Like the service's other answers it is read leniently:
// a member of another type than expected is skipped and the others still count; of repeated
// members the last one counts.
struct problemFields {
  std::string code, title, detail, message;
  // Empty optional means the member was missing or not an object, which differs from an object
  // without members; problemError relies on that when it chooses between the two levels.
  std::optional<std::map<std::string, std::string>> invalidFields;
};

std::string textMember(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.FindLast(key);
  // A missing member and one of another type both read as empty text, which firstNonEmpty then
  // passes over.
  if (v == nullptr || !v->IsString()) return {};
  return std::string(v->Text());
}

// An object of texts; a member whose value is not a text is kept with an empty reason.
std::optional<std::map<std::string, std::string>> fieldsMember(const base::json::Value& object,
                                                               std::string_view key) {
  const base::json::Value* v = object.FindLast(key);
  if (v == nullptr || !v->IsObject()) return std::nullopt;
  std::map<std::string, std::string> fields;
  for (const base::json::Member& m : v->Members()) {
    // Overwriting makes the last of repeated keys win, in line with FindLast.
    fields.insert_or_assign(m.key, m.value.IsString() ? std::string(m.value.Text()) : "");
  }
  return fields;
}

problemFields readFields(const base::json::Value& object) {
  problemFields f;
  f.code = textMember(object, "code");
  f.title = textMember(object, "title");
  f.detail = textMember(object, "detail");
  f.message = textMember(object, "message");
  f.invalidFields = fieldsMember(object, "invalid_fields");
  return f;
}

// The result refers to one of the given strings or to the static empty one, so it must be copied
// before those strings go away.
const std::string& firstNonEmpty(std::initializer_list<const std::string*> texts) {
  static const std::string kEmpty;
  for (const std::string* t : texts) {
    if (!t->empty()) return *t;
  }
  return kEmpty;
}

}  // namespace

Error problemError(int64_t status, std::string_view retryAfter, std::string_view body) {
  problemFields top, nested;
  std::string requestID, metaRequestID;
  base::json::Options options;
  options.replace_invalid_utf8 = true;
  if (auto doc = base::json::Parse(body, options); doc && doc->IsObject()) {
    top = readFields(*doc);
    requestID = textMember(*doc, "request_id");
    if (const base::json::Value* e = doc->FindLast("error"); e != nullptr && e->IsObject()) {
      nested = readFields(*e);
    }
    if (const base::json::Value* m = doc->FindLast("meta"); m != nullptr && m->IsObject()) {
      metaRequestID = textMember(*m, "request_id");
    }
  }

  Error out;
  out.StatusCode = status;
  // Each field is chosen separately, nested level first, so the code may come from "error" and the
  // title from the top level.
  out.Code = firstNonEmpty({&nested.code, &top.code});
  out.Title = firstNonEmpty({&nested.title, &top.title});
  // A detail from either level goes ahead of a message from either level.
  out.Detail = firstNonEmpty({&nested.detail, &top.detail, &nested.message, &top.message});
  out.RequestID = firstNonEmpty({&metaRequestID, &requestID});
  // An empty nested object still counts as present and hides the fields of the top level.
  if (nested.invalidFields) {
    out.InvalidFields = std::move(*nested.invalidFields);
  } else if (top.invalidFields) {
    out.InvalidFields = std::move(*top.invalidFields);
  }
  // A request id or invalid fields alone do not count as an explanation, so such a body is still
  // quoted.
  if (out.Code.empty() && out.Title.empty() && out.Detail.empty()) {
    out.Detail = bodySnippet(body);
  }
  // Unlike retryDelay, this keeps the seconds uncapped; an unreadable or zero header leaves
  // RetryAfter at 0.
  if (uint64_t seconds = 0; parseUintDecimal(base::TrimSpace(retryAfter), &seconds) && seconds > 0) {
    out.RetryAfter = seconds;
  }
  return out;
}

base::Error mapError(const base::Error& err) {
  if (!err) return {};
  const auto* apiErr = base::As<sdk::zarn::APIError>(err);
  // Errors without an SDK error in their chain, such as those from problemError, pass through as
  // they came.
  if (apiErr == nullptr) return err;
  // The cause is the whole given error, not just the SDK error found in it, so any wrapping around
  // that one stays reachable.
  auto out = std::make_shared<Error>(err);
  out->StatusCode = apiErr->StatusCode;
  out->Code = apiErr->Code;
  out->Title = apiErr->Title;
  out->Detail = apiErr->Detail;
  return base::Error(std::move(out));
}

base::Error mapShareError(const base::Error& err) {
  base::Error mapped = mapError(err);
  const Error* serviceErr = base::As<Error>(mapped);
  if (serviceErr == nullptr || serviceErr->StatusCode != 404) return mapped;
  // Errors are immutable once handed out: the flag goes on a copy. The service error is the
  // outermost node of whatever mapError returns for an SDK error; one buried under other
  // wrapping is left as it is.
  if (serviceErr != mapped.Value()) return mapped;
  // The copy carries the cause along, so lookups through the chain still work on the flagged
  // error.
  auto flagged = std::make_shared<Error>(*serviceErr);
  flagged->SetShareNotFound(true);
  return base::Error(std::move(flagged));
}

}  // namespace cli::api
