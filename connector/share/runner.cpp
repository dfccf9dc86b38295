/*
 * Keeps one active session serving the desired routes and replaces it shortly before its admission
 * expires, starting the successor while the old session still serves. runCycles is the loop:
 * startReadyCycle admits and starts a session, awaitReady holds it as pending until enough routes
 * serve, promote makes it active, and the replaced session goes to the drain set. Route edits
 * change the desired set and the restart counts under mu, and apply then pushes the result to the
 * pending and active sessions. mu is released before each co_await and before user callbacks run,
 * while applyMu is held across awaits to keep updates in order.
 */
#include "connector/share/runner.h"

#include <algorithm>
#include <utility>

#include "base/backoff.h"
#include "base/format.h"

namespace connector::share {
namespace {

// These three stand in for config values left at zero.
constexpr base::Duration kDefaultMinBackoff = base::kSecond;
constexpr base::Duration kDefaultMaxBackoff = base::kSecond * 30;
constexpr base::Duration kDefaultStopTimeout = base::kSecond * 5;
// The least lead a rotation needs, and the least registration time counted per route.
constexpr base::Duration kLeadNeedFloor = base::kSecond * 30;
constexpr base::Duration kPerRouteFloor = base::kMillisecond * 50;
constexpr base::Duration kLeadLowerBound = base::kSecond;

// failCycle falls back to this when nothing else explains the end, so a failed start carries an
// error in every case.
inline constexpr base::Kind errEndedBeforeServing{"KIV session ended before serving"};

// These errors end the run; other start failures are retried with backoff.
bool terminal(const base::Error& err) {
  return base::Is(err, ErrResourceUnavailable) || base::Is(err, ErrNoRoutesLeft);
}

// 3/2 × d / k.
base::Duration withMargin(base::Duration d, int64_t k) {
  // A zero result leaves a std::max over estimates unchanged, and the k check also prevents a
  // division by zero. Example: 3 s over 2 routes is 1.5 s each, and 2.25 s with the margin.
  if (d <= base::Duration() || k <= 0) return base::Duration();
  return base::Duration::FromNanoseconds(d.Nanoseconds() / k * 3 / 2);
}

}  // namespace

base::Result<std::shared_ptr<SessionGroupRunner>> NewSessionGroupRunner(SessionGroupConfig cfg) {
  if (cfg.KnockResourceID.empty()) {
    return std::unexpected(base::NewError("build session group: knock resource ID is empty"));
  }
  if (cfg.ResourcePublicKey.empty()) {
    return std::unexpected(
        base::NewError("build session group: protected resource ID is empty"));
  }
  if (!cfg.Admitter) return std::unexpected(base::NewError("build session group: admitter is nil"));
  if (!cfg.Sessions) {
    return std::unexpected(base::NewError("build session group: session factory is nil"));
  }
  std::shared_ptr<SessionGroupRunner> r(new SessionGroupRunner(std::move(cfg)));
  // The routes leave cfg so that desired is the one list that later edits have to keep up to date.
  // The runner is built first because validateDesiredRoutes reads the session factory from its
  // cfg.
  std::vector<LocalHTTPRoute> routes = std::move(r->cfg.Routes);
  r->cfg.Routes.clear();
  if (base::Error err = r->validateDesiredRoutes(routes)) {
    return std::unexpected(base::Errorf("build session group: %w", err));
  }
  SessionGroupConfig& c = r->cfg;
  if (c.MinBackoff < base::Duration() || c.MaxBackoff < base::Duration() ||
      c.RotationLead < base::Duration() || c.StopTimeout < base::Duration()) {
    return std::unexpected(base::NewError("build session group: durations cannot be negative"));
  }
  if (c.MinBackoff == base::Duration()) c.MinBackoff = kDefaultMinBackoff;
  if (c.MaxBackoff == base::Duration()) c.MaxBackoff = kDefaultMaxBackoff;
  if (c.StopTimeout == base::Duration()) c.StopTimeout = kDefaultStopTimeout;
  // This runs after the defaults are filled in, so a min backoff of 40 s with max left at zero is
  // rejected against the default 30 s.
  if (c.MaxBackoff < c.MinBackoff) {
    return std::unexpected(base::NewError("build session group: max backoff is below min backoff"));
  }
  for (auto& route : routes) r->desired.emplace(route.RouteID, std::move(route));
  return r;
}

// Members initialise in declaration order, so cfg, clock_ and drains must be declared in that
// order: each initialiser reads the ones before it.
SessionGroupRunner::SessionGroupRunner(SessionGroupConfig c)
    : cfg(std::move(c)),
      clock_(cfg.Clock ? *cfg.Clock : base::RealClock()),
      drains(clock_, cfg.Executor ? *cfg.Executor : base::Executor::Default()) {
  // applyMu is an event used as a lock, and raised means free. Without this first raise the first
  // lockApply would wait with nobody to release it.
  applyMu.Raise();
}

// The identity check runs for every factory; further checks run only if the factory also
// implements routeValidator.
base::Error SessionGroupRunner::validateDesiredRoutes(
    const std::vector<LocalHTTPRoute>& routes) const {
  if (base::Error err = validateGroupRouteIdentities(
          routes.size(), [&routes](size_t i) -> const LocalHTTPRoute& { return routes[i]; })) {
    return err;
  }
  if (auto* v = dynamic_cast<const routeValidator*>(cfg.Sessions.get())) {
    return v->ValidateRoutes(routes);
  }
  return base::Error();
}

// The caller must hold mu. Generation is the route's restart count, or 0 if it has none, so
// raising the count is how a restart reaches a session at the next Update.
std::vector<GroupRoute> SessionGroupRunner::desiredGroupRoutesLocked() const {
  std::vector<GroupRoute> out;
  out.reserve(desired.size());
  for (const auto& [id, route] : desired) {
    GroupRoute g;
    // Assigns only the LocalHTTPRoute part of g; Generation is set separately below.
    static_cast<LocalHTTPRoute&>(g) = route;
    auto it = restarts.find(id);
    g.Generation = it == restarts.end() ? 0 : it->second;
    out.push_back(std::move(g));
  }
  return out;
}

// The caller must hold mu. This is the form without generations that drains.retainRoutes takes.
std::vector<LocalHTTPRoute> SessionGroupRunner::desiredLocalRoutesLocked() const {
  std::vector<LocalHTTPRoute> out;
  out.reserve(desired.size());
  for (const auto& [id, route] : desired) out.push_back(route);
  return out;
}

bool SessionGroupRunner::desiredEmpty() {
  std::lock_guard<std::mutex> lock(mu);
  return desired.empty();
}

base::Duration SessionGroupRunner::measuredPerRoute() {
  std::lock_guard<std::mutex> lock(mu);
  return measuredPerRoute_;
}

// Coroutines here call this through base::Blocking so that retiring an admission does not hold up
// their executor.
base::Error SessionGroupRunner::retire(const Admission& admission) {
  return retireAdmission(*cfg.Admitter, cfg.StopTimeout, admission, clock_);
}

// Where both locks are needed, applyMu is taken first and mu inside it. Taking mu first would mean
// holding a std::mutex across a suspension.
base::Task<void> SessionGroupRunner::lockApply() { co_await applyMu.Wait(); }
void SessionGroupRunner::unlockApply() { applyMu.Raise(); }

// ---------------------------------------------------------------------------------------------
// Run

base::Task<base::Error> SessionGroupRunner::Run(base::Context ctx) {
  // The shared pointer lives in the coroutine's frame and keeps the runner alive until the run
  // ends, even if the caller drops its own.
  return run(shared_from_this(), std::move(ctx));
}

base::Task<base::Error> SessionGroupRunner::run(std::shared_ptr<SessionGroupRunner> self,
                                                base::Context ctx) {
  {
    std::lock_guard<std::mutex> lock(self->mu);
    // A second concurrent Run returns here without touching the flag that belongs to the first.
    if (self->running) co_return base::NewError("run session group: already running");
    self->running = true;
  }
  // Sessions still draining from an earlier run must finish first. If that fails, no cycle is
  // started, but running is still cleared below.
  base::Error err = co_await self->drains.stopAndWait(self->cfg.StopTimeout);
  if (!err) {
    err = co_await self->runCycles(ctx);
    self->drains.cancel();
    std::shared_ptr<groupCycle> last;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // Taking the session out of active first keeps a concurrent SetRoutes from updating a
      // session that is being stopped. It may be null, which stopCycle accepts.
      last = std::exchange(self->active, nullptr);
      self->rotating = false;
    }
    base::Error stopErr = co_await self->stopCycle(last);
    base::Error drainErr = co_await self->drains.stopAndWait(self->cfg.StopTimeout);
    err = base::Join({err, stopErr, drainErr});
  }
  {
    std::lock_guard<std::mutex> lock(self->mu);
    // Cleared last, so a new Run cannot begin while this one is still stopping sessions.
    self->running = false;
  }
  co_return err;
}

