#include "tunnel/client/control.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/net/deadline.h"
#include "base/net/relay.h"
#include "base/sync.h"
#include "tunnel/msg/v2_read_writer.h"
#include "tunnel/util/net/wrappers.h"
#include "tunnel/util/wait/backoff.h"

namespace tunnel::client {

// ---- Control ----

namespace {

bool isV2(msg::Conn& conn) {
  return dynamic_cast<msg::V2ReadWriter*>(conn.MsgReadWriter().get()) != nullptr;
}

// Reads the StartWorkConn on a work connection whose first bytes, taken, were read already. The
// rest of the message must come within kStartWorkConnRestTimeout.
base::Error readStartWorkConn(msg::Conn& conn, const std::string& taken, msg::StartWorkConn& start) {
  (void)conn.SetReadDeadline(base::net::DeadlineIn(kStartWorkConnRestTimeout));
  // Reads only the message's bytes: what follows stays on the connection.
  util::net::PrefixConn prefixed(conn.NetConn(), taken);
  base::Error err = msg::NewReadWriter(prefixed, prefixed, isV2(conn) ? "v2" : "v1")->ReadMsgInto(start);
  (void)conn.SetReadDeadline(base::Time());
  return err;
}

// The bytes of a stream that have come, taken without waiting and kept: a read that would wait
// fails with ErrWouldBlock.
class takenReader : public base::net::Reader, public base::net::Writer {
 public:
  takenReader(base::net::Pollable& p, uint8_t first) : p_(p), taken(1, static_cast<char>(first)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ < taken.size()) {
      size_t n = std::min(buf.size(), taken.size() - pos_);
      std::memcpy(buf.data(), taken.data() + pos_, n);
      pos_ += n;
      return n;
    }
    auto n = p_.TryRead(buf);
    if (n && *n == 0) return std::unexpected(base::Error(base::net::ErrWouldBlock));
    if (!n) return n;
    taken.append(reinterpret_cast<const char*>(buf.data()), *n);
    pos_ += *n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return base::Errorf("read only"); }

  std::string taken;

 private:
  base::net::Pollable& p_;
  size_t pos_ = 0;
};

// The StartWorkConn of a work connection whose first byte has come, read without waiting when
// the rest of it has come too (as it has, but for a stalled or slow server): the read's outcome,
// or none when it would have to wait, with the bytes taken so far in *taken.
std::optional<base::Error> startWorkConnAtOnce(msg::Conn& conn, uint8_t first,
                                               msg::StartWorkConn& start, std::string* taken) {
  base::net::Pollable* p = conn.NetConn()->AsPollable();
  if (p == nullptr) {
    *taken = std::string(1, static_cast<char>(first));
    return std::nullopt;
  }
  takenReader r(*p, first);
  // Reads only the message's bytes: what follows stays on the connection.
  base::Error err = msg::NewReadWriter(r, r, isV2(conn) ? "v2" : "v1")->ReadMsgInto(start);
  *taken = std::move(r.taken);
  if (base::Is(err, base::net::ErrWouldBlock)) return std::nullopt;
  return err;
}

}  // namespace

base::Result<std::shared_ptr<Control>> NewControl(const base::Context& ctx,
                                                  std::shared_ptr<SessionContext> session,
                                                  ControlOptions options) {
  auto c = std::shared_ptr<Control>(new Control());
  c->clock_ = options.clock != nullptr ? options.clock : &base::RealClock();
  c->ctx_ = ctx;
  c->xl_ = util::xlog::FromContextSafe(ctx);
  c->sessionCtx_ = std::move(session);
  std::tie(c->done_, c->raiseDone_) = base::WithCancel(base::Background());
  c->lastPong_.store(c->clock_->Steady().Nanoseconds());
  c->maxUnanswered_ = kMaxUnansweredWorkConns +
                      static_cast<size_t>(std::max<int64_t>(0, c->sessionCtx_->Common->Transport.PoolCount));
  c->msgDispatcher_ = msg::NewDispatcher(c->sessionCtx_->Conn);
  c->registerMsgHandlers();
  c->msgTransporter_ = transport::NewMessageTransporter(c->msgDispatcher_);
  proxy::EncryptionKey key;
  if (c->sessionCtx_->Auth) {
    key = std::make_shared<const base::SecretBytes>(c->sessionCtx_->Auth->EncryptionKey());
  }
  c->pm_ = proxy::NewManager(ctx, c->sessionCtx_->Common, std::move(key), c->msgTransporter_,
                             c->sessionCtx_->VnetController, c->sessionCtx_->UDPPacketCodec, options.unsafeFeatures,
                             *c->clock_);
  std::weak_ptr<Control> weak = c;
  c->vm_ = visitor::NewManager(
      ctx, c->sessionCtx_->Common,
      visitor::HelperFields{
          .connectServerFn = [weak]() -> base::Result<std::shared_ptr<msg::Conn>> {
            auto self = weak.lock();
            if (!self) return std::unexpected(base::Error(base::ErrClosed));
            return self->connectServer();
          },
          .msgTransporter = c->msgTransporter_,
          .vnetController = c->sessionCtx_->VnetController,
          .runID = c->sessionCtx_->RunID,
          .udpPacketCodec = c->sessionCtx_->UDPPacketCodec,
      },
      *c->clock_);
  return c;
}

