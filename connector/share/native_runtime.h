// Opening the device agent's native runtime: warm from disk, by first registration, by
// refreshing the cell assignment until it opens, or by recovering the device credential. The
// runtime owns the agent-state store until it is closed or handed over to the admitter.
//
// The share engine reaches the device agent runtime and the agent-state store only through the
// process-wide record of operations below, so that tests can put fakes in their place.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "connector/share/journal.h"
#include "connector/share/native_state_store.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/native_session_operation.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/links/deployment.h"

namespace connector::share {

// Returns the credential to enrol the agent described by the request with.
using EnrollmentCredentialProvider =
    std::function<base::Result<std::string>(const base::Context&, const sdk::zarn::AgentEnrollmentCredentialRequest&)>;
// Returns the credential that recovers a rejected device credential.
using RecoveryCredentialProvider = std::function<base::Result<std::string>(const base::Context&)>;
using UDPOptionPtr = std::shared_ptr<const sdk::zarn::AgentRuntimeUDPOption>;

struct NativeRuntimeConfig {
  std::string StateDir;
  // The configured agent identifier; empty when none is configured.
  std::string AgentID;
  sdk::zarn::HubBootstrap Hub;
  std::string Hostname;
  // The registration version reported to the hub.
  std::string Version;
  // The resource API origin of the service client; empty for the runtime's default.
  std::string ClientBaseURL;
  std::string EnrollmentCredential;
  // Preferred to EnrollmentCredential when both are set.
  ::connector::share::EnrollmentCredentialProvider EnrollmentCredentialProvider;
  // "", "bootstrap" or "connector_bootstrap".
  sdk::zarn::RegistrationKeyKind RequiredRegistrationKeyKind;
  // None when the caller can offer no recovery.
  ::connector::share::RecoveryCredentialProvider RecoveryCredentialProvider;
  // "auto" (the default) or "disabled".
  std::string RefreshMode;
  std::vector<UDPOptionPtr> UDPOptions;
  NativeSessionOperationAuthority SessionOperations;
};

using NativeOpenKind = std::string;
inline constexpr std::string_view kNativeOpenRegistration = "registration";
inline constexpr std::string_view kNativeOpenWarm = "warm";
inline constexpr std::string_view kNativeOpenRefresh = "refresh";
inline constexpr std::string_view kNativeOpenRecovery = "recovery";

// What later refreshes and recoveries need of the configuration.
struct nativeRefreshConfig {
  std::string StateDir;
  std::string AgentID;  // trimmed
  sdk::zarn::HubBootstrap Hub;
  std::string ClientBaseURL;
  std::string RefreshMode;  // normalised
  std::vector<UDPOptionPtr> UDPOptions;
  NativeSessionOperationAuthority SessionOperations;
};

// The replaceable operations of the share engine.
struct nativeOperations {
  std::function<base::Result<std::unique_ptr<nativeStateStore>>(std::string_view dir, std::string_view agentID)>
      openStore;
  std::function<base::Result<sdk::zarn::nativeRuntimeResult>(
      const base::Context&, std::shared_ptr<sdk::zarn::AgentStateStore>,
      const std::vector<sdk::zarn::AgentRuntimeRegistrationOptionPtr>&)>
      connect;
  std::function<base::Result<sdk::zarn::nativeRuntimeResult>(
      const base::Context&, const sdk::zarn::HubBootstrap&, std::shared_ptr<sdk::zarn::AgentStateStore>,
      const std::vector<sdk::zarn::AgentRuntimeRefreshOptionPtr>&)>
      refresh;
  std::function<base::Result<sdk::zarn::nativeRuntimeResult>(
      const base::Context&, sdk::zarn::AgentCredentialRecoveryProvider, std::shared_ptr<sdk::zarn::AgentStateStore>,
      const std::vector<sdk::zarn::AgentRuntimeRecoveryOptionPtr>&)>
      recoverCredential;
  // Before a refresh attempt.
  std::function<base::Error(const base::Context&, base::Duration, base::Clock&)> refreshSleep;
  std::function<base::Result<sdk::zarn::NativeKnockResult>(
      const base::Context&, sdk::zarn::AgentRuntimeBinding*, base::ByteSpan deviceKey, std::string_view knockResourceID,
      std::string_view runID, uint64_t runAttempt, std::string_view protectedResourceID,
      const sdk::zarn::NativeSessionOperation*, bool recover, const sdk::zarn::nativeSessionUDPOptions&)>
      knock;
  // No binding gives an empty key.
  std::function<base::SecretBytes(sdk::zarn::AgentRuntimeBinding*)> takeKey;
  std::function<base::Error(const base::Context&, sdk::zarn::AgentRuntimeBinding*, base::ByteSpan deviceKey,
                            const sdk::zarn::NativeSessionOperationInput&, sdk::zarn::NativeSessionOperation*,
                            sdk::zarn::NativeSessionEndpoint*)>
      prepareOperation;
  std::function<std::pair<sdk::zarn::NativeSessionOperationRecovery, base::Error>(
      const base::Context&, sdk::zarn::AgentRuntimeBinding*, base::ByteSpan deviceKey, std::string_view host, int port,
      std::string_view serverPublicKeyB64, const sdk::zarn::nativeSessionUDPOptions&,
      const sdk::zarn::NativeSessionOperation&)>
      recoverOperation;
  // Between recovery attempts of the journal.
  std::function<base::Error(const base::Context&, base::Duration, base::Clock&)> recoverySleep;
  std::function<sdk::zarn::AgentAssignment(const sdk::zarn::AgentRuntimeBinding*)> assignment;
};

// A copy of the current operations.
nativeOperations currentNativeOperations();

// Replaces some operations for its lifetime; the fields left empty keep their current value.
class scopedNativeOperations {
 public:
  explicit scopedNativeOperations(const nativeOperations& replace);
  ~scopedNativeOperations();
  scopedNativeOperations(const scopedNativeOperations&) = delete;
  scopedNativeOperations& operator=(const scopedNativeOperations&) = delete;

