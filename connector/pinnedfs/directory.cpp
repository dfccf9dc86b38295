/*
 * Pins a directory by keeping handles on the components below an anchor, and proves that the names
 * on the path still lead to those handles under trusted owners and modes. OpenPrivate and
 * EnsurePrivate pass through Pin to Walker, which walks from "/" and may retry from a deeper
 * anchor when access is denied. The resulting Directory works on names relative to its final
 * handle, root(). Its plain methods call ValidateCurrent first; the tagged overloads check only
 * that the handle is open, so their caller must have made the proof. The regular-file checks tie
 * an open descriptor to its entry in such a directory.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/fs_pinned.h"
#include "base/fs_state.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "connector/pinnedfs/pinnedfs.h"

namespace connector::pinnedfs {

namespace fs = base::fs;
using base::Error;
using base::Errorf;

namespace {

// Keeps the nine permission bits only: a directory with mode 01777 gives 0777.
unsigned Perm(const struct stat& st) { return st.st_mode & 0777; }

// A link is not a directory either, so testing for it first only picks the clearer message. It
// shows up only if st was taken without following links.
Error ValidatePathComponent(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return Errorf("directory component %s must not be a symlink", path);
  if (!S_ISDIR(st.st_mode)) return Errorf("path component %s is not a directory", path);
  return {};
}

// The trust rule for the anchor and every component: owned by root or the effective user, and
// closed to group and other writes unless root-owned and sticky (when that is allowed). The
// caller reads the effective user once per check and hands it to every component.
Error ValidateTrustedDirectory(const struct stat& st, const std::string& path, bool allow_sticky,
                               uid_t euid) {
  switch (base::fs::CheckTrustedDirectory(st, euid, allow_sticky)) {
    case base::fs::TrustFault::kOwner:
      return Errorf("directory component %s owner uid is %d, want root or effective uid %d", path,
                    st.st_uid, euid);
    case base::fs::TrustFault::kWritable:
      // Perm leaves out the sticky bit, so a refused directory with mode 01777 is reported as
      // 0777.
      return Errorf("directory component %s has unsafe mode %04o", path, Perm(st));
    case base::fs::TrustFault::kNone:
      break;
  }
  return {};
}

// Opens "." of a directory handle and flushes it.
Error SyncPinnedDirectory(int handle, const std::string& path) {
  // Opening "." relative to the handle reaches the pinned directory whatever has happened to its
  // path, and gives a descriptor fit for flushing however the handle itself was opened.
  auto self = fs::OpenAt(handle, ".", O_RDONLY | O_DIRECTORY);
  if (!self) return Errorf("open parent for %s durability sync: %w", path, self.error());
  Error sync_err = fs::Fsync(self->Get());
  // The close runs even after a failed flush, and the two errors are joined so that neither hides
  // the other.
  Error close_err = self->Close();
  return base::Join({sync_err, close_err});
}

// Names handed to the operations on the final directory must stay inside it.
Error CheckEntryName(const char* op, std::string_view name) {
  // Only a single component passes. A slash or ".." could lead a lookup out of the directory, and
  // "." would name the directory itself rather than an entry.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::MakeError<base::PathError>(op, std::string(name), Error(base::ErrInvalid));
  }
  return {};
}

}  // namespace

// The walk: pins a Directory edge by edge.
struct Walker {
  // Decides whether missing components are made or reported as errors.
  bool create;
  // Handed to the walk for the components it creates, and also the exact mode demanded of the
  // final directory, found or made.
  mode_t mode;

  // The Directory is built before the walk because the callbacks read its trust settings and use
  // its edge check; it receives the handles only once the walk has succeeded. The callbacks
  // capture locals by reference, so they must not outlive this call.
  base::Result<std::unique_ptr<Directory>> walkFrom(const std::string& path,
                                                    const std::string& anchor,
                                                    std::string* denied) const {
    std::unique_ptr<Directory> dir(new Directory());
    dir->path_ = path;
    dir->anchor_ = anchor;
    // The exact mode and the owner bind the final directory alone. Components on the way need only
    // meet the trust rule, which here admits root-owned sticky ones: a path may pass through a
    // root-owned directory of mode 01777 but may not end at it.
    dir->exact_mode_ = mode;
    dir->require_owner_ = dir->require_trust_ = dir->allow_sticky_ = true;
    const Directory& d = *dir;

    fs::WalkOptions o;
    o.create = create;
    o.mode = mode;
    o.edge = fs::WalkOptions::Edge::kRechecked;
    o.attempts = kOpenAttempts;
    o.check_anchor = [&](const std::string& at, const struct stat& st) -> Error {
      if (!d.require_trust_) return {};
      return ValidateTrustedDirectory(st, at, d.allow_sticky_, ::geteuid());
    };
    o.check_name = [](const std::string& at, const struct stat& st) {
      return ValidatePathComponent(st, at);
    };
    // Every new edge is proved with all before it; creation flushes each component's parent,
    // created or not, and proves the edges again.
    o.on_edge = [&](const fs::PinnedPath& walk, const fs::PinnedEdge& e) -> Error {
      // The walk's own list is passed in, since dir does not hold the handles yet.
      if (Error err = d.validateEdgeList(walk.Edges(), ::geteuid(), nullptr)) return err;
      if (d.require_trust_) {
        // The stat recorded for the edge is held to the trust rule too, besides the fresh one that
        // the edge check has just taken.
        if (Error err = ValidateTrustedDirectory(e.info, e.path, d.allow_sticky_, ::geteuid())) {
          return err;
        }
      }
      if (!create) return {};
      // Flushing the parent makes the component's entry durable. An entry that was already there
      // may come from a run that stopped before its flush, so finding it is no reason to skip
      // this.
      if (Error err = SyncPinnedDirectory(e.parent, e.path)) {
        return Errorf("sync parent for directory edge %s: %w", e.path, err);
      }
      return d.validateEdgeList(walk.Edges(), ::geteuid(), nullptr);
    };
    // Turns a failed step into its message. An invalid name and a component that kept changing are
    // reported without the cause; the other steps wrap it, so that the underlying error can still
    // be examined.
    o.describe = [](fs::WalkStep step, const std::string& at, Error cause) -> Error {
      switch (step) {
        case fs::WalkStep::kOpenAnchor:
          return Errorf("open pinned walk anchor %s: %w", at, cause);
        case fs::WalkStep::kStatAnchor:
          return Errorf("stat pinned walk anchor %s: %w", at, cause);
        case fs::WalkStep::kInvalidName:
          return Errorf("invalid directory component below %s", at);
        case fs::WalkStep::kInspect:
          return Errorf("inspect directory component %s: %w", at, cause);
        case fs::WalkStep::kCreate:
          return Errorf("create directory component %s: %w", at, cause);
        case fs::WalkStep::kSetMode:
          return Errorf("set directory component permissions: %w", cause);
        case fs::WalkStep::kRemoveUnmodeable:
          return Errorf("%s for directory component %s: %w", "remove after permission failure", at,
                        cause);
        case fs::WalkStep::kSyncAfterRemove:
          return Errorf("%s for directory component %s: %w",
                        "sync parent after permission-failure cleanup", at, cause);
        case fs::WalkStep::kOpen:
          return Errorf("open directory component %s: %w", at, cause);
        case fs::WalkStep::kStat:
          return Errorf("stat opened directory component %s: %w", at, cause);
        case fs::WalkStep::kRecheck:
          return Errorf("recheck directory component %s: %w", at, cause);
        case fs::WalkStep::kChanged:
          return Errorf("directory component %s changed during %d open attempts", at,
                        kOpenAttempts);
      }
      return cause;
    };
    auto walked = fs::WalkPinned(path, anchor, o, denied);
    if (!walked) return std::unexpected(walked.error());
    dir->pinned_ = std::move(*walked);
    // The walk proved the edges; this adds the final directory's exact mode and owner, which no
    // callback looked at. On failure the handles are closed here rather than in the destructor, so
    // that a close error is reported as well.
    if (Error err = dir->ValidateCurrent()) return std::unexpected(base::Join({err, dir->Close()}));
    return dir;
  }

  // The first directory below denied that this process can open, examining the components on
  // the way by path only; empty when there is none, whatever stopped the search.
  std::string shallowestReachablePrefix(const std::string& path, const std::string& denied) const {
    // A candidate must meet the same rule as a walked component, because the second walk starts at
    // it and pins nothing above it.
    auto anchor = fs::FindWalkAnchor(
        path, denied, [](const std::string& component, const base::Result<struct stat>& st) {
          if (!st) return st.error();
          if (Error err = ValidatePathComponent(*st, component)) return err;
          return ValidateTrustedDirectory(*st, component, true, ::geteuid());
        });
    return anchor ? *anchor : "";
  }

  base::Result<std::unique_ptr<Directory>> walk(std::string_view raw) const {
    std::string_view trimmed = base::TrimSpace(raw);
    if (trimmed.empty()) return std::unexpected(base::NewError("directory path is empty"));
    std::string path(trimmed);
    // A relative path is taken from the working directory: "keys" under "/srv/app" becomes
    // "/srv/app/keys". This comes before cleaning, so that any ".." in it is resolved against the
    // full path.
    if (path[0] != '/') {
      char buf[PATH_MAX];
      if (::getcwd(buf, sizeof buf) == nullptr) {
        return std::unexpected(
            Errorf("resolve directory path: %w", base::MakeSyscallError("getwd", errno)));
      }
      path = std::string(buf) + "/" + path;
    }
    path = base::http::CleanPath(path);
    // The working directory's text is not certain to begin with a slash: some C libraries return
    // "(unreachable)" in front when it lies outside the process's root.
    if (path.empty() || path[0] != '/') {
      return std::unexpected(Errorf("directory path %s is not an absolute Unix path", path));
    }
    // A link among the existing ancestors (a home reached through one) is resolved once, here,
    // and the directory is reported by that path; the walk itself refuses every link, the
    // directory's own name included.
    path = fs::ResolveAncestorLinks(path);
    std::string denied;
    auto dir = walkFrom(path, "/", &denied);
    // A failure that names no denied component is final. Otherwise, with "/a/b/c" denied at "/a"
    // but "/a/b" reachable, the second walk starts at "/a/b". It gets no place to report a denial,
    // so there is no third try; when no anchor is found, the first walk's error stands.
    if (dir || denied.empty()) return dir;
    std::string anchor = shallowestReachablePrefix(path, denied);
    if (anchor.empty()) return dir;
    return walkFrom(path, anchor, nullptr);
  }
};

namespace {

// Refuses a mode open to others before touching the file system: 0750 & 077 is 050 and fails,
// while 0700 leaves 0 and passes. Bits above 0777 are dropped first, so 01700 counts as 0700.
base::Result<std::unique_ptr<Directory>> Pin(std::string_view path, mode_t mode, bool create) {
  mode_t perm = mode & 0777;
  if ((perm & 077) != 0) {
    return std::unexpected(
        Errorf("private directory mode %04o grants group or other access", perm));
  }
  return Walker{create, perm}.walk(path);
}

}  // namespace

base::Result<std::unique_ptr<Directory>> OpenPrivate(std::string_view path, mode_t mode) {
  return Pin(path, mode, false);
}

base::Result<std::unique_ptr<Directory>> EnsurePrivate(std::string_view path, mode_t mode) {
  return Pin(path, mode, true);
}

// A close error is lost here; a caller that wants it must call Close() itself.
Directory::~Directory() { (void)Close(); }

// The least that the overloads without a proof rely on: it shows that the final handle is held,
// not that the path still leads to it.
Error Directory::requireOpen() const {
  if (root() < 0) return base::NewError("pinned directory is closed");
  return {};
}

Error Directory::validateEdges(uid_t euid, struct stat* final_info) const {
  if (Error err = requireOpen()) return err;
  return validateEdgeList(pinned_.Edges(), euid, final_info);
}

// Three stats meet at each edge: the one recorded in it, the held child's now, and that of the
// name looked up in the held parent. If a component is renamed away and another directory put in
// its place, the child still matches the record but the name does not, and the edge is refused.
// Lookups start from held parents, so each edge is checked without resolving the path again.
Error Directory::validateEdgeList(const std::vector<fs::PinnedEdge>& edges, uid_t euid,
                                  struct stat* final_info) const {
  for (const fs::PinnedEdge& e : edges) {
    auto child = fs::Fstat(e.child);
    if (!child) return Errorf("stat pinned directory component %s: %w", e.path, child.error());
    auto entry = fs::StatAt(e.parent, e.name);
    if (!entry) return Errorf("recheck directory component %s: %w", e.path, entry.error());
    // Checked on the entry, not the child: the name may have become a link since, which deserves
    // its own message before the identity test would call it replaced.
    if (Error err = ValidatePathComponent(*entry, e.path)) return err;
    if (!base::fs::SameFile(e.info, *child) || !base::fs::SameFile(*child, *entry)) {
      return Errorf("directory component %s was replaced while pinned", e.path);
    }
    if (require_trust_) {
      // Uses the child's fresh stat, so an owner or mode changed after pinning is noticed as well.
      if (Error err = ValidateTrustedDirectory(*child, e.path, allow_sticky_, euid)) return err;
    }
    // Filled only after this edge has passed its checks; callers must not read it when an error is
    // returned.
    if (final_info != nullptr && e.child == root()) *final_info = *child;
  }
  return {};
}

// Stricter than the rule for components: a sticky directory writable by others is refused, and
// with require_owner_ set even root is not an acceptable owner. A Directory from Walker that
// passes the first two tests also meets the trust rule, since its mode has no group or other bits
// and its owner is the effective user.
Error Directory::validateFinalDirectory(const struct stat& st, uid_t euid) const {
  if (exact_mode_ && Perm(st) != *exact_mode_) {
    return Errorf("directory %s has mode %04o, want %04o", path_, Perm(st), *exact_mode_);
  }
  if (require_owner_ && st.st_uid != euid) {
    return Errorf("%s owner uid is %d, want effective uid %d", path_, st.st_uid, euid);
  }
  if (require_trust_) {
    switch (base::fs::CheckTrustedDirectory(st, euid, false)) {
      case base::fs::TrustFault::kOwner:
        return Errorf("%s owner uid is %d, want root or effective uid %d", path_, st.st_uid, euid);
      case base::fs::TrustFault::kWritable:
        return Errorf("%s has unsafe writable mode %04o", path_, Perm(st));
      case base::fs::TrustFault::kNone:
        break;
    }
  }
  return {};
}

// The effective user is read once, so that the edges and the final directory are judged against
// the same uid.
Error Directory::ValidateCurrent() const {
  const uid_t euid = ::geteuid();
  // The last edge's child is the final handle: the stat its proof just took is the final
  // directory's, so the handle is not examined twice in a row. A directory pinned at its
  // anchor has no edge and is stated here.
  struct stat final_info {};
  const auto& edges = pinned_.Edges();
  const bool by_edge = !edges.empty() && edges.back().child == root();
  if (Error err = validateEdges(euid, by_edge ? &final_info : nullptr)) return err;
  if (by_edge) return validateFinalDirectory(final_info, euid);
  auto st = fs::Fstat(root());
  if (!st) return Errorf("stat pinned directory %s: %w", path_, st.error());
  return validateFinalDirectory(*st, euid);
}

// Asks for ownership by the effective user whatever require_owner_ says. A directory of root with
// mode 0755, seen by uid 1000, has no bits in 0022 and yields ErrTransactionNamespaceNotOwned,
// which callers can tell from other failures. One of root with mode 01777 gets the plain owner
// error instead.
Error Directory::RequireOwnedNamespace() const {
  if (Error err = ValidateCurrent()) return err;
  auto st = fs::Fstat(root());
  if (!st) return Errorf("stat transaction namespace %s: %w", path_, st.error());
  uid_t euid = ::geteuid();
  if (st->st_uid != euid) {
    Error owner = Errorf("%s owner uid is %d, want effective uid %d", path_, st->st_uid, euid);
    if (st->st_uid == 0 && (st->st_mode & 0022) == 0) {
      return Errorf("%w: %w", ErrTransactionNamespaceNotOwned, owner);
    }
    return owner;
  }
  if ((st->st_mode & 0022) != 0) {
    return Errorf("transaction namespace %s has mode %04o, want no group/other write", path_,
                  Perm(*st));
  }
  return {};
}

base::Result<fs::Fd> Directory::OpenFile(std::string_view name, int flags, mode_t mode) const {
  if (Error err = ValidateCurrent()) return std::unexpected(err);
  return OpenFile(kJustProven, name, flags, mode);
}

base::Result<struct stat> Directory::Lstat(std::string_view name) const {
  if (Error err = ValidateCurrent()) return std::unexpected(err);
  return lstatEntry(name);
}

base::Result<struct stat> Directory::Lstat(WithinProvenSpan, std::string_view name) const {
  if (Error err = requireOpen()) return std::unexpected(err);
  return lstatEntry(name);
}

base::Result<struct stat> Directory::lstatEntry(std::string_view name) const {
  if (Error err = CheckEntryName("lstat", name)) return std::unexpected(err);
  // The same lookup serves the edge check, which depends on it to show a link as a link.
  return fs::StatAt(root(), name);
}

base::Result<std::string> Directory::Readlink(std::string_view name) const {
  if (Error err = ValidateCurrent()) return std::unexpected(err);
  if (Error err = CheckEntryName("readlink", name)) return std::unexpected(err);
  return fs::ReadlinkAt(root(), name);
}

Error Directory::Rename(std::string_view old_name, std::string_view new_name) const {
  if (Error err = ValidateCurrent()) return err;
  return Rename(kJustProven, old_name, new_name);
}

Error Directory::Remove(std::string_view name) const {
  if (Error err = ValidateCurrent()) return err;
  return Remove(kWithinProvenSpan, name);
}

Error Directory::Remove(WithinProvenSpan, std::string_view name) const {
  if (Error err = requireOpen()) return err;
  if (Error err = CheckEntryName("remove", name)) return err;
  // Nothing is removed recursively: a directory that still has entries makes the second call fail,
  // and the caller gets that error.
  Error err = fs::UnlinkAt(root(), name);
  // A directory cannot be unlinked as a file: remove it as an empty directory instead.
  if (err && base::ErrnoOf(err) == EISDIR)
    return fs::UnlinkAt(root(), name, fs::UnlinkKind::kDirectory);
  return err;
}

Error Directory::Sync() const {
  if (Error err = ValidateCurrent()) return err;
  return Sync(kJustProven);
}

base::Result<int> Directory::RemoveLeftovers(
    const std::function<bool(std::string_view name)>& match) const {
  if (Error err = ValidateCurrent()) return std::unexpected(err);
  // One proof covers the whole sweep. The removals start from the held handle, so a path replaced
  // in the meantime does not redirect them to another directory.
  return fs::RemoveLeftoversAt(root(), match);
}

base::Result<fs::Fd> Directory::OpenFile(JustProven, std::string_view name, int flags,
                                         mode_t mode) const {
  if (Error err = requireOpen()) return std::unexpected(err);
  if (Error err = CheckEntryName("open", name)) return std::unexpected(err);
  return fs::OpenAt(root(), name, flags, mode);
}

Error Directory::Rename(JustProven, std::string_view old_name, std::string_view new_name) const {
  if (Error err = requireOpen()) return err;
  // Both names are checked before the rename, and both are resolved against the same handle, so
  // the entry cannot leave the directory.
  if (Error err = CheckEntryName("rename", old_name)) return err;
  if (Error err = CheckEntryName("rename", new_name)) return err;
  return fs::RenameAt(root(), old_name, root(), new_name);
}

Error Directory::Sync(JustProven) const {
  if (Error err = requireOpen()) return err;
  // The final handle is a read-only directory descriptor: it is flushed as it is.
  return fs::Fsync(root());
}

// Lists the directory between two proofs and returns either all names or an error, never a
// shortened list.
base::Result<std::vector<std::string>> Directory::ReadDirNames(int limit) const {
  if (limit <= 0) return std::unexpected(base::NewError("directory entry limit must be positive"));
  if (Error err = ValidateCurrent()) return std::unexpected(err);
  // A fresh open has its own read position. Reading through the held handle would move the
  // position it keeps, and a later listing would start where this one ended.
  auto listing = fs::OpenAt(root(), ".", O_RDONLY | O_DIRECTORY);
  if (!listing) {
    return std::unexpected(Errorf("open pinned directory for enumeration: %w", listing.error()));
  }
  // Each way out below passes through here once, so the listing is closed exactly once and its
  // close error is kept.
  auto finish = [&](Error err) { return base::Join({err, listing->Close()}); };
  // One entry more than allowed is asked for, to tell a full directory from an overfull one: with
  // a limit of 100, getting 100 means that is all, and getting 101 is an error. The cast comes
  // before the addition, so the largest int does not overflow.
  auto entries = fs::ReadDir(listing->Get(), static_cast<size_t>(limit) + 1);
  if (!entries) {
    return std::unexpected(finish(Errorf("enumerate pinned directory: %w", entries.error())));
  }
  if (entries->size() > static_cast<size_t>(limit)) {
    return std::unexpected(finish(Errorf("pinned directory contains more than %d entries", limit)));
  }
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (fs::DirEntry& e : *entries) names.push_back(std::move(e.name));
  // The system returns entries in no set order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  // The second proof runs before the listing is closed; the names are handed out only if the path
  // still led here after the reading.
  if (Error err = finish(ValidateCurrent())) return std::unexpected(err);
  return names;
}

Error Directory::Close() { return pinned_.Close(); }

// ---- regular files

bool PrivateModeMatches(const struct stat* st, mode_t mode) {
  // Both sides are cut to the permission bits, because st_mode also carries the file type: a
  // regular file's 0100600 matches 0600. A null stat matches nothing.
  return st != nullptr && (st->st_mode & 0777) == (mode & 0777);
}

// A second hard link would be another name, perhaps outside this directory, through which the
// contents could be changed. A file unlinked while open has a count of 0 and is refused too.
Error RequireSingleLinkInfo(const struct stat& st, std::string_view label) {
  if (st.st_nlink != 1) return Errorf("%s link count is %d, want 1", label, st.st_nlink);
  return {};
}

namespace {

// Applied to the open file's stat and to the entry's alike. The type is tested first, so that a
// link in the entry's place is reported as one and not by its mode.
Error ValidatePrivateRegularFile(const struct stat& st, std::string_view label, mode_t mode,
                                 uid_t euid) {
  if (!S_ISREG(st.st_mode)) return Errorf("%s must be a non-symlink regular file", label);
  if (!PrivateModeMatches(&st, mode)) {
    return Errorf("%s mode is %04o, want %04o", label, Perm(st), mode & 0777);
  }
  if (Error err = RequireSingleLinkInfo(st, label)) return err;
  if (st.st_uid != euid) {
    return Errorf("%s owner uid is %d, want effective uid %d", label, st.st_uid, euid);
  }
  return {};
}

}  // namespace

// The descriptor and the entry are compared twice, between two proofs of the whole directory
// (the first is left to a caller that has just made one). The entry lookups in between go
// through the final directory's held handle, which the proofs bracket, so they are not preceded
// by proofs of their own: an edge that changed in the meantime is reported by the closing proof.
// Inside a proven span (neither proof) they are compared once: the span's proofs bracket that.
base::Result<struct stat> validateRegularFile(const Directory* dir, std::string_view name, int file,
                                              std::string_view label, mode_t mode,
                                              bool prove_first, bool prove_last) {
  if (dir == nullptr || file < 0) return std::unexpected(Errorf("%s is not open", label));
  // Without an opening proof only the held handle is checked. The null test above must come first,
  // since either branch uses dir.
  if (Error err = prove_first ? dir->ValidateCurrent() : dir->requireOpen()) {
    return std::unexpected(err);
  }
  const uid_t euid = ::geteuid();
  // One round of comparison. The wording is passed in so that an error tells whether the first or
  // the final round found the difference.
  auto compare = [&](const char* stat_what, const char* inspect_what, std::string_view entry_label,
                     const char* mismatch) -> base::Result<struct stat> {
    // The lookup below does not go through Directory::Lstat, so the name has to be checked here.
    if (Error err = CheckEntryName("lstat", name)) {
      return std::unexpected(Errorf("%s %s entry: %w", inspect_what, label, err));
    }
    return fs::CompareOpenEntry(
        dir->root(), name, file,
        [&](const struct stat& st, bool entry) {
          return ValidatePrivateRegularFile(st, entry ? entry_label : label, mode, euid);
        },
        [&](fs::EntryStep step, Error cause) -> Error {
          switch (step) {
            case fs::EntryStep::kStatOpened:
              return Errorf("%s %s: %w", stat_what, label, cause);
            case fs::EntryStep::kStatEntry:
              return Errorf("%s %s entry: %w", inspect_what, label, cause);
            case fs::EntryStep::kMismatch:
              break;
          }
          return Errorf("%s descriptor no longer matches its %s", label, mismatch);
        });
  };
  auto opened = compare("stat opened", "inspect", std::string(label) + " entry", "namespace entry");
  // A failed first round ends the check, and so does a call from inside a proven span, which needs
  // only this one.
  if (!opened || (!prove_first && !prove_last)) return opened;
  // Catches an entry swapped after the first round. Its stat replaces the earlier one, so the
  // caller gets the later view of the file.
  opened = compare("final stat opened", "final inspect", std::string(label) + " final entry",
                   "final namespace entry");
  if (!opened) return opened;
  if (prove_last) {
    // Comes after both rounds, so that it also covers the time in which the entry was looked up.
    if (Error err = dir->ValidateCurrent()) return std::unexpected(err);
  }
  return *opened;
}

base::Result<struct stat> ValidateRegularFile(const Directory* dir, std::string_view name, int file,
                                              std::string_view label, mode_t mode) {
  return validateRegularFile(dir, name, file, label, mode, /*prove_first=*/true,
                             /*prove_last=*/true);
}

base::Result<struct stat> ValidateRegularFile(JustProven, const Directory* dir,
                                              std::string_view name, int file,
                                              std::string_view label, mode_t mode) {
  return validateRegularFile(dir, name, file, label, mode, /*prove_first=*/false,
                             /*prove_last=*/true);
}

base::Result<struct stat> ValidateRegularFile(WithinProvenSpan, const Directory* dir,
                                              std::string_view name, int file,
                                              std::string_view label, mode_t mode) {
  // The result is provisional until the proof that ends the caller's span has succeeded.
  return validateRegularFile(dir, name, file, label, mode, /*prove_first=*/false,
                             /*prove_last=*/false);
}

}  // namespace connector::pinnedfs
