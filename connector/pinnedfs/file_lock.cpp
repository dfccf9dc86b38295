/*
 * Takes and releases an advisory flock on a private lock file inside a pinned Directory. lockFile
 * opens or creates the file, waits for the flock and then compares the file with its directory
 * entry; acquireFileLock hands the descriptor and the lock to a FileLock, which can repeat that
 * comparison and releases both once. A prove flag runs through acquisition, validation and
 * closing: true makes these steps prove the directory themselves, false leaves that to the
 * caller's span. A file is deleted here only when this acquisition created it and could not set
 * its mode.
 */
#include <fcntl.h>

#include <cerrno>

#include "base/context.h"
#include "base/fs_pinned.h"
#include "connector/pinnedfs/pinnedfs.h"

namespace connector::pinnedfs {

namespace fs = base::fs;
using base::Error;
using base::Errorf;

namespace {

// Removes a lock file that this acquisition created but could not finish, provided its name
// still designates it. Consumes file.
Error CleanupIncompleteFileLock(const Directory& dir, std::string_view name,
                                std::string_view label, fs::Fd file) {
  // The identity must be read before Close, which gives up the descriptor. Without it nothing can
  // show that the name still means this file, so a failed Fstat leaves the entry in place.
  auto opened = fs::Fstat(file.Get());
  Error close_err = file.Close();
  if (!opened) {
    return base::Join(
        {Errorf("capture incompletely initialized %s identity: %w", label, opened.error()),
         close_err});
  }
  // Lstat, Remove and Sync are the proving forms here, even when the acquisition itself ran inside
  // a caller's span.
  auto entry = dir.Lstat(name);
  if (!entry) {
    return base::Join(
        {close_err,
         Errorf("inspect incompletely initialized %s before cleanup: %w", label, entry.error())});
  }
  // An inode number is unique only within its device, so both must match. If another process
  // renamed its own file over the name, the inode differs and that file stays.
  if (entry->st_dev != opened->st_dev || entry->st_ino != opened->st_ino) {
    return base::Join(
        {close_err, Errorf("%s entry changed before cleanup; preserving replacement", label)});
  }
  if (Error err = dir.Remove(name)) {
    return base::Join({close_err, Errorf("remove incompletely initialized %s: %w", label, err)});
  }
  if (Error err = dir.Sync()) {
    return base::Join({close_err, Errorf("sync %s namespace after cleanup: %w", label, err)});
  }
  return close_err;
}

// The lock acts on the open file, so the two travel together. Members are destroyed in reverse
// order, which drops lock before file.
struct lockedFile {
  fs::Fd file;
  fs::Lock lock;
};

// The acquisition behind both forms of acquireFileLock; with prove, the checks after the open
// and after locking end with proofs of the directory, otherwise the caller's span brackets them.
base::Result<lockedFile> lockFile(const base::Context& ctx, const Directory* dir,
                                  std::string_view name, std::string_view label, mode_t mode,
                                  bool create, bool shared, base::Clock& clock, bool prove) {
  if (dir == nullptr) return std::unexpected(base::NewError("pinned file-lock namespace is nil"));
  fs::LockOpenOptions open;
  // O_NONBLOCK keeps a read-only open from hanging on a FIFO under this name; the regular-file
  // check refuses it later.
  open.flags = (shared ? O_RDONLY : O_RDWR) | O_NONBLOCK;
  open.mode = mode;
  open.create = create;
  open.attempts = kOpenAttempts;
  // Every open proves the directory first, unless the caller's span brackets it.
  open.open = [&](int flags, mode_t m) {
    // Inside a span kJustProven serves only to select the overload without a leading proof.
    return prove ? dir->OpenFile(name, flags, m) : dir->OpenFile(kJustProven, name, flags, m);
  };
  // Only the exhausted retries get a new text. Other causes pass unchanged, so callers can still
  // read their errno, such as ENOENT for a missing file or ELOOP for a link.
  open.describe = [&](fs::LockOpenStep step, Error cause) -> Error {
    if (step == fs::LockOpenStep::kChanged) {
      return Errorf("%s changed during %d open attempts", label, kOpenAttempts);
    }
    return cause;
  };
  auto opened = fs::OpenLockFile(-1, name, open);
  if (!opened) return std::unexpected(opened.error());
  fs::Fd file = std::move(opened->file);
  const bool created = opened->created;
  // Creation is subject to the umask: 0600 under umask 0277 gives 0400, which Fchmod turns back
  // into 0600. An existing file with another mode is refused below, not repaired.
  if (created) {
    if (Error err = fs::Fchmod(file.Get(), mode & 0777)) {
      return std::unexpected(
          base::Join({Errorf("set %s permissions: %w", label, err),
                      CleanupIncompleteFileLock(*dir, name, label, std::move(file))}));
    }
  }
  // The open (and a new file's mode) came right after OpenFile's proof. Inside a span the
  // file is compared with its entry once, after locking, which is what the lock stands on.
  if (prove) {
    auto checked = ValidateRegularFile(kJustProven, dir, name, file.Get(), label, mode);
    if (!checked) return std::unexpected(base::Join({checked.error(), file.Close()}));
  }
  // From the first check onwards a failure closes the descriptor but leaves the lock file in
  // place, even a newly created one.
  if (Error err = ctx.Err()) return std::unexpected(base::Join({err, file.Close()}));
  auto lock = fs::LockFile(ctx, file.Get(),
                           shared ? fs::LockMode::kShared : fs::LockMode::kExclusive, clock);
  if (!lock) return std::unexpected(base::Join({lock.error(), file.Close()}));
  // The wait for the lock may be long, and the name may have been given to another file meanwhile.
  // A lock on the old file would not exclude a process that opens the new one, so the comparison
  // must follow locking.
  auto locked = prove ? ValidateRegularFile(dir, name, file.Get(), label, mode)
                      : ValidateRegularFile(kWithinProvenSpan, dir, name, file.Get(), label, mode);
  if (!locked) {
    // Braced lists are evaluated left to right, so Unlock runs before Close.
    return std::unexpected(base::Join({locked.error(), lock->Unlock(), file.Close()}));
  }
  return lockedFile{std::move(file), std::move(*lock)};
}

}  // namespace

base::Result<std::unique_ptr<FileLock>> acquireFileLock(const base::Context& ctx,
                                                        const Directory* dir,
                                                        std::string_view name,
                                                        std::string_view label, mode_t mode,
                                                        bool create, bool shared,
                                                        base::Clock& clock) {
  auto locked = lockFile(ctx, dir, name, label, mode, create, shared, clock, /*prove=*/true);
  if (!locked) return std::unexpected(locked.error());
  // The constructor is private and open to this friend, so make_unique cannot be used. FileLock
  // copies name and label but keeps only the pointer to dir.
  return std::unique_ptr<FileLock>(
      new FileLock(dir, name, label, mode, std::move(locked->file), std::move(locked->lock)));
}

base::Result<std::unique_ptr<FileLock>> acquireFileLock(WithinProvenSpan, const base::Context& ctx,
                                                        const Directory* dir,
                                                        std::string_view name,
                                                        std::string_view label, mode_t mode,
                                                        bool create, bool shared,
                                                        base::Clock& clock) {
  auto locked = lockFile(ctx, dir, name, label, mode, create, shared, clock, /*prove=*/false);
  if (!locked) return std::unexpected(locked.error());
  return std::unique_ptr<FileLock>(
      new FileLock(dir, name, label, mode, std::move(locked->file), std::move(locked->lock)));
}

// Without an earlier Close this runs the proving form, which uses the Directory; after either form
// of Close it only reads the stored result.
FileLock::~FileLock() { (void)Close(); }

// Does not take mu_: close calls this while holding it, and a std::mutex cannot be locked again by
// the same thread.
Error FileLock::validate(bool prove) const {
  if (namespace_ == nullptr || !file_.Valid()) return base::NewError("pinned file lock is closed");
  auto valid = prove ? ValidateRegularFile(namespace_, name_, file_.Get(), label_, mode_)
                     : ValidateRegularFile(kWithinProvenSpan, namespace_, name_, file_.Get(),
                                           label_, mode_);
  return valid ? Error() : valid.error();
}

Error FileLock::ValidateCurrent() const { return validate(/*prove=*/true); }

Error FileLock::ValidateCurrent(WithinProvenSpan) const { return validate(/*prove=*/false); }

Error FileLock::Close() { return close(/*prove=*/true); }

Error FileLock::Close(WithinProvenSpan) { return close(/*prove=*/false); }

// The first call decides whether checks are made; a later call of either form returns its stored
// result. A failed validation does not stop the release.
Error FileLock::close(bool prove) {
  std::lock_guard lock(mu_);
  if (closed_) return close_err_;
  // Set before the work, so a failed unlock or close is reported again but not retried.
  closed_ = true;
  Error valid_err, release_err, dir_err;
  if (file_.Valid()) {
    // The comparison needs the open descriptor, so it comes before the release.
    if (prove) valid_err = validate(prove);
    // Unlock explicitly before the descriptor goes, then close it.
    release_err = base::Join({lock_.Unlock(), file_.Close()});
  }
  // Proves the directory once more after the release, even if there was no valid file to release.
  if (prove && namespace_ != nullptr) dir_err = namespace_->ValidateCurrent();
  close_err_ = base::Join({valid_err, release_err, dir_err});
  return close_err_;
}

}  // namespace connector::pinnedfs
