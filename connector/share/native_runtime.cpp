/*
 * Opens a connector's native runtime from its state directory and manages it until it is closed or
 * handed over. OpenNativeRuntime checks the configuration, opens the store and lends it to a
 * nativeOpener, which uses the refresh marker and the error of a warm open to pick between the
 * persisted assignment, a refresh, credential recovery and a first registration. The error
 * classifiers steer those choices, and the assemble functions turn the SDK's client and binding
 * into a NativeRuntime. The store moves into the runtime after a successful open, and Close then
 * closes it. Connecting, refreshing and recovering go through a mutex-guarded table of operations
 * that a scope can replace.
 */
#include "connector/share/native_runtime.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "connector/share/drain.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"

namespace connector::share {

namespace zarn = sdk::zarn;

// ---------------------------------------------------------------------------------------------
// The replaceable operations

namespace {

// Binds the table to the real SDK and store. The lambdas adapt signatures, so callers depend on
// the table's types and a replacement needs to match just those.
nativeOperations defaultNativeOperations() {
  nativeOperations ops;
  ops.openStore = [](std::string_view dir, std::string_view agentID) -> base::Result<std::unique_ptr<nativeStateStore>> {
    base::Result<std::unique_ptr<agentstate::SDKStore>> s = agentstate::NewSDKStore(dir, agentID);
    if (!s) return std::unexpected(s.error());
    return wrapSDKStore(std::move(*s));
  };
  ops.connect = [](const base::Context& ctx, std::shared_ptr<zarn::AgentStateStore> store,
                   const std::vector<zarn::AgentRuntimeRegistrationOptionPtr>& options) {
    return zarn::ConnectAgentRuntime(ctx, std::move(store), options);
  };
  ops.refresh = [](const base::Context& ctx, const zarn::HubBootstrap& hub, std::shared_ptr<zarn::AgentStateStore> store,
                   const std::vector<zarn::AgentRuntimeRefreshOptionPtr>& options) {
    return zarn::RefreshAgentRuntime(ctx, hub, std::move(store), options);
  };
  ops.recoverCredential = [](const base::Context& ctx, zarn::AgentCredentialRecoveryProvider provider,
                             std::shared_ptr<zarn::AgentStateStore> store,
                             const std::vector<zarn::AgentRuntimeRecoveryOptionPtr>& options) {
    return zarn::RecoverAgentRuntimeWithCredentialProvider(ctx, std::move(provider), std::move(store), options);
  };
  ops.refreshSleep = [](const base::Context& ctx, base::Duration d, base::Clock& clock) {
    return sleepWithContext(ctx, d, clock);
  };
  ops.knock = zarn::KnockRegisteredAgent;
  // A null binding gives a default-constructed key here, and a default assignment below, so
  // callers of the table need no null check of their own.
  ops.takeKey = [](zarn::AgentRuntimeBinding* b) { return b ? b->TakeDeviceStaticPrivateKey() : base::SecretBytes(); };
  ops.prepareOperation = zarn::PrepareLiveNativeSessionOperation;
  ops.recoverOperation = zarn::RecoverNativeSessionOperation;
  ops.recoverySleep = ops.refreshSleep;
  ops.assignment = [](const zarn::AgentRuntimeBinding* b) { return b ? b->Assignment() : zarn::AgentAssignment(); };
  return ops;
}

// A function-local static is built on first use, so the mutex exists even when another static
// object's initializer asks for the table.
std::mutex& operationsMu() {
  static std::mutex mu;
  return mu;
}
// The caller must hold operationsMu while it uses the returned reference, since the table behind
// it is shared and can be rewritten by a scope.
nativeOperations& operationsLocked() {
  static nativeOperations ops = defaultNativeOperations();
  return ops;
}

// An empty std::function means "leave this operation alone", so a replacement set may fill in just
// the operations it cares about.
template <class F>
void replaceIfSet(F& field, const F& with) {
  if (with) field = with;
}

}  // namespace

// Returns a copy, so the lock is held for the copying alone and not while an operation runs. A
// caller keeps its copy's operations even if a scope begins or ends meanwhile.
nativeOperations currentNativeOperations() {
  std::lock_guard<std::mutex> lock(operationsMu());
  return operationsLocked();
}

// Saves the whole table before overriding the operations set in r. The replacement is
// process-wide, so other threads that take a copy during the scope get it too.
scopedNativeOperations::scopedNativeOperations(const nativeOperations& r) {
  std::lock_guard<std::mutex> lock(operationsMu());
  nativeOperations& ops = operationsLocked();
  saved_ = ops;
  replaceIfSet(ops.openStore, r.openStore);
  replaceIfSet(ops.connect, r.connect);
  replaceIfSet(ops.refresh, r.refresh);
  replaceIfSet(ops.recoverCredential, r.recoverCredential);
  replaceIfSet(ops.refreshSleep, r.refreshSleep);
  replaceIfSet(ops.knock, r.knock);
  replaceIfSet(ops.takeKey, r.takeKey);
  replaceIfSet(ops.prepareOperation, r.prepareOperation);
  replaceIfSet(ops.recoverOperation, r.recoverOperation);
  replaceIfSet(ops.recoverySleep, r.recoverySleep);
  replaceIfSet(ops.assignment, r.assignment);
}

// Puts back the entire saved table, not just the replaced fields, so nested scopes must end in
// reverse order. If A opens, then B, and A ends first, B's later end would bring A's replacements
// back.
scopedNativeOperations::~scopedNativeOperations() {
  std::lock_guard<std::mutex> lock(operationsMu());
  operationsLocked() = saved_;
}

// ---------------------------------------------------------------------------------------------
// Error classes

namespace {

bool matchesAny(const base::Error& err, std::initializer_list<const base::Kind*> kinds) {
  for (const base::Kind* k : kinds) {
    if (base::Is(err, *k)) return true;
  }
  return false;
}

// Accepts the typed recovery error when its cause is the kind itself, compared by address. A cause
// that merely wraps that kind does not match.
bool recoveryRequiredExactly(const base::ErrorValue* v) {
  const auto* e = dynamic_cast<const zarn::NativeCredentialRecoveryRequiredError*>(v);
  return e != nullptr && e->Cause.AsKind() == &zarn::ErrAgentCredentialRecoveryRequired;
}

}  // namespace

// Decides whether an error may spend the caller's recovery credential. The refusals are tested
// first and win: an error matching both ErrAgentStateCorrupt and ErrAssignmentIdentityRejected
// gives false. What matches neither list nor typed error is refused as well.
bool mayConsumeNativeRecoveryAuthority(const base::Error& err) {
  if (!err) return false;
  if (matchesAny(err, {&zarn::ErrAgentStateCorrupt, &zarn::ErrAgentStateNamespaceLost, &zarn::ErrAgentStateSetupLock,
                       &zarn::ErrDeviceCredentialMissing, &zarn::ErrRecoveryCredentialRejected,
                       &zarn::ErrCredentialRecoveryIdentityRejected, &zarn::ErrRevokeCurrentCredentialBeforeRecovery,
                       &zarn::ErrCredentialRecoveryRequestRejected, &zarn::ErrCredentialRecoveryOperatorRequired,
                       &zarn::ErrCredentialRecoveryCandidateConflict, &zarn::ErrCredentialRecoveryResponseInvalid,
                       &zarn::ErrCredentialRecoveryHorizonExpired, &zarn::ErrCredentialRecoveredRefreshAssignment})) {
    return false;
  }
  if (base::Is(err, zarn::ErrAssignmentIdentityRejected)) return true;
  // A bare ErrAgentCredentialRecoveryRequired is not enough here; the typed error has to be found
  // within err.
  return base::detail::FindValue(err, recoveryRequiredExactly) != nullptr;
}

// Tells the refresh loop when to stop. The list names the errors worth another try, and an error
// not recognised counts as permanent, so an unknown failure ends the loop instead of repeating.
bool permanentRefreshError(const base::Error& err) {
  if (!err) return false;
  namespace udp = sdk::relayknock::nativeudp;
  if (matchesAny(err, {&zarn::ErrCellAssignmentUnavailable, &zarn::ErrCellAssignmentRecoveryRequired,
                       &zarn::ErrCellReassignmentInProgress, &zarn::ErrAssignmentRateLimited,
                       &udp::ErrEndpointDNSResolution, &udp::ErrUDPExchangeFailed, &udp::ErrNoReplyBeforeDeadline,
                       &udp::ErrReplyAuthentication, &zarn::ErrAgentBindingPersistence,
                       &zarn::ErrAgentStateKeyWrapper})) {
    return false;
  }
  // Path errors, such as a failed read or write of the state, are worth retrying, except for
  // denied permission, which falls through to permanent.
  if (base::As<base::PathError>(err) != nullptr && !base::Is(err, base::ErrPermission)) return false;
  return true;
}

// Works the other way round from permanentRefreshError: an error counts as permanent when it is
// listed or is a server denial, and an unknown one does not. ErrUDPExchangeFailed, for example, is
// false in both, while an unlisted error is permanent there and not here.
bool IsPermanentNativeOpenError(const base::Error& err) {
  if (!err) return false;
  if (base::As<zarn::ServerDenyError>(err) != nullptr) return true;
  return matchesAny(
      err,
      {&zarn::ErrInvalidClientConfig, &zarn::ErrInvalidBootstrapConfig, &zarn::ErrAgentStateCorrupt,
       &zarn::ErrInsecureAgentState, &zarn::ErrAgentStateNamespaceLost, &zarn::ErrAgentStateSetupLock,
       &zarn::ErrInvalidRegisterConfig, &zarn::ErrRegistrationInputInvalid, &zarn::ErrAgentRegistrationDisabled,
       &zarn::ErrRegistrationKeyRejected, &zarn::ErrRegistrationKeyKindDisallowed, &zarn::ErrDeviceKeyQuotaExceeded,
       &zarn::ErrAgentIdentityConflict, &zarn::ErrRegistrationReplyMalformed, &zarn::ErrInvalidAssignmentConfig,
       &zarn::ErrAssignmentResponseInvalid, &zarn::ErrAssignmentIdentityRejected,
       &zarn::ErrAgentAssignmentQuotaExceeded, &zarn::ErrAssignmentRequestRejected,
       &zarn::ErrAssignmentEnrollmentKeyRejected, &zarn::ErrAssignmentRegistrationDisabled,
       &zarn::ErrEnrollmentTokenConsumed, &zarn::ErrAssignmentTicketInvalid, &zarn::ErrAssignmentTicketExpired,
       &zarn::ErrRegistrationCompletionIdentityRejected, &zarn::ErrRegistrationCompletionCredentialConflict,
       &zarn::ErrRegistrationCompletionRequestRejected, &zarn::ErrAgentCredentialRecoveryRequired,
       &zarn::ErrDeviceCredentialMissing, &zarn::ErrRecoveryCredentialRejected,
       &zarn::ErrCredentialRecoveryIdentityRejected, &zarn::ErrRevokeCurrentCredentialBeforeRecovery,
       &zarn::ErrCredentialRecoveryRequestRejected, &zarn::ErrCredentialRecoveryOperatorRequired,
       &zarn::ErrCredentialRecoveryCandidateConflict, &zarn::ErrCredentialRecoveryResponseInvalid,
       &zarn::ErrCredentialRecoveryHorizonExpired});
}

// ---------------------------------------------------------------------------------------------
// The runtime

namespace {

// Shared by the methods that need a store, which report it once Close, handOver or a move has
// taken the store away.
const base::Error& errRuntimeClosed() {
  static const base::Error e = base::NewError("native runtime is closed");
  return e;
}

constexpr std::string_view kDefaultHostname = "zarn-connector";
constexpr size_t kMaxHostnameBytes = 255;
constexpr std::string_view kLeaseExpiredReason = "assigned NHP cell lease expired";

}  // namespace

// The mutex lives behind a pointer because std::mutex cannot be moved and the runtime can. A
// moved-from runtime therefore has no mutex, but it has no store either, and the recovery method
// checks the store before it locks.
NativeRuntime::NativeRuntime() : credentialRecoveryMu_(std::make_unique<std::mutex>()) {}
NativeRuntime::NativeRuntime(NativeRuntime&&) noexcept = default;
NativeRuntime& NativeRuntime::operator=(NativeRuntime&& other) noexcept {
  // Without this guard a self-move would run Close and lose the binding and store it was meant to
  // keep.
  if (this != &other) {
    (void)Close();
    Client = std::move(other.Client);
    Binding = std::move(other.Binding);
    AgentID = std::move(other.AgentID);
    Hub = std::move(other.Hub);
    UDPOptions = std::move(other.UDPOptions);
    OpenKind = std::move(other.OpenKind);
    SessionOperations = std::move(other.SessionOperations);
    store_ = std::move(other.store_);
    refreshCfg_ = std::move(other.refreshCfg_);
    credentialRecoveryMu_ = std::move(other.credentialRecoveryMu_);
    // The flag travels with the store and binding, so moving a runtime does not grant a second
    // recovery attempt.
    deviceAuthorizationRecoveryAttempted_ = other.deviceAuthorizationRecoveryAttempted_;
  }
  return *this;
}
NativeRuntime::~NativeRuntime() { (void)Close(); }

// The forwarding methods from here to MarkServingHealthy check store_ first, so a call after Close
// gives an error instead of dereferencing null.
base::Result<std::shared_ptr<zarn::AgentStateStore>> NativeRuntime::Handoff() {
  if (!store_) return std::unexpected(errRuntimeClosed());
  return store_->Handoff();
}
base::Error NativeRuntime::ValidateContinuity() { return store_ ? store_->ValidateContinuity() : errRuntimeClosed(); }
base::Result<std::pair<RefreshMarker, bool>> NativeRuntime::LoadRegistrationRefreshMarker() {
  if (!store_) return std::unexpected(errRuntimeClosed());
  return store_->LoadRegistrationRefreshMarker();
}
base::Error NativeRuntime::RequestRegistrationRefresh(std::string_view reason) {
  return store_ ? store_->RequestRegistrationRefresh(reason) : errRuntimeClosed();
}
base::Error NativeRuntime::MarkRegistrationRefreshAttempted() {
  return store_ ? store_->MarkRegistrationRefreshAttempted() : errRuntimeClosed();
}
// Clears the marker, so the next open starts with a plain warm open. While a marker remains, the
// next open treats the last refresh as pending or not yet confirmed.
base::Error NativeRuntime::MarkServingHealthy() {
  return store_ ? store_->ClearRegistrationRefreshMarker() : errRuntimeClosed();
}
base::Error NativeRuntime::ClearRegistrationRefreshMarker() { return MarkServingHealthy(); }

// Can be called repeatedly: a second call finds no binding and no store and returns no error.
// AgentID, Hub and OpenKind keep their values. The binding is destroyed and not just released, so
// others sharing the pointer lose it too.
base::Error NativeRuntime::Close() {
  if (Binding) Binding->Destroy();
  Binding.reset();
  base::Error err;
  if (store_) {
    err = store_->Close();
    store_.reset();
  }
  Client.reset();
  UDPOptions.clear();
  refreshCfg_ = {};
  SessionOperations = {};
  return err;
}

// Checks what the SDK returned before building a runtime from it. Each failure destroys the
// binding, since the caller has given it up, but leaves the store open because the caller still
// owns it.
base::Result<NativeRuntime> assembleNativeRuntime(std::optional<zarn::Client> client,
                                                  std::shared_ptr<zarn::AgentRuntimeBinding> binding,
                                                  nativeStateStore* store, NativeOpenKind kind,
                                                  const nativeRefreshConfig& cfg) {
  if (!client || !binding) {
    if (binding) binding->Destroy();
    return std::unexpected(base::NewError("zarn-go returned an incomplete native runtime"));
  }
  // An empty configured ID accepts whatever identity was persisted. Otherwise the two must be
  // equal, so a state directory belonging to another agent is refused.
  if (!cfg.AgentID.empty() && cfg.AgentID != binding->AgentID) {
    binding->Destroy();
    return std::unexpected(base::Errorf("configured agent identity %q conflicts with persisted identity %q",
                                        cfg.AgentID, binding->AgentID));
  }
  if (base::Error err = store->ValidateContinuity()) {
    binding->Destroy();
    return std::unexpected(err);
  }
  NativeRuntime rt;
  rt.Client = std::move(client);
  // AgentID has to be copied before the next line moves binding away. store_ is left null here;
  // OpenNativeRuntime installs it later, so dropping this runtime early does not close the
  // caller's store.
  rt.AgentID = binding->AgentID;
  rt.Binding = std::move(binding);
  rt.Hub = cfg.Hub;
  rt.UDPOptions = cfg.UDPOptions;
  rt.OpenKind = std::move(kind);
  rt.SessionOperations = cfg.SessionOperations;
  rt.refreshCfg_ = cfg;
  return rt;
}

// Used after both a refresh and a credential recovery, since either leaves a new assignment whose
// success has to be recorded in the marker.
base::Result<NativeRuntime> assembleRefreshedNativeRuntime(zarn::nativeRuntimeResult res, nativeStateStore* store,
                                                           NativeOpenKind kind, const nativeRefreshConfig& cfg) {
  base::Result<NativeRuntime> rt =
      assembleNativeRuntime(std::move(res.client), std::move(res.binding), store, std::move(kind), cfg);
  if (!rt) return rt;
  // A failed write is logged and the runtime still returned, as it is already usable. If the
  // marker then carries no success time, the next open goes through a refresh instead of a warm
  // open.
  if (base::Error err = store->MarkRegistrationRefreshSucceeded()) {
    base::log::Warn("could not record successful assignment refresh handoff; continuing with persisted assignment",
                    {{"err", err}});
  }
  return rt;
}

// Lets go of the runtime's parts without destroying the binding or calling the store's Close, so
// whoever shares the binding can go on using it. A later Close finds nothing left to end.
void NativeRuntime::handOver() {
  store_.reset();
  Client.reset();
  Binding.reset();
  UDPOptions.clear();
  refreshCfg_ = {};
  SessionOperations = {};
}

namespace {

// Trims the agent ID once, so the store, the identity check and the SDK options see the same
// value. Enrollment credentials and credential providers are not copied, so the runtime that keeps
// this configuration does not hold them.
nativeRefreshConfig refreshConfig(const NativeRuntimeConfig& cfg, std::string mode) {
  nativeRefreshConfig rc;
  rc.StateDir = cfg.StateDir;
  rc.AgentID = std::string(base::TrimSpace(cfg.AgentID));
  rc.Hub = cfg.Hub;
  rc.ClientBaseURL = cfg.ClientBaseURL;
  rc.RefreshMode = std::move(mode);
  rc.UDPOptions = cfg.UDPOptions;
  rc.SessionOperations = cfg.SessionOperations;
  return rc;
}

// A template because refresh and recovery take vectors of different option pointer types, while
// the base URL and UDP options convert to both.
template <class Ptr>
void appendCommon(std::vector<Ptr>& opts, const std::string& baseURL, const std::vector<UDPOptionPtr>& udp) {
  if (!baseURL.empty()) opts.push_back(zarn::WithAgentClientBaseURL(baseURL));
  for (const UDPOptionPtr& o : udp) opts.push_back(o);
}

std::vector<zarn::AgentRuntimeRecoveryOptionPtr> nativeCredentialRecoveryOptions(const nativeRefreshConfig& rc,
                                                                               const std::string& agentID) {
  std::vector<zarn::AgentRuntimeRecoveryOptionPtr> opts{zarn::WithAgentRuntimeRecoveryHub(rc.Hub)};
  // With an agent ID the recovery is tied to that identity; with an empty one no expectation is
  // passed and the persisted identity is accepted.
  if (!agentID.empty()) opts.push_back(zarn::WithExpectedAgentRuntimeRecoveryAgentID(agentID));
  appendCommon(opts, rc.ClientBaseURL, rc.UDPOptions);
  return opts;
}

// Wraps the caller's provider so that surrounding whitespace is removed and a blank credential
// becomes an error before the SDK receives it. The provider runs when the SDK asks for the
// credential, not here.
zarn::AgentCredentialRecoveryProvider validatedNativeRecoveryCredentialProvider(RecoveryCredentialProvider provider) {
  return [provider = std::move(provider)](const base::Context& ctx) -> base::Result<std::string> {
    base::Result<std::string> v = provider(ctx);
    if (!v) return v;
    std::string trimmed(base::TrimSpace(*v));
    if (trimmed.empty()) return std::unexpected(base::NewError("native credential recovery authority is empty"));
    return trimmed;
  };
}

// One open: the store it opened, the operations and the configuration it reads.
class nativeOpener {
 public:
  // The opener keeps references to ctx, cfg and clock and does not own the store, so these must
  // outlive it. Copying the operations once keeps the whole open on one set.
  nativeOpener(const base::Context& ctx, const NativeRuntimeConfig& cfg, nativeRefreshConfig rc,
               nativeStateStore* store, base::Clock& clock)
      : ctx_(ctx), cfg_(cfg), rc_(std::move(rc)), store_(store), clock_(clock), ops_(currentNativeOperations()) {}

