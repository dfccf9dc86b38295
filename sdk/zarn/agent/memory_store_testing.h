// An in-memory agent-state store for the runtime's tests: it keeps every record saved, can refuse
// a chosen save, can report its directory as replaced, and lets a test act just before a save.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/pinned_state_dir.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn::testing {

class MemoryAgentStateStore : public AgentStateStore,
                              public continuityRetainingStore,
                              public continuityValidatingStore,
                              public std::enable_shared_from_this<MemoryAgentStateStore> {
 public:
  base::Result<AgentState> LoadAgentState(const base::Context&) override {
    std::lock_guard lock(mu_);
    ++loads;
    if (!saved) return std::unexpected(base::Error(ErrAgentStateNotFound));
    return *saved;
  }
  base::Error SaveAgentState(const base::Context& ctx, const AgentState& state) override {
    std::function<void(const base::Context&, const AgentState&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = beforeSave;
    }
    if (hook) hook(ctx, state);
    std::lock_guard lock(mu_);
    ++attempts;
    if (failSave == attempts || failAllSaves) return base::NewError("memory store: save refused");
    saves.push_back(state);
    saved = state;
    return {};
  }
  base::Error ValidateContinuity() override {
    std::lock_guard lock(mu_);
    if (continuityLost)
      return base::Errorf("%w: memory store replaced", ErrAgentStateNamespaceLost);
    return {};
  }
  base::Result<retained> retainContinuity() override {
    return retained{shared_from_this(), [] { return base::Error(); }};
  }

  std::mutex mu_;
  std::optional<AgentState> saved;
  std::vector<AgentState> saves;  // every record saved, in order
  int loads = 0;
  int attempts = 0;
  int failSave = 0;  // the attempt (from 1) that is refused; 0 for none
  bool failAllSaves = false;
  bool continuityLost = false;
  std::function<void(const base::Context&, const AgentState&)> beforeSave;
};

}  // namespace sdk::zarn::testing