Control::~Control() = default;

void Control::registerMsgHandlers() {
  std::weak_ptr<Control> weak = weak_from_this();
  auto bind = [weak](void (Control::*fn)(const msg::Message&)) {
    return [weak, fn](const msg::Message& m) {
      if (auto self = weak.lock()) ((*self).*fn)(m);
    };
  };
  msgDispatcher_->RegisterHandler(msg::Message(msg::ReqWorkConn{}), [weak](const msg::Message&) {
    if (auto self = weak.lock()) self->handleReqWorkConn();
  });
  msgDispatcher_->RegisterHandler(msg::Message(msg::NewProxyResp{}),
                                  bind(&Control::handleNewProxyResp));
  msgDispatcher_->RegisterHandler(msg::Message(msg::NatHoleResp{}),
                                  bind(&Control::handleNatHoleResp));
  msgDispatcher_->RegisterHandler(msg::Message(msg::Pong{}), bind(&Control::handlePong));
}

void Control::Run(const std::vector<std::shared_ptr<config::v1::ProxyConfigurer>>& proxies,
                  const std::vector<std::shared_ptr<config::v1::VisitorConfigurer>>& visitors) {
  tasks_->Add(1);
  heartbeatWorker();
  // No task waits for the dispatcher's end: its read loop runs the clean-up as it ends.
  msgDispatcher_->Run([self = shared_from_this(), wg = tasks_]() mutable {
    self->xl_->Debugf("control message dispatcher exited");
    self->closeSession();
    self->pm_->Close();
    self->vm_->Close();
    self->raiseDone_();
    self.reset();
    wg->Done();
  });
  pm_->UpdateAll(proxies);
  vm_->UpdateAll(visitors);
}

void Control::SetInWorkConnCallback(proxy::InWorkConnCallback cb) {
  pm_->SetInWorkConnCallback(std::move(cb));
}

void Control::heartbeatWorker() {
  const auto& transport = sessionCtx_->Common->Transport;
  base::Duration interval = base::kSecond * transport.HeartbeatInterval;
  base::Duration timeout = base::kSecond * transport.HeartbeatTimeout;
  std::weak_ptr<Control> weak = weak_from_this();
  base::Clock* clock = clock_;
  base::Context done = done_;
  auto wg = tasks_;
  if (transport.HeartbeatInterval > 0) {
    wg->Add(1);
    base::Go("heartbeat", [weak, interval, clock, done, wg] {
      auto mgr = util::wait::newFastBackoffManagerWithClock(
          {.Duration = interval,
           .Factor = 2.0,
           .Jitter = 0.1,
           .MaxDuration = interval,
           .InitDurationIfFail = base::kSecond},
          *clock);
      util::wait::BackoffUntil(
          [weak]() -> std::pair<bool, base::Error> {
            auto self = weak.lock();
            if (!self) return {true, {}};
            self->xl_->Debugf("send heartbeat to server");
            return {false, self->sendPing(nullptr)};
          },
          *mgr, true, done, *clock);
      wg->Done();
    });
  }
  if (transport.HeartbeatInterval > 0 && transport.HeartbeatTimeout > 0) {
    wg->Add(1);
    base::Go("heartbeat-timeout", [weak, timeout, clock, done, wg] {
      util::wait::Until(
          [weak, timeout, clock] {
            auto self = weak.lock();
            if (!self) return;
            base::Duration since =
                clock->Steady() - base::Duration::FromNanoseconds(self->lastPong_.load());
            if (since > timeout) {
              self->xl_->Warnf("heartbeat timeout");
              self->closeSession();
            }
          },
          base::kSecond, done, *clock);
      wg->Done();
    });
  }
}

