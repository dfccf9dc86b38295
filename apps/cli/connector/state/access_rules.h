// Files of the state directory that hold the user's sharing rules: the access-rule journal with
// its sync against the account's library, the error of a damaged rule file, and the per-CRID link
// limits a publisher remembers for later share links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/accessrules/definition.h"
#include "apps/cli/accessrules/library.h"
#include "base/error.h"
#include "base/time.h"

namespace base {
class Context;
}

namespace cli::local::state {

inline constexpr base::Kind ErrAccessRulesFile{"access rules file is damaged or unreadable"};

// A rule file (or, with LinkLimits, the link-limit file) that cannot be read or breaks its
// format. It is never repaired: the caller tells the user to move Path aside. The text is
// "access rules file is damaged or unreadable: PATH"; it unwraps to ErrAccessRulesFile, then Err.
class AccessRulesFileError : public base::ErrorValue {
 public:
  AccessRulesFileError(std::string path, base::Error err, bool link_limits)
      : Path(std::move(path)), Err(std::move(err)), LinkLimits(link_limits) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

  std::string Path;
  base::Error Err;
  bool LinkLimits = false;
};

// The link limits remembered per CRID in share_rules.json of a state directory. Processes
// exclude each other through ".share_rules.lock" for every read and change; nothing is kept in
// memory. Making a store touches no file.
class ShareRuleStore {
 public:
  // Waits for the lock are measured on clock.
  ShareRuleStore(std::string dir, base::Clock& clock) : dir_(std::move(dir)), clock_(&clock) {}

  // The saved limits of crid (exact key match), or none. Without a file nothing is created and
  // no lock is taken.
  base::Result<std::optional<accessrules::LinkLimits>> Get(const base::Context& ctx, std::string_view crid) const;
  // Saves the limits of crid, or forgets them when none are given. A refused change writes
  // nothing; forgetting what is not saved writes nothing.
  base::Error Set(const base::Context& ctx, std::string_view crid,
                  const std::optional<accessrules::LinkLimits>& limits) const;

  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  base::Clock* clock_;
};

// ---- Access-rule journal -------------------------------------------------------------------------

inline constexpr size_t kAccessRulesMaxBytes = 4194304;
inline constexpr int64_t kMaxLocalVersion = 9007199254740991;  // 2^53 - 1

// What a sync ends with: the journal as it stands afterwards (also after a failed sync that
// marked it offline), and the error. A failure of the merge itself gives no snapshot.
struct AccessRulesSyncResult {
  std::optional<accessrules::Snapshot> Snapshot;
  base::Error Err;
};

// The access rules of one state directory and service endpoint, kept in access_rules.json and,
// once synchronised, bound to one account. Holds nothing else: every operation reads the journal
// anew under ".access_rules.lock". A change refused by any check writes nothing; a damaged
// journal (AccessRulesFileError) is never repaired.
//
// An expected local version below zero turns the version check off.
class AccessRuleStore {
 public:
  const std::string& Dir() const { return dir_; }
  const std::string& Endpoint() const { return endpoint_; }

  // The journal as it stands (a missing journal reads as an empty local one).
  base::Result<accessrules::Snapshot> Current(const base::Context& ctx) const;
  // Adds the rule, or replaces the stored rule with its id.
  base::Result<accessrules::Snapshot> Save(const base::Context& ctx, int64_t expected,
                                           const accessrules::Definition& rule) const;
  base::Result<accessrules::Snapshot> Delete(const base::Context& ctx, int64_t expected,
                                             std::string_view id_or_name) const;
  // Settles one sync conflict with the choice "local" or "account".
  base::Result<accessrules::Snapshot> Resolve(const base::Context& ctx, int64_t expected,
                                              std::string_view id_or_name, std::string_view choice) const;
  // Merges the journal three ways with the account's library and pushes the result (at most three
  // attempts while the library keeps changing). One sync runs at a time per directory; no journal
  // lock is held across a service call. Service failures mark the journal "offline".
  [[nodiscard]] AccessRulesSyncResult Sync(const base::Context& ctx, accessrules::Remote& remote) const;

 private:
  friend base::Result<AccessRuleStore> OpenAccessRules(std::string_view dir, std::string_view endpoint,
                                                       base::Clock& clock);
  AccessRuleStore(std::string dir, std::string endpoint, base::Clock& clock)
      : dir_(std::move(dir)), endpoint_(std::move(endpoint)), clock_(&clock) {}

  std::string dir_;
  std::string endpoint_;
  base::Clock* clock_;
};

// Both texts must be non-empty; the directory is made owner-only, trailing "/" are removed from the
// endpoint. Nothing is read.
base::Result<AccessRuleStore> OpenAccessRules(std::string_view dir, std::string_view endpoint,
                                              base::Clock& clock);

// The journal record, for its decoder's fuzz target.
struct accessRuleJournal {
  int64_t SchemaVersion = 1;
  int64_t LocalVersion = 0;
  std::vector<accessrules::Definition> Items;
  std::string Endpoint;
  std::string AccountID;
  std::vector<accessrules::Definition> Base;
  std::string Sync = "local";
  std::vector<std::string> Conflicts;
};
// Strict decoding and the journal rule (the reader reports every failure of it as "invalid
// access rules journal").
base::Result<accessRuleJournal> decodeAccessRuleJournal(std::string_view data);
base::Result<std::string> encodeAccessRuleJournal(const accessRuleJournal& j);
// The name of the per-account copy: ".access_rules.account.<sha-256 hex of the id>.json".
std::string accountJournalName(std::string_view account_id);

// ---- Link limits ---------------------------------------------------------------------------------

inline constexpr size_t kMaxShareRules = 10000;
inline constexpr size_t kShareRulesMaxBytes = 4194304;

}  // namespace cli::local::state
