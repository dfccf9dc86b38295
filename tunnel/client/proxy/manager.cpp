/*
 * Keeps a set of configured proxies registered with the server and routes answers and work
 * connections to them by name. Each wrapper's check task sends NewProxy through a handler that
 * leads back to HandleEvent; the answer returns through StartProxy, which runs the proxy object so
 * that it can take work connections. Health callbacks only set a flag and wake the check task,
 * which then registers or withdraws the proxy. Once a wrapper is shared, its phase changes under
 * its own lock and is mirrored in a one-byte word for polls. Locks are taken manager first,
 * wrapper second.
 */
#include "tunnel/client/proxy/manager.h"

#include "base/format.h"
#include "base/net/addr.h"
#include "base/sync.h"

namespace tunnel::client::proxy {

// ---- PhaseWords ----

PhaseWords::Slot& PhaseWords::Slot::operator=(Slot&& o) noexcept {
  // Without this test a self-assignment would give the word back and leave the slot empty.
  if (this != &o) {
    release();
    owner_ = std::move(o.owner_);
    word_ = std::exchange(o.word_, nullptr);
  }
  return *this;
}

// Puts the word on top of the free list, so the next Take reuses it first. It keeps its last value
// until the new holder stores one. Default-built and moved-from slots hold no word and return at
// once.
void PhaseWords::Slot::release() {
  if (word_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  owner_->free_.push_back(word_);
  word_ = nullptr;
}

PhaseWords::Slot PhaseWords::Take() {
  Slot slot;
  // The slot shares ownership of the pool, so the block its word lies in outlives every holder.
  slot.owner_ = shared_from_this();
  std::lock_guard lock(mu_);
  if (free_.empty()) {
    blocks_.push_back(std::make_unique<Block>());
    // Handed out in order: proxies added together read neighbouring words.
    for (int i = 63; i >= 0; --i) free_.push_back(&blocks_.back()->words[i]);
  }
  slot.word_ = free_.back();
  free_.pop_back();
  return slot;
}

std::string_view PhaseName(PhaseCode code) {
  static constexpr std::string_view kNames[] = {ProxyPhaseNew,         ProxyPhaseWaitStart,
                                                ProxyPhaseStartErr,    ProxyPhaseRunning,
                                                ProxyPhaseCheckFailed, ProxyPhaseClosed};
  // The code is used as an index, so the error bit must be absent: 0x82 would read entry 130 of a
  // table of six.
  return kNames[static_cast<size_t>(code)];
}

// ---- Wrapper ----

std::shared_ptr<Wrapper> NewWrapper(const base::Context& ctx,
                                    std::shared_ptr<config::v1::ProxyConfigurer> cfg,
                                    WrapperSession session) {
  auto w = std::shared_ptr<Wrapper>(new Wrapper());
  if (session.clock == nullptr) session.clock = &base::RealClock();
  const auto& baseCfg = cfg->GetBaseConfig();
  w->xl_ = util::xlog::FromContextSafe(ctx)->Spawn();
  w->xl_->AppendPrefix(baseCfg.Name);
  w->ctx_ = util::xlog::NewContext(ctx, w->xl_);
  const std::string& user = session.clientCfg->User;
  // With user "alice" and name "web" the server sees "alice.web"; the manager's maps keep using
  // "web".
  w->wireName_ = user.empty() ? baseCfg.Name : user + "." + baseCfg.Name;
  w->status_.Name = baseCfg.Name;
  w->status_.Type = baseCfg.Type;
  w->status_.Cfg = cfg;
  if (!session.phaseWords) session.phaseWords = PhaseWords::New();
  w->phase_ = session.phaseWords->Take();
  w->setPhase(PhaseCode::kNew);
  // Derived from Background, not from ctx: cancelling ctx does not end the check task, only
  // Withdraw does.
  std::tie(w->closeCtx_, w->closeCh_) = base::WithCancel(base::Background());
  w->session_ = std::move(session);

  if (!baseCfg.HealthCheck.Type.empty() && baseCfg.LocalPort > 0) {
    // 1 means unhealthy. A proxy with a health check starts that way, so it is not registered
    // before the first successful check; one without stays at 0 and registers on the first pass.
    w->health_ = 1;
    // The wrapper owns the monitor, so callbacks holding a strong pointer would form a cycle and
    // keep both alive.
    std::weak_ptr<Wrapper> weak = w;
    w->monitor_ = health::NewMonitor(
        w->ctx_, baseCfg.HealthCheck,
        base::net::JoinHostPort(baseCfg.LocalIP, std::to_string(baseCfg.LocalPort)),
        [weak] {
          if (auto self = weak.lock()) self->statusNormalCallback();
        },
        [weak] {
          if (auto self = weak.lock()) self->statusFailedCallback();
        },
        *w->session_.clock);
    w->xl_->Tracef("enable health check monitor");
  }

  w->pxy_ = NewProxy(w->ctx_, cfg, w->session_.clientCfg, w->session_.encryptionKey,
                     w->session_.msgTransporter, w->session_.vnetController,
                     w->session_.udpPacketCodec, w->session_.unsafeFeatures, *w->session_.clock);
  return w;
}

void Wrapper::SetInWorkConnCallback(InWorkConnCallback cb) {
  if (pxy_) pxy_->SetInWorkConnCallback(std::move(cb));
}

void Wrapper::Start() {
  // Counted before the task is launched, so a Withdraw that follows cannot find the group empty
  // and return early.
  tasks_->Add(1);
  // The task drops its reference to the wrapper before Done, so whoever waits knows the task no
  // longer holds it. The group is captured separately because that reset may destroy the wrapper.
  base::Go("proxy-check", [self = shared_from_this(), wg = tasks_]() mutable {
    self->checkWorker();
    self.reset();
    wg->Done();
  });
  if (monitor_) monitor_->Start();
}

void Wrapper::setPhase(PhaseCode code) {
  status_.Phase = std::string(PhaseName(code));
  // Err must already be up to date here. A start error with text publishes 0x82; the retry's "wait
  // start" publishes 0x81, as the old text stays until a start succeeds.
  const uint8_t word = static_cast<uint8_t>(code) | (status_.Err.empty() ? 0 : kPhaseWordErr);
  phase_.word()->store(word, std::memory_order_release);
}

// Callers hold mu_, so the handler must not call back into a method of this wrapper that locks it.
void Wrapper::close() {
  auto m = std::make_shared<msg::CloseProxy>();
  m->ProxyName = wireName_;
  if (session_.handler) (void)session_.handler(event::CloseProxyPayload{m});
}

void Wrapper::checkWorker() {
  base::Clock& clock = *session_.clock;
  if (monitor_) {
    // Gives the first health check half a second to report before the first pass; a withdrawal
    // during the sleep ends the task.
    if (clock.Sleep(closeCtx_, base::kMillisecond * 500)) return;
  }
  for (;;) {
    if (closeCtx_.Err()) return;
    base::Duration now = clock.Steady();
    if (health_.load() == 0) {
      std::unique_lock lock(mu_);
      // Withdraw cancels under this same lock, so a wrapper found open here stays open until the
      // lock is released.
      if (closeCtx_.Err()) return;
      const std::string& phase = status_.Phase;
      // New and check-failed proxies register at once; the others wait out a strict limit. A
      // NewProxy sent at 100 s and left unanswered is not repeated at 120 s but on the first pass
      // after it.
      if (phase == ProxyPhaseNew || phase == ProxyPhaseCheckFailed ||
          (phase == ProxyPhaseWaitStart && now > lastSendStartMsg_ + base::kSecond * 20) ||
          (phase == ProxyPhaseStartErr && now > lastStartErr_ + base::kSecond * 30)) {
        // Logged before setPhase because phase refers to status_.Phase and would already show the
        // new value.
        xl_->Tracef("change status from [%s] to [%s]", phase, ProxyPhaseWaitStart);
        setPhase(PhaseCode::kWaitStart);
        auto m = std::make_shared<msg::NewProxy>();
        status_.Cfg->MarshalToMsg(*m);
        // Set after MarshalToMsg so that the wire name stands, and before measuring so that the
        // user prefix counts towards the size.
        m->ProxyName = wireName_;
        lastSendStartMsg_ = now;
        // A body the server cannot read would end the whole control stream: keep it here.
        size_t size = msg::EncodedBodyLength(msg::Message(*m));
        // A body of exactly the limit is still sent: 10240 bytes pass under a 10240 limit, 10241
        // do not. An oversized one becomes a local start error and is measured again after 30 s.
        if (size > session_.maxNewProxyBody) {
          status_.Err = base::Sprintf(
              "proxy [%s]: NewProxy message is %d bytes, above the server's limit of %d; "
              "shorten annotations or metadatas",
              status_.Name, size, session_.maxNewProxyBody);
          setPhase(PhaseCode::kStartErr);
          lastStartErr_ = now;
          xl_->Warnf("%s", status_.Err);
        } else if (session_.handler) {
          (void)session_.handler(event::StartProxyPayload{m});
        }
      }
    } else {
      std::unique_lock lock(mu_);
      if (closeCtx_.Err()) return;
      // "wait start" is withdrawn too, since the server may already have accepted the NewProxy.
      // Its late answer then finds "check failed" and is ignored; recovery registers the proxy
      // again.
      if (status_.Phase == ProxyPhaseRunning || status_.Phase == ProxyPhaseWaitStart) {
        close();
        xl_->Tracef("change status from [%s] to [%s]", status_.Phase, ProxyPhaseCheckFailed);
        setPhase(PhaseCode::kCheckFailed);
      }
    }

    // The slot lets the clock's callback leave its tick and return even when the select has
    // already ended for another reason.
    base::Chan<int> timer(1);
    base::StopFunc stop = clock.AfterFunc(base::kSecond * 3, [timer] { (void)timer.TrySend(0); });
    std::optional<int> fired, notified;
    int which = base::Select(closeCtx_.Done(), base::OnRecv(timer, &fired),
                             base::OnRecv(healthNotifyCh_, &notified));
    (void)stop();
    // Index 0 is the cancelled context. If the closing of healthNotifyCh_ wins the select instead,
    // the test at the top of the loop ends the task.
    if (which == 0) return;
  }
}

base::Error Wrapper::SetRunningStatus(const std::string& remoteAddr, const std::string& errText) {
  std::unique_lock lock(mu_);
  // Drops answers that arrive twice, after a withdrawal or after a failed health check, so none of
  // them can run the proxy.
  if (status_.Phase != ProxyPhaseWaitStart) {
    return base::Errorf("status not wait start, ignore start message");
  }
  status_.RemoteAddr = remoteAddr;
  base::Duration now = session_.clock->Steady();
  if (!errText.empty()) {
    status_.Err = errText;
    setPhase(PhaseCode::kStartErr);
    lastStartErr_ = now;
    // The server's text goes in as an argument, so a percent sign in it is not read as a format
    // directive.
    return base::Errorf("%s", errText);
  }
  base::Error err;
  if (!pxy_) {
    err = base::Errorf("proxy type [%s] is not supported", status_.Type);
  } else {
    err = pxy_->Run();
  }
  if (err) {
    // The server has accepted the proxy by now, so it must be told that nothing runs here. The
    // check task tries again after 30 s.
    close();
    status_.Err = err.Message();
    setPhase(PhaseCode::kStartErr);
    lastStartErr_ = now;
    return err;
  }
  // Cleared before setPhase, so the published word is a plain 3 and polls need no lock.
  status_.Err.clear();
  setPhase(PhaseCode::kRunning);
  return {};
}

void Wrapper::InWorkConn(std::shared_ptr<base::net::Conn> conn, msg::StartWorkConn m) {
  std::shared_ptr<Proxy> pxy;
  bool running = false;
  {
    std::shared_lock lock(mu_);
    pxy = pxy_;
    running = status_.Phase == ProxyPhaseRunning || servesWithdrawn_;
  }
  if (pxy && running) {
    xl_->Debugf("start a new work connection, localAddr: %s remoteAddr: %s",
                conn->LocalAddr().String(), conn->RemoteAddr().String());
    // conn is copied into the task, not moved, so that it can still be closed below when the task
    // cannot be started.
    base::Error err = base::TryGoPooled("work-conn", [pxy, conn, m = std::move(m)]() mutable {
      pxy->InWorkConn(std::move(conn), std::move(m));
    });
    if (!err) return;
    xl_->Errorf("start work connection task error: %v", err);
  }
  (void)conn->Close();
}

std::shared_ptr<WorkingStatus> Wrapper::GetStatus() {
  std::shared_lock lock(mu_);
  return std::make_shared<WorkingStatus>(status_);
}

ProxyPhaseReading Wrapper::GetPhase() {
  std::shared_lock lock(mu_);
  return {.Phase = status_.Phase, .Err = status_.Err};
}

void Wrapper::Withdraw() {
  // Later and concurrent callers return only after the first run is complete, wait included. It
  // must not be called from the check task, which would wait for itself.
  std::call_once(withdrawOnce_, [this] {
    {
      // Held only for this block: the check task may need mu_ before it notices the cancellation,
      // so waiting under the lock would deadlock.
      std::unique_lock lock(mu_);
      closeCh_();
      healthNotifyCh_.Close();
      if (monitor_) monitor_->Stop();
      setPhase(PhaseCode::kClosed);
      close();
    }
    // The check task ends at once now; waiting keeps it from outliving the session's clock.
    tasks_->Wait();
  });
}

void Wrapper::WithdrawServing() {
  {
    std::unique_lock lock(mu_);
    // Read before Withdraw, which overwrites the phase with "closed".
    servesWithdrawn_ = status_.Phase == ProxyPhaseRunning;
  }
  Withdraw();
}

void Wrapper::Stop() {
  Withdraw();
  {
    std::unique_lock lock(mu_);
    // Cleared before the proxy object is closed, so no further work connection is passed to it.
    servesWithdrawn_ = false;
  }
  std::call_once(stopOnce_, [this] {
    if (pxy_) pxy_->Close();
  });
}

void Wrapper::statusNormalCallback() {
  // Stored before the notification, so the woken check task reads the new value. When the slot is
  // full the send can be dropped: the pending notice already causes a fresh read.
  health_.store(0);
  (void)healthNotifyCh_.TrySend(0);
  xl_->Infof("health check success");
}

void Wrapper::statusFailedCallback() {
  health_.store(1);
  (void)healthNotifyCh_.TrySend(0);
  xl_->Infof("health check failed");
}

// ---- Manager ----

std::shared_ptr<Manager> NewManager(
    const base::Context& ctx, std::shared_ptr<const config::v1::ClientCommonConfig> clientCfg,
    EncryptionKey encryptionKey, std::shared_ptr<transport::MessageTransporter> msgTransporter,
    std::shared_ptr<vnet::Controller> vnetController, std::string udpPacketCodec,
    std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures, base::Clock& clock) {
  auto m = std::shared_ptr<Manager>(new Manager());
  m->ctx_ = ctx;
  m->clientCfg_ = std::move(clientCfg);
  m->encryptionKey_ = std::move(encryptionKey);
  m->msgTransporter_ = std::move(msgTransporter);
  m->vnetController_ = std::move(vnetController);
  m->udpPacketCodec_ = std::move(udpPacketCodec);
  m->unsafeFeatures_ = std::move(unsafeFeatures);
  // Only the address is kept, so the clock must outlive the manager and its wrappers.
  m->clock_ = &clock;
  m->self_ = m;
  return m;
}

void Manager::SetInWorkConnCallback(InWorkConnCallback cb) {
  std::unique_lock lock(mu_);
  inWorkConnCallback_ = std::move(cb);
}

void Manager::UpdateAll(
    const std::vector<std::shared_ptr<config::v1::ProxyConfigurer>>& proxyCfgs) {
  std::map<std::string, std::shared_ptr<config::v1::ProxyConfigurer>> wanted;
  for (const auto& cfg : proxyCfgs) wanted[cfg->GetBaseConfig().Name] = cfg;

  // Held for the whole update, including the wait for each stopped wrapper's check task.
  std::unique_lock lock(mu_);
  if (closed_) return;
  auto xl = util::xlog::FromContextSafe(ctx_);

  std::vector<std::string> removed;
  for (auto it = proxies_.begin(); it != proxies_.end();) {
    auto w = wanted.find(it->first);
    auto current = it->second->GetStatus()->Cfg;
    // A changed proxy is removed here like a dropped one; the second loop then finds its name free
    // and builds it anew.
    if (w == wanted.end() || !w->second->Equals(*current)) {
      removed.push_back(it->first);
      it->second->Stop();
      // The index holds raw pointers, so its entry goes before the owning one, whose removal may
      // destroy the wrapper.
      byName_.erase(it->first);
      it = proxies_.erase(it);
    } else {
      ++it;
    }
  }
  if (!removed.empty()) xl->Infof("proxy removed: %v", removed);

  std::vector<std::string> added;
  std::vector<Wrapper*> fresh;
  for (const auto& cfg : proxyCfgs) {
    const std::string& name = cfg->GetBaseConfig().Name;
    if (proxies_.contains(name)) continue;
    std::weak_ptr<Manager> weak = self_;
    WrapperSession session{
        .clientCfg = clientCfg_,
        .encryptionKey = encryptionKey_,
        .handler = [weak](const std::any& payload) -> base::Error {
          // The manager owns the wrappers and they own this handler, so a strong pointer would be
          // a cycle.
          auto self = weak.lock();
          if (!self) return base::ErrEOF;
          return self->HandleEvent(payload);
        },
        .msgTransporter = msgTransporter_,
        .vnetController = vnetController_,
        .udpPacketCodec = udpPacketCodec_,
        .unsafeFeatures = unsafeFeatures_,
        .maxNewProxyBody = clientCfg_->Transport.WireProtocol == "v2" ? kMaxNewProxyBodyV2
                                                                      : kMaxNewProxyBodyV1,
        .clock = clock_,
        .phaseWords = phaseWords_,
    };
    auto w = NewWrapper(ctx_, cfg, std::move(session));
    if (inWorkConnCallback_) w->SetInWorkConnCallback(inWorkConnCallback_);
    proxies_.emplace(name, w);
    fresh.push_back(w.get());
    added.push_back(name);
  }
  // The index's nodes are made together, after the wrappers' allocations (see byName_).
  byName_.reserve(proxies_.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    // added and fresh grow together, so index i names the same proxy in both. The word's address
    // stays valid as long as proxies_ keeps the wrapper.
    byName_.emplace(added[i], indexEntry{.wrapper = fresh[i], .phase = &fresh[i]->phaseWord()});
  }
  for (Wrapper* w : fresh) w->Start();
  if (!added.empty()) xl->Infof("proxy added: %v", added);
}

base::Error Manager::StartProxy(const std::string& name, const std::string& remoteAddr,
                                const std::string& errText) {
  std::shared_ptr<Wrapper> w;
  {
    std::shared_lock lock(mu_);
    // The shared pointer keeps the wrapper alive if an update removes it once the lock is gone.
    // SetRunningStatus may start the proxy and send messages, so it runs outside the manager's
    // lock.
    if (Wrapper* found = findLocked(name)) w = found->shared_from_this();
  }
  if (!w) return base::Errorf("proxy [%s] not found", name);
  return w->SetRunningStatus(remoteAddr, errText);
}

void Manager::HandleWorkConn(const std::string& name, std::shared_ptr<base::net::Conn> conn,
                             msg::StartWorkConn m) {
  std::shared_ptr<Wrapper> w;
  {
    std::shared_lock lock(mu_);
    if (Wrapper* found = findLocked(name)) w = found->shared_from_this();
  }
  if (!w) {
    (void)conn->Close();
    return;
  }
  w->InWorkConn(std::move(conn), std::move(m));
}

// Must not take mu_: UpdateAll, Withdraw and Close hold it while wrappers send CloseProxy through
// here and while they wait for check tasks that may be sending.
base::Error Manager::HandleEvent(const std::any& payload) {
  if (const auto* p = std::any_cast<event::StartProxyPayload>(&payload)) {
    return msgTransporter_->Send(msg::Message(*p->NewProxyMsg));
  }
  if (const auto* p = std::any_cast<event::CloseProxyPayload>(&payload)) {
    return msgTransporter_->Send(msg::Message(*p->CloseProxyMsg));
  }
  return event::ErrPayloadType;
}

std::pair<std::shared_ptr<WorkingStatus>, bool> Manager::GetProxyStatus(const std::string& name) {
  std::shared_lock lock(mu_);
  Wrapper* w = findLocked(name);
  if (w == nullptr) return {nullptr, false};
  return {w->GetStatus(), true};
}

std::optional<ProxyPhaseReading> Manager::GetProxyPhase(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  // The acquire load pairs with the release store in setPhase. Without the error bit the word is
  // the bare code, so 3 reads as "running" and Err stays empty.
  const uint8_t word = it->second.phase->load(std::memory_order_acquire);
  // A start failure's text is read with the phase, under the wrapper's lock.
  if (word & kPhaseWordErr) return it->second.wrapper->GetPhase();
  ProxyPhaseReading reading;
  reading.Phase = PhaseName(static_cast<PhaseCode>(word));
  return reading;
}

// The caller holds mu_, and the bare pointer is good only that long unless turned into a shared
// one.
Wrapper* Manager::findLocked(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second.wrapper;
}

std::vector<std::shared_ptr<WorkingStatus>> Manager::GetAllProxyStatus() {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<WorkingStatus>> out;
  out.reserve(proxies_.size());
  // Sorted by name, as the map is. Each status is copied under its own wrapper's lock, so the list
  // is not one common instant.
  for (const auto& [name, w] : proxies_) out.push_back(w->GetStatus());
  return out;
}

void Manager::Withdraw() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // The wrappers stay in both maps, so HandleWorkConn can still find those that ran.
  for (const auto& [name, w] : proxies_) w->WithdrawServing();
}

void Manager::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  // After an earlier Withdraw this sends no second CloseProxy; it ends the remaining serving and
  // closes the proxy objects.
  for (const auto& [name, w] : proxies_) w->Stop();
  byName_.clear();
  proxies_.clear();
}

}  // namespace tunnel::client::proxy
