// The tunnel client service: one common configuration, one set of proxies and visitors, one run
// ID and at most one logged-in control session at a time. It logs in with back-off, logs in
// again whenever the control ends, passes configuration changes to the current control,
// exposes its proxies' status, and can be drained or closed at once or after a grace period.
//
//   auto svc = client::NewService({.Common = common, .ConfigSourceAggregator = agg});
//   base::Go("tunnel", [svc, ctx] { (void)(*svc)->Run(ctx); });
//   auto [status, found] = (*svc)->StatusExporter()->GetProxyStatus("web");
//   (*svc)->GracefulClose(base::Duration());
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "tunnel/client/connector.h"
#include "tunnel/client/proxy/manager.h"
#include "tunnel/config/source/source.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"
#include "tunnel/msg/messages.h"
#include "tunnel/policy/security.h"
#include "tunnel/util/wait/backoff.h"

namespace tunnel::auth {
class ClientAuth;
}

namespace tunnel::vnet {
class Controller;
class TunDevice;
}

namespace tunnel::util::http {
class Server;
}

namespace tunnel::client {

class Control;
class serviceConfigManager;

struct ServiceOptions {
  // Required; the service keeps and completes this very record.
  std::shared_ptr<config::v1::ClientCommonConfig> Common;
  // Announced in the first Login; when empty the run ID comes from the server's answer.
  std::string RunID;
  // Run once, after the first accepted login, with the accepted run ID.
  std::function<base::Error(const std::string& runID)> OnFirstLoginSuccess;
  // Where proxies and visitors come from; required.
  std::shared_ptr<config::source::Aggregator> ConfigSourceAggregator;
  std::shared_ptr<const policy::UnsafeFeatures> UnsafeFeatures;
  std::string ConfigFilePath;
  // Copied into every Login; type "ssh-tunnel" also leaves the control stream unciphered.
  std::shared_ptr<const msg::ClientSpec> ClientSpec;
  // None: the standard connector.
  client::ConnectorCreator ConnectorCreator;
  // Installed on each new control's proxy manager.
  proxy::InWorkConnCallback HandleWorkConnCb;
  // Every timer and back-off of the service and its sessions; the real clock when none.
  base::Clock* Clock = nullptr;
  // Makes the virtual network's device (with virtualNet.address); vnet::OpenTun when none.
  std::function<base::Result<std::shared_ptr<vnet::TunDevice>>(const base::Context&, std::string_view)>
      TunOpener;
};

// Reads proxy states.
class StatusExporter {
 public:
  virtual ~StatusExporter() = default;
  virtual std::pair<std::shared_ptr<proxy::WorkingStatus>, bool> GetProxyStatus(
      const std::string& name) = 0;
  // The proxy's phase and start failure alone, for polls; none when no proxy has that name.
  // This default reads the whole status.
  virtual std::optional<proxy::ProxyPhaseReading> GetProxyPhase(const std::string& name) {
    auto [status, found] = GetProxyStatus(name);
    if (!found || status == nullptr) return std::nullopt;
    return proxy::ProxyPhaseReading{.Phase = status->Phase, .Err = status->Err};
  }
};

// The cause with which a login attempt ends the service; its text is Err's.
class cancelErr : public base::ErrorValue {
 public:
  explicit cancelErr(base::Error err) : Err(std::move(err)) {}
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Unwrap() const override { return {Err}; }
  const base::Error Err;
};

// The first-login hook refused the accepted session.
class firstLoginSuccessHookError : public base::ErrorValue {
 public:
  explicit firstLoginSuccessHookError(base::Error cause) : cause(std::move(cause)) {}
  std::string Message() const override {
    return "first login success hook rejected authenticated session";
  }
  std::vector<base::Error> Unwrap() const override { return {cause}; }
  const base::Error cause;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  ~Service();

  // Blocks for the service's whole life: nil after GracefulClose or Drain, the hook's error
  // when the first login was refused by it, the login failure with loginFailExit, or the
  // context's cause when the context ended before any login.
  base::Error Run(const base::Context& ctx);
  // Runs the service as Run does, holding the calling thread only for the first login loop:
  // ended gets what Run would return, once, when the service has stopped (on the calling thread
  // when no login was installed, else on a task of the service). While a control lives no
  // thread waits for it: its end, or ctx's, starts what comes next on a task of its own.
  void Start(const base::Context& ctx, std::function<void(base::Error)> ended);
  // No login in flight is installed and no re-login starts after it.
  void PrepareDrain();
  // Waits until the current control's work connections are gone (nil), the context ends (its
  // error) or the session was closed ("use of closed network connection"); then stops.
  base::Error Drain(const base::Context& ctx);
  // Revokes the proxy's work connections on the current control.
  void CloseProxyConnections(const std::string& name);
  // Asks the service to stop, the control keeping live connections for d; returns at once.
  void GracefulClose(base::Duration d);
  void Close() { GracefulClose(base::Duration()); }
  // Replaces the lists and pushes them to the current control: "control is draining" while a
  // drain runs or the control has ended; nil without a control.
  base::Error UpdateAllConfigurer(std::vector<std::shared_ptr<config::v1::ProxyConfigurer>> proxyCfgs,
                                  std::vector<std::shared_ptr<config::v1::VisitorConfigurer>> visitorCfgs);
  // Replaces the config source's content and reloads.
  base::Error UpdateConfigSource(
      std::shared_ptr<config::v1::ClientCommonConfig> common,
      std::vector<std::shared_ptr<config::v1::ProxyConfigurer>> proxies,
      std::vector<std::shared_ptr<config::v1::VisitorConfigurer>> visitors);
  // Reloads from the aggregator; the caller holds reloadMu.
  base::Error reloadConfigFromSourcesLocked();
  std::shared_ptr<client::StatusExporter> StatusExporter();
  std::pair<std::shared_ptr<proxy::WorkingStatus>, bool> getProxyStatus(const std::string& name);
  std::optional<proxy::ProxyPhaseReading> getProxyPhase(const std::string& name);
  // Every proxy status of the current control (empty without one).
  std::vector<std::shared_ptr<proxy::WorkingStatus>> getAllProxyStatus();
  std::pair<std::shared_ptr<config::v1::VisitorConfigurer>, bool> getVisitorCfg(
      const std::string& name);

