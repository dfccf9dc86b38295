/*
 * Keeps two maps by name under one lock: the wanted configurations and the running visitors. A
 * name in the first but not in the second is a visitor that failed to build or start, and the
 * keep-running task looks for exactly those. UpdateAll changes both maps, TransferConn looks up
 * running visitors, and Close ends the visitors and then waits for the task.
 */
#include "tunnel/client/visitor/manager.h"

#include "base/format.h"
#include "base/sync.h"
#include "tunnel/util/xlog/xlog.h"

namespace tunnel::client::visitor {

std::shared_ptr<Manager> NewManager(const base::Context& ctx,
                                    std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
                                    HelperFields helper, base::Clock& clock) {
  // The constructor is private, so make_shared could not call it.
  auto m = std::shared_ptr<Manager>(new Manager());
  m->clientCfg_ = std::move(clientCfg);
  m->ctx_ = ctx;
  m->clock_ = &clock;
  // Derived from Background and not from ctx, so the end of the session's context does not stop
  // the task; Close or the destructor does.
  std::tie(m->stopCh_, m->stop_) = base::WithCancel(base::Background());
  // The manager owns the helper and the helper owns this function; a shared pointer here would be
  // a cycle that keeps the manager alive forever.
  std::weak_ptr<Manager> weak = m;
  helper.transferConnFn = [weak](const std::string& name, std::shared_ptr<base::net::Conn> conn) {
    auto self = weak.lock();
    if (!self) return base::Errorf("visitor [%s] not found", name);
    return self->TransferConn(name, std::move(conn));
  };
  m->helper_ = std::make_shared<visitorHelperImpl>(std::move(helper));
  return m;
}

// Ends the task when Close was never called. The task holds only a weak pointer while it sleeps,
// so it does not hold up this destructor.
Manager::~Manager() { stop_(); }

void Manager::keepVisitorsRunning() {
  auto xl = util::xlog::FromContextSafe(ctx_);
  std::weak_ptr<Manager> weak = weak_from_this();
  base::Context stop = stopCh_;
  base::Clock* clock = clock_;
  base::Duration interval = checkInterval_;
  base::Chan<bool> exited;
  {
    std::unique_lock lock(mu_);
    // Close may have run since UpdateAll looked. Checking and publishing the channel under one
    // lock means Close either finds the channel or prevents the task.
    if (closed_) return;
    keepRunningExited_ = exited;
  }
  base::Go("visitor-keep-running", [weak, stop, clock, interval, xl, exited] {
    // Declared outside the loop, so on each return it closes the channel after the lock and the
    // manager pointer of that round are gone.
    struct CloseOnReturn {
      base::Chan<bool> ch;
      ~CloseOnReturn() { ch.Close(); }
    } closeOnReturn{exited};
    for (;;) {
      if (clock->Sleep(stop, interval)) {
        xl->Tracef("gracefully shutdown visitor manager");
        return;
      }
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lock(self->mu_);
      // closed_ and stop_ are set under the same lock, so the next Sleep ends at once and the task
      // leaves there.
      if (self->closed_) continue;
      for (const auto& [name, cfg] : self->cfgs_) {
        if (self->visitors_.contains(name)) continue;
        xl->Infof("try to start visitor [%s]", name);
        self->startVisitor(cfg);
      }
    }
  });
}

// A failure is only logged: the name stays out of visitors_, which is what makes the keep-running
// task try it again.
void Manager::startVisitor(const std::shared_ptr<config::v1::VisitorConfigurer>& cfg) {
  auto xl = util::xlog::FromContextSafe(ctx_);
  const std::string& name = cfg->GetBaseConfig().Name;
  auto v = NewVisitor(ctx_, cfg, clientCfg_, helper_, *clock_);
  if (!v) {
    xl->Warnf("new visitor error: %v", v.error());
    return;
  }
  if (auto err = (*v)->Run()) {
    xl->Warnf("start error: %v", err);
    return;
  }
  visitors_[name] = *v;
  xl->Infof("start visitor success");
}

void Manager::UpdateAll(const std::vector<std::shared_ptr<config::v1::VisitorConfigurer>>& cfgs) {
  auto xl = util::xlog::FromContextSafe(ctx_);
  {
    std::shared_lock lock(mu_);
    if (closed_) return;
  }
  // The lock above is released first because keepVisitorsRunning takes mu_ itself.
  if (!cfgs.empty()) std::call_once(keepVisitorsRunningOnce_, [this] { keepVisitorsRunning(); });

  std::map<std::string, std::shared_ptr<config::v1::VisitorConfigurer>> wanted;
  for (const auto& c : cfgs) wanted[c->GetBaseConfig().Name] = c;

  std::unique_lock lock(mu_);
  // Close may have come in between the two locks.
  if (closed_) return;
  std::vector<std::string> removed;
  for (auto it = cfgs_.begin(); it != cfgs_.end();) {
    auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second->Equals(*it->second)) {
      ++it;
      continue;
    }
    // A changed visitor is dropped here and added again below, so its name appears in both log
    // lines.
    removed.push_back(it->first);
    if (auto v = visitors_.find(it->first); v != visitors_.end()) {
      v->second->Close();
      visitors_.erase(v);
    }
    it = cfgs_.erase(it);
  }
  if (!removed.empty()) xl->Infof("visitor removed: %v", removed);

  std::vector<std::string> added;
  for (const auto& c : cfgs) {
    const std::string& name = c->GetBaseConfig().Name;
    if (cfgs_.contains(name)) continue;
    // Stored before the start, so that a visitor that fails now is still wanted and retried.
    cfgs_[name] = c;
    added.push_back(name);
    startVisitor(c);
  }
  if (!added.empty()) xl->Infof("visitor added: %v", added);
}

void Manager::Close() {
  std::optional<base::Chan<bool>> exited;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    for (auto& [name, v] : visitors_) v->Close();
    closed_ = true;
    stop_();
    // Copied out so that the wait happens without the lock, which the task may need before it can
    // return.
    exited = keepRunningExited_;
  }
  // The task returns at once: its sleep ends with stop, and it takes the lock only to see closed_.
  if (exited) (void)exited->Recv();
}

base::Error Manager::TransferConn(const std::string& name, std::shared_ptr<base::net::Conn> conn) {
  std::shared_ptr<Visitor> v;
  {
    std::shared_lock lock(mu_);
    auto it = visitors_.find(name);
    if (it == visitors_.end()) return base::Errorf("visitor [%s] not found", name);
    // The shared pointer keeps the visitor alive once the lock is released, so AcceptConn does not
    // hold up updates.
    v = it->second;
  }
  return v->AcceptConn(std::move(conn));
}

std::pair<std::shared_ptr<config::v1::VisitorConfigurer>, bool> Manager::GetVisitorCfg(
    const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = cfgs_.find(name);
  if (it == cfgs_.end()) return {nullptr, false};
  return {it->second, true};
}

}  // namespace tunnel::client::visitor
