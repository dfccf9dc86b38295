/*
 * Sorts the text given as a publish target into a local app or a remote URL, and derives the
 * identifiers a local publish uses. Classification parses the text, branches on the scheme, then
 * on the host; loopback hosts go through stricter origin-only checks and come out as one canonical
 * origin, however they were spelled. That origin and the agent identity are the inputs of a
 * derived Connector ID, while an enrollment key also mixes in the attempt's entropy. Both
 * derivations share one labelled digest, so the same inputs give the same result, and no state is
 * kept between calls.
 */
#include "apps/cli/cmd/publish_target.h"

#include <array>
#include <charconv>
#include <initializer_list>

#include "apps/cli/cmd/options.h"
#include "apps/cli/connector/state/connector_resources.h"
#include "apps/cli/exitcode/exitcode.h"
#include "apps/cli/output/render_error.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

// Hashed into both Connector IDs and enrollment keys: changing it gives an unchanged agent and
// origin a different Connector ID.
constexpr std::string_view kDerivationLabel = "zarn-cli-local-publish-v1";
constexpr std::string_view kIdempotencyPrefix = "zarn-cli-local-publish-";

base::Result<publishTarget> refuse(std::string_view text) {
  return std::unexpected(invalidPublishTarget(base::NewError(std::string(text))));
}

// The label, then each part, every one after a zero byte.
std::array<uint8_t, base::kSha256Size> labelledDigest(std::initializer_list<std::span<const uint8_t>> parts) {
  base::Sha256Hasher h;
  h.Write(base::BytesOf(kDerivationLabel));
  const uint8_t zero = 0;
  for (std::span<const uint8_t> part : parts) {
    // The separator keeps part boundaries in the digest: without it, "ab" then "c" would hash the
    // same as "a" then "bc".
    h.Write(std::span<const uint8_t>(&zero, 1));
    h.Write(part);
  }
  return h.Sum();
}

// The loopback origin a target typed without its scheme stands for: a port alone
// ("8000": 127.0.0.1) or a loopback host and a port ("localhost:8000", "[::1]:8000"), the host
// as typed. Empty for anything else.
std::string typedLoopbackOrigin(std::string_view text) {
  auto portOnly = [](std::string_view port) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    return !port.empty() && port.size() <= 5 && ec == std::errc() && end == port.data() + port.size() &&
           port[0] != '0' && n <= 65535;
  };
  if (portOnly(text)) return "http://127.0.0.1:" + std::string(text);
  // The last colon is the one before the port, so "[::1]:8000" splits into "[::1]" and "8000".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || !portOnly(text.substr(colon + 1))) return "";
  std::string_view host = text.substr(0, colon);
  std::string_view bare = host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') bare = host.substr(1, host.size() - 2);
  const bool bracketed = bare.size() != host.size();
  base::Result<base::net::IP> ip = base::net::ParseIP(bare);
  const bool loopbackIP = ip && ip->Zone().empty() && ip->IsLoopback() && (bracketed == ip->Is6());
  if (!loopbackIP && !(!bracketed && base::EqualFold(host, "localhost"))) return "";
  return "http://" + std::string(text);
}

// A refusal of a target typed without its scheme, with the origin it most likely meant.
base::Error withTypedOriginHint(base::Error err, std::string_view text) {
  const std::string origin = typedLoopbackOrigin(text);
  if (origin.empty()) return err;
  return output::WithHint(err, "did you mean " + origin + "?");
}

}  // namespace

base::Error invalidPublishTarget(const base::Error& err) {
  return exitcode::UsageError(base::Errorf("invalid target URL: %w", err));
}

