/*
 * Runs one inner Manager for each desired share and keeps that set in step with the registry. Run
 * waits for a trigger, a group failure or the end of its context; a trigger leads to Reconcile,
 * which starts, updates or stops groups by ResourceID. Each inner manager sees its share only
 * through a shareView, whose writes go to the real registry and trigger the parent again. A group
 * that outlives its stop timeout moves to retiring, which blocks a second group for the same
 * resource. Where both locks are needed, mu_ is taken before a view's mu.
 */
#include "apps/cli/connector/daemon/per_share.h"

#include <set>

#include "apps/cli/connector/daemon/runtime.h"
#include "base/format.h"
#include "base/log.h"

namespace cli::local::daemon {

namespace {

// Decides whether a running group is told about a new registry row. A field missing from this list
// can change without the view taking it, so a field that affects serving belongs here. A new
// ServingEpoch alone counts as a change.
bool sameShare(const state::LocalShare& a, const state::LocalShare& b) {
  return a.CRID == b.CRID && a.ResourceID == b.ResourceID && a.ConnectorID == b.ConnectorID &&
         a.ConnectorRoutingID == b.ConnectorRoutingID && a.KnockResourceID == b.KnockResourceID &&
         a.TargetURL == b.TargetURL && a.LocalIP == b.LocalIP && a.LocalPort == b.LocalPort &&
         a.LocalSocketPath == b.LocalSocketPath && a.LocalPipeName == b.LocalPipeName &&
         a.DesiredState == b.DesiredState && a.ServingEpoch == b.ServingEpoch;
}

}  // namespace

// Stricter than searching the error for a cancellation: a join of a cancellation and a network
// error gives false, because one member is something else. An empty error also gives false, so
// callers test for an error first.
bool onlyCancellation(const base::Error& err) {
  base::Error e = err;
  while (e) {
    if (const base::Kind* k = e.AsKind(); k == &base::ErrCanceled) return true;
    std::vector<base::Error> causes = base::Unwrap(e);
    if (causes.size() == 1) {
      e = causes.front();
      continue;
    }
    if (causes.empty()) return false;
    for (const base::Error& c : causes) {
      if (!onlyCancellation(c)) return false;
    }
    return true;
  }
  return false;
}

// ---- shareView ----------------------------------------------------------------------------------

bool shareView::set(const state::LocalShare& s) {
  std::lock_guard lock(mu);
  if (sameShare(share, s)) return false;
  share = s;
  return true;
}

std::string shareView::resourceID() {
  std::lock_guard lock(mu);
  return share.ResourceID;
}

std::string shareView::connectorID() {
  std::lock_guard lock(mu);
  return share.ConnectorID;
}

base::Result<std::vector<state::LocalShare>> shareView::List(const base::Context&) {
  std::lock_guard lock(mu);
  return std::vector<state::LocalShare>{share};
}

base::Result<std::optional<state::LocalShare>> shareView::DisableAtCurrentEpoch(
    const base::Context& ctx, std::string_view resourceID, uint64_t servingEpoch) {
  // The view holds its parent weakly because the parent owns the group that owns the view. Once
  // the parent is gone, the call reports cancellation and writes nothing.
  auto p = parent.lock();
  if (!p) return std::unexpected(base::Error(base::ErrCanceled));
  auto written = p->registry->DisableAtCurrentEpoch(ctx, resourceID, servingEpoch);
  if (written && *written) {
    set(**written);
    p->Trigger();
    return written;
  }
  // Any other error leaves the copy as it was. An empty result and ErrNotExist both go on to turn
  // the copy off, so the inner manager stops seeing the share as desired before the next
  // reconcile. That reconcile replaces the copy if the registry still lists the share as desired.
  if (!written && !base::Is(written.error(), base::ErrNotExist)) return written;
  {
    std::lock_guard lock(mu);
    share.DesiredState = "off";
  }
  p->Trigger();
  return written;
}

// ---- PerShareManager ----------------------------------------------------------------------------

PerShareManager::PerShareManager(std::shared_ptr<Registry> registry,
                                 std::shared_ptr<GroupFactory> factory, base::Clock& clock)
    : registry(std::move(registry)), factory(std::move(factory)), clock_(clock) {}

void PerShareManager::Trigger() { trigger.Raise(); }

Overlay PerShareManager::overlayForLocked(const std::string& connectorID) const {
  Overlay out;
  if (auto it = overlay.find(connectorID); it != overlay.end() && !it->second.empty()) {
    out.emplace(connectorID, it->second);
  }
  return out;
}

void PerShareManager::SetOverlay(Overlay o) {
  {
    std::lock_guard lock(mu_);
    Overlay previous = std::move(overlay);
    overlay = cloneOverlay(o);
    static const std::map<std::string, std::string> kNone;
    auto headersOf = [](const Overlay& ov,
                        const std::string& id) -> const std::map<std::string, std::string>& {
      auto it = ov.find(id);
      return it == ov.end() ? kNone : it->second;
    };
    for (const auto& [id, g] : groups) {
      const std::string connector = g->view->connectorID();
      // A connector absent from an overlay compares equal to one with no headers, so adding an
      // empty entry disturbs no group. Groups on other connectors are left alone too.
      if (headersOf(previous, connector) == headersOf(overlay, connector)) continue;
      g->manager->SetOverlay(overlayForLocked(connector));
    }
  }
  Trigger();
}

// Copies the pointers so that callers can query the managers without holding mu_; a group removed
// meanwhile stays alive until they finish.
std::vector<std::shared_ptr<shareGroup>> PerShareManager::runningGroups() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<shareGroup>> out;
  for (const auto& [id, g] : groups) out.push_back(g);
  return out;
}

