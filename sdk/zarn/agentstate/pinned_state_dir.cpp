/*
 * Reads and atomically replaces files in a directory held open by descriptor, checking repeatedly
 * that its path and entries still name the same objects. openPinnedStateDir records the
 * directory's identity, and validateContinuity compares it with a fresh walk of the path around
 * each read and commit. While a setup lock is active, the identities of entries seen so far are
 * kept in activeEntries_ under mu_, and a change not made through writeFileAtomic is an error.
 * Writes need the token of that lock, while reads work without it and start again after an
 * ordinary replacement.
 */
#include "sdk/zarn/agentstate/pinned_state_dir.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs_pinned.h"
#include "base/fs_state.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "sdk/zarn/agentstate/pinned_state_walk.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

constexpr int kTempAttempts = 32;
constexpr size_t kTempRandomBytes = 16;
// Reads started again after a concurrent replacement of the entry.
constexpr int kReadAttempts = 16;

// A descriptor as a byte stream.
class fdReader : public base::net::Reader {
 public:
  // Borrows the descriptor, which must stay open as long as the reader is used.
  explicit fdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = base::fs::Read(fd_, buf);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes means end of file only if the buffer had room; an empty buffer gets a
    // plain 0.
    if (*n == 0 && !buf.empty()) return std::unexpected(base::Error(base::ErrEOF));
    return *n;
  }

 private:
  int fd_;
};

}  // namespace

pinnedStateDirHooks defaultPinnedStateDirHooks() {
  pinnedStateDirHooks h;
  h.syncFD = [](int fd) { return base::fs::Fsync(fd); };
  // The temporary Fd takes over the raw number and closes it, so the caller must not use or close
  // that descriptor again.
  h.close = [](int fd) { return base::fs::Fd(fd).Close(); };
  h.rename = [](int oldDir, std::string_view oldName, int newDir, std::string_view newName) {
    return base::fs::RenameAt(oldDir, oldName, newDir, newName);
  };
  h.unlink = [](int dir, std::string_view name) { return base::fs::UnlinkAt(dir, name); };
  return h;
}

// ---- the open directory ----

pinnedStateDirImpl::pinnedStateDirImpl(base::fs::Fd fd, std::string path, struct stat st)
    : hooks(defaultPinnedStateDirHooks()), fd_(std::move(fd)), path_(std::move(path)), stat_(st) {}

std::string pinnedStateDirImpl::entryPath(std::string_view name) const {
  return base::fs::JoinPath(path_, name);
}

// Proves that an open descriptor and a directory name still refer to the same file. Checking the
// name alone would not do, because it can be pointed at another file between the check and the
// use.
base::Error pinnedStateDirImpl::validateOpenEntry(int fd, std::string_view name,
                                                  std::string_view label) {
  std::string path = entryPath(name);
  auto same = base::fs::CompareOpenEntry(
      fd_.Get(), name, fd,
      [&](const struct stat& st, bool) { return validatePinnedRegularStat(st, label, path); },
      [&](base::fs::EntryStep step, base::Error cause) -> base::Error {
        switch (step) {
          case base::fs::EntryStep::kStatOpened:
            return base::Errorf("%w: stat opened %s: %w", ErrAgentStateNamespaceLost, label, cause);
          case base::fs::EntryStep::kStatEntry:
            return base::Errorf("%w: stat %s directory entry: %w", ErrAgentStateNamespaceLost,
                                label, cause);
          case base::fs::EntryStep::kMismatch:
            break;
        }
        return base::Errorf("%w: opened %s no longer matches its directory entry",
                            ErrAgentStateNamespaceLost, label);
      });
  return same ? base::Error() : same.error();
}

// A missing entry is not an error but gives the default identity. Absence can thus be recorded and
// compared like any other state, and a file that appears later shows up as a change.
base::Result<pinnedFileIdentity> pinnedStateDirImpl::captureEntry(std::string_view name,
                                                                  std::string_view label) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, since the file type is
  // checked only afterwards.
  auto fd = base::fs::OpenAt(fd_.Get(), name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    int e = base::ErrnoOf(fd.error());
    if (e == ENOENT) return pinnedFileIdentity{};
    if (e == ELOOP) return std::unexpected(symlinkEntry(label));
    return std::unexpected(
        base::Errorf("%w: open existing %s: %w", ErrAgentStateNamespaceLost, label, fd.error()));
  }
  if (base::Error err = validateOpenEntry(fd->Get(), name, label)) return std::unexpected(err);
  auto id = identityForFD(fd->Get());
  if (!id) {
    return std::unexpected(
        base::Errorf("%w: stat opened %s: %w", ErrAgentStateNamespaceLost, label, id.error()));
  }
  return *id;
}

