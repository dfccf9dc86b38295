// The native admitter: obtains relay admissions for protected resources by journalled knocks of
// the registered device agent to its assigned cell, keeps every live admission so that it can be
// retired exactly, renews the cell assignment when knocks keep failing or the placement is
// stale, and drives to an end what earlier processes left in the journal.
//
// One admitter serves a daemon. It takes the native runtime over (its binding, device key and
// agent-state store) and releases them in Close. Its calls block; tasks make them through
// base::Blocking.
//
//   auto admitter = NewNativeAdmitter(ctx, &runtime);
//   auto admission = (*admitter)->Admit(ctx, knockResourceID, resourceID);
//   ... serve ...
//   (*admitter)->Retire(ctx, *admission);
//   (*admitter)->Close();
//
// Lock order, for every caller: per-resource lock, refreshMu, runtimeMu, knockMu, stateMu. A
// lock later in the list is never held while one earlier is taken. Every one of them may be held
// across blocking calls (knocks, journal writes), so tasks reach the admitter only through
// base::Blocking; the admitter's own tasks (the recovery workers) take none of its locks
// outside Blocking. What each guards is written beside the members.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/backoff.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/time.h"
#include "connector/share/admission.h"
#include "connector/share/journal.h"
#include "connector/share/native_runtime.h"
#include "connector/share/native_state_store.h"

namespace connector::share {

inline constexpr base::Kind ErrNativeAdmitterClosed{"native admitter is closed"};
inline constexpr base::Kind ErrNoSessionOperationAuthority{
    "native admitter has no durable session-operation authority"};
inline constexpr base::Kind ErrNativeRefreshBackoffPending{"native assignment refresh backoff is pending"};

inline constexpr std::string_view kStalePlacementReason = "stale or expired native assignment placement";
inline constexpr std::string_view kSustainedKnockFailureReason = "sustained native NHP knock failures";

// Knock failures in a row, within one runtime generation, that renew the assignment.
inline constexpr int kSustainedKnockFailures = 5;
inline constexpr base::Duration kRetirementRecoveryFirstDelay = base::kMillisecond * 250;
inline constexpr base::Duration kRetirementRecoveryMaxDelay = base::kSecond * 30;
inline constexpr base::Backoff kRetirementRecoveryBackoff{.Initial = kRetirementRecoveryFirstDelay,
                                                          .Max = kRetirementRecoveryMaxDelay};
inline constexpr base::Duration kCloseRetirementBound = base::kSecond * 5;
inline constexpr base::Duration kKnockCleanupBound = base::kSecond * 30;

// One mutex per key, made when first needed and dropped when nobody holds or waits for it.
class keyedResourceLocks {
 public:
  // Takes key's lock; the result releases it.
  std::function<void()> lock(const std::string& key);
  // Keys with a holder or waiter (for tests).
  size_t size();

 private:
  struct keyedResourceLock {
    std::mutex mu;
    int refs = 0;
  };
  std::mutex mu;
  std::map<std::string, std::shared_ptr<keyedResourceLock>> locks;
};

// The exact-session identity of an admission.
struct nativeAdmissionKey {
  std::string cellID;
  uint64_t sessionID = 0;
  int64_t sessionIssuedAtMillis = 0;
  std::string runID;
  uint64_t runAttempt = 0;

  auto operator<=>(const nativeAdmissionKey&) const = default;
  bool operator==(const nativeAdmissionKey&) const = default;
};

nativeAdmissionKey admissionKeyOf(const sdk::zarn::NativeSessionReceipt& receipt);

struct nativeLiveAdmission {
  std::string resourceID;
  std::string operationID;
  sdk::zarn::NativeSessionReceipt receipt;
};

struct nativePlacementFailureState {
  uint64_t generation = 0;
  int failures = 0;
  bool immediateUsed = false;
};

struct nativeRetirementRecoveryAttempt {
  base::Duration notBefore;  // on the admitter clock's steady reading
  base::Duration backoff;
};

// The retirement-recovery task's schedule, by protected resource.
class nativeRetirementRecoverySchedule {
 public:
  // Schedules resource at now with the first delay unless it is scheduled already.
  void add(const std::string& resource, base::Duration now);
  // The resources due at now, in ascending order.
  std::vector<std::string> due(base::Duration now) const;
  // Not before now plus the resource's back-off; the back-off doubles up to its cap.
  void retry(const std::string& resource, base::Duration now);
  void remove(const std::string& resource) { attempts.erase(resource); }
  // The earliest not-before; none for an empty schedule.
  std::optional<base::Duration> nextDelay() const;
  const std::map<std::string, nativeRetirementRecoveryAttempt>& entries() const { return attempts; }