  // The marker is read first because it decides the route. Without one, a warm open is tried; with
  // one, a refresh is due unless the marker already records a success.
  base::Result<NativeRuntime> open() {
    base::Result<std::pair<RefreshMarker, bool>> marker = store_->LoadRegistrationRefreshMarker();
    if (!marker) {
      // A corrupt marker holds retry state alone, so it is dropped and the open goes on as if
      // there were none. Other load errors stop the open, since a pending refresh might go
      // unnoticed.
      if (!base::Is(marker.error(), agentstate::ErrInvalidRefreshMarker)) {
        return std::unexpected(base::Errorf("load assignment refresh state: %w", marker.error()));
      }
      base::log::Warn("discarding corrupt non-secret assignment refresh state", {{"err", marker.error()}});
      if (base::Error err = store_->ClearRegistrationRefreshMarker()) {
        return std::unexpected(base::Join({base::Errorf("load assignment refresh state: %w", marker.error()),
                                           base::Errorf("clear corrupt assignment refresh state: %w", err)}));
      }
      marker = std::pair<RefreshMarker, bool>{};
    }
    if (marker->second) {
      // A success time means the refresh finished but the marker was not cleared by
      // MarkServingHealthy, so the persisted assignment is tried before asking for another.
      if (marker->first.RefreshSucceededUnixMilli > 0) {
        base::Result<NativeRuntime> warm = warmOpen();
        if (warm) return warm;
        if (mayConsumeNativeRecoveryAuthority(warm.error())) return recoverCredential(warm.error());
        // Lease expiry is singled out because permanentRefreshError does not list it as retryable
        // and would call it permanent, although a refresh is what cures it.
        if (!base::Is(warm.error(), zarn::ErrAssignmentLeaseExpired) && permanentRefreshError(warm.error())) {
          return warm;
        }
      }
      return refreshThenRecover(marker->first);
    }

    base::Result<NativeRuntime> warm = warmOpen();
    if (warm) return warm;
    const base::Error& err = warm.error();
    if (base::Is(err, zarn::ErrAssignmentLeaseExpired)) {
      // The request is stored before refreshing, so the need for a refresh outlives this process
      // if it stops midway. The marker is then read back because the refresh loop works from its
      // stored retry time.
      if (base::Error rerr = store_->RequestRegistrationRefresh(kLeaseExpiredReason)) {
        return std::unexpected(base::Errorf("record assignment refresh request: %w", rerr));
      }
      base::Result<std::pair<RefreshMarker, bool>> again = store_->LoadRegistrationRefreshMarker();
      if (again && again->second) return refreshThenRecover(again->first);
      return std::unexpected(base::Join({base::NewError("assignment refresh state missing after lease expiry"),
                                         again ? base::Error() : again.error()}));
    }
    if (mayConsumeNativeRecoveryAuthority(err)) return recoverCredential(err);
    if (base::Is(err, zarn::ErrAgentStateNotFound)) return registerFirst();
    // With a credential configured, this error may come from a first registration that was begun
    // but not completed. The saved state decides: if unfinished, registration is run again; if
    // complete or absent, the original warm error is returned.
    if (base::Is(err, zarn::ErrInvalidRegisterConfig) &&
        (cfg_.EnrollmentCredentialProvider || !cfg_.EnrollmentCredential.empty())) {
      base::Result<bool> incomplete = incompleteRegistration();
      if (!incomplete) return std::unexpected(base::Join({err, incomplete.error()}));
      if (*incomplete) return registerFirst();
    }
    return warm;
  }

