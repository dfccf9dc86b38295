// The two scans that every local record passes before it is decoded: no member named twice in
// one object (with bounded nesting and nothing after the value), and no escaped half of a
// UTF-16 surrogate pair on its own. The first is the SDK's structure walker with this
// directory's depth limit and texts.
#include "apps/cli/connector/state/internal.h"
#include "base/format.h"
#include "sdk/zarn/json_structure.h"

namespace cli::local::state {
namespace {

using base::json::Token;
using base::json::Tokenizer;
using base::json::TokenKind;

base::json::Options scanOptions() {
  base::json::Options o;
  o.max_depth = -1;  // the scan bounds nesting itself
  // Unpaired surrogates are the surrogate scan's to report, with its own messages.
  o.replace_invalid_utf8 = true;
  o.allow_trailing_data = true;
  return o;
}

}  // namespace

base::Error rejectTrailingJSON(Tokenizer& tok) {
  base::Result<Token> t = tok.Next();
  if (!t) return t.error();
  if (t->kind == TokenKind::kEnd) return {};
  if (base::Result<std::string_view> rest = tok.Skip(*t); !rest) return rest.error();
  return base::NewError("trailing JSON value");
}

base::Error rejectDuplicateResourceFields(std::string_view data) {
  using sdk::zarn::jsonStructureKind;
  sdk::zarn::jsonStructureOptions options;
  options.useNumber = true;
  options.maxValueDepth = kMaxStrictJSONDepth;
  options.replaceInvalidUTF8 = true;
  auto walked = sdk::zarn::walkJSONStructure(data, options);
  if (walked) return {};
  const auto* s = base::As<sdk::zarn::jsonStructureError>(walked.error());
  if (s == nullptr) return walked.error();
  switch (s->kind()) {
    case jsonStructureKind::kKeyNotString:
      return base::NewError("json object key is not a string");
    case jsonStructureKind::kDuplicateKey:
      return base::Errorf("duplicate JSON field %q", s->key());
    case jsonStructureKind::kTooDeep:
      return base::Errorf("JSON nesting exceeds %d levels", kMaxStrictJSONDepth);
    case jsonStructureKind::kUnclosedObject:
      return base::NewError("json object did not close");
    case jsonStructureKind::kUnclosedArray:
      return base::NewError("json array did not close");
    case jsonStructureKind::kUnexpectedClose:
      return base::NewError("unexpected JSON delimiter");
    case jsonStructureKind::kTrailingData: {
      // What follows the value: the tokenizer's error when it cannot be read as one.
      Tokenizer tok(data, scanOptions());
      if (base::Result<Token> first = tok.Next(); first) {
        if (base::Result<std::string_view> value = tok.Skip(*first); value) {
          if (base::Error err = rejectTrailingJSON(tok)) return err;
        }
      }
      return base::NewError("trailing JSON value");
    }
    default:
      return s->cause() ? s->cause() : walked.error();
  }
}

int decodeJSONHexQuad(std::string_view data, size_t i) {
  if (i + 4 > data.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = data[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

base::Result<size_t> validateJSONUnicodeEscape(std::string_view data, size_t i) {
  int v = decodeJSONHexQuad(data, i + 1);
  if (v < 0) return std::unexpected(base::NewError("invalid JSON Unicode escape"));
  if (v >= 0xDC00 && v <= 0xDFFF) {
    return std::unexpected(base::NewError("unpaired low surrogate in JSON string"));
  }
  if (v < 0xD800 || v > 0xDFFF) return i + 4;
  if (i + 10 < data.size() && data[i + 5] == '\\' && data[i + 6] == 'u') {
    int low = decodeJSONHexQuad(data, i + 7);
    if (low >= 0xDC00 && low <= 0xDFFF) return i + 10;
  }
  return std::unexpected(base::NewError("unpaired high surrogate in JSON string"));
}

base::Error rejectUnpairedJSONSurrogates(std::string_view data) {
  // Only quotes, and backslashes within strings, matter. Both are found with the library's byte
  // search; each is looked for again only once the scan has passed the last one found, so that
  // every byte is searched once.
  constexpr size_t npos = std::string_view::npos;
  size_t quote = data.find('"'), backslash = data.find('\\');
  auto next = [&](char c, size_t& found, size_t i) {
    if (found != npos && found < i) found = data.find(c, i);
    return found;
  };
  bool in_string = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const size_t q = next('"', quote, i);
    const size_t b = in_string ? next('\\', backslash, i) : npos;
    if (q == npos && b == npos) break;
    if (q < b) {
      i = q;
      in_string = !in_string;
      continue;
    }
    i = b;
    if (i + 1 >= data.size()) break;
    if (data[i + 1] == 'u') {
      base::Result<size_t> last = validateJSONUnicodeEscape(data, i + 1);
      if (!last) return last.error();
      i = *last;
    } else {
      ++i;
    }
  }
  return {};
}

}  // namespace cli::local::state