base::Error pinnedStateDirImpl::removeLeftovers(std::string_view tempPrefix) {
  auto removed = base::fs::RemoveLeftoversAt(fd_.Get(), [&](std::string_view name) {
    // Hex doubles the length, so 16 random bytes become the 32 characters that writeFileAtomic
    // puts after the prefix.
    return base::fs::MatchesTempName(name, tempPrefix, 2 * kTempRandomBytes);
  });
  if (!removed) {
    return base::Errorf("zarn: remove leftover temporary state files: %w", removed.error());
  }
  return {};
}

// Works in two links: the held descriptor must match the stat recorded at opening, and a fresh
// walk of the path must reach that same directory. With an active lock, the lock file and every
// tracked entry are checked too. The caller must not hold mu_.
base::Error pinnedStateDirImpl::validateContinuity() {
  auto held = base::fs::Fstat(fd_.Get());
  if (!held) {
    return base::Errorf("%w: stat retained directory: %w", ErrAgentStateNamespaceLost,
                        held.error());
  }
  if (base::Error err = validatePinnedDirStat(*held, path_)) return err;
  if (!base::fs::SameFile(*held, stat_)) {
    return base::Errorf("%w: retained directory identity changed", ErrAgentStateNamespaceLost);
  }
  auto again = walkWithReanchor(path_, {"state directory", "state directory ancestor"},
                                "state directory", pinnedOpenExisting, false);
  if (!again) {
    return base::Errorf("%w: reopen state directory: %w", ErrAgentStateNamespaceLost,
                        again.error());
  }
  if (!base::fs::SameFile(again->st, *held)) {
    return base::Errorf("%w: state directory namespace was replaced", ErrAgentStateNamespaceLost);
  }
  if (base::Error err = validatePinnedDirStat(again->st, path_)) return err;
  again->fd = base::fs::Fd();

  int lockFD;
  std::string lockName;
  std::map<std::string, pinnedFileIdentity, std::less<>> entries;
  {
    // The lock state is copied so that the checks below run without the mutex and do no file
    // system work under it.
    std::lock_guard<std::mutex> guard(mu_);
    lockFD = activeLockFD_;
    lockName = activeLockName_;
    if (activeEntries_) entries = *activeEntries_;
  }
  if (lockFD >= 0) {
    if (base::Error err = validateOpenEntry(lockFD, lockName, "active agent setup lock")) {
      return err;
    }
    for (const auto& [name, want] : entries) {
      auto got = captureEntry(name, "active agent state");
      if (!got) return got.error();
      // An entry recorded as absent must still be absent: if another process has created it since,
      // captureEntry returns a real identity and the comparison fails.
      if (*got != want) {
        return base::Errorf("%w: state entry changed while the setup lock was held",
                            ErrAgentStateNamespaceLost);
      }
    }
  }
  return {};
}

// The first sighting of a name under the lock fixes its identity, and later sightings must match
// it. Without an active lock nothing is recorded and the call succeeds.
base::Error pinnedStateDirImpl::trackActiveEntry(std::string_view name,
                                                 const pinnedFileIdentity& id) {
  std::lock_guard<std::mutex> guard(mu_);
  if (activeLockFD_ < 0) return {};
  if (!activeEntries_) activeEntries_.emplace();
  auto it = activeEntries_->find(name);
  if (it != activeEntries_->end()) {
    if (it->second != id) {
      return base::Errorf("%w: state entry changed while the setup lock was held",
                          ErrAgentStateNamespaceLost);
    }
    return {};
  }
  activeEntries_->emplace(std::string(name), id);
  return {};
}

// Overwrites the recorded identity instead of comparing it. This is for the holder's own commit,
// which would otherwise look like a foreign change at the next continuity check.
void pinnedStateDirImpl::updateActiveEntry(std::string_view name, const pinnedFileIdentity& id) {
  std::lock_guard<std::mutex> guard(mu_);
  if (activeLockFD_ < 0) return;
  if (!activeEntries_) activeEntries_.emplace();
  activeEntries_->insert_or_assign(std::string(name), id);
}

// Compares addresses, so only the very token object published by the current acquisition passes.
bool pinnedStateDirImpl::ownsSetupLock(const pinnedSetupLockToken* token) {
  if (token == nullptr) return false;
  std::lock_guard<std::mutex> guard(mu_);
  return activeLockFD_ >= 0 && activeLockToken_.get() == token;
}

// Tells an ordinary replacement by another writer from a real loss after validateOpenEntry has
// failed. When in doubt, such as a failed stat or a file that is not regular, it answers false and
// the caller reports the original error.
bool pinnedStateDirImpl::replacedByRename(int fd, std::string_view name) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Under the setup lock nobody else may replace the entry: a change is a real loss.
    if (activeLockFD_ >= 0) return false;
  }
  auto opened = base::fs::Fstat(fd);
  if (!opened || !S_ISREG(opened->st_mode)) return false;
  // With no links left, the opened file has been unlinked or renamed over.
  if (opened->st_nlink == 0) return true;
  auto entry = base::fs::StatAt(fd_.Get(), name, base::fs::Follow::kNo);
  // The old file may survive under another hard link, so a different regular file at the name also
  // counts as a replacement. If links remain but the name is gone, the answer is false.
  return entry && S_ISREG(entry->st_mode) && !base::fs::SameFile(*opened, *entry);
}

