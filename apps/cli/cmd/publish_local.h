// Publishing a local app: the share is carried from nothing to serving through the service, the
// local share registry and the share daemon, and a change this run made at the service is
// switched off again when a later step fails. The steps are declared here so that they can be
// driven one by one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/options.h"
#include "apps/cli/cmd/publish_target.h"
#include "apps/cli/cmd/rules.h"
#include "apps/cli/connector/state/local_shares.h"
#include "base/context.h"
#include "base/error.h"
#include "sdk/zarn/client/connector_resources.h"

namespace sdk::zarn {
struct AgentEnrollmentCredentialRequest;
}

namespace cli::cmd {

// The Connector identity of one local publish while the device runtime enrols: the runtime asks
// for credentials from its own tasks, so the minted ID and the current attempt are kept under mu.
struct localEnrollment {
  api::PublishOptions access;
  globalOpts* opts = nullptr;
  publishTarget target;
  std::string requestedID;  // empty when the ID is derived
  // The service's answer to the tunnel-resource publish, once made (by the publish callback,
  // on the command's task).
  std::shared_ptr<api::Published> published;

  std::mutex mu;
  std::string mintedID;
  std::string attemptAgentID;
  std::string attemptConnectorID;
  std::string attemptKey;

  base::Result<std::string> connectorID(const std::string& agentID) const;
  base::Result<std::string> enrollmentAttemptKey(std::string_view agentID, std::string_view connectorID);
  base::Result<std::string> credential(const base::Context& ctx, const sdk::zarn::AgentEnrollmentCredentialRequest& req);
  base::Result<std::string> recoveryCredential(const base::Context& ctx);
  base::Result<std::string> resolveID(const base::Context& ctx, const std::string& stateDir, const std::string& agentID);
};

// The default resolveLocalResource: opens the device runtime of the configuration's state
// directory, asks the callback which Connector ID to resolve and resolves it through the cell;
// the state directory's lock waits run on clock.
base::Result<ResolvedLocalResource> resolveLocalPublishResource(const base::Context& ctx,
                                                                const NativeRuntimeConfig& config,
                                                                localPublishCallback callback,
                                                                base::Clock& clock);

// The checks before anything is written; the Connector ID asked for (empty: derived).
base::Result<std::string> validateLocalPublishRequest(const base::Context& ctx, const globalOpts& opts,
                                                      const publishTarget& target, std::string_view requestedID);

struct localOwner {
  std::string ownerID;
  std::shared_ptr<ServiceClient> client;
};
base::Result<localOwner> localPublishOwner(const base::Context& ctx, globalOpts& opts, localShareRegistry& registry,
                                           const std::string& stateDir);

struct preparedLocalResource {
  ResolvedLocalResource resolved;
  std::string knockResourceID;
};
base::Result<preparedLocalResource> prepareLocalPublishResource(const base::Context& ctx, globalOpts& opts,
                                                                std::shared_ptr<localEnrollment> enrollment,
                                                                const std::string& stateDir);

// The share switched on at the service, whether a later failure owes the switch-off, and the
// failure of the activation itself (owed then says whether the change may have happened).
struct localActivation {
  local::state::LocalShare share;
  api::Sharing sharing;
  bool owed = false;
  base::Error err;
};
localActivation activateLocalPublish(const base::Context& ctx, api::Client& client, localShareRegistry& registry,
                                     const sdk::zarn::ConnectorResource& resource, const std::string& knockResourceID,
                                     const publishTarget& target);

// Switches sharing off under a fresh 5-second deadline that ignores the command's end, records
// the off state (a missing local share allowed), and joins every failure to cause.
base::Error compensateLocalPublish(api::Client& client, localShareRegistry& registry,
                                   const sdk::zarn::ConnectorResource& resource, const base::Error& cause);

// What the finishing steps of one local publish work on.
struct localPublishRun {
  globalOpts* opts = nullptr;
  std::shared_ptr<ServiceClient> client;
  std::shared_ptr<localShareRegistry> registry;
  ResolvedLocalResource resolved;
  local::state::LocalShare share;
  std::optional<accessrules::Definition> rule;
  api::Published record;  // the rule steps' view of the resource
  optionalLimits limits;
  std::string stateDir;
  bool owed = false;
  bool ruleLinkBegun = false;  // from here no setup-failure notice is shown

  base::Error compensate(const base::Error& cause) const;
  base::Error compensateIfOwed(const base::Error& cause) const { return owed ? compensate(cause) : cause; }
  base::Error ruleLink(const base::Context& ctx);
};

base::Error finishLocalPublish(const base::Context& ctx, localPublishRun& run, bool foreground);
// What an interrupted publish leaves until the service has the resource.
inline constexpr std::string_view kNothingPublished = "nothing was published";
// Asks the service to publish, keeping what an interrupt says true: from the request's sending on
// that the resource may exist, and once the service answered which one it is.
base::Result<api::Published> publishNoted(globalOpts& opts, const base::Context& ctx, ServiceClient& client,
                                          std::string_view target, const api::PublishOptions& options);
// Refuses, before anything is created at the service, a publish that could not hand its share to
// a daemon: in the foreground, another daemon holding the state directory (exit 7); in the
// background, a supervisor of the daemon that cannot run here (no systemd user manager, exit 3).
base::Error checkLocalPublishCanFinish(const base::Context& ctx, globalOpts& opts, const std::string& stateDir,
                                       bool foreground);
base::Error runForegroundLocalPublish(const base::Context& ctx, localPublishRun& run);
// The error of a daemon that was stopped by cancelling its context, without that cancellation.
base::Error withoutExpectedDaemonCancellation(const base::Error& err);
base::Error printLocalPublishServing(globalOpts& opts, const ResolvedLocalResource& resolved,
                                     const local::state::LocalShare& share, const api::Published& record,
                                     const api::Sharing& sharing);

}  // namespace cli::cmd