base::Error Control::sendPing(uint64_t* seq) {
  msg::Ping ping;
  if (sessionCtx_->Auth) {
    if (auto err = sessionCtx_->Auth->SetPing(ping)) {
      xl_->Warnf("error during ping authentication: %v, skip sending ping message", err);
      return err;
    }
  }
  // Pings are numbered in the order they are queued; the Pong reader never waits for a send.
  std::lock_guard sending(pingSendMu_);
  // A stream that failed shows as a read error, which ends the control.
  if (msgDispatcher_->Send(msg::Message(std::move(ping)))) return {};
  std::lock_guard lock(pingMu_);
  ++pingsSent_;
  if (seq != nullptr) *seq = pingsSent_;
  return {};
}

base::Error Control::awaitPong(const base::Context& ctx) {
  uint64_t seq = 0;
  if (auto err = sendPing(&seq)) return err;
  for (;;) {
    base::Chan<int> read;
    {
      std::lock_guard lock(pingMu_);
      if (pongsRead_ >= seq) return {};
      read = pongRead_;
    }
    std::optional<int> ignored;
    switch (base::Select(base::OnRecv(read, &ignored), ctx.Done(), done_.Done())) {
      case 0:
        continue;
      case 1:
        return ctx.Err();
      default:
        return base::ErrClosed;
    }
  }
}

void Control::closeSession() {
  workConnections_.closeAll();
  std::set<std::shared_ptr<msg::Conn>> waiting;
  {
    std::lock_guard lock(workMu_);
    workClosed_ = true;
    waiting.swap(waiting_);
  }
  for (const auto& conn : waiting) (void)conn->Close();
  (void)sessionCtx_->Conn->Close();
  if (sessionCtx_->Connector) (void)sessionCtx_->Connector->Close();
}

std::string Control::stripUser(const std::string& name) const {
  const std::string& user = sessionCtx_->Common->User;
  if (!user.empty() && name.size() > user.size() && name.starts_with(user) &&
      name[user.size()] == '.') {
    return name.substr(user.size() + 1);
  }
  return name;
}

base::Result<std::shared_ptr<msg::Conn>> Control::connectServer() {
  return sessionCtx_->Connector->Connect();
}

void Control::handleReqWorkConn() {
  {
    std::lock_guard lock(workMu_);
    if (workClosed_) return;
    if (unanswered_ >= maxUnanswered_) {
      // Once per overflow: again only after half of the requests were answered.
      if (!droppingRequests_) {
        droppingRequests_ = true;
        xl_->Warnf("%d work connections asked for are still unanswered, dropping further requests",
                   unanswered_);
      }
      return;
    }
    ++unanswered_;
  }
  // A request that comes while a drain admits is counted as it is read, before its task starts,
  // so that the drain's wait after the Pong sees it.
  const bool late = workConnections_.beginLate();
  std::weak_ptr<Control> weak = weak_from_this();
  runWorkJob([weak, late](bool run) {
    auto self = weak.lock();
    if (!self) return;
    if (run) {
      self->openWorkConn(late);
    } else {
      self->endWorkRequest(late);
    }
  });
}

void Control::endWorkRequest(bool late) {
  {
    std::lock_guard lock(workMu_);
    --unanswered_;
    if (unanswered_ <= maxUnanswered_ / 2) droppingRequests_ = false;
  }
  // Asked for while a drain still admits: the drain waits until it is tracked or failed.
  if (late) workConnections_.endLate();
}

void Control::runWorkJob(std::function<void(bool)> job) {
  {
    std::lock_guard lock(workMu_);
    workJobs_.push_back(std::move(job));
    if (workTasks_ >= kWorkConnTasks) return;
    ++workTasks_;
  }
  std::weak_ptr<Control> weak = weak_from_this();
  base::Error err = base::TryGoPooled("work-conn", [weak] {
    if (auto self = weak.lock()) self->workTask();
  });
  if (!err) return;
  xl_->Errorf("start work connection task error: %v", err);
  std::deque<std::function<void(bool)>> dropped;
  {
    std::lock_guard lock(workMu_);
    // The tasks still running take the jobs; with none left, nobody would.
    if (--workTasks_ == 0) dropped.swap(workJobs_);
  }
  for (auto& j : dropped) j(false);
}

void Control::workTask() {
  for (;;) {
    std::function<void(bool)> job;
    {
      std::lock_guard lock(workMu_);
      if (workJobs_.empty()) {
        --workTasks_;
        return;
      }
      job = std::move(workJobs_.front());
      workJobs_.pop_front();
    }
    job(true);
  }
}