base::Result<std::string> pinnedStateDirImpl::readFile(std::string_view name,
                                                       std::string_view label, size_t cap,
                                                       const base::Error& notFound) {
  if (base::Error err = validateContinuity()) return std::unexpected(err);
  // A writer in another process may rename a new file over the entry between our open and our
  // checks: without the setup lock that is an ordinary replacement, and the read starts again
  // on the new file.
  for (int attempt = 1;; ++attempt) {
    auto fd = base::fs::OpenAt(fd_.Get(), name, O_RDONLY | O_NONBLOCK);
    if (!fd) {
      int e = base::ErrnoOf(fd.error());
      if (e == ENOENT) {
        // Absence is recorded as well, so that a file created by someone else during the lock is
        // noticed later.
        if (base::Error err = trackActiveEntry(name, pinnedFileIdentity{})) {
          return std::unexpected(err);
        }
        return std::unexpected(notFound);
      }
      if (e == ELOOP) return std::unexpected(symlinkEntry(label));
      return std::unexpected(base::Errorf("zarn: open %s: %w", label, fd.error()));
    }
    // Attempts 1 to 15 may start again; the sixteenth returns its error, which bounds the loop
    // under constant replacement.
    bool retry = attempt < kReadAttempts;
    if (base::Error err = validateOpenEntry(fd->Get(), name, label)) {
      if (retry && replacedByRename(fd->Get(), name)) continue;
      return std::unexpected(err);
    }
    auto id = identityForFD(fd->Get());
    if (!id) {
      return std::unexpected(base::Errorf("%w: capture opened %s identity: %w",
                                          ErrAgentStateNamespaceLost, label, id.error()));
    }
    // Recorded before the content is read. Under an active lock replacedByRename refuses any
    // retry, so a second pass never meets an identity stored by the first.
    if (base::Error err = trackActiveEntry(name, *id)) return std::unexpected(err);
    fdReader reader(fd->Get());
    auto data = readCappedBody(reader, static_cast<int64_t>(cap), label);
    if (!data) {
      // A file over the cap is reported as corrupt state, while other read failures keep their
      // plain error.
      if (base::As<inputExceedsCapError>(data.error()) != nullptr) {
        return std::unexpected(base::Errorf("%w: %w", ErrAgentStateCorrupt, data.error()));
      }
      return std::unexpected(base::Errorf("zarn: %w", data.error()));
    }
    // The entry may have been replaced during the read, which would make the data stale, so the
    // same check runs again before anything is returned.
    base::Error err = validateOpenEntry(fd->Get(), name, label);
    if (err && retry && replacedByRename(fd->Get(), name)) {
      // Freeing the string would leave its bytes in memory, so they are overwritten before the
      // data is dropped.
      base::WipeString(*data);
      continue;
    }
    if (!err) err = validateContinuity();
    if (err) {
      base::WipeString(*data);
      data->clear();
      return std::unexpected(err);
    }
    return data;
  }
}

