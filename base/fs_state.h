// Helpers for the directories that hold a program's state: where a configured directory really
// is, and removing what writers that were killed left behind.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::fs {

// The two examinations name one file (same device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The trust rule of the walks to a state directory: a directory is trusted when root or euid
// owns it and neither group nor other may write to it, except (with allow_root_sticky) a
// root-owned sticky one. The first rule st breaks, owner before mode.
enum class TrustFault { kNone, kOwner, kWritable };
inline TrustFault CheckTrustedDirectory(const struct stat& st, uid_t euid, bool allow_root_sticky) {
  if (st.st_uid != 0 && st.st_uid != euid) return TrustFault::kOwner;
  if ((st.st_mode & 0022) != 0 &&
      !(allow_root_sticky && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0))
    return TrustFault::kWritable;
  return TrustFault::kNone;
}

// True when name is prefix followed by exactly digits lower-case hexadecimal digits: the shape
// of the temporary names the atomic writers give their files.
bool MatchesTempName(std::string_view name, std::string_view prefix, size_t digits);

// Removes what writers that were killed left behind in dir: every entry whose name matches
// and that is a regular file owned by the effective user (anything else stays), then flushes
// dir when something was removed. Call it under the lock of the writer whose names match, so
// that no live write loses its file. Returns how many were removed.
Result<int> RemoveLeftoversAt(int dir, const std::function<bool(std::string_view name)>& match);

// The real location of a directory that may not exist yet: the longest prefix of path that
// exists, resolved by realpath(3) (every link followed), with the rest of path appended as it
// is. path is absolute and clean. A prefix that cannot be resolved for lack of permission
// leaves path unchanged.
Result<std::string> ResolveExistingPrefix(std::string_view path);

}  // namespace base::fs
