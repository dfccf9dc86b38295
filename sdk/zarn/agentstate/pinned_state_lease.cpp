/*
 * Counts the users of one open state directory and holds back its closing until the last has let
 * go. A lease from retain() gives its reference back through releaseOne(), while close() bars new
 * leases, waits for the count to reach zero and then closes the descriptor. The count, the closing
 * flags and the directory pointer share one mutex, and one condition variable serves both kinds of
 * waiter. The path function at the end opens the directory and builds such a holder from it.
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

// ---- holder and leases ----

pinnedStateDirLease& pinnedStateDirLease::operator=(pinnedStateDirLease&& o) noexcept {
  if (this != &o) {
    (void)release();
    dir_ = std::move(o.dir_);
  }
  return *this;
}

base::Error pinnedStateDirLease::release() {
  if (!dir_) return {};
  // Emptying dir_ first makes a second release a no-op, and the local pointer keeps the directory
  // alive through releaseOne() even if this lease was its last owner.
  std::shared_ptr<pinnedStateDir> dir = std::move(dir_);
  dir_.reset();
  return dir->releaseOne();
}

base::Error pinnedStateDir::releaseOne() {
  std::lock_guard<std::mutex> guard(mu_);
  --refs_;
  base::Error err;
  if (refs_ < 0) {
    refs_ = 0;
    err = base::Errorf("%w: local state reference underflow", ErrAgentStateNamespaceLost);
  }
  if (refs_ == 0) cond_.notify_all();
  return err;
}

base::Result<pinnedStateDirLease> pinnedStateDir::retain() {
  std::lock_guard<std::mutex> guard(mu_);
  if (closed_ || closing_ || !impl_) {
    return std::unexpected(
        base::Errorf("%w: local state store is closed", ErrAgentStateNamespaceLost));
  }
  ++refs_;
  return pinnedStateDirLease(shared_from_this());
}

base::Error pinnedStateDir::withLease(const std::function<base::Error(pinnedStateDirImpl&)>& f) {
  auto lease = retain();
  if (!lease) return lease.error();
  pinnedStateDirImpl* dir;
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Reads impl_ directly because impl() returns null once a close has begun; the lease keeps the
    // object in place until f returns. f must not call close(), which would wait for this very
    // lease.
    dir = impl_.get();
  }
  base::Error err = f(*dir);
  (void)lease->release();
  return err;
}

pinnedStateDirImpl* pinnedStateDir::impl() {
  std::lock_guard<std::mutex> guard(mu_);
  return closing_ || closed_ ? nullptr : impl_.get();
}

base::Error pinnedStateDir::close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return closeErr_;
  if (closing_) {
    cond_.wait(lock, [&] { return closed_; });
    return closeErr_;
  }
  closing_ = true;
  // Drops the reference the open directory counts for itself: with two leases out the count goes
  // from 3 to 2, and the wait lasts until both are released.
  --refs_;
  cond_.wait(lock, [&] { return refs_ <= 0; });
  std::unique_ptr<pinnedStateDirImpl> impl = std::move(impl_);
  // The descriptor is closed without holding the mutex. closing_ stays set meanwhile, so retain()
  // still refuses and a second close() waits for this result.
  lock.unlock();
  base::Error err;
  if (impl) {
    if (base::Error closeErr = impl->hooks.close(impl->releaseFD())) {
      err = base::Errorf("%w: close pinned state directory: %w", ErrAgentStateNamespaceLost,
                         closeErr);
    }
  }
  lock.lock();
  closeErr_ = err;
  closed_ = true;
  closing_ = false;
  cond_.notify_all();
  return err;
}

base::Result<pinnedStatePath> openPinnedStatePathWithMode(std::string_view path,
                                                          std::string_view label, int mode,
                                                          statePathPlatform platform) {
  if (base::TrimSpace(path).empty()) {
    return std::unexpected(
        base::Errorf("%w: %s path must not be empty", ErrInvalidBootstrapConfig, label));
  }
  auto abs = absoluteCleanPath(path);
  if (!abs) {
    return std::unexpected(
        base::Errorf("%w: resolve %s path: %w", ErrInvalidBootstrapConfig, label, abs.error()));
  }
  std::string cleaned = applyStatePathAlias(*abs, platform);
  size_t slash = cleaned.rfind('/');
  std::string name = cleaned.substr(slash + 1);
  // "/home/u/state.json" gives the directory "/home/u"; for "/state.json" the slash is at 0 and
  // the directory has to be "/" rather than an empty string.
  std::string dirPath = slash == 0 ? "/" : cleaned.substr(0, slash);
  // A path that ends in "/" or "/." cleans to its directory: it names no file.
  bool namesFile = !name.empty() && name != "." && !base::HasSuffix(base::TrimSpace(path), "/") &&
                   !base::HasSuffix(path, "/.");
  if (!namesFile) {
    return std::unexpected(
        base::Errorf("%w: %s path must name a file", ErrInvalidBootstrapConfig, label));
  }
  // A link among the state directory's existing ancestors (a home reached through one) is
  // resolved once, here; the walk itself refuses every link, the directory's own name included.
  dirPath = base::fs::ResolveAncestorLinks(dirPath);
  auto impl = openPinnedStateDir(dirPath, label, mode);
  if (!impl) return std::unexpected(impl.error());
  auto captured = (*impl)->captureEntry(name, label);
  if (!captured) {
    base::Error err = captured.error();
    // No holder exists yet to close the descriptor, so it is closed here; a failure to do so is
    // joined to the capture error and does not replace it.
    if (base::Error closeErr = (*impl)->hooks.close((*impl)->releaseFD())) {
      err = base::Join({err, base::Errorf("%w: close rejected %s directory: %w",
                                          ErrAgentStateNamespaceLost, label, closeErr)});
    }
    return std::unexpected(err);
  }
  return pinnedStatePath{std::make_shared<pinnedStateDir>(std::move(*impl)), name};
}

}  // namespace sdk::zarn