// Writes a temporary file in the same directory and renames it over the target, so a reader
// opening the name gets the old file or the new one. The caller must hold the active setup lock,
// and the entry must not change between the first capture and the commit.
base::Error pinnedStateDirImpl::writeFileAtomic(const base::Context& ctx,
                                                const pinnedSetupLockToken* token,
                                                std::string_view name, std::string_view label,
                                                std::string_view tempPrefix,
                                                std::string_view data) {
  if (!ownsSetupLock(token)) {
    return base::Errorf("%w: %s write requires the active setup lock", ErrAgentStateSetupLock,
                        label);
  }
  if (base::Error err = validateContinuity()) return err;
  auto prior = captureEntry(name, label);
  if (!prior) return prior.error();
  // If the entry was read earlier under this lock, its identity then must equal the one captured
  // now. A write based on content that has since been replaced therefore stops here.
  if (base::Error err = trackActiveEntry(name, *prior)) return err;

  const std::string tempLabel = "temp " + std::string(label);
  base::fs::ReplaceOptions replace;
  replace.temp_name = [&]() -> base::Result<std::string> {
    auto random = base::RandomBytes(kTempRandomBytes);
    if (!random) return std::unexpected(random.error());
    return std::string(tempPrefix) + base::EncodeHex(*random);
  };
  replace.name_attempts = kTempAttempts;
  replace.open_flags = O_RDWR;
  replace.mode = 0600;
  // The written descriptor stays open to prove, after the rename, that the name is that file.
  replace.close_before_rename = false;
  replace.sync_after_cleanup = base::fs::ReplaceOptions::CleanupSync::kUnlessGone;
  replace.check_temp = [&](int file, std::string_view tempName) {
    return validateOpenEntry(file, tempName, tempLabel);
  };
  // These are the last checks before the rename. Cancellation is honoured here and no longer in
  // after_rename, so a write that has taken effect is not reported as cancelled.
  replace.before_rename = [&](int file, std::string_view tempName) -> base::Error {
    if (base::Error err = ctx.Err()) return err;
    if (base::Error err = validateContinuity()) return err;
    if (base::Error err = validateOpenEntry(file, tempName, tempLabel)) return err;
    auto again = captureEntry(name, label);
    if (!again) return again.error();
    // Absence counts too: if there was no file at the start and one exists now, the write is
    // refused instead of overwriting it.
    if (*again != *prior) {
      return base::Errorf("%w: %s entry changed before commit", ErrAgentStateNamespaceLost, label);
    }
    return trackActiveEntry(name, *again);
  };
  replace.after_rename = [&](int file) -> base::Error {
    // The descriptor that was written must now be the file at the final name, which shows that the
    // rename moved this file and not another.
    if (base::Error err = validateOpenEntry(file, name, label)) return err;
    auto committed = identityForFD(file);
    if (!committed) {
      return base::Errorf("%w: capture committed %s identity: %w", ErrAgentStateNamespaceLost,
                          label, committed.error());
    }
    // Must come before validateContinuity, which would otherwise compare the new file with the
    // identity of the replaced one and report a loss.
    updateActiveEntry(name, *committed);
    return validateContinuity();
  };
  replace.rename = [&](int dir, std::string_view from, std::string_view to) {
    // The hook accepts two directories, but both are the same here, since the temporary file lies
    // beside its target.
    return hooks.rename(dir, from, dir, to);
  };
  replace.sync_directory = [&](int dir) { return hooks.syncFD(dir); };
  replace.unlink = [&](int dir, std::string_view n) { return hooks.unlink(dir, n); };
  replace.describe = [&](base::fs::ReplaceStep step, base::Error cause) -> base::Error {
    using Step = base::fs::ReplaceStep;
    switch (step) {
      case Step::kName:
        return base::Errorf("zarn: generate temp %s name: %w", label, cause);
      case Step::kCreate:
        // EEXIST means that the generated names were already taken, so the message gives the
        // number of attempts instead of the cause.
        if (base::ErrnoOf(cause) == EEXIST) {
          return base::Errorf("zarn: create temp %s after %d attempts", label, kTempAttempts);
        }
        return base::Errorf("zarn: create temp %s: %w", label, cause);
      case Step::kChmod:
        return base::Errorf("zarn: chmod temp %s: %w", label, cause);
      case Step::kWrite:
        return base::Errorf("zarn: write temp %s: %w", label, cause);
      case Step::kSync:
        return base::Errorf("zarn: sync temp %s: %w", label, cause);
      case Step::kRename:
        return base::Errorf("zarn: replace %s: %w", label, cause);
      case Step::kSyncDir:
        return base::Errorf("zarn: sync %s directory: %w", label, cause);
      case Step::kRemoveTemp:
        return base::Errorf("zarn: remove temp %s: %w", label, cause);
      case Step::kSyncCleanup:
        return base::Errorf("zarn: sync temp %s cleanup: %w", label, cause);
      case Step::kCloseTemp:
        return base::Errorf("zarn: close temp %s: %w", label, cause);
      default:
        return cause;
    }
  };
  return base::fs::ReplaceFileAt(fd_.Get(), name, data, replace);
}

// Opens the directory and keeps the descriptor, path and stat of the walk as the reference for all
// later continuity checks.
base::Result<std::unique_ptr<pinnedStateDirImpl>> openPinnedStateDir(std::string_view path,
                                                                     std::string_view label,
                                                                     int mode) {
  // The path is walked again by every validateContinuity call, and a relative one would change its
  // meaning with the working directory.
  if (path.empty() || path.front() != '/') {
    return std::unexpected(base::Errorf("%w: %s directory must resolve to an absolute path",
                                        ErrInvalidBootstrapConfig, label));
  }
  if (mode != pinnedOpenCreate && mode != pinnedOpenExisting) {
    return std::unexpected(
        base::Errorf("%w: invalid %s directory open mode", ErrInvalidBootstrapConfig, label));
  }
  std::string l(label);
  auto walked = walkWithReanchor(path, {l, l + " directory component"}, l, mode, true);
  if (!walked) return std::unexpected(walked.error());
  return std::make_unique<pinnedStateDirImpl>(std::move(walked->fd), std::string(path), walked->st);
}

}  // namespace sdk::zarn
