#include "connector/share/native_state_store.h"

namespace connector::share {
namespace {

class sdkNativeStateStore final : public nativeStateStore {
 public:
  explicit sdkNativeStateStore(std::unique_ptr<agentstate::SDKStore> store) : s_(std::move(store)) {}
  base::Error ClearRegistrationRefreshMarker() override { return s_->ClearRegistrationRefreshMarker(); }
  base::Error Close() override { return s_->Close(); }
  base::Error CreateSessionOperation(const base::Context& ctx, const SessionOperationRecord& r) override {
    return s_->CreateSessionOperation(ctx, r);
  }
  base::Error DeleteSessionOperation(const base::Context& ctx, const SessionOperationRecord& r) override {
    return s_->DeleteSessionOperation(ctx, r);
  }
  base::Result<std::shared_ptr<sdk::zarn::AgentStateStore>> Handoff() override { return s_->Handoff(); }
  base::Result<std::pair<RefreshMarker, bool>> LoadRegistrationRefreshMarker() override {
    return s_->LoadRegistrationRefreshMarker();
  }
  base::Result<std::vector<SessionOperationRecord>> LoadSessionOperations(const base::Context& ctx,
                                                                         std::string_view id) override {
    return s_->LoadSessionOperations(ctx, id);
  }
  base::Error MarkRegistrationRefreshAttempted() override { return s_->MarkRegistrationRefreshAttempted(); }
  base::Error MarkRegistrationRefreshSucceeded() override { return s_->MarkRegistrationRefreshSucceeded(); }
  base::Error RequestRegistrationRefresh(std::string_view reason) override {
    return s_->RequestRegistrationRefresh(reason);
  }
  agentstate::SessionOperationResourceScan ScanSessionOperationResources(const base::Context& ctx) override {
    return s_->ScanSessionOperationResources(ctx);
  }
  base::Error TransitionSessionOperation(const base::Context& ctx, const SessionOperationRecord& expected,
                                         const SessionOperationRecord& next) override {
    return s_->TransitionSessionOperation(ctx, expected, next);
  }
  base::Error ValidateContinuity() override { return s_->ValidateContinuity(); }

 private:
  std::unique_ptr<agentstate::SDKStore> s_;
};

}  // namespace

std::unique_ptr<nativeStateStore> wrapSDKStore(std::unique_ptr<agentstate::SDKStore> store) {
  return std::make_unique<sdkNativeStateStore>(std::move(store));
}

}  // namespace connector::share
