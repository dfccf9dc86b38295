/*
 * Connects the daemon's share managers to the tunnel client and the Zarn agent library. A deferred
 * factory makes its delegate on the first request and forwards to it; the native factory turns a
 * group's configuration into a session-group runner over one shared admitter and one session
 * factory. Small adapters carry calls between task code and blocking code in both directions.
 * Start and close of the deferred factory meet in one mutex: a start registers itself there, and
 * Close refuses new starts before it waits for registered ones. Separately, tunnel settings are
 * checked before use, and share errors are reduced to a category and an optional code.
 */
#include "apps/cli/connector/daemon/runtime.h"

#include <algorithm>

#include "apps/cli/api/redact.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "connector/agentstate/journal.h"
#include "connector/share/session.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/completion.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "tunnel/transport/tls.h"

namespace cli::local::daemon {

namespace share = connector::share;
namespace zarn = sdk::zarn;
namespace v1 = tunnel::config::v1;

// ---------------------------------------------------------------------------------------------
// Tunnel common settings

namespace {

// An empty name passes, which leaves the server name unset. The IP test comes before the ban on
// colons because IPv6 addresses contain them: "::1" is accepted, while "host:7000" and
// "*.example.com" are refused.
bool validServerName(std::string_view name) {
  if (base::TrimSpace(name).size() != name.size()) return false;
  if (name.find_first_of("/\\ \t\r\n") != std::string_view::npos) return false;
  if (base::net::ParseIP(name)) return true;
  return name.find_first_of(":*") == std::string_view::npos;
}

}  // namespace

base::Result<v1::ClientCommonConfig> ConfiguredKIVCommon(int64_t dialTimeoutSeconds, int64_t keepAliveSeconds,
                                                         const std::string& trustedCAFile,
                                                         const std::string& serverName, const base::env::Env& env) {
  if (!validServerName(serverName)) {
    return std::unexpected(base::NewError("Zarn tunnel server name must be a certificate hostname or IP address"));
  }
  if (!trustedCAFile.empty()) {
    if (trustedCAFile.front() != '/') {
      return std::unexpected(base::NewError("Zarn tunnel trusted CA file must use an absolute path"));
    }
    // The TLS configuration is built only to see whether the CA file can be loaded, then dropped.
    // A bad file is thus reported here and not at the first connection.
    if (auto tls = tunnel::transport::NewClientTLSConfig("", "", trustedCAFile, serverName); !tls) {
      return std::unexpected(base::Errorf("read Zarn tunnel trust: %w", tls.error()));
    }
  }
  v1::ClientCommonConfig cfg;
  cfg.LoginFailExit = true;
  cfg.Transport.DialServerTimeout = dialTimeoutSeconds;
  cfg.Transport.DialServerKeepAlive = keepAliveSeconds;
  cfg.Transport.TLS.Enable = true;
  cfg.Transport.TLS.VerifyServerCertificate = true;
  cfg.Transport.TLS.TrustedCaFile = trustedCAFile;
  cfg.Transport.TLS.ServerName = serverName;
  // Complete fills the remaining fields from defaults and env, so the fields set above must be in
  // place before it.
  if (base::Error err = cfg.Complete(env)) {
    return std::unexpected(base::Errorf("complete Zarn daemon tunnel configuration: %w", err));
  }
  // Nothing above sets a proxy, so a value found here came in through Complete. That is why the
  // check has to follow it.
  if (!cfg.Transport.ProxyURL.empty()) {
    return std::unexpected(base::Errorf("%w: lowercase http_proxy is set", ErrDirectEgressRequired));
  }
  return cfg;
}

// ---------------------------------------------------------------------------------------------
// Adapters

namespace {

// The native admitter as a ResourceAdmitter.
class nativeResourceAdmitter final : public ResourceAdmitter {
 public:
  explicit nativeResourceAdmitter(std::shared_ptr<share::NativeAdmitter> a) : admitter(std::move(a)) {}

