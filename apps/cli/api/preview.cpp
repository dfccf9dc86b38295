#include "apps/cli/api/preview.h"

#include "base/json.h"
#include "base/strings.h"

namespace cli::api {

bool objectMembers(std::string_view raw,
                   const std::function<void(std::string_view name, std::string_view value)>& visit) {
  base::json::Tokenizer tok(raw);
  auto first = tok.Next();
  if (!first || first->kind != base::json::TokenKind::kBeginObject) return false;
  for (;;) {
    std::optional<char> next = tok.PeekByte();
    if (!next) return false;
    if (*next == '}' || *next == ']') break;
    auto name = tok.Next();
    if (!name || name->kind != base::json::TokenKind::kString || !name->key) return false;
    std::string key(name->text);
    auto value = tok.NextRaw();
    if (!value) return false;
    visit(key, *value);
  }
  auto close = tok.Next();
  if (!close || close->kind != base::json::TokenKind::kEndObject) return false;
  auto end = tok.Next();
  return end.has_value() && end->kind == base::json::TokenKind::kEnd;
}

publisherWire parsePublisherWire(std::string_view raw) {
  publisherWire out;
  bool nameSeen = false;
  bool verifiedSeen = false;
  const bool ok = objectMembers(raw, [&](std::string_view name, std::string_view value) {
    if (name == "name") {
      out.name.clear();
      if (!nameSeen) {
        auto v = base::json::Parse(value);
        if (v && v->IsString()) out.name = std::string(v->Text());
      }
      nameSeen = true;
    } else if (name == "verified") {
      out.verified = !verifiedSeen && base::TrimSpace(value) == "true";
      verifiedSeen = true;
    }
  });
  if (!ok) return {};
  return out;
}

publisherWire publisherMember(std::string_view rawRow) {
  int count = 0;
  std::string first;
  const bool ok = objectMembers(rawRow, [&](std::string_view name, std::string_view value) {
    if (name != "publisher") return;
    if (count++ == 0) first = std::string(value);
  });
  if (!ok || count != 1) return {};
  return parsePublisherWire(first);
}

}  // namespace cli::api