 private:
  nativeOperations saved_;
};

class NativeRuntime {
 public:
  NativeRuntime();
  NativeRuntime(NativeRuntime&&) noexcept;
  NativeRuntime& operator=(NativeRuntime&&) noexcept;
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;
  ~NativeRuntime();

  std::optional<sdk::zarn::Client> Client;
  std::shared_ptr<sdk::zarn::AgentRuntimeBinding> Binding;
  std::string AgentID;
  sdk::zarn::HubBootstrap Hub;
  std::vector<UDPOptionPtr> UDPOptions;
  NativeOpenKind OpenKind;
  NativeSessionOperationAuthority SessionOperations;

  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff();
  base::Error ValidateContinuity();
  base::Result<std::pair<RefreshMarker, bool>> LoadRegistrationRefreshMarker();
  base::Error RequestRegistrationRefresh(std::string_view reason);
  base::Error MarkRegistrationRefreshAttempted();
  base::Error MarkServingHealthy();
  base::Error ClearRegistrationRefreshMarker();
  base::Error RecoverCredentialAfterDeviceAuthorizationFailure(const base::Context& ctx, int status,
                                                               std::string_view code,
                                                               RecoveryCredentialProvider provider);
  // Destroys the device key and closes the store; a second call does nothing.
  base::Error Close();

  // For the admitter that takes the runtime over: the store leaves the runtime.
  std::unique_ptr<nativeStateStore> releaseStore() { return std::move(store_); }
  const nativeRefreshConfig& refreshConfig() const { return refreshCfg_; }
  // Gives the runtime a store to own (runtimes assembled outside an open, such as in tests).
  void adoptStore(std::unique_ptr<nativeStateStore> store) { store_ = std::move(store); }
  // After releaseStore: drops the client, binding, UDP options, refresh configuration and
  // session-operation authority without destroying the binding's key, since the admitter that
  // took them over owns them now. The identifier, hub and kind stay.
  void handOver();

 private:
  friend base::Result<NativeRuntime> assembleNativeRuntime(std::optional<sdk::zarn::Client> client,
                                                           std::shared_ptr<sdk::zarn::AgentRuntimeBinding> binding,
                                                           nativeStateStore* store, NativeOpenKind kind,
                                                           const nativeRefreshConfig& cfg);
  friend base::Result<NativeRuntime> OpenNativeRuntime(const base::Context& ctx, const NativeRuntimeConfig& cfg,
                                                       base::Clock& clock);

  std::unique_ptr<nativeStateStore> store_;
  nativeRefreshConfig refreshCfg_;
  std::unique_ptr<std::mutex> credentialRecoveryMu_;
  bool deviceAuthorizationRecoveryAttempted_ = false;
};

base::Result<NativeRuntime> OpenNativeRuntime(const base::Context& ctx, const NativeRuntimeConfig& cfg,
                                              base::Clock& clock = base::RealClock());

// A runtime from a refresh or recovery over store (which it does not own), with the refresh
// recorded as succeeded in the store.
base::Result<NativeRuntime> assembleRefreshedNativeRuntime(sdk::zarn::nativeRuntimeResult res, nativeStateStore* store,
                                                           NativeOpenKind kind, const nativeRefreshConfig& cfg);

// Whether retrying an open is pointless.
bool IsPermanentNativeOpenError(const base::Error& err);
// Whether an open failure may spend the credential-recovery authority.
bool mayConsumeNativeRecoveryAuthority(const base::Error& err);
// Whether a refresh failure should stop the retries.
bool permanentRefreshError(const base::Error& err);

inline constexpr base::Kind ErrNativeDeviceAuthorizationRecoveryNotAllowed{
    "native device authorization recovery is not allowed"};

}  // namespace connector::share
