// The share engine's view of the agent-state store: the registration-refresh marker, the
// native session-operation journal and the SDK store it lends to the device agent runtime.
// The connector's SDKStore implements it; tests put counting or failing stores in its place.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "connector/agentstate/agentstate.h"
#include "connector/agentstate/journal.h"

namespace sdk::zarn {
class AgentStateStore;
}

namespace connector::share {

using RefreshMarker = ::connector::agentstate::RefreshMarker;
using SessionOperationRecord = ::connector::agentstate::SessionOperationRecord;
using SessionOperationChange = ::connector::agentstate::SessionOperationChange;

class nativeStateStore {
 public:
  virtual ~nativeStateStore() = default;
  virtual base::Error ClearRegistrationRefreshMarker() = 0;
  virtual base::Error Close() = 0;
  virtual base::Error CreateSessionOperation(const base::Context& ctx, const SessionOperationRecord& record) = 0;
  // The steps change takes on one resource's journal, in order, its error returned as it is.
  // Here each step is the operation of the same name on its own; the agent-state store takes
  // them all under one hold of its journal lock.
  virtual base::Error ChangeSessionOperations(const base::Context& ctx, std::string_view protectedResourceID,
                                              const std::function<base::Error(SessionOperationChange&)>& change);
  virtual base::Error DeleteSessionOperation(const base::Context& ctx, const SessionOperationRecord& record) = 0;
  // Lends the SDK store; closing it stays with this store's owner.
  virtual base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff() = 0;
  // The marker and whether one is present.
  virtual base::Result<std::pair<RefreshMarker, bool>> LoadRegistrationRefreshMarker() = 0;
  virtual base::Result<std::vector<SessionOperationRecord>> LoadSessionOperations(
      const base::Context& ctx, std::string_view protectedResourceID) = 0;
  virtual base::Error MarkRegistrationRefreshAttempted() = 0;
  virtual base::Error MarkRegistrationRefreshSucceeded() = 0;
  virtual base::Error RequestRegistrationRefresh(std::string_view reason) = 0;
  virtual ::connector::agentstate::SessionOperationResourceScan ScanSessionOperationResources(
      const base::Context& ctx) = 0;
  virtual base::Error TransitionSessionOperation(const base::Context& ctx, const SessionOperationRecord& expected,
                                                 const SessionOperationRecord& next) = 0;
  virtual base::Error ValidateContinuity() = 0;
};

// Passes every call on to another store it does not own; wrappers that count or change some
// calls derive from it and override those.
class forwardingNativeStateStore : public nativeStateStore {
 public:
  explicit forwardingNativeStateStore(nativeStateStore* inner) : inner_(inner) {}
  base::Error ClearRegistrationRefreshMarker() override { return inner_->ClearRegistrationRefreshMarker(); }
  base::Error Close() override { return inner_->Close(); }
  base::Error CreateSessionOperation(const base::Context& ctx, const SessionOperationRecord& r) override {
    return inner_->CreateSessionOperation(ctx, r);
  }
  base::Error ChangeSessionOperations(const base::Context& ctx, std::string_view id,
                                      const std::function<base::Error(SessionOperationChange&)>& change) override {
    return inner_->ChangeSessionOperations(ctx, id, change);
  }
  base::Error DeleteSessionOperation(const base::Context& ctx, const SessionOperationRecord& r) override {
    return inner_->DeleteSessionOperation(ctx, r);
  }
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff() override { return inner_->Handoff(); }
  base::Result<std::pair<RefreshMarker, bool>> LoadRegistrationRefreshMarker() override {
    return inner_->LoadRegistrationRefreshMarker();
  }
  base::Result<std::vector<SessionOperationRecord>> LoadSessionOperations(const base::Context& ctx,
                                                                         std::string_view id) override {
    return inner_->LoadSessionOperations(ctx, id);
  }
  base::Error MarkRegistrationRefreshAttempted() override { return inner_->MarkRegistrationRefreshAttempted(); }
  base::Error MarkRegistrationRefreshSucceeded() override { return inner_->MarkRegistrationRefreshSucceeded(); }
  base::Error RequestRegistrationRefresh(std::string_view reason) override {
    return inner_->RequestRegistrationRefresh(reason);
  }
  ::connector::agentstate::SessionOperationResourceScan ScanSessionOperationResources(
      const base::Context& ctx) override {
    return inner_->ScanSessionOperationResources(ctx);
  }
  base::Error TransitionSessionOperation(const base::Context& ctx, const SessionOperationRecord& expected,
                                         const SessionOperationRecord& next) override {
    return inner_->TransitionSessionOperation(ctx, expected, next);
  }
  base::Error ValidateContinuity() override { return inner_->ValidateContinuity(); }

 private:
  nativeStateStore* inner_;
};

// The connector's SDKStore as a nativeStateStore.
std::unique_ptr<nativeStateStore> wrapSDKStore(std::unique_ptr<::connector::agentstate::SDKStore> store);

}  // namespace connector::share
