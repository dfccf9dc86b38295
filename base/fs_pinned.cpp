/*
 * Runs multi-step file operations relative to directory descriptors: pinning a path, finding where
 * to resume after a refusal, matching an open file with its name, opening a lock file and
 * replacing a file. WalkPinned gives its options to PinnedWalker, whose Walk opens the anchor and
 * then passes the last held descriptor to one of two edge methods for the next component. The
 * resulting PinnedPath owns the descriptors, while its edges merely record their numbers. A failed
 * step goes through the caller's describe function, but errors from the caller's own checks come
 * back unwrapped. A path reported as denied can be given to FindWalkAnchor to get the anchor for
 * another walk.
 */
#include "base/fs_pinned.h"

#include <fcntl.h>

#include <cerrno>

#include "base/fs_state.h"
#include "base/strings.h"

namespace base::fs {

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir == "/") return "/" + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

std::vector<std::string> ComponentsBelow(std::string_view path, std::string_view anchor) {
  std::string_view rest = path;
  // The anchor is removed as text, so path must really lie at or below it. With path "/a/b/c" and
  // anchor "/a", "/b/c" remains, the loop drops the leading separator, and the result is "b", "c".
  // For the root nothing is trimmed here, since the loop removes its slash.
  if (anchor != "/") rest = TrimPrefix(rest, anchor);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string> out;
  if (rest.empty()) return out;
  for (std::string_view c : Split(rest, "/")) out.emplace_back(c);
  return out;
}

std::string ResolveAncestorLinks(std::string_view dir_path) {
  std::string path(dir_path);
  size_t at = path.rfind('/');
  if (at == std::string::npos || path == "/") return path;
  if (auto real = ResolveExistingPrefix(at == 0 ? "/" : path.substr(0, at))) {
    // A resolved root becomes an empty string because the kept tail already starts with "/";
    // otherwise "/x" would turn into "//x". If "/home" links to "/data", "/home/u/s" is cut into
    // "/home/u" and "/s" and comes back as "/data/u/s".
    path = (*real == "/" ? "" : *real) + path.substr(at);
  }
  return path;
}

// ---- the walk

Fd PinnedPath::ReleaseFinal() {
  if (held_.empty()) return Fd();
  Fd last = std::move(held_.back());
  // The final descriptor must leave held_ before Close runs, or Close would close it too. Errors
  // from closing the others are dropped, as the return type has no room for them.
  held_.pop_back();
  (void)Close();
  return last;
}

Error PinnedPath::Close() {
  std::vector<Error> errs;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (it->Valid()) errs.push_back(it->Close());
  }
  held_.clear();
  // Edges hold plain descriptor numbers, which the system may reuse once closed, so they must not
  // outlive held_.
  edges_.clear();
  return Join(errs);
}

Error SyncDirectoryAt(int dir) {
  auto self = OpenDirAt(dir, ".");
  if (!self) return self.error();
  Error sync_err = Fsync(self->Get());
  // The close runs even after a failed flush, so the descriptor is released here and both errors
  // reach the caller.
  Error close_err = self->Close();
  return Join({sync_err, close_err});
}

namespace {

bool PermissionDenied(const Error& err) {
  int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

}  // namespace

// Holds the options by reference and lives for a single WalkPinned call. Its methods are const:
// the walk's state is in the PinnedPath that Walk builds and in the child descriptor each edge
// method fills in.
struct PinnedWalker {
  const WalkOptions& o;
  std::string* denied;

  Error Fail(WalkStep step, const std::string& path, Error cause) const {
    // The errno is examined before describe runs, since describe may return an error that no
    // longer carries it. A refusal at the anchor itself is not recorded, and *denied is left
    // untouched on other failures, so a caller that reuses the string should clear it first.
    if (denied != nullptr && (step == WalkStep::kInspect || step == WalkStep::kOpen) &&
        PermissionDenied(cause)) {
      *denied = path;
    }
    return o.describe ? o.describe(step, path, std::move(cause)) : cause;
  }

