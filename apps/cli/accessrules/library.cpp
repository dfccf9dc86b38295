/*
 * Validates, sizes, writes, searches and merges lists of access rules. Lists of custom rules pass
 * through ValidateItems, which also bounds an estimated size; the snapshot writer relies on the
 * rules' own MarshalJSON. Rules are matched by ID, and a repeated ID is not rejected outside
 * ValidateItems: Find and SameItem take the first such rule, Merge the last. The functions keep no
 * state between calls.
 */
#include "apps/cli/accessrules/library.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/json_writer.h"
#include "base/strings.h"

namespace cli::accessrules {

namespace {

// What every library costs before its rules, by the estimate.
constexpr int64_t kLibraryBaseSize = 8192;

int64_t len(std::string_view s) { return static_cast<int64_t>(s.size()); }

int64_t decimalLength(int64_t n) { return len(std::to_string(n)); }

// The result points into items, so it is good just until that vector changes.
const Definition* firstWithID(const std::vector<Definition>& items, std::string_view id) {
  for (const Definition& d : items) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

// Stops at the first rule that cannot be written and leaves the array open, so after an error the
// writer's output must be dropped, as Snapshot::MarshalJSON does by not calling Finish.
base::Error writeRules(base::json::Writer& w, std::string_view key,
                       const std::vector<Definition>& rules) {
  w.Key(key).BeginArray();
  for (const Definition& rule : rules) {
    auto text = rule.MarshalJSON();
    if (!text) return text.error();
    w.Raw(*text, base::json::RawForm::kCompact);
  }
  w.EndArray();
  return {};
}

}  // namespace

// An estimate, not the JSON length. With require_passkey present and an approval of 7d it gives 16
// + 2 + 19 = 37; a present false costs as much as true.
int64_t settingsSize(const Definition& rule) {
  int64_t size = 0;
  if (rule.RequirePasskey) size += 16;
  if (rule.ApprovalExpiresIn) size += len(*rule.ApprovalExpiresIn) + 19;
  if (rule.LinkLimits) {
    size += len(rule.LinkLimits->ExpiresIn) + 24;
    if (rule.LinkLimits->OneTimeUse) size += 13;
    if (rule.LinkLimits->SessionDuration) size += len(*rule.LinkLimits->SessionDuration) + 16;
  }
  if (rule.Payment) {
    size += len(rule.Payment->PriceID) + decimalLength(rule.Payment->AccessSeconds) + 32;
  }
  return size;
}

base::Error ValidateItems(const std::vector<Definition>& items) {
  int64_t size = kLibraryBaseSize;
  std::unordered_set<std::string_view> ids;
  for (const Definition& rule : items) {
    // Validate runs first, so an invalid rule's ID is not recorded. The set holds views into
    // items, which outlive it.
    if (rule.Validate(false) || !ids.insert(rule.ID).second) {
      return base::NewError("invalid or duplicate custom access rule");
    }
    size += len(rule.ID) + len(rule.Name) + len(rule.Mode);
    size += rule.EmailDomain.empty() ? 17 : len(rule.EmailDomain) + 29;
    if (!rule.ContractID.empty()) size += len(rule.ContractID) + 11;
    if (!rule.AllowedEmails.empty()) {
      size += 17;
      for (const std::string& email : rule.AllowedEmails) size += len(email) + 1;
    }
    size += settingsSize(rule);
  }
  // Comes after the loop, so an invalid rule is reported ahead of the limit; reaching a limit
  // exactly is allowed.
  if (items.size() > kMaxRules || size > kMaxLibrarySize) return ErrRulesLimit;
  return {};
}

base::Error ValidateItems(const std::optional<std::vector<Definition>>& items) {
  if (!items) return base::NewError("access rules require an array");
  return ValidateItems(*items);
}

// Hides the cause: even ErrRulesLimit from ValidateItems ends up as the one response error.
base::Error AccountLibrary::Validate() const {
  if (base::TrimSpace(AccountID).empty() || Version < 0 || Version > kMaxLibraryVersion ||
      ValidateItems(Items)) {
    return base::NewError("invalid account access rules response");
  }
  return {};
}

base::Error Snapshot::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Member("schema_version", SchemaVersion).Member("local_version", LocalVersion);
  if (base::Error err = writeRules(w, "items", Items)) return err;
  if (base::Error err = writeRules(w, "built_ins", BuiltIns)) return err;
  w.Member("sync", Sync).Member("conflicts", Conflicts);
  w.EndObject();
  return w.error();
}

base::Result<std::string> Snapshot::MarshalJSON() const {
  base::json::Writer w;
  if (base::Error err = WriteJSON(w)) return std::unexpected(err);
  return w.Finish();
}

base::Result<Definition> Find(std::string_view id_or_name,
                              std::span<const std::span<const Definition>> lists) {
  std::vector<const Definition*> named;
  std::unordered_set<std::string_view> named_ids;
  for (std::span<const Definition> list : lists) {
    for (const Definition& rule : list) {
      // An ID match wins at once, even over names found earlier. A rule present in several lists
      // counts once by its ID, so it does not make its name ambiguous.
      if (rule.ID == id_or_name) return rule;
      if (rule.Name == id_or_name && named_ids.insert(rule.ID).second) named.push_back(&rule);
    }
  }
  if (named.empty()) return std::unexpected(base::Error(ErrRuleNotFound));
  if (named.size() > 1) return std::unexpected(base::Error(ErrRuleNameAmbiguous));
  return *named.front();
}

bool NameTaken(const std::vector<Definition>& items, const Definition& rule) {
  std::string_view name = base::TrimSpace(rule.Name);
  // Find takes IDs and names alike, so a rule named like these IDs could be mistaken for one.
  if (base::EqualFold(name, "once") || base::HasPrefix(base::ToLower(name), "builtin.")) {
    return true;
  }
  auto takes = [&](const Definition& entry) {
    return entry.ID != rule.ID && base::EqualFold(name, base::TrimSpace(entry.Name));
  };
  for (const Definition& entry : BuiltInRules()) {
    if (takes(entry)) return true;
  }
  if (takes(OnceRule())) return true;
  for (const Definition& entry : items) {
    if (takes(entry)) return true;
  }
  return false;
}

bool SameItem(const std::vector<Definition>& a, const std::vector<Definition>& b,
              std::string_view id) {
  const Definition* da = firstWithID(a, id);
  const Definition* db = firstWithID(b, id);
  // Absent from both lists counts as the same; absent from one does not.
  if (da == nullptr || db == nullptr) return da == nullptr && db == nullptr;
  return sameItem(*da, *db);
}

MergeResult Merge(const std::vector<Definition>& base, const std::vector<Definition>& local,
                  const std::vector<Definition>& remote) {
  // By id, the last rule of a repeated id counts.
  using Index = std::unordered_map<std::string_view, const Definition*>;
  auto index = [](const std::vector<Definition>& list) {
    Index out;
    for (const Definition& d : list) out[d.ID] = &d;
    return out;
  };
  const Index base_ix = index(base), local_ix = index(local), remote_ix = index(remote);
  auto find = [](const Index& ix, std::string_view id) -> const Definition* {
    auto it = ix.find(id);
    return it == ix.end() ? nullptr : it->second;
  };
  auto changed = [](const Definition* side, const Definition* was) {
    if (side == nullptr || was == nullptr) return side != was;
    return !sameItem(*side, *was);
  };

  std::vector<std::string_view> order;
  std::unordered_set<std::string_view> seen;
  // Sets the merged order: remote's rules first, then those found just locally. IDs left only in
  // base were deleted on both sides and add nothing.
  for (const auto* list : {&remote, &local, &base}) {
    for (const Definition& d : *list) {
      if (seen.insert(d.ID).second) order.push_back(d.ID);
    }
  }

  MergeResult result;
  for (std::string_view id : order) {
    const Definition* b = find(base_ix, id);
    const Definition* l = find(local_ix, id);
    const Definition* r = find(remote_ix, id);
    const Definition* chosen;
    // With no local change the remote side wins, deletions included.
    if (!changed(l, b)) {
      chosen = r;
    } else {
      chosen = l;
      bool remote_changed = changed(r, b);
      bool same = (l == nullptr || r == nullptr) ? l == r : sameItem(*l, *r);
      // Both sides changed in different ways. The local choice stands in Merged regardless: if
      // local deleted a rule that remote renamed, the rule is missing there and its ID is in
      // Conflicts.
      if (remote_changed && !same) result.Conflicts.emplace_back(id);
    }
    if (chosen != nullptr) result.Merged.push_back(*chosen);
  }
  return result;
}

}  // namespace cli::accessrules
