/*
 * Checks local HTTP routes and turns them into tunnel client settings. validateLocalHTTPRoute
 * settles identity and target, then hands the headers to ValidateRequestHeaders; buildRouteProxy
 * reports no errors, so a route has to be validated before it. For the session,
 * buildAdmittedCommon copies the common settings and points the copy at the relay that
 * parseAdmittedResourceHost splits out of the admission. routeTransportError is a separate gate on
 * those settings for routes with headers or private origins. The functions share no mutable state.
 */
#include "connector/share/route.h"

#include <array>
#include <set>
#include <string_view>

#include "base/format.h"
#include "base/http/url.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace connector::share {
namespace {

// Entries must be lower case: they are compared with the lowered header name, so one with a
// capital would never match.
constexpr std::array<std::string_view, 17> kReservedRequestHeaders = {
    "host",
    "te",
    "trailer",
    "upgrade",
    "connection",
    "keep-alive",
    "content-length",
    "transfer-encoding",
    "forwarded",
    "x-real-ip",
    "x-forwarded-for",
    "x-forwarded-host",
    "x-forwarded-port",
    "x-forwarded-proto",
    "proxy-connection",
    "proxy-authenticate",
    "proxy-authorization",
};

// An RFC 9110 token character.
bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Walks the bytes as unsigned char, so those of a multi-byte UTF-8 character (0x80 and up) do not
// turn negative and fall under the 0x20 test.
bool validHeaderValue(std::string_view value) {
  if (!base::unicode::ValidString(value)) return false;
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool validSocketPath(const LocalHTTPRoute& r) {
  const std::string& p = r.LocalSocketPath;
  if (!r.LocalIP.empty() || r.LocalPort != 0) return false;
  if (p.size() > kMaxUnixSocketPath || !p.starts_with('/')) return false;
  // The length 3 is needed to keep NUL in the set; without it the literal would end at its first
  // byte and nothing would be searched for.
  if (p.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return false;
  // Only a path already in its cleaned form passes: "/tmp//app.sock" cleans to "/tmp/app.sock",
  // differs and is refused rather than rewritten.
  return base::http::CleanPath(p) == p;
}

}  // namespace

// A field added to the struct has to be added here too, or routes that differ in it would compare
// equal.
bool LocalHTTPRoute::Equal(const LocalHTTPRoute& o) const {
  return RouteID == o.RouteID && LocalIP == o.LocalIP && LocalPort == o.LocalPort &&
         LocalSocketPath == o.LocalSocketPath && LocalPipeName == o.LocalPipeName &&
         ResourcePublicKey == o.ResourcePublicKey && ConnectorRoutingID == o.ConnectorRoutingID &&
         RequestHeaders == o.RequestHeaders;
}

// A set socket path or pipe name shows up only as a marker, so the text tells the kind of target
// but not its value. The header marker is printed even when there are no headers.
std::string LocalHTTPRoute::String() const {
  std::string privateOrigin;
  if (!LocalSocketPath.empty()) privateOrigin += ", LocalSocketPath:[REDACTED]";
  if (!LocalPipeName.empty()) privateOrigin += ", LocalPipeName:[REDACTED]";
  return base::Sprintf(
      "share.LocalHTTPRoute{RouteID:%q, LocalIP:%q, LocalPort:%d, ResourcePublicKey:%q, "
      "ConnectorRoutingID:%q%s, RequestHeaders:[REDACTED]}",
      RouteID, LocalIP, LocalPort, ResourcePublicKey, ConnectorRoutingID, privateOrigin);
}

base::Error ValidateRequestHeaders(const std::map<std::string, std::string>& headers) {
  size_t bytes = 0;
  // Sizes are summed before any name is looked at, so an oversized set reports the limit whatever
  // else is wrong with it. Exactly 16 headers or 1024 bytes still pass.
  for (const auto& [name, value] : headers) bytes += name.size() + value.size();
  if (headers.size() > kMaxRequestHeaders || bytes > kMaxRequestHeaderBytes) {
    return base::NewError("request headers exceed runtime limits");
  }
  // The map holds its names in ascending byte order.
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, value] : headers) {
    if (!validHeaderName(name)) return base::NewError("request header name is invalid");
    // The map tells "X-Token" and "x-token" apart, but header names ignore case, so both the
    // reserved list and the duplicate check work on the lowered form.
    std::string lower = base::ToLowerASCII(name);
    for (std::string_view reserved : kReservedRequestHeaders) {
      if (lower == reserved) return base::NewError("request header name is reserved");
    }
    if (seen.contains(lower)) return base::NewError("request header names are duplicated");
    if (!validHeaderValue(value)) return base::NewError("request header value is invalid");
    seen.insert(std::move(lower));
  }
  return base::Error();
}