  // kOpen: open, or make and open; a new component gets its mode through its descriptor.
  Result<PinnedEdge> OpenEdge(int parent, const std::string& name, const std::string& path,
                              Fd& child) const {
    bool created = false;
    auto next = OpenDirAt(parent, name);
    if (!next && o.create && ErrnoOf(next.error()) == ENOENT) {
      Error mk = MkdirAt(parent, name, o.mode);
      // EEXIST means another process made the directory after the failed open. It is then opened
      // like an existing one, and created stays false so that its mode is not changed.
      if (mk && ErrnoOf(mk) != EEXIST) return std::unexpected(Fail(WalkStep::kCreate, path, mk));
      created = !mk;
      next = OpenDirAt(parent, name);
    }
    if (!next) return std::unexpected(Fail(WalkStep::kOpen, path, next.error()));
    child = std::move(*next);
    if (created) {
      // mkdir subtracts the umask from the mode, so the exact mode is set afterwards, on the
      // descriptor rather than through the name.
      if (Error err = Fchmod(child.Get(), o.mode)) {
        return std::unexpected(Fail(WalkStep::kSetMode, path, err));
      }
    }
    auto st = Fstat(child.Get());
    if (!st) return std::unexpected(Fail(WalkStep::kStat, path, st.error()));
    // The recorded child number stays valid when Walk moves the Fd into held_, because moving
    // changes the owner and not the descriptor.
    return PinnedEdge{parent, name, child.Get(), *st, path, created};
  }

  // A directory this walk made gets exactly the mode through a descriptor of its own; when that
  // fails it is removed again and the parent flushed.
  Error RestrictCreated(int parent, const std::string& name, const std::string& path) const {
    // Called right after a successful mkdir. Its errors have already been through Fail, so
    // RecheckedEdge returns them without describing them again.
    Error chmod_err;
    if (auto fd = OpenDirAt(parent, name); !fd) {
      chmod_err = fd.error();
    } else {
      chmod_err = Fchmod(fd->Get(), o.mode);
    }
    if (!chmod_err) return {};
    std::vector<Error> errs{Fail(WalkStep::kSetMode, path, chmod_err)};
    if (Error e = UnlinkAt(parent, name, UnlinkKind::kDirectory)) {
      errs.push_back(Fail(WalkStep::kRemoveUnmodeable, path, e));
    }
    // The parent is flushed even if the removal failed, and each failure is added after the mode
    // error that started the clean-up.
    if (Error e = SyncDirectoryAt(parent)) {
      errs.push_back(Fail(WalkStep::kSyncAfterRemove, path, e));
    }
    return Join(errs);
  }

  Error CheckName(const std::string& path, const struct stat& st) const {
    return o.check_name ? o.check_name(path, st) : Error();
  }

  // kRechecked: lstat, open, fstat and lstat again agree on one directory.
  Result<PinnedEdge> RecheckedEdge(int parent, const std::string& name, const std::string& path,
                                   Fd& child) const {
    // Each pass starts again from the lstat, and every detected change uses up one attempt. Other
    // errors end the walk at once.
    for (int attempt = 0; attempt < o.attempts; ++attempt) {
      bool created = false;
      auto first = StatAt(parent, name);
      if (!first && o.create && ErrnoOf(first.error()) == ENOENT) {
        if (Error err = MkdirAt(parent, name, o.mode)) {
          // Another process made the directory between the lstat and the mkdir. Going round again
          // puts it through the same inspection as a directory that was there from the start.
          if (ErrnoOf(err) == EEXIST) continue;
          return std::unexpected(Fail(WalkStep::kCreate, path, err));
        }
        if (Error err = RestrictCreated(parent, name, path)) return std::unexpected(err);
        created = true;
        first = StatAt(parent, name);
      }
      if (!first) return std::unexpected(Fail(WalkStep::kInspect, path, first.error()));
      if (Error err = CheckName(path, *first)) return std::unexpected(err);
      auto opened = OpenDirAt(parent, name);
      if (!opened) return std::unexpected(Fail(WalkStep::kOpen, path, opened.error()));
      auto info = Fstat(opened->Get());
      if (!info) return std::unexpected(Fail(WalkStep::kStat, path, info.error()));
      auto second = StatAt(parent, name);
      if (!second) {
        if (ErrnoOf(second.error()) == ENOENT) continue;
        return std::unexpected(Fail(WalkStep::kRecheck, path, second.error()));
      }
      if (Error err = CheckName(path, *second)) return std::unexpected(err);
      // Two comparisons tie all three examinations together: the name before the open, the
      // descriptor, and the name after it. If the name was swapped after the first lstat, first
      // and info differ; if it was swapped after the open, info and second differ. On a retry the
      // opened descriptor closes as it goes out of scope.
      if (!SameFile(*first, *info) || !SameFile(*info, *second)) continue;
      child = std::move(*opened);
      return PinnedEdge{parent, name, child.Get(), *info, path, created};
    }
    return std::unexpected(Fail(WalkStep::kChanged, path, {}));
  }

