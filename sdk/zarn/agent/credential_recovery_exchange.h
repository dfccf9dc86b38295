// The two exchanges of credential recovery: the hub issues a short-lived recovery grant for a
// recovery credential ("cell_assignment" in the mode "recover"), and the assigned cell installs
// a new device credential against that grant ("agent_credential_recovery"). Request bodies, the
// strict reading of both replies, the refusal codes and the retry rule of the exchange engine.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/exchange.h"
#include "sdk/zarn/agent/hub_assignment.h"
#include "sdk/zarn/agent/timestamp.h"

namespace sdk::zarn {

struct nativeAgentRuntimeConfig;

// The exchange an error names.
using credentialRecoveryPhase = std::string_view;
inline constexpr credentialRecoveryPhase kCredentialRecoveryPhaseIssue = "hub_issue_recovery";
inline constexpr credentialRecoveryPhase kCredentialRecoveryPhaseComplete =
    "assigned_cell_complete_recovery";

// A recovery credential: a live or test key prefix and the canonical unpadded base64url of 32
// bytes.
inline constexpr size_t kRecoveryCredentialSecretBytes = 32;
inline constexpr size_t kRecoveryCredentialLength = 51;
// The largest request body either exchange sends.
inline constexpr size_t kMaxCredentialRecoveryBodyBytes = 3840;

// What the hub issued.
struct credentialRecoveryIssue {
  AgentAssignment Assignment;
  std::string RecoveryGrant;  // a secret
  Timestamp RecoveryGrantIssuedAt;
  Timestamp RecoveryGrantExpiresAt;
  // The grant or the lease had already run out when the reply was read.
  bool NeedsFreshGrant = false;

  void wipe();
};

// Request bodies. A value that fails its check gives "<kind>: invalid <phase> LST" without the
// cause; the caller wipes the body.
base::Result<base::SecretBytes> marshalCredentialRecoveryIssueRequest(
    std::string_view agentID, std::string_view nonce, std::string_view recoveryCredential);
base::Result<base::SecretBytes> marshalCredentialRecoveryCompletionRequest(
    std::string_view agentID, std::string_view grant, std::string_view candidate);
// Joins pieces into one buffer of the exact size, refusing a total over the limit before
// allocating; target ("Hub" or "assigned-cell") names the exchange in the error.
base::Result<base::SecretBytes> concatCredentialRecoveryBody(
    std::string_view target, std::initializer_list<std::string_view> pieces);

// The hub issue exchange with the configuration's hub, UDP settings, exchange tuning and
// continuity check. deviceKey is the device's 32-byte static private key.
base::Result<credentialRecoveryIssue> issueCredentialRecovery(
    const base::Context& ctx, const nativeAgentRuntimeConfig& cfg, std::string_view agentID,
    std::string_view recoveryCredential, std::string_view nonce, base::ByteSpan deviceKey);

// The completion exchange with the cell of assignment: the new device credential's identifier.
base::Result<std::string> completeCredentialRecoveryExchange(
    const base::Context& ctx, const nativeAgentRuntimeConfig& cfg, std::string_view agentID,
    const AgentAssignment& assignment, std::string_view grant, std::string_view candidate,
    base::ByteSpan deviceKey);

// Replies. Every defect is ErrCredentialRecoveryResponseInvalid for the phase; a refusal is a
// CredentialRecoveryError. The service's message text is never kept.
base::Result<std::string> parseCredentialRecoveryEnvelope(std::string_view body,
                                                          credentialRecoveryPhase phase);
base::Error classifyCredentialRecoveryError(std::string_view code, const jsonMembers& members,
                                            credentialRecoveryPhase phase);
base::Result<credentialRecoveryIssue> parseCredentialRecoveryIssueReply(std::string_view list,
                                                                        std::string_view agentID,
                                                                        base::Time now);
base::Result<std::string> parseCredentialRecoveryCompletionReply(std::string_view body);

// The engine's retry rule: transport failures, and the three refusals that carry a retry-after
// (after at least that long).
retryInfo credentialRecoveryRetryInfo(const base::Error& err);

// The recovery credential's form; failures wrap ErrInvalidRegisterConfig and never contain it.
base::Error validateCredentialRecoveryCredential(std::string_view credential);

base::Error invalidCredentialRecoveryRequest(credentialRecoveryPhase phase);
base::Error invalidCredentialRecoveryResponse(credentialRecoveryPhase phase);

// The phase error of an exhausted budget.
base::Error newCredentialRecoveryRetryRequired(credentialRecoveryPhase phase, int attempts,
                                               base::Duration elapsed, base::Error last);

}  // namespace sdk::zarn
