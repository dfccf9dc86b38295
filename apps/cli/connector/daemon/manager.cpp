/*
 * Keeps one session group serving the local shares that the registry wants on. Run repeats a pass
 * for each raised trigger: Reconcile lists the shares and prunes old state, then apply updates a
 * live group or start builds one through the factory. Callbacks from the group, and its end, feed
 * diagnostics and backoff times back under mu_, and timers raise the trigger again when a backoff
 * ends. Functions whose names end in Locked need mu_ held by the caller. The mutex is released
 * before each co_await, so state read earlier may have changed afterwards.
 */
#include "apps/cli/connector/daemon/manager.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>

#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "base/backoff.h"
#include "base/log.h"
#include "connector/share/runner.h"
#include "connector/share/session.h"

namespace cli::local::daemon {

namespace share = connector::share;

namespace {

constexpr std::string_view kStarting = "starting";
constexpr std::string_view kServing = "serving";
constexpr std::string_view kRetrying = "retrying";
constexpr std::string_view kFailed = "failed";

// Whether two routes differ in anything but their request headers.
bool differsBesidesHeaders(share::LocalHTTPRoute a, share::LocalHTTPRoute b) {
  // The parameters are copies, so clearing their headers leaves the caller's routes alone.
  a.RequestHeaders.clear();
  b.RequestHeaders.clear();
  return !a.Equal(b);
}

// A refusal of the platform: the resource is gone, for the daemon or the session group.
bool isRefusal(const base::Error& err) {
  return base::Is(err, ErrLocalShareResourceUnavailable) ||
         base::Is(err, share::ErrResourceUnavailable);
}

bool inBackoff(base::Time retryAt, base::Time now) {
  // The comparison is strict: a timer that fires exactly at retryAt finds the backoff over and the
  // share eligible. A zero time means no backoff.
  return !retryAt.IsZero() && retryAt.After(now);
}

}  // namespace

base::Task<base::Error> awaitFirstTrigger(base::Context ctx, base::Signal trigger,
                                          base::Clock* clock, base::Duration bound) {
  // Select gives the index of what became ready, so 0 is the ended context. A trigger and an
  // expired bound both count as permission to go on, so the first pass is delayed but not blocked
  // by a missing trigger.
  const int which = co_await base::Select(ctx, trigger, base::DeadlineAfter(*clock, bound));
  co_return which == 0 ? ctx.Err() : base::Error();
}

base::Task<void> triggerAfter(base::Context ctx, base::Signal trigger, base::Clock* clock,
                              base::Duration delay) {
  const int first = co_await base::Select(ctx, base::DeadlineAfter(*clock, delay));
  // Both can be due at once, so the context is checked again: a timer that outlives its context
  // must not start another pass.
  if (first == 1 && !ctx.Err()) trigger.Raise();
}

base::Duration daemonRetryDelay(int64_t attempt) {
  return base::Backoff{.Initial = base::kSecond, .Max = base::kSecond * 30}.Delay(attempt);
}
base::Duration refusalRetryDelay(int64_t attempt) {
  // Starts like daemonRetryDelay but may grow to 300 s instead of 30 s, since a refusal by the
  // platform is less likely to clear soon than a lost connection.
  return base::Backoff{.Initial = base::kSecond, .Max = base::kSecond * 300}.Delay(attempt);
}

Overlay cloneOverlay(const Overlay& overlay) {
  Overlay out;
  for (const auto& [connector, headers] : overlay) {
    // Connectors without headers are dropped, which equals having no entry, as shareRoute then
    // leaves the headers empty.
    if (!headers.empty()) out.emplace(connector, share::cloneRequestHeaders(headers));
  }
  return out;
}

// The connector ID becomes the route ID and the resource ID becomes the public key. Overlay
// headers are looked up by connector ID, while the manager's own maps use the resource ID, so the
// two keys must not be mixed up.
share::LocalHTTPRoute shareRoute(const state::LocalShare& s, const Overlay& overlay) {
  share::LocalHTTPRoute r;
  r.RouteID = s.ConnectorID;
  r.LocalIP = s.LocalIP;
  r.LocalPort = s.LocalPort;
  r.LocalSocketPath = s.LocalSocketPath;
  r.LocalPipeName = s.LocalPipeName;
  r.ResourcePublicKey = s.ResourceID;
  r.ConnectorRoutingID = s.ConnectorRoutingID;
  if (auto it = overlay.find(s.ConnectorID); it != overlay.end()) {
    r.RequestHeaders = share::cloneRequestHeaders(it->second);
  }
  return r;
}

std::vector<state::LocalShare> desiredShares(std::vector<state::LocalShare> shares) {
  std::erase_if(shares, [](const state::LocalShare& s) { return s.DesiredState != "on"; });
  // A fixed order by resource ID makes passes repeatable: start takes the first eligible route's
  // share as representative, whatever order the registry listed them in.
  std::sort(shares.begin(), shares.end(),
            [](const state::LocalShare& a, const state::LocalShare& b) {
              return a.ResourceID < b.ResourceID;
            });
  return shares;
}

// Picks the routes that can share one group and puts the reason for each refusal into held under
// its resource ID. Claims are settled in sorted order, so the winner does not depend on the input
// order, while the result keeps that order. With route X claimed by resources r2 and r1, in that
// order, r1 is carried and r2 is held.
std::vector<share::LocalHTTPRoute> carriableRoutes(std::vector<share::LocalHTTPRoute> routes,
                                                   std::map<std::string, base::Error>& held) {
  std::vector<size_t> order(routes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&routes](size_t a, size_t b) {
    return std::tie(routes[a].RouteID, routes[a].ResourcePublicKey, a) <
           std::tie(routes[b].RouteID, routes[b].ResourcePublicKey, b);
  });
  // Identity -> the resource whose route took it.
  std::map<std::string_view, std::string_view> ids, routing;
  std::set<std::string_view> resources;
  std::vector<bool> carried(routes.size(), false);
  size_t count = 0;
  for (size_t i : order) {
    const share::LocalHTTPRoute& r = routes[i];
    auto refusal = [&]() -> base::Error {
      if (base::Error err = share::validateLocalHTTPRoute(r)) return err;
      if (auto it = ids.find(r.RouteID); it != ids.end()) {
        return base::Errorf("route ID %q is already used by resource %q", r.RouteID, it->second);
      }
      if (resources.contains(r.ResourcePublicKey)) {
        return base::Errorf("resource ID %q is already carried", r.ResourcePublicKey);
      }
      if (auto it = routing.find(r.ConnectorRoutingID); it != routing.end()) {
        return base::Errorf("connector routing ID %q is already used by resource %q",
                            r.ConnectorRoutingID, it->second);
      }
      if (count == share::kMaxGroupRoutes) {
        return base::Errorf("one admission carries at most %d routes", share::kMaxGroupRoutes);
      }
      return base::Error();
    };
    // A refused route claims nothing: its route ID and routing ID stay free for a later route in
    // the order.
    if (base::Error why = refusal()) {
      held.emplace(r.ResourcePublicKey, why);
      continue;
    }
    ids.emplace(r.RouteID, r.ResourcePublicKey);
    resources.insert(r.ResourcePublicKey);
    routing.emplace(r.ConnectorRoutingID, r.ResourcePublicKey);
    carried[i] = true;
    ++count;
  }
  std::vector<share::LocalHTTPRoute> out;
  out.reserve(count);
  for (size_t i = 0; i < routes.size(); ++i) {
    if (carried[i]) out.push_back(std::move(routes[i]));
  }
  return out;
}

