// The device agent runtime's public face: the options every runtime call is built from, their
// constructors, and the error types callers test for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/socket.h"
#include "base/time.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/runtime_options.h"
#include "sdk/zarn/agent/timestamp.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

// ---------------------------------------------------------------------------------------------
// Options

// The kind of enrolment key the hub registered an agent under: "agent", "account", "bootstrap"
// or "connector_bootstrap"; any other text is unknown.
using RegistrationKeyKind = std::string;

// What a lazy enrolment-credential source is told.
struct AgentEnrollmentCredentialRequest {
  std::string AgentID;
  std::string PublicKeyB64;
  bool PendingActivationRecovery = false;  // a saved pending activation is being resumed
};
using AgentEnrollmentCredentialProvider =
    std::function<base::Result<std::string>(const base::Context&, const AgentEnrollmentCredentialRequest&)>;

// The one-time-code challenge of account enrolment.
struct AgentOTPChallenge {
  std::string AgentID;
  std::string CredentialKeyID;  // the registration key identifier
  std::string CellID;           // the assigned cell
  Timestamp AssignmentTicketExpiresAt;
  bool PendingActivationRecovery = false;  // false when a code was just dispatched
};
using AgentOTPProvider = std::function<base::Result<std::string>(const base::Context&, const AgentOTPChallenge&)>;

using AgentRuntimeRegistrationOptionPtr = std::shared_ptr<const AgentRuntimeRegistrationOption>;
using AgentRuntimeRefreshOptionPtr = std::shared_ptr<const AgentRuntimeRefreshOption>;
using AgentRuntimeRecoveryOptionPtr = std::shared_ptr<const AgentRuntimeRecoveryOption>;

// An option of the given kinds made of a function.
template <class... Kinds>
class runtimeOptionFunc final : public Kinds... {
 public:
  explicit runtimeOptionFunc(std::function<base::Error(nativeAgentRuntimeConfig&)> fn) : fn_(std::move(fn)) {}
  base::Error applyAgentRuntimeOption(nativeAgentRuntimeConfig& cfg) const override { return fn_(cfg); }

 private:
  std::function<base::Error(nativeAgentRuntimeConfig&)> fn_;
};
using nativeRuntimeOptionFunc = runtimeOptionFunc<AgentRuntimeRegistrationOption>;
using nativeRuntimeRecoveryOptionFunc = runtimeOptionFunc<AgentRuntimeRecoveryOption>;
// How the UDP exchanges of every runtime call resolve, dial and wait.
using AgentRuntimeUDPOption =
    runtimeOptionFunc<AgentRuntimeRegistrationOption, AgentRuntimeRefreshOption, AgentRuntimeRecoveryOption>;

// Registration options; each refusal wraps "zarn: invalid register config".
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeHub(HubBootstrap hub);
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeIdentity(std::string agentID);
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeMetadata(std::string hostname, std::string version);
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeEnrollmentCredential(std::string credential);
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeEnrollmentCredentialProvider(AgentEnrollmentCredentialProvider provider);
// An empty callback is refused.
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeOTPProvider(AgentOTPProvider provider);
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeHeadlessEnrollment();
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeAllowedRegistrationKeyKinds(std::vector<RegistrationKeyKind> kinds);
AgentRuntimeRegistrationOptionPtr WithAgentRuntimeOfflineOpen();
// The UDP transport: resolver and dialer (null for the platform's own), the reply wait per
// address (positive), and how many resolved addresses are tried (positive).
std::shared_ptr<const AgentRuntimeUDPOption> WithAgentRuntimeUDPTransport(base::net::Resolver* resolver,
                                                                          base::net::Dialer* dialer);
std::shared_ptr<const AgentRuntimeUDPOption> WithAgentRuntimeUDPTimeout(base::Duration timeout);
std::shared_ptr<const AgentRuntimeUDPOption> WithAgentRuntimeUDPMaxAddresses(int n);

