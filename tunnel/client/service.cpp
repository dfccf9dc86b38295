/*
 * Runs the tunnel client as a whole: loads and filters the configuration, logs in to the server,
 * installs a Control for the session and logs in again when that control ends. Start blocks until
 * the first login is settled; later logins are steps started by the previous control's end, and
 * the end of the context triggers stop. lifecycleMu_ guards the closing flags and the context,
 * ctlMu_ the current control and admin server, cfgMu_ the configuration lists, and reloadMu the
 * configuration sources. Reloads store the new lists first and then pass them to the running
 * control, so a later login picks them up too.
 */
#include "tunnel/client/service.h"


#include "base/format.h"
#include "base/http/server.h"
#include "base/sync.h"
#include "tunnel/auth/auth.h"
#include "tunnel/client/config_manager.h"
#include "tunnel/client/control.h"
#include "tunnel/client/http/routes.h"
#include "tunnel/client/session.h"
#include "tunnel/config/filter.h"
#include "tunnel/config/validation/validation.h"
#include "tunnel/plugin/client/plugin.h"
#include "tunnel/plugin/visitor/plugin.h"
#include "tunnel/util/http/server.h"
#include "tunnel/util/log/log.h"
#include "tunnel/util/net/net.h"
#include "tunnel/util/wait/backoff.h"
#include "tunnel/util/xlog/xlog.h"
#include "tunnel/vnet/controller.h"

namespace tunnel::client {

namespace {

constexpr std::string_view kVirtualNetText =
    "VirtualNet-dependent configuration requires a VirtualNet runtime enabled at startup; "
    "restart kivc after configuring featureGates.VirtualNet and virtualNet.address";

using ProxyList = std::vector<std::shared_ptr<config::v1::ProxyConfigurer>>;
using VisitorList = std::vector<std::shared_ptr<config::v1::VisitorConfigurer>>;

// Holds the service weakly, so an exporter that someone keeps does not keep the service alive.
// Once the service is gone, it answers as if the proxy were unknown.
class statusExporterImpl : public client::StatusExporter {
 public:
  explicit statusExporterImpl(std::weak_ptr<Service> service) : service_(std::move(service)) {}
  std::pair<std::shared_ptr<proxy::WorkingStatus>, bool> GetProxyStatus(
      const std::string& name) override {
    auto s = service_.lock();
    if (!s) return {nullptr, false};
    return s->getProxyStatus(name);
  }
  std::optional<proxy::ProxyPhaseReading> GetProxyPhase(const std::string& name) override {
    auto s = service_.lock();
    if (!s) return std::nullopt;
    return s->getProxyPhase(name);
  }

