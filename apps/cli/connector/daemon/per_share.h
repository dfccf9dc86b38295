// The per-share group mode: one inner share manager, and so one session group with its own
// admission and knock, for each desired local share. A share's group is started, updated,
// retired and restarted on its own; each inner manager reads its one share through a shareView
// instead of the registry.
//
//   auto m = NewShareManager(registry, factory, "per-share", false);
//   base::Spawn("share-manager", ...co_await (*m)->Run(ctx)...);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/connector/daemon/daemon.h"
#include "apps/cli/connector/daemon/interfaces.h"
#include "apps/cli/connector/daemon/manager.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"

namespace cli::local::daemon {

class PerShareManager;

// The registry as one inner manager sees it: its one share, whatever its desired state.
class shareView final : public Registry {
 public:
  shareView(std::weak_ptr<PerShareManager> parent, state::LocalShare share)
      : parent(std::move(parent)), share(std::move(share)) {}

  // Takes share when it differs from the copy in anything but UpdatedAt; whether it did.
  bool set(const state::LocalShare& share);
  std::string resourceID();
  std::string connectorID();

  // Writes through the parent's registry. A share written is taken; a share that no longer
  // exists turns the copy off. Either way the parent is triggered.
  base::Result<std::optional<state::LocalShare>> DisableAtCurrentEpoch(
      const base::Context& ctx, std::string_view resourceID, uint64_t servingEpoch) override;
  // One copy of the share; never fails.
  base::Result<std::vector<state::LocalShare>> List(const base::Context& ctx) override;

 private:
  const std::weak_ptr<PerShareManager> parent;
  std::mutex mu;
  state::LocalShare share;
};

// One running share group.
struct shareGroup {
  std::shared_ptr<Manager> manager;
  std::shared_ptr<shareView> view;
  // Cancels the inner manager's context.
  base::CancelFunc cancel;
  // Raised once the inner manager's Run has returned.
  base::Broadcast done;
  // What Run returned; read only after done.
  base::Error exitErr;
};

class PerShareManager final : public ShareManager,
                              public std::enable_shared_from_this<PerShareManager> {
 public:
  PerShareManager(std::shared_ptr<Registry> registry, std::shared_ptr<GroupFactory> factory,
                  base::Clock& clock);

  // Set before Run: wait for a first trigger (firstReconcileBound at most) before the first
  // reconcile.
  bool DeferFirstReconcile = false;

  std::map<std::string, ResourceDiagnostic> Diagnostics() override;
  // Runs until ctx ends, a reconcile fails or a group fails; every group is stopped on the way
  // out and their errors joined to the result.
  base::Task<base::Error> Run(base::Context ctx) override;
  std::map<std::string, std::string> Running() override;
  // Keeps a deep copy and hands each group whose connector's headers changed its own entry.
  void SetOverlay(Overlay overlay) override;
  void Trigger() override;
  // One pass; called only by Run.
  base::Task<base::Error> Reconcile(base::Context ctx);

  // Change only before Run.
  base::Duration firstReconcileBound = base::kSecond * 30;
  base::Duration groupStopTimeout = base::kSecond * 10;
  base::Duration retiringRecheck = base::kSecond;
  size_t softCap = 300;

 private:
  friend class shareView;

  std::shared_ptr<shareGroup> startGroupLocked(const state::LocalShare& share);
  static base::Task<void> runGroup(std::shared_ptr<PerShareManager> self,
                                   std::shared_ptr<shareGroup> group, base::Context ctx,
                                   std::string resourceID);
  // Cancels every group, then waits for them under one bound; groups still running join
  // retiring.
  base::Task<base::Error> stopGroups(
      std::vector<std::pair<std::string, std::shared_ptr<shareGroup>>> groups);
  base::Task<base::Error> stopAllGroups();
  void scheduleReconcile(base::Duration delay);
  // A snapshot of the running groups (retiring ones left out).
  std::vector<std::shared_ptr<shareGroup>> runningGroups();
  // The one-entry overlay of a connector (empty when it has no headers). Under mu_.
  Overlay overlayForLocked(const std::string& connectorID) const;

  const std::shared_ptr<Registry> registry;
  const std::shared_ptr<GroupFactory> factory;
  base::Clock& clock_;
  base::Signal trigger;
  // One slot of group failure (failedErr), raised by failedSignal.
  base::Signal failedSignal;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<shareGroup>> groups;
  Overlay overlay;
  std::map<std::string, std::shared_ptr<shareGroup>> retiring;
  base::Context lifetime;
  base::Error failedErr;
};

// The manager of a group mode: a Manager for "single", a PerShareManager for "per-share".
base::Result<std::shared_ptr<ShareManager>> NewShareManager(std::shared_ptr<Registry> registry,
                                                            std::shared_ptr<GroupFactory> factory,
                                                            std::string_view mode,
                                                            bool deferFirstReconcile,
                                                            base::Clock& clock);

// Whether err is the context-cancelled error along its single causes, or a joined error whose
// every member is.
bool onlyCancellation(const base::Error& err);

}  // namespace cli::local::daemon