void Control::openWorkConn(bool late) {
  auto conn = connectServer();
  if (!conn) {
    xl_->Warnf("start new connection to server error: %v", conn.error());
    endWorkRequest(late);
    return;
  }
  std::shared_ptr<msg::Conn> workConn = *conn;
  auto fail = [&] {
    (void)workConn->Close();
    endWorkRequest(late);
  };
  msg::NewWorkConn m{.RunID = sessionCtx_->RunID};
  if (sessionCtx_->Auth) {
    if (auto err = sessionCtx_->Auth->SetNewWorkConn(m)) {
      xl_->Warnf("error during NewWorkConn authentication: %v", err);
      return fail();
    }
  }
  if (auto err = workConn->WriteMsg(msg::Message(std::move(m)))) {
    xl_->Warnf("work connection write to server error: %v", err);
    return fail();
  }
  bool closed = false;
  {
    std::lock_guard lock(workMu_);
    closed = workClosed_;
    if (!closed) waiting_.insert(workConn);
  }
  if (closed) return fail();
  // No deadline: pooled work connections wait for their StartWorkConn until a user comes. They
  // wait on the relay pool, holding no thread, and the answer is read on a work task.
  std::weak_ptr<Control> weak = weak_from_this();
  const bool watched =
      base::net::AwaitByte(workConn, [weak, workConn, late](base::Result<uint8_t> first) {
        auto self = weak.lock();
        if (!self) {
          (void)workConn->Close();
          return;
        }
        // The answer has come whole, as it does but for a stalled server: handed over here,
        // unless an update holds the admission; else read on a work task.
        std::string taken;
        std::optional<base::Error> read;
        msg::StartWorkConn start;
        if (first) {
          read = startWorkConnAtOnce(*workConn, *first, start, &taken);
        } else {
          read = first.error();
        }
        if (read && self->handOverWorkConn(workConn, *read, start, late, /*mayWait=*/false)) return;
        self->runWorkJob([weak, workConn, late, read, taken, start](bool run) mutable {
          auto self = weak.lock();
          if (!self) {
            (void)workConn->Close();
            return;
          }
          base::Error err = !run  ? base::Error(base::ErrClosed)
                            : read ? *read
                                   : readStartWorkConn(*workConn, taken, start);
          (void)self->handOverWorkConn(workConn, err, std::move(start), late, /*mayWait=*/true);
        });
      });
  if (watched) return;
  // A connection without non-blocking access (a QUIC stream, TLS without the multiplexer) waits
  // on a task of its own, which holds no reference to the control meanwhile.
  base::Error err = base::TryGo("work-conn-wait", [weak, workConn, late] {
    msg::StartWorkConn start;
    base::Error readErr = workConn->ReadMsgInto(start);
    if (auto self = weak.lock()) {
      (void)self->handOverWorkConn(workConn, readErr, std::move(start), late, /*mayWait=*/true);
    } else {
      (void)workConn->Close();
    }
  });
  if (err) {
    xl_->Errorf("start work connection task error: %v", err);
    (void)handOverWorkConn(workConn, err, {}, late, /*mayWait=*/true);
  }
}

bool Control::handOverWorkConn(const std::shared_ptr<msg::Conn>& workConn,
                               const base::Error& readErr, msg::StartWorkConn start, bool late,
                               bool mayWait) {
  std::unique_lock admit(updateMu_, std::defer_lock);
  if (!readErr && start.Error.empty()) {
    if (mayWait) {
      admit.lock();
    } else if (!admit.try_lock()) {
      return false;
    }
  }
  {
    std::lock_guard lock(workMu_);
    waiting_.erase(workConn);
  }
  if (readErr) {
    xl_->Tracef("work connection closed before response StartWorkConn message: %v", readErr);
    (void)workConn->Close();
  } else if (!start.Error.empty()) {
    xl_->Errorf("StartWorkConn contains error: %s", start.Error);
    (void)workConn->Close();
  } else {
    start.ProxyName = stripUser(start.ProxyName);
    if (workConnections_.track(workConn, start.ProxyName)) {
      std::string name = start.ProxyName;
      pm_->HandleWorkConn(name, workConn, std::move(start));
    }
    admit.unlock();
  }
  endWorkRequest(late);
  return true;
}

void Control::handleNewProxyResp(const msg::Message& m) {
  const auto& resp = std::get<msg::NewProxyResp>(m);
  std::string name = stripUser(resp.ProxyName);
  if (auto err = pm_->StartProxy(name, resp.RemoteAddr, resp.Error)) {
    xl_->Warnf("[%s] start error: %v", name, err);
  } else {
    xl_->Infof("[%s] start proxy success", name);
  }
}

