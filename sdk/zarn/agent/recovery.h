// Recovery horizons of interrupted registrations and the credential-recovery records the agent
// state keeps, with the checks the agent-state loader and the runtime apply to them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/timestamp.h"

namespace sdk::zarn {

struct AgentState;
struct PendingAgentActivation;
struct PendingAgentCompletion;

// How long an interrupted registration or credential recovery may be resumed.
inline constexpr base::Duration kRecoveryHorizon = base::kHour * 24 * 90;
// The lifetime of a recovery grant.
inline constexpr base::Duration kRecoveryGrantLifetime = base::kSecond * 900;
// The hub's recovery-grant prefix.
inline constexpr std::string_view kRecoveryGrantPrefix = "omrg.";

// Which pending registration record a horizon belongs to.
using AgentRecoveryPhase = std::string_view;
inline constexpr AgentRecoveryPhase kAgentRecoveryPhaseActivation = "activation";
inline constexpr AgentRecoveryPhase kAgentRecoveryPhaseCompletion = "completion";

// Credential-recovery candidate, written after the hub issued a grant.
struct PendingAgentCredentialRecovery {
  std::string RecoveryGrant;               // "recovery_grant" (a secret)
  Timestamp RecoveryGrantIssuedAt;         // "recovery_grant_issued_at"
  Timestamp RecoveryGrantExpiresAt;        // "recovery_grant_expires_at"
  Timestamp RecoveryAnchorGrantExpiresAt;  // "recovery_anchor_grant_expires_at"
  Timestamp RecoveryExpiresAt;             // "recovery_expires_at"
  std::string DeviceAPIKey;                // "device_api_key" (a secret)
  AgentAssignment Assignment;              // "assignment"
  bool NeedsFreshGrant = false;            // "needs_fresh_grant", omitted when false
};

// The intent of one hub issue, written before the hub is asked.
struct PendingAgentCredentialRecoveryIssue {
  std::string RequestNonce;                      // "request_nonce"
  Timestamp ReplayNotAfter;                      // "replay_not_after"
  std::string RecoveryCredentialFingerprintB64;  // "recovery_credential_fingerprint_b64"
  std::string AgentID;                           // "agent_id"
  std::string AgentPublicKeyB64;                 // "agent_public_key_b64"
  std::string HubHost;                           // "hub_host"
  int64_t HubPort = 0;                           // "hub_port"
  std::string HubServerPublicKeyB64;             // "hub_server_public_key_b64"
};

// Registration horizon: the anchor plus 90 days.
base::Result<Timestamp> agentRecoveryDeadline(const Timestamp& anchor);
base::Error validateRecoveryDeadlineFields(const Timestamp& anchor, const Timestamp& horizon,
                                           int64_t schemaVersion, AgentRecoveryPhase phase);
base::Error validatePendingActivationRecoveryDeadline(const PendingAgentActivation* activation,
                                                      const AgentState* state);
base::Error validatePendingCompletionRecoveryDeadline(const PendingAgentCompletion* completion,
                                                      const AgentState* state);

// Credential-recovery horizon: the anchor (UTC, whole second) plus 90 days.
base::Result<Timestamp> credentialRecoveryDeadline(const Timestamp& anchor);
base::Error validateCredentialRecoveryRequestNonce(std::string_view nonce);
base::Error validateCredentialRecoveryGrant(std::string_view grant);
base::Error validatePendingCredentialRecoveryIssue(const PendingAgentCredentialRecoveryIssue* issue);
base::Error validatePendingAgentCredentialRecovery(const PendingAgentCredentialRecovery* recovery,
                                                   const AgentState* state);

// JSON form.
void readPendingAgentCredentialRecovery(base::json::ObjectReader& r,
                                        PendingAgentCredentialRecovery& p);
void writePendingAgentCredentialRecovery(base::json::Writer& w,
                                         const PendingAgentCredentialRecovery& p);
void readPendingAgentCredentialRecoveryIssue(base::json::ObjectReader& r,
                                             PendingAgentCredentialRecoveryIssue& p);
void writePendingAgentCredentialRecoveryIssue(base::json::Writer& w,
                                              const PendingAgentCredentialRecoveryIssue& p);

}  // namespace sdk::zarn
