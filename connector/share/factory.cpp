/*
 * Builds sessions that serve a group of routes through a tunnel service. The factory checks a
 * private copy of the common configuration once and insists on encrypted, verified transport.
 * Start then moves startSession to a blocking call, which combines that copy with an admission,
 * renders the proxies and wires a service into a new session. The service is not run during the
 * build; the session is started only after the build has succeeded and the context is still live.
 */
#include "connector/share/factory.h"

#include <mutex>
#include <utility>

#include "base/format.h"
#include "tunnel/client/service.h"
#include "tunnel/config/source/source.h"
#include "tunnel/plugin/client/plugin.h"
#include "tunnel/policy/security.h"

namespace connector::share {

namespace v1 = tunnel::config::v1;

namespace {

// The tunnel service as a session sees it.
class serviceAdapter final : public kivGroupService {
 public:
  // Shares ownership, so the service lives at least as long as the adapter that the session holds.
  explicit serviceAdapter(std::shared_ptr<tunnel::client::Service> svc) : svc_(std::move(svc)) {}

  void CloseProxyConnections(const std::string& name) override { svc_->CloseProxyConnections(name); }
  base::Error Drain(const base::Context& ctx) override { return svc_->Drain(ctx); }
  void GracefulClose(base::Duration grace) override { svc_->GracefulClose(grace); }
  void PrepareDrain() override { svc_->PrepareDrain(); }
  void Start(const base::Context& ctx, std::function<void(base::Error)> ended) override {
    svc_->Start(ctx, std::move(ended));
  }
  base::Error UpdateAllConfigurer(ProxyList proxies, VisitorList visitors) override {
    return svc_->UpdateAllConfigurer(std::move(proxies), std::move(visitors));
  }