  Result<PinnedPath> Walk(std::string_view target, std::string_view anchor) const {
    PinnedPath walk;
    walk.anchor_ = std::string(anchor);
    // Closes the walk explicitly, because the destructor would discard the close errors that are
    // joined here.
    auto fail = [&](Error err) -> Result<PinnedPath> {
      return std::unexpected(Join({err, walk.Close()}));
    };
    auto anchor_fd = OpenDirAt(kCwd, anchor);
    if (!anchor_fd) return fail(Fail(WalkStep::kOpenAnchor, walk.anchor_, anchor_fd.error()));
    walk.held_.push_back(std::move(*anchor_fd));
    auto anchor_st = Fstat(walk.held_.back().Get());
    if (!anchor_st) return fail(Fail(WalkStep::kStatAnchor, walk.anchor_, anchor_st.error()));
    walk.anchor_info_ = *anchor_st;
    if (o.check_anchor) {
      if (Error err = o.check_anchor(walk.anchor_, *anchor_st)) return fail(err);
    }
    std::string current = walk.anchor_;
    for (const std::string& name : ComponentsBelow(target, anchor)) {
      // These names are refused before any open, as "." and ".." would not lead to a child of the
      // held directory. For "/a//b" below "/", "a" is pinned, then the empty component fails with
      // "/a" as the reported path, because current has not been extended yet.
      if (name.empty() || name == "." || name == "..") {
        return fail(Fail(WalkStep::kInvalidName, current, {}));
      }
      current = JoinPath(current, name);
      Fd child;
      int parent = walk.held_.back().Get();
      auto edge = o.edge == WalkOptions::Edge::kOpen ? OpenEdge(parent, name, current, child)
                                                     : RecheckedEdge(parent, name, current, child);
      if (!edge) return fail(edge.error());
      // The descriptor and edge are stored before on_edge runs, so the callback sees the new
      // component through Final and Edges, and a refusal closes it with the rest.
      walk.held_.push_back(std::move(child));
      walk.edges_.push_back(std::move(*edge));
      if (o.on_edge) {
        if (Error err = o.on_edge(walk, walk.edges_.back())) return fail(err);
      }
    }
    return walk;
  }
};

Result<PinnedPath> WalkPinned(std::string_view path, std::string_view anchor,
                              const WalkOptions& options, std::string* denied) {
  return PinnedWalker{options, denied}.Walk(path, anchor);
}

// For path "/a/b/c/d" denied at "/a/b", band_check sees "/a/b" and then "/a/b/c", which is probed.
// If that open is refused for permission, "/a/b/c/d" is checked and probed next; the first one
// that opens is returned as a path. band_check is called unconditionally and must be set.
std::expected<std::string, AnchorMiss> FindWalkAnchor(
    std::string_view path, std::string_view denied,
    const std::function<Error(const std::string& path, const Result<struct stat>& st)>&
        band_check) {
  std::vector<std::string> rest = ComponentsBelow(path, denied);
  if (rest.empty()) return std::unexpected(AnchorMiss{AnchorMiss::kNone, std::string(denied), {}});
  std::string current(denied);
  auto band = [&]() -> Error { return band_check(current, StatAt(kCwd, current)); };
  if (Error err = band()) {
    return std::unexpected(AnchorMiss{AnchorMiss::kBandRefused, current, err});
  }
  for (const std::string& name : rest) {
    current = JoinPath(current, name);
    if (Error err = band()) {
      return std::unexpected(AnchorMiss{AnchorMiss::kBandRefused, current, err});
    }
    auto fd = OpenDirAt(kCwd, current);
    if (fd) return current;
    // A directory that may not be read can still be searchable, so a component below it may open.
    // Other errors, such as a missing name or a link, end the search.
    if (PermissionDenied(fd.error())) continue;
    return std::unexpected(AnchorMiss{AnchorMiss::kProbeFailed, current, fd.error()});
  }
  return std::unexpected(AnchorMiss{AnchorMiss::kNone, std::string(denied), {}});
}

// Both check and describe are called without testing for an empty function, so the caller must
// supply them. An error from check on the descriptor returns before the name is looked up.
Result<struct stat> CompareOpenEntry(
    int dir, std::string_view name, int fd,
    const std::function<Error(const struct stat& st, bool entry)>& check,
    const std::function<Error(EntryStep step, Error cause)>& describe) {
  auto opened = Fstat(fd);
  if (!opened) return std::unexpected(describe(EntryStep::kStatOpened, opened.error()));
  if (Error err = check(*opened, false)) return std::unexpected(err);
  auto entry = StatAt(dir, name);
  if (!entry) return std::unexpected(describe(EntryStep::kStatEntry, entry.error()));
  if (Error err = check(*entry, true)) return std::unexpected(err);
  // fd stays open throughout, so its inode cannot be freed and reused for a different file between
  // the two examinations.
  if (!SameFile(*opened, *entry)) return std::unexpected(describe(EntryStep::kMismatch, {}));
  return *opened;
}

Result<OpenedLockFile> OpenLockFile(int dir, std::string_view name,
                                    const LockOpenOptions& options) {
  auto open = [&](int flags, mode_t mode) -> Result<Fd> {
    // A replacement open receives neither dir nor name and must know them itself. Its errors have
    // to keep their errno, because the loop relies on ENOENT and EEXIST to choose what to do next.
    if (options.open) return options.open(flags, mode);
    return OpenAt(dir, name, flags, mode);
  };
  auto fail = [&](LockOpenStep step, Error cause) -> Result<OpenedLockFile> {
    return std::unexpected(options.describe ? options.describe(step, std::move(cause)) : cause);
  };
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    auto file = open(options.flags, 0);
    if (file) return OpenedLockFile{std::move(*file), false};
    if (!options.create || ErrnoOf(file.error()) != ENOENT) {
      return fail(LockOpenStep::kOpen, file.error());
    }
    // O_EXCL makes created reliable: success means this call made the file. EEXIST means the name
    // appeared after the first open failed, so the next pass tries to open it as an existing file.
    auto made = open(O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, options.mode);
    if (made) return OpenedLockFile{std::move(*made), true};
    if (ErrnoOf(made.error()) != EEXIST) return fail(LockOpenStep::kCreate, made.error());
  }
  return fail(LockOpenStep::kChanged, {});
}