  base::Task<base::Result<share::Admission>> Admit(base::Context ctx, std::string knockResourceID,
                                                   std::string resourceID) override {
    // The job owns its strings and a reference to the admitter, so it depends on neither this
    // adapter nor the caller's arguments while it runs on the pool.
    auto call = [a = admitter, ctx, k = std::move(knockResourceID), p = std::move(resourceID)] {
      return a->Admit(ctx, k, p);
    };
    co_return co_await base::Blocking(std::move(call));
  }
  // Close and MarkServingHealthy run directly on the caller's thread, unlike Admit and Retire.
  base::Error Close() override { return admitter->Close(); }
  base::Error MarkServingHealthy() override { return admitter->MarkServingHealthy(); }
  base::Task<base::Error> Retire(base::Context ctx, share::Admission admission) override {
    auto call = [a = admitter, ctx, adm = std::move(admission)] { return a->Retire(ctx, adm); };
    co_return co_await base::Blocking(std::move(call));
  }

  std::shared_ptr<share::NativeAdmitter> admitter;
};

// Any ResourceAdmitter as the runner's blocking Admitter: the runner calls it on the blocking
// pool, where waiting for a task is allowed.
class blockingAdmitter final : public share::Admitter {
 public:
  explicit blockingAdmitter(std::shared_ptr<ResourceAdmitter> a) : admitter(std::move(a)) {}
  base::Result<share::Admission> Admit(const base::Context& ctx, std::string_view k, std::string_view p) override {
    // The views are copied into strings because the task keeps its arguments beyond the expression
    // that creates it.
    return base::BlockOn(admitter->Admit(ctx, std::string(k), std::string(p)));
  }
  base::Error Retire(const base::Context& ctx, const share::Admission& admission) override {
    return base::BlockOn(admitter->Retire(ctx, admission));
  }

  std::shared_ptr<ResourceAdmitter> admitter;
};

// A native admitter is already blocking, so it is handed over unwrapped. Wrapping it would make a
// pool thread wait for a task that itself waits for another pool thread.
std::shared_ptr<share::Admitter> runnerAdmitter(const std::shared_ptr<ResourceAdmitter>& a) {
  if (auto* native = dynamic_cast<nativeResourceAdmitter*>(a.get())) return native->admitter;
  return std::make_shared<blockingAdmitter>(a);
}

// A session-group runner as a GroupRunner.
class sessionGroupRunner final : public GroupRunner {
 public:
  explicit sessionGroupRunner(std::shared_ptr<share::SessionGroupRunner> r) : runner(std::move(r)) {}
  base::Task<base::Error> RestartRoute(base::Context ctx, std::string routeID) override {
    return runner->RestartRoute(std::move(ctx), std::move(routeID));
  }
  std::map<std::string, share::RouteState> RouteStates() override { return runner->RouteStates(); }
  base::Task<base::Error> Run(base::Context ctx) override { return runner->Run(std::move(ctx)); }
  base::Task<base::Error> SetRoutes(base::Context ctx, std::vector<share::LocalHTTPRoute> routes) override {
    return runner->SetRoutes(std::move(ctx), std::move(routes));
  }

