// The hub's cell assignment as the agent keeps it, and the checks every reader of an assignment
// shares: the agent identifier, the DNS host rule for hub and cell endpoints, the cell's server
// key and the exact reading of JSON objects.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "sdk/zarn/agent/timestamp.h"

namespace sdk::zarn {

// Hub and cell hosts must lie strictly below one of these DNS apex domains (build settings).
inline constexpr std::array<std::string_view, 2> kAgentEndpointApexDomains = {"zarn.example",
                                                                             "zarn.test"};
// The only UDP port of hub and cell endpoints.
inline constexpr int64_t kAgentEndpointPort = 443;

// The cell's NHP UDP endpoint.
struct NHPUDPEndpoint {
  std::string Host;                // "host"
  int64_t Port = 0;                // "port"
  std::string ServerPublicKeyB64;  // "server_public_key_b64"
};

// The cell that serves the agent.
struct AgentAssignment {
  std::string CellID;                // "cell_id"
  int64_t AssignmentGeneration = 0;  // "assignment_generation"
  int64_t EndpointRevision = 0;      // "endpoint_revision"
  Timestamp LeaseExpiresAt;          // "lease_expires_at"
  NHPUDPEndpoint Endpoint;           // "nhp_udp_endpoint"
};

// The enrolment key the hub registered the agent under.
struct AssignmentRegistration {
  std::string KeyID;    // "key_id"
  std::string KeyKind;  // "key_kind"
};

// The four known registration key kinds.
bool knownRegistrationKeyKind(std::string_view kind);

// Two absent assignments are the same; otherwise every field is equal (leases as instants).
bool sameAgentAssignment(const AgentAssignment* a, const AgentAssignment* b);

// 2 to 64 bytes of lower-case letters, digits and hyphens, beginning and ending with a letter or
// digit; failures wrap ErrInvalidAssignmentConfig.
base::Error validateAssignmentAgentID(std::string_view agentID);

// The DNS host rule: a canonical lower-case DNS name strictly below one of the apex domains.
base::Error validateAssignmentEndpointHost(std::string_view host, std::string_view name,
                                           const base::Kind& kind);

// The stored rules of an assignment (no lease check against the clock); failures wrap
// ErrAssignmentResponseInvalid.
base::Error validatePersistedAgentAssignment(const AgentAssignment* a);

// The cell's 32 key bytes from canonical padded standard Base64, else "invalid assignment
// endpoint".
base::Result<std::array<uint8_t, 32>> decodeAssignmentServerPublicKey(std::string_view text);

// A hub trust root's checks (host rule as "hub host", port 443, canonical X25519 key), each
// failure wrapping kind.
base::Error validateHubEndpoint(std::string_view host, int64_t port, std::string_view keyB64,
                                const base::Kind& kind);

// "%w: invalid %s" with ErrAssignmentResponseInvalid.
base::Error invalidAssignmentResponse(std::string_view name);

// Reads a JSON object exactly: valid UTF-8, an object at the top, no repeated key at any depth,
// at most 64 nested levels counting the top object, nothing after it. Returns the top object's
// members as their raw JSON text.
base::Result<std::map<std::string, std::string, std::less<>>> exactObjectFields(
    std::string_view data);
// The message exactObjectFields gives for a failure of the structure walk.
base::Error assignmentJSONStructureError(const base::Error& walkError);

// JSON form of the records above: members never omitted when written; absent ones read as zero
// values (the validators judge them).
void readAgentAssignment(base::json::ObjectReader& r, AgentAssignment& a);
void writeAgentAssignment(base::json::Writer& w, const AgentAssignment& a);
void readAssignmentRegistration(base::json::ObjectReader& r, AssignmentRegistration& reg);
void writeAssignmentRegistration(base::json::Writer& w, const AssignmentRegistration& reg);

}  // namespace sdk::zarn
