// What the daemon runs its shares on: the group factories that build one session-group runner
// per group of routes, the tunnel-client common settings of every session, and the failure
// categories and codes the status document reports.
//
//   auto common = ConfiguredKIVCommon(10, 60, caFile, serverName);
//   auto native = NewNativeGroupFactory(NewResourceAdmitter(admitter), *common, version);
//   auto factory = NewDeferredGroupFactory([=](base::Context ctx) -> ... { return native; });
//   auto runner = co_await (*factory)->NewGroupRunner(ctx, cfg);
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "apps/cli/connector/daemon/interfaces.h"
#include "apps/cli/connector/sessionconfig/sessionconfig.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/task.h"
#include "connector/share/admitter.h"
#include "connector/share/factory.h"
#include "connector/share/runner.h"
#include "tunnel/config/v1/common.h"

namespace cli::local::daemon {

inline constexpr base::Kind ErrDeferredFactoryClosed{"deferred share group factory is closed"};
// A share the platform refuses for good (the share manager's refusal).
inline constexpr base::Kind ErrLocalShareResourceUnavailable{"local share resource is permanently unavailable"};
inline constexpr base::Kind ErrDirectEgressRequired{"Zarn local sharing requires direct egress"};
// Declared with the owner resolution (sessionconfig::Resolve), which gives it.
inline constexpr const base::Kind& ErrNativeSessionConfiguration = sessionconfig::ErrNativeSessionConfiguration;

// The failure categories classifyShareFailure answers.
inline constexpr std::string_view kFailureNetwork = "network";
inline constexpr std::string_view kFailureUnknown = "unknown";
inline constexpr std::string_view kFailureIdentity = "identity";
inline constexpr std::string_view kFailureAssignment = "assignment";
inline constexpr std::string_view kFailureEnrollment = "enrollment";
inline constexpr std::string_view kFailureLocalState = "local_state";
inline constexpr std::string_view kFailurePeerTimeout = "peer_timeout";
inline constexpr std::string_view kFailureVerification = "verification";
inline constexpr std::string_view kFailurePlatformDenied = "platform_denied";
inline constexpr std::string_view kFailureResourceUnavailable = "resource_unavailable";

// A factory the daemon can close; both factories below are. Close blocks: call it from
// blocking code (or through base::Blocking), never on a task's thread.
class ClosableGroupFactory : public GroupFactory {
 public:
  virtual base::Error Close() = 0;
};

// The daemon's tunnel-client common settings: login failures end a session's run, TLS on with
// the server certificate verified against caFile (when given) under serverName (when given),
// completed with the defaults. A lower-case http_proxy in env is refused: the daemon's tunnel
// connections never go through a proxy.
base::Result<tunnel::config::v1::ClientCommonConfig> ConfiguredKIVCommon(
    int64_t dialTimeoutSeconds, int64_t keepAliveSeconds, const std::string& trustedCAFile,
    const std::string& serverName, const base::env::Env& env = base::env::Process());

// The native admitter as a daemon ResourceAdmitter: its blocking calls run on the blocking pool.
std::shared_ptr<ResourceAdmitter> NewResourceAdmitter(std::shared_ptr<connector::share::NativeAdmitter> admitter);

// Builds runners over one admitter and one tunnel session factory.
class NativeGroupFactory final : public ClosableGroupFactory {
 public:
  base::Task<base::Result<std::shared_ptr<GroupRunner>>> NewGroupRunner(base::Context ctx,
                                                                        GroupConfig cfg) override;
  // Closes the admitter, which retires its live admissions.
  base::Error Close() override;

 private:
  friend base::Result<std::shared_ptr<NativeGroupFactory>> NewNativeGroupFactory(
      std::shared_ptr<ResourceAdmitter>, const tunnel::config::v1::ClientCommonConfig*, std::string,
      connector::share::kivFactoryRuntime);
  NativeGroupFactory(std::shared_ptr<ResourceAdmitter> admitter,
                     std::shared_ptr<connector::share::SessionGroupFactory> sessions,
                     connector::share::kivFactoryRuntime runtime)
      : admitter(std::move(admitter)), sessions(std::move(sessions)), runtime_(std::move(runtime)) {}

  std::shared_ptr<ResourceAdmitter> admitter;
  std::shared_ptr<connector::share::SessionGroupFactory> sessions;
  connector::share::kivFactoryRuntime runtime_;
};

// common may be null (refused). runtime: what the sessions and runners run on (defaults when
// empty).
base::Result<std::shared_ptr<NativeGroupFactory>> NewNativeGroupFactory(
    std::shared_ptr<ResourceAdmitter> admitter, const tunnel::config::v1::ClientCommonConfig* common,
    std::string clientVersion, connector::share::kivFactoryRuntime runtime = {});

// Builds the real factory on first use, once, under a context that outlives the caller that
// caused it and ends when the factory is closed.
using GroupFactoryInitializer =
    std::function<base::Result<std::shared_ptr<GroupFactory>>(const base::Context& ctx)>;

class DeferredGroupFactory final : public ClosableGroupFactory,
                                   public std::enable_shared_from_this<DeferredGroupFactory> {
 public:
  // The initialiser runs on the blocking pool; concurrent first callers wait for it.
  base::Task<base::Result<std::shared_ptr<GroupRunner>>> NewGroupRunner(base::Context ctx,
                                                                        GroupConfig cfg) override;
  // Cancels a running initialisation, waits for it and for runner constructions in progress,
  // then closes the delegate. Later calls return the first call's result.
  base::Error Close() override;

 private:
  friend base::Result<std::shared_ptr<DeferredGroupFactory>> NewDeferredGroupFactory(GroupFactoryInitializer);
  explicit DeferredGroupFactory(GroupFactoryInitializer init) : initialize(std::move(init)) {}

  GroupFactoryInitializer initialize;
  std::mutex mu;
  std::shared_ptr<GroupFactory> delegate;
  base::CancelFunc delegateCancel;
  bool initializing = false;
  base::Broadcast ready;
  base::CancelFunc initCancel;
  bool closed = false;
  bool closing = false;
  bool closeDone = false;
  base::Error closeErr;
  int activeStarts = 0;
  std::condition_variable cond;
};

base::Result<std::shared_ptr<DeferredGroupFactory>> NewDeferredGroupFactory(GroupFactoryInitializer initializer);

// The category and the five-digit code (or empty) of a share failure.
std::pair<std::string, std::string> classifyShareFailure(const base::Error& err);
// The failure's text with credentials masked; empty for no error.
std::string redactShareError(const base::Error& err);

}  // namespace cli::local::daemon