Error ReplaceFileAt(int dir, std::string_view name, std::string_view data,
                    const ReplaceOptions& options) {
  auto describe = [&](ReplaceStep step, Error cause) {
    return options.describe ? options.describe(step, std::move(cause)) : cause;
  };
  auto unlink = [&](std::string_view n) {
    return options.unlink ? options.unlink(dir, n) : UnlinkAt(dir, n);
  };
  auto sync_dir = [&] { return options.sync_directory ? options.sync_directory(dir) : Fsync(dir); };

  // The temporary file.
  std::string temp;
  Fd file;
  Error create_err;
  for (int attempt = 0; attempt < options.name_attempts && !file.Valid(); ++attempt) {
    auto drawn = options.temp_name();
    if (!drawn) return describe(ReplaceStep::kName, drawn.error());
    temp = std::move(*drawn);
    auto fd = OpenAt(dir, temp, options.open_flags | O_CREAT | O_EXCL, 0600);
    if (fd) {
      file = std::move(*fd);
    } else {
      create_err = fd.error();
      // Only a taken name is worth another draw; a different error would not be cured by a new
      // name.
      if (ErrnoOf(create_err) != EEXIST) break;
    }
  }
  if (!file.Valid()) return describe(ReplaceStep::kCreate, create_err);

  if (options.mode_is_part_of_create) {
    if (Error err = Fchmod(file.Get(), options.mode)) {
      Error close_err = file.Close();
      Error unlink_err = unlink(temp);
      // A temporary name that is already gone needs no removal, so ENOENT is not reported.
      if (ErrnoOf(unlink_err) == ENOENT) unlink_err = {};
      return describe(ReplaceStep::kCreate, Join({err, close_err, unlink_err}));
    }
  }

  // Until the rename, every failure ends in the clean-up below.
  auto commit = [&]() -> std::pair<ReplaceStep, Error> {
    if (!options.mode_is_part_of_create) {
      if (Error err = Fchmod(file.Get(), options.mode)) return {ReplaceStep::kChmod, err};
    }
    if (options.check_temp) {
      if (Error err = options.check_temp(file.Get(), temp)) return {ReplaceStep::kCheckTemp, err};
    }
    if (Error err = WriteAll(file.Get(), data)) return {ReplaceStep::kWrite, err};
    // The data is flushed before the rename so that a crash cannot leave the name pointing at a
    // file whose contents never reached the disk.
    if (Error err = Fsync(file.Get())) return {ReplaceStep::kSync, err};
    if (options.close_before_rename) {
      // Closing here reports a close error while the old file is still in place. before_rename and
      // after_rename then get no open descriptor and have to work from names.
      if (Error err = file.Close()) return {ReplaceStep::kClose, err};
    }
    if (options.before_rename) {
      if (Error err = options.before_rename(file.Get(), temp)) {
        return {ReplaceStep::kBeforeRename, err};
      }
    }
    Error renamed =
        options.rename ? options.rename(dir, temp, name) : RenameAt(dir, temp, dir, name);
    return {ReplaceStep::kRename, renamed};
  };
  auto [step, err] = commit();

  std::vector<Error> errs;
  if (!err) {
    // The new file is in place: nothing of it is undone.
    if (options.sync_dir) {
      if (Error e = sync_dir()) errs.push_back(describe(ReplaceStep::kSyncDir, e));
    }
    // after_rename is skipped when the directory flush failed, and the flush error alone is
    // reported unless the final close fails too.
    if (errs.empty() && options.after_rename) {
      if (Error e = options.after_rename(file.Get())) errs.push_back(e);
    }
  } else {
    errs.push_back(step == ReplaceStep::kCheckTemp || step == ReplaceStep::kBeforeRename
                       ? err
                       : describe(step, err));
    // A failed kClose step has already given up the descriptor, so the validity test prevents a
    // second close. When the file is meant to stay open, closing is left to the end of the
    // function.
    if (options.close_before_rename && file.Valid()) {
      if (Error e = file.Close()) errs.push_back(describe(ReplaceStep::kCloseTemp, e));
    }
    Error unlink_err = unlink(temp);
    if (unlink_err && ErrnoOf(unlink_err) != ENOENT) {
      errs.push_back(describe(ReplaceStep::kRemoveTemp, unlink_err));
    }
    using CleanupSync = ReplaceOptions::CleanupSync;
    // With kUnlessGone, a removal that succeeded or failed for a reason such as EACCES is followed
    // by a flush, while ENOENT is not, since this call then removed nothing.
    if (options.sync_after_cleanup == CleanupSync::kAlways ||
        (options.sync_after_cleanup == CleanupSync::kUnlessGone && ErrnoOf(unlink_err) != ENOENT)) {
      if (Error e = sync_dir()) errs.push_back(describe(ReplaceStep::kSyncCleanup, e));
    }
  }
  // Reached with an open file when close_before_rename is false, after success as well as failure.
  // An error here after a successful rename is returned although the new file is in place.
  if (file.Valid()) {
    if (Error e = file.Close()) errs.push_back(describe(ReplaceStep::kCloseTemp, e));
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return Join(errs);
}

}  // namespace base::fs
