/*
 * Keeps the HTTP proxies of a group of routes registered with a tunnel service and reports how
 * each route is doing. The run task starts the service and waits for its end, while the watch task
 * polls: observe turns proxy status into route phases and releases waiting routes, then push sends
 * the released set if it is owed. Callers replace the set with Update, which pushes at once. The
 * entry map, guarded by mu_, is what all of them share; version_ counts changes to the wanted set
 * and pushed_ is the last version the service took, so a difference means a push is owed. Work
 * that may block goes through base::Blocking.
 */
#include "connector/share/session.h"

#include <algorithm>
#include <utility>

#include "base/backoff.h"
#include "base/encoding.h"
#include "base/format.h"
#include "connector/config/proxy_name.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/client/service.h"
#include "tunnel/config/filter.h"
#include "tunnel/config/validation/validation.h"

namespace connector::share {

namespace v1 = tunnel::config::v1;

std::string GroupRoute::String() const {
  return base::Sprintf("share.GroupRoute{%s, Generation:%d}", LocalHTTPRoute::String(),
                       Generation);
}

std::string_view RoutePhaseText(RoutePhase phase) {
  switch (phase) {
    case RoutePhase::kPending:
      return "pending";
    case RoutePhase::kServing:
      return "serving";
    case RoutePhase::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumerators, which then reads as pending.
  return "pending";
}

// Checks run route by route and the first failure is returned, naming the earlier route as well
// for a duplicate: if routes 0 and 2 share an ID, the error is for routes[2] and points to
// routes[0].
base::Error validateGroupRouteIdentities(size_t count,
                                         const std::function<const LocalHTTPRoute&(size_t)>& at) {
  if (count == 0) return base::NewError("session group has no routes");
  if (count > kMaxGroupRoutes) {
    return base::Errorf("session group has %d routes; one admission carries at most %d", count,
                        kMaxGroupRoutes);
  }
  // The keys are views into the strings of the routes, so the accessor must return references to
  // objects that outlive the loop, not to temporaries.
  std::unordered_map<std::string_view, size_t> ids, resources, routing;
  ids.reserve(count);
  resources.reserve(count);
  routing.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const LocalHTTPRoute& r = at(i);
    if (base::Error err = validateLocalHTTPRoute(r)) {
      return base::Errorf("routes[%d] (%s): %w", i, r.RouteID, err);
    }
    if (auto [it, fresh] = ids.emplace(r.RouteID, i); !fresh) {
      return base::Errorf("routes[%d]: route ID %q is already used by routes[%d]", i, r.RouteID,
                          it->second);
    }
    if (auto [it, fresh] = resources.emplace(r.ResourcePublicKey, i); !fresh) {
      return base::Errorf("routes[%d] (%s): resource ID %q is already used by routes[%d]", i,
                          r.RouteID, r.ResourcePublicKey, it->second);
    }
    if (auto [it, fresh] = routing.emplace(r.ConnectorRoutingID, i); !fresh) {
      return base::Errorf("routes[%d] (%s): connector routing ID %q is already used by routes[%d]",
                          i, r.RouteID, r.ConnectorRoutingID, it->second);
    }
  }
  return base::Error();
}

base::Error validateGroupRouteIdentities(const std::vector<GroupRoute>& routes) {
  // The lambda names its return type because a deduced one would be a GroupRoute copy, leaving the
  // views in the maps dangling.
  return validateGroupRouteIdentities(
      routes.size(), [&routes](size_t i) -> const LocalHTTPRoute& { return routes[i]; });
}

// Session 36 with generation 37 gives the discriminator "nhp10-r11", which is then normalized;
// generation 0 adds no "-r" part. If normalization leaves nothing, the bare route ID is the name.
std::string groupProxyName(const GroupRoute& route, uint64_t sessionID) {
  std::string discriminator = "nhp" + base::EncodeBase36(sessionID);
  if (route.Generation != 0) discriminator += "-r" + base::EncodeBase36(route.Generation);
  std::string suffix = connector::config::normalizeProxyDiscriminator(discriminator);
  if (suffix.empty()) return route.RouteID;
  return route.RouteID + "-" + suffix;
}

base::Result<RenderedProxies> renderGroupProxies(const std::vector<GroupRoute>& routes,
                                                 uint64_t sessionID) {
  RenderedProxies out;
  out.Proxies.reserve(routes.size());
  out.Names.reserve(routes.size());
  std::unordered_map<std::string, size_t> seen;
  seen.reserve(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    std::string name = groupProxyName(routes[i], sessionID);
    if (auto [it, fresh] = seen.emplace(name, i); !fresh) {
      return std::unexpected(base::Errorf("routes %q and %q render the same proxy name %q",
                                          routes[it->second].RouteID, routes[i].RouteID, name));
    }
    // The name is copied into the proxy before the next line moves it away.
    out.Proxies.push_back(std::make_shared<v1::HTTPProxyConfig>(buildRouteProxy(routes[i], name)));
    out.Names.push_back(std::move(name));
  }
  return out;
}

base::Result<ProxyList> completeGroupProxies(const v1::ClientCommonConfig& common,
                                             ProxyList proxies) {
  // An empty visitor list goes in because a session only has proxies; the visitors that come back
  // are not used.
  auto [kept, visitors] = tunnel::config::FilterClientConfigurers(&common, proxies, {});
  if (kept.size() != proxies.size()) {
    std::vector<std::string> dropped;
    // Finds the dropped names by walking both lists together, so it relies on the filter keeping
    // the order and the same pointers: with A, B, C given and A, C kept, only B fails to match and
    // is named.
    size_t k = 0;
    for (const auto& p : proxies) {
      if (k < kept.size() && kept[k] == p) {
        ++k;
      } else {
        dropped.push_back(p->GetBaseConfig().Name);
      }
    }
    return std::unexpected(base::Errorf("KIV client config filters out proxies %q", dropped));
  }
  // Completion comes before validation, so the checks see the filled-in configuration.
  for (auto& p : kept) p->Complete();
  for (const auto& p : kept) {
    if (base::Error err = tunnel::config::validation::ValidateProxyConfigurerForClient(*p)) {
      return std::unexpected(
          base::Errorf("validate KIV proxy %q: %w", p->GetBaseConfig().Name, err));
    }
  }
  return kept;
}

// Only a start error carries a failure; no status and other phases read as pending without error.
// The error's tag then decides its reach: three tags condemn the admission and so the session,
// "resource_not_found" fails this route for good, and another tag leaves the route pending with
// the error attached.
routeStatusClass inspectRouteStatus(const tunnel::client::proxy::ProxyPhaseReading* status) {
  namespace proxy = tunnel::client::proxy;
  if (status == nullptr) return {};
  if (status->Phase == proxy::ProxyPhaseRunning) return {.phase = RoutePhase::kServing};
  if (status->Phase != proxy::ProxyPhaseStartErr) return {};
  const std::string tag = proxyStartErrorTag(status->Err);
  if (tag == "knock_invalid" || tag == "owner_missing" || tag == "session_stale") {
    return {.sessionErr = base::Errorf("%w: %s", ErrAdmissionUnusable, status->Err)};
  }
  if (tag == "resource_not_found") {
    return {.phase = RoutePhase::kFailed,
            .routeErr = base::Errorf("%w: %s", ErrResourceUnavailable, status->Err)};
  }
  return {.routeErr = base::NewError(status->Err)};
}

kivGroupSession::kivGroupSession(std::shared_ptr<kivGroupService> svc,
                                 std::shared_ptr<tunnel::client::StatusExporter> status,
                                 v1::ClientCommonConfig common, uint64_t sessionID,
                                 base::Duration poll, base::Clock& clock)
    : svc_(std::move(svc)),
      status_(std::move(status)),
      common_(std::move(common)),
      sessionID_(sessionID),
      poll_(poll),
      clock_(clock) {
  // The context descends from no caller's context, so only cancel_ ends it.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// The pointers are written without a lock, while both tasks read them without one; that is why
// this has to happen before start.
void kivGroupSession::setService(std::shared_ptr<kivGroupService> svc,
                                 std::shared_ptr<tunnel::client::StatusExporter> status) {
  svc_ = std::move(svc);
  status_ = std::move(status);
}

// Of 40 routes, the 16 with the lowest identifiers are released here and 24 wait. version_ stays
// as it is, so this first set does not count as an owed push and pushDue stays false until
// something changes later.
void kivGroupSession::initRoutes(const std::vector<GroupRoute>& routes) {
  std::lock_guard lock(mu_);
  routes_.reserve(routes.size());
  for (const GroupRoute& r : routes) {
    groupRouteEntry e;
    e.route = r;
    // Clones the headers so that the entry does not depend on the caller's route.
    e.route.RequestHeaders = cloneRequestHeaders(r.RequestHeaders);
    e.name = groupProxyName(r, sessionID_);
    routes_.emplace(r.RouteID, std::move(e));
  }
  ++routesEpoch_;
  releaseWindowLocked();
}

std::shared_ptr<kivGroupSession> newKIVGroupSession(
    std::shared_ptr<kivGroupService> svc, std::shared_ptr<tunnel::client::StatusExporter> status,
    const v1::ClientCommonConfig& common, uint64_t sessionID, base::Duration poll,
    const std::vector<GroupRoute>& routes, base::Clock& clock) {
  auto s = std::make_shared<kivGroupSession>(std::move(svc), std::move(status), common, sessionID,
                                             poll, clock);
  s->initRoutes(routes);
  return s;
}

// The task holds a shared pointer, which keeps the session alive until run ends. The session must
// already be owned by a shared_ptr, as newKIVGroupSession arranges.
void kivGroupSession::start(base::Executor& executor) {
  base::Spawn(executor, "kiv group session", run(shared_from_this()));
}

base::Task<void> kivGroupSession::run(std::shared_ptr<kivGroupSession> self) {
  base::Spawn("kiv group watch", watch(self));
  std::shared_ptr<kivGroupService> svc = self->svc_;
  base::Context ctx = self->ctx_;
  // The service holds a thread only while it logs in; its end is awaited here with none, so a
  // daemon with a session per share does not pay a waiting thread for each.
  struct serviceEnd {
    std::mutex mu;
    base::Error err;
    base::Broadcast ended;
  };
  // Shared with the callback, which may be called long after Start has returned.
  auto end = std::make_shared<serviceEnd>();
  auto startService = [svc, ctx, end] {
    auto ended = [end](base::Error err) {
      {
        // The error is stored before the broadcast closes, so run finds it once its wait is over.
        std::lock_guard lock(end->mu);
        end->err = std::move(err);
      }
      end->ended.Close();
    };
    if (svc) {
      svc->Start(ctx, std::move(ended));
    } else {
      // Without a service the session ends as soon as it starts.
      ended(base::Error());
    }
  };
  co_await base::Blocking(std::move(startService));
  co_await end->ended.Wait();
  base::Error err;
  {
    std::lock_guard lock(end->mu);
    err = end->err;
  }
  {
    std::lock_guard lock(self->mu_);
    // An error kept by fail is the cause of the end and wins over whatever the service reports
    // while closing.
    if (!self->err_) self->err_ = err;
    self->stopped_ = true;
    // Nothing serves after the end, so serving routes fall back to pending with the end as their
    // error. Failed routes and pending ones keep what they had.
    for (auto& [id, e] : self->routes_) {
      if (e.phase == RoutePhase::kServing) {
        e.phase = RoutePhase::kPending;
        e.err = ErrKIVSessionGroupEnded;
      }
    }
  }
  // Done means both tasks are over: the watch reads the clock, which the owner may destroy
  // once Done is closed.
  self->cancel_();
  co_await self->watchDone_.Wait();
  self->done_.Close();
  // Raised after Done is closed, so a listener woken by it finds the session ended.
  self->changes_.Raise();
}

base::Task<void> kivGroupSession::watch(std::shared_ptr<kivGroupSession> self) {
  struct closeOnExit {
    base::Broadcast done;
    // A destructor closes the broadcast on each way out of the loop; run would hang if one were
    // missed.
    ~closeOnExit() { done.Close(); }
  } closer{self->watchDone_};
  const base::Duration poll = self->poll_;
  base::Duration next = self->clock_.Steady();
  for (;;) {
    auto observe = [self] { return self->observe(); };
    base::Error err = co_await base::Blocking(std::move(observe));
    if (err) {
      self->fail(err);
      co_return;
    }
    // Asked after observe, so routes released or failed in this pass are pushed in the same tick.
    if (self->pushDue()) {
      auto push = [self] { return self->push(); };
      // A failure is kept, shown on pending routes and retried with back-off.
      (void)co_await base::Blocking(std::move(push));
    }
    // A ticker: ticks missed while busy are dropped.
    const base::Duration now = self->clock_.Steady();
    // With a 2 s period and a tick due at 10 s, a pass that ends at 11 s waits until 12 s; one
    // that ends at 13 s has missed that tick and waits until 15 s.
    next += poll;
    if (next <= now) next = now + poll;
    const int first =
        co_await base::Select(self->ctx_, base::ClockDeadline{&self->clock_, next});
    // Index 0 is the session's context: it has ended, so the watch does too.
    if (first == 0) co_return;
  }
}

// Works in three steps: list the entries under mu_, read their status without it, then apply the
// readings under it again. Update may replace the entries during the middle step, which the epoch
// reveals. Without a status reader no phase ever changes.
base::Error kivGroupSession::observe() {
  if (!status_) return base::Error();
  std::vector<routeObservation> obs;
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    epoch = routesEpoch_;
    obs.reserve(routes_.size());
    for (auto& [id, e] : routes_) {
      // Failed is final for an entry, so it is not read again.
      if (e.phase == RoutePhase::kFailed) continue;
      obs.push_back({.routeID = id, .name = e.name, .entry = &e});
    }
  }
  for (routeObservation& o : obs) {
    std::optional<tunnel::client::proxy::ProxyPhaseReading> st = status_->GetProxyPhase(o.name);
    o.missing = !st;
    routeStatusClass c = inspectRouteStatus(st ? &*st : nullptr);
    // Returns before a single reading is applied: the whole session is ending, and watch passes
    // the error to fail.
    if (c.sessionErr) return base::Errorf("route %q: %w", o.routeID, c.sessionErr);
    o.phase = c.phase;
    o.err = std::move(c.routeErr);
  }

  std::unique_lock lock(mu_);
  if (stopped_) return base::Error();
  const base::Duration now = clock_.Steady();
  // While the entries are the ones read, the readings follow them in iteration order; after a
  // replacement they are matched to the new entries by route identifier.
  const bool sameEntries = epoch == routesEpoch_;
  std::unordered_map<const groupRouteEntry*, routeObservation*> moved;
  if (!sameEntries) {
    moved.reserve(obs.size());
    for (routeObservation& o : obs) {
      if (auto it = routes_.find(o.routeID); it != routes_.end()) moved.emplace(&it->second, &o);
    }
  }
  // One pass over the entries: each takes its reading, then counts towards the release window,
  // the waiting list and readiness.
  bool stale = false, present = false, changed = false;
  bool anyLive = false, allServing = true;
  windowLoad load;
  std::vector<groupRouteEntry*> waiting;
  size_t next = 0;
  for (auto& [id, e] : routes_) {
    routeObservation* o = nullptr;
    if (sameEntries) {
      // Entries that were skipped as failed have no reading, so the index moves on only when the
      // pointers match. The iteration order holds because the map is only ever replaced as a
      // whole.
      if (next < obs.size() && obs[next].entry == &e) o = &obs[next++];
    } else if (auto it = moved.find(&e); it != moved.end()) {
      o = it->second;
    }
    // The name check drops a reading of an earlier generation: if Update restarted a route during
    // the status calls, the identifier still matches but the reading belongs to the old proxy.
    if (o != nullptr && e.name == o->name && e.phase != RoutePhase::kFailed) {
      if (o->missing) {
        // A route never found has a zero lastObserved and cannot be stale, so one just released is
        // not held against the session. Last found at 100 s and still missing at 125 s makes it
        // stale. Its phase does not wait for that: a missing reading turns a serving route pending
        // at once.
        if (e.lastObserved != base::Duration() && now - e.lastObserved >= kRouteAbsenceLimit) {
          stale = true;
        }
      } else {
        e.lastObserved = now;
        present = true;
      }
      // A failed route leaves the live set, and the raised version makes the next push withdraw
      // it.
      if (o->phase == RoutePhase::kFailed) ++version_;
      // Errors are compared by their text, so the same failure seen on each poll does not wake
      // listeners again.
      if (e.phase != o->phase || ((e.err || o->err) && (e.err ? e.err.Message() : std::string()) !=
                                                           (o->err ? o->err.Message() : std::string()))) {
        e.phase = o->phase;
        e.err = o->err;
        changed = true;
      }
      // Only serving ends an error run. A reading without error between two attempts keeps
      // erroredAt, so the age used by the release window does not start over.
      if (o->phase == RoutePhase::kServing) {
        e.erroredAt = base::Duration();
      } else if (o->err && e.erroredAt == base::Duration()) {
        e.erroredAt = now;
      }
    }
    // Counted after the reading is applied, so a route that began to serve in this pass frees its
    // place at once.
    countEntryLocked(e, now, load, waiting);
    if (e.phase != RoutePhase::kFailed) {
      anyLive = true;
      allServing = allServing && e.phase == RoutePhase::kServing;
    }
  }
  // One route still found is enough to keep the session going.
  if (stale && !present) {
    lock.unlock();
    changes_.Raise();
    return ErrKIVSessionGroupEnded;
  }
  if (releaseLocked(load, std::move(waiting))) ++version_;
  // Releasing changes no phase: readiness stands as counted.
  if (anyLive && allServing) ready_.Close();
  lock.unlock();
  if (changed) changes_.Raise();
  return base::Error();
}

// A released route without error counts in both totals, and one whose error run is younger than 60
// s only in recent. An older error run counts in neither, so routes that keep failing cannot block
// the others for good. Serving and failed routes take no place.
void kivGroupSession::countEntryLocked(groupRouteEntry& e, base::Duration now, windowLoad& load,
                                       std::vector<groupRouteEntry*>& waiting) const {
  if (e.phase != RoutePhase::kPending) return;
  if (!e.released) {
    waiting.push_back(&e);
  } else if (!e.err) {
    ++load.fresh;
    ++load.recent;
  } else if (e.erroredAt != base::Duration() && now - e.erroredAt < kRouteErrorWindowAge) {
    ++load.recent;
  }
}

bool kivGroupSession::releaseWindowLocked() {
  const base::Duration now = clock_.Steady();
  windowLoad load;
  std::vector<groupRouteEntry*> waiting;
  for (auto& [id, e] : routes_) countEntryLocked(e, now, load, waiting);
  return releaseLocked(load, std::move(waiting));
}

// Both limits apply: fresh below 16 and recent below 32. With fresh 10 and recent 20, six more
// routes go out before fresh reaches 16; with fresh 2 and recent 30, only two do. The caller must
// hold mu_ and, when this returns true, see that the new set gets pushed.
bool kivGroupSession::releaseLocked(windowLoad load, std::vector<groupRouteEntry*> waiting) {
  auto open = [&load] {
    return load.fresh < kRouteReleaseWindow && load.recent < 2 * kRouteReleaseWindow;
  };
  if (!open() || waiting.empty()) return false;
  // The map's order is arbitrary, so sorting makes the choice repeatable. Identifiers compare as
  // text: "r10" goes before "r2".
  std::sort(waiting.begin(), waiting.end(), [](const groupRouteEntry* a, const groupRouteEntry* b) {
    if (a->replaces != b->replaces) return a->replaces;
    return a->route.RouteID < b->route.RouteID;
  });
  bool released = false;
  for (groupRouteEntry* e : waiting) {
    if (!open()) break;
    e->released = true;
    released = true;
    // A waiting route has no error yet: it counts as fresh.
    ++load.fresh;
    ++load.recent;
  }
  return released;
}

std::vector<GroupRoute> kivGroupSession::liveRoutesLocked() const {
  std::vector<GroupRoute> live;
  for (const auto& [id, e] : routes_) {
    if (e.released && e.phase != RoutePhase::kFailed) live.push_back(e.route);
  }
  // Gives the same set the same order on each push, whatever the order of the map.
  std::sort(live.begin(), live.end(),
            [](const GroupRoute& a, const GroupRoute& b) { return a.RouteID < b.RouteID; });
  return live;
}

std::vector<GroupRoute> kivGroupSession::liveRoutes() {
  std::lock_guard lock(mu_);
  return liveRoutesLocked();
}

// Needs no lock, since it reads only its argument and constant members.
base::Result<ProxyList> kivGroupSession::renderLiveProxies(
    const std::vector<GroupRoute>& live) const {
  auto rendered = renderGroupProxies(live, sessionID_);
  if (!rendered) return std::unexpected(rendered.error());
  return completeGroupProxies(common_, std::move(rendered->Proxies));
}

bool kivGroupSession::pushDue() {
  std::lock_guard lock(mu_);
  // A zero nextPushAt_ means no delay, and a stopped session never owes a push.
  return !stopped_ && version_ != pushed_ && clock_.Steady() >= nextPushAt_;
}

base::Duration kivGroupSession::nextPushAt() {
  std::lock_guard lock(mu_);
  return nextPushAt_;
}

base::Error kivGroupSession::push() {
  std::lock_guard update(updateMu_);
  return pushUnderUpdateMu();
}

// The caller holds updateMu_, which is not recursive: Update comes here directly because calling
// push would deadlock. Holding it also keeps two sets from reaching the service out of order.
base::Error kivGroupSession::pushUnderUpdateMu() {
  uint64_t version;
  std::vector<GroupRoute> live;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return ErrKIVSessionGroupEnded;
    // Version and routes are read under one lock so that pushed_ later names exactly what was
    // sent. If version 4 is being sent while observe raises version_ to 5, pushed_ becomes 4 and
    // another push is due.
    version = version_;
    live = liveRoutesLocked();
  }
  auto proxies = renderLiveProxies(live);
  if (!proxies) return recordPushFailure(base::Errorf("render KIV proxy set: %w", proxies.error()));
  // A session without a service counts the push as done.
  if (base::Error err = svc_ ? svc_->UpdateAllConfigurer(std::move(*proxies), {}) : base::Error()) {
    return recordPushFailure(base::Errorf("update KIV proxy set: %w", err));
  }
  bool recovered = false;
  {
    std::lock_guard lock(mu_);
    pushed_ = std::max(pushed_, version);
    pushFailures_ = 0;
    nextPushAt_ = base::Duration();
    if (pushErr_) {
      pushErr_ = base::Error();
      recovered = true;
    }
  }
  if (recovered) changes_.Raise();
  return base::Error();
}

