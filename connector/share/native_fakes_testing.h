// Fakes of the native runtime's store and bindings for the share engine's tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "connector/share/native_state_store.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"

namespace connector::share {
namespace {

namespace zarn = sdk::zarn;

// An agent-state store holding at most one record.
class memoryAgentState final : public zarn::AgentStateStore {
 public:
  base::Result<zarn::AgentState> LoadAgentState(const base::Context&) override {
    if (!state) return std::unexpected(base::Error(zarn::ErrAgentStateNotFound));
    return *state;
  }
  base::Error SaveAgentState(const base::Context&, const zarn::AgentState& s) override {
    state = s;
    return {};
  }
  std::optional<zarn::AgentState> state;
};

// A store that counts what is done to it; the marker and its failures are the test's to set.
struct fakeStoreState {
  std::optional<RefreshMarker> marker;
  base::Error loadMarkerErr;  // returned by the next marker load, then cleared
  base::Error continuityErr;
  base::Error markSucceededErr;
  std::shared_ptr<memoryAgentState> agentState = std::make_shared<memoryAgentState>();
  int closes = 0;
  int clears = 0;
  int attempts = 0;
  int succeeded = 0;
  std::vector<std::string> requested;
  agentstate::SessionOperationResourceScan scan;
  bool keepMarker = false;  // a request leaves an existing marker as it is, as the real store does
};

class fakeStore final : public nativeStateStore {
 public:
  explicit fakeStore(std::shared_ptr<fakeStoreState> s) : s_(std::move(s)) {}
  base::Error ClearRegistrationRefreshMarker() override {
    s_->clears++;
    s_->marker.reset();
    return {};
  }
  base::Error Close() override {
    s_->closes++;
    return {};
  }
  base::Error CreateSessionOperation(const base::Context&, const SessionOperationRecord&) override { return {}; }
  base::Error DeleteSessionOperation(const base::Context&, const SessionOperationRecord&) override { return {}; }
  base::Result<std::shared_ptr<zarn::AgentStateStore>> Handoff() override { return s_->agentState; }
  base::Result<std::pair<RefreshMarker, bool>> LoadRegistrationRefreshMarker() override {
    if (base::Error err = std::exchange(s_->loadMarkerErr, {})) return std::unexpected(err);
    return std::pair<RefreshMarker, bool>{s_->marker.value_or(RefreshMarker{}), s_->marker.has_value()};
  }
  base::Result<std::vector<SessionOperationRecord>> LoadSessionOperations(const base::Context&,
                                                                         std::string_view) override {
    return std::vector<SessionOperationRecord>{};
  }
  base::Error MarkRegistrationRefreshAttempted() override {
    s_->attempts++;
    if (s_->marker) s_->marker->AttemptCount++;
    return {};
  }
  base::Error MarkRegistrationRefreshSucceeded() override {
    s_->succeeded++;
    return s_->markSucceededErr;
  }
  base::Error RequestRegistrationRefresh(std::string_view reason) override {
    s_->requested.emplace_back(reason);
    if (!s_->keepMarker || !s_->marker) s_->marker = RefreshMarker{.Version = 1, .Reason = std::string(reason)};
    return {};
  }
  agentstate::SessionOperationResourceScan ScanSessionOperationResources(const base::Context&) override {
    return s_->scan;
  }
  base::Error TransitionSessionOperation(const base::Context&, const SessionOperationRecord&,
                                         const SessionOperationRecord&) override {
    return {};
  }
  base::Error ValidateContinuity() override { return s_->continuityErr; }

 private:
  std::shared_ptr<fakeStoreState> s_;
};

base::SecretBytes keyOf(uint8_t seed) {
  base::SecretBytes k(32);
  for (auto& b : k.mutable_span()) b = seed;
  return k;
}

// A runtime result over a completed fixture state whose device key is 32 bytes of seed.
zarn::nativeRuntimeResult opened(std::shared_ptr<zarn::AgentRuntimeBinding>* keep = nullptr, uint8_t seed = 7) {
  auto binding = zarn::newAgentRuntimeBinding(zarn::fixture::Completed(), keyOf(seed));
  if (keep) *keep = binding;
  return {zarn::newRegisteredAgentClient(nullptr, "https://api.zarn.example", nullptr), binding};
}

}  // namespace
}  // namespace connector::share
