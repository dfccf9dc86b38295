// The package's replaceable operations, so that tests can stage what the cell never answers.
#pragma once

#include <functional>
#include <optional>

#include "apps/cli/connector/agent/resolve.h"

namespace cli::local::agent {

// The native Connector resource lookup. A success without a resolution stands for an answer
// that carries no resource.
using ConnectorResourceLookup =
    std::function<base::Result<std::optional<sdk::zarn::ConnectorResourceResolution>>(
        const base::Context& ctx, sdk::zarn::AgentRuntimeBinding* binding,
        const sdk::zarn::NativeConnectorResourceRequest& request, const UDPOptions& options)>;

// The lookup resolutions use now: ResolveRegisteredAgentConnectorResource unless replaced.
ConnectorResourceLookup resolveAgentConnectorResource();

// Replaces the lookup for its lifetime and puts the previous one back afterwards.
class ScopedConnectorResourceLookup {
 public:
  explicit ScopedConnectorResourceLookup(ConnectorResourceLookup lookup);
  ~ScopedConnectorResourceLookup();
  ScopedConnectorResourceLookup(const ScopedConnectorResourceLookup&) = delete;
  ScopedConnectorResourceLookup& operator=(const ScopedConnectorResourceLookup&) = delete;

 private:
  ConnectorResourceLookup previous_;
};

}  // namespace cli::local::agent