base::Task<base::Error> SessionGroupRunner::runCycles(base::Context ctx) {
  const base::Backoff schedule{.Initial = cfg.MinBackoff, .Max = cfg.MaxBackoff};
  // Doubles as the state of the no-session path only: it grows through schedule.Next on each
  // failed start and returns to the initial value after a success.
  base::Duration backoff = schedule.Initial;
  for (;;) {
    if (base::Error err = ctx.Err()) co_return err;
    std::shared_ptr<groupCycle> current;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = active;
    }
    if (!current) {
      CycleResult started = co_await startReadyCycle(ctx, nullptr);
      if (!started) {
        base::Error err = started.error();
        if (terminal(err)) co_return err;
        base::Error waitErr =
            co_await retryAfterTask(ctx, cfg.OnRetry, err, base::HalfJitter(backoff), clock_);
        if (waitErr) co_return waitErr;
        backoff = schedule.Next(backoff);
        continue;
      }
      backoff = schedule.Initial;
      co_await promote(ctx, *started);
      // promote can withdraw routes whose resource is unavailable, and a caller can remove routes
      // meanwhile, so the set may have become empty.
      if (desiredEmpty()) co_return base::Error(ErrNoRoutesLeft);
      continue;
    }

    // The deadline is worked out again on each pass because it depends on the route count and the
    // measured registration time, both of which can change while waiting.
    const base::ClockDeadline rotation{&clock_, rotateAt(*current)};
    // The result is the position of the argument that fired: 0 rotation, 1 changes, 2 session
    // done, 3 wake, 4 drains, and 5, handled by default, the context.
    const int event = co_await base::Select(rotation, current->session->Changes(),
                                            current->session->Done(), wake, drains.changed, ctx);
    switch (event) {
      case 0: {
        // Must come before the successor starts, so that from here on apply gives newly added
        // routes to the successor and not to the session about to be replaced.
        co_await setRotating();
        CycleResult next = co_await startReadyCycle(ctx, current);
        if (next) {
          std::shared_ptr<groupCycle> fresh = *next;
          auto admitter = cfg.Admitter;
          const base::Duration stopTimeout = cfg.StopTimeout;
          base::Clock* clock = &clock_;
          Admission old = current->admission;
          // The closure owns copies of the admission and timeout and shares the admitter, so it
          // does not depend on the cycle object. The clock is held by pointer and must outlive the
          // drain.
          cycleDrainSet::Retirement retirement = [admitter, stopTimeout, old, clock] {
            return retireAdmission(*admitter, stopTimeout, old, *clock);
          };
          // The old session is handed over before the new one is promoted. If that fails, the new
          // session has never been active and can be discarded, and both are stopped here before
          // the run ends.
          base::Error handErr = co_await drains.start(current->session, current->expiresAtWall,
                                                      stopTimeout, std::move(retirement));
          if (handErr) {
            {
              std::lock_guard<std::mutex> lock(mu);
              // Clearing active stops run from stopping and retiring this same cycle a second
              // time.
              if (active == current) active = nullptr;
              rotating = false;
            }
            base::Error failErr = co_await failCycle(fresh, handErr);
            base::Error stopErr = co_await stopCycle(current);
            co_return base::Join({failErr, stopErr});
          }
          co_await promote(ctx, fresh);
          std::vector<LocalHTTPRoute> keep;
          {
            std::lock_guard<std::mutex> lock(mu);
            // The set is read again after the handover, since a removal made before the old
            // session joined the drain set could not have reached it there.
            keep = desiredLocalRoutesLocked();
          }
          co_await drains.retainRoutes(std::move(keep));
          if (desiredEmpty()) co_return base::Error(ErrNoRoutesLeft);
          break;
        }
        base::Error err = next.error();
        if (terminal(err)) co_return err;
        // On a non-terminal error startReadyCycle gives up only at expiry or when its wait or
        // context is cut short. Before expiry the old session is kept, and the next pass checks
        // the context first.
        if (clock_.Steady() < current->expiresAt) break;
        {
          std::lock_guard<std::mutex> lock(mu);
          // The old admission has run out, so its session is dropped and the next pass starts
          // afresh through the path without a predecessor.
          if (active == current) active = nullptr;
          rotating = false;
        }
        base::Error stopErr = co_await stopCycle(current);
        if (stopErr) co_return base::Join({err, stopErr});
        break;
      }
      case 1:
        co_await healDivergence(ctx);
        co_await reportActive(ctx);
        if (desiredEmpty()) co_return base::Error(ErrNoRoutesLeft);
        break;
      case 2: {
        // The session ended by itself. An unavailable resource or a failed stop ends the run;
        // otherwise the next pass starts a new session without waiting.
        base::Error endErr = current->session->Err();
        {
          std::lock_guard<std::mutex> lock(mu);
          if (active == current) active = nullptr;
          rotating = false;
        }
        base::Error stopErr = co_await stopCycle(current);
        if (base::Is(endErr, ErrResourceUnavailable)) co_return base::Join({endErr, stopErr});
        if (stopErr) co_return base::Join({endErr, stopErr});
        break;
      }
      case 3:
        co_await healDivergence(ctx);
        break;
      case 4:
        // A drain change without an error only causes another pass.
        if (base::Error err = drains.takeError()) co_return err;
        break;
      default:
        co_return ctx.Err();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Starting cycles

base::Task<SessionGroupRunner::CycleResult> SessionGroupRunner::startReadyCycle(
    base::Context ctx, std::shared_ptr<groupCycle> pred) {
  // Without a predecessor there is one attempt, and runCycles does the waiting. With one, retries
  // stay here while the old session serves, until its admission expires.
  if (!pred) co_return co_await startCycleAttempt(ctx, nullptr);
  const base::Backoff schedule{.Initial = cfg.MinBackoff, .Max = cfg.MaxBackoff};
  base::Duration b = schedule.Initial;
  for (;;) {
    CycleResult r = co_await startCycleAttempt(ctx, pred);
    if (r) co_return r;
    base::Error err = r.error();
    if (terminal(err)) co_return r;
    const base::Duration left = pred->expiresAt - clock_.Steady();
    if (left <= base::Duration() || ctx.Err()) co_return r;
    // The wait is cut to the time left: a jittered wait of 8 s with 3 s remaining becomes 3 s.
    const base::Duration d = std::min(base::HalfJitter(b), left);
    base::Error waitErr = co_await retryAfterTask(ctx, cfg.OnRetry, err, d, clock_);
    // Returns the attempt's own error, which says more than the interrupted wait.
    if (waitErr) co_return r;
    b = schedule.Next(b);
  }
}

base::Task<SessionGroupRunner::CycleResult> SessionGroupRunner::startCycleAttempt(
    base::Context ctx, std::shared_ptr<groupCycle> pred) {
  base::Context actx = ctx;
  base::CancelFunc cancel = [] {};
  if (pred) {
    // Admission and session start may take no longer than the old admission has left. The later
    // apply and awaitReady use ctx, and awaitReady keeps its own deadline.
    std::tie(actx, cancel) =
        base::WithClockTimeout(ctx, clock_, pred->expiresAt - clock_.Steady());
  }
  // Runs the cancel function on every way out, including the early returns and success, so actx
  // does not outlive this attempt.
  struct Cancel {
    base::CancelFunc fn;
    ~Cancel() { fn(); }
  } cancelOnExit{cancel};

  std::vector<GroupRoute> routes;
  {
    std::lock_guard<std::mutex> lock(mu);
    routes = desiredGroupRoutesLocked();
  }
  if (routes.empty()) co_return std::unexpected(base::Error(ErrNoRoutesLeft));

  // Both times are taken before the request, so the computed expiry errs on the early side. If
  // Admit takes 2 s and grants 60 s, 58 s remain when it returns. The steady time drives deadlines
  // here; the wall time is passed to the drain set.
  const base::Duration t0 = clock_.Steady();
  const base::Time t0Wall = clock_.Now();
  auto admit = [this, &actx] {
    return cfg.Admitter->Admit(actx, cfg.KnockResourceID, cfg.ResourcePublicKey);
  };
  base::Result<Admission> admitted = co_await base::Blocking(admit);
  if (!admitted) co_return std::unexpected(admitted.error());
  Admission admission = std::move(*admitted);

  if (base::Error err =
          validateAdmission(cfg.KnockResourceID, cfg.ResourcePublicKey, admission)) {
    // The admission was granted even though it does not match the request, so it has to be given
    // back.
    auto retirement = [this, &admission] { return retire(admission); };
    base::Error retireErr = co_await base::Blocking(retirement);
    co_return std::unexpected(base::Join({err, retireErr}));
  }

  auto c = std::make_shared<groupCycle>();
  c->expiresAt = t0 + admission.OpenTime;
  c->expiresAtWall = t0Wall.Add(admission.OpenTime);
  base::Result<std::shared_ptr<GroupServingSession>> session =
      co_await cfg.Sessions->Start(actx, admission, routes);
  // A null session counts as a failed start, and the admission is retired because no cycle will
  // own it.
  if (!session || !*session) {
    base::Error err = session ? base::NewError("session factory returned no session")
                              : session.error();
    auto retirement = [this, &admission] { return retire(admission); };
    base::Error retireErr = co_await base::Blocking(retirement);
    co_return std::unexpected(base::Join({err, retireErr}));
  }
  c->admission = std::move(admission);
  c->session = std::move(*session);
  // observeRegistration times these starting routes separately from those added later.
  for (const auto& route : routes) c->initial.insert(route.RouteID);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Publishing c first lets concurrent edits reach it through apply. The apply that follows
    // brings in edits made after the route snapshot, while admission and start were under way.
    pending = c;
  }
  (void)co_await apply(ctx);
  co_return co_await awaitReady(ctx, c, pred);
}

// Returns c once it can take over. Each failing exit goes through failCycle, which stops the
// session and retires the admission, so the caller has nothing to clean up.
base::Task<SessionGroupRunner::CycleResult> SessionGroupRunner::awaitReady(
    base::Context ctx, std::shared_ptr<groupCycle> c, std::shared_ptr<groupCycle> pred) {
  base::Duration deadline = c->expiresAt;
  // The successor must be ready before either admission runs out.
  if (pred && pred->expiresAt < deadline) deadline = pred->expiresAt;
  const base::ClockDeadline until{&clock_, deadline};
  for (;;) {
    if (c->session->Done().Closed()) {
      base::Error err = co_await failCycle(c, base::Error());
      co_return std::unexpected(err);
    }
    std::map<std::string, RouteState> states = c->session->RouteStates();
    // Routes with an unavailable resource leave the desired set here, so they no longer count
    // among those the successor must serve.
    co_await withdrawGone(ctx, states);
    if (desiredEmpty()) {
      base::Error err = co_await failCycle(c, base::Error(ErrNoRoutesLeft));
      co_return std::unexpected(err);
    }
    observeRegistration(*c, states, clock_.Steady());
    if (cycleServing(pred.get(), states)) co_return c;

    const int event =
        co_await base::Select(c->session->Changes(), c->session->Done(), until, ctx);
    if (event == 0) continue;
    if (event == 1) {
      base::Error err = co_await failCycle(c, base::Error());
      co_return std::unexpected(err);
    }
    if (event == 3) {
      base::Error err = co_await failCycle(c, ctx.Err());
      co_return std::unexpected(err);
    }
    // Only the deadline gets this far. The states are read once more because they may have changed
    // since the last pass.
    states = c->session->RouteStates();
    co_await withdrawGone(ctx, states);
    if (desiredEmpty()) {
      base::Error err = co_await failCycle(c, base::Error(ErrNoRoutesLeft));
      co_return std::unexpected(err);
    }
    observeRegistration(*c, states, clock_.Steady());
    const bool anyServing = std::any_of(states.begin(), states.end(), [](const auto& kv) {
      return kv.second.Phase == RoutePhase::kServing;
    });
    // The old session is expiring anyway, so a successor serving at least one route is better than
    // none. Routes lost in the switch are reported.
    if (pred && anyServing) {
      reportNotServing(*pred, states);
      co_return c;
    }
    base::Error err = co_await failCycle(c, base::Error(base::ErrDeadlineExceeded));
    co_return std::unexpected(err);
  }
}

// Asks the session for its list when it offers one and otherwise goes by phase. Routes no longer
// desired are left out, so a removed route cannot hold up the switch.
std::set<std::string> SessionGroupRunner::predecessorServing(groupCycle& pred) {
  std::set<std::string> serving;
  if (auto* lister = dynamic_cast<servingRouteLister*>(pred.session.get())) {
    serving = lister->ServingRouteIDs();
  } else {
    for (const auto& [id, state] : pred.session->RouteStates()) {
      if (state.Phase == RoutePhase::kServing) serving.insert(id);
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(serving, [this](const std::string& id) { return !desired.contains(id); });
  return serving;
}

bool SessionGroupRunner::cycleServing(groupCycle* pred,
                                      const std::map<std::string, RouteState>& states) {
  auto serves = [&states](const std::string& id) {
    auto it = states.find(id);
    return it != states.end() && it->second.Phase == RoutePhase::kServing;
  };
  // If the old session serves a and b, the new one must serve both, while a pending c does not
  // matter. If the old one serves nothing, or there is none, one serving route is enough.
  std::set<std::string> before;
  if (pred) before = predecessorServing(*pred);
  if (!before.empty()) return std::all_of(before.begin(), before.end(), serves);
  return std::any_of(states.begin(), states.end(), [](const auto& kv) {
    return kv.second.Phase == RoutePhase::kServing;
  });
}

void SessionGroupRunner::reportNotServing(groupCycle& pred,
                                          const std::map<std::string, RouteState>& states) {
  if (!cfg.OnRouteFailed) return;
  // Reporting does not remove a route: it stays desired and may still come up on the new session.
  for (const std::string& id : predecessorServing(pred)) {
    auto it = states.find(id);
    if (it != states.end() && it->second.Phase == RoutePhase::kServing) continue;
    base::Error err = base::Errorf(
        "%w on the replacement session before the prior admission expired", ErrRouteNotServing);
    if (it != states.end() && it->second.Err) err = base::Errorf("%w: %w", err, it->second.Err);
    cfg.OnRouteFailed(id, err);
  }
}

base::Task<base::Error> SessionGroupRunner::failCycle(std::shared_ptr<groupCycle> c,
                                                      base::Error cause) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Done first so that apply stops sending updates to a session that is going away.
    if (pending == c) pending = nullptr;
  }
  if (!cause) cause = c->session->Err();
  // The session is stopped before its admission is retired, so it is not cut off while still
  // closing down.
  base::Error stopErr = co_await stopServingSession(c->session, cfg.StopTimeout, clock_);
  auto retirement = [this, &c] { return retire(c->admission); };
  base::Error retireErr = co_await base::Blocking(retirement);
  base::Error err = base::Join({cause, stopErr, retireErr});
  if (!err) err = base::Error(errEndedBeforeServing);
  co_return err;
}

base::Task<base::Error> SessionGroupRunner::stopCycle(std::shared_ptr<groupCycle> c) {
  // Null is allowed so that run can call this when no session was active.
  if (!c) co_return base::Error();
  base::Error stopErr = co_await stopServingSession(c->session, cfg.StopTimeout, clock_);
  auto retirement = [this, &c] { return retire(c->admission); };
  base::Error retireErr = co_await base::Blocking(retirement);
  co_return base::Join({stopErr, retireErr});
}

// ---------------------------------------------------------------------------------------------
// Promotion and reports

base::Task<void> SessionGroupRunner::promote(base::Context ctx, std::shared_ptr<groupCycle> c) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // These fields change in one locked step, so apply never sees c as neither pending nor active.
    // Clearing reported makes serving routes announce themselves again under the new admission.
    active = c;
    if (pending == c) pending = nullptr;
    rotating = false;
    reported.clear();
  }
  if (cfg.OnServing) cfg.OnServing(c->admission);
  co_await reportActive(ctx);
}