base::Result<publishTarget> classifyPublishTarget(std::string_view text) {
  if (base::TrimSpace(text).empty()) return refuse("target URL must not be empty");
  base::Result<base::http::URL> parsed = base::http::Parse(text);
  if (!parsed) {
    base::Error cause = parsed.error();
    // Reports the first inner error in place of the URL error around it, since the message built
    // below already says that parsing the target failed.
    if (const auto* wrapped = base::As<base::http::URLError>(cause); wrapped != nullptr) {
      std::vector<base::Error> inner = wrapped->Unwrap();
      if (!inner.empty() && inner[0]) cause = inner[0];
    }
    return std::unexpected(
        withTypedOriginHint(invalidPublishTarget(base::Errorf("parse target URL: %w", cause)), text));
  }
  const base::http::URL& u = *parsed;
  // Has to come before the http/https check, which would refuse these schemes. Socket and pipe
  // targets follow the connector state's own parsing rules and leave localIP and localPort unset.
  if (u.Scheme == "http+unix" || u.Scheme == "http+npipe") {
    base::Result<local::state::LocalTarget> priv = local::state::ParsePrivateTarget(text);
    if (!priv) return std::unexpected(invalidPublishTarget(priv.error()));
    publishTarget t;
    t.kind = publishTargetKind::kLocal;
    t.original = std::string(text);
    t.canonicalOrigin = priv->URL;
    t.localSocketPath = priv->SocketPath;
    t.localPipeName = priv->PipeName;
    return t;
  }
  // Text without a scheme can also get past the parser and be refused here, so the hint is tried
  // on this path as well as on a parse failure.
  if (u.Scheme != "http" && u.Scheme != "https") {
    return std::unexpected(withTypedOriginHint(refuse("target URL must use http or https").error(), text));
  }
  const std::string host = u.Hostname();
  if (u.Host.empty() || host.empty()) return refuse("target URL must include a host");
  if (u.User) return refuse("target URL must not include credentials");
  // Only validity matters here, so that a remote target with a bad port is refused too; the local
  // branch reads the number again.
  if (base::Result<int> port = targetPort(u); !port) return std::unexpected(invalidPublishTarget(port.error()));
  const bool isLocalhost = base::EqualFold(host, "localhost");
  base::net::IP ip;
  if (!isLocalhost) {
    // A zone makes an address look local without being one this program serves.
    if (base::Result<base::net::IP> literal = base::net::ParseIP(host); literal && literal->Zone().empty()) {
      ip = *literal;
    }
  }
  // For a host that is a name other than localhost, ip is still invalid and the test fails without
  // asking IsLoopback.
  if (isLocalhost || (ip.IsValid() && ip.IsLoopback())) {
    return classifyLocalPublishTarget(text, u, host, ip, isLocalhost);
  }
  if (localLookingHost(host)) {
    return std::unexpected(
        invalidPublishTarget(base::Errorf("target host %q is not a supported loopback address", host)));
  }
  publishTarget t;
  t.kind = publishTargetKind::kRemote;
  t.original = std::string(text);
  return t;
}

// Expects a URL whose host and credentials the caller has already checked; ip must be valid unless
// isLocalhost is set.
base::Result<publishTarget> classifyLocalPublishTarget(std::string_view text, const base::http::URL& u,
                                                       std::string_view, const base::net::IP& ip,
                                                       bool isLocalhost) {
  if (u.Scheme != "http") return refuse("a local share target must be a cleartext http origin");
  if (!u.Path.empty() && u.Path != "/") return refuse("a local share target is an origin only, without a path");
  if (!u.RawQuery.empty() || u.ForceQuery) return refuse("a local share target is an origin only, without a query");
  // A bare trailing "#" leaves both fragment fields empty, so the typed text is checked as well;
  // ForceQuery does the same job for a bare "?".
  if (!u.Fragment.empty() || !u.RawFragment.empty() || base::HasSuffix(text, "#")) {
    return refuse("a local share target is an origin only, without a fragment");
  }
  base::Result<int> port = targetPort(u);
  if (!port) return std::unexpected(invalidPublishTarget(port.error()));
  publishTarget t;
  t.kind = publishTargetKind::kLocal;
  t.original = std::string(text);
  // localhost is pinned to the IPv4 loopback, and Unmap turns an IPv4-mapped IPv6 address into its
  // IPv4 form, so these spellings share one origin.
  t.localIP = isLocalhost ? "127.0.0.1" : ip.Unmap().String();
  t.localPort = *port;
  const bool colon = t.localIP.find(':') != std::string::npos;
  t.canonicalOrigin = "http://" + (colon ? "[" + t.localIP + "]" : t.localIP) + ":" + std::to_string(t.localPort);
  return t;
}