std::map<std::string, std::string> PerShareManager::Running() {
  std::map<std::string, std::string> out;
  for (const auto& g : runningGroups()) out.merge(g->manager->Running());
  return out;
}

std::map<std::string, ResourceDiagnostic> PerShareManager::Diagnostics() {
  std::map<std::string, ResourceDiagnostic> out;
  for (const auto& g : runningGroups()) out.merge(g->manager->Diagnostics());
  return out;
}

base::Task<base::Error> PerShareManager::Run(base::Context ctx) {
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    // Must be set before the first Reconcile, because startGroupLocked derives each group's
    // context from it.
    lifetime = ctx;
  }
  base::Error err;
  if (DeferFirstReconcile)
    err = co_await awaitFirstTrigger(ctx, trigger, &clock_, firstReconcileBound);
  if (!err) err = co_await Reconcile(ctx);
  while (!err) {
    // The result is the position of what fired: 0 for the context, 1 for a failed group, 2 for a
    // trigger. The first two set err and so end the loop.
    const int which = co_await base::Select(ctx, failedSignal, trigger);
    if (which == 0) {
      err = ctx.Err();
    } else if (which == 1) {
      std::lock_guard lock(mu_);
      err = failedErr;
    } else {
      err = co_await Reconcile(ctx);
    }
  }
  base::Error stopErr = co_await stopAllGroups();
  co_return base::Join({err, stopErr});
}

base::Task<base::Error> PerShareManager::Reconcile(base::Context ctx) {
  auto self = shared_from_this();
  auto list = [reg = registry, ctx] { return reg->List(ctx); };
  auto listed = co_await base::Blocking(std::move(list));
  if (!listed) co_return base::Errorf("list desired local shares: %w", listed.error());
  std::vector<state::LocalShare> desired = desiredShares(std::move(*listed));
  if (desired.size() > softCap) {
    base::log::Warn(
        "share daemon per-share mode exceeds its soft cap; the platform's per-owner session "
        "budgets may leave the "
        "excess retrying",
        {{"shares", desired.size()}, {"soft_cap", softCap}});
  }
  std::vector<std::pair<std::string, std::shared_ptr<shareGroup>>> removed;
  bool waiting = false;
  {
    std::lock_guard lock(mu_);
    // Groups that have finished by now are dropped first, so their resources can be started again
    // in this same pass.
    std::erase_if(retiring, [](const auto& e) { return e.second->done.Closed(); });
    std::set<std::string> want;
    for (const auto& s : desired) want.insert(s.ResourceID);
    for (auto it = groups.begin(); it != groups.end();) {
      if (want.contains(it->first)) {
        ++it;
        continue;
      }
      removed.emplace_back(it->first, it->second);
      it = groups.erase(it);
    }
    for (const auto& s : desired) {
      if (auto g = groups.find(s.ResourceID); g != groups.end()) {
        // A changed share may name another connector, so the manager is given the overlay for the
        // new ConnectorID. If two rows share a ResourceID, they use one group and the later row
        // wins.
        if (g->second->view->set(s))
          g->second->manager->SetOverlay(overlayForLocked(s.ConnectorID));
        continue;
      }
      if (retiring.contains(s.ResourceID)) {
        base::log::Warn(
            "share daemon is waiting for a resource's prior share group to retire before "
            "re-admitting it",
            {{"resource_id", s.ResourceID}});
        waiting = true;
        continue;
      }
      groups[s.ResourceID] = startGroupLocked(s);
    }
  }
  // The end of a retiring group raises no trigger, so a delayed one is scheduled to look again.
  // This runs after the block above because scheduleReconcile locks mu_ itself.
  if (waiting) scheduleReconcile(retiringRecheck);
  // Stopping waits and may lock mu_, so it happens outside the lock. Run is held here for up to
  // groupStopTimeout and handles no trigger meanwhile. A stop error is only logged: returning it
  // would end Run and every other group.
  if (base::Error err = co_await stopGroups(std::move(removed))) {
    base::log::Warn(
        "share daemon could not cleanly retire a removed share group; its siblings keep serving",
        {{"error", redactShareError(err)}});
  }
  co_return base::Error();
}

