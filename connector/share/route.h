// Local HTTP routes: one local web origin the share engine carries to the service's edge for one
// protected resource, the checks of its target and request headers, and what a tunnel session
// needs to serve it (the admitted common settings, the proxy per route, the transport
// preconditions and the server's start-error tags).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "connector/share/admission.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/config/v1/plugin.h"
#include "tunnel/config/v1/proxy.h"
#include "tunnel/util/jsonx/jsonx.h"

namespace tunnel::plugin::client {
class Plugin;
}
namespace tunnel::vnet {
class Controller;
}

namespace connector::share {

inline constexpr size_t kMaxRequestHeaders = 16;
// Names plus values of all headers of one route.
inline constexpr size_t kMaxRequestHeaderBytes = 1024;
inline constexpr size_t kMaxUnixSocketPath = 100;

inline constexpr std::string_view kUnixSocketPluginType = "unix_domain_socket";
inline constexpr std::string_view kNamedPipePluginType = "ombrix_private_named_pipe";
inline constexpr std::string_view kRouteProxyType = "http";
// Login metadata keys, and the proxy metadata key of the resource.
inline constexpr std::string_view kKnockTokenMetadata = "zarn_knock_token";
inline constexpr std::string_view kClientVersionMetadata = "client_version";
inline constexpr std::string_view kResourceIDMetadata = "resource_id";

// One local origin of a protected resource. It has exactly one kind of target: TCP (LocalIP and
// LocalPort), a Unix socket (LocalSocketPath alone) or a named pipe (LocalPipeName alone). The
// socket path, pipe name and header values are never printed or encoded.
struct LocalHTTPRoute {
  // Identity inside its group; the daemon uses the share's connector identifier.
  std::string RouteID;
  std::string LocalIP;
  int64_t LocalPort = 0;
  std::string LocalSocketPath;
  std::string LocalPipeName;
  // The protected resource's identifier.
  std::string ResourcePublicKey;
  // The identifier under which the service's edge reaches the route.
  std::string ConnectorRoutingID;
  // Set on every request forwarded to the origin.
  std::map<std::string, std::string> RequestHeaders;

  // Every field equal, the header maps entry by entry.
  bool Equal(const LocalHTTPRoute& other) const;
  std::string String() const;
  std::string GoString() const { return String(); }
  // A socket path or a pipe name is set.
  bool hasPrivateOrigin() const { return !LocalSocketPath.empty() || !LocalPipeName.empty(); }
  bool hasRequestHeaders() const { return !RequestHeaders.empty(); }
};

// The one rule for a route's request headers: at most 16 of them and 1024 bytes of names and
// values, token names that are neither reserved nor repeated in another case, values of UTF-8
// without control bytes other than tab. Errors never carry a name or value.
base::Error ValidateRequestHeaders(const std::map<std::string, std::string>& headers);

// The check of one route's identity, target and headers.
base::Error validateLocalHTTPRoute(const LocalHTTPRoute& route);

// An independent copy.
std::map<std::string, std::string> cloneRequestHeaders(
    const std::map<std::string, std::string>& headers);

struct AdmittedResourceHost {
  // A host name, an IPv4 address, or an IPv6 address in brackets.
  std::string Host;
  int Port = 0;
};
// Splits an admitted relay "host:port" (an IPv6 literal in brackets) with a port in 1..65535.
base::Result<AdmittedResourceHost> parseAdmittedResourceHost(std::string_view text);
// Whether host, without one pair of brackets, is an IP address.
bool ipLiteralHost(std::string_view host);

// An independent copy of a tunnel client's common configuration.
tunnel::config::v1::ClientCommonConfig cloneCommon(const tunnel::config::v1::ClientCommonConfig& c);

// The common configuration of a session that logs in with admission: a copy of common that dials
// the admitted relay, sends the admission's token (and clientVersion when not empty) as login
// metadata and ends at the first failed login. common itself is never changed.
base::Result<tunnel::config::v1::ClientCommonConfig> buildAdmittedCommon(
    const tunnel::config::v1::ClientCommonConfig& common, std::string_view clientVersion,
    const Admission& admission);

// The HTTP proxy that carries route under name. Every session of a group registers it under the
// same group, group key and subdomain: the route's routing identifier.
tunnel::config::v1::HTTPProxyConfig buildRouteProxy(const LocalHTTPRoute& route,
                                                    std::string_view name);

// TLS switched on, or a protocol that always encrypts ("wss", "quic").
bool encryptedTransport(const tunnel::config::v1::ClientCommonConfig& common);

// Whether common can carry a route set with request headers or private origins.
base::Error routeTransportError(const tunnel::config::v1::ClientCommonConfig& common,
                                bool hasRequestHeaders, bool hasPrivateOrigin);

// The options of the private named-pipe plugin. The pipe name is never printed or encoded.
class localPipeOptions final : public tunnel::config::v1::ClientPluginOptions {
 public:
  localPipeOptions() = default;
  explicit localPipeOptions(std::string pipeName) : PipeName(std::move(pipeName)) {}

  std::string PipeName;

  std::unique_ptr<tunnel::config::v1::ClientPluginOptions> Clone() const override;
  void Complete() override {}
  bool Equals(const tunnel::config::v1::ClientPluginOptions& other) const override;
  // An empty object.
  void WriteJSON(base::json::Writer& w) const override;
  // Reads nothing.
  base::Error ReadJSON(const base::json::Value& v, const tunnel::util::jsonx::Options& options,
                       const std::string& path) override;
  std::string String() const { return "private named-pipe options [REDACTED]"; }
  std::string GoString() const { return String(); }
};

// The creator of the private named-pipe plugin: named-pipe origins are refused on this platform,
// so it never builds one. Registered under kNamedPipePluginType with the tunnel client's plugin
// registry.
base::Result<std::shared_ptr<tunnel::plugin::client::Plugin>> newLocalPipePlugin(
    std::string_view proxyName, tunnel::vnet::Controller* controller,
    const tunnel::config::v1::ClientPluginOptions* options);

// The tag of a proxy start error "tag: detail" (lower-case letters and "_"), or empty.
std::string proxyStartErrorTag(std::string_view text);

}  // namespace connector::share
