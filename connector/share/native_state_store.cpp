/*
 * Connects the share engine's store interface to the agent-state SDKStore and supplies the
 * interface's default way of changing a resource's session operations. Calls on a wrapped store go
 * straight to the SDKStore, and its results and errors come back unaltered. A store that does not
 * override ChangeSessionOperations gets the default, which hands the callback an object that turns
 * each step into a separate call on that same store.
 */
#include "connector/share/native_state_store.h"

namespace connector::share {
namespace {

// The steps of a change, each taken as the store's operation of the same name.
class stepwiseSessionOperationChange final : public SessionOperationChange {
 public:
  // Keeps references and a view, not copies, so the context, the store and the resource's
  // characters must outlive this object.
  stepwiseSessionOperationChange(const base::Context& ctx, nativeStateStore& store, std::string_view resource)
      : ctx_(ctx), store_(store), resource_(resource) {}
  // Loads afresh on each call, so a callback that creates a record and then asks again reads the
  // store as it stands after the create.
  base::Result<std::vector<SessionOperationRecord>> Records() override {
    return store_.LoadSessionOperations(ctx_, resource_);
  }
  // The resource given at construction is not applied here or in Transition; the record passed in
  // decides what is written.
  base::Error Create(const SessionOperationRecord& record) override {
    return store_.CreateSessionOperation(ctx_, record);
  }
  base::Error Transition(const SessionOperationRecord& expected, const SessionOperationRecord& next) override {
    return store_.TransitionSessionOperation(ctx_, expected, next);
  }

 private:
  const base::Context& ctx_;
  nativeStateStore& store_;
  std::string_view resource_;
};

// Owns the SDKStore and adds no state or locking of its own.
class sdkNativeStateStore final : public nativeStateStore {
 public:
  explicit sdkNativeStateStore(std::unique_ptr<agentstate::SDKStore> store) : s_(std::move(store)) {}
  base::Error ClearRegistrationRefreshMarker() override { return s_->ClearRegistrationRefreshMarker(); }
  base::Error Close() override { return s_->Close(); }
  base::Error CreateSessionOperation(const base::Context& ctx, const SessionOperationRecord& r) override {
    return s_->CreateSessionOperation(ctx, r);
  }
  // Overrides the stepwise default so that the whole callback reaches the SDKStore in one call.
  // Without this override the steps would run as separate operations, and another writer could
  // come between a read and the write based on it.
  base::Error ChangeSessionOperations(const base::Context& ctx, std::string_view id,
                                      const std::function<base::Error(SessionOperationChange&)>& change) override {
    return s_->ChangeSessionOperations(ctx, id, change);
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

// Nothing is rolled back here: if the callback creates a record and its next transition fails, the
// error is returned and the created record stays.
base::Error nativeStateStore::ChangeSessionOperations(const base::Context& ctx, std::string_view protectedResourceID,
                                                     const std::function<base::Error(SessionOperationChange&)>& change) {
  stepwiseSessionOperationChange stepwise(ctx, *this, protectedResourceID);
  // The change object lives on this stack frame, so the callback must not keep a reference to it
  // after returning.
  return change(stepwise);
}

// Takes over ownership. The pointer is not checked here, and the wrapper's methods dereference it,
// so it must not be null.
std::unique_ptr<nativeStateStore> wrapSDKStore(std::unique_ptr<agentstate::SDKStore> store) {
  return std::make_unique<sdkNativeStateStore>(std::move(store));
}

}  // namespace connector::share
