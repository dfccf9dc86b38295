/*
 * Keeps one account's access rules as raw JSON texts and guards each change with a version number.
 * Replace checks a whole request before it touches any member, then swaps in the new rules and
 * raises the version; WriteJSON prints the stored texts next to a fixed table of built-in rules. A
 * client must therefore read the current version before it writes.
 */
#include "standin/access_rules.h"

namespace standin {

namespace {

// Columns are id, name and mode, read by index in WriteJSON.
constexpr std::string_view kBuiltIns[][3] = {
    {"builtin.public", "Anyone with the link", "public"},
    {"builtin.invite_only", "People you invite", "invite_only"},
    {"builtin.review", "People you approve", "review"},
    {"builtin.email_capture", "Anyone with a verified email", "email_capture"},
    {"builtin.keys", "Devices you approve", "keys"},
};

}  // namespace

void AccessRulesLibrary::WriteJSON(base::json::Writer& w) const {
  w.BeginObject().Member("account_id", account_id_).Member("version", version_);
  w.Key("items").BeginArray();
  for (const std::string& item : items_) w.Raw(item);
  w.EndArray().Key("built_ins").BeginArray();
  for (const auto& rule : kBuiltIns) {
    w.BeginObject().Member("id", rule[0]).Member("name", rule[1]).Member("mode", rule[2]).EndObject();
  }
  w.EndArray().MemberOmitEmpty("quick_share_rule_id", quick_share_rule_id_).EndObject();
}

std::optional<AccessRulesRefusal> AccessRulesLibrary::Replace(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc || !doc->IsObject()) return AccessRulesRefusal{400, "invalid_json", "body must be a JSON object"};
  const base::json::Value* version = doc->FindLast("version");
  // A missing or non-integer version counts as a conflict too. Sending the same body twice
  // succeeds once: version 1 becomes 2, and the second attempt gets 409.
  if (version == nullptr || !version->Int64() || *version->Int64() != version_) {
    return AccessRulesRefusal{409, "access_rules_version_conflict",
                              "the access rules changed since they were read"};
  }
  const base::json::Value* items = doc->FindLast("items");
  if (items == nullptr || !items->IsArray()) {
    return AccessRulesRefusal{400, "invalid_access_rules", "items must be an array"};
  }
  if (items->size() > kMaxAccessRules) {
    return AccessRulesRefusal{400, "invalid_access_rules", "at most 100 access rules"};
  }
  // Collected apart from items_, so that a bad rule halfway through leaves the library unchanged.
  std::vector<std::string> stored;
  for (const base::json::Value& item : items->Elements()) {
    const base::json::Value* name = item.IsObject() ? item.FindLast("name") : nullptr;
    if (name == nullptr || !name->IsString() || name->Text().empty()) {
      return AccessRulesRefusal{400, "invalid_access_rules", "every access rule needs a name"};
    }
    stored.emplace_back(item.Raw());
  }
  std::string quick_share;
  // A missing or non-string value clears the earlier choice.
  if (const base::json::Value* q = doc->FindLast("quick_share_rule_id"); q != nullptr && q->IsString()) {
    quick_share = std::string(q->Text());
  }
  items_ = std::move(stored);
  quick_share_rule_id_ = std::move(quick_share);
  ++version_;
  return std::nullopt;
}

}  // namespace standin
