// The registration records the agent state keeps while a registration is in flight, and the
// checks the agent-state loader and the runtime apply to them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/timestamp.h"

namespace sdk::zarn {

struct AgentState;

// Saved before REG.
struct PendingAgentActivation {
  std::string AssignmentTicket;                   // "assignment_ticket"
  Timestamp AssignmentTicketExpiresAt;            // "assignment_ticket_expires_at"
  Timestamp RecoveryAnchorTicketExpiresAt;        // "recovery_anchor_ticket_expires_at"
  Timestamp RecoveryExpiresAt;                    // "recovery_expires_at"
  std::string AgentID;                            // "agent_id"
  std::string AgentPublicKeyB64;                  // "agent_public_key_b64"
  AgentAssignment Assignment;                     // "assignment"
  AssignmentRegistration Registration;            // "registration"
  std::string Hostname;                           // "hostname", omitted when empty
  std::string AgentVersion;                       // "agent_version", omitted when empty
  std::string EnrollmentCredentialFingerprintB64; // "enrollment_credential_fingerprint_b64"
};

// Saved once the cell accepted REG, until the completion is recorded.
struct PendingAgentCompletion {
  std::string DeviceAPIKey;                // "device_api_key" (a secret)
  std::string CellID;                      // "cell_id"
  int64_t AssignmentGeneration = 0;        // "assignment_generation"
  Timestamp RecoveryAnchorTicketExpiresAt; // "recovery_anchor_ticket_expires_at"
  Timestamp RecoveryExpiresAt;             // "recovery_expires_at"
};

// The longest assignment ticket.
inline constexpr size_t kMaxAssignmentTicketBytes = 2304;
// 1 to 2,304 bytes, each 0x21 to 0x7E.
bool validAssignmentTicket(std::string_view ticket);

// The runtime metadata rule: 1 to 255 bytes without surrounding white space and without control
// characters; failures wrap ErrInvalidRegisterConfig and name what ("hostname" or "version").
base::Error validateRuntimeMetadata(std::string_view what, std::string_view value);

// Whether a pending activation agrees with the record it is saved in; failures are
// "pending activation <reason>" wrapping ErrAgentStateCorrupt.
base::Error validatePendingAgentActivation(const PendingAgentActivation* activation,
                                           const AgentState* state);

// JSON form.
void readPendingAgentActivation(base::json::ObjectReader& r, PendingAgentActivation& p);
void writePendingAgentActivation(base::json::Writer& w, const PendingAgentActivation& p);
void readPendingAgentCompletion(base::json::ObjectReader& r, PendingAgentCompletion& p);
void writePendingAgentCompletion(base::json::Writer& w, const PendingAgentCompletion& p);

}  // namespace sdk::zarn