 private:
  std::map<std::string, nativeRetirementRecoveryAttempt> attempts;
};

// Whether no retry can cure a retirement failure: a refusal with 52004, an invalid operation,
// a state conflict or a corrupt journal; a joined error only when every member is.
bool isPermanentNativeRetirementError(const base::Error& err);
// Whether a knock failure may be cured by renewing the assignment.
bool refreshableKnockError(const base::Error& err);
// Whether a knock failure says that the device's placement is stale or expired.
bool immediatePlacementRefresh(const base::Error& err);
// The primary error, with the failure of the journal clean-up that followed it (if any) in its
// text but not in its identity.
base::Error withNativeSessionCleanupError(const base::Error& primary, const base::Error& cleanup);

// What the admitter runs on, and the journal it drives (the durable journal over the runtime's
// store when NewOperations is unset).
struct NativeAdmitterOptions {
  base::Clock* Clock = nullptr;
  base::Executor* Executor = nullptr;
  std::function<base::Result<std::unique_ptr<nativeSessionOperationController>>(
      nativeStateStore* store, std::string_view ownerID, base::Clock& clock)>
      NewOperations;
};

class NativeAdmitter final : public Admitter {
 public:
  ~NativeAdmitter() override;
  NativeAdmitter(const NativeAdmitter&) = delete;
  NativeAdmitter& operator=(const NativeAdmitter&) = delete;

  // An admission of the protected resource, journalled and tracked; on error nothing is
  // tracked and nothing stays open.
  base::Result<Admission> Admit(const base::Context& ctx, std::string_view knockResourceID,
                                std::string_view resourcePublicKey) override;
  // Closes exactly the admission's session. An admission that is not tracked (retired already,
  // or never this admitter's) succeeds.
  base::Error Retire(const base::Context& ctx, const Admission& admission) override;
  // Confirms a renewed assignment: the next runtime open no longer refreshes.
  base::Error MarkServingHealthy();
  // Ends the lifetime, retires every live admission within 5 s, wipes the device key and closes
  // the store. A second call returns no error.
  base::Error Close();

  // For tests: the runtime generation and the tracked admissions.
  uint64_t generationForTest();
  size_t liveForTest();
  size_t pendingForTest();

 private:
  friend base::Result<std::shared_ptr<NativeAdmitter>> NewNativeAdmitter(const base::Context& ctx,
                                                                         NativeRuntime* runtime,
                                                                         NativeAdmitterOptions options);
  NativeAdmitter() = default;

  struct attemptResult {
    base::Result<Admission> admission;
    uint64_t generation = 0;
    bool knocked = false;
  };
  struct refreshedRuntime {
    NativeRuntime runtime;
    base::SecretBytes key;
  };

  std::pair<base::Context, base::CancelFunc> withLifecycle(const base::Context& ctx);
  attemptResult admitOnce(const base::Context& ctx, std::string_view k, std::string_view p);
  // Under runtimeMu (read).
  base::Result<Admission> knock(const base::Context& ctx, std::string_view k, std::string_view p);
  base::Error recoverOperationCleanup(std::string_view p, const std::string& operationID);
  bool usableLocked() const;

  bool recordPlacementFailure(const std::string& resource, uint64_t generation);
  bool claimImmediatePlacementRefresh(const std::string& resource);
  void releaseImmediatePlacementRefresh(const std::string& resource);
  void clearPlacementFailureCount(const std::string& resource);
  void resetPlacementFailures(const std::string& resource);

