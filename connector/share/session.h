// Tunnel group sessions: one admission of a session group served by one tunnel-client service
// that carries one HTTP proxy per route.
//
// A session registers its routes with the tunnel in a bounded window (16 fresh registrations,
// plus up to 16 recently failing ones, in flight at once), watches the tunnel's proxy status
// every period and turns it into route phases, pushes a changed proxy set with back-off, takes
// new route sets, and drains or stops. The tunnel server's refusals that concern the admission
// end the session; one that says the resource does not exist fails that route alone.
//
//   auto s = newKIVGroupSession(svc, status, common, sessionID, poll, routes, clock);
//   s->start(executor);                       // the run and observation tasks
//   co_await s->Ready().Wait();                // every live route serves
//   co_await s->Drain(ctx);                    // or Stop
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "base/time.h"
#include "connector/share/admission.h"
#include "connector/share/drain.h"
#include "connector/share/route.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/config/v1/visitor.h"

namespace tunnel::client {
class StatusExporter;
}  // namespace tunnel::client
namespace tunnel::client::proxy {
struct ProxyPhaseReading;
}

namespace connector::share {

// The session has stopped or lost all its routes at the tunnel; also the error of routes that
// were serving when it ended.
inline constexpr base::Kind ErrKIVSessionGroupEnded{"KIV session group has ended"};
// The tunnel server refused a proxy because of the admission.
inline constexpr base::Kind ErrAdmissionUnusable{"Zarn share admission is no longer usable"};
// The tunnel server reports that the route's resource does not exist.
inline constexpr base::Kind ErrResourceUnavailable{
    "Zarn share resource is permanently unavailable"};

// The most routes one admission carries.
inline constexpr size_t kMaxGroupRoutes = 2000;
// Released routes pending without error before no other is released; twice as many when those
// whose error began less than kRouteErrorWindowAge ago count too.
inline constexpr size_t kRouteReleaseWindow = 16;
inline constexpr base::Duration kRouteErrorWindowAge = base::kSecond * 60;
// A route found once and missing this long ends the session when no route is found at all.
inline constexpr base::Duration kRouteAbsenceLimit = base::kSecond * 25;
inline constexpr base::Duration kMaxPushBackoff = base::kSecond * 5;

// A route of a group and its restart generation: a new generation registers the route again
// under a new proxy name.
struct GroupRoute : LocalHTTPRoute {
  uint64_t Generation = 0;

