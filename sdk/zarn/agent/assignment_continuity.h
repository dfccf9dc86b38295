// How a registered agent's cell assignment may move: the continuity rule between a held
// assignment and a newer one, the error that reports a change of cell or generation, the
// renewal a held binding makes under the setup lock, and the UDP endpoint of an assignment.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/links/deployment.h"

namespace sdk::zarn {

class AgentStateStore;
struct nativeAgentRuntimeConfig;

// A renewal moved the agent to another cell or generation. Matches "zarn: cell reassignment in
// progress".
class AgentAssignmentChangedError : public base::ErrorValue {
 public:
  AgentAssignment Previous;
  AgentAssignment Current;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
};

// Same cell and generation: the endpoint revision never goes back, and an equal revision keeps
// its endpoint. Another cell or generation is an AgentAssignmentChangedError.
base::Error ensureAssignmentContinuity(const AgentAssignment* previous,
                                       const AgentAssignment* current);
// The rule after a hub refresh: with reassignment permitted, a change of cell or generation is
// accepted when the generation advances.
base::Error ensureRefreshAssignmentContinuity(const AgentAssignment* previous,
                                              const AgentAssignment* current,
                                              bool reassignmentPermitted);

// The margin before the lease end inside which a held binding renews.
inline constexpr base::Duration kSessionAssignmentRenewalMargin = base::kSecond * 300;

// The renewal of a held binding, as one step under the store's setup lock: the saved assignment
// when it still lasts beyond the margin (another holder renewed it), else a hub refresh whose
// result is saved when it differs.
base::Result<AgentAssignment> renewSessionAssignment(const nativeAgentRuntimeConfig& cfg,
                                                     const base::Context& ctx,
                                                     const HubBootstrap& hub,
                                                     std::shared_ptr<AgentStateStore> store,
                                                     std::string_view agentID,
                                                     base::ByteSpan deviceKey, base::Time now);

// The cell's UDP endpoint of an assignment.
struct assignmentEndpoint {
  std::string host;
  int port = 0;
  std::array<uint8_t, 32> serverPublicKey{};

  // The same as the UDP transport's endpoint.
  relayknock::nativeudp::Endpoint udp() const {
    return {host, port, std::vector<uint8_t>(serverPublicKey.begin(), serverPublicKey.end())};
  }
};
base::Result<assignmentEndpoint> assignmentNativeEndpoint(const AgentAssignment* a);

// The hub's mode "refresh" with the settings' UDP options, exchange tuning and continuity check.
base::Result<AgentAssignment> refreshAssignmentLifecycle(const nativeAgentRuntimeConfig& cfg,
                                                         const base::Context& ctx,
                                                         const HubBootstrap& hub,
                                                         std::string_view agentID,
                                                         base::ByteSpan deviceKey);

}  // namespace sdk::zarn