// Tests identity first, then the target, then the headers, and returns the first failure. A pipe
// name is looked at before a socket path, and a socket path before IP and port.
base::Error validateLocalHTTPRoute(const LocalHTTPRoute& r) {
  if (r.RouteID.empty() || r.ResourcePublicKey.empty() || r.ConnectorRoutingID.empty()) {
    return base::NewError("route identities are incomplete");
  }
  if (!r.LocalPipeName.empty()) {
    // Every pipe route is refused here; this test only picks the message, telling a mixed target
    // from a pipe on its own.
    if (!r.LocalIP.empty() || r.LocalPort != 0 || !r.LocalSocketPath.empty()) {
      return base::NewError("local named-pipe target is invalid");
    }
    return base::NewError("local named-pipe origins require Windows");
  }
  if (!r.LocalSocketPath.empty()) {
    if (!validSocketPath(r)) return base::NewError("local Unix socket target is invalid");
  } else if (r.LocalIP.empty() || r.LocalPort < 1 || r.LocalPort > 65535) {
    return base::NewError("local target is invalid");
  }
  return ValidateRequestHeaders(r.RequestHeaders);
}

std::map<std::string, std::string> cloneRequestHeaders(
    const std::map<std::string, std::string>& headers) {
  return headers;
}

// Gives back host and port, or an error that says which part failed. The port is read by hand so
// that signs, empty text and very long digit runs all end in the same range error.
base::Result<AdmittedResourceHost> parseAdmittedResourceHost(std::string_view text) {
  auto split = base::net::SplitHostPort(text);
  if (!split) return std::unexpected(base::Errorf("split host and port: %w", split.error()));
  auto& [host, portText] = *split;
  if (base::TrimSpace(host).empty()) return std::unexpected(base::NewError("host is empty"));
  // A decimal integer with an optional sign, as the Go parser reads it.
  std::string_view digits = portText;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // No digits at all, as in "relay:", starts at -1 and so fails the range test below.
  int64_t port = digits.empty() ? -1 : 0;
  for (char c : digits) {
    // Stopping once port is past 65535 keeps the product small: the largest value reached is 65535
    // * 10 + 9 = 655359, so no length of digits can overflow.
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  // The sign is tested on its own because it was stripped above: "-443" has port 443 here and must
  // still fail, while "+443" passes.
  if (negative || port < 1 || port > 65535) {
    return std::unexpected(base::Errorf("port %q is outside 1..65535", portText));
  }
  AdmittedResourceHost out{.Host = host, .Port = static_cast<int>(port)};
  if (auto ip = base::net::ParseIP(host); ip && !ip->Is4() && !ip->Is4In6()) {
    out.Host = "[" + host + "]";
  }
  return out;
}

namespace v1 = tunnel::config::v1;

bool encryptedTransport(const v1::ClientCommonConfig& c) {
  const std::string& p = c.Transport.Protocol;
  return c.Transport.TLS.Enable.value_or(false) || p == "wss" || p == "quic";
}

namespace {

// A trusted CA file counts as verification too, except that over "quic" it counts only with the
// TLS switch on. VerifyServerCertificate suffices for every protocol.
bool verifiedServerCertificate(const v1::ClientCommonConfig& c) {
  const v1::TLSClientConfig& tls = c.Transport.TLS;
  if (tls.VerifyServerCertificate) return true;
  return !tls.TrustedCaFile.empty() &&
         (c.Transport.Protocol != "quic" || tls.Enable.value_or(false));
}

}  // namespace

v1::ClientCommonConfig cloneCommon(const v1::ClientCommonConfig& c) {
  // The optional switches and the metadata map are values here: a copy shares nothing.
  return c;
}

base::Result<v1::ClientCommonConfig> buildAdmittedCommon(const v1::ClientCommonConfig& common,
                                                         std::string_view clientVersion,
                                                         const Admission& admission) {
  v1::ClientCommonConfig out = cloneCommon(common);
  auto relay = parseAdmittedResourceHost(admission.ResourceHost);
  if (!relay) return std::unexpected(base::Errorf("parse admitted KIV host: %w", relay.error()));
  // An IP address offers no host name for TLS to use, so an encrypted transport needs ServerName
  // set in the configuration. The test runs on out, whose transport settings are still those of
  // common.
  if (encryptedTransport(out) && out.Transport.TLS.ServerName.empty() &&
      ipLiteralHost(relay->Host)) {
    return std::unexpected(base::NewError(
        "parse admitted KIV host: IP-literal target requires an explicit TLS server name"));
  }
  // The tunnel connector brackets an address that holds a colon itself.
  std::string_view host = relay->Host;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  out.ServerAddr = std::string(host);
  out.ServerPort = relay->Port;
  // Replaces an entry of the same key copied from common, and is written even when the token is
  // empty. The version below is different: when empty, a copied entry stays as it was.
  out.Metadatas[std::string(kKnockTokenMetadata)] = std::string(admission.Token.Reveal());
  if (!clientVersion.empty()) {
    out.Metadatas[std::string(kClientVersionMetadata)] = std::string(clientVersion);
  }
  out.LoginFailExit = true;
  return out;
}

v1::HTTPProxyConfig buildRouteProxy(const LocalHTTPRoute& route, std::string_view name) {
  v1::HTTPProxyConfig p;
  p.Name = std::string(name);
  p.Type = std::string(kRouteProxyType);
  const bool socket = !route.LocalSocketPath.empty();
  const bool pipe = !route.LocalPipeName.empty();
  if (socket && pipe) {
    // Never passes the route check: no target at all.
  } else {
    // Copied for socket and pipe routes as well; a validated socket route has an empty IP and port
    // 0, and its plugin options carry the target.
    p.LocalIP = route.LocalIP;
    p.LocalPort = route.LocalPort;
    if (socket) {
      auto options = std::make_unique<v1::UnixDomainSocketPluginOptions>();
      options->Type = std::string(kUnixSocketPluginType);
      options->UnixPath = route.LocalSocketPath;
      p.Plugin =
          v1::TypedClientPluginOptions(std::string(kUnixSocketPluginType), std::move(options));
    } else if (pipe) {
      p.Plugin =
          v1::TypedClientPluginOptions(std::string(kNamedPipePluginType),
                                       std::make_unique<localPipeOptions>(route.LocalPipeName));
    }
  }
  p.LoadBalancer.Group = route.ConnectorRoutingID;
  p.LoadBalancer.GroupKey = route.ConnectorRoutingID;
  p.SubDomain = route.ConnectorRoutingID;
  p.Metadatas = {{std::string(kResourceIDMetadata), route.ResourcePublicKey}};
  p.RequestHeaders.Set = cloneRequestHeaders(route.RequestHeaders);
  return p;
}

// The web server test for private origins comes first, so a route set with both origins and
// headers gets that message. Without headers, neither encryption nor a verified certificate is
// asked for.
base::Error routeTransportError(const v1::ClientCommonConfig& c, bool hasRequestHeaders,
                                bool hasPrivateOrigin) {
  if (hasPrivateOrigin && c.WebServer.Port > 0) {
    return base::NewError("private origins require KIV web server to be disabled");
  }
  if (!hasRequestHeaders) return base::Error();
  if (!encryptedTransport(c)) {
    return base::NewError("runtime request headers require encrypted KIV transport");
  }
  if (!verifiedServerCertificate(c)) {
    return base::NewError("runtime request headers require a verified KIV server certificate");
  }
  if (c.WebServer.Port >= 1) {
    return base::NewError("runtime request headers require KIV web server to be disabled");
  }
  return base::Error();
}

std::unique_ptr<v1::ClientPluginOptions> localPipeOptions::Clone() const {
  return std::make_unique<localPipeOptions>(PipeName);
}

// The cast gives null for options of another type, which makes them unequal instead of failing.
bool localPipeOptions::Equals(const v1::ClientPluginOptions& other) const {
  const auto* o = dynamic_cast<const localPipeOptions*>(&other);
  return o != nullptr && o->PipeName == PipeName;
}

void localPipeOptions::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.EndObject();
}