  bool Equal(const GroupRoute& other) const {
    return Generation == other.Generation && LocalHTTPRoute::Equal(other);
  }
  std::string String() const;
  std::string GoString() const { return String(); }
};

enum class RoutePhase {
  // Not yet serving.
  kPending,
  // The tunnel reports the proxy running.
  kServing,
  // The route's resource no longer exists; the route is withdrawn.
  kFailed,
};
// "pending", "serving", "failed".
std::string_view RoutePhaseText(RoutePhase phase);

// What a session reports for one route. Route has its own copy of the headers.
struct RouteState {
  GroupRoute Route;
  std::string ProxyName;
  RoutePhase Phase = RoutePhase::kPending;
  base::Error Err;
};

// A running session of a group.
class GroupServingSession : public ServingSession {
 public:
  // Raised (one slot) when a route's phase or error changed, the route set changed, a push
  // failed or succeeded again after a failure, or the session ended.
  virtual base::Signal Changes() = 0;
  // Every route of the session, by route identifier.
  virtual std::map<std::string, RouteState> RouteStates() = 0;
  // Replaces the route set; an empty set withdraws every route.
  virtual base::Task<base::Error> Update(base::Context ctx, std::vector<GroupRoute> routes) = 0;
};

// Lists the routes a session serves now.
class servingRouteLister {
 public:
  virtual ~servingRouteLister() = default;
  virtual std::set<std::string> ServingRouteIDs() = 0;
};

// Starts the session of one admission cycle.
class SessionGroupFactory {
 public:
  virtual ~SessionGroupFactory() = default;
  virtual base::Task<base::Result<std::shared_ptr<GroupServingSession>>> Start(
      base::Context ctx, Admission admission, std::vector<GroupRoute> routes) = 0;
};

// A factory's check of every desired route set.
class routeValidator {
 public:
  virtual ~routeValidator() = default;
  virtual base::Error ValidateRoutes(const std::vector<LocalHTTPRoute>& routes) const = 0;
};

using ProxyList = std::vector<std::shared_ptr<tunnel::config::v1::ProxyConfigurer>>;
using VisitorList = std::vector<std::shared_ptr<tunnel::config::v1::VisitorConfigurer>>;

// The tunnel service as a session uses it. Every call may block.
class kivGroupService {
 public:
  virtual ~kivGroupService() = default;
  virtual void CloseProxyConnections(const std::string& name) = 0;
  virtual base::Error Drain(const base::Context& ctx) = 0;
  virtual void GracefulClose(base::Duration grace) = 0;
  virtual void PrepareDrain() = 0;
  // Starts the service: blocks while the first login runs at most; ended gets the service's
  // result, once, when it has stopped (the tunnel service's Start).
  virtual void Start(const base::Context& ctx, std::function<void(base::Error)> ended) = 0;
  virtual base::Error UpdateAllConfigurer(ProxyList proxies, VisitorList visitors) = 0;
};

// Checks a route set given by count and accessor: 1 to 2000 valid routes, no route identifier,
// resource identifier or routing identifier twice.
base::Error validateGroupRouteIdentities(size_t count,
                                         const std::function<const LocalHTTPRoute&(size_t)>& at);
base::Error validateGroupRouteIdentities(const std::vector<GroupRoute>& routes);

// The route's proxy name in the session: the route identifier, "-" and a suffix made of the
// session identifier and the generation. A route has a new name in every session and after
// every restart.
std::string groupProxyName(const GroupRoute& route, uint64_t sessionID);

struct RenderedProxies {
  ProxyList Proxies;
  std::vector<std::string> Names;
};
// One proxy per route, in order; two routes with one name are refused.
base::Result<RenderedProxies> renderGroupProxies(const std::vector<GroupRoute>& routes,
                                                 uint64_t sessionID);
// Refuses proxies the common configuration's filters would drop, then completes and validates
// each as the tunnel client will.
base::Result<ProxyList> completeGroupProxies(const tunnel::config::v1::ClientCommonConfig& common,
                                             ProxyList proxies);

// The session's state of one route.
struct groupRouteEntry {
  GroupRoute route;
  std::string name;
  RoutePhase phase = RoutePhase::kPending;
  base::Error err;
  // Admitted to the tunnel configuration; never cleared.
  bool released = false;
  // Steady readings: when the current error run began, when last found in the tunnel's status;
  // zero when none.
  base::Duration erroredAt{};
  base::Duration lastObserved{};
  // Replaces a released entry of the same route identifier (a new generation).
  bool replaces = false;
};

// One status reading, taken outside the lock.
struct routeObservation {
  bool missing = false;
  std::string routeID;
  std::string name;
  RoutePhase phase = RoutePhase::kPending;
  base::Error err;
  // The entry read, valid while the entry map has not been replaced since.
  groupRouteEntry* entry = nullptr;
};

// What a proxy's status means for its route and for the session.
struct routeStatusClass {
  RoutePhase phase = RoutePhase::kPending;
  base::Error routeErr;
  base::Error sessionErr;
};
// Classifies one tunnel phase reading (none: the proxy has no status).
routeStatusClass inspectRouteStatus(const tunnel::client::proxy::ProxyPhaseReading* status);

class kivGroupSession final : public GroupServingSession,
                              public drainPreparer,
                              public drainingSession,
                              public drainedRouteRetainer,
                              public servingRouteLister,
                              public std::enable_shared_from_this<kivGroupSession> {
 public:
  kivGroupSession(std::shared_ptr<kivGroupService> svc,
                  std::shared_ptr<tunnel::client::StatusExporter> status,
                  tunnel::config::v1::ClientCommonConfig common, uint64_t sessionID,
                  base::Duration poll, base::Clock& clock);

  // Set before start.
  void setService(std::shared_ptr<kivGroupService> svc,
                  std::shared_ptr<tunnel::client::StatusExporter> status);
  // Starts the run task (which starts the observation task) on executor.
  void start(base::Executor& executor);
  // The session's own context, ended by fail, Stop and the end of the run.
  const base::Context& context() const { return ctx_; }

  base::Signal Changes() override { return changes_; }
  base::Broadcast Ready() override { return ready_; }
  base::Broadcast Done() override { return done_; }
  base::Error Err() override;
  std::map<std::string, RouteState> RouteStates() override;
  std::set<std::string> ServingRouteIDs() override;
  base::Task<base::Error> Update(base::Context ctx, std::vector<GroupRoute> routes) override;
  base::Task<base::Error> Drain(base::Context ctx) override;
  base::Task<base::Error> Stop(base::Context ctx) override;
  // Stops updates and pushes and tells the service to start no new login. Repeating it changes
  // nothing.
  void prepareDrain() override;
  base::Task<void> retainDrainedRoutes(std::vector<LocalHTTPRoute> routes) override;

  // The parts of the two tasks, each a blocking call.
  // One status reading of every live route; an error ends the session.
  base::Error observe();
  bool pushDue();
  base::Error push();
  // Released, not failed routes by route identifier.
  std::vector<GroupRoute> liveRoutes();
  base::Result<ProxyList> renderLiveProxies(const std::vector<GroupRoute>& live) const;
  // Keeps err as the terminal error (unless one is kept) and ends the session's context.
  void fail(base::Error err);
  // The next background push's earliest steady time; zero when not delayed.
  base::Duration nextPushAt();

  // Fills the entries from routes and runs one release step; for the constructor's caller.
  void initRoutes(const std::vector<GroupRoute>& routes);

 private:
  static base::Task<void> run(std::shared_ptr<kivGroupSession> self);
  static base::Task<void> watch(std::shared_ptr<kivGroupSession> self);

  // Releases waiting routes, lowest identifiers first (replacements before them), while the
  // window is open; whether any was released.
  bool releaseWindowLocked();
  struct windowLoad {
    size_t fresh = 0;
    size_t recent = 0;
  };
  // Counts a pending entry: released ones load the window, the others wait for it.
  void countEntryLocked(groupRouteEntry& e, base::Duration now, windowLoad& load,
                        std::vector<groupRouteEntry*>& waiting) const;
  bool releaseLocked(windowLoad load, std::vector<groupRouteEntry*> waiting);
  std::vector<GroupRoute> liveRoutesLocked() const;
  base::Error pushUnderUpdateMu();
  base::Error recordPushFailure(base::Error err);
  void prepareDrainUnderUpdateMu();
  void shutdown();

  std::shared_ptr<kivGroupService> svc_;
  std::shared_ptr<tunnel::client::StatusExporter> status_;
  const tunnel::config::v1::ClientCommonConfig common_;
  const uint64_t sessionID_;
  const base::Duration poll_;
  base::Clock& clock_;
  base::Broadcast ready_;
  base::Broadcast done_;
  // Closed when the watch task ends; the run task closes done_ only after it.
  base::Broadcast watchDone_;
  base::Signal changes_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // updateMu_ before mu_; neither is held while the service or the status reader is called,
  // except updateMu_ across UpdateAllConfigurer and PrepareDrain.
  std::mutex updateMu_;
  std::mutex mu_;
  std::unordered_map<std::string, groupRouteEntry> routes_;
  // Raised whenever routes_ is replaced: entry pointers taken before then are stale.
  uint64_t routesEpoch_ = 0;
  uint64_t version_ = 0;
  uint64_t pushed_ = 0;
  base::Error pushErr_;
  int pushFailures_ = 0;
  base::Duration nextPushAt_{};
  base::Error err_;
  bool stopped_ = false;
  std::once_flag stopOnce_;
};

// A session over svc and status (both may be set later with setService) with one entry per
// route and the first window released.
std::shared_ptr<kivGroupSession> newKIVGroupSession(
    std::shared_ptr<kivGroupService> svc, std::shared_ptr<tunnel::client::StatusExporter> status,
    const tunnel::config::v1::ClientCommonConfig& common, uint64_t sessionID, base::Duration poll,
    const std::vector<GroupRoute>& routes, base::Clock& clock);

}  // namespace connector::share