// A kind of enrolment key that the runtime's policy does not accept. Matches "zarn:
// registration key kind disallowed".
class RegistrationKeyKindDisallowedError : public base::ErrorValue {
 public:
  RegistrationKeyKind Kind;
  std::vector<RegistrationKeyKind> Allowed;  // sorted by bytes

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// ---------------------------------------------------------------------------------------------
// Registered agents

class AgentStateStore;

// A connected device agent: the Client authorised by its device credential and the binding that
// holds its device key (the caller owns it and destroys or takes the key).
struct nativeRuntimeResult {
  nativeRuntimeResult(Client c, std::shared_ptr<AgentRuntimeBinding> b) : client(std::move(c)), binding(std::move(b)) {}
  Client client;
  std::shared_ptr<AgentRuntimeBinding> binding;
};

// Opens a completed registration, or enrols the device with the hub, registers it with the
// assigned cell and completes the registration, saving every stage before the next request
// leaves, so that an interrupted call resumes where it stopped.
base::Result<nativeRuntimeResult> ConnectAgentRuntime(const base::Context& ctx, std::shared_ptr<AgentStateStore> store,
                                                      const std::vector<AgentRuntimeRegistrationOptionPtr>& options = {});

// A service client for a completed registration, opened from the agent state alone (nothing is
// written); its requests carry the device credential read from the store.
base::Result<Client> OpenRegisteredAgent(const base::Context& ctx, std::shared_ptr<AgentStateStore> store,
                                         const std::vector<ClientOptionPtr>& options = {});

// Reopens a completed registration after asking the hub for a fresh assignment (whether or not
// the stored lease is still live), saving the assignment when it changed. hub is the trust root
// to ask; the deployment's hub when every field is empty. A state that still owes the refresh
// that follows a credential recovery has it completed here, and its failures are reported as
// CredentialRecoveredAssignmentRefreshRequiredError.
base::Result<nativeRuntimeResult> RefreshAgentRuntime(const base::Context& ctx, const HubBootstrap& hub,
                                                      std::shared_ptr<AgentStateStore> store,
                                                      const std::vector<AgentRuntimeRefreshOptionPtr>& options = {});

// Yields the recovery credential (an account API key) when credential recovery needs one.
using AgentCredentialRecoveryProvider = std::function<base::Result<std::string>(const base::Context&)>;

// Credential recovery options; each refusal wraps "zarn: invalid register config". The hub is
// required.
AgentRuntimeRecoveryOptionPtr WithAgentRuntimeRecoveryHub(HubBootstrap hub);
AgentRuntimeRecoveryOptionPtr WithExpectedAgentRuntimeRecoveryAgentID(std::string agentID);

// Replaces the device credential of a completed registration that the service no longer
// accepts, keeping the agent's identity, key pair and cell: a recovery grant from the hub, a new
// candidate credential installed at the assigned cell against it, then an assignment refresh.
// Every step the service may already have acted on is saved first, so an interrupted call is
// resumed by the next one with the same request nonce, grant and candidate. The provider is
// asked at most once, and only when the hub must be asked.
base::Result<nativeRuntimeResult> RecoverAgentRuntimeWithCredentialProvider(
    const base::Context& ctx, AgentCredentialRecoveryProvider provider, std::shared_ptr<AgentStateStore> store,
    const std::vector<AgentRuntimeRecoveryOptionPtr>& options = {});

// The enrolment credential of an anonymous device, derived from its public key and agent id.
// The inputs are public, so it proves nothing by itself: it is never stored nor sent as a bearer.
base::Result<std::string> AnonymousEnrollmentCredential(const base::Context& ctx,
                                                        const AgentEnrollmentCredentialRequest& req);

// ---------------------------------------------------------------------------------------------
// Errors of the exchanges

// An endpoint that stayed silent for a whole exchange: the host resolved and every datagram
// left, but nothing came back. Matches "zarn: endpoint never replied", Last and deadline.
class EndpointNoReplyError : public base::ErrorValue {
 public:
  std::string Endpoint;  // "host:port", an IPv6 host in brackets
  int Attempts = 0;
  base::Duration Elapsed;
  base::Error Last;
  base::Error deadline;  // the caller's context error when the caller's context ended it

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};
// "host:port", a host holding a colon in square brackets.
std::string endpointNoReplyAddress(std::string_view host, int port);

// The hub assignment ran out of attempts or time; the step must be resumed later. Matches
// "zarn: cell assignment recovery required" and Last.
class AssignmentRecoveryRequiredError : public base::ErrorValue {
 public:
  int Attempts = 0;
  base::Duration Elapsed;
  base::Error Last;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A refusal of the hub by application code. Matches its kind.
class AssignmentError : public base::ErrorValue {
 public:
  AssignmentError(std::string code, base::Duration retryAfter, const base::Kind& kind)
      : Code(std::move(code)), RetryAfter(retryAfter), kind_(&kind) {}
  std::string Code;
  base::Duration RetryAfter;

