// The in-memory handle of a connected device agent: a snapshot of its identity and cell
// assignment with private authoritative copies, and the custody of its X25519 device key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/timestamp.h"

namespace sdk::zarn {

struct AgentState;
class AgentStateStore;
struct nativeAgentRuntimeConfig;
struct agentRuntimeRenewal;
struct assignmentEndpoint;

// The key holder: 32 bytes until taken or destroyed; the destructor wipes bytes still held.
class agentRuntimePrivateKey {
 public:
  explicit agentRuntimePrivateKey(base::SecretBytes key) : value_(std::move(key)) {}
  agentRuntimePrivateKey(const agentRuntimePrivateKey&) = delete;
  agentRuntimePrivateKey& operator=(const agentRuntimePrivateKey&) = delete;

  // Runs fn on the held bytes under the holder's mutex; fn must not keep them. kind null means
  // ErrInvalidNativeKnockInput.
  base::Error withBorrow(const base::Kind* kind, const std::function<base::Error(base::ByteSpan)>& fn);
  // Moves the bytes out (the taker owns and wipes them); empty once taken or destroyed.
  base::SecretBytes take();
  // Wipes and empties the holder.
  void destroy();

 private:
  std::mutex mu_;
  base::SecretBytes value_;
};

class AgentRuntimeBinding {
 public:
  // Snapshot, filled once at creation. A holder may change these; every operation for the
  // binding compares them with the private copies first.
  std::string AgentID;
  std::string PublicKeyB64;
  Timestamp RegisteredAt;
  std::string CellID;
  int64_t AssignmentGeneration = 0;
  int64_t EndpointRevision = 0;
  Timestamp LeaseExpiresAt;
  NHPUDPEndpoint Endpoint;
  std::string DeviceAPIKeyID;

  // The live assignment (the renewed one once there is one); the zero assignment when none.
  AgentAssignment Assignment() const;
  base::SecretBytes TakeDeviceStaticPrivateKey();
  void Destroy();
  // Neither the server key nor the private key is ever shown.
  std::string String() const;

  agentRuntimePrivateKey& deviceStaticPrivateKey() { return *key_; }
  // False for a binding made without a key holder (a zero binding).
  bool ownsDeviceKey() const { return key_ != nullptr; }
  const std::string& enrollmentCredentialKind() const { return enrollmentCredentialKind_; }
  // The identity the binding was created with, whatever a holder did to the snapshot.
  const std::string& authoritativeAgentID() const { return authoritativeAgentID_; }
  const std::string& authoritativePublicKeyB64() const { return authoritativePublicKeyB64_; }
  const std::optional<AgentAssignment>& authoritativeAssignment() const { return authoritativeAssignment_; }
  // Whether the binding can renew through a hub, and the clock its renewals run on (the real
  // clock without one).
  bool hasRenewal() const;
  base::Clock& renewalClock() const;

 private:
  friend std::shared_ptr<AgentRuntimeBinding> newAgentRuntimeBinding(const AgentState& state, base::SecretBytes key);
  friend base::Result<AgentAssignment> checkedAssignment(const AgentRuntimeBinding* b, const AgentAssignment* a);
  friend base::Error validateRuntimeBindingIdentity(const AgentRuntimeBinding* b, base::ByteSpan key);
  friend void attachRenewal(AgentRuntimeBinding* b, std::shared_ptr<AgentStateStore> store,
                            const nativeAgentRuntimeConfig* cfg);
  friend base::Result<AgentAssignment> liveSessionAssignmentWithPolicy(AgentRuntimeBinding* b,
                                                                       const base::Context& ctx,
                                                                       base::ByteSpan key, base::Time t,
                                                                       bool requireHeadroom);
  // The renewed assignment, else the authoritative one; under renewalMu_.
  const AgentAssignment* liveAssignmentLocked() const;

  std::string authoritativeAgentID_;
  std::string authoritativePublicKeyB64_;
  std::string enrollmentCredentialKind_;
  std::optional<AgentAssignment> authoritativeAssignment_;
  std::optional<AgentAssignment> renewedAssignment_;
  mutable std::mutex renewalMu_;
  std::shared_ptr<const agentRuntimeRenewal> renewal_;  // set at most once, right after creation
  std::unique_ptr<agentRuntimePrivateKey> key_;
};

// A binding over a completed state (assignment and registration time present) and its key.
std::shared_ptr<AgentRuntimeBinding> newAgentRuntimeBinding(const AgentState& state, base::SecretBytes key);
// The state's private key as 32 bytes; failures wrap kind.
base::Result<base::SecretBytes> decodeRuntimePrivateKey(const AgentState& state, const base::Kind& kind);
// A copy of a when the snapshot still matches the authoritative assignment.
base::Result<AgentAssignment> checkedAssignment(const AgentRuntimeBinding* b, const AgentAssignment* a);
// The snapshot's identity against the private copies and the device key.
base::Error validateRuntimeBindingIdentity(const AgentRuntimeBinding* b, base::ByteSpan key);

// The loaders of a saved state; every failure clears the record.
base::Result<AgentState> loadExistingAgentState(const base::Context& ctx, AgentStateStore& store,
                                                const base::Kind& kind);
base::Result<AgentState> loadCompletedRegisteredState(const base::Context& ctx, AgentStateStore& store,
                                                      const base::Kind& kind);
base::Result<AgentState> loadCompletedRegisteredStateForRefresh(const base::Context& ctx, AgentStateStore& store,
                                                                const base::Kind& kind);
void clearOwnedAgentState(AgentState& state);

// The caller's store under the retained views and decorators the store wrappers put around it.
std::shared_ptr<AgentStateStore> undecoratedAgentStateStore(std::shared_ptr<AgentStateStore> store);

// Lets the binding renew its assignment through the hub of cfg over store (nothing without a
// binding, store, settings or hub). The binding keeps a copy of cfg without any credential.
void attachRenewal(AgentRuntimeBinding* b, std::shared_ptr<AgentStateStore> store,
                   const nativeAgentRuntimeConfig* cfg);
// The live assignment for an exchange at time t, renewed first when its lease ends within the
// margin; with requireHeadroom the lease must last beyond the margin.
base::Result<AgentAssignment> liveSessionAssignmentWithPolicy(AgentRuntimeBinding* b, const base::Context& ctx,
                                                              base::ByteSpan key, base::Time t,
                                                              bool requireHeadroom);

// What every registered-agent exchange with the cell starts from.
struct registeredAgentSession {
  std::shared_ptr<nativeAgentRuntimeConfig> cfg;
  std::string host;
  int port = 0;
  std::array<uint8_t, 32> serverPublicKey{};
  AgentAssignment assignment;
};
template <class... Kinds>
class runtimeOptionFunc;
class AgentRuntimeRegistrationOption;
class AgentRuntimeRefreshOption;
class AgentRuntimeRecoveryOption;
using AgentRuntimeUDPOptionPtr = std::shared_ptr<
    const runtimeOptionFunc<AgentRuntimeRegistrationOption, AgentRuntimeRefreshOption, AgentRuntimeRecoveryOption>>;
base::Result<registeredAgentSession> registeredAgentSessionEndpointWithAssignment(
    const base::Context& ctx, AgentRuntimeBinding* b, base::ByteSpan key,
    const std::vector<AgentRuntimeUDPOptionPtr>& options);

// The domain label of the anonymous enrolment credential, NUL included.
inline constexpr std::string_view kAnonymousEnrollmentLabel{"zarn-anonymous-enrollment-v1\0", 29};

}  // namespace sdk::zarn
