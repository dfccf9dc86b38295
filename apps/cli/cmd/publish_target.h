// What publish (and restart --target) is pointed at: a remote URL, or a local origin brought into
// the one canonical form under which the same app is always the same target; and the Connector ID
// a local app is published under, given or derived from the device identity and the origin.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "apps/cli/connector/state/local_shares.h"
#include "base/error.h"
#include "base/http/url.h"
#include "base/net/addr.h"

namespace cli::cmd {

struct globalOpts;

enum class publishTargetKind : uint8_t { kRemote = 0, kLocal = 1 };

// One classified target; made only by classifyPublishTarget and never changed afterwards.
struct publishTarget {
  publishTargetKind kind = publishTargetKind::kRemote;
  std::string original;          // the argument as typed
  std::string canonicalOrigin;   // local only: http://IP:port, or the canonical private-origin URL
  std::string localIP;           // loopback TCP only, in canonical text form
  int localPort = 0;             // loopback TCP only
  std::string localSocketPath;   // http+unix only
  std::string localPipeName;     // http+npipe only

  // The connector state's target; two targets are the same when these are equal.
  local::state::LocalTarget localTarget() const {
    return {canonicalOrigin, localIP, localPort, localSocketPath, localPipeName};
  }
};

// A remote http(s) URL, or a local origin in canonical form; every refusal is the usage error
// of invalidPublishTarget.
base::Result<publishTarget> classifyPublishTarget(std::string_view text);
// The local half of classifyPublishTarget: a loopback host (isLocalhost for "localhost", else ip).
base::Result<publishTarget> classifyLocalPublishTarget(std::string_view text, const base::http::URL& u,
                                                       std::string_view host, const base::net::IP& ip,
                                                       bool isLocalhost);
// The explicit port (1-65535), else 443 for https and 80 otherwise.
base::Result<int> targetPort(const base::http::URL& u);
// Hosts that look local without being a supported loopback target.
bool localLookingHost(std::string_view host);
// The usage error "invalid target URL: %w".
base::Error invalidPublishTarget(const base::Error& err);

// The Connector ID asked for: --id, else ZARN_CONNECTOR_ID, else the profile's connector_id (each
// trimmed); empty when it is to be derived.
std::string resolveLocalConnectorID(const globalOpts& opts, std::string_view id);
// 3-64 characters: a lower-case letter, then lower-case letters, digits or hyphens, ending in a
// letter or digit.
base::Error validateConnectorID(std::string_view id);
base::Error invalidConnectorID(std::string_view id);
// "local-" and 16 base32 characters, stable for one agent and one canonical origin.
base::Result<std::string> generatedLocalConnectorID(std::string_view agentID, std::string_view canonicalOrigin);
// The idempotency key of one enrolment attempt (32 bytes of entropy).
base::Result<std::string> localEnrollmentIdempotencyKey(std::string_view agentID, std::string_view connectorID,
                                                        std::span<const uint8_t> entropy);

}  // namespace cli::cmd
