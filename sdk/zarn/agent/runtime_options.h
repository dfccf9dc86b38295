// The kinds of option the device agent runtime's calls take. Each call accepts one kind, so a
// list of another kind does not compile; an option that serves several calls derives from each
// of their kinds.
#pragma once

#include "base/error.h"

namespace sdk::zarn {

struct nativeAgentRuntimeConfig;

// What every runtime option does: adjust the settings record of one call.
class agentRuntimeOption {
 public:
  virtual ~agentRuntimeOption() = default;
  virtual base::Error applyAgentRuntimeOption(nativeAgentRuntimeConfig& cfg) const = 0;
};

// Accepted by ConnectAgentRuntime.
class AgentRuntimeRegistrationOption : public virtual agentRuntimeOption {};
// Accepted by RefreshAgentRuntime.
class AgentRuntimeRefreshOption : public virtual agentRuntimeOption {};
// Accepted by credential recovery.
class AgentRuntimeRecoveryOption : public virtual agentRuntimeOption {};

}  // namespace sdk::zarn