base::Task<void> SessionGroupRunner::reportActive(base::Context ctx) {
  std::shared_ptr<groupCycle> c;
  {
    std::lock_guard<std::mutex> lock(mu);
    c = active;
  }
  if (!c) co_return;
  std::map<std::string, RouteState> states = c->session->RouteStates();
  co_await withdrawGone(ctx, states);
  std::vector<std::string> serving;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, state] : states) {
      if (state.Phase != RoutePhase::kServing) continue;
      // A route is announced once per proxy name, and again if that name changes.
      std::string& last = reported[id];
      if (last == state.ProxyName) continue;
      last = state.ProxyName;
      serving.push_back(id);
    }
  }
  // Placed before the callback check so that timing is measured even when nobody listens for
  // serving routes.
  observeRegistration(*c, states, clock_.Steady());
  if (!cfg.OnRouteServing) co_return;
  for (const std::string& id : serving) cfg.OnRouteServing(id, c->admission);
}

// states is taken by value because the coroutine suspends and must not depend on the caller's map.
base::Task<void> SessionGroupRunner::withdrawGone(base::Context ctx,
                                                  std::map<std::string, RouteState> states) {
  std::vector<std::pair<std::string, base::Error>> removed;
  std::vector<LocalHTTPRoute> keep;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, state] : states) {
      if (state.Phase != RoutePhase::kFailed || !base::Is(state.Err, ErrResourceUnavailable)) {
        continue;
      }
      // A route already withdrawn is skipped, so its failure is reported once. The raised count
      // gives the ID a new generation if it is added again.
      if (desired.erase(id) == 0) continue;
      ++restarts[id];
      removed.emplace_back(id, state.Err);
    }
    if (removed.empty()) co_return;
    keep = desiredLocalRoutesLocked();
  }
  co_await drains.retainRoutes(std::move(keep));
  base::Error err = co_await apply(ctx);
  if (err) {
    std::lock_guard<std::mutex> lock(mu);
    // The sessions may still hold the withdrawn routes; the flag makes healDivergence try again.
    divergent = true;
  }
  if (!cfg.OnRouteFailed) co_return;
  for (const auto& [id, cause] : removed) cfg.OnRouteFailed(id, cause);
}

