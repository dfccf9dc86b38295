// Which service resource a Connector ID of this device stands for, asked of the device's
// assigned cell and turned into a verified, durable binding of the connector resource journal.
//
// A resolution begins a Connector resource transaction (which persists the request and its
// nonce), sends that request to the assigned cell, and commits the authenticated answer, or
// clears the request after a terminal refusal, or discards it when the answer contradicts the
// journal or the headless configuration. It holds the Store's lock shared and
// .connector_resources.lock across the exchange with the cell, and always closes its
// transaction before it returns, so a resolution repeated after any interruption sends the
// same nonce and expected CRID.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/cli/connector/state/connector_resources.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/native_connector.h"
#include "sdk/zarn/client/connector_resources.h"
#include "sdk/zarn/client/consumer_policy.h"

namespace cli::local::agent {

// The override of the knock resource the cell assigned.
inline constexpr std::string_view kKnockResourceIDEnv = "ZARN_CONNECTOR_KNOCK_RESOURCE_ID";

using UDPOptions = std::vector<sdk::zarn::AgentRuntimeUDPOptionPtr>;

// What a resolution gives. Only Resource and FoundExisting are set here; the publish flow fills
// the rest once it has applied its access settings.
struct ResolvedResource {
  std::optional<sdk::zarn::ConsumerAccessPolicy> ConsumerAccess;
  std::optional<bool> Private;
  std::optional<bool> AccessRequests;
  bool AccessRequestsTurnedOn = false;
  bool KeptPublic = false;
  sdk::zarn::ConnectorResource Resource;  // as the cell answered it
  std::optional<bool> FoundExisting;      // whether the cell found an existing resource
};

// Resolves connector_id through the assigned cell of binding and binds it in store's journal.
base::Result<ResolvedResource> ResolveResourceWithResult(
    const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding, state::Store* store,
    std::string_view connector_id, const UDPOptions& options = {},
    const base::env::Env& env = base::env::Process());

// Resolves the binding written in the headless configuration; the cell's answer must agree with
// it on every identity, the knock resource ID compared in its effective form (KnockResourceID).
base::Result<ResolvedResource> ResolveConfiguredResourceWithResult(
    const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding, state::Store* store,
    const state::ConnectorResourceBinding* configured, const UDPOptions& options = {},
    const base::env::Env& env = base::env::Process());

// The NHP knock resource to use for resource (which may be null): the trimmed override of
// ZARN_CONNECTOR_KNOCK_RESOURCE_ID when set, else the one the cell assigned.
base::Result<std::string> KnockResourceID(const sdk::zarn::ConnectorResource* resource,
                                          const base::env::Env& env = base::env::Process());

// Whether retrying a failed resolution cannot help: a terminal refusal of the cell, or an
// answer or journal state that the connector state refused.
bool IsPermanentResourceResolveError(const base::Error& err);

}  // namespace cli::local::agent
