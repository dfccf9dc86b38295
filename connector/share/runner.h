// The session group runner: keeps one protected resource's routes served through the relay
// without a gap.
//
// The runner works in admission cycles. A cycle is one admission and one serving session that
// carries every desired route. Before the admission expires a replacement cycle is started;
// once it serves it is promoted and the old session drains until its own admission expires.
// Route sets may change at any time; a failed push is repeated on the next wake.
//
//   auto runner = NewSessionGroupRunner(cfg);            // checks the routes
//   base::Spawn("group", ...co_await (*runner)->Run(ctx)...);
//   co_await (*runner)->SetRoutes(ctx, routes);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "connector/share/admission.h"
#include "connector/share/drain.h"
#include "connector/share/route.h"
#include "connector/share/session.h"

namespace connector::share {

// Every route of the group was withdrawn or removed.
inline constexpr base::Kind ErrNoRoutesLeft{"Zarn share session group has no routes left"};
// A route that the previous session served does not serve on its replacement.
inline constexpr base::Kind ErrRouteNotServing{"Zarn share route is not serving"};

struct SessionGroupConfig {
  std::string KnockResourceID;
  std::string ResourcePublicKey;
  std::vector<LocalHTTPRoute> Routes;
  std::shared_ptr<Admitter> Admitter;
  std::shared_ptr<SessionGroupFactory> Sessions;
  // 0: 1 s.
  base::Duration MinBackoff;
  // 0: 30 s; never below MinBackoff.
  base::Duration MaxBackoff;
  // The wished lead of a rotation before the admission expires.
  base::Duration RotationLead;
  // The bound of each session stop and admission retirement; 0: 5 s.
  base::Duration StopTimeout;

  std::function<void(const Admission&)> OnServing;
  std::function<void(const std::string& routeID, const Admission&)> OnRouteServing;
  std::function<void(const std::string& routeID, const base::Error&)> OnRouteFailed;
  RetryCallback OnRetry;
  std::function<void(int routes, base::Duration needed, base::Duration applied)>
      OnRotationLeadCapped;

  // What the runner runs on; the real clock and the default executor when unset.
  base::Clock* Clock = nullptr;
  base::Executor* Executor = nullptr;
};

// One admission cycle. Fields below `initial` belong to the Run task alone.
struct groupCycle {
  Admission admission;
  std::shared_ptr<GroupServingSession> session;
  // Just before Admit was called plus the admission's open time, on the steady and the wall
  // clock.
  base::Duration expiresAt;
  base::Time expiresAtWall;
  int capReported = -1;
  base::Duration capReportedNeed;
  std::set<std::string> initial;

  std::optional<base::Duration> firstServingAt;
  size_t highWater = 0;
  bool measured = false;
  std::set<std::string> added;
  std::optional<base::Duration> addedStarted;
  std::optional<base::Duration> addedSingleton;
  size_t addedHighWater = 0;
  size_t addedFirst = 0;
  base::Duration addedPerRoute;
};

class SessionGroupRunner : public std::enable_shared_from_this<SessionGroupRunner> {
 public:
  // Runs cycles until ctx ends or a terminal condition: ErrResourceUnavailable, ErrNoRoutesLeft,
  // a drain failure or a failure to stop a cycle. One Run at a time.
  base::Task<base::Error> Run(base::Context ctx);
  // Replaces the desired routes. A refused set changes nothing; a push error is returned after
  // the change took effect (the runner pushes again later).
  base::Task<base::Error> SetRoutes(base::Context ctx, std::vector<LocalHTTPRoute> routes);
  // Registers one route again under a new proxy name.
  base::Task<base::Error> RestartRoute(base::Context ctx, std::string routeID);
  // The active session's route states; empty between cycles.
  std::map<std::string, RouteState> RouteStates();

  // The rotation's steady time for cycle c, reporting a capped lead once per (routes, need).
  base::Duration rotateAt(groupCycle& c);
  // Folds one reading of route states into the registration measurement.
  void observeRegistration(groupCycle& c, const std::map<std::string, RouteState>& states,
                           base::Duration now);
  base::Duration measuredPerRoute();

 private:
  friend base::Result<std::shared_ptr<SessionGroupRunner>> NewSessionGroupRunner(
      SessionGroupConfig cfg);
  explicit SessionGroupRunner(SessionGroupConfig cfg);

  using CycleResult = base::Result<std::shared_ptr<groupCycle>>;

  static base::Task<base::Error> run(std::shared_ptr<SessionGroupRunner> self, base::Context ctx);
  base::Task<base::Error> runCycles(base::Context ctx);
  base::Error validateDesiredRoutes(const std::vector<LocalHTTPRoute>& routes) const;
  base::Task<CycleResult> startReadyCycle(base::Context ctx, std::shared_ptr<groupCycle> pred);
  base::Task<CycleResult> startCycleAttempt(base::Context ctx, std::shared_ptr<groupCycle> pred);
  base::Task<CycleResult> awaitReady(base::Context ctx, std::shared_ptr<groupCycle> c,
                                     std::shared_ptr<groupCycle> pred);
  bool cycleServing(groupCycle* pred, const std::map<std::string, RouteState>& states);
  std::set<std::string> predecessorServing(groupCycle& pred);
  base::Task<base::Error> failCycle(std::shared_ptr<groupCycle> c, base::Error cause);
  base::Task<base::Error> stopCycle(std::shared_ptr<groupCycle> c);
  base::Task<void> promote(base::Context ctx, std::shared_ptr<groupCycle> c);
  base::Task<void> reportActive(base::Context ctx);
  base::Task<void> withdrawGone(base::Context ctx, std::map<std::string, RouteState> states);
  void reportNotServing(groupCycle& pred, const std::map<std::string, RouteState>& states);
  base::Task<base::Error> apply(base::Context ctx);
  base::Task<base::Error> applyAndWake(base::Context ctx);
  base::Task<void> healDivergence(base::Context ctx);
  base::Task<void> setRotating();
  base::Task<void> lockApply();
  void unlockApply();
  base::Error retire(const Admission& admission);

  // Under mu_.
  std::vector<GroupRoute> desiredGroupRoutesLocked() const;
  std::vector<LocalHTTPRoute> desiredLocalRoutesLocked() const;
  bool desiredEmpty();

  SessionGroupConfig cfg;
  base::Clock& clock_;
  cycleDrainSet drains;
  // applyMu: a one-slot signal used as a lock that a task may hold across a push; its raise is
  // the free lock.
  base::Signal applyMu;
  base::Signal wake;

  std::mutex mu;
  std::map<std::string, LocalHTTPRoute> desired;
  bool divergent = false;
  std::map<std::string, uint64_t> restarts;
  std::shared_ptr<groupCycle> active;
  std::shared_ptr<groupCycle> pending;
  bool rotating = false;
  bool running = false;
  std::map<std::string, std::string> reported;
  base::Duration measuredPerRoute_;
};

// A runner over cfg after its checks; the routes are copied into the runner.
base::Result<std::shared_ptr<SessionGroupRunner>> NewSessionGroupRunner(SessionGroupConfig cfg);

}  // namespace connector::share
