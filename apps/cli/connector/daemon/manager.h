// The share manager: the reconciler at the heart of the share daemon. It keeps the local shares
// that the registry marks "on" served through ONE session group (one runner carrying one route
// per share and knocking once, for a representative share), pushes route changes and epoch
// restarts to it, backs off per resource and per group, keeps a diagnostic per resource, and
// writes a share "off" once the platform declares its resource gone.
//
// What the group cannot carry (a route that fails its own check, a routing identity taken by
// another route, routes past one admission's limit) is held back share by share, so the rest
// still serve; an "off" write ends once the share has moved on to another serving epoch.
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

namespace cli::local::daemon {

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
connector::share::LocalHTTPRoute shareRoute(const state::LocalShare& share,
                                              const Overlay& overlay);
// The shares whose desired state is exactly "on", by resource ID in byte order.
std::vector<state::LocalShare> desiredShares(std::vector<state::LocalShare> shares);

// What one session group can carry of routes: every route that fails its own check is held back,
// and so is every route whose route, resource or routing identity a route before it already
// uses, then every route past what one admission carries; "before" and "past" go by route ID
// (then resource ID). `held` receives resource ID -> why; the carried routes keep their order.
std::vector<connector::share::LocalHTTPRoute> carriableRoutes(
    std::vector<connector::share::LocalHTTPRoute> routes,
    std::map<std::string, base::Error>& held);

struct trackedShare {
  // As last recorded.
  state::LocalShare share;
  connector::share::LocalHTTPRoute route;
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
          base::Clock& clock);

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
    std::vector<connector::share::LocalHTTPRoute> routes;
    std::set<std::string> skipped;
    // Resources whose routes the group cannot carry.
    std::set<std::string> held;
    // Zero when no share waits.
    base::Time earliest;
  };
  // Resource ID -> the failure of its Unix origin's directory check.
  using originChecks = std::map<std::string, base::Error>;

  base::Task<base::Error> apply(base::Context ctx, std::vector<state::LocalShare> desired);
  base::Task<base::Error> start(base::Context ctx, std::vector<state::LocalShare> desired);
  base::Task<base::Error> stopRunner(base::Duration bound);
  // Route ID -> resource ID and routing ID.
  using routeIdentities = std::map<std::string, std::pair<std::string, std::string>>;
  static routeIdentities identitiesOf(
      const std::vector<connector::share::LocalHTTPRoute>& routes);

  void launch(const base::Context& ctx, std::shared_ptr<GroupRunner> runner, std::string resourceID,
              routeIdentities identities);
  static base::Task<void> runRunner(std::shared_ptr<Manager> self,
                                    std::shared_ptr<GroupRunner> runner, base::Context runCtx,
                                    base::CancelFunc cancel, base::Context ctx,
                                    base::Broadcast done);
  void finishRunner(const std::shared_ptr<GroupRunner>& runner, const base::Error& err,
                    bool ctxEnded);
  void recordGroupFailure(const base::Error& err);
  void scheduleGroupRetry(const base::Context& ctx, base::Duration delay);
  static base::Task<void> persistOff(std::shared_ptr<Manager> self, state::LocalShare share);
  // Whether the registry no longer holds the share at this serving epoch (or at all), so that an
  // "off" write for that epoch can never succeed; false when the registry cannot be read.
  base::Task<bool> epochMovedOn(base::Context ctx, state::LocalShare share);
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
  // Holds back what the group cannot carry of out.routes and records the change of diagnostics.
  void holdBackLocked(eligibleSet& out);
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
  // Resource ID -> the serving epoch its "off" write is for.
  std::map<std::string, uint64_t> persisting;
  // Resources held back because the group cannot carry their routes (carriableRoutes): they are
  // "failed" with category "local_state" until a pass can carry them, are not running and are
  // not marked by the group's failures.
  std::set<std::string> heldBack;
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
  // The identities of every route the running group may hold. The group refuses a route ID that
  // comes back with another resource or routing identity, so such a route waits out of the push
  // until the group has let the old one go.
  routeIdentities runnerIdentities;
  int64_t groupFailures = 0;
  base::Time groupRetryAt;
  base::Context lifetime;
};

}  // namespace cli::local::daemon