Manager::Manager(std::shared_ptr<Registry> registry, std::shared_ptr<GroupFactory> factory,
                 base::Clock& clock)
    : registry(std::move(registry)), factory(std::move(factory)), clock_(clock) {}

void Manager::Trigger() { trigger.Raise(); }

void Manager::storeOverlay(const Overlay& o) {
  // Copies before taking the lock, which keeps the critical section down to one move.
  Overlay copy = cloneOverlay(o);
  std::lock_guard lock(mu_);
  overlay = std::move(copy);
}

// Stores first and triggers second, so the pass that the trigger causes is sure to see the new
// headers.
void Manager::SetOverlay(Overlay o) {
  storeOverlay(o);
  Trigger();
}

// Maps resource IDs to CRIDs for shares handed to a live group. It does not say that each one is
// serving; the diagnostics tell that. Held-back shares are left out, and without a running group
// the map is empty.
std::map<std::string, std::string> Manager::Running() {
  std::lock_guard lock(mu_);
  std::map<std::string, std::string> out;
  if (!runnerRunning) return out;
  for (const auto& [id, t] : tracked) {
    if (!heldBack.contains(id)) out[id] = t.share.CRID;
  }
  return out;
}

std::map<std::string, ResourceDiagnostic> Manager::Diagnostics() {
  std::lock_guard lock(mu_);
  return diagnostics;
}

// Writes both members under one lock, so they describe the same moment. The caller must already
// have opened the enclosing object.
void Manager::WriteStatusMembers(base::json::Writer& w) {
  std::lock_guard lock(mu_);
  w.Key("running").BeginObject();
  if (runnerRunning) {
    for (const auto& [id, t] : tracked) {
      if (!heldBack.contains(id)) w.Member(id, t.share.CRID);
    }
  }
  w.EndObject();
  WriteResourcesMember(w, diagnostics);
}

base::Task<base::Error> Manager::Run(base::Context ctx) {
  // The coroutine holds a reference to its own manager, so the object outlives each suspension
  // even if other owners let go.
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // Group callbacks arrive without a context of their own; the retries and off writes they start
    // are tied to this one.
    lifetime = ctx;
  }
  base::Error err;
  if (DeferFirstReconcile)
    err = co_await awaitFirstTrigger(ctx, trigger, &clock_, firstReconcileBound);
  if (!err) err = co_await Reconcile(ctx);
  while (!err) {
    const int which = co_await base::Select(ctx, trigger);
    if (which == 0) {
      err = ctx.Err();
      break;
    }
    err = co_await Reconcile(ctx);
  }
  // Reached on every way out of the loop, so an ended context or a failed pass does not leave a
  // group behind. Both errors are joined, so a stop that timed out is not hidden.
  base::Error stopErr = co_await stopRunner(runnerStopTimeout);
  co_return base::Join({err, stopErr});
}