  base::Error refresh(const base::Context& ctx, uint64_t generation, std::string_view reason);
  base::Result<refreshedRuntime> prepareRefreshedRuntime(const base::Context& ctx, nativeStateStore* store,
                                                         const nativeRefreshConfig& rc, std::string_view reason);
  base::Result<NativeRuntime> refreshReadyOnce(const base::Context& ctx, nativeStateStore* store,
                                               const nativeRefreshConfig& rc, const RefreshMarker& marker);
  base::Error lockRuntimeForRefresh(const base::Context& ctx);
  static void discardRefreshedRuntime(refreshedRuntime& r);

  // Part of retirement; all under runtimeMu (read).
  base::Result<nativeAdmissionKey> trackAdmission(const std::string& operationID, const Admission& admission);
  base::Error retireOne(const base::Context& ctx, const nativeAdmissionKey& key, const nativeLiveAdmission& live);
  base::Error retirePendingForResource(const base::Context& ctx, const std::string& resource);
  std::set<std::string> liveOperationIDs(const std::string& resource);
  void queueNativeRetirementRecovery(const std::string& resource);
  std::vector<std::string> takeNativeRetirementRecoveryResources();
  void dropNativeRetirementRecovery(const std::string& resource);

  void startRecoveryWorkers();
  base::Task<void> recoverQueuedNativeRetirements();
  base::Task<void> recoverOrphanedSessionOperations();
  std::pair<bool, base::Error> recoverPendingNativeRetirements(const base::Context& ctx, const std::string& resource);
  base::Error recoverAllPendingExcludingPermanent(const base::Context& ctx, std::set<std::string>& excluded);

  // 1. One admission, retirement or recovery of a protected resource at a time (keyed by its
  //    public key); taken first, for the whole call.
  keyedResourceLocks resources;
  // 2. One runtime refresh at a time (also MarkServingHealthy and Close). Held across the slow
  //    refresh exchange while runtimeMu is held only to read, then to swap, so admissions of
  //    other resources go on meanwhile.
  std::mutex refreshMu;
  // 3. The runtime: read-held by every call that uses it, write-held to swap in a refreshed one
  //    and by Close. A writer is preferred; a refresh that waits for it stops with its context.
  base::RWMutex runtimeMu;
  // 4. One dispatch at a time: the journal's dispatch record and the knock that follows it.
  std::mutex knockMu;
  // 5. The admission bookkeeping (live, pending, placementFailures,
  //    retirementRecoveryResources); a leaf, held only to read or change them.
  std::mutex stateMu;
  // Counts the two recovery tasks; Close cancels lifecycle and waits for them before it takes
  // any lock.
  base::WaitGroup recoveryWG;
  std::once_flag recoveryPermanentOnce;
  // Raised when a resource is queued for retirement recovery; wakes the recovery task.
  base::Signal retirementRecoveryWake;

  // Under runtimeMu: the runtime and what was handed over with it.
  std::shared_ptr<sdk::zarn::AgentRuntimeBinding> binding;
  base::SecretBytes privateKey;
  std::vector<UDPOptionPtr> udpOpts;
  std::unique_ptr<nativeStateStore> store;
  nativeRefreshConfig refreshCfg;
  // Under runtimeMu (the pointer); the journal serialises its own calls.
  std::unique_ptr<nativeSessionOperationController> operations;
  uint64_t generation = 0;
  bool closed = false;
  // Under stateMu.
  std::map<std::string, nativePlacementFailureState> placementFailures;
  std::map<nativeAdmissionKey, nativeLiveAdmission> live;
  std::set<nativeAdmissionKey> pending;
  std::set<std::string> retirementRecoveryResources;
  // Set when made, then only read: no lock.
  base::Context lifecycle;
  base::CancelFunc cancel;
  nativeOperations ops_;
  base::Clock* clock_ = nullptr;
  base::Executor* executor_ = nullptr;
};

// Takes runtime over: its binding (without the key, which the admitter holds), store, UDP
// options and refresh configuration leave it. When ctx ends the admitter's lifetime ends; the
// key and store stay until Close.
base::Result<std::shared_ptr<NativeAdmitter>> NewNativeAdmitter(const base::Context& ctx, NativeRuntime* runtime,
                                                                NativeAdmitterOptions options = {});

}  // namespace connector::share
