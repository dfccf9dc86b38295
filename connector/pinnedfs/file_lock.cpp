#include <fcntl.h>

#include <cerrno>

#include "base/context.h"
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
  auto opened = fs::Fstat(file.Get());
  Error close_err = file.Close();
  if (!opened) {
    return base::Join(
        {Errorf("capture incompletely initialized %s identity: %w", label, opened.error()),
         close_err});
  }
  auto entry = dir.Lstat(name);
  if (!entry) {
    return base::Join(
        {close_err,
         Errorf("inspect incompletely initialized %s before cleanup: %w", label, entry.error())});
  }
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

}  // namespace

base::Result<std::unique_ptr<FileLock>> acquireFileLock(const base::Context& ctx,
                                                        const Directory* dir,
                                                        std::string_view name,
                                                        std::string_view label, mode_t mode,
                                                        bool create, bool shared,
                                                        base::Clock& clock) {
  if (dir == nullptr) return std::unexpected(base::NewError("pinned file-lock namespace is nil"));
  const int open_flags = (shared ? O_RDONLY : O_RDWR) | O_NONBLOCK;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool created = false;
    auto file = dir->OpenFile(name, open_flags, 0);
    if (!file && create && base::ErrnoOf(file.error()) == ENOENT) {
      file = dir->OpenFile(name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, mode);
      if (!file && base::ErrnoOf(file.error()) == EEXIST) continue;
      created = static_cast<bool>(file);
    }
    if (!file) return std::unexpected(file.error());

    if (created) {
      if (Error err = fs::Fchmod(file->Get(), mode & 0777)) {
        return std::unexpected(
            base::Join({Errorf("set %s permissions: %w", label, err),
                        CleanupIncompleteFileLock(*dir, name, label, std::move(*file))}));
      }
    }
    // The open (and a new file's mode) came right after OpenFile's proof.
    if (auto valid = ValidateRegularFile(kJustProven, dir, name, file->Get(), label, mode);
        !valid) {
      return std::unexpected(base::Join({valid.error(), file->Close()}));
    }
    if (Error err = ctx.Err()) return std::unexpected(base::Join({err, file->Close()}));
    auto lock = fs::LockFile(ctx, file->Get(),
                             shared ? fs::LockMode::kShared : fs::LockMode::kExclusive, clock);
    if (!lock) return std::unexpected(base::Join({lock.error(), file->Close()}));
    if (auto valid = ValidateRegularFile(dir, name, file->Get(), label, mode); !valid) {
      return std::unexpected(base::Join({valid.error(), lock->Unlock(), file->Close()}));
    }

    std::unique_ptr<FileLock> held(new FileLock());
    held->namespace_ = dir;
    held->name_ = std::string(name);
    held->label_ = std::string(label);
    held->mode_ = mode;
    held->file_ = std::move(*file);
    held->lock_ = std::move(*lock);
    return held;
  }
  return std::unexpected(Errorf("%s changed during %d open attempts", label, kOpenAttempts));
}

FileLock::~FileLock() { (void)Close(); }

Error FileLock::ValidateCurrent() const {
  if (namespace_ == nullptr || !file_.Valid()) return base::NewError("pinned file lock is closed");
  auto valid = ValidateRegularFile(namespace_, name_, file_.Get(), label_, mode_);
  return valid ? Error() : valid.error();
}

Error FileLock::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return close_err_;
  closed_ = true;
  Error valid_err, release_err, dir_err;
  if (file_.Valid()) {
    valid_err = ValidateCurrent();
    // Unlock explicitly before the descriptor goes, then close it.
    release_err = base::Join({lock_.Unlock(), file_.Close()});
  }
  if (namespace_ != nullptr) dir_err = namespace_->ValidateCurrent();
  close_err_ = base::Join({valid_err, release_err, dir_err});
  return close_err_;
}

}  // namespace connector::pinnedfs
