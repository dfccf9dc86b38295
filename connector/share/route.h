// Local HTTP routes: one local web origin the share engine carries to the service's edge for one
// protected resource, the checks of its target and request headers, and what a tunnel session
// needs to serve it (the admitted common settings, the proxy per route, the transport
// preconditions and the server's start-error tags).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace connector::share {

inline constexpr size_t kMaxRequestHeaders = 16;
// Names plus values of all headers of one route.
inline constexpr size_t kMaxRequestHeaderBytes = 1024;
inline constexpr size_t kMaxUnixSocketPath = 100;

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

// The tag of a proxy start error "tag: detail" (lower-case letters and "_"), or empty.
std::string proxyStartErrorTag(std::string_view text);

}  // namespace connector::share