  std::shared_ptr<share::SessionGroupRunner> runner;
};

// A null factory, or one that has no Close, counts as closed without error, because the cast then
// gives null.
base::Error closeGroupFactory(const std::shared_ptr<GroupFactory>& f) {
  if (auto* closable = dynamic_cast<ClosableGroupFactory*>(f.get())) return closable->Close();
  return base::Error();
}

}  // namespace

std::shared_ptr<ResourceAdmitter> NewResourceAdmitter(std::shared_ptr<share::NativeAdmitter> admitter) {
  return std::make_shared<nativeResourceAdmitter>(std::move(admitter));
}

// ---------------------------------------------------------------------------------------------
// The native group factory

base::Result<std::shared_ptr<NativeGroupFactory>> NewNativeGroupFactory(std::shared_ptr<ResourceAdmitter> admitter,
                                                                        const v1::ClientCommonConfig* common,
                                                                        std::string clientVersion,
                                                                        share::kivFactoryRuntime runtime) {
  // Checked first, since the session factory below is built from common.
  if (!admitter || common == nullptr) {
    return std::unexpected(base::NewError("native group factory requires an admitter and KIV common config"));
  }
  base::Result<std::shared_ptr<share::KIVSessionGroupFactory>> sessions =
      share::NewKIVSessionGroupFactory(common, std::move(clientVersion), "", base::Duration(), runtime);
  if (!sessions) return std::unexpected(sessions.error());
  // The constructor is private and open only to this friend, which std::make_shared could not use.
  // The runtime is kept as well, so runners get the same clock and executor as the sessions.
  return std::shared_ptr<NativeGroupFactory>(new NativeGroupFactory(std::move(admitter), *sessions, runtime));
}

// Never suspends: it checks ctx once, fills the runner's configuration and wraps the result. The
// new runner is not tied to ctx; it works under the context later given to its Run.
base::Task<base::Result<std::shared_ptr<GroupRunner>>> NativeGroupFactory::NewGroupRunner(base::Context ctx,
                                                                                          GroupConfig cfg) {
  if (base::Error err = ctx.Err()) co_return std::unexpected(err);
  share::SessionGroupConfig sc;
  sc.KnockResourceID = cfg.KnockResourceID;
  // The daemon's resource ID is what the session side takes as the resource's public key.
  sc.ResourcePublicKey = cfg.ResourceID;
  sc.Routes = cfg.Routes;
  sc.Admitter = runnerAdmitter(admitter);
  sc.Sessions = sessions;
  sc.Clock = runtime_.clock;
  sc.Executor = runtime_.executor;
  // The callback must not keep the admitter alive. If the admitter is gone by the time it runs,
  // the mark is skipped.
  std::weak_ptr<ResourceAdmitter> weak = admitter;
  sc.OnServing = [weak](const share::Admission&) {
    // A store write: off the runner's task.
    base::Go("mark-serving-healthy", [weak] {
      // The result is dropped, so a failed mark does not disturb a group that is serving.
      if (std::shared_ptr<ResourceAdmitter> a = weak.lock()) (void)a->MarkServingHealthy();
    });
  };
  // Wrapped only when a listener is set. A lambda around an empty std::function would look like a
  // real listener and throw when called. The callbacks below need no wrapper and are passed on
  // even when empty.
  if (cfg.Events.OnRouteServing) {
    sc.OnRouteServing = [fn = cfg.Events.OnRouteServing](const std::string& routeID, const share::Admission&) {
      fn(routeID);
    };
  }
  sc.OnRouteFailed = cfg.Events.OnRouteFailed;
  sc.OnRetry = cfg.Events.OnRetry;
  sc.OnRotationLeadCapped = cfg.Events.OnRotationLeadCapped;
  base::Result<std::shared_ptr<share::SessionGroupRunner>> runner = share::NewSessionGroupRunner(std::move(sc));
  if (!runner) co_return std::unexpected(runner.error());
  co_return std::shared_ptr<GroupRunner>(std::make_shared<sessionGroupRunner>(std::move(*runner)));
}

base::Error NativeGroupFactory::Close() { return admitter ? admitter->Close() : base::Error(); }

// ---------------------------------------------------------------------------------------------
// The deferred group factory

base::Result<std::shared_ptr<DeferredGroupFactory>> NewDeferredGroupFactory(GroupFactoryInitializer initializer) {
  // An empty initializer is refused here, where the caller can see it, and not at the first runner
  // request.
  if (!initializer) return std::unexpected(base::NewError("deferred share group factory requires an initializer"));
  return std::shared_ptr<DeferredGroupFactory>(new DeferredGroupFactory(std::move(initializer)));
}

// Each round of the loop takes one of three roles under the lock: use the delegate, wait for a
// running initialisation, or run it. The work itself happens with the lock released.
base::Task<base::Result<std::shared_ptr<GroupRunner>>> DeferredGroupFactory::NewGroupRunner(base::Context ctx,
                                                                                            GroupConfig cfg) {
  // Keeps the factory alive across the suspensions below, whatever its owner does meanwhile. It
  // requires that the object is held by a shared_ptr.
  std::shared_ptr<DeferredGroupFactory> self = shared_from_this();
  for (;;) {
    std::shared_ptr<GroupFactory> d;
    std::optional<base::Broadcast> waitFor;
    GroupFactoryInitializer init;
    base::Context initCtx;
    base::CancelFunc cancelInit;
    {
      std::lock_guard lock(mu);
      if (closed) co_return std::unexpected(base::Error(ErrDeferredFactoryClosed));
      if (delegate) {
        // Counted under the same lock that checked closed, so Close either refuses this start or
        // waits for it before it takes the delegate away.
        activeStarts++;
        d = delegate;
      } else if (initializing) {
        // A copy taken under the lock, because a later attempt replaces the member with a new
        // broadcast.
        waitFor = ready;
      } else {
        // Derived from Background and not from ctx: the delegate goes on using this context after
        // the caller that started it has ended.
        std::tie(initCtx, cancelInit) = base::WithCancel(base::Background());
        initializing = true;
        // A broadcast stays closed once closed, so a retry after a failed attempt needs a fresh
        // one for its waiters.
        ready = base::Broadcast();
        // Lets Close interrupt the initialisation while it runs.
        initCancel = cancelInit;
        init = initialize;
      }
    }

    if (d) {
      base::Result<std::shared_ptr<GroupRunner>> r = co_await d->NewGroupRunner(ctx, cfg);
      std::lock_guard lock(mu);
      activeStarts--;
      cond.notify_all();
      // The factory was closed during construction, so even a runner that was built is not handed
      // out. A construction error is joined to the closed error.
      if (closed) {
        co_return std::unexpected(base::Join({base::Error(ErrDeferredFactoryClosed), r ? base::Error() : r.error()}));
      }
      co_return r;
    }

    if (waitFor) {
      // Index 0 means that ctx ended first. Otherwise the attempt is over and the loop looks
      // again. Its failure went only to the caller that ran it, so after one a waiter may become
      // the next to initialise.
      const int first = co_await base::Select(ctx, *waitFor);
      if (first == 0) co_return std::unexpected(ctx.Err());
      continue;
    }

    // This caller initialises, under a context that the caller's end cancels only while the
    // initialisation runs.
    base::StopFunc stopAfter = base::AfterFunc(ctx, cancelInit);
    auto job = [init, initCtx] { return init(initCtx); };
    base::Result<std::shared_ptr<GroupFactory>> built = co_await base::Blocking(std::move(job));
    // True only if the link to ctx was removed before it fired and ctx is still live. From then on
    // the caller's end no longer reaches initCtx.
    const bool kept = stopAfter() && !ctx.Err();
    // Cancelling here as well settles the state at once. If ctx ends just as the initialiser
    // returns a factory, initCtx is surely cancelled when it is checked below, and that factory is
    // not published.
    if (!kept) cancelInit();
    std::shared_ptr<GroupFactory> made = built ? *built : nullptr;
    base::Error initErr;
    // The initialiser's own error comes first, then a missing factory, then a factory built under
    // a context that has since been cancelled.
    if (!built) {
      initErr = built.error();
    } else if (!made) {
      initErr = base::NewError("deferred share group factory initialized without a delegate");
    } else if (base::Error cerr = initCtx.Err()) {
      initErr = cerr;
    }

    base::Error result;
    std::shared_ptr<GroupFactory> toClose;
    {
      std::unique_lock lock(mu);
      // The context survives only together with a published delegate; in the other cases it is
      // cancelled here.
      if (initErr || closed) {
        cancelInit();
      } else {
        delegate = made;
        delegateCancel = cancelInit;
        // Not needed again once there is a delegate, so whatever the initializer captured is
        // released.
        initialize = nullptr;
      }
      initCancel = nullptr;
      if (closed) {
        if (made) {
          // The lock is released for the close, but initializing is still true, so Close keeps
          // waiting and will find this error in closeErr.
          lock.unlock();
          base::Error cerr = closeGroupFactory(made);
          lock.lock();
          closeErr = base::Join({closeErr, cerr});
          result = base::Join({base::Error(ErrDeferredFactoryClosed), initErr, cerr});
        } else {
          result = base::Join({base::Error(ErrDeferredFactoryClosed), initErr});
        }
      } else if (initErr) {
        result = initErr;
        // The factory was made but cannot be used. It is closed further down, without the lock.
        toClose = made;
      }
      // Cleared before the two wake-ups: ready wakes callers waiting to try again, and cond wakes
      // a Close waiting for the initialisation to end.
      initializing = false;
      ready.Close();
      cond.notify_all();
    }
    if (toClose) result = base::Join({result, closeGroupFactory(toClose)});
    // Without an error the loop goes round once more and takes the delegate path like any other
    // caller, including its check for closed.
    if (result) co_return std::unexpected(result);
  }
}

// The first caller does the work and later ones block until closeDone. From the moment closed is
// set no start can register, so the count in activeStarts can only fall.
base::Error DeferredGroupFactory::Close() {
  std::unique_lock lock(mu);
  if (closing) {
    cond.wait(lock, [this] { return closeDone; });
    return closeErr;
  }
  closing = true;
  closed = true;
  if (initCancel) initCancel();
  // After this wait nobody is using the delegate or about to publish one, so it can be taken out.
  cond.wait(lock, [this] { return !initializing && activeStarts == 0; });
  std::shared_ptr<GroupFactory> d = std::move(delegate);
  base::CancelFunc dc = std::move(delegateCancel);
  delegate.reset();
  delegateCancel = nullptr;
  // Holds the error from closing a factory whose initialisation was overtaken by this call, if
  // there was one.
  const base::Error noted = closeErr;
  lock.unlock();
  // The delegate's context ends before the delegate is closed, and both happen without the lock.
  if (dc) dc();
  base::Error derr = d ? closeGroupFactory(d) : base::Error();
  lock.lock();
  closeErr = base::Join({noted, derr});
  // Set after closeErr under the same lock, so a waiting caller reads the final result.
  closeDone = true;
  cond.notify_all();
  return closeErr;
}

// ---------------------------------------------------------------------------------------------
// Failure classification

namespace {

bool isAny(const base::Error& err, std::initializer_list<const base::Kind*> kinds) {
  return std::any_of(kinds.begin(), kinds.end(), [&](const base::Kind* k) { return base::Is(err, *k); });
}

bool validDiagnosticCode(std::string_view code) {
  return code.size() == 5 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text that is not exactly five ASCII digits becomes empty: "12345" is kept, "1234a" and "123456"
// are not. Arbitrary text in an error's code field therefore never shows up as a code.
std::string safeDiagnosticCode(std::string_view code) {
  return validDiagnosticCode(code) ? std::string(code) : std::string();
}

// This list and those below serve errors that carry none of the typed structs tested first in
// classifyShareFailure. An error matching several lists gets the category of the one checked
// first.
const std::initializer_list<const base::Kind*> kIdentityKinds = {
    &zarn::ErrAssignmentIdentityRejected, &zarn::ErrAssignmentEnrollmentKeyRejected,
    &zarn::ErrEnrollmentTokenConsumed, &zarn::ErrRecoveryCredentialRejected,
    &zarn::ErrCredentialRecoveryIdentityRejected, &zarn::ErrRevokeCurrentCredentialBeforeRecovery,
    &zarn::ErrAgentStateCorrupt, &zarn::ErrInsecureAgentState,
    &zarn::ErrRegistrationKeyRejected, &zarn::ErrBootstrapSetupKeyConsumed,
    &zarn::ErrRegistrationCompletionIdentityRejected, &zarn::ErrAgentIdentityConflict,
};
const std::initializer_list<const base::Kind*> kAssignmentKinds = {
    &zarn::ErrCellAssignmentUnavailable, &zarn::ErrCellAssignmentRecoveryRequired,
    &zarn::ErrCellReassignmentInProgress, &zarn::ErrAssignmentRateLimited,
    &zarn::ErrAssignmentLeaseExpired, &zarn::ErrNativeSessionLeaseMarginUnavailable,
    &zarn::ErrCredentialRecoveryOperatorRequired,
};
const std::initializer_list<const base::Kind*> kEnrollmentKinds = {
    &zarn::ErrAssignedCellRegistrationRecoveryRequired, &zarn::ErrRegistrationRateLimited,
    &zarn::ErrAssignmentTicketInvalid, &zarn::ErrAssignmentTicketExpired,
    &zarn::ErrRegistrationInputInvalid, &zarn::ErrRegistrationReplyMalformed,
    &zarn::ErrRegistrationKeyKindDisallowed, &zarn::ErrRegistrationCompletionUnavailable,
    &zarn::ErrRegistrationCompletionRequestRejected, &zarn::ErrRegistrationCompletionRecoveryRequired,
};
const std::initializer_list<const base::Kind*> kLocalStateKinds = {
    &zarn::ErrInvalidRegisterConfig, &zarn::ErrInvalidNativeKnockInput,
    &zarn::ErrAgentBindingPersistence, &zarn::ErrNativeCompletionCandidateDurability,
    &zarn::ErrAgentStateSetupLock, &zarn::ErrInvalidNativeSessionOperation,
    &connector::agentstate::ErrNativeSessionOperationState,
    &connector::agentstate::ErrNativeSessionOperationJournal,
};
const std::initializer_list<const base::Kind*> kCredentialRecoveryKinds = {
    &zarn::ErrCredentialRecoveryUnavailable, &zarn::ErrCredentialRecoveryRateLimited,
    &zarn::ErrCredentialReplacementUnavailable, &zarn::ErrCredentialRecoveryGrantRejected,
    &zarn::ErrCredentialRecoveryRequestRejected, &zarn::ErrCredentialRecoveryCandidateConflict,
    &zarn::ErrCredentialRecoveryRetryRequired, &zarn::ErrCredentialRecoveryResponseInvalid,
};

std::pair<std::string, std::string> category(std::string_view c, std::string code = {}) {
  return {std::string(c), std::move(code)};
}

}  // namespace

// The first match wins, so the order is part of the result. Particular kinds come first, then
// typed errors that may carry a code, then the kind lists, and last the broad causes such as
// deadlines and file errors, which can sit inside nearly any failure. A deadline wrapped in an
// AssignmentError is therefore "assignment" and not "network". A new kind has to be placed with
// this in mind.
std::pair<std::string, std::string> classifyShareFailure(const base::Error& err) {
  namespace nu = sdk::relayknock::nativeudp;
  if (!err) return category(kFailureUnknown);
  // Ahead of the network test, so a silent endpoint stays "peer_timeout" even if the error also
  // wraps a deadline.
  if (base::Is(err, zarn::ErrEndpointNeverReplied)) return category(kFailurePeerTimeout);
  // These recovery outcomes are tested before CredentialRecoveryError, which would otherwise turn
  // them into "platform_denied". They carry no code.
  if (base::Is(err, zarn::ErrCredentialRecoveryCandidatePersistence)) return category(kFailureLocalState);
  if (base::Is(err, zarn::ErrCredentialRecoveredRefreshAssignment)) return category(kFailureAssignment);
  if (isAny(err, {&zarn::ErrCredentialRecoveryHorizonExpired, &zarn::ErrDeviceCredentialMissing,
                  &zarn::ErrAgentCredentialRecoveryRequired})) {
    return category(kFailureIdentity);
  }
  if (const auto* deny = base::As<zarn::ServerDenyError>(err)) {
    return category(kFailurePlatformDenied, safeDiagnosticCode(deny->ErrCode));
  }
  if (const auto* rec = base::As<zarn::CredentialRecoveryError>(err)) {
    std::string code = safeDiagnosticCode(rec->Code);
    // Kinds inside the recovery error refine it: a rejected identity and a needed operator have
    // their own categories, and the rest counts as a platform refusal.
    if (isAny(err, {&zarn::ErrRecoveryCredentialRejected, &zarn::ErrCredentialRecoveryIdentityRejected,
                    &zarn::ErrRevokeCurrentCredentialBeforeRecovery})) {
      return category(kFailureIdentity, code);
    }
    if (base::Is(err, zarn::ErrCredentialRecoveryOperatorRequired)) return category(kFailureAssignment, code);
    return category(kFailurePlatformDenied, code);
  }
  if (const auto* as = base::As<zarn::AssignmentError>(err)) {
    std::string code = safeDiagnosticCode(as->Code);
    if (isAny(err, {&zarn::ErrAssignmentIdentityRejected, &zarn::ErrAssignmentEnrollmentKeyRejected,
                    &zarn::ErrEnrollmentTokenConsumed})) {
      return category(kFailureIdentity, code);
    }
    return category(kFailureAssignment, code);
  }
  if (const auto* ce = base::As<zarn::CompletionError>(err)) {
    // Completion codes are reported only within the 523 range: "52301" is kept, while "51001"
    // gives an empty code, as does "5230", which is too short. The category does not depend on
    // this.
    std::string code = base::HasPrefix(ce->Code, "523") ? safeDiagnosticCode(ce->Code) : std::string();
    if (base::Is(err, zarn::ErrRegistrationCompletionIdentityRejected)) return category(kFailureIdentity, code);
    if (isAny(err, {&zarn::ErrDeviceKeyQuotaExceeded, &zarn::ErrRegistrationCompletionCredentialConflict})) {
      return category(kFailurePlatformDenied, code);
    }
    return category(kFailureEnrollment, code);
  }
  if (isAny(err, kIdentityKinds)) return category(kFailureIdentity);
  if (isAny(err, kAssignmentKinds)) return category(kFailureAssignment);
  if (isAny(err, kEnrollmentKinds)) return category(kFailureEnrollment);
  if (isAny(err, kLocalStateKinds)) return category(kFailureLocalState);
  // The quota and conflict kinds were also tested under CompletionError; here they are caught when
  // they come without that struct.
  if (isAny(err, {&zarn::ErrAgentRegistrationDisabled, &zarn::ErrDeviceKeyQuotaExceeded,
                  &zarn::ErrRegistrationCompletionCredentialConflict})) {
    return category(kFailurePlatformDenied);
  }
  if (isAny(err, {&nu::ErrReplyAuthentication, &zarn::ErrMalformedPlatformReply})) {
    return category(kFailureVerification);
  }
  // Follows the platform lists, so a plain deadline is "network" only if nothing more telling
  // matched.
  if (isAny(err, {&nu::ErrEndpointDNSResolution, &nu::ErrUDPExchangeFailed, &nu::ErrNoReplyBeforeDeadline,
                  &base::ErrDeadlineExceeded})) {
    return category(kFailureNetwork);
  }
  // File errors without a kind from the lists above count as local state, but one joined with a
  // deadline has already been classed as network.
  if (base::As<base::PathError>(err) != nullptr || base::Is(err, base::ErrPermission)) {
    return category(kFailureLocalState);
  }
  // Tested this late on purpose of order: a recovery failure that also carries a deadline or a
  // file error is reported by that cause, and only the remainder as a refusal.
  if (isAny(err, kCredentialRecoveryKinds)) return category(kFailurePlatformDenied);
  if (isAny(err, {&ErrLocalShareResourceUnavailable, &share::ErrResourceUnavailable, &share::ErrRouteNotServing})) {
    return category(kFailureResourceUnavailable);
  }
  return category(kFailureUnknown);
}

// Masks the whole message, which includes the text of wrapped causes, and not just the outermost
// part.
std::string redactShareError(const base::Error& err) {
  if (!err) return std::string();
  return cli::api::Redact(err.Message());
}

}  // namespace cli::local::daemon