// Leaves pushed_ alone, so the set stays owed and watch tries again once the delay has passed. The
// delay starts from the poll period and grows with the failures in a row, up to 5 s. It holds back
// only the watch; Update pushes regardless of it.
base::Error kivGroupSession::recordPushFailure(base::Error err) {
  {
    std::lock_guard lock(mu_);
    pushErr_ = err;
    ++pushFailures_;
    const base::Backoff schedule{.Initial = poll_, .Max = kMaxPushBackoff};
    nextPushAt_ = clock_.Steady() + schedule.Delay(pushFailures_);
  }
  changes_.Raise();
  return err;
}

void kivGroupSession::fail(base::Error err) {
  {
    std::lock_guard lock(mu_);
    // Stored before the context is cancelled, so that run finds it and does not put the service's
    // result in its place.
    if (!err_) err_ = std::move(err);
  }
  cancel_();
}

base::Error kivGroupSession::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

std::map<std::string, RouteState> kivGroupSession::RouteStates() {
  std::lock_guard lock(mu_);
  std::map<std::string, RouteState> out;
  // A push error matters only while a push is owed, and is shown only on pending routes that have
  // no error of their own.
  const bool owed = version_ != pushed_;
  for (const auto& [id, e] : routes_) {
    RouteState st{.Route = e.route, .ProxyName = e.name, .Phase = e.phase, .Err = e.err};
    st.Route.RequestHeaders = cloneRequestHeaders(e.route.RequestHeaders);
    if (st.Phase == RoutePhase::kPending && !st.Err && owed) st.Err = pushErr_;
    out.emplace(id, std::move(st));
  }
  return out;
}