 private:
  std::weak_ptr<Service> service_;
};

// Filters the loaded lists against common and completes what is kept.
std::pair<ProxyList, VisitorList> filterAndComplete(const config::v1::ClientCommonConfig* common,
                                                    const ProxyList& proxies,
                                                    const VisitorList& visitors) {
  // Filtering comes first, so the entries that are dropped are not completed.
  auto [p, v] = config::FilterClientConfigurers(common, proxies, visitors);
  for (auto& c : p) c->Complete();
  for (auto& c : v) c->Complete();
  return {std::move(p), std::move(v)};
}

}  // namespace

// Builds the parts that can fail on their own before the Service exists. Route registration comes
// after, as it needs the config manager, which refers to the service. Nothing is dialled or served
// here; that begins with Start.
base::Result<std::shared_ptr<Service>> NewService(ServiceOptions options) {
  if (!options.Common) return std::unexpected(base::Errorf("common configuration is required"));
  // Completed before anything below reads it, such as the authentication settings, the filter and
  // the web server's port.
  if (auto err = options.Common->Complete()) return std::unexpected(err);
  if (!options.ConnectorCreator) options.ConnectorCreator = NewConnector;
  proxy::RegisterBuiltinProxyFactories();
  plugin::client::RegisterBuiltinPlugins();
  visitor::RegisterBuiltinVisitorFactories();
  plugin::visitor::RegisterBuiltinPlugins();

  // A null Clock means the real one. The service keeps a pointer to it, so a clock passed in has
  // to outlive the service.
  base::Clock& clock = options.Clock != nullptr ? *options.Clock : base::RealClock();
  auto clientAuth = auth::BuildClientAuth(&options.Common->Auth, options.UnsafeFeatures.get(), clock);
  if (!clientAuth) return std::unexpected(clientAuth.error());

  if (!options.ConfigSourceAggregator) {
    return std::unexpected(base::Errorf("config source aggregator is required"));
  }
  auto loaded = options.ConfigSourceAggregator->Load();
  if (!loaded) {
    return std::unexpected(base::Errorf("failed to load config from aggregator: %w", loaded.error()));
  }
  auto [proxies, visitors] =
      filterAndComplete(options.Common.get(), loaded->Proxies, loaded->Visitors);

  std::shared_ptr<util::http::Server> webServer;
  // Port 0 means no admin server, and the config manager is not created either.
  if (options.Common->WebServer.Port > 0) {
    auto created = util::http::NewServer(options.Common->WebServer, clock);
    if (!created) return std::unexpected(created.error());
    webServer = *created;
  }

  // Has to be owned by a shared_ptr from the start, because Start and the exporter take shared and
  // weak references from the object itself.
  auto s = std::shared_ptr<Service>(new Service());
  s->ctx_ = base::Background();
  s->runID_ = options.RunID;
  s->auth_ = *clientAuth;
  s->common_ = options.Common;
  // The two start as one object and may part later: UpdateConfigSource replaces reloadCommon_,
  // while logins go on using common_ as it was at startup.
  s->reloadCommon_ = options.Common;
  s->proxyCfgs_ = std::move(proxies);
  s->visitorCfgs_ = std::move(visitors);
  s->clientSpec_ = options.ClientSpec;
  s->aggregator_ = options.ConfigSourceAggregator;
  s->configSource_ = s->aggregator_->ConfigSource();
  s->storeSource_ = s->aggregator_->StoreSource();
  s->unsafeFeatures_ = options.UnsafeFeatures;
  s->configFilePath_ = options.ConfigFilePath;
  s->connectorCreator_ = options.ConnectorCreator;
  s->handleWorkConnCb_ = options.HandleWorkConnCb;
  s->onFirstLoginSuccess_ = options.OnFirstLoginSuccess;
  s->clock_ = &clock;

  if (webServer) {
    s->configManager_ = std::make_shared<serviceConfigManager>(*s);
    base::Error err;
    // The callback cannot return its error through RouteRegister, so it leaves it in err, which is
    // checked right after.
    webServer->RouteRegister([&](const util::http::RouterRegisterHelper& helper) {
      err = http::RegisterRouteHandlers(helper, *s->configManager_, s->common_->ServerAddr);
    });
    if (err) return std::unexpected(err);
    s->webServer_ = std::move(webServer);
  }
  // An empty address leaves the controller null, and a reload takes that as no virtual network
  // runtime.
  if (!s->common_->VirtualNet.Address.empty()) {
    s->vnetController_ = std::make_shared<vnet::Controller>(
        s->common_->VirtualNet.Address, options.TunOpener ? options.TunOpener : vnet::OpenTun);
  }
  return s;
}

Service::~Service() = default;

// Hands out a shared reference and releases the lock, so callers use the control without holding
// ctlMu_, and it stays alive for them even if stop drops it meanwhile.
std::shared_ptr<Control> Service::currentControl() {
  std::shared_lock lock(ctlMu_);
  return ctl_;
}

// Blocks until Start reports the end. The channel has room for the one result, so the callback
// does not wait even if it runs before Recv is reached.
base::Error Service::Run(const base::Context& parent) {
  base::Chan<base::Error> result(1);
  Start(parent, [result](base::Error err) { (void)result.TrySend(std::move(err)); });
  return result.Recv().value_or(base::Error());
}

// Calls ended once on every path. A failure before or during the first login reports it before
// Start returns; after a successful login Start returns and ended follows when the context ends.
void Service::Start(const base::Context& parent, std::function<void(base::Error)> ended) {
  auto [ctx, cancel] = base::WithCancelCause(parent);
  bool closed = false;
  {
    // Storing cancel_ and reading closeRequested_ under one lock leaves no gap for GracefulClose:
    // if it came earlier, the flag is seen here, and if it comes later, it finds cancel_ to call.
    std::lock_guard lock(lifecycleMu_);
    ctx_ = util::xlog::NewContext(ctx, util::xlog::FromContextSafe(parent));
    cancel_ = cancel;
    closed = closeRequested_;
    if (closed) cancel(base::Error());
  }
  // Every way out cancels ctx again, with no cause, before ended learns the result.
  auto end = [&ended, cancel](base::Error err) {
    cancel(base::Error());
    ended(std::move(err));
  };

  if (closed) {
    stop();
    return end({});
  }
  if (!common_->DNSServer.empty()) util::net::SetDefaultDNSAddress(common_->DNSServer);
  if (vnetController_) {
    if (base::Error err = vnetController_->Init()) {
      util::log::Errorf("init virtual network controller error: %v", err);
      stop();
      return end(err);
    }
    base::Go("virtual network", [c = vnetController_] {
      util::log::Infof("virtual network controller start...");
      base::Error err = c->Run();
      if (err && !base::Is(err, base::ErrClosed)) util::log::Warnf("virtual network controller exit with error: %v", err);
    });
  }
  if (auto admin = adminServer()) {
    base::Go("admin server", [admin] {
      util::log::Infof("admin server listen on %s", admin->Address());
      base::Error err = admin->Run();
      if (err && !base::Is(err, base::http::ErrServerClosed)) util::log::Warnf("admin server exit with error: %v", err);
    });
  }

  // With LoginFailExit unset or false, this goes on retrying until a login succeeds or the service
  // is told to end, with at most about 10 seconds between tries.
  loopLoginUntilSuccess(base::kSecond * 10, common_->LoginFailExit.value_or(false));

  if (auto ctl = currentControl()) {
    // The control is kept working (logging in again after it ends) by steps that its end
    // starts; ctx's end stops the service. Until then nothing here holds a thread.
    (void)base::AfterFunc(ctx, [self = shared_from_this(), ended = std::move(ended)] {
      // The order matters. stop sets stopped_, so no new step can begin; the wait lets a running
      // step leave; then ended may tell the owner that the service is finished. The captured self
      // keeps the service alive until then.
      self->stop();
      {
        std::unique_lock lock(self->lifecycleMu_);
        self->keepStepsDone_.wait(lock, [&] { return self->keepSteps_ == 0; });
      }
      ended({});
    });
    // Weak, because the service owns the control: a strong reference in the control's callback
    // would tie the two together in a cycle.
    std::weak_ptr<Service> weak = weak_from_this();
    (void)ctl->AfterDone([weak] {
      if (auto self = weak.lock()) self->keepControllerWorking();
    });
    return;
  }
  stop();
  // Looked at before the cause, since a rejecting hook cancels with a cancelErr as well and would
  // otherwise be reported as a failed login.
  if (firstLoginSuccessError_) return end(firstLoginSuccessError_);
  {
    std::lock_guard lock(lifecycleMu_);
    // A requested close is a normal end and gives no error.
    if (closeRequested_) return end({});
  }
  base::Error cause = ctx.Cause();
  // This cause is set by a failed dial with loginFailExit on. The inner error is taken out so that
  // the message names the real reason.
  if (const auto* ce = base::As<cancelErr>(cause)) {
    return end(base::Errorf(
        "login to the server failed: %v. With loginFailExit enabled, no additional retries will "
        "be attempted",
        ce->Err));
  }
  // The caller's context ended before any login.
  end(cause);
}

// Tries to log in until a control is installed, a close is requested or the context ends, so a
// caller has to check afterwards whether there is a control. The delay starts at 1 second and
// doubles up to maxInterval: with 10 seconds it goes about 1, 2, 4, 8 and then 10, before jitter.
void Service::loopLoginUntilSuccess(base::Duration maxInterval, bool firstLoginExit) {
  base::Context ctx;
  base::CancelCauseFunc cancel;
  {
    std::lock_guard lock(lifecycleMu_);
    ctx = ctx_;
    cancel = cancel_;
  }
  auto xl = util::xlog::FromContextSafe(ctx);
  auto mgr = util::wait::newFastBackoffManagerWithClock(
      {.Duration = base::kSecond, .Factor = 2.0, .Jitter = 0.1, .MaxDuration = maxInterval},
      *clock_);
  // The first value tells the loop to stop, and the second is the error of this try. A close
  // request returns true without an error, which ends the loop although no control was installed.
  auto attempt = [&]() -> std::pair<bool, base::Error> {
    {
      std::lock_guard lock(lifecycleMu_);
      if (closeRequested_) return {true, {}};
    }
    xl->Infof("try to connect to server...");
    controlSessionDialer dialer{.ctx = ctx,
                                .common = common_,
                                .auth = auth_,
                                .clientSpec = clientSpec_ ? std::optional(*clientSpec_)
                                                          : std::nullopt,
                                .connectorCreator = connectorCreator_,
                                .vnetController = vnetController_,
                                .clock = clock_};
    // Dialled without a lock, as it may take long and GracefulClose has to get through meanwhile.
    // That is why the context and the flag are checked again below, and why a session that arrives
    // too late is closed there.
    auto session = dialer.Dial(runID_);
    if (!session) {
      xl->Warnf("connect to server error: %v", session.error());
      // Cancelling the context stops the retries and carries the reason to Start as the cause.
      if (firstLoginExit) cancel(base::Error(std::make_shared<cancelErr>(session.error())));
      return {false, session.error()};
    }
    auto sess = *session;
    if (ctx.Err()) {
      closeSessionContext(*sess);
      return {false, ctx.Cause()};
    }
    {
      std::lock_guard lock(lifecycleMu_);
      if (closeRequested_) {
        closeSessionContext(*sess);
        return {true, {}};
      }
    }
    // Kept for the next dial, so that a new login presents the ID the server gave last time.
    runID_ = sess->RunID;
    xl->AddPrefix({.Name = "runID", .Value = runID_, .Priority = 1});
    xl->Infof("login to server success, get run id [%s]", runID_);
    // Runs before the control is created, so a rejected login starts no proxies. The rejection is
    // final: the cancel ends the retries whatever loginFailExit says.
    if (auto err = runFirstLoginSuccessHook()) {
      closeSessionContext(*sess);
      cancel(base::Error(std::make_shared<cancelErr>(err)));
      xl->Errorf("accepted login rejected: %v", err);
      return {false, err};
    }
    std::shared_ptr<Control> old;
    {
      // Held until the control is installed. stop sets stopped_ under this lock before it looks at
      // ctl_, so either this check sees the flag or stop finds the new control and closes it.
      // Without that, a control could be installed after stop and stay running.
      std::lock_guard lock(lifecycleMu_);
      if (closeRequested_ || stopped_ || ctx.Err()) {
        closeSessionContext(*sess);
        return {true, {}};
      }
      ProxyList proxies;
      VisitorList visitors;
      {
        std::shared_lock cfgLock(cfgMu_);
        proxies = proxyCfgs_;
        visitors = visitorCfgs_;
      }
      auto ctl = NewControl(ctx, sess, {.clock = clock_, .unsafeFeatures = unsafeFeatures_});
      if (!ctl) {
        closeSessionContext(*sess);
        xl->Errorf("new control error: %v", ctl.error());
        return {false, ctl.error()};
      }
      // Set before Run, so the callback is in place when the control starts its work.
      if (handleWorkConnCb_) (*ctl)->SetInWorkConnCallback(handleWorkConnCb_);
      (*ctl)->Run(proxies, visitors);
      std::unique_lock ctlLock(ctlMu_);
      old = std::exchange(ctl_, *ctl);
    }
    // Closed after the locks are released and with no grace period, because the new control has
    // taken over.
    if (old) (void)old->GracefulClose(base::Duration());
    return {true, {}};
  };
  util::wait::BackoffUntil(attempt, *mgr, true, ctx, *clock_);
}

// Runs the hook on the first login and keeps its result. Later logins get the stored value back,
// which is empty if the hook agreed or if there is none.
base::Error Service::runFirstLoginSuccessHook() {
  if (!onFirstLoginSuccess_) return {};
  std::call_once(firstLoginSuccessOnce_, [this] {
    if (auto err = onFirstLoginSuccess_(runID_)) {
      firstLoginSuccessError_ = base::Error(std::make_shared<firstLoginSuccessHookError>(err));
    }
  });
  return firstLoginSuccessError_;
}

void Service::keepControllerWorking() {
  // A retry loop (BackoffUntil, sliding) whose every run ends when the control it installed
  // ends: each run is one step, started by that end, so no thread waits while a control lives.
  base::Context ctx;
  {
    // Checking the flags and counting the step under one lock pairs with stop: once stopped_ is
    // set no step is added, so the wait in Start for keepSteps_ to reach zero is final.
    std::lock_guard lock(lifecycleMu_);
    if (closeRequested_ || stopped_) return;
    ctx = ctx_;
    ++keepSteps_;
  }
  struct stepEnd {
    Service& s;
    ~stepEnd() {
      std::lock_guard lock(s.lifecycleMu_);
      if (--s.keepSteps_ == 0) s.keepStepsDone_.notify_all();
    }
  } end{*this};
  // This and the other early returns schedule no further step, which is how the chain ends. The
  // count still drops through stepEnd.
  if (ctx.Err()) return;
  // A missing manager marks the first control's end. That step uses up the manager's first answer
  // and logs in without a delay. Later ends count as failures: up to three fast retries of around
  // 200 ms within a minute, then delays that grow from 1 second to at most 20.
  if (!keepBackoff_) {
    // The first control's end: the first run starts at once.
    keepBackoff_ = util::wait::newFastBackoffManagerWithClock(
        {.Duration = base::kSecond,
         .Factor = 2.0,
         .Jitter = 0.1,
         .MaxDuration = base::kSecond * 20,
         .FastRetryCount = 3,
         .FastRetryDelay = base::kMillisecond * 200,
         .FastRetryJitter = 0.5,
         .FastRetryWindow = base::kMinute},
        *clock_);
    (void)keepBackoff_->Backoff(base::Duration(), false);
  } else {
    // The previous run failed with "control is closed and try another loop".
    keepDelay_ = keepBackoff_->Backoff(keepDelay_, true);
    // Sleep reports an error when the context ends first, and then there is nothing left to keep
    // working.
    if (clock_->Sleep(ctx, keepDelay_)) return;
  }
  {
    std::lock_guard lock(lifecycleMu_);
    if (closeRequested_) return;
  }
  // loginFailExit applies to the first login alone, so a failure here is retried.
  loopLoginUntilSuccess(base::kSecond * 20, false);
  auto ctl = currentControl();
  // Null after stop has dropped it. If the loop gave up on a close request, ctl may still be the
  // old control; the step its end starts then returns at the check of closeRequested_.
  if (!ctl) return;
  // The next run follows this control's end (at once when it has ended already).
  std::weak_ptr<Service> weak = weak_from_this();
  (void)ctl->AfterDone([weak] {
    if (auto self = weak.lock()) self->keepControllerWorking();
  });
}

// Shuts down in three stages, each under its own lock and none nested: first bar new controls,
// then drop the configuration sources, then close the control, the admin server and the network
// device. A second call finds the pointers empty and has little left to do.
void Service::stop() {
  {
    std::lock_guard lock(lifecycleMu_);
    stopped_ = true;
  }
  {
    // Waits for a reload that is under way. Later ones find no source or aggregator and return an
    // error.
    std::lock_guard lock(reloadMu);
    aggregator_.reset();
    configSource_.reset();
    storeSource_.reset();
  }
  std::shared_ptr<util::http::Server> admin;
  {
    std::unique_lock lock(ctlMu_);
    if (ctl_) {
      (void)ctl_->GracefulClose(
          base::Duration::FromNanoseconds(gracefulShutdownDuration_.load()));
      ctl_.reset();
    }
    if (webServer_) {
      (void)webServer_->Close();
      admin = std::move(webServer_);
    }
    // The device closes; the controller stays for the reload check, which reads it unlocked.
    if (vnetController_) (void)vnetController_->Stop();
  }
  // Dropped outside ctlMu_: the last owner waits for the handlers, which may read ctl_.
  admin.reset();
}

std::shared_ptr<util::http::Server> Service::adminServer() {
  std::shared_lock lock(ctlMu_);
  return webServer_;
}

// Bars further logins without cancelling the context, so the current control goes on working while
// it is drained.
void Service::PrepareDrain() {
  std::lock_guard lock(lifecycleMu_);
  closeRequested_ = true;
}

// The flag is set first so that no new control appears during the drain. With no control the
// result is just the state of ctx. The closing that follows needs no grace period, as the drain
// was the time to finish.
base::Error Service::Drain(const base::Context& ctx) {
  PrepareDrain();
  auto ctl = currentControl();
  base::Error result = ctl ? ctl->Drain(ctx) : ctx.Err();
  GracefulClose(base::Duration());
  return result;
}

void Service::CloseProxyConnections(const std::string& name) {
  if (auto ctl = currentControl()) ctl->CloseProxyConnections(name);
}

// The duration is stored before the cancel, because the cancel sets off stop, which reads it.
// Before Start there is no cancel_ yet; the flag alone then makes Start end at once.
void Service::GracefulClose(base::Duration d) {
  gracefulShutdownDuration_.store(d.Nanoseconds());
  std::lock_guard lock(lifecycleMu_);
  closeRequested_ = true;
  if (cancel_) cancel_(base::Error());
}

// The lists are stored before the control is looked up, so a control created later starts with
// them. Having no control is not an error, as the change takes effect at the next login.
base::Error Service::UpdateAllConfigurer(ProxyList proxyCfgs, VisitorList visitorCfgs) {
  {
    std::unique_lock lock(cfgMu_);
    proxyCfgs_ = proxyCfgs;
    visitorCfgs_ = visitorCfgs;
  }
  auto ctl = currentControl();
  if (!ctl) return {};
  return ctl->UpdateAllConfigurer(proxyCfgs, visitorCfgs);
}

// Holds reloadMu throughout, so two updates cannot mix their entries and stop cannot drop the
// sources halfway. If the source refuses the new lists, reloadCommon_ keeps its old value and
// nothing is reloaded.
base::Error Service::UpdateConfigSource(std::shared_ptr<config::v1::ClientCommonConfig> common,
                                        ProxyList proxies, VisitorList visitors) {
  std::lock_guard lock(reloadMu);
  if (!configSource_) return base::Errorf("config source is not available");
  if (auto err = configSource_->ReplaceAll(proxies, visitors)) return err;
  {
    std::unique_lock cfgLock(cfgMu_);
    reloadCommon_ = std::move(common);
  }
  return reloadConfigFromSourcesLocked();
}

// The caller has to hold reloadMu, which guards aggregator_ against stop. cfgMu_ must not be held,
// since it is taken here and again in UpdateAllConfigurer.
base::Error Service::reloadConfigFromSourcesLocked() {
  if (!aggregator_) return base::Errorf("config aggregator is not initialized");
  std::shared_ptr<config::v1::ClientCommonConfig> common;
  {
    std::shared_lock lock(cfgMu_);
    common = reloadCommon_;
  }
  auto loaded = aggregator_->Load();
  if (!loaded) return base::Errorf("reload config from sources failed: %w", loaded.error());
  auto [proxies, visitors] = filterAndComplete(common.get(), loaded->Proxies, loaded->Visitors);
  // Checked on the filtered lists, so an entry the filter dropped cannot cause a refusal. The
  // controller is created in NewService alone, so a reload that needs one is turned down before
  // the stored lists or the running control change.
  if (config::validation::GetClientConfigRequirements(common.get(), proxies, visitors) &&
      !vnetController_) {
    return base::Errorf("%s", kVirtualNetText);
  }
  return UpdateAllConfigurer(std::move(proxies), std::move(visitors));
}

std::shared_ptr<client::StatusExporter> Service::StatusExporter() {
  return std::make_shared<statusExporterImpl>(weak_from_this());
}

// Before the first login and after stop there is no control, and the answer is the same as for an
// unknown name.
std::pair<std::shared_ptr<proxy::WorkingStatus>, bool> Service::getProxyStatus(
    const std::string& name) {
  auto ctl = currentControl();
  if (!ctl) return {nullptr, false};
  return ctl->proxyManager()->GetProxyStatus(name);
}

std::optional<proxy::ProxyPhaseReading> Service::getProxyPhase(const std::string& name) {
  auto ctl = currentControl();
  if (!ctl) return std::nullopt;
  return ctl->proxyManager()->GetProxyPhase(name);
}

std::vector<std::shared_ptr<proxy::WorkingStatus>> Service::getAllProxyStatus() {
  auto ctl = currentControl();
  if (!ctl) return {};
  return ctl->proxyManager()->GetAllProxyStatus();
}

// Asks the control rather than visitorCfgs_, so without a control even a configured visitor is not
// found.
std::pair<std::shared_ptr<config::v1::VisitorConfigurer>, bool> Service::getVisitorCfg(
    const std::string& name) {
  auto ctl = currentControl();
  if (!ctl) return {nullptr, false};
  return ctl->visitorManager().GetVisitorCfg(name);
}

}  // namespace tunnel::client
