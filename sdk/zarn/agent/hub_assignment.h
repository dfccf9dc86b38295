// The hub's cell assignment over NHP: the "cell_assignment" list query in the modes "enroll"
// and "refresh", the reply envelope with its application codes, the reply lists, and the exact
// reading of reply objects that every reply parser of the device agent shares.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/agent/exchange.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

// The longest retry-after: the most seconds whose nanoseconds fit a signed 64-bit integer.
inline constexpr int64_t kMaxRetryAfterSeconds = 9223372036;

// The answer of the mode "enroll".
struct InitialAgentAssignment {
  AssignmentRegistration Registration;
  AgentAssignment Assignment;
  std::string AssignmentTicket;
  Timestamp AssignmentTicketExpiresAt;
};

// The hub trust root as an NHP endpoint, after its checks (host rule as "hub host", port 443,
// canonical X25519 key); failures wrap ErrInvalidAssignmentConfig.
base::Result<relayknock::nativeudp::Endpoint> nativeEndpoint(const HubBootstrap& hub);

// The inputs every hub request checks before anything is sent: a usable context, the agent id,
// a 32-byte device key in udp, and the hub. Returns the hub endpoint.
base::Result<relayknock::nativeudp::Endpoint> validateAssignmentInputs(
    const base::Context& ctx, const HubBootstrap& hub, std::string_view agentID,
    const relayknock::nativeudp::Options& udp);

// The mode "enroll": the credential must be an exact bearer token.
base::Result<InitialAgentAssignment> fetchInitialAgentAssignment(
    const base::Context& ctx, const HubBootstrap& hub, std::string_view agentID,
    std::string_view credential, const continuityCheck& continuity,
    const std::vector<AssignmentOption>& options, const relayknock::nativeudp::Options& udp,
    base::Clock* clock = nullptr);
// The mode "refresh".
base::Result<AgentAssignment> refreshAgentAssignment(
    const base::Context& ctx, const HubBootstrap& hub, std::string_view agentID,
    const continuityCheck& continuity, const std::vector<AssignmentOption>& options,
    const relayknock::nativeudp::Options& udp, base::Clock* clock = nullptr);

// The request body: compact JSON, members in the order the hub expects, "<", ">" and "&"
// escaped; the credential member left out when empty. Longer than the NHP maximum is refused.
base::Result<base::SecretBytes> marshalAssignmentRequest(std::string_view agentID, std::string_view mode,
                                                         std::string_view nonce, std::string_view credential);
// 32 bytes from the configuration's nonce source, as unpadded base64url.
base::Result<std::string> drawAssignmentRequestNonce(const assignmentConfig& cfg);

// The reply parsers of both modes (the decrypted body and its time of arrival).
base::Result<InitialAgentAssignment> parseInitialAssignmentReply(std::string_view agentID, std::string_view body,
                                                                 base::Time arrival);
base::Result<AgentAssignment> parseRefreshAssignmentReply(std::string_view agentID, std::string_view body,
                                                          base::Time arrival);
// The envelope: the raw list of a success, else an AssignmentError or an invalid reply.
base::Result<std::string> parseAssignmentEnvelope(std::string_view body, bool enroll);

// The retry-after of an error envelope's members: none when absent and not required.
using jsonMembers = std::map<std::string, std::string, std::less<>>;
base::Result<base::Duration> parseEnvelopeRetryAfter(const jsonMembers& members, bool allowed, bool required);
// The strict decode of an LRT reply envelope: errCode and errMsg texts, retryAfterSeconds an
// integer, list any value, no other member. Gives the errCode, absent when the envelope has none.
base::Result<std::optional<std::string>> decodeLRTEnvelopeCode(std::string_view body);

// exactObjectFields, then every required member present, then a strict decode with read.
base::Error decodeExactObject(std::string_view data, const std::function<void(base::json::ObjectReader&)>& read,
                              std::initializer_list<std::string_view> required);

// An assignment object of a reply, by the persisted rules; parseWireAssignment also wants a
// lease after the time of arrival.
base::Result<AgentAssignment> parsePersistedWireAssignment(std::string_view raw);
base::Result<AgentAssignment> parseWireAssignment(std::string_view raw, base::Time arrival);

// The persisted rules, then a lease later than now.
base::Error validateAgentAssignmentAt(const AgentAssignment* a, base::Time now);
// True for an absent assignment and for a lease not later than now.
bool assignmentLeaseExpired(const AgentAssignment* a, base::Time now);
// The cell's 32 key bytes.
base::Result<std::array<uint8_t, 32>> assignmentDecodedServerKey(const AgentAssignment* a);

}  // namespace sdk::zarn