 private:
  base::Result<NativeRuntime> assemble(zarn::nativeRuntimeResult res, std::string_view kind) {
    return assembleNativeRuntime(std::move(res.client), std::move(res.binding), store_, std::string(kind), rc_);
  }

  // Uses the same connect operation as a first registration, but asks for an offline open and
  // passes neither a credential nor the UDP options.
  base::Result<NativeRuntime> warmOpen() {
    base::Result<std::shared_ptr<zarn::AgentStateStore>> h = store_->Handoff();
    if (!h) return std::unexpected(h.error());
    std::vector<zarn::AgentRuntimeRegistrationOptionPtr> opts{zarn::WithAgentRuntimeOfflineOpen()};
    if (!rc_.ClientBaseURL.empty()) opts.push_back(zarn::WithAgentClientBaseURL(rc_.ClientBaseURL));
    base::Result<zarn::nativeRuntimeResult> res = ops_.connect(ctx_, *h, opts);
    if (!res) return std::unexpected(res.error());
    return assemble(std::move(*res), kNativeOpenWarm);
  }

  // Passes on whatever error ended the refresh, including cancellation or the disabled mode;
  // recoverCredential itself filters out those that do not justify recovery and returns them
  // unchanged.
  base::Result<NativeRuntime> refreshThenRecover(const RefreshMarker& marker) {
    base::Result<NativeRuntime> refreshed = refreshUntilOpen(marker);
    if (refreshed) return refreshed;
    return recoverCredential(refreshed.error());
  }

