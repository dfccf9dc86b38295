// The durable journal of native session operations: every knock the admitter sends is first
// recorded as an operation in the agent-state store, moved forward as the session is admitted
// and retired, and driven to a final state by recovery knocks to the cell whenever a process
// finds it unfinished, also after a crash. Final records are deleted at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "connector/share/native_state_store.h"
#include "sdk/zarn/agent/native_session.h"
#include "sdk/zarn/agent/native_session_operation.h"

namespace sdk::zarn {
class AgentRuntimeBinding;
}

namespace connector::share {

// The owner identifier written into every operation.
struct NativeSessionOperationAuthority {
  std::string OwnerID;
};

// 1 to 256 bytes, no surrounding white space, no carriage return, line feed or NUL.
base::Error ValidateNativeSessionOperationAuthority(std::string_view ownerID);

inline constexpr base::Kind ErrNativeSessionRecoveryDeferred{
    "recover native session operation: deferred by persisted no-reply backoff"};

inline constexpr int64_t kNativeSessionOperationLifetimeMillis = 1'200'000;
inline constexpr base::Duration kNativeSessionRecoveryBound = base::kSecond * 30;

// The journal as the admitter drives it.
class nativeSessionOperationController {
 public:
  virtual ~nativeSessionOperationController() = default;
  // Records the operation the next knock carries; returns once the journal shows it dispatching.
  virtual base::Result<sdk::zarn::NativeSessionOperation> PrepareDispatch(
      const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding, base::ByteSpan deviceKey,
      std::string_view resourceID, std::string_view protectedResourceID, std::string_view runID,
      uint64_t runAttempt) = 0;
  virtual base::Error RecordMapped(const base::Context& ctx, std::string_view protectedResourceID,
                                   const sdk::zarn::NativeSessionOperation& op,
                                   const sdk::zarn::NativeSessionReceipt& receipt) = 0;
  // Drives one operation to a final state and deletes it; success when it is gone.
  virtual base::Error RecoverOperation(const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
                                       base::ByteSpan deviceKey, std::string_view protectedResourceID,
                                       std::string_view operationID,
                                       const sdk::zarn::nativeSessionUDPOptions& udp) = 0;
  // Recovers every journalled operation of the resource but those in skip.
  virtual base::Error RecoverPending(const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
                                     base::ByteSpan deviceKey, std::string_view protectedResourceID,
                                     const std::set<std::string>& skip,
                                     const sdk::zarn::nativeSessionUDPOptions& udp) = 0;
  // Closes the session of one live admission.
  virtual base::Error Retire(const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
                             base::ByteSpan deviceKey, std::string_view protectedResourceID,
                             std::string_view operationID, const sdk::zarn::NativeSessionReceipt& receipt,
                             const sdk::zarn::nativeSessionUDPOptions& udp) = 0;
};

// The journal over a store it does not own. It keeps no state but its fields, so several tasks
// may use it at once: the store serialises each change under its lock.
class durableNativeSessionOperations final : public nativeSessionOperationController {
 public:
  durableNativeSessionOperations(nativeStateStore* store, NativeSessionOperationAuthority authority,
                                 base::Clock& clock)
      : store_(store), authority_(std::move(authority)), clock_(&clock) {}

  base::Result<sdk::zarn::NativeSessionOperation> PrepareDispatch(const base::Context& ctx,
                                                                  sdk::zarn::AgentRuntimeBinding* binding,
                                                                  base::ByteSpan deviceKey, std::string_view resourceID,
                                                                  std::string_view protectedResourceID,
                                                                  std::string_view runID, uint64_t runAttempt) override;
  base::Error RecordMapped(const base::Context& ctx, std::string_view protectedResourceID,
                           const sdk::zarn::NativeSessionOperation& op,
                           const sdk::zarn::NativeSessionReceipt& receipt) override;
  base::Error RecoverOperation(const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
                               base::ByteSpan deviceKey, std::string_view protectedResourceID,
                               std::string_view operationID, const sdk::zarn::nativeSessionUDPOptions& udp) override;
  base::Error RecoverPending(const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
                             base::ByteSpan deviceKey, std::string_view protectedResourceID,
                             const std::set<std::string>& skip, const sdk::zarn::nativeSessionUDPOptions& udp) override;
  base::Error Retire(const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding, base::ByteSpan deviceKey,
                     std::string_view protectedResourceID, std::string_view operationID,
                     const sdk::zarn::NativeSessionReceipt& receipt,
                     const sdk::zarn::nativeSessionUDPOptions& udp) override;

 private:
  base::Error recoverBounded(const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
                             base::ByteSpan deviceKey, std::string_view protectedResourceID,
                             std::string_view operationID, const sdk::zarn::nativeSessionUDPOptions& udp);
  // Moves the record to its final status and deletes it: whether the operation is done.
  base::Result<bool> finishOperation(const base::Context& ctx, std::string_view protectedResourceID,
                                     const SessionOperationRecord& record, std::string_view label);

  nativeStateStore* store_;
  NativeSessionOperationAuthority authority_;
  base::Clock* clock_;
};

base::Result<std::unique_ptr<durableNativeSessionOperations>> newDurableNativeSessionOperations(
    nativeStateStore* store, std::string_view ownerID, base::Clock& clock);

// After a failed write of the expected record: nothing when the operation is gone (another
// party finished it), the stored record when it is a forward advance of the expected one, else
// an error (the write error itself unless it was only a lost compare-and-swap).
base::Result<std::optional<SessionOperationRecord>> reconcileRecoveryConflict(const base::Context& ctx,
                                                                             nativeStateStore& store,
                                                                             std::string_view protectedResourceID,
                                                                             const SessionOperationRecord& expected,
                                                                             const base::Error& writeErr);

bool onlySessionOperationCASLoss(const base::Error& err);
bool monotonicSessionOperationAdvance(const SessionOperationRecord& expected, const SessionOperationRecord& stored);

}  // namespace connector::share