base::Task<base::Error> Manager::Reconcile(base::Context ctx) {
  auto self = shared_from_this();
  auto list = [reg = registry, ctx] { return reg->List(ctx); };
  // The listing runs through Blocking, so the registry does not hold up the coroutine's executor.
  // A failure here ends Run, unlike a failure to build a group, which is only recorded and
  // retried.
  auto listed = co_await base::Blocking(std::move(list));
  if (!listed) co_return base::Errorf("list desired local shares: %w", listed.error());
  std::vector<state::LocalShare> desired = desiredShares(std::move(*listed));
  {
    std::lock_guard lock(mu_);
    // Pruning comes before the branch below, so state of removed shares goes away even when
    // nothing is left to serve.
    pruneLocked(desired);
  }
  if (desired.empty()) co_return co_await stopRunner(runnerStopTimeout);
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = runnerRunning;
  }
  if (running) co_return co_await apply(ctx, std::move(desired));
  co_return co_await start(ctx, std::move(desired));
}

void Manager::pruneLocked(const std::vector<state::LocalShare>& desired) {
  std::set<std::string> keep;
  for (const auto& s : desired) keep.insert(s.ResourceID);
  for (auto it = tracked.begin(); it != tracked.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    // The route ID may already belong to another resource; its entry is erased only if it still
    // points at the share being dropped.
    if (auto r = routeToRes.find(it->second.route.RouteID);
        r != routeToRes.end() && r->second == it->first) {
      routeToRes.erase(r);
    }
    it = tracked.erase(it);
  }
  // Entries can outlive their tracked share (a diagnostic of a share never recorded): prune by
  // key everywhere.
  std::erase_if(diagnostics, [&](const auto& e) { return !keep.contains(e.first); });
  std::erase_if(retry, [&](const auto& e) { return !keep.contains(e.first); });
  std::erase_if(refusals, [&](const auto& e) { return !keep.contains(e.first); });
  std::erase_if(goneAt, [&](const auto& e) { return !keep.contains(e.first); });
  std::erase_if(heldBack, [&](const std::string& id) { return !keep.contains(id); });
  std::erase_if(routeToRes, [&](const auto& e) { return !keep.contains(e.second); });
}

void Manager::setDiagnosticLocked(const std::string& resourceID, ResourceDiagnostic d) {
  // Replaces the entire entry, so failure details and retry times from an earlier state vanish
  // unless the caller passes them again.
  d.LastTransition = clock_.Now();
  diagnostics[resourceID] = std::move(d);
}

// Brings tracked up to date and returns the shares that need a restart: same route, higher serving
// epoch. Those stay tracked at the old epoch until commitRestartLocked. With epoch 4 tracked and 5
// desired, a failed restart leaves 4 in place, so the next pass finds it again.
std::vector<restartEntry> Manager::recordDesiredLocked(
    const std::vector<state::LocalShare>& desired) {
  std::vector<restartEntry> restarts;
  const base::Time now = clock_.Now();
  for (const auto& s : desired) {
    share::LocalHTTPRoute route = shareRoute(s, overlay);
    auto it = tracked.find(s.ResourceID);
    if (it != tracked.end() && it->second.route.Equal(route) &&
        s.ServingEpoch > it->second.share.ServingEpoch) {
      restarts.push_back({route.RouteID, s});
      continue;
    }
    base::Time retryAt;
    if (it == tracked.end()) {
      setDiagnosticLocked(s.ResourceID, {.State = std::string(kStarting)});
    } else {
      if (it->second.route.RouteID != route.RouteID) routeToRes.erase(it->second.route.RouteID);
      retryAt = it->second.retryAt;
      if (differsBesidesHeaders(it->second.route, route)) {
        // While the whole group backs off, a changed route does not help yet, so the diagnostic
        // keeps its retry time. It turns to starting if the share's own backoff is being lifted or
        // the group is free to start.
        if (inBackoff(retryAt, now) || !now.Before(groupRetryAt)) {
          setDiagnosticLocked(s.ResourceID, {.State = std::string(kStarting)});
        }
        // A changed target deserves a prompt attempt, so the old backoff is dropped. A change of
        // headers alone keeps it.
        retryAt = base::Time();
      }
    }
    routeToRes[route.RouteID] = s.ResourceID;
    tracked[s.ResourceID] = trackedShare{s, std::move(route), retryAt};
  }
  std::sort(restarts.begin(), restarts.end(),
            [](const restartEntry& a, const restartEntry& b) { return a.routeID < b.routeID; });
  return restarts;
}

// Records the new epoch but keeps the share's retryAt. Called once the group has restarted the
// route, or where no group holds the old epoch.
void Manager::commitRestartLocked(const restartEntry& e) {
  trackedShare& t = tracked[e.share.ResourceID];
  t.share = e.share;
  t.route = shareRoute(e.share, overlay);
  routeToRes[e.routeID] = e.share.ResourceID;
}

base::Task<Manager::originChecks> Manager::checkOrigins(std::vector<state::LocalShare> desired) {
  std::vector<std::pair<std::string, std::string>> paths;
  for (const auto& s : desired) {
    if (!s.LocalSocketPath.empty()) paths.emplace_back(s.ResourceID, s.LocalSocketPath);
  }
  // Shares on TCP ports or pipes need no directory check, so a set without socket paths skips the
  // blocking call.
  if (paths.empty()) co_return originChecks{};
  auto check = [paths = std::move(paths)] {
    originChecks out;
    for (const auto& [id, path] : paths) {
      // Only failures are entered, so being absent from the result means that the origin passed or
      // was not a Unix socket.
      if (base::Error err = validateUnixIPCParent(path)) out[id] = err;
    }
    return out;
  };
  originChecks out = co_await base::Blocking(std::move(check));
  co_return out;
}