 private:
  std::shared_ptr<tunnel::client::Service> svc_;
};

void registerLocalPipePlugin() {
  // Registration is process-wide while several factories may be built, so it happens once, under
  // call_once, even when they are built on different threads.
  static std::once_flag once;
  std::call_once(once, [] {
    tunnel::plugin::client::Register(
        kNamedPipePluginType,
        [](const tunnel::plugin::client::PluginContext& pc, const v1::ClientPluginOptions& options) {
          return newLocalPipePlugin(pc.Name, pc.VnetController.get(), &options);
        });
  });
}

}  // namespace

base::Result<std::shared_ptr<KIVSessionGroupFactory>> NewKIVSessionGroupFactory(
    const v1::ClientCommonConfig* common, std::string clientVersion, std::string configPath,
    base::Duration readyPoll, kivFactoryRuntime runtime) {
  registerLocalPipePlugin();
  if (common == nullptr) {
    return std::unexpected(base::NewError("build KIV session group factory: common config is nil"));
  }
  // A start filter is refused outright rather than cleared, so a caller who set one learns of it.
  if (!common->Start.empty()) {
    return std::unexpected(base::NewError(
        "build KIV session group factory: common config must not set a proxy start filter"));
  }
  // The TLS settings below are changed on this copy, so the caller's configuration stays as it
  // was.
  auto own = std::make_shared<v1::ClientCommonConfig>(cloneCommon(*common));
  v1::TLSClientConfig& tls = own->Transport.TLS;
  // Only an unset value becomes true. An explicit false is kept, and the encryption check below
  // then judges the result.
  if (!tls.Enable.has_value()) tls.Enable = true;
  const bool encrypted = encryptedTransport(*own);
  // Both checks refuse unencrypted transport. This one comes first to give the more specific
  // message when the caller asked for verification.
  if (tls.VerifyServerCertificate && !encrypted) {
    return std::unexpected(base::NewError(
        "build KIV session group factory: certificate verification requires encrypted KIV "
        "transport"));
  }
  // Every login sends the admission token, a bearer credential.
  if (!encrypted) {
    return std::unexpected(base::NewError(
        "build KIV session group factory: the admission token requires encrypted KIV "
        "transport"));
  }
  // Forced on even if the caller left it off. It has to follow the check above, which reads the
  // caller's own choice.
  tls.VerifyServerCertificate = true;
  if (readyPoll <= base::Duration()) readyPoll = kDefaultReadyPoll;
  // Clock and executor are held as plain pointers, so those a caller passes in must outlive the
  // factory and its sessions.
  if (runtime.clock == nullptr) runtime.clock = &base::RealClock();
  if (runtime.executor == nullptr) runtime.executor = &base::Executor::Default();
  KIVGroupFactoryConfig cfg{.Common = std::move(own),
                            .ClientVersion = std::move(clientVersion),
                            .ConfigPath = std::move(configPath),
                            .ReadyPoll = readyPoll};
  return std::shared_ptr<KIVSessionGroupFactory>(
      new KIVSessionGroupFactory(std::move(cfg), std::move(runtime)));
}

// One route with request headers and another with a private origin set both flags, and the
// transport is judged once for the whole group. An empty list leaves both false.
base::Error KIVSessionGroupFactory::ValidateRoutes(const std::vector<LocalHTTPRoute>& routes) const {
  bool headers = false, priv = false;
  for (const LocalHTTPRoute& r : routes) {
    headers = headers || r.hasRequestHeaders();
    priv = priv || r.hasPrivateOrigin();
  }
  return routeTransportError(*cfg.Common, headers, priv);
}

base::Result<AdmittedGroupConfig> KIVSessionGroupFactory::BuildConfig(
    const Admission& admission, const std::vector<GroupRoute>& routes) const {
  if (base::Error err =
          validateAdmission(admission.KnockResourceID, admission.ResourcePublicKey, admission)) {
    return std::unexpected(err);
  }
  if (base::Error err = validateGroupRouteIdentities(routes)) return std::unexpected(err);
  auto common = buildAdmittedCommon(*cfg.Common, cfg.ClientVersion, admission);
  if (!common) return std::unexpected(common.error());
  bool headers = false, priv = false;
  for (const GroupRoute& r : routes) {
    headers = headers || r.hasRequestHeaders();
    priv = priv || r.hasPrivateOrigin();
  }
  // Checked again here because the admission has produced its own common configuration, while
  // ValidateRoutes sees only the factory's.
  if (base::Error err = routeTransportError(*common, headers, priv)) return std::unexpected(err);
  auto rendered = renderGroupProxies(routes, admission.SessionID);
  if (!rendered) return std::unexpected(rendered.error());
  return AdmittedGroupConfig{.Common = std::move(*common),
                             .Proxies = std::move(rendered->Proxies),
                             .Names = std::move(rendered->Names)};
}

base::Result<std::shared_ptr<kivGroupSession>> KIVSessionGroupFactory::startSession(
    const base::Context& ctx, const Admission& admission,
    const std::vector<GroupRoute>& routes) const {
  auto built = BuildConfig(admission, routes);
  if (!built) return std::unexpected(built.error());
  // Only success or failure matters here; the proxies given to the service are rendered later by
  // the session itself.
  if (auto done = completeGroupProxies(built->Common, std::move(built->Proxies)); !done) {
    return std::unexpected(done.error());
  }
  // The session is created without a service because the service needs proxies that the session
  // renders. setService closes the circle below. built->Common is read here, before it is moved
  // into the options.
  auto session = newKIVGroupSession(nullptr, nullptr, built->Common, admission.SessionID,
                                    cfg.ReadyPoll, routes, *runtime_.clock);
  auto initial = session->renderLiveProxies(session->liveRoutes());
  if (!initial) return std::unexpected(initial.error());

  auto source = tunnel::config::source::NewConfigSource();
  if (base::Error err = source->ReplaceAll(*initial, {})) {
    return std::unexpected(base::Errorf("set KIV proxy configs: %w", err));
  }
  const std::string runID = admission.RunID;
  tunnel::client::ServiceOptions options;
  options.Common = std::make_shared<v1::ClientCommonConfig>(std::move(built->Common));
  options.RunID = runID;
  // runID is captured by value, since the callback may run after the admission passed to this call
  // is gone. A login accepted under another ID becomes an error.
  options.OnFirstLoginSuccess = [runID](const std::string& accepted) -> base::Error {
    if (accepted != runID) return base::NewError("KIV accepted Login under a different NHP RunID");
    return base::Error();
  };
  options.ConfigSourceAggregator = tunnel::config::source::NewAggregator(source);
  options.UnsafeFeatures = std::make_shared<const tunnel::policy::UnsafeFeatures>();
  options.ConfigFilePath = cfg.ConfigPath;
  options.Clock = runtime_.clock;
  auto svc = tunnel::client::NewService(std::move(options));
  if (!svc) return std::unexpected(svc.error());
  session->setService(std::make_shared<serviceAdapter>(*svc), (*svc)->StatusExporter());
  // The hook runs before the last context check, so a cancellation made during the build or in the
  // hook still keeps the session from being returned.
  if (runtime_.afterServiceBuilt) runtime_.afterServiceBuilt();
  // The service is dropped unstarted: only the session's run task runs it.
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  return session;
}

base::Task<base::Result<std::shared_ptr<GroupServingSession>>> KIVSessionGroupFactory::Start(
    base::Context ctx, Admission admission, std::vector<GroupRoute> routes) {
  if (base::Error err = ctx.Err()) co_return std::unexpected(err);
  // Capturing by reference works because the parameters live in the coroutine's frame, which stays
  // in place while the blocking call is awaited. The factory itself must also live that long.
  auto build = [this, &ctx, &admission, &routes] { return startSession(ctx, admission, routes); };
  auto session = co_await base::Blocking(build);
  if (!session) co_return std::unexpected(session.error());
  (*session)->start(*runtime_.executor);
  co_return std::shared_ptr<GroupServingSession>(*session);
}

}  // namespace connector::share