// ---------------------------------------------------------------------------------------------
// Rotation time and measurement

base::Duration SessionGroupRunner::rotateAt(groupCycle& c) {
  size_t n;
  base::Duration per;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = desired.size();
    per = measuredPerRoute_;
  }
  // The lead is capped at half the open time, since otherwise a short admission would rotate as
  // soon as it began. With 40 s open and a 30 s need, the lead is 20 s. With an hour open and 1000
  // routes at the 50 ms floor, need and lead are both 50 s.
  const base::Duration half = c.admission.OpenTime / 2;
  base::Duration need = std::max(cfg.RotationLead, kLeadNeedFloor);
  need = std::max(need, std::max(per, kPerRouteFloor) * static_cast<int64_t>(n));
  base::Duration lead = need;
  lead = std::max(lead, std::min(half, kLeadLowerBound));
  lead = std::min(lead, half);
  // runCycles calls this on every pass, so the callback fires only when the route count or the
  // need differs from the last report.
  if (lead < need && (c.capReported != static_cast<int>(n) || c.capReportedNeed != need)) {
    c.capReported = static_cast<int>(n);
    c.capReportedNeed = need;
    if (cfg.OnRotationLeadCapped) cfg.OnRotationLeadCapped(static_cast<int>(n), need, lead);
  }
  return c.expiresAt - lead;
}