bool Manager::goneLocked(const state::LocalShare& s) const {
  auto it = goneAt.find(s.ResourceID);
  // The mark holds for one epoch: a share refused at epoch 4 is offered again as soon as the
  // registry has it at 5.
  return it != goneAt.end() && it->second == s.ServingEpoch;
}

// Chooses what to offer the group now and notes the earliest time at which a waiting share becomes
// due, so the caller can set one timer. Skipped and held shares are reported separately because
// apply treats their pending restarts differently.
Manager::eligibleSet Manager::eligibleRoutesLocked(const std::vector<state::LocalShare>& desired,
                                                   const originChecks& checks) {
  eligibleSet out;
  const base::Time now = clock_.Now();
  auto remember = [&](base::Time at) {
    if (out.earliest.IsZero() || at.Before(out.earliest)) out.earliest = at;
  };
  for (const auto& s : desired) {
    auto it = tracked.find(s.ResourceID);
    if (it == tracked.end()) continue;
    trackedShare& t = it->second;
    if (inBackoff(t.retryAt, now)) {
      remember(t.retryAt);
      continue;
    }
    // A share whose resource the platform declared gone is not offered again (and cannot be the
    // representative of the next group) while it is being written off.
    if (goneLocked(s)) continue;
    if (auto c = checks.find(s.ResourceID); c != checks.end()) {
      const int64_t attempt = retry[s.ResourceID] + 1;
      const base::Duration delay = retryDelay(attempt);
      setDiagnosticLocked(s.ResourceID, {.State = std::string(kRetrying),
                                         .FailureCategory = std::string(kFailureLocalState),
                                         .RetryAttempt = attempt,
                                         .NextRetryAt = now.Add(delay)});
      retry[s.ResourceID] = attempt;
      // Later passes stop at the backoff test above until this time, so frequent triggers do not
      // raise the attempt count or repeat the warning.
      t.retryAt = now.Add(delay);
      base::log::Warn(
          "share daemon withheld a Unix origin whose directory is not owner-only (0700); will "
          "re-check",
          {{"resource_id", s.ResourceID}, {"retry_in", delay}});
      out.skipped.insert(s.ResourceID);
      remember(t.retryAt);
      continue;
    }
    out.routes.push_back(shareRoute(s, overlay));
  }
  holdBackLocked(out);
  return out;
}

// Splits the candidates into carried and held, and keeps heldBack as a memory between passes. That
// memory limits the warning to the pass in which a share is first held, and lets a share that
// becomes carriable return to starting.
void Manager::holdBackLocked(eligibleSet& out) {
  std::map<std::string, base::Error> held;
  out.routes = carriableRoutes(std::move(out.routes), held);
  for (const share::LocalHTTPRoute& r : out.routes) {
    // A route ID that two resources claimed belongs to the one carried.
    routeToRes[r.RouteID] = r.ResourcePublicKey;
    if (heldBack.erase(r.ResourcePublicKey) != 0) {
      setDiagnosticLocked(r.ResourcePublicKey, {.State = std::string(kStarting)});
    }
  }
  for (const auto& [id, why] : held) {
    out.held.insert(id);
    const bool fresh = heldBack.insert(id).second;
    auto d = diagnostics.find(id);
    // Another path may have overwritten the state since the last pass; failed is restored then,
    // while an unchanged one keeps its LastTransition.
    if (fresh || d == diagnostics.end() || d->second.State != kFailed) {
      setDiagnosticLocked(
          id, {.State = std::string(kFailed), .FailureCategory = std::string(kFailureLocalState)});
    }
    if (fresh) {
      base::log::Warn(
          "share daemon cannot carry a local share in its session group; holding it back",
          {{"resource_id", id}, {"error", redactShareError(why)}});
    }
  }
}

