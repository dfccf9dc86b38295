/*
 * Ties agent state stores to a leased state directory for the length of one operation.
 * retainOperation() takes a lease and builds a store whose loads, saves and checks all go through
 * a shared pinnedStateOperation; once that is released, they fail instead of touching the
 * directory. A setup lock can be taken through the same store, and bindStore() then gives back a
 * copy that carries the lock's token into its saves. The free functions at the end look through
 * decorators to reach the store that does the work.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <typeinfo>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/fs_state.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "sdk/zarn/agentstate/pinned_state_dir.h"
#include "sdk/zarn/agentstate/pinned_state_walk.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

// ---- operations and retained stores ----

base::Result<pinnedStateDirImpl*> pinnedStateOperation::implementation() {
  // The mutex covers only the test. What keeps the returned pointer valid is the lease, so calls
  // that use it have to finish before release().
  std::lock_guard<std::mutex> guard(mu_);
  if (!active_) {
    return std::unexpected(
        base::Errorf("%w: local state operation has ended", ErrAgentStateNamespaceLost));
  }
  return impl_;
}

base::Error pinnedStateOperation::validate() {
  auto impl = implementation();
  if (!impl) return impl.error();
  return (*impl)->validateContinuity();
}

base::Error pinnedStateOperation::release() {
  std::optional<pinnedStateDirLease> lease;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (!active_) return {};
    active_ = false;
    // The lease is moved out under the lock and released after it, so the directory's mutex is not
    // taken while this one is held. Clearing active_ first makes a second release return success
    // without doing anything.
    lease = std::move(lease_);
    lease_.reset();
  }
  return lease ? lease->release() : base::Error();
}

base::Result<std::string> pinnedStateOperation::load(const base::Context& ctx,
                                                     std::string_view name, std::string_view label,
                                                     size_t cap, const base::Error& notFound) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) {
    return std::unexpected(err);
  }
  auto impl = implementation();
  if (!impl) return std::unexpected(impl.error());
  return (*impl)->readFile(name, label, cap, notFound);
}

base::Error pinnedStateOperation::save(const base::Context& ctx, const pinnedSetupLockToken* token,
                                       std::string_view name, std::string_view label,
                                       std::string_view tempPrefix, std::string_view data) {
  if (base::Error err = validateContext(ctx, ErrInvalidBootstrapConfig)) return err;
  auto impl = implementation();
  if (!impl) return impl.error();
  // The token is passed down as it came; it is null when the calling store was not bound to a
  // setup lock.
  return (*impl)->writeFileAtomic(ctx, token, name, label, tempPrefix, data);
}

std::string storeTypeName(const AgentStateStore* store) {
  // typeid on a dereferenced null pointer throws std::bad_typeid, so null is answered first.
  if (store == nullptr) return "<nil>";
  return "*" + base::DynamicTypeName(typeid(*store));
}

base::Result<AgentState> retainedLocalAgentStateStore::LoadAgentState(const base::Context& ctx) {
  auto* file = dynamic_cast<retainedFileStateStore*>(base_.get());
  // The cast gives null both for another kind of store and for a null base_, which the message
  // then shows as "<nil>". The base has to be the file store itself, as decorators are not
  // unwrapped here.
  if (file == nullptr || !op_) {
    return std::unexpected(base::Errorf("%w: unsupported retained local state store %s",
                                        ErrAgentStateNamespaceLost, storeTypeName(base_.get())));
  }
  return file->loadRetained(ctx, *op_);
}

base::Error retainedLocalAgentStateStore::SaveAgentState(const base::Context& ctx,
                                                         const AgentState& state) {
  auto* file = dynamic_cast<retainedFileStateStore*>(base_.get());
  if (file == nullptr || !op_) {
    return base::Errorf("%w: unsupported retained local state store %s", ErrAgentStateNamespaceLost,
                        storeTypeName(base_.get()));
  }
  return file->saveRetained(ctx, *op_, setup_.get(), state);
}

base::Error retainedLocalAgentStateStore::ValidateContinuity() {
  if (!op_) {
    return base::Errorf("%w: retained local state store is nil", ErrAgentStateNamespaceLost);
  }
  return op_->validate();
}

base::Result<continuityRetainingStore::retained> retainedLocalAgentStateStore::retainContinuity() {
  if (base::Error err = ValidateContinuity()) return std::unexpected(err);
  // The release does nothing because the operation already holds the lease, and whoever called
  // retainOperation() ends it. shared_from_this() requires that this store is owned by a
  // shared_ptr.
  return retained{shared_from_this(), [] { return base::Error(); }};
}

base::Result<std::unique_ptr<setupLock>> retainedLocalAgentStateStore::acquireSetupLock(
    const base::Context& ctx) {
  if (!op_) {
    return std::unexpected(
        base::Errorf("%w: retained local state store is nil", ErrAgentStateNamespaceLost));
  }
  auto impl = op_->implementation();
  if (!impl) return std::unexpected(impl.error());
  auto name = localStateStoreName(base_);
  if (!name) return std::unexpected(name.error());
  // The lock file sits beside the state file under a derived name: "state.json" is locked through
  // "state.json.lock".
  auto lock = op_->dir()->lockWithImpl(ctx, *name + ".lock", *impl);
  if (!lock) {
    return std::unexpected(
        base::Errorf("%w: acquire pinned setup lock: %w", ErrAgentStateSetupLock, lock.error()));
  }
  // Under the lock no save of this file is under way: a temporary file of its writer is what a
  // killed save left behind, often a whole copy of the record. Removing it is best effort; the
  // next lock tries again.
  if (auto* file = dynamic_cast<retainedFileStateStore*>(base_.get())) {
    (void)(*impl)->removeLeftovers(file->tempFilePrefix());
  }
  return std::make_unique<pinnedSetupLockHandle>(std::move(*lock));
}

std::shared_ptr<retainedLocalAgentStateStore> retainedLocalAgentStateStore::bound(
    std::shared_ptr<const pinnedSetupLockToken> token) const {
  // The copy shares base_ and op_, so releasing the operation ends both stores; the original keeps
  // its own token.
  return std::make_shared<retainedLocalAgentStateStore>(base_, op_, std::move(token));
}

base::Result<retainedOperation> retainOperation(const std::shared_ptr<pinnedStateDir>& dir,
                                                std::shared_ptr<AgentStateStore> store) {
  if (!dir) {
    return std::unexpected(
        base::Errorf("%w: local state directory is nil", ErrAgentStateNamespaceLost));
  }
  auto lease = dir->retain();
  if (!lease) return std::unexpected(lease.error());
  // A close can begin between retain() and this call. impl() then returns null although the lease
  // was granted, hence the second check.
  pinnedStateDirImpl* impl = dir->impl();
  if (impl == nullptr) {
    return std::unexpected(
        base::Errorf("%w: local state store is closed", ErrAgentStateNamespaceLost));
  }
  auto op = std::make_shared<pinnedStateOperation>(dir, impl, std::move(*lease));
  auto retained = std::make_shared<retainedLocalAgentStateStore>(std::move(store), op);
  // The closure shares ownership of op, so the operation outlives the store if need be. Calling it
  // gives back the lease that the directory's close() waits for.
  return retainedOperation{retained, [op] { return op->release(); }};
}

std::shared_ptr<AgentStateStore> pinnedSetupLockHandle::bindStore(
    std::shared_ptr<AgentStateStore> store) {
  if (auto* deco = dynamic_cast<agentStateStoreDecorator*>(store.get())) {
    // The recursion binds the innermost store, and each decorator is rebuilt around the result on
    // the way back.
    return deco->withDecoratedAgentStateStore(bindStore(deco->decoratedAgentStateStore()));
  }
  if (auto* retained = dynamic_cast<retainedLocalAgentStateStore*>(store.get())) {
    if (lock_ && lock_->token() != nullptr) {
      // The lock's token is shared with the directory's record of it.
      std::shared_ptr<const pinnedSetupLockToken> token(store, lock_->token());
      return retained->bound(std::move(token));
    }
  }
  return store;
}

// Finds the store beneath any decorators and asks it to hold its continuity. The result carries
// the store to use from now on, a function to let go and a function to check again.
base::Result<retainedContinuity> retainAgentStateContinuity(
    std::shared_ptr<AgentStateStore> store) {
  auto nothing = [] { return base::Error(); };
  if (auto* deco = dynamic_cast<agentStateStoreDecorator*>(store.get())) {
    auto inner = retainAgentStateContinuity(deco->decoratedAgentStateStore());
    if (!inner) return std::unexpected(inner.error());
    // Release and check come from the inner store unchanged; only the store is wrapped again, so
    // that the decorator's behaviour is kept.
    return retainedContinuity{deco->withDecoratedAgentStateStore(inner->store), inner->release,
                              inner->check};
  }
  if (auto* retaining = dynamic_cast<continuityRetainingStore*>(store.get())) {
    auto retained = retaining->retainContinuity();
    if (!retained) return std::unexpected(retained.error());
    std::shared_ptr<AgentStateStore> kept = retained->store;
    // The check looks at the store that the retention returned, which need not be the one passed
    // in, and capturing kept holds it alive.
    return retainedContinuity{kept, retained->release,
                              [kept] { return validateAgentStateStoreContinuity(kept); }};
  }
  // A store that cannot retain anything, or a null one, is passed through with functions that
  // report success, so callers need no special case.
  return retainedContinuity{std::move(store), nothing, nothing};
}

base::Error validateAgentStateStoreContinuity(const std::shared_ptr<AgentStateStore>& store) {
  if (auto* deco = dynamic_cast<agentStateStoreDecorator*>(store.get())) {
    return validateAgentStateStoreContinuity(deco->decoratedAgentStateStore());
  }
  if (auto* validating = dynamic_cast<continuityValidatingStore*>(store.get())) {
    return validating->ValidateContinuity();
  }
  // Success here also means that the store has no continuity to check, not only that a check has
  // passed.
  return {};
}

base::Result<std::string> localStateStoreName(const std::shared_ptr<AgentStateStore>& store) {
  if (auto* file = dynamic_cast<retainedFileStateStore*>(store.get())) {
    return file->stateFileName();
  }
  return std::unexpected(base::Errorf("%w: unsupported local state store %s",
                                      ErrAgentStateNamespaceLost, storeTypeName(store.get())));
}

}  // namespace sdk::zarn