base::Error localPipeOptions::ReadJSON(const base::json::Value&,
                                       const tunnel::util::jsonx::Options&, const std::string&) {
  return base::Error();
}

// Fails on both paths. A null options pointer also casts to null, so it gets the second message,
// like options of a foreign type.
base::Result<std::shared_ptr<tunnel::plugin::client::Plugin>> newLocalPipePlugin(
    std::string_view, tunnel::vnet::Controller*, const v1::ClientPluginOptions* options) {
  if (dynamic_cast<const localPipeOptions*>(options) != nullptr) {
    return std::unexpected(base::NewError("local named-pipe origins require Windows"));
  }
  return std::unexpected(base::NewError("invalid private named-pipe options"));
}

// Strips at most one bracket from each end: "[::1]" becomes "::1" and parses, while "[[::1]]"
// keeps an inner pair and does not.
bool ipLiteralHost(std::string_view host) {
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.starts_with('[')) host.remove_prefix(1);
  return base::net::ParseIP(host).has_value();
}

// Splits at the first ": " only, so "resource_not_found: x: y" gives "resource_not_found". Text
// with blanks at either end, an empty tag or any other character in the tag gives an empty result,
// which callers must read as no tag.
std::string proxyStartErrorTag(std::string_view text) {
  if (base::TrimSpace(text) != text) return "";
  size_t sep = text.find(": ");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 == text.size()) return "";
  std::string_view tag = text.substr(0, sep);
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return "";
  }
  return std::string(tag);
}

}  // namespace connector::share