void Control::handleNatHoleResp(const msg::Message& m) {
  const auto& resp = std::get<msg::NatHoleResp>(m);
  std::string tid = resp.TransactionID;
  if (!msgTransporter_->DispatchWithType(m, "NatHoleResp", tid)) {
    xl_->Tracef("dispatch NatHoleResp message to related proxy error");
  }
}

void Control::handlePong(const msg::Message& m) {
  const auto& pong = std::get<msg::Pong>(m);
  if (!pong.Error.empty()) {
    xl_->Errorf("pong message contains error: %s", pong.Error);
    closeSession();
    return;
  }
  lastPong_.store(clock_->Steady().Nanoseconds());
  {
    std::lock_guard lock(pingMu_);
    ++pongsRead_;
    pongRead_.Close();
    pongRead_ = base::Chan<int>();
  }
  xl_->Debugf("receive heartbeat from server");
}

base::Error Control::GracefulClose(base::Duration d) {
  base::Duration deadline = clock_->Steady() + d;
  std::weak_ptr<Control> weak = weak_from_this();
  base::StopFunc stopTimer;
  if (d > base::Duration()) {
    stopTimer = clock_->AfterFunc(d, [weak] {
      if (auto self = weak.lock()) self->closeSession();
    });
  } else {
    closeSession();
  }
  pm_->Close();
  vm_->Close();
  if (d > base::Duration()) {
    base::Duration left = deadline - clock_->Steady();
    if (left > base::Duration()) (void)clock_->Sleep(base::Background(), left);
    closeSession();
    (void)stopTimer();
  }
  // The worker ends once the control stream is closed; its heartbeat tasks with it.
  tasks_->Wait();
  return {};
}

base::Error Control::Drain(const base::Context& ctx) {
  if (auto err = ctx.Err()) {
    (void)GracefulClose(base::Duration());
    return err;
  }
  std::weak_ptr<Control> weak = weak_from_this();
  base::StopFunc stop = base::AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) self->closeSession();
  });
  {
    std::lock_guard lock(updateMu_);
    workConnections_.beginDrain(/*admitting=*/true);
    pm_->Withdraw();
    vm_->Close();
  }
  // Until the server has read the CloseProxy messages it may still route requests here. Their
  // work connections are served: the Pong of a Ping sent after the withdrawal comes after every
  // ReqWorkConn the server sent before reading it, and those connections are waited for until
  // tracked. Bounded, for a server that does not answer or a pooled connection left unused.
  {
    auto [handover, cancel] = base::WithClockTimeout(ctx, *clock_, kDrainHandoverWait);
    if (!awaitPong(handover)) (void)workConnections_.waitLate(handover);
    cancel();
  }
  {
    std::lock_guard lock(updateMu_);
    workConnections_.stopAdmitting();
  }
  base::Error err = workConnections_.wait(ctx);
  // The CloseProxy messages of the withdrawal reach the server before the stream closes.
  (void)msgDispatcher_->Flush(ctx);
  (void)stop();
  (void)GracefulClose(base::Duration());
  return err;
}

void Control::CloseProxyConnections(const std::string& name) {
  std::lock_guard lock(updateMu_);
  if (pm_->GetProxyStatus(name).second) workConnections_.closeProxy(name);
}

base::Error Control::UpdateAllConfigurer(
    const std::vector<std::shared_ptr<config::v1::ProxyConfigurer>>& proxies,
    const std::vector<std::shared_ptr<config::v1::VisitorConfigurer>>& visitors) {
  std::lock_guard lock(updateMu_);
  if (workConnections_.isDraining()) return base::Errorf("control is draining");
  std::map<std::string, std::shared_ptr<config::v1::ProxyConfigurer>> wanted;
  for (const auto& p : proxies) wanted[p->GetBaseConfig().Name] = p;
  for (const auto& status : pm_->GetAllProxyStatus()) {
    auto it = wanted.find(status->Name);
    bool missing = it == wanted.end();
    bool changed = missing || !status->Cfg || !it->second->Equals(*status->Cfg);
    bool plugin = status->Cfg && !status->Cfg->GetBaseConfig().Plugin.Type.empty();
    if (missing || (plugin && changed)) workConnections_.closeProxy(status->Name);
    if (changed) workConnections_.clearRevocation(status->Name);
  }
  vm_->UpdateAll(visitors);
  pm_->UpdateAll(proxies);
  return {};
}

}  // namespace tunnel::client