base::Result<int> targetPort(const base::http::URL& u) {
  const std::string port = u.Port();
  if (port.empty()) {
    // Port() is empty both for "host" and for "host:"; only the first may take the scheme's
    // default.
    if (base::HasSuffix(u.Host, ":")) return std::unexpected(base::NewError("target URL port must not be empty"));
    return u.Scheme == "https" ? 443 : 80;
  }
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // The end check refuses "80a", and a number too large for int fails through ec. Leading zeros
  // are accepted: "0080" gives 80.
  if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
    return std::unexpected(base::Errorf("target URL port %q must be between 1 and 65535", port));
  }
  return n;
}

// Matches names and address forms that look local but were not accepted as loopback, such as
// "app.localhost" or "::1%lo". Matching is on text, so "127.example.com" counts too.
bool localLookingHost(std::string_view host) {
  const std::string h = base::ToLowerASCII(host);
  return h == "localhost." || base::HasSuffix(h, ".localhost") || base::HasPrefix(h, "127.") ||
         base::HasPrefix(h, "::1%") || h == "0.0.0.0" || h == "::";
}

// The first non-blank value wins: the argument, then the environment, then the profile. A blank
// value falls through instead of overriding, the result may be empty, and its form is not checked
// here.
std::string resolveLocalConnectorID(const globalOpts& opts, std::string_view id) {
  if (std::string_view flag = base::TrimSpace(id); !flag.empty()) return std::string(flag);
  if (std::optional<std::string> env = opts.env("ZARN_CONNECTOR_ID")) {
    if (std::string_view v = base::TrimSpace(*env); !v.empty()) return std::string(v);
  }
  return std::string(base::TrimSpace(opts.profileConnectorID));
}

base::Error invalidConnectorID(std::string_view id) {
  return exitcode::UsageError(base::Errorf(
      "invalid Connector ID %q: use 3-64 lowercase letters, numbers, or hyphens; start with a letter and end with a "
      "letter or number",
      id));
}

base::Error validateConnectorID(std::string_view id) {
  // The connector state's own rule for the IDs it records.
  if (local::state::validateConnectorID(id)) return invalidConnectorID(id);
  return {};
}

// The same agent and canonical origin give the same ID on each run, so another port means another
// ID.
base::Result<std::string> generatedLocalConnectorID(std::string_view agentID, std::string_view canonicalOrigin) {
  const std::string_view agent = base::TrimSpace(agentID);
  if (agent.empty() || canonicalOrigin.empty()) {
    return std::unexpected(
        base::NewError("cannot derive a local Connector ID without the native agent identity and canonical origin"));
  }
  const auto sum = labelledDigest({base::BytesOf("id"), base::BytesOf(agent), base::BytesOf(canonicalOrigin)});
  // Ten bytes are 80 bits, exactly 16 base32 characters with no padding needed; with the prefix
  // the ID has 22 characters, within the 64 allowed.
  return "local-" + base::EncodeBase32(std::span<const uint8_t>(sum.data(), 10));
}

// Repeating a request with the same entropy repeats the key, so the caller must hold the entropy
// for the whole attempt; new entropy starts a new key.
base::Result<std::string> localEnrollmentIdempotencyKey(std::string_view agentID, std::string_view connectorID,
                                                        std::span<const uint8_t> entropy) {
  const std::string_view agent = base::TrimSpace(agentID);
  const std::string_view connector = base::TrimSpace(connectorID);
  if (agent.empty() || connector.empty()) {
    return std::unexpected(
        base::NewError("cannot derive enrollment idempotency without the native agent and Connector identities"));
  }
  if (entropy.size() != 32) {
    return std::unexpected(base::NewError("Zarn Connector enrollment idempotency requires 32 bytes of attempt entropy"));
  }
  // The leading "enrollment" part keeps these digests apart from the "id" ones. Entropy comes last
  // and has a fixed length, so zero bytes inside it cannot blur the boundaries.
  const auto sum =
      labelledDigest({base::BytesOf("enrollment"), base::BytesOf(agent), base::BytesOf(connector), entropy});
  return std::string(kIdempotencyPrefix) + base::EncodeHex(sum);
}

}  // namespace cli::cmd
