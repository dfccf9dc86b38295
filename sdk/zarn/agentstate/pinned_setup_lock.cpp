/*
 * Takes an exclusive file lock inside a pinned state directory and publishes it in the directory
 * object, where writers later prove that they hold it. Both entry points end in
 * acquirePinnedSetupLock, which opens and checks the file, waits for the flock, checks again and
 * then sets the active fields. Close validates, clears those fields, unlocks, closes the file and
 * finally releases the lease. The active fields are shared with the directory's own methods and
 * are guarded by its mutex.
 */
#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs_pinned.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "sdk/zarn/agentstate/pinned_state_dir.h"
#include "sdk/zarn/agentstate/pinned_state_walk.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

constexpr int kLockOpenAttempts = 16;

}  // namespace

// ---- the setup lock ----

pinnedSetupLock::pinnedSetupLock(base::fs::Fd file, base::fs::Lock flock, pinnedStateDirImpl* dir,
                                 std::string name, std::optional<pinnedStateDirLease> lease,
                                 std::shared_ptr<const pinnedSetupLockToken> token)
    : file_(std::move(file)),
      flock_(std::move(flock)),
      dir_(dir),
      name_(std::move(name)),
      lease_(std::move(lease)),
      token_(std::move(token)) {}

// Collects errors instead of stopping at the first, so a failed check still leaves the lock
// cleared, unlocked and closed. An invalid descriptor means there is nothing to do.
base::Error pinnedSetupLock::Close() {
  if (!file_.Valid()) return {};
  std::vector<base::Error> errs;
  // Both checks must come before the fields are cleared, because validateContinuity looks at the
  // lock and the tracked entries only while a lock is active. They also stay outside the guard
  // below, since validateContinuity takes the same non-recursive mutex.
  if (base::Error err = dir_->validateOpenEntry(file_.Get(), name_, "agent setup lock")) {
    errs.push_back(err);
  }
  if (base::Error err = dir_->validateContinuity()) errs.push_back(err);
  {
    std::lock_guard<std::mutex> guard(dir_->mu_);
    // The descriptor number alone proves little, as the system reuses numbers after a close. The
    // token is a separate object for each acquisition, so a later lock cannot be cleared by
    // mistake.
    if (dir_->activeLockFD_ == file_.Get() && dir_->activeLockName_ == name_ &&
        dir_->activeLockToken_ == token_) {
      dir_->activeLockFD_ = -1;
      dir_->activeLockName_.clear();
      dir_->activeLockToken_.reset();
      dir_->activeEntries_.reset();
    } else {
      errs.push_back(
          base::Errorf("%w: active setup lock ownership changed", ErrAgentStateNamespaceLost));
    }
  }
  // Closing the descriptor drops the flock; the Lock object must not unlock another file later.
  (void)flock_.Unlock();
  if (base::Error err = file_.Close()) errs.push_back(err);
  // Released only after the last use of dir_. A lock made by lockWithImpl has no lease here.
  if (lease_) {
    if (base::Error err = lease_->release()) errs.push_back(err);
    lease_.reset();
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return base::Join(errs);
}

base::Result<std::unique_ptr<pinnedSetupLock>> acquirePinnedSetupLock(
    const base::Context& ctx, pinnedStateDirImpl* impl, std::string_view name,
    std::optional<pinnedStateDirLease> lease) {
  if (base::Error err = impl->validateContinuity()) return std::unexpected(err);
  base::fs::LockOpenOptions open;
  open.attempts = kLockOpenAttempts;
  open.describe = [](base::fs::LockOpenStep step, base::Error cause) -> base::Error {
    switch (step) {
      case base::fs::LockOpenStep::kOpen:
        return base::Errorf("open setup lock file: %w", cause);
      case base::fs::LockOpenStep::kCreate:
        return base::Errorf("create setup lock file: %w", cause);
      case base::fs::LockOpenStep::kChanged:
        break;
    }
    return base::Errorf("setup lock file changed during %d open attempts", kLockOpenAttempts);
  };
  auto opened = base::fs::OpenLockFile(impl->fd(), name, open);
  if (!opened) return std::unexpected(opened.error());
  base::fs::Fd file = std::move(opened->file);
  const bool created = opened->created;
  // Every rejection after the open passes through here, so a close failure is joined to the
  // original error rather than hiding it.
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<pinnedSetupLock>> {
    if (base::Error closeErr = file.Close()) {
      err = base::Join({err, base::Errorf("close rejected agent setup lock: %w", closeErr)});
    }
    return std::unexpected(err);
  };
  // The umask can narrow the mode given at creation, so a new file gets exactly 0600. An existing
  // file's mode is not altered.
  if (created) {
    if (base::Error err = base::fs::Fchmod(file.Get(), 0600)) return fail(err);
  }
  if (base::Error err = impl->validateOpenEntry(file.Get(), name, "agent setup lock")) {
    return fail(err);
  }
  if (base::Error err = base::fs::Fsync(file.Get())) {
    return fail(base::Errorf("sync agent setup lock: %w", err));
  }
  if (base::Error err = impl->hooks.syncFD(impl->fd())) {
    return fail(base::Errorf("sync agent setup lock directory: %w", err));
  }
  if (base::Error err = ctx.Err()) return fail(err);
  auto held = base::fs::LockFile(ctx, file.Get(), base::fs::LockMode::kExclusive);
  if (!held) return fail(held.error());
  auto failHeld = [&](base::Error err) {
    (void)held->Unlock();
    return fail(err);
  };
  // The wait for the lock can be long, and the entry may have been replaced meanwhile. A flock on
  // a file that no longer has the name would not exclude a process that opens the new one, so the
  // check is repeated while holding it.
  if (base::Error err = impl->validateOpenEntry(file.Get(), name, "agent setup lock")) {
    return failHeld(err);
  }
  if (base::Error err = impl->validateContinuity()) return failHeld(err);
  auto token = std::make_shared<const pinnedSetupLockToken>(pinnedSetupLockToken{impl});
  {
    std::lock_guard<std::mutex> guard(impl->mu_);
    if (impl->activeLockFD_ >= 0) {
      // failHeld below takes no lock of the directory.
    } else {
      // The number is taken before file is moved into the returned object, which leaves file
      // without its descriptor.
      impl->activeLockFD_ = file.Get();
      impl->activeLockName_ = std::string(name);
      impl->activeLockToken_ = token;
      impl->activeEntries_.emplace();
      return std::make_unique<pinnedSetupLock>(std::move(file), std::move(*held), impl,
                                               std::string(name), std::move(lease), token);
    }
  }
  return failHeld(
      base::Errorf("%w: state store already owns an active setup lock", ErrAgentStateSetupLock));
}

// Takes a lease before reading impl_ and hands it to the lock.
base::Result<std::unique_ptr<pinnedSetupLock>> pinnedStateDir::lock(const base::Context& ctx,
                                                                    std::string_view name) {
  auto lease = retain();
  if (!lease) return std::unexpected(lease.error());
  pinnedStateDirImpl* dir;
  {
    std::lock_guard<std::mutex> guard(mu_);
    dir = impl_.get();
  }
  // A failed acquisition drops the lease with the optional.
  return acquirePinnedSetupLock(ctx, dir, name, std::move(*lease));
}

// Takes no lease: the lock keeps a raw pointer to impl, so the caller must keep impl alive until
// the lock is closed.
base::Result<std::unique_ptr<pinnedSetupLock>> pinnedStateDir::lockWithImpl(
    const base::Context& ctx, std::string_view name, pinnedStateDirImpl* impl) {
  if (impl == nullptr) {
    return std::unexpected(
        base::Errorf("%w: retained state directory is nil", ErrAgentStateNamespaceLost));
  }
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (impl_.get() != impl || closed_ || closing_) {
      return std::unexpected(
          base::Errorf("%w: retained state directory changed", ErrAgentStateNamespaceLost));
    }
  }
  return acquirePinnedSetupLock(ctx, impl, name, std::nullopt);
}

}  // namespace sdk::zarn
