// The core under the pinned directories (the SDK's agent-state directory, the connector's
// private directories and its state files): the lock file opened or made exclusively, the
// comparison of an open file with the entry of its name, the sequence of an atomic replacement,
// the walk from "/" that opens one component at a time without following links and holds every
// descriptor it opened, and the band anchor a walk resumes at below a component it may not
// enter.
//
// The trust rule every component is held to is CheckTrustedDirectory (base/fs_state.h).
//
// The core does the operations in a fixed order and says at which step one failed; each face
// keeps its own rules for what it examines, its error kinds and texts (its describe function
// turns a step and its cause into the face's error) and its defaults (names, modes, flags).
//
// What stays apart, because the faces promise different things:
// - Pinning an edge. The SDK's directory opens each component and examines the descriptor, then
//   proves the whole path again by a fresh walk before and after every read and write; the
//   connector's Directory lstats, opens and lstats each component until the three agree, keeps
//   every edge and re-proves all of them before every single operation. Both are
//   WalkOptions::Edge; the re-proofs (continuity walks, edge proofs) stay in the faces.
// - Flushes. The SDK flushes every component and its parent while creating; the connector
//   flushes parents only, through a fresh open of ".", and proves its edges again after each.
// - A new directory or lock file whose mode cannot be set: the connector removes it again (a
//   lock file only while its name still designates it); the SDK leaves it and reports.
// - The atomic writers' temporary names, open flags, when the file is closed and whether the
//   clean-up flushes the directory: each face's leftover removal matches its own names, and the
//   SDK keeps the written descriptor open to prove, after the rename, that the name is that file.
// - The rules themselves (final directory, state file, lock file) and every text.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/fs_state.h"

namespace base::fs {

// ---- paths

// name inside dir ("/" + name for the root).
std::string JoinPath(std::string_view dir, std::string_view name);
// The components of path below anchor (leading separators dropped, then split on each "/", so
// that a doubled one inside gives an empty component); none when path is the anchor.
std::vector<std::string> ComponentsBelow(std::string_view path, std::string_view anchor);
// dir_path (absolute, clean) with a link among its existing ancestors resolved once: what a home
// reached through a link is really called. The last component stays as it is, so that a walk
// that refuses links still refuses it when it is one. Unchanged when nothing can be resolved.
std::string ResolveAncestorLinks(std::string_view dir_path);

// ---- the walk

// One component a walk pinned.
struct PinnedEdge {
  int parent = -1;       // the parent's descriptor (held by the walk)
  std::string name;      // the component's name in its parent
  int child = -1;        // the component's own descriptor (held by the walk)
  struct stat info {};   // the component as its descriptor showed it when it was pinned
  std::string path;      // the component's absolute path, for messages
  bool created = false;  // this walk made it
};

// What a walk opened: the anchor's descriptor, then one per component down to the final
// directory, each held until Close (or destruction, which drops the errors).
class PinnedPath {
 public:
  PinnedPath() = default;
  PinnedPath(PinnedPath&&) noexcept = default;
  PinnedPath& operator=(PinnedPath&&) noexcept = default;
  ~PinnedPath() { (void)Close(); }

  // The final directory's descriptor; -1 once closed.
  int Final() const { return held_.empty() ? -1 : held_.back().Get(); }
  const std::string& Anchor() const { return anchor_; }
  // One edge per component below the anchor, in walk order.
  const std::vector<PinnedEdge>& Edges() const { return edges_; }
  // The final directory as it was when the walk reached it.
  const struct stat& FinalInfo() const {
    return edges_.empty() ? anchor_info_ : edges_.back().info;
  }
  // Gives up the final descriptor and closes the others.
  Fd ReleaseFinal();
  // Closes every descriptor, the last opened first, and joins the failures; a second call does
  // nothing.
  Error Close();