// Estimates registration time per route, which rotateAt multiplies by the route count. Routes
// added later are timed as a batch, and the starting routes separately below.
void SessionGroupRunner::observeRegistration(groupCycle& c,
                                             const std::map<std::string, RouteState>& states,
                                             base::Duration now) {
  // Routes added to the running session.
  bool freshPending = false;
  size_t pendingAll = 0;
  for (const auto& [id, state] : states) {
    if (state.Phase != RoutePhase::kPending) continue;
    ++pendingAll;
    // A pending route outside both sets starts a new batch, made up of the pending routes that
    // were not there at the start.
    if (!c.initial.contains(id) && !c.added.contains(id)) freshPending = true;
  }
  if (freshPending) {
    c.added.clear();
    for (const auto& [id, state] : states) {
      if (!c.initial.contains(id) && state.Phase == RoutePhase::kPending) c.added.insert(id);
    }
    c.addedStarted.reset();
    c.addedHighWater = 0;
    c.addedFirst = 0;
    c.addedSingleton.reset();
    // A lone pending route has no earlier one to measure from, so its wait is timed from now. With
    // others pending, that wait would include their registration too.
    if (c.added.size() == 1 && pendingAll == 1) c.addedSingleton = now;
  }
  size_t s = 0;
  size_t p = 0;
  for (const std::string& id : c.added) {
    auto it = states.find(id);
    if (it == states.end()) continue;
    if (it->second.Phase == RoutePhase::kServing) ++s;
    if (it->second.Phase == RoutePhase::kPending) ++p;
  }
  if (s > c.addedHighWater) {
    c.addedHighWater = s;
    if (!c.addedStarted) {
      c.addedStarted = now;
      c.addedFirst = s;
    }
    base::Duration estimate;
    if (s > c.addedFirst) {
      // The first routes seen serving set the starting point and are not counted. If 2 serve at 10
      // s and 6 at 12 s, that is 2 s over 4 routes, or 750 ms with the margin.
      estimate = withMargin(now - *c.addedStarted, static_cast<int64_t>(s - c.addedFirst));
    } else if (c.addedSingleton) {
      estimate = withMargin(now - *c.addedSingleton, 1);
    }
    c.addedPerRoute = std::max(c.addedPerRoute, estimate);
    std::lock_guard<std::mutex> lock(mu);
    // Later batches can only raise the shared figure, whereas the starting routes below replace
    // it.
    measuredPerRoute_ = std::max(measuredPerRoute_, c.addedPerRoute);
  }
  if (p == 0) c.added.clear();

  // The routes the session started with.
  if (c.measured) return;
  size_t k = 0;
  for (const std::string& id : c.initial) {
    auto it = states.find(id);
    if (it != states.end() && it->second.Phase == RoutePhase::kServing) ++k;
  }
  if (k == 0) return;
  // The first sighting is the baseline, which is why k - 1 routes are counted below. One serving
  // at 1 s and 11 at 3 s gives 200 ms each, or 300 ms with the margin.
  if (!c.firstServingAt) c.firstServingAt = now;
  if (k <= c.highWater) return;
  c.highWater = k;
  // Once every starting route serves, the measurement is closed, so later restarts cannot distort
  // it.
  c.measured = k >= c.initial.size();
  if (k >= 2) {
    const base::Duration estimate =
        withMargin(now - *c.firstServingAt, static_cast<int64_t>(k - 1));
    std::lock_guard<std::mutex> lock(mu);
    // Replaces the figure from earlier sessions. If the starting routes are first seen serving
    // together, the estimate is zero and rotateAt's floor may apply.
    measuredPerRoute_ = std::max(estimate, c.addedPerRoute);
  }
}