  // Serialises reloads from sources; guards aggregator, configSource and storeSource.
  std::mutex reloadMu;
  const std::string& configFilePath() const { return configFilePath_; }
  const std::shared_ptr<const policy::UnsafeFeatures>& unsafeFeatures() const {
    return unsafeFeatures_;
  }
  const std::shared_ptr<config::v1::ClientCommonConfig>& common() const { return common_; }

  struct Impl;

 private:
  friend base::Result<std::shared_ptr<Service>> NewService(ServiceOptions options);
  // The admin API reads the store slot under reloadMu.
  friend class serviceConfigManager;
  Service() = default;

  // Login with back-off until it succeeds, ctx ends or a close is requested.
  void loopLoginUntilSuccess(base::Duration maxInterval, bool firstLoginExit);
  base::Error runFirstLoginSuccessHook();
  // The keep-working task, one step per control: logs in again (with back-off after the first
  // end) and leaves the next step to the new control's end.
  void keepControllerWorking();
  void stop();
  std::shared_ptr<Control> currentControl();
  std::shared_ptr<util::http::Server> adminServer();

  std::shared_mutex ctlMu_;
  std::atomic<int64_t> gracefulShutdownDuration_{0};
  std::shared_ptr<Control> ctl_;
  std::string runID_;
  std::shared_ptr<auth::ClientAuth> auth_;
  std::shared_ptr<vnet::Controller> vnetController_;
  std::shared_mutex cfgMu_;
  std::shared_ptr<config::v1::ClientCommonConfig> common_;
  std::shared_ptr<config::v1::ClientCommonConfig> reloadCommon_;
  std::vector<std::shared_ptr<config::v1::ProxyConfigurer>> proxyCfgs_;
  std::vector<std::shared_ptr<config::v1::VisitorConfigurer>> visitorCfgs_;
  std::shared_ptr<const msg::ClientSpec> clientSpec_;
  std::shared_ptr<config::source::Aggregator> aggregator_;
  std::shared_ptr<config::source::ConfigSource> configSource_;
  std::shared_ptr<config::source::StoreSource> storeSource_;
  std::shared_ptr<const policy::UnsafeFeatures> unsafeFeatures_;
  std::string configFilePath_;
  std::mutex lifecycleMu_;
  bool closeRequested_ = false;
  // Set by stop: a login that completes afterwards is closed, never installed.
  bool stopped_ = false;
  // Keep-working steps under way (lifecycleMu_): Run's end waits for them, since a step still
  // reads the clock and the configuration that the caller may release once Run has returned.
  int keepSteps_ = 0;
  std::condition_variable keepStepsDone_;
  base::Context ctx_;
  base::CancelCauseFunc cancel_;
  client::ConnectorCreator connectorCreator_;
  proxy::InWorkConnCallback handleWorkConnCb_;
  std::function<base::Error(const std::string&)> onFirstLoginSuccess_;
  std::once_flag firstLoginSuccessOnce_;
  base::Error firstLoginSuccessError_;
  base::Clock* clock_ = nullptr;
  // The keep-working task's back-off, kept from one step to the next (only one step runs at a
  // time: each is started by the end of the control the one before installed).
  std::unique_ptr<util::wait::BackoffManager> keepBackoff_;
  base::Duration keepDelay_;
  // The admin API's manager, and the admin server (ctlMu_), present when webServer.port > 0.
  // The server goes first: its handlers use the manager.
  std::shared_ptr<serviceConfigManager> configManager_;
  std::shared_ptr<util::http::Server> webServer_;
};

// Completes Common, builds the client auth, loads and filters the proxies and visitors. Nothing
// runs yet. Errors: Complete's and the auth builder's unchanged, "config source aggregator is
// required", "failed to load config from aggregator: %w", the virtual-network text for a
// configuration that needs it, and the admin server's own (webServer.port > 0: a refused
// setting, a busy port, an unreadable key pair).
base::Result<std::shared_ptr<Service>> NewService(ServiceOptions options);

}  // namespace tunnel::client