 private:
  friend struct PinnedWalker;
  std::string anchor_;
  struct stat anchor_info_ {};
  std::vector<Fd> held_;
  std::vector<PinnedEdge> edges_;
};

// The steps of a walk, for its faults.
enum class WalkStep {
  kOpenAnchor,        // opening the anchor
  kStatAnchor,        // examining the anchor's descriptor
  kInvalidName,       // a component that is empty, "." or ".." (no cause)
  kInspect,           // the lstat of a component's name (rechecked edges)
  kCreate,            // making a missing component
  kSetMode,           // giving a new component the walk's mode
  kRemoveUnmodeable,  // removing again a new component whose mode could not be set
  kSyncAfterRemove,   // flushing its parent after that removal
  kOpen,              // opening a component
  kStat,              // examining the opened component
  kRecheck,           // the lstat of its name after the open (rechecked edges)
  kChanged,           // the name changed on every attempt (rechecked edges; no cause)
};

struct WalkOptions {
  // Make missing components, with exactly mode whatever the umask.
  bool create = false;
  mode_t mode = 0700;
  // How each component is pinned.
  enum class Edge {
    // Open the name (making it first when missing), set a new one's mode through its
    // descriptor and examine the descriptor.
    kOpen,
    // lstat the name (making it first when missing, and setting a new one's mode through a
    // descriptor of its own: a new directory whose mode cannot be set is removed again and its
    // parent flushed), open it, examine the descriptor and lstat the name again: all three must
    // be one directory, else the component is tried again, up to attempts times.
    kRechecked,
  };
  Edge edge = Edge::kOpen;
  int attempts = 16;
  // The face's rules: for the anchor's descriptor, for every lstat of a component's name
  // (rechecked edges), and for each component once pinned (its edge the last of walk's edges).
  // Their failures end the walk as they are.
  std::function<Error(const std::string& path, const struct stat& st)> check_anchor;
  std::function<Error(const std::string& path, const struct stat& st)> check_name;
  std::function<Error(const PinnedPath& walk, const PinnedEdge& edge)> on_edge;
  // The error a failed step gives (path is the component's); by default its cause.
  std::function<Error(WalkStep step, const std::string& path, Error cause)> describe;
};

// Walks from anchor down to path (absolute and clean, at or below anchor) one component at a
// time, each opened in its parent's descriptor as a directory without following a link, and
// holds every descriptor it opened. On failure everything opened is closed (those failures
// joined to the walk's); when a component's inspection or open was refused for permission
// (EACCES, EPERM), its path is stored in *denied.
Result<PinnedPath> WalkPinned(std::string_view path, std::string_view anchor,
                              const WalkOptions& options, std::string* denied = nullptr);

// Opens "." of the directory descriptor dir, flushes it and closes it, joining the failures.
Error SyncDirectoryAt(int dir);

// ---- band anchors

// Why FindWalkAnchor found no anchor.
struct AnchorMiss {
  enum Why {
    kNone,         // every component below was refused for permission, or there is none
    kBandRefused,  // band_check refused path: err is its error
    kProbeFailed,  // opening path failed other than for permission: err is the open error
  };
  Why why = kNone;
  std::string path;
  Error err;
};
// A walk refused for permission at denied resumes at the first directory below it that this
// process may open. denied and every component on the way are examined by path only, with
// band_check (given the lstat of the path), never opened; each following component is then
// probed with a no-follow directory open, which is closed again.
std::expected<std::string, AnchorMiss> FindWalkAnchor(
    std::string_view path, std::string_view denied,
    const std::function<Error(const std::string& path, const Result<struct stat>& st)>& band_check);

// ---- open files and their entries

// Where CompareOpenEntry failed.
enum class EntryStep { kStatOpened, kStatEntry, kMismatch };
// The open file fd and the entry name of dir (not following a link) are examined in that
// order, check running on each examination as it is taken (entry false, then true), and must be
// one file. Returns the open file's examination. Failures of check are returned as they are;
// the others go through describe.
Result<struct stat> CompareOpenEntry(
    int dir, std::string_view name, int fd,
    const std::function<Error(const struct stat& st, bool entry)>& check,
    const std::function<Error(EntryStep step, Error cause)>& describe);

// ---- lock files

// Where OpenLockFile failed.
enum class LockOpenStep {
  kOpen,     // opening an existing file (cause: the open error)
  kCreate,   // making a missing one (cause: the open error)
  kChanged,  // the name kept appearing and disappearing for every attempt (no cause)
};
struct OpenedLockFile {
  Fd file;
  bool created = false;
};
struct LockOpenOptions {
  // Flags of the open of an existing lock file; a new one is opened O_RDWR | O_CREAT | O_EXCL |
  // O_NONBLOCK with mode. Both never follow a link and are close-on-exec.
  int flags = O_RDWR | O_NONBLOCK;
  mode_t mode = 0600;
  bool create = true;
  int attempts = 16;
  // Opens the lock file in its directory (a face may prove its directory first); by default
  // OpenAt in the directory given to OpenLockFile.
  std::function<Result<Fd>(int flags, mode_t mode)> open;
  std::function<Error(LockOpenStep step, Error cause)> describe;
};
// Opens the lock file name in dir, or makes it exclusively when it is missing (and create
// holds): a name taken meanwhile is opened on the next attempt. The mode of a new file is left
// to the caller, who knows what to do when it cannot be set.
Result<OpenedLockFile> OpenLockFile(int dir, std::string_view name, const LockOpenOptions& options);

// ---- atomic replacement

// The steps of ReplaceFileAt, in the order they run.
enum class ReplaceStep {
  kName,       // drawing a temporary name
  kCreate,     // creating the temporary file (with every name taken: the last EEXIST)
  kChmod,      // giving it its mode through the descriptor
  kCheckTemp,  // the caller's check of the new temporary file
  kWrite,
  kSync,          // flushing the temporary file
  kClose,         // closing it before the rename
  kBeforeRename,  // the caller's check right before the rename
  kRename,
  kSyncDir,      // flushing the directory: from here the new file is in place
  kAfterRename,  // the caller's check of the committed file
  kRemoveTemp,   // clean-up: removing the temporary name (a name already gone is no error)
  kSyncCleanup,  // clean-up: flushing the directory after the removal
  kCloseTemp,    // clean-up: closing the temporary file
};

struct ReplaceOptions {
  // The temporary name in the same directory; drawn again while a name is taken, up to
  // name_attempts times.
  std::function<Result<std::string>()> temp_name;
  int name_attempts = 1;
  // How the temporary file is opened, besides O_CREAT | O_EXCL, close-on-exec and no-follow.
  int open_flags = O_WRONLY;
  // The mode of the new file, set through its descriptor whatever the umask.
  mode_t mode = 0600;
  // A temporary file whose mode cannot be set is closed and removed at once, and the three
  // failures are reported together as kCreate, with no directory flush.
  bool mode_is_part_of_create = false;
  // Close the temporary file before the rename. Otherwise it stays open to the end (for
  // after_rename) and the clean-up closes it last, after a successful commit too.
  bool close_before_rename = true;
  bool sync_dir = true;
  // Whether the clean-up flushes the directory after removing the temporary file.
  enum class CleanupSync { kNever, kUnlessGone, kAlways };
  CleanupSync sync_after_cleanup = CleanupSync::kNever;
  // The caller's checks; failures are returned as they are.
  std::function<Error(int file, std::string_view temp)> check_temp;
  std::function<Error(int file, std::string_view temp)> before_rename;
  std::function<Error(int file)> after_rename;
  // Replaceable directory operations; by default RenameAt, Fsync and UnlinkAt.
  std::function<Error(int dir, std::string_view from, std::string_view to)> rename;
  std::function<Error(int dir)> sync_directory;
  std::function<Error(int dir, std::string_view name)> unlink;
  // The error a failed step gives; by default its cause.
  std::function<Error(ReplaceStep step, Error cause)> describe;
};

// Replaces name in dir with data: a temporary file is created exclusively beside it, given its
// mode, checked, written, flushed, checked again and renamed over name; the directory is then
// flushed. A failure before the rename leaves name as it was and removes the temporary file
// (the failure and those of the clean-up are joined, in the order the clean-up ran); a failure
// after it leaves the new file in place.
Error ReplaceFileAt(int dir, std::string_view name, std::string_view data,
                    const ReplaceOptions& options);

}  // namespace base::fs