base::Task<base::Error> Manager::apply(base::Context ctx, std::vector<state::LocalShare> desired) {
  auto self = shared_from_this();
  std::vector<restartEntry> restarts;
  std::shared_ptr<GroupRunner> current;
  {
    std::lock_guard lock(mu_);
    restarts = recordDesiredLocked(desired);
    current = runner;
  }
  // The group can end between Reconcile's check and this snapshot. finishRunner raises the trigger
  // or schedules a retry, so a later pass starts a new group.
  if (!current) co_return base::Error();
  originChecks checks = co_await checkOrigins(desired);
  eligibleSet eligible;
  {
    std::lock_guard lock(mu_);
    eligible = eligibleRoutesLocked(desired, checks);
  }
  if (!eligible.earliest.IsZero()) scheduleGroupRetry(ctx, eligible.earliest.Sub(clock_.Now()));
  if (eligible.routes.empty()) co_return co_await stopRunner(runnerStopTimeout);
  // A share withheld for its directory is not in the pushed set, so there is nothing to restart;
  // left uncommitted, its new epoch is noticed again later.
  std::erase_if(restarts, [&](const restartEntry& e) {
    return eligible.skipped.contains(e.share.ResourceID);
  });
  // A held-back share is not in the group: it joins afresh, at its current epoch, once it can be
  // carried.
  {
    std::lock_guard lock(mu_);
    std::erase_if(restarts, [&](const restartEntry& e) {
      if (!eligible.held.contains(e.share.ResourceID)) return false;
      commitRestartLocked(e);
      return true;
    });
  }

  // A route ID the group still holds for another resource or routing identity waits for the next
  // pass; this push lets the old route go.
  bool deferred = false;
  {
    std::lock_guard lock(mu_);
    std::erase_if(eligible.routes, [&](const share::LocalHTTPRoute& route) {
      // Say the group holds X for r1 and X is now wanted for r2. This push leaves X out, the
      // recorded identities then lack it, and the pass triggered below pushes X for r2.
      auto held = runnerIdentities.find(route.RouteID);
      const bool other =
          held != runnerIdentities.end() &&
          held->second != std::pair(route.ResourcePublicKey, route.ConnectorRoutingID);
      deferred = deferred || other;
      return other;
    });
  }
  // Nothing left to push: a fresh group takes the routes.
  if (eligible.routes.empty()) co_return co_await stopRunner(runnerStopTimeout);

  const size_t count = eligible.routes.size();
  // Taken before the routes are moved into the push.
  routeIdentities pushed = identitiesOf(eligible.routes);
  base::Error pushErr;
  {
    auto [pushCtx, cancel] = base::WithClockTimeout(ctx, clock_, routePushTimeout);
    pushErr = co_await current->SetRoutes(pushCtx, std::move(eligible.routes));
    cancel();
  }
  {
    std::lock_guard lock(mu_);
    // The group may have ended or been replaced while the push was awaited; its result must not
    // overwrite the identities of a newer one.
    if (runner == current) {
      // A refused push may have left the group with the routes it had.
      if (pushErr) pushed.merge(runnerIdentities);
      runnerIdentities = std::move(pushed);
    }
  }
  // After a failed push the old route may still be there, so the retry scheduled below leads to
  // the next attempt instead of an immediate pass.
  if (deferred && !pushErr) Trigger();
  if (pushErr) {
    // An ended context is returned to end Run; other push failures are logged and retried, and the
    // restarts below still go ahead.
    if (ctx.Err()) co_return ctx.Err();
    base::log::Warn("share daemon could not push the desired route set; will re-apply",
                    {{"routes", count}, {"error", redactShareError(pushErr)}});
    scheduleGroupRetry(ctx, retryDelay(1));
  }
  bool restartFailed = false;
  for (const restartEntry& e : restarts) {
    base::Error err;
    {
      auto [restartCtx, cancel] = base::WithClockTimeout(ctx, clock_, routePushTimeout);
      err = co_await current->RestartRoute(restartCtx, e.routeID);
      cancel();
    }
    if (!err) {
      std::lock_guard lock(mu_);
      // Commits only after success, which is what makes a failed or unattempted restart reappear
      // in the next pass.
      commitRestartLocked(e);
      continue;
    }
    if (ctx.Err()) co_return ctx.Err();
    base::log::Warn("share daemon could not restart a route; will retry",
                    {{"resource_id", e.share.ResourceID}, {"error", redactShareError(err)}});
    restartFailed = true;
    // A timeout suggests that the group is not responding, so the remaining restarts are left for
    // the retry instead of each waiting out its own timeout.
    if (base::Is(err, base::ErrDeadlineExceeded)) break;
  }
  if (restartFailed) scheduleGroupRetry(ctx, retryDelay(1));
  co_return base::Error();
}

base::Task<base::Error> Manager::start(base::Context ctx, std::vector<state::LocalShare> desired) {
  auto self = shared_from_this();
  base::Time backoffUntil;
  {
    std::lock_guard lock(mu_);
    // No group is running that could hold an old epoch, so the new epochs are committed without a
    // restart; the group about to be built uses them directly.
    for (const restartEntry& e : recordDesiredLocked(desired)) commitRestartLocked(e);
    backoffUntil = groupRetryAt;
  }
  const base::Time now = clock_.Now();
  // Triggers also come from overlay and registry changes. They must not cut a group backoff short,
  // so the pass ends here with a timer for the remaining time.
  if (inBackoff(backoffUntil, now)) {
    scheduleGroupRetry(ctx, backoffUntil.Sub(now));
    co_return base::Error();
  }
  originChecks checks = co_await checkOrigins(desired);
  eligibleSet eligible;
  {
    std::lock_guard lock(mu_);
    eligible = eligibleRoutesLocked(desired, checks);
  }
  if (!eligible.earliest.IsZero()) scheduleGroupRetry(ctx, eligible.earliest.Sub(clock_.Now()));
  // Everything is waiting, held or gone. That is no error: a waiting share has its timer from the
  // line above.
  if (eligible.routes.empty()) co_return base::Error();

  const state::LocalShare* rep = &desired.front();
  for (const auto& s : desired) {
    // The representative has to come from the eligible routes, not just from the desired shares,
    // so that one in backoff or declared gone is not used for the admission.
    if (s.ResourceID == eligible.routes.front().ResourcePublicKey) {
      rep = &s;
      break;
    }
  }
  for (const auto& s : desired) {
    if (s.KnockResourceID != rep->KnockResourceID) {
      base::log::Warn(
          "share daemon local shares disagree on the Connector knock resource; the whole group "
          "will knock once "
          "for the representative's",
          {{"representative_resource_id", rep->ResourceID}});
      break;
    }
  }
  // Has to be computed before the routes are moved into the configuration.
  routeIdentities identities = identitiesOf(eligible.routes);
  GroupConfig cfg{rep->KnockResourceID, rep->ResourceID, std::move(eligible.routes), events()};
  const std::string resourceID = rep->ResourceID;
  auto made = co_await factory->NewGroupRunner(ctx, std::move(cfg));
  if (!made) {
    if (ctx.Err()) co_return ctx.Err();
    // Recorded and not returned, because an error from here would end Run instead of leading to
    // another attempt.
    recordGroupFailure(made.error());
    co_return base::Error();
  }
  launch(ctx, std::move(*made), resourceID, std::move(identities));
  co_return base::Error();
}

