/*
 * Finds where a state directory really lies and clears out files that killed writers left in it.
 * RemoveLeftoversAt lists the directory first, then examines and unlinks each entry that the
 * caller's match picks; MatchesTempName can serve as the name test inside it.
 * ResolveExistingPrefix works on paths alone and changes nothing on disk.
 */
#include "base/fs_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/fs.h"

namespace base::fs {

bool MatchesTempName(std::string_view name, std::string_view prefix, size_t digits) {
  if (name.size() != prefix.size() + digits || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<int> RemoveLeftoversAt(int dir, const std::function<bool(std::string_view name)>& match) {
  auto entries = ReadDir(dir);
  if (!entries) return std::unexpected(entries.error());
  const uid_t euid = ::geteuid();
  int removed = 0;
  for (const DirEntry& e : *entries) {
    if (!match(e.name)) continue;
    auto st = StatAt(dir, e.name);
    if (!st) {
      if (ErrnoOf(st.error()) == ENOENT) continue;
      return std::unexpected(st.error());
    }
    // The entry itself must be a regular file, since StatAt follows no link by default: a symlink
    // to one is kept.
    if (!S_ISREG(st->st_mode) || st->st_uid != euid) continue;
    if (Error err = UnlinkAt(dir, e.name); err && ErrnoOf(err) != ENOENT) {
      return std::unexpected(err);
    }
    ++removed;
  }
  if (removed > 0) {
    if (Error err = Fsync(dir)) return std::unexpected(err);
  }
  return removed;
}

Result<std::string> ResolveExistingPrefix(std::string_view path) {
  std::string prefix(path);
  std::string rest;
  for (;;) {
    if (char* real = ::realpath(prefix.c_str(), nullptr); real != nullptr) {
      std::string out(real);
      ::free(real);
      if (rest.empty()) return out;
      // rest starts with a slash, so joining it to the root would double that slash.
      return out == "/" ? rest : out + rest;
    }
    const int e = errno;
    if (e == EACCES) return std::string(path);
    if ((e != ENOENT && e != ENOTDIR) || prefix.empty() || prefix == "/") {
      return std::unexpected(MakePathError("realpath", prefix, e));
    }
    const size_t slash = prefix.rfind('/');
    // For /a/b/c with only /a there, rest grows to /c and then /b/c while prefix shrinks to /a/b
    // and then /a.
    rest = prefix.substr(slash) + rest;
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

}  // namespace base::fs