// ---------------------------------------------------------------------------------------------
// Route-set changes

base::Task<base::Error> SessionGroupRunner::SetRoutes(base::Context ctx,
                                                      std::vector<LocalHTTPRoute> routes) {
  if (base::Error err = validateDesiredRoutes(routes)) {
    co_return base::Errorf("set session group routes: %w", err);
  }
  std::vector<LocalHTTPRoute> keep;
  {
    std::lock_guard<std::mutex> lock(mu);
    std::map<std::string, LocalHTTPRoute> next;
    for (auto& route : routes) {
      auto old = desired.find(route.RouteID);
      // next is built in full before desired is replaced, so a rejection here leaves the current
      // set unchanged.
      if (old != desired.end() &&
          (old->second.ResourcePublicKey != route.ResourcePublicKey ||
           old->second.ConnectorRoutingID != route.ConnectorRoutingID)) {
        co_return base::Errorf(
            "set session group routes: route %q changes its resource identity in place "
            "(resource %q to %q, routing %q to %q); remove the route and add it again",
            route.RouteID, old->second.ResourcePublicKey, route.ResourcePublicKey,
            old->second.ConnectorRoutingID, route.ConnectorRoutingID);
      }
      next.emplace(route.RouteID, std::move(route));
    }
    for (const auto& [id, old] : desired) {
      auto now = next.find(id);
      // Changed and removed routes both get a new generation. The count outlives removal, so a
      // route removed at generation 0 and added again comes back as 1.
      if (now == next.end() || !now->second.Equal(old)) ++restarts[id];
    }
    desired = std::move(next);
    keep = desiredLocalRoutesLocked();
  }
  co_await drains.retainRoutes(std::move(keep));
  // An error here does not undo the edit: the new set stays desired and the run loop tries to
  // apply it again.
  co_return co_await applyAndWake(ctx);
}

