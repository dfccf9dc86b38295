// The skeleton the plaintext and sealed stores share: a pinned directory, a retained operation
// with continuity proofs around every load and save, the setup lock around every save.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "sdk/zarn/agentstate/agent_state.h"
#include "sdk/zarn/agentstate/pinned_state_dir.h"

namespace sdk::zarn {

class localFileStateStore : public retainedFileStateStore,
                            public continuityRetainingStore,
                            public continuityValidatingStore,
                            public setupLockingAgentStateStore {
 public:
  localFileStateStore(pinnedStatePath pinned, std::string path)
      : dir_(std::move(pinned.dir)), name_(std::move(pinned.name)), path_(std::move(path)) {}

  const std::string& stateFileName() const override { return name_; }
  // tempPrefix, a tag of the state file's name and "-".
  std::string tempFilePrefix() const override;
  base::Result<AgentState> loadRetained(const base::Context& ctx,
                                        pinnedStateOperation& op) override;
  base::Error saveRetained(const base::Context& ctx, pinnedStateOperation& op,
                           const pinnedSetupLockToken* token, const AgentState& state) override;
  base::Error ValidateContinuity() override;
  base::Result<retained> retainContinuity() override;
  base::Result<std::unique_ptr<setupLock>> acquireSetupLock(const base::Context& ctx) override;

 protected:
  // The store as an AgentStateStore (for the views).
  virtual std::shared_ptr<AgentStateStore> selfStore() = 0;
  virtual std::string_view label() const = 0;  // "agent state", "sealed agent state"
  virtual std::string_view tempPrefix() const = 0;
  virtual size_t readCap() const = 0;
  virtual base::Error nilStore() const = 0;
  virtual base::Result<AgentState> decode(const base::Context& ctx, std::string_view data) = 0;
  // The bytes to write (the caller wipes them).
  virtual base::Result<std::string> encode(const base::Context& ctx, const AgentState& state) = 0;

  base::Result<AgentState> loadPublic(const base::Context& ctx);
  base::Error savePublic(const base::Context& ctx, const AgentState& state);
  base::Error closeDir();

  std::shared_ptr<pinnedStateDir> dir_;
  std::string name_;
  std::string path_;
  std::mutex closeMu_;
};

// The public face of a file store: Public is FileAgentStateStore or SealedFileAgentStateStore,
// Self the final class. Dropping the store unclosed closes its directory.
template <class Public, class Self>
class localFileStoreFront : public Public,
                            public localFileStateStore,
                            public std::enable_shared_from_this<Self> {
 public:
  using localFileStateStore::localFileStateStore;
  ~localFileStoreFront() override { (void)closeDir(); }

  base::Result<AgentState> LoadAgentState(const base::Context& ctx) override {
    return loadPublic(ctx);
  }
  base::Error SaveAgentState(const base::Context& ctx, const AgentState& state) override {
    return savePublic(ctx, state);
  }
  base::Error Close() override { return closeDir(); }
  base::Error ValidateContinuity() override { return localFileStateStore::ValidateContinuity(); }

 protected:
  std::shared_ptr<AgentStateStore> selfStore() override { return this->shared_from_this(); }
};

}  // namespace sdk::zarn