  // Takes the marker by value because it is replaced after each failed attempt. There is no limit
  // on attempts: the loop ends on success, cancellation, a permanent error or a store failure.
  base::Result<NativeRuntime> refreshUntilOpen(RefreshMarker marker) {
    if (rc_.RefreshMode == "disabled") {
      return std::unexpected(
          base::Errorf("native assignment refresh is disabled while recovery is required: %s", marker.Reason));
    }
    for (;;) {
      int64_t now = clock_.Now().UnixMilli();
      // Waits out what is left of the stored delay, even one set by an earlier process. With a
      // next attempt at 10500 and now at 10000 it sleeps 500 ms; a zero or past time means no
      // wait.
      if (marker.NextAttemptUnixMilli > 0 && marker.NextAttemptUnixMilli > now) {
        if (base::Error err =
                ops_.refreshSleep(ctx_, base::kMillisecond * (marker.NextAttemptUnixMilli - now), clock_)) {
          // The context's own error is preferred, so callers see the cancellation or deadline and
          // not the sleep's wording of it.
          base::Error cerr = ctx_.Err();
          return std::unexpected(cerr ? cerr : err);
        }
      }
      // Recorded before the network call, so an attempt that is cut off midway still counts in the
      // retry state.
      if (base::Error err = store_->MarkRegistrationRefreshAttempted()) {
        return std::unexpected(base::Errorf("advance assignment refresh retry state: %w", err));
      }
      base::Result<std::shared_ptr<zarn::AgentStateStore>> h = store_->Handoff();
      if (!h) return std::unexpected(h.error());
      std::vector<zarn::AgentRuntimeRefreshOptionPtr> opts;
      appendCommon(opts, rc_.ClientBaseURL, rc_.UDPOptions);
      base::Result<zarn::nativeRuntimeResult> res = ops_.refresh(ctx_, rc_.Hub, *h, opts);
      if (res) return assembleRefreshedNativeRuntime(std::move(*res), store_, std::string(kNativeOpenRefresh), rc_);
      // Checked before classifying the failure, because a cancelled refresh may surface as a
      // network error and would otherwise be retried or called permanent.
      if (base::Error cerr = ctx_.Err()) return std::unexpected(cerr);
      if (permanentRefreshError(res.error())) return std::unexpected(res.error());
      // Read again to pick up the retry time the store now holds. With the old marker, whose time
      // has already passed, the next round would start without a pause.
      base::Result<std::pair<RefreshMarker, bool>> again = store_->LoadRegistrationRefreshMarker();
      if (!again) return std::unexpected(base::Errorf("reload assignment refresh retry state: %w", again.error()));
      marker = again->first;
    }
  }