GroupEvents Manager::events() {
  // The callbacks hold weak references, so they do not keep the manager alive, and one that
  // arrives after its destruction does nothing.
  std::weak_ptr<Manager> weak = weak_from_this();
  GroupEvents ev;
  ev.OnRouteServing = [weak](const std::string& id) {
    if (auto m = weak.lock()) m->onRouteServing(id);
  };
  ev.OnRouteFailed = [weak](const std::string& id, const base::Error& err) {
    if (auto m = weak.lock()) m->onRouteFailed(id, err);
  };
  ev.OnRetry = [weak](const base::Error& err, base::Duration delay) {
    if (auto m = weak.lock()) m->onGroupRetry(err, delay);
  };
  ev.OnRotationLeadCapped = [weak](int routes, base::Duration needed, base::Duration lead) {
    if (auto m = weak.lock()) m->onRotationLeadCapped(routes, needed, lead);
  };
  return ev;
}

Manager::routeIdentities Manager::identitiesOf(const std::vector<share::LocalHTTPRoute>& routes) {
  routeIdentities out;
  for (const share::LocalHTTPRoute& r : routes) {
    out[r.RouteID] = {r.ResourcePublicKey, r.ConnectorRoutingID};
  }
  return out;
}

// Records the group before spawning its task, since a group that ends at once must find itself in
// runner or finishRunner would ignore it. groupFailures is not reset here: a group that starts and
// soon fails keeps lengthening its backoff until a route serves.
void Manager::launch(const base::Context& ctx, std::shared_ptr<GroupRunner> r,
                     std::string resourceID, routeIdentities identities) {
  auto [runCtx, cancel] = base::WithCancel(ctx);
  base::Broadcast done;
  {
    std::lock_guard lock(mu_);
    runner = r;
    runnerCancel = cancel;
    runnerDone = done;
    runnerRunning = true;
    runnerStopRequested = false;
    runnerResourceID = std::move(resourceID);
    runnerIdentities = std::move(identities);
    groupRetryAt = base::Time();
  }
  base::Spawn("share-group-runner",
              runRunner(shared_from_this(), std::move(r), runCtx, cancel, ctx, done));
}

base::Task<void> Manager::runRunner(std::shared_ptr<Manager> self, std::shared_ptr<GroupRunner> r,
                                    base::Context runCtx, base::CancelFunc cancel,
                                    base::Context ctx, base::Broadcast done) {
  base::Error err = co_await r->Run(runCtx);
  // Looks at the outer context, not runCtx, which stopRunner cancels too; this tells a daemon
  // shutdown from a stop of the group.
  const bool ctxEnded = static_cast<bool>(ctx.Err());
  cancel();
  self->finishRunner(r, err, ctxEnded);
  // Closed last, so whoever waits in stopRunner finds the runner state already cleared and can go
  // on to a fresh start.
  done.Close();
}

base::Duration Manager::groupBackoffLocked() {
  // Counts before computing, so the first failure asks for the delay of attempt 1.
  ++groupFailures;
  const base::Duration delay = retryDelay(groupFailures);
  groupRetryAt = clock_.Now().Add(delay);
  return delay;
}

// Marks the tracked shares that share the group's failure as retrying at its next attempt. Shares
// still serving, in a backoff of their own, gone or held back are passed over, as their own state
// says more.
void Manager::markRetryingLocked(const base::Error& err, base::Duration delay,
                                 const std::set<std::string>& serving) {
  const auto [category, code] = classifyShareFailure(err);
  const base::Time now = clock_.Now();
  for (auto& [id, t] : tracked) {
    if (serving.contains(t.route.RouteID) || inBackoff(t.retryAt, now) || goneLocked(t.share) ||
        heldBack.contains(id))
      continue;
    const int64_t attempt = retry[id] + 1;
    setDiagnosticLocked(id, {.State = std::string(kRetrying),
                             .FailureCategory = category,
                             .FailureCode = code,
                             .RetryAttempt = attempt,
                             .NextRetryAt = now.Add(delay)});
    retry[id] = attempt;
  }
}