  const base::Kind& kind() const { return *kind_; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  const base::Kind* kind_;
};

// The cell accepted REG but the record that moves to the pending completion could not be saved.
// Matches "zarn: native completion candidate durability is unknown", "zarn: agent binding
// persistence failed" and Cause.
class AgentCompletionCandidatePersistenceError : public base::ErrorValue {
 public:
  std::string AgentID;
  base::Error Cause;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// ---------------------------------------------------------------------------------------------
// Errors of recovery

// A resumed registration step ran past its horizon; the saved state was kept. Matches "zarn:
// agent registration recovery horizon expired".
class AgentRecoveryExpiredError : public base::ErrorValue {
 public:
  std::string Phase;  // "activation" or "completion"
  base::Time RecoveryExpiresAt;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A pending completion saved by a legacy state carries no horizon to resume under. Matches
// "zarn: agent registration recovery migration required".
class AgentRecoveryMigrationRequiredError : public base::ErrorValue {
 public:
  std::string Phase;
  int64_t SchemaVersion = 0;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A refusal by code of the hub or the cell during credential recovery. Matches its kind.
class CredentialRecoveryError : public base::ErrorValue {
 public:
  CredentialRecoveryError(std::string code, std::string phase, base::Duration retryAfter, const base::Kind& kind)
      : Code(std::move(code)), Phase(std::move(phase)), RetryAfter(retryAfter), kind_(&kind) {}
  std::string Code;
  std::string Phase;
  base::Duration RetryAfter;

  const base::Kind& kind() const { return *kind_; }
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;

 private:
  const base::Kind* kind_;
};

// A credential-recovery horizon or replay cutoff passed; the saved records were kept. Matches
// "zarn: credential recovery horizon expired".
class CredentialRecoveryExpiredError : public base::ErrorValue {
 public:
  base::Time RecoveryExpiresAt;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A credential-recovery exchange ran out of attempts or time. Matches "zarn: credential
// recovery retry required" and Last.
class CredentialRecoveryRetryRequiredError : public base::ErrorValue {
 public:
  std::string Phase;
  int Attempts = 0;
  base::Duration Elapsed;
  base::Error Last;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// A recovery candidate could not be saved. Matches "zarn: credential recovery candidate
// persistence failed", "zarn: agent binding persistence failed" and Cause.
class CredentialRecoveryCandidatePersistenceError : public base::ErrorValue {
 public:
  std::string AgentID;
  base::Error Cause;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// The replacement credential is durable but the assignment refresh that must follow has not
// completed. Matches "zarn: credential recovered; assignment refresh required" and Cause.
class CredentialRecoveredAssignmentRefreshRequiredError : public base::ErrorValue {
 public:
  std::string AgentID;
  base::Error Cause;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// The saved device credential is missing, malformed or being replaced. Matches exactly its
// cause when that cause is a recovery-required error other than a missing credential; otherwise
// "zarn: agent credential recovery required", "zarn: device credential missing from agent state"
// and its cause.
class NativeCredentialRecoveryRequiredError : public base::ErrorValue {
 public:
  std::string AgentID;
  base::Error Cause;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

}  // namespace sdk::zarn
