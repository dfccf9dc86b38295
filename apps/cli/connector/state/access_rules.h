// Files of the state directory that hold the user's sharing rules: the error of a damaged rule
// file, and the per-CRID link limits a publisher remembers for later share links.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/cli/accessrules/definition.h"
#include "base/error.h"

namespace base {
class Context;
}

namespace cli::connector::state {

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
  explicit ShareRuleStore(std::string dir) : dir_(std::move(dir)) {}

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
};

inline constexpr size_t kMaxShareRules = 10000;
inline constexpr size_t kShareRulesMaxBytes = 4194304;

}  // namespace cli::connector::state
