// Owner-only directories pinned edge by edge, and advisory lock files inside them.
//
// A Directory keeps an open handle for every component of its path, from "/" (or the first
// reachable directory below one this process may not enter) down to the final directory, and
// the identity of every parent-to-child edge. Before every operation it proves again that each
// name still designates the handle that was opened, that no component became a symbolic link
// or writable by others, and that the final directory still has its exact mode and owner. Races
// with other processes are detected, not prevented.
//
//   auto dir = connector::pinnedfs::EnsurePrivate("/home/u/.local/state/zarn-connector", 0700);
//   if (!dir) return dir.error();
//   auto fd = (*dir)->OpenFile("state.json", O_RDONLY | O_NONBLOCK, 0);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/fs_pinned.h"
#include "base/time.h"

namespace base {
class Context;
}

namespace connector::pinnedfs {

inline constexpr base::Kind ErrTransactionNamespaceNotOwned{
    "pinned transaction namespace is not owned by the effective user"};

// The number of times one edge, or one lock file, is tried before a change that keeps
// happening is reported.
inline constexpr int kOpenAttempts = 16;

// Passed to an operation that directly follows a proof of the same directory (ValidateCurrent,
// a checked operation or ValidateRegularFile that succeeded) with nothing in between but work on
// open files or single lookups through the final handle: the operation skips its own leading
// proof, which would examine the same handles again. The caller proves the directory again
// before it relies on the outcome.
struct JustProven {
  explicit JustProven() = default;
};
inline constexpr JustProven kJustProven{};

// Passed to a step inside a span that the caller opens and closes with proofs of the directory
// (every step of a change made under a lock, say, between a proof before the change and one
// after it): the step makes no proof of its own. Its entry lookups go through the final
// directory's held handle, so they act on the pinned directory whatever happens to its path
// meanwhile, and a change of an edge within the span is reported by the closing proof.
struct WithinProvenSpan {
  explicit WithinProvenSpan() = default;
};
inline constexpr WithinProvenSpan kWithinProvenSpan{};

class Directory {
 public:
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  // Closes every handle (errors are dropped: call Close to see them).
  ~Directory();

  // The pinned path (empty once closed).
  const std::string& Path() const { return path_; }

  // Every edge still holds and the final directory still has its attributes.
  base::Error ValidateCurrent() const;
  // ValidateCurrent, then the final directory is owned by the effective user and closed to
  // group and other writes.
  base::Error RequireOwnedNamespace() const;

  // Operations on single names of the final directory. Each first runs ValidateCurrent and
  // fails with its error; the system errors of the operation itself are returned unchanged.
  // OpenFile never follows a symbolic link and always opens close-on-exec.
  base::Result<base::fs::Fd> OpenFile(std::string_view name, int flags, mode_t mode) const;
  base::Result<struct stat> Lstat(std::string_view name) const;
  base::Result<std::string> Readlink(std::string_view name) const;
  base::Error Rename(std::string_view old_name, std::string_view new_name) const;
  // Removes a file or an empty directory.
  base::Error Remove(std::string_view name) const;
  // Flushes the final directory.
  base::Error Sync() const;
  // Removes the entries that match and are regular files of the effective user (what killed
  // writers left behind; see base::fs::RemoveLeftoversAt) and returns how many went.
  base::Result<int> RemoveLeftovers(const std::function<bool(std::string_view name)>& match) const;
  // OpenFile, Rename and Sync right after a proof (see JustProven).
  base::Result<base::fs::Fd> OpenFile(JustProven, std::string_view name, int flags,
                                      mode_t mode) const;
  base::Error Rename(JustProven, std::string_view old_name, std::string_view new_name) const;
  base::Error Sync(JustProven) const;
  // Lstat and Remove inside a proven span (see WithinProvenSpan).
  base::Result<struct stat> Lstat(WithinProvenSpan, std::string_view name) const;
  base::Error Remove(WithinProvenSpan, std::string_view name) const;
  // The sorted names of the final directory's entries; more than limit of them is an error.
  base::Result<std::vector<std::string>> ReadDirNames(int limit) const;

  // Closes every handle, the last opened first. A second call does nothing.
  base::Error Close();

 private:
  friend struct Walker;
  friend base::Result<struct stat> validateRegularFile(const Directory* dir, std::string_view name,
                                                       int file, std::string_view label,
                                                       mode_t mode, bool prove_first,
                                                       bool prove_last);
  Directory() = default;
  // The checks behind ValidateCurrent, given the effective user read once for the whole check.
  // With final_info, the stat of the final handle taken by the last edge's proof is kept there.
  base::Error validateEdges(uid_t euid, struct stat* final_info = nullptr) const;
  // The proof of edges (those of a walk still under way, or the pinned ones).
  base::Error validateEdgeList(const std::vector<base::fs::PinnedEdge>& edges, uid_t euid,
                               struct stat* final_info) const;
  // The final directory's handle; -1 once closed.
  int root() const { return pinned_.Final(); }
  base::Error validateFinalDirectory(const struct stat& st, uid_t euid) const;
  // Lstat without the preceding proof, for callers that bracket it with proofs of their own.
  base::Result<struct stat> lstatEntry(std::string_view name) const;
  // "pinned directory is closed" once closed.
  base::Error requireOpen() const;