// The caller holds mu_. The overlay is stored before the group is spawned, so the inner manager
// has its headers from its first pass.
std::shared_ptr<shareGroup> PerShareManager::startGroupLocked(const state::LocalShare& s) {
  auto g = std::make_shared<shareGroup>();
  g->view = std::make_shared<shareView>(weak_from_this(), s);
  g->manager = std::make_shared<Manager>(g->view, factory, clock_);
  g->manager->storeOverlay(overlayForLocked(s.ConnectorID));
  auto [ctx, cancel] = base::WithCancel(lifetime);
  g->cancel = cancel;
  base::Spawn("share-group", runGroup(shared_from_this(), g, ctx, s.ResourceID));
  return g;
}

base::Task<void> PerShareManager::runGroup(std::shared_ptr<PerShareManager> self,
                                           std::shared_ptr<shareGroup> g, base::Context ctx,
                                           std::string resourceID) {
  base::Error err = co_await g->manager->Run(ctx);
  // Written before done is closed, so whoever sees done closed reads the final value.
  g->exitErr = err;
  g->done.Close();
  // An error after the group's context was cancelled belongs to a requested stop, not a failure,
  // and is left for stopGroups to judge.
  if (!err || ctx.Err()) co_return;
  {
    std::lock_guard lock(self->mu_);
    // The first failure is kept; later ones do not replace it, as one is enough to end Run.
    if (self->failedErr) co_return;
    self->failedErr = base::Errorf("share group for resource %s failed: %w", resourceID, err);
  }
  self->failedSignal.Raise();
}

base::Task<base::Error> PerShareManager::stopGroups(
    std::vector<std::pair<std::string, std::shared_ptr<shareGroup>>> list) {
  if (list.empty()) co_return base::Error();
  for (const auto& [id, g] : list) g->cancel();
  // All groups are cancelled first and share one deadline, so with the default 10 seconds three
  // stuck groups cost about 10 seconds, not 30.
  const base::ClockDeadline bound = base::DeadlineAfter(clock_, groupStopTimeout);
  std::vector<base::Error> errs;
  for (const auto& [id, g] : list) {
    const int which = co_await base::Select(g->done, bound);
    if (which == 0) {
      if (g->exitErr && !onlyCancellation(g->exitErr)) {
        errs.push_back(
            base::Errorf("share group for resource %s did not stop cleanly: %w", id, g->exitErr));
      }
      continue;
    }
    {
      // Keeps a reference to the unfinished group, so Reconcile can tell when it is done and holds
      // back a replacement until then.
      std::lock_guard lock(mu_);
      retiring[id] = g;
    }
    errs.push_back(base::Errorf("share group for resource %s did not stop within %s", id,
                                groupStopTimeout.String()));
  }
  co_return base::Join(errs);
}

base::Task<base::Error> PerShareManager::stopAllGroups() {
  std::vector<std::pair<std::string, std::shared_ptr<shareGroup>>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, g] : groups) all.emplace_back(id, std::move(g));
    groups.clear();
  }
  co_return co_await stopGroups(std::move(all));
}

void PerShareManager::scheduleReconcile(base::Duration delay) {
  base::Context life;
  {
    std::lock_guard lock(mu_);
    life = lifetime;
  }
  base::Spawn("share-reconcile-later", triggerAfter(life, trigger, &clock_, delay));
}

base::Result<std::shared_ptr<ShareManager>> NewShareManager(std::shared_ptr<Registry> registry,
                                                            std::shared_ptr<GroupFactory> factory,
                                                            std::string_view mode,
                                                            bool deferFirstReconcile,
                                                            base::Clock& clock) {
  // An unknown mode is reported ahead of a missing registry or factory.
  auto parsed = ParseGroupMode(mode);
  if (!parsed) return std::unexpected(parsed.error());
  if (!registry || !factory)
    return std::unexpected(base::NewError("share daemon requires a registry and group factory"));
  if (mode == kGroupModeSingle) {
    auto m = std::make_shared<Manager>(std::move(registry), std::move(factory), clock);
    m->DeferFirstReconcile = deferFirstReconcile;
    return m;
  }
  auto m = std::make_shared<PerShareManager>(std::move(registry), std::move(factory), clock);
  m->DeferFirstReconcile = deferFirstReconcile;
  return m;
}

}  // namespace cli::local::daemon