void Manager::finishRunner(const std::shared_ptr<GroupRunner>& r, const base::Error& err,
                           bool ctxEnded) {
  std::unique_lock lock(mu_);
  // A late end of a group that is no longer the current one must not clear its successor's state.
  if (runner != r) return;
  runner.reset();
  runnerCancel = nullptr;
  runnerRunning = false;
  const bool stopRequested = runnerStopRequested;
  runnerStopRequested = false;
  const base::Context life = lifetime;
  // These ends are expected and carry no penalty. The trigger matters: a pass that stopped the
  // group to free its routes relies on it to start the new one. With nothing desired, that pass
  // finds no runner and comes to rest.
  if (!err || base::Is(err, share::ErrNoRoutesLeft) || ctxEnded || stopRequested) {
    groupFailures = 0;
    groupRetryAt = base::Time();
    lock.unlock();
    Trigger();
    return;
  }
  std::vector<state::LocalShare> gone;
  if (base::Is(err, share::ErrResourceUnavailable)) {
    // The refusal names the group's own resource (its admission is knocked for it); the other
    // shares of the group back off with it and the next start picks another representative.
    const auto [category, code] = classifyShareFailure(err);
    if (auto it = tracked.find(runnerResourceID); it != tracked.end()) {
      setDiagnosticLocked(
          it->first,
          {.State = std::string(kFailed), .FailureCategory = category, .FailureCode = code});
      const uint64_t epoch = it->second.share.ServingEpoch;
      // Set before markRetryingLocked runs below, which skips gone shares and so leaves the failed
      // diagnostic standing.
      goneAt[it->first] = epoch;
      // A write-off still running for an earlier epoch gives way to this one.
      auto [p, fresh] = persisting.try_emplace(it->first, epoch);
      // One write-off per share and epoch: if epoch 4 is already being written, a second refusal
      // at 4 adds none, while one at 5 takes over the entry and makes the older task stop.
      if (fresh || p->second != epoch) {
        p->second = epoch;
        gone.push_back(it->second.share);
      }
    }
  }
  const base::Duration delay = groupBackoffLocked();
  markRetryingLocked(err, delay, {});
  lock.unlock();
  // Spawned after the unlock, since persistOff takes the same mutex.
  for (state::LocalShare& s : gone)
    base::Spawn("share-persist-off", persistOff(shared_from_this(), std::move(s)));
  scheduleGroupRetry(life, delay);
}

// Covers a group that could not be built at all, so there is no runner to clear, only the shared
// backoff and diagnostics to update.
void Manager::recordGroupFailure(const base::Error& err) {
  base::Duration delay;
  base::Context life;
  {
    std::lock_guard lock(mu_);
    delay = groupBackoffLocked();
    markRetryingLocked(err, delay, {});
    life = lifetime;
  }
  scheduleGroupRetry(life, delay);
}

void Manager::scheduleGroupRetry(const base::Context& ctx, base::Duration delay) {
  base::Spawn("share-group-retry", triggerAfter(ctx, trigger, &clock_, delay));
}

base::Task<base::Error> Manager::stopRunner(base::Duration bound) {
  base::CancelFunc cancel;
  base::Broadcast done;
  {
    std::lock_guard lock(mu_);
    if (!runner) co_return base::Error();
    // Tells finishRunner that the coming end is wanted, so whatever error the cancellation
    // produces does not count as a failure.
    runnerStopRequested = true;
    cancel = runnerCancel;
    done = runnerDone;
  }
  // Cancelled outside the lock because the group's end goes through finishRunner, which needs mu_.
  cancel();
  const int which = co_await base::Select(done, base::DeadlineAfter(clock_, bound));
  // On a timeout the runner stays recorded as current. The error passes up through Reconcile and
  // ends Run, so no second group is started beside one that has not stopped.
  if (which != 0) co_return base::Error(base::ErrDeadlineExceeded);
  co_return base::Error();
}

// Writes a refused share as off in the registry, retrying until it succeeds, loses its purpose or
// the daemon ends. The entry in persisting is its right to go on: once that holds another epoch or
// is gone, the loop stops.
base::Task<void> Manager::persistOff(std::shared_ptr<Manager> self, state::LocalShare s) {
  base::Context life;
  {
    std::lock_guard lock(self->mu_);
    life = self->lifetime;
  }
  const std::string id = s.ResourceID;
  auto current = [&self, &s, &id] {
    std::lock_guard lock(self->mu_);
    auto p = self->persisting.find(id);
    return p != self->persisting.end() && p->second == s.ServingEpoch;
  };
  for (int64_t attempt = 1; !life.Err() && current(); ++attempt) {
    auto [ctx, cancel] =
        base::WithClockTimeout(life, self->clock_, self->resourceGonePersistTimeout);
    auto write = [reg = self->registry, ctx, id, epoch = s.ServingEpoch] {
      return reg->DisableAtCurrentEpoch(ctx, id, epoch);
    };
    auto written = co_await base::Blocking(std::move(write));
    cancel();
    // A share that no longer exists needs no off write, so this counts as done. The trigger lets
    // the next pass drop it from tracked.
    if (written || base::Is(written.error(), base::ErrNotExist)) {
      self->Trigger();
      break;
    }
    // The registry writes "off" only at the epoch it holds: once the share has moved on, no
    // retry of this write can succeed, and a refusal at the new epoch gets a write-off of its own.
    if (co_await self->epochMovedOn(life, s)) {
      base::log::Warn(
          "share daemon dropped the off write of a resource that the registry no longer holds at "
          "that serving epoch",
          {{"resource_id", id}, {"error", redactShareError(written.error())}});
      break;
    }
    base::log::Error(
        "share daemon could not persist permanently unavailable resource as off; retrying resource",
        {{"resource_id", id}, {"error", redactShareError(written.error())}});
    const int which =
        co_await base::Select(life, base::DeadlineAfter(self->clock_, self->retryDelay(attempt)));
    if (which == 0) break;
  }
  std::lock_guard lock(self->mu_);
  if (auto p = self->persisting.find(id);
      p != self->persisting.end() && p->second == s.ServingEpoch) {
    self->persisting.erase(p);
  }
}