  base::Result<NativeRuntime> recoverCredential(const base::Error& cause) {
    // Repeats the authority check because refreshThenRecover arrives here with unfiltered errors.
    // Without a provider the cause is returned as it came, so callers can still classify it.
    if (!mayConsumeNativeRecoveryAuthority(cause) || !cfg_.RecoveryCredentialProvider) {
      return std::unexpected(cause);
    }
    base::Result<std::shared_ptr<zarn::AgentStateStore>> h = store_->Handoff();
    if (!h) return std::unexpected(base::Errorf("open native state for credential recovery: %w", h.error()));
    base::Result<zarn::nativeRuntimeResult> res =
        ops_.recoverCredential(ctx_, validatedNativeRecoveryCredentialProvider(cfg_.RecoveryCredentialProvider), *h,
                               nativeCredentialRecoveryOptions(rc_, rc_.AgentID));
    if (!res) return std::unexpected(base::Errorf("recover native credential: %w", res.error()));
    return assembleRefreshedNativeRuntime(std::move(*res), store_, std::string(kNativeOpenRecovery), rc_);
  }

  base::Result<NativeRuntime> registerFirst() {
    std::string host(base::TrimSpace(cfg_.Hostname));
    if (host.empty()) host = kDefaultHostname;
    // The limit is in bytes: a 300-byte name is cut to its first 255 instead of failing the
    // registration.
    if (host.size() > kMaxHostnameBytes) host.resize(kMaxHostnameBytes);
    std::vector<zarn::AgentRuntimeRegistrationOptionPtr> opts{zarn::WithAgentRuntimeHub(cfg_.Hub),
                                                              zarn::WithAgentRuntimeMetadata(host, cfg_.Version)};
    // A required key kind restricts which registration keys are accepted; headless enrollment is
    // requested just when no kind is given.
    if (!cfg_.RequiredRegistrationKeyKind.empty()) {
      opts.push_back(zarn::WithAgentRuntimeAllowedRegistrationKeyKinds({cfg_.RequiredRegistrationKeyKind}));
    } else {
      opts.push_back(zarn::WithAgentRuntimeHeadlessEnrollment());
    }
    if (!rc_.AgentID.empty()) opts.push_back(zarn::WithAgentRuntimeIdentity(rc_.AgentID));
    if (!rc_.ClientBaseURL.empty()) opts.push_back(zarn::WithAgentClientBaseURL(rc_.ClientBaseURL));
    // The provider wins when both it and a fixed credential are configured. With neither, the
    // method fails before it touches the store or the network.
    if (cfg_.EnrollmentCredentialProvider) {
      opts.push_back(zarn::WithAgentRuntimeEnrollmentCredentialProvider(cfg_.EnrollmentCredentialProvider));
    } else if (!cfg_.EnrollmentCredential.empty()) {
      opts.push_back(zarn::WithAgentRuntimeEnrollmentCredential(cfg_.EnrollmentCredential));
    } else {
      return std::unexpected(
          base::NewError("open native runtime: enrollment credential is required for first registration"));
    }
    for (const UDPOptionPtr& o : rc_.UDPOptions) opts.push_back(o);
    base::Result<std::shared_ptr<zarn::AgentStateStore>> h = store_->Handoff();
    if (!h) return std::unexpected(h.error());
    base::Result<zarn::nativeRuntimeResult> res = ops_.connect(ctx_, *h, opts);
    if (!res) return std::unexpected(res.error());
    return assemble(std::move(*res), kNativeOpenRegistration);
  }