// Empty once the run has ended, because run turns serving entries back to pending.
std::set<std::string> kivGroupSession::ServingRouteIDs() {
  std::lock_guard lock(mu_);
  std::set<std::string> out;
  for (const auto& [id, e] : routes_) {
    if (e.phase == RoutePhase::kServing) out.insert(id);
  }
  return out;
}

// The context is checked only on entry; once the change is under way it runs to its end. An error
// from the final push does not undo the change: the new set stays in place and watch retries it.
// The earlier errors leave the old set untouched.
base::Task<base::Error> kivGroupSession::Update(base::Context ctx, std::vector<GroupRoute> routes) {
  if (base::Error err = ctx.Err()) co_return err;
  // The identity check refuses zero routes, but here an empty set is a valid request to withdraw
  // them all.
  if (!routes.empty()) {
    if (base::Error err = validateGroupRouteIdentities(routes)) co_return err;
  }
  bool headers = false, priv = false;
  for (const GroupRoute& r : routes) {
    headers = headers || r.hasRequestHeaders();
    priv = priv || r.hasPrivateOrigin();
  }
  if (base::Error err = routeTransportError(common_, headers, priv)) {
    co_return base::Errorf("update KIV session group: %w", err);
  }
  std::shared_ptr<kivGroupSession> self = shared_from_this();
  auto apply = [self, routes = std::move(routes)]() -> base::Error {
    // Held over both the replacement and its push, so another Update or a background push cannot
    // come between them.
    std::lock_guard update(self->updateMu_);
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return ErrKIVSessionGroupEnded;
      // Built aside, so a refusal halfway through leaves routes_ as it was.
      std::unordered_map<std::string, groupRouteEntry> next;
      next.reserve(routes.size());
      for (const GroupRoute& r : routes) {
        std::string name = groupProxyName(r, self->sessionID_);
        auto old = self->routes_.find(r.RouteID);
        // The same name means the same generation: the entry is carried over with its phase, error
        // and release, so a serving route is not registered again and a failed one stays failed. A
        // new generation gets a fresh pending entry, which is how a failed route can be tried
        // again.
        if (old != self->routes_.end() && old->second.name == name) {
          if (!old->second.route.Equal(r)) {
            return base::Errorf(
                "update KIV session group: route %q changed in place under proxy name %q; a "
                "changed route needs a new generation",
                r.RouteID, name);
          }
          next.emplace(r.RouteID, old->second);
          continue;
        }
        groupRouteEntry e;
        e.route = r;
        e.route.RequestHeaders = cloneRequestHeaders(r.RequestHeaders);
        e.name = std::move(name);
        e.replaces = old != self->routes_.end() && old->second.released;
        next.emplace(r.RouteID, std::move(e));
      }
      self->routes_ = std::move(next);
      ++self->routesEpoch_;
      // Runs before the push below, so that the push already carries the routes released from the
      // new set.
      self->releaseWindowLocked();
      ++self->version_;
    }
    // Listeners learn of the new set without waiting for the service to take it.
    self->changes_.Raise();
    return self->pushUnderUpdateMu();
  };
  co_return co_await base::Blocking(std::move(apply));
}