base::Task<bool> Manager::epochMovedOn(base::Context life, state::LocalShare s) {
  auto self = shared_from_this();
  auto [ctx, cancel] = base::WithClockTimeout(life, clock_, resourceGonePersistTimeout);
  auto list = [reg = registry, ctx] { return reg->List(ctx); };
  auto listed = co_await base::Blocking(std::move(list));
  cancel();
  // Without a listing there is no proof of a newer epoch, so the caller keeps retrying. A share
  // missing from a successful listing counts as moved on.
  if (!listed) co_return false;
  for (const state::LocalShare& now : *listed) {
    if (now.ResourceID == s.ResourceID) co_return now.ServingEpoch != s.ServingEpoch;
  }
  co_return true;
}

// One serving route proves that the group works, so the group's failure count and backoff are
// cleared along with the share's own. An unknown route ID, such as one just pruned, is ignored.
void Manager::onRouteServing(const std::string& routeID) {
  std::lock_guard lock(mu_);
  auto r = routeToRes.find(routeID);
  if (r == routeToRes.end()) return;
  const std::string id = r->second;
  retry.erase(id);
  refusals.erase(id);
  if (auto t = tracked.find(id); t != tracked.end()) t->second.retryAt = base::Time();
  groupFailures = 0;
  groupRetryAt = base::Time();
  setDiagnosticLocked(id, {.State = std::string(kServing)});
}

void Manager::onRouteFailed(const std::string& routeID, const base::Error& err) {
  std::unique_lock lock(mu_);
  auto r = routeToRes.find(routeID);
  if (r == routeToRes.end()) return;
  const std::string id = r->second;
  auto [category, code] = classifyShareFailure(err);
  const base::Time now = clock_.Now();
  // For an ordinary failure only the diagnostic changes: retryAt stays untouched, so the route
  // remains eligible and in the group.
  if (!isRefusal(err)) {
    const int64_t attempt = retry[id] + 1;
    setDiagnosticLocked(id, {.State = std::string(kRetrying),
                             .FailureCategory = category,
                             .FailureCode = code,
                             .RetryAttempt = attempt,
                             .NextRetryAt = now.Add(retryDelay(attempt))});
    retry[id] = attempt;
    return;
  }
  // Refusals have a counter apart from retry, so earlier connection trouble does not lengthen the
  // first refusal delay.
  const int64_t attempt = refusals[id] + 1;
  const base::Duration delay = refusalDelay(attempt);
  // The failure concerns one route and will be tried again, so it is reported as a denial and not
  // under the category finishRunner uses when it marks a share failed.
  if (category == kFailureResourceUnavailable) category = std::string(kFailurePlatformDenied);
  setDiagnosticLocked(id, {.State = std::string(kRetrying),
                           .FailureCategory = category,
                           .FailureCode = code,
                           .RetryAttempt = attempt,
                           .NextRetryAt = now.Add(delay)});
  refusals[id] = attempt;
  // This is what makes the next passes leave the route out. The timer scheduled below fires when
  // the time is reached, and that pass adds the route again.
  if (auto t = tracked.find(id); t != tracked.end()) t->second.retryAt = now.Add(delay);
  const base::Context life = lifetime;
  lock.unlock();
  base::log::Warn(
      "share daemon route registration was refused by the platform; re-adding after backoff",
      {{"resource_id", id}, {"retry_in", delay}, {"error", redactShareError(err)}});
  scheduleGroupRetry(life, delay);
}

// The group retries by itself here, so no timer is set and groupRetryAt stays as it is; only
// diagnostics change. Routes that still serve despite the failed attempt keep their state.
void Manager::onGroupRetry(const base::Error& err, base::Duration delay) {
  base::log::Warn("share daemon session group attempt failed; retrying",
                  {{"retry_in", delay}, {"error", redactShareError(err)}});
  std::shared_ptr<GroupRunner> current;
  {
    std::lock_guard lock(mu_);
    current = runner;
  }
  std::set<std::string> serving;
  if (current) {
    // Asked without holding mu_, because the group's own callbacks take that mutex.
    for (const auto& [id, st] : current->RouteStates()) {
      if (st.Phase == share::RoutePhase::kServing) serving.insert(id);
    }
  }
  std::lock_guard lock(mu_);
  markRetryingLocked(err, delay, serving);
}

void Manager::onRotationLeadCapped(int routes, base::Duration needed, base::Duration lead) {
  base::log::Warn("share daemon session group rotation lead is capped below the route count's need",
                  {{"routes", routes}, {"needed", needed}, {"lead", lead}});
}

}  // namespace cli::local::daemon