base::Task<base::Error> SessionGroupRunner::RestartRoute(base::Context ctx, std::string routeID) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!desired.contains(routeID)) {
      co_return base::Errorf("restart session group route: %q is not in the group", routeID);
    }
    // The definition stays the same; the higher generation alone tells the sessions to restart the
    // route.
    ++restarts[routeID];
  }
  co_return co_await applyAndWake(ctx);
}

std::map<std::string, RouteState> SessionGroupRunner::RouteStates() {
  std::shared_ptr<groupCycle> c;
  {
    std::lock_guard<std::mutex> lock(mu);
    c = active;
  }
  // A pending successor is not shown; without an active session the result is empty.
  if (!c) return {};
  return c->session->RouteStates();
}

base::Task<void> SessionGroupRunner::setRotating() {
  // Waits for an apply that read rotating as false to finish, so no update based on the old value
  // reaches the active session afterwards.
  co_await lockApply();
  {
    std::lock_guard<std::mutex> lock(mu);
    rotating = true;
  }
  unlockApply();
}

base::Task<base::Error> SessionGroupRunner::apply(base::Context ctx) {
  co_await lockApply();
  std::vector<GroupRoute> routes;
  std::shared_ptr<groupCycle> a;
  std::shared_ptr<groupCycle> p;
  bool rot;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Read after the lock is taken, so whichever apply runs last pushes the newest set.
    routes = desiredGroupRoutesLocked();
    a = active;
    p = pending;
    rot = rotating;
  }
  std::vector<base::Error> errs;
  if (p && p != a && !p->session->Done().Closed()) {
    base::Error err = co_await p->session->Update(ctx, routes);
    // A session may end between the Done check and the update. That is not an update failure,
    // since its end is handled by whoever waits on Done.
    if (err && !base::Is(err, ErrKIVSessionGroupEnded)) {
      errs.push_back(base::Errorf("replacement session: %w", err));
    }
  }
  if (a && !a->session->Done().Closed()) {
    if (rot) {
      const std::map<std::string, RouteState> states = a->session->RouteStates();
      // During rotation the active session keeps only routes it already has and that have not
      // failed; new ones go to the successor.
      std::erase_if(routes, [&states](const GroupRoute& r) {
        auto it = states.find(r.RouteID);
        return it == states.end() || it->second.Phase == RoutePhase::kFailed;
      });
    }
    base::Error err = co_await a->session->Update(ctx, std::move(routes));
    if (err && !base::Is(err, ErrKIVSessionGroupEnded)) {
      errs.push_back(base::Errorf("active session: %w", err));
    }
  }
  // There is no return between lockApply and here; an added early exit would have to release the
  // lock as well.
  unlockApply();
  co_return base::Join(errs);
}

base::Task<base::Error> SessionGroupRunner::applyAndWake(base::Context ctx) {
  base::Error err = co_await apply(ctx);
  if (err) {
    std::lock_guard<std::mutex> lock(mu);
    divergent = true;
  }
  // Raised on success too, because a different route count moves the rotation time. On failure
  // divergent is already set, so the woken loop sees it.
  wake.Raise();
  co_return err;
}

base::Task<void> SessionGroupRunner::healDivergence(base::Context ctx) {
  bool was;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Cleared before applying, so a failure recorded by another caller meanwhile is not wiped out.
    // If this attempt fails, the flag waits for the next change or wake.
    was = std::exchange(divergent, false);
  }
  if (!was) co_return;
  base::Error err = co_await apply(ctx);
  if (err) {
    std::lock_guard<std::mutex> lock(mu);
    divergent = true;
  }
}

}  // namespace connector::share
