// A device registered on the stand-in's hub and assigned cell, for the runtime's tests and
// benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "sdk/zarn/agent/memory_store_testing.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "standin/agent_platform.h"

namespace sdk::zarn::testing {

inline const std::string kStandinEnrollmentToken = "omet.enrollment-token-of-at-least-32-bytes";

// Enrols and registers a fresh device headless with a bootstrap token, in memory, over the given
// UDP options; the runtime's clock is `clock` when one is given.
inline base::Result<nativeRuntimeResult> RegisterOnStandin(standin::AgentPlatform& platform,
                                                           const std::vector<AgentRuntimeUDPOptionPtr>& transport,
                                                           base::Clock* clock = nullptr) {
  platform.AddEnrollmentCredential(kStandinEnrollmentToken, "bootstrap", "key_000000000001");
  std::vector<AgentRuntimeRegistrationOptionPtr> options{
      WithAgentRuntimeHub({standin::AgentPlatform::HubHost(), 443, platform.HubPublicKeyB64()}),
      WithAgentRuntimeHeadlessEnrollment(), WithAgentRuntimeEnrollmentCredential(kStandinEnrollmentToken)};
  if (clock != nullptr) {
    options.push_back(std::make_shared<const nativeRuntimeOptionFunc>([clock](nativeAgentRuntimeConfig& c) {
      c.clock = clock;
      return base::Error();
    }));
  }
  for (const auto& u : transport) options.push_back(u);
  return ConnectAgentRuntime(base::Background(), std::make_shared<MemoryAgentStateStore>(), options);
}

}  // namespace sdk::zarn::testing
