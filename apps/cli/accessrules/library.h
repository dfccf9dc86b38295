// The user's custom access rules as a library: its limits, the account copy behind `Remote`,
// lookup by id or name, name reservation, per-rule comparison and the three-way merge of the
// device's list with the account's. Pure functions over lists; callers own storage and locking.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/accessrules/definition.h"
#include "base/context.h"
#include "base/error.h"

namespace base::json {
class Writer;
}

namespace cli::accessrules {

inline constexpr size_t kMaxRules = 100;
inline constexpr int64_t kMaxLibrarySize = 262144;
inline constexpr int64_t kMaxLibraryVersion = 9007199254740991;

// The account's library as the service holds it. An absent item list differs from an empty one.
struct AccountLibrary {
  std::string AccountID;                          // "account_id"
  int64_t Version = 0;                            // "version": 0 to kMaxLibraryVersion
  std::optional<std::vector<Definition>> Items;   // "items"

  // A non-blank account id, a version in range and a valid library of items, else
  // "invalid account access rules response".
  base::Error Validate() const;
};

// The rule list as shown to the user.
struct Snapshot {
  int SchemaVersion = 0;               // "schema_version"
  int64_t LocalVersion = 0;            // "local_version"
  std::vector<Definition> Items;       // "items"
  std::vector<Definition> BuiltIns;    // "built_ins"
  std::string Sync;                    // "sync"
  std::vector<std::string> Conflicts;  // "conflicts"

  // The members in the order above; each rule as its MarshalJSON gives it (a rule that cannot
  // be written fails the whole snapshot).
  base::Error WriteJSON(base::json::Writer& w) const;
  base::Result<std::string> MarshalJSON() const;
};

// The account copy of the library.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual base::Result<AccountLibrary> Load(const base::Context& ctx) = 0;
  // Replaces the library whose current version is `version`; the answer is the new library.
  virtual base::Result<AccountLibrary> Replace(const base::Context& ctx, int64_t version,
                                               const std::optional<std::vector<Definition>>& items) = 0;
};

// Every rule a valid custom rule with its own id ("invalid or duplicate custom access rule"),
// then at most kMaxRules rules and an estimated size of at most kMaxLibrarySize (ErrRulesLimit).
base::Error ValidateItems(const std::vector<Definition>& items);
// An absent list fails with "access rules require an array".
base::Error ValidateItems(const std::optional<std::vector<Definition>>& items);
// The settings' share of the size estimate.
int64_t settingsSize(const Definition& rule);

// The rule whose id is id_or_name in any of the lists (an id beats every name), else the one
// rule so named (ErrRuleNotFound for none, ErrRuleNameAmbiguous for rules of several ids).
base::Result<Definition> Find(std::string_view id_or_name,
                              std::span<const std::span<const Definition>> lists);
template <class... Lists>
base::Result<Definition> Find(std::string_view id_or_name, const Lists&... lists) {
  const std::array<std::span<const Definition>, sizeof...(Lists)> all{
      std::span<const Definition>(lists)...};
  return Find(id_or_name, std::span<const std::span<const Definition>>(all));
}

// Whether rule's trimmed name is reserved ("once", "builtin.*") or, ignoring case, already names
// a built-in rule, the one-time-link preset or another rule of items.
bool NameTaken(const std::vector<Definition>& items, const Definition& rule);

// Whether the first rules with this id in a and in b are equal (both absent counts).
bool SameItem(const std::vector<Definition>& a, const std::vector<Definition>& b,
              std::string_view id);

struct MergeResult {
  std::vector<Definition> Merged;
  std::vector<std::string> Conflicts;  // ids changed differently on both sides; local stands
};
// Three-way merge of the device's list (local) and the account's (remote) since base.
MergeResult Merge(const std::vector<Definition>& base, const std::vector<Definition>& local,
                  const std::vector<Definition>& remote);

}  // namespace cli::accessrules
