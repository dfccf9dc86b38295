// The share daemon's parts meet here: the control server runs a ShareManager, a manager asks a
// GroupFactory for GroupRunners and reads its Registry, and a factory holds the
// ResourceAdmitter. Operations that may wait return tasks; the others are plain calls, safe
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/cli/connector/daemon/daemon.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "base/time.h"
#include "connector/share/admission.h"
#include "connector/share/route.h"
#include "connector/share/session.h"

namespace cli::local::daemon {

// What the daemon records of one resource it tracks, for the control interface's status.
struct ResourceDiagnostic {
  // "starting", "serving", "retrying" or "failed"; a status may also say "stopped".
  std::string State;
  // In UTC.
  base::Time LastTransition;
  // Omitted when empty.
  std::string FailureCategory;
  // Empty or five decimal digits; omitted when empty.
  std::string FailureCode;
  int64_t RetryAttempt = 0;
  // Omitted when absent.
  std::optional<base::Time> NextRetryAt;

  bool operator==(const ResourceDiagnostic&) const = default;
};

// The object {"state", "last_transition", ["failure_category"], ["failure_code"],
// "retry_attempt", ["next_retry_at"]}; times in UTC with "Z".
void WriteResourceDiagnostic(base::json::Writer& w, const ResourceDiagnostic& d);
// Reads that object strictly: no unknown or repeated member, state, last_transition and
// retry_attempt present, times with the "Z" suffix.
base::Result<ResourceDiagnostic> ReadResourceDiagnostic(const base::json::Value& v,
                                                        std::string path = "");

// Connector ID -> header name -> value: request headers a supervising application adds at run
// time to the routes of the shares with that connector ID.
using Overlay = std::map<std::string, std::map<std::string, std::string>>;

// Callbacks a runner reports through; each may be absent.
struct GroupEvents {
  std::function<void(const std::string& routeID)> OnRouteServing;
  std::function<void(const std::string& routeID, const base::Error&)> OnRouteFailed;
  std::function<void(const base::Error&, base::Duration delay)> OnRetry;
  std::function<void(int routes, base::Duration needed, base::Duration granted)>
      OnRotationLeadCapped;
};

// What a manager asks a factory to run.
struct GroupConfig {
  std::string KnockResourceID;
  // The protected resource the group's admission is for.
  std::string ResourceID;
  std::vector<connector::share::LocalHTTPRoute> Routes;
  GroupEvents Events;
};

// The status document's members "running" (resource ID -> CRID) and "resources" (resource ID ->
// diagnostic object), each in key order.
void WriteStatusMembers(base::json::Writer& w, const std::map<std::string, std::string>& running,
                        const std::map<std::string, ResourceDiagnostic>& resources);

// The "resources" member alone, for a writer that lays out "running" from state of its own.
void WriteResourcesMember(base::json::Writer& w, const std::map<std::string, ResourceDiagnostic>& resources);

class ShareManager {
 public:
  virtual ~ShareManager() = default;
  virtual std::map<std::string, ResourceDiagnostic> Diagnostics() = 0;
  virtual base::Task<base::Error> Run(base::Context ctx) = 0;
  // Resource ID -> CRID of the resources running.
  virtual std::map<std::string, std::string> Running() = 0;
  virtual void SetOverlay(Overlay overlay) = 0;
  virtual void Trigger() = 0;
  // Running and Diagnostics as the status document's members, from one reading. This default
  // copies both first; a manager holding them in maps may write from those under its lock.
  virtual void WriteStatusMembers(base::json::Writer& w);
};

class GroupRunner {
 public:
  virtual ~GroupRunner() = default;
  virtual base::Task<base::Error> RestartRoute(base::Context ctx, std::string routeID) = 0;
  virtual std::map<std::string, connector::share::RouteState> RouteStates() = 0;
  virtual base::Task<base::Error> Run(base::Context ctx) = 0;
  virtual base::Task<base::Error> SetRoutes(
      base::Context ctx, std::vector<connector::share::LocalHTTPRoute> routes) = 0;
};

class GroupFactory {
 public:
  virtual ~GroupFactory() = default;
  virtual base::Task<base::Result<std::shared_ptr<GroupRunner>>> NewGroupRunner(
      base::Context ctx, GroupConfig cfg) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The share as written, or none when nothing was changed.
  virtual base::Result<std::optional<state::LocalShare>> DisableAtCurrentEpoch(
      const base::Context& ctx, std::string_view resourceID, uint64_t servingEpoch) = 0;
  virtual base::Result<std::vector<state::LocalShare>> List(const base::Context& ctx) = 0;
};

class ResourceAdmitter {
 public:
  virtual ~ResourceAdmitter() = default;
  virtual base::Task<base::Result<connector::share::Admission>> Admit(
      base::Context ctx, std::string knockResourceID, std::string resourceID) = 0;
  virtual base::Error Close() = 0;
  virtual base::Error MarkServingHealthy() = 0;
  virtual base::Task<base::Error> Retire(base::Context ctx,
                                         connector::share::Admission admission) = 0;
};

// The local share registry as a daemon's Registry.
class localShareRegistry final : public Registry {
 public:
  explicit localShareRegistry(state::LocalShareRegistry registry)
      : registry_(std::move(registry)) {}
  base::Result<std::optional<state::LocalShare>> DisableAtCurrentEpoch(
      const base::Context& ctx, std::string_view resourceID, uint64_t servingEpoch) override;
  base::Result<std::vector<state::LocalShare>> List(const base::Context& ctx) override;

 private:
  state::LocalShareRegistry registry_;
};

}  // namespace cli::local::daemon