  // Whether a saved state exists whose registration never completed. The state is wiped once
  // inspected.
  base::Result<bool> incompleteRegistration() {
    base::Result<std::shared_ptr<zarn::AgentStateStore>> h = store_->Handoff();
    if (!h) return std::unexpected(h.error());
    base::Result<zarn::AgentState> state = (*h)->LoadAgentState(ctx_);
    if (!state) {
      // No saved state is not an unfinished registration, so the caller keeps its original error
      // instead of registering.
      if (base::Is(state.error(), zarn::ErrAgentStateNotFound)) return false;
      return std::unexpected(state.error());
    }
    // Must be read before the next line wipes the loaded copy.
    bool incomplete = !state->RegisteredAt.has_value();
    zarn::clearOwnedAgentState(*state);
    return incomplete;
  }

  const base::Context& ctx_;
  const NativeRuntimeConfig& cfg_;
  nativeRefreshConfig rc_;
  // Not owned. OpenNativeRuntime holds the store during the open and closes it if the open fails.
  nativeStateStore* store_;
  base::Clock& clock_;
  nativeOperations ops_;
};

}  // namespace

// Checks the configuration before the store is opened, so a bad value leaves the state directory
// untouched. On failure the store is closed here and a close error is joined to the open error,
// not put in its place.
base::Result<NativeRuntime> OpenNativeRuntime(const base::Context& ctx, const NativeRuntimeConfig& cfg,
                                              base::Clock& clock) {
  if (base::TrimSpace(cfg.StateDir).empty()) {
    return std::unexpected(base::NewError("open native runtime: state directory is empty"));
  }
  // Case and surrounding spaces do not matter: " Disabled " becomes "disabled", and a blank mode
  // becomes "auto". The refresh loop relies on this exact lower-case form.
  std::string mode = base::ToLowerASCII(base::TrimSpace(cfg.RefreshMode));
  if (mode.empty()) mode = "auto";
  if (mode != "auto" && mode != "disabled") {
    return std::unexpected(base::Errorf("open native runtime: refresh mode %q must be auto or disabled", mode));
  }
  const std::string& kind = cfg.RequiredRegistrationKeyKind;
  if (!kind.empty() && kind != "bootstrap" && kind != "connector_bootstrap") {
    return std::unexpected(base::Errorf("%w: required registration key kind must be bootstrap or connector_bootstrap",
                                        zarn::ErrInvalidRegisterConfig));
  }
  nativeRefreshConfig rc = refreshConfig(cfg, std::move(mode));
  base::Result<std::unique_ptr<nativeStateStore>> store = currentNativeOperations().openStore(cfg.StateDir, rc.AgentID);
  if (!store) return std::unexpected(store.error());
  base::Result<NativeRuntime> rt = nativeOpener(ctx, cfg, std::move(rc), store->get(), clock).open();
  if (!rt) {
    base::Error closeErr = (*store)->Close();
    return std::unexpected(closeErr ? base::Join({rt.error(), closeErr}) : rt.error());
  }
  // Ownership moves last. From here on the runtime's Close, also run by its destructor, closes the
  // store.
  rt->store_ = std::move(*store);
  return rt;
}

// Replaces a rejected credential inside a live runtime, at most once. It applies just to a
// warm-opened runtime whose server answered 401 with "api_key_invalid"; a 403, or a 401 with
// another code, is refused without calling the provider.
base::Error NativeRuntime::RecoverCredentialAfterDeviceAuthorizationFailure(const base::Context& ctx, int status,
                                                                           std::string_view code,
                                                                           RecoveryCredentialProvider provider) {
  const base::Kind& refused = ErrNativeDeviceAuthorizationRecoveryNotAllowed;
  if (!store_) return base::Errorf("%w: native runtime is closed", refused);
  if (OpenKind != kNativeOpenWarm || status != 401 || code != "api_key_invalid") return refused;
  if (!provider) return base::Errorf("%w: validated account credential provider is nil", refused);
  // Held for the whole recovery, so a concurrent caller waits and then finds the attempt already
  // used instead of starting a second one.
  std::lock_guard<std::mutex> lock(*credentialRecoveryMu_);
  if (deviceAuthorizationRecoveryAttempted_) return base::Errorf("%w: recovery was already attempted", refused);
  // Set before the first step that can fail, so a failed recovery also uses up the attempt.
  deviceAuthorizationRecoveryAttempted_ = true;

  base::Result<std::shared_ptr<zarn::AgentStateStore>> h = store_->Handoff();
  if (!h) return base::Errorf("open native state for device authorization recovery: %w", h.error());
  base::Result<zarn::nativeRuntimeResult> res = currentNativeOperations().recoverCredential(
      ctx, validatedNativeRecoveryCredentialProvider(std::move(provider)), *h,
      nativeCredentialRecoveryOptions(refreshCfg_, AgentID));
  if (!res) return base::Errorf("recover native credential after device authorization rejection: %w", res.error());
  base::Result<NativeRuntime> fresh =
      assembleRefreshedNativeRuntime(std::move(*res), store_.get(), std::string(kNativeOpenRecovery), refreshCfg_);
  // On failure the fields are still untouched, so the runtime keeps its old client and binding.
  // The new runtime has no store of its own, so dropping it does not close this one's.
  if (!fresh) return fresh.error();

  std::shared_ptr<zarn::AgentRuntimeBinding> old = std::move(Binding);
  Client = std::move(fresh->Client);
  Binding = std::move(fresh->Binding);
  AgentID = std::move(fresh->AgentID);
  Hub = std::move(fresh->Hub);
  UDPOptions = std::move(fresh->UDPOptions);
  OpenKind = std::move(fresh->OpenKind);
  SessionOperations = std::move(fresh->SessionOperations);
  refreshCfg_ = std::move(fresh->refreshCfg_);
  // The old binding is destroyed after the new one is in place. The comparison covers a recovery
  // that returns the same binding, which would otherwise be destroyed while in use.
  if (old && old != Binding) old->Destroy();
  return {};
}

}  // namespace connector::share
