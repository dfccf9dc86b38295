// The component walk of a pinned state directory: the rules a component, the final directory
// and a state file must keep, and the walk from "/" (or from the first directory below one this
// process may not enter) that opens every component without following links.
//
// Internal to the pinned state directory's files.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "sdk/zarn/agentstate/pinned_state_dir.h"

namespace sdk::zarn {

// The final directory: exactly 0700 and owned by the effective user.
base::Error validatePinnedDirStat(const struct stat& st, std::string_view path);
// A state file: regular, exactly 0600, owned by the effective user, one link.
base::Error validatePinnedRegularStat(const struct stat& st, std::string_view label,
                                      std::string_view path);
base::Error symlinkEntry(std::string_view label);

// How a walk names what it checks.
struct walkLabels {
  std::string label;           // in messages of opens, creations and flushes
  std::string componentLabel;  // the ancestor rule's label for components
};

struct walkResult {
  base::fs::Fd fd;
  struct stat st;
};

// A walk from "/" with one re-anchoring.
base::Result<walkResult> walkWithReanchor(std::string_view target, const walkLabels& labels,
                                          std::string_view anchorLabel, int mode, bool finalRule);
base::Result<pinnedFileIdentity> identityForFD(int fd);

}  // namespace sdk::zarn
