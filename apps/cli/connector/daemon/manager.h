// The share manager: the reconciler at the heart of the share daemon. It keeps the local shares
// that the registry marks "on" served through ONE session group (one runner carrying one route
// per share and knocking once, for a representative share), pushes route changes and epoch
// restarts to it, backs off per resource and per group, keeps a diagnostic per resource, and
// writes a share "off" once the platform declares its resource gone.
//
//   auto m = std::make_shared<Manager>(registry, factory);
//   base::Spawn("share-manager", ...co_await m->Run(ctx)...);
//   m->Trigger();                       // after the registry changed
//
// Reconciles run only inside Run, one at a time; Trigger, SetOverlay, Running and Diagnostics
// may be called from any thread. One lock guards the maps and runner fields; the runner and the
// registry are never called while it is held.
//
// A route failure that is, anywhere in its chain, ErrLocalShareResourceUnavailable (runtime.h)
// or the session group's ErrResourceUnavailable is a refusal of the platform.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/cli/connector/daemon/interfaces.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "connector/share/route.h"

namespace cli::connector::daemon {

// 1 s for attempt <= 1, doubled for each attempt above, at most 30 s.
base::Duration daemonRetryDelay(int64_t attempt);
// The same doubling, at most 300 s (platform refusals of a route).
base::Duration refusalRetryDelay(int64_t attempt);

// Waits for a trigger token (taking it), for bound to pass on clock, or for ctx to end (then its
// error): the deferred first reconcile of both managers.
base::Task<base::Error> awaitFirstTrigger(base::Context ctx, base::Signal trigger,
                                          base::Clock* clock, base::Duration bound);
// Raises trigger once delay has passed on clock; never after ctx has ended.
base::Task<void> triggerAfter(base::Context ctx, base::Signal trigger, base::Clock* clock,
                              base::Duration delay);

// A deep copy; a connector whose header map is empty gets no entry.
Overlay cloneOverlay(const Overlay& overlay);
// The route of a share: the connector ID as route ID, the resource ID as resource key, the
// overlay's headers for the connector.
::connector::share::LocalHTTPRoute shareRoute(const state::LocalShare& share,
                                              const Overlay& overlay);
// The shares whose desired state is exactly "on", by resource ID in byte order.
std::vector<state::LocalShare> desiredShares(std::vector<state::LocalShare> shares);

struct trackedShare {
  // As last recorded.
  state::LocalShare share;
  ::connector::share::LocalHTTPRoute route;
  // End of this resource's own back-off; zero when none.
  base::Time retryAt;
};

// A share whose serving epoch rose while its route stayed the same.
struct restartEntry {
  std::string routeID;
  // The registry's newer share.
  state::LocalShare share;
};

class Manager final : public ShareManager, public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::shared_ptr<Registry> registry, std::shared_ptr<GroupFactory> factory,
          base::Clock& clock = base::RealClock());

  // Set before Run: wait for a first trigger (firstReconcileBound at most) before the first
  // reconcile.
  bool DeferFirstReconcile = false;

  // Offers one token without waiting; any number of triggers between two reconciles yield one.
  void Trigger() override;
  // Stores a deep copy of the overlay and triggers.
  void SetOverlay(Overlay overlay) override;
  // Runs until ctx ends or a reconcile fails; the runner is stopped on every way out (under a
  // bound of its own) and its error joined to the result.
  base::Task<base::Error> Run(base::Context ctx) override;
  // One pass; called only by Run.
  base::Task<base::Error> Reconcile(base::Context ctx);
  // While the runner runs, resource ID -> CRID of every tracked share; else empty.
  std::map<std::string, std::string> Running() override;
  std::map<std::string, ResourceDiagnostic> Diagnostics() override;
  // Written from the maps themselves, under the lock.
  void WriteStatusMembers(base::json::Writer& w) override;

  // The runner's events.
  void onRouteServing(const std::string& routeID);
  void onRouteFailed(const std::string& routeID, const base::Error& err);
  void onGroupRetry(const base::Error& err, base::Duration delay);
  void onRotationLeadCapped(int routes, base::Duration needed, base::Duration lead);

  // Stores a deep copy of the overlay without triggering.
  void storeOverlay(const Overlay& overlay);

  // Bounds and delays; change them only before Run.
  base::Duration firstReconcileBound = base::kSecond * 30;
  base::Duration resourceGonePersistTimeout = base::kSecond * 5;
  base::Duration runnerStopTimeout = base::kSecond * 10;
  base::Duration routePushTimeout = base::kSecond * 10;
  std::function<base::Duration(int64_t)> retryDelay = daemonRetryDelay;
  std::function<base::Duration(int64_t)> refusalDelay = refusalRetryDelay;

 private:
  struct eligibleSet {
    std::vector<::connector::share::LocalHTTPRoute> routes;
    std::set<std::string> skipped;
    // Zero when no share waits.
    base::Time earliest;
  };
  // Resource ID -> the failure of its Unix origin's directory check.
  using originChecks = std::map<std::string, base::Error>;

  base::Task<base::Error> apply(base::Context ctx, std::vector<state::LocalShare> desired);
  base::Task<base::Error> start(base::Context ctx, std::vector<state::LocalShare> desired);
  base::Task<base::Error> stopRunner(base::Duration bound);
  void launch(const base::Context& ctx, std::shared_ptr<GroupRunner> runner,
              std::string resourceID);
  static base::Task<void> runRunner(std::shared_ptr<Manager> self,
                                    std::shared_ptr<GroupRunner> runner, base::Context runCtx,
                                    base::CancelFunc cancel, base::Context ctx,
                                    base::Broadcast done);
  void finishRunner(const std::shared_ptr<GroupRunner>& runner, const base::Error& err,
                    bool ctxEnded);
  void recordGroupFailure(const base::Error& err);
  void scheduleGroupRetry(const base::Context& ctx, base::Duration delay);
  static base::Task<void> persistOff(std::shared_ptr<Manager> self, state::LocalShare share);
  static base::Task<originChecks> checkOrigins(std::vector<state::LocalShare> desired);
  GroupEvents events();

  // Under mu_.
  void pruneLocked(const std::vector<state::LocalShare>& desired);
  std::vector<restartEntry> recordDesiredLocked(const std::vector<state::LocalShare>& desired);
  void commitRestartLocked(const restartEntry& entry);
  eligibleSet eligibleRoutesLocked(const std::vector<state::LocalShare>& desired,
                                   const originChecks& checks);
  bool goneLocked(const state::LocalShare& share) const;
  // Counts a group failure and answers the back-off delay.
  base::Duration groupBackoffLocked();
  void markRetryingLocked(const base::Error& err, base::Duration delay,
                          const std::set<std::string>& serving);
  void setDiagnosticLocked(const std::string& resourceID, ResourceDiagnostic d);
  base::Context lifetimeLocked() const { return lifetime; }

  const std::shared_ptr<Registry> registry;
  const std::shared_ptr<GroupFactory> factory;
  base::Clock& clock_;
  base::Signal trigger;

  std::mutex mu_;
  std::map<std::string, trackedShare> tracked;
  std::map<std::string, std::string> routeToRes;
  std::map<std::string, ResourceDiagnostic> diagnostics;
  std::map<std::string, int64_t> retry;
  std::map<std::string, int64_t> refusals;
  std::set<std::string> persisting;
  // Resource ID -> the serving epoch at which the platform declared it gone. Such a share is not
  // offered again (nor made a group's representative) until it is pruned or its epoch moves.
  std::map<std::string, uint64_t> goneAt;
  Overlay overlay;
  std::shared_ptr<GroupRunner> runner;
  base::CancelFunc runnerCancel;
  base::Broadcast runnerDone;
  bool runnerRunning = false;
  bool runnerStopRequested = false;
  // The resource the running group's admission is for.
  std::string runnerResourceID;
  int64_t groupFailures = 0;
  base::Time groupRetryAt;
  base::Context lifetime;
};

}  // namespace cli::connector::daemon