  std::string path_;
  std::string anchor_;
  // Every handle the walk opened, from the anchor's to the final directory's, and its edges.
  base::fs::PinnedPath pinned_;
  std::optional<mode_t> exact_mode_;
  bool require_owner_ = false;
  bool require_trust_ = false;
  bool allow_sticky_ = false;
};

// Pins an existing directory; creates nothing. The mode is the exact permission set the final
// directory must have and may grant nothing to group or other.
base::Result<std::unique_ptr<Directory>> OpenPrivate(std::string_view path, mode_t mode);
// Pins the directory, creating missing components with the mode (whatever the umask) and
// flushing the parent of every component.
base::Result<std::unique_ptr<Directory>> EnsurePrivate(std::string_view path, mode_t mode);

// Proves, twice over, that the open file and the directory's entry name are one non-symlink
// regular file with a single link, exactly the mode's permission bits and owned by the
// effective user. Returns the file's last stat.
base::Result<struct stat> ValidateRegularFile(const Directory* dir, std::string_view name, int file,
                                              std::string_view label, mode_t mode);
// ValidateRegularFile right after a proof of dir (see JustProven): the directory is proved once,
// after the comparisons.
base::Result<struct stat> ValidateRegularFile(JustProven, const Directory* dir,
                                              std::string_view name, int file,
                                              std::string_view label, mode_t mode);
// ValidateRegularFile inside a proven span (see WithinProvenSpan): the open file and its entry
// are compared once, and the directory is not proved at all.
base::Result<struct stat> ValidateRegularFile(WithinProvenSpan, const Directory* dir,
                                              std::string_view name, int file,
                                              std::string_view label, mode_t mode);
// An error unless the link count is 1.
base::Error RequireSingleLinkInfo(const struct stat& st, std::string_view label);
// True when st is given and its permission bits equal the mode's.
bool PrivateModeMatches(const struct stat* st, mode_t mode);

// An advisory lock on a lock file inside a pinned Directory, which must outlive it.
class FileLock {
 public:
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock if Close was not called (its error is dropped).
  ~FileLock();

  // The held file is still the private regular file of its name in a still-valid directory.
  base::Error ValidateCurrent() const;
  // The same inside a proven span: the file against its entry, the directory not proved.
  base::Error ValidateCurrent(WithinProvenSpan) const;
  // Validates, unlocks, closes the file and checks the directory, once; every call returns
  // the result of the first. The lock file stays.
  base::Error Close();
  // Close inside a proven span whose end validated the lock (ValidateCurrent(WithinProvenSpan)):
  // unlocks and closes the file, once, without further checks.
  base::Error Close(WithinProvenSpan);

 private:
  friend base::Result<std::unique_ptr<FileLock>> acquireFileLock(
      const base::Context& ctx, const Directory* dir, std::string_view name, std::string_view label,
      mode_t mode, bool create, bool shared, base::Clock& clock);
  friend base::Result<std::unique_ptr<FileLock>> acquireFileLock(
      WithinProvenSpan, const base::Context& ctx, const Directory* dir, std::string_view name,
      std::string_view label, mode_t mode, bool create, bool shared, base::Clock& clock);
  FileLock(const Directory* dir, std::string_view name, std::string_view label, mode_t mode,
           base::fs::Fd file, base::fs::Lock lock)
      : namespace_(dir), name_(name), label_(label), mode_(mode), file_(std::move(file)),
        lock_(std::move(lock)) {}
  base::Error validate(bool prove) const;
  base::Error close(bool prove);

  const Directory* namespace_ = nullptr;
  std::string name_;
  std::string label_;
  mode_t mode_ = 0;
  base::fs::Fd file_;
  base::fs::Lock lock_;
  mutable std::mutex mu_;  // serialises Close
  bool closed_ = false;
  base::Error close_err_;
};

// Opens (and with create, makes exclusively with the mode) the lock file name in dir without
// following a link, proves it private before and after locking, and takes a shared or
// exclusive flock, trying again every 25 ms until it is had or ctx ends (then ctx's error).
base::Result<std::unique_ptr<FileLock>> acquireFileLock(const base::Context& ctx,
                                                        const Directory* dir, std::string_view name,
                                                        std::string_view label, mode_t mode,
                                                        bool create, bool shared,
                                                        base::Clock& clock = base::RealClock());
// acquireFileLock inside a proven span (see WithinProvenSpan): the lock file is compared with its
// entry before and after locking, and the directory is not proved.
base::Result<std::unique_ptr<FileLock>> acquireFileLock(WithinProvenSpan, const base::Context& ctx,
                                                        const Directory* dir, std::string_view name,
                                                        std::string_view label, mode_t mode,
                                                        bool create, bool shared,
                                                        base::Clock& clock = base::RealClock());

}  // namespace connector::pinnedfs
