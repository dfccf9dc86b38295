// The two wrappers around every agent-state load and save and every lifecycle step of the
// agent runtime: one proves that the pinned state directory stays the same around a step; the
// other also holds the store's setup lock for the step and marks the context so that the step
// cannot save through the store's public operation (which would take the same lock again).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/pinned_state_dir.h"

namespace sdk::zarn {

// Disposes of a result a wrapper will not return (may be empty).
template <class T>
using discardFunc = std::function<void(T&)>;

namespace detail {
// A wrapper's result and errors: an error after the body's result discards the result.
template <class T>
struct wrapperOutcome {
  const discardFunc<T>& discard;
  std::optional<T> result;
  std::vector<base::Error> errs;

  void drop() {
    if (result && discard) discard(*result);
    result.reset();
  }
  void take(base::Result<T> r) {
    if (r) {
      result.emplace(std::move(*r));
    } else {
      errs.push_back(r.error());
    }
  }
  // Joins err after the others, discarding the result.
  void fail(base::Error err) {
    if (!err) return;
    drop();
    errs.push_back(std::move(err));
  }
  base::Result<T> finish() {
    if (errs.empty()) return std::move(*result);
    drop();
    if (errs.size() == 1) return std::unexpected(errs.front());
    return std::unexpected(base::Join(errs));
  }
};
}  // namespace detail

// The store to use under a held setup lock and the lock's release. A store without the locking
// capability comes back unchanged with a release that does nothing.
struct lockedAgentStateStore {
  std::shared_ptr<AgentStateStore> store;
  releaseFunc release;
};
base::Result<lockedAgentStateStore> acquireAgentSetupLockStore(
    const base::Context& ctx, const std::shared_ptr<AgentStateStore>& store);

// A child of ctx that says this file store's setup lock is held (unchanged for other stores).
base::Context markSetupLockReentry(const base::Context& ctx, const AgentStateStore* store);
// Refuses a save through the public operation of the store whose setup lock ctx holds.
base::Error rejectSetupLockReentry(const base::Context& ctx, const AgentStateStore* store);

// Runs body on a retained view of store with continuity proofs before and after it. The body's
// error comes first; later failures are joined behind it and discard the result.
template <class T>
base::Result<T> withAgentStoreContinuity(
    std::shared_ptr<AgentStateStore> store, const discardFunc<T>& discard,
    const std::function<base::Result<T>(const std::shared_ptr<AgentStateStore>&)>& body) {
  auto retained = retainAgentStateContinuity(std::move(store));
  if (!retained) return std::unexpected(retained.error());
  detail::wrapperOutcome<T> out{discard, {}, {}};
  if (base::Error err = retained->check()) {
    out.fail(err);
  } else {
    out.take(body(retained->store));
  }
  out.fail(retained->check());
  if (base::Error err = retained->release()) {
    out.fail(base::Errorf("%w: release state capability: %w", ErrAgentStateNamespaceLost, err));
  }
  return out.finish();
}

// Like withAgentStoreContinuity, holding the store's setup lock for the whole body; the body
// gets the marked context and the view bound to the lock.
template <class T>
base::Result<T> withAgentSetupLock(
    const base::Context& ctx, std::shared_ptr<AgentStateStore> store,
    const discardFunc<T>& discard,
    const std::function<base::Result<T>(const base::Context&,
                                        const std::shared_ptr<AgentStateStore>&)>& body) {
  const AgentStateStore* callerStore = store.get();
  auto retained = retainAgentStateContinuity(std::move(store));
  if (!retained) return std::unexpected(retained.error());
  detail::wrapperOutcome<T> out{discard, {}, {}};
  if (base::Error err = retained->check()) {
    out.fail(err);
  } else if (auto locked = acquireAgentSetupLockStore(ctx, retained->store); !locked) {
    out.fail(locked.error());
  } else {
    out.take(body(markSetupLockReentry(ctx, callerStore), locked->store));
    out.fail(retained->check());
    if (base::Error err = locked->release()) {
      out.fail(base::Errorf("%w: release setup lock: %w", ErrAgentStateSetupLock, err));
    }
  }
  if (base::Error err = retained->release()) {
    out.fail(base::Errorf("%w: release lifecycle state capability: %w",
                          ErrAgentStateNamespaceLost, err));
  }
  return out.finish();
}

}  // namespace sdk::zarn