void kivGroupSession::prepareDrain() {
  {
    std::lock_guard lock(mu_);
    // Set before the service is told, so a push that has not yet read its routes gives up. This
    // takes only mu_ and does not wait for a push already past that check.
    stopped_ = true;
  }
  if (svc_) svc_->PrepareDrain();
}

void kivGroupSession::prepareDrainUnderUpdateMu() {
  std::lock_guard update(updateMu_);
  prepareDrain();
}

// Neither cancels the session's context nor waits for Done. The watch goes on polling, but observe
// applies no more readings once stopped_ is set.
base::Task<base::Error> kivGroupSession::Drain(base::Context ctx) {
  std::shared_ptr<kivGroupSession> self = shared_from_this();
  auto drain = [self, ctx]() -> base::Error {
    // After a push in flight, so that nothing is registered behind the drain.
    self->prepareDrainUnderUpdateMu();
    return self->svc_ ? self->svc_->Drain(ctx) : base::Error();
  };
  co_return co_await base::Blocking(std::move(drain));
}

void kivGroupSession::shutdown() {
  // A second caller that arrives during the first call waits for it to finish, then does nothing.
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    if (svc_) svc_->GracefulClose(base::Duration());
    cancel_();
  });
}

// The context bounds only the wait for Done, not the closing, which runs first even if the context
// has already ended. Since run is what closes Done, a session that was never started leaves this
// waiting on the context.
base::Task<base::Error> kivGroupSession::Stop(base::Context ctx) {
  std::shared_ptr<kivGroupSession> self = shared_from_this();
  auto close = [self] { self->shutdown(); };
  co_await base::Blocking(std::move(close));
  const int first = co_await base::Select(done_, ctx);
  if (first == 0) co_return base::Error();
  co_return ctx.Err();
}

// Closes the connections of proxies the given routes do not carry on. A route is kept if its
// identifier is listed with the same resource key and connector routing ID; if one of these
// differs, it is treated as gone.
base::Task<void> kivGroupSession::retainDrainedRoutes(std::vector<LocalHTTPRoute> routes) {
  std::vector<std::string> names;
  {
    // Keys and pointers refer into routes, which the coroutine owns by value. The block ends
    // before the co_await, so mu_ is not held across a suspension.
    std::unordered_map<std::string_view, const LocalHTTPRoute*> wanted;
    for (const LocalHTTPRoute& r : routes) wanted.emplace(r.RouteID, &r);
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : routes_) {
      auto it = wanted.find(id);
      if (it == wanted.end() || it->second->ResourcePublicKey != e.route.ResourcePublicKey ||
          it->second->ConnectorRoutingID != e.route.ConnectorRoutingID) {
        names.push_back(e.name);
      }
    }
  }
  if (names.empty() || !svc_) co_return;
  std::shared_ptr<kivGroupService> svc = svc_;
  auto close = [svc, names = std::move(names)] {
    for (const std::string& n : names) svc->CloseProxyConnections(n);
  };
  co_await base::Blocking(std::move(close));
}

}  // namespace connector::share
