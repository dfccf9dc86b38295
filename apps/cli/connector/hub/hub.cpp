/*
 * Chooses the hub's host, port and server key and lets them through only after strict checks.
 * Bootstrap gathers three strings from the environment or from the shipped deployment, turns the
 * port into a number and passes the triple to ValidateBootstrap, which tests host, port and key in
 * that order and reports the first failure. The shipped hub is parsed once and then shared by the
 * default host, the default key and the fingerprint. DecodeServerPublicKeyB64 returns bare
 * reasons, which its callers here prefix with ErrHubConfiguration.
 */
#include "apps/cli/connector/hub/hub.h"

#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "sdk/zarn/agent/assignment.h"
#include "sdk/zarn/links/deployment.h"

namespace cli::local::hub {
namespace {

constexpr int64_t kHubPort = 443;

// The hub of the shipped deployment document: the one copy of the production trust anchor.
const std::optional<sdk::zarn::HubBootstrap>& shippedHub() {
  // Runs on the first call only; a document that fails to parse or has no hub is remembered as
  // nullopt for the life of the process.
  static const std::optional<sdk::zarn::HubBootstrap> hub = []() -> std::optional<sdk::zarn::HubBootstrap> {
    base::Result<sdk::zarn::Deployment> d =
        sdk::zarn::parseDeployment(sdk::zarn::shippedDeploymentJSON(), "(shipped)");
    if (!d || !d->Hub) return std::nullopt;
    return *d->Hub;
  }();
  return hub;
}

bool validLabel(std::string_view label) {
  // The empty test comes first because front() and back() need at least one character.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    // Upper case is refused rather than folded, so a host has one accepted spelling.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.back() == '.') return false;
  if (base::net::ParseIP(host)) return false;
  for (std::string_view rest = host;;) {
    size_t dot = rest.find('.');
    // Without a further dot, substr takes the whole remainder, so the last label is checked before
    // the loop ends. Two dots in a row give an empty label, which fails.
    if (!validLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  for (std::string_view apex : sdk::zarn::kAgentEndpointApexDomains) {
    // The dot before the apex matters. For the apex zarn.test (9 characters), hub.zarn.test has 13
    // and index 13 - 9 - 1 = 3 is a dot; in hub.otherzarn.test index 8 is an 'r', so it is
    // refused. The size test keeps the index from wrapping.
    if (host.size() > apex.size() + 1 && host.ends_with(apex) && host[host.size() - apex.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

base::Error ValidateBootstrap(std::string_view host, int64_t port, std::string_view key) {
  if (!validHost(host)) {
    return base::Errorf("%w: %s must be a canonical lowercase DNS name below a Ombrix-owned apex",
                        ErrHubConfiguration, kEnvHubHost);
  }
  if (port != kHubPort) {
    return base::Errorf("%w: %s must be the standard NHP UDP port %d", ErrHubConfiguration, kEnvHubPort, kHubPort);
  }
  // Decoded only as a check; the bytes are dropped and the hub keeps the key as text.
  base::Result<std::array<uint8_t, base::kX25519KeySize>> raw = DecodeServerPublicKeyB64(key);
  if (!raw) return base::Errorf("%w: %s %w", ErrHubConfiguration, kEnvHubServerPublicKey, raw.error());
  return {};
}

base::Result<sdk::zarn::HubBootstrap> Bootstrap(const base::env::Env& env) {
  const std::string_view names[3] = {kEnvHubHost, kEnvHubPort, kEnvHubServerPublicKey};
  std::optional<std::string> values[3];
  int set = 0;
  for (int i = 0; i < 3; i++) {
    values[i] = env.Lookup(names[i]);
    // Presence is counted, not content: a lone variable set to nothing still makes the triple
    // incomplete.
    if (values[i]) set++;
  }
  if (set != 0 && set != 3) {
    return std::unexpected(base::Errorf("%w: %s, %s, and %s must be set together", ErrHubConfiguration, names[0],
                                        names[1], names[2]));
  }
  std::string host, portText, key;
  if (set == 3) {
    for (int i = 0; i < 3; i++) {
      // The trimmed copy is only compared, never used. Emptiness is tested first, so a single
      // space is reported as empty and not as padded.
      std::string_view trimmed = base::TrimSpace(*values[i]);
      if (trimmed.empty()) {
        return std::unexpected(base::Errorf("%w: %s must be non-empty when the custom Hub triple is set",
                                            ErrHubConfiguration, names[i]));
      }
      if (trimmed.size() != values[i]->size()) {
        return std::unexpected(
            base::Errorf("%w: %s must not have surrounding whitespace", ErrHubConfiguration, names[i]));
      }
    }
    host = *values[0];
    portText = *values[1];
    key = *values[2];
  } else {
    if (shippedHub()) host = shippedHub()->Host;
    portText = std::to_string(kHubPort);
    key = defaultServerPublicKeyB64();
  }
  std::optional<int64_t> port = base::ParseInt(portText);
  if (!port) {
    return std::unexpected(base::Errorf("%w: %s must be a valid port: %w", ErrHubConfiguration, kEnvHubPort,
                                        base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", portText)));
  }
  // Printing the number again exposes other spellings: "0443" parses to 443 but does not equal
  // "443".
  if (std::to_string(*port) != portText) {
    return std::unexpected(base::Errorf("%w: %s must be a valid port in canonical decimal form; got %q",
                                        ErrHubConfiguration, kEnvHubPort, portText));
  }
  // Without a shipped hub the host is empty too. Testing the key here keeps ValidateBootstrap from
  // blaming a host variable nobody set.
  if (key.empty() && set == 0) {
    return std::unexpected(base::Errorf(
        "%w: this build has no pinned production Hub key; set the all-or-none %s/%s/%s custom deployment triple",
        ErrHubConfiguration, names[0], names[1], names[2]));
  }
  if (base::Error err = ValidateBootstrap(host, *port, key)) return std::unexpected(err);
  return sdk::zarn::HubBootstrap{host, *port, key};
}

std::string defaultServerPublicKeyB64() { return shippedHub() ? shippedHub()->ServerPublicKeyB64 : std::string(); }

base::Result<std::array<uint8_t, base::kX25519KeySize>> DecodeServerPublicKeyB64(std::string_view text) {
  base::Result<std::vector<uint8_t>> raw = base::DecodeBase64(text, base::Base64::kStd);
  // Encoding the bytes again and comparing leaves one accepted text per key, however lenient the
  // decoder is about padding or spare bits.
  if (!raw || base::EncodeBase64(*raw, base::Base64::kStd) != text) {
    return std::unexpected(base::NewError("must be canonical padded standard base64"));
  }
  if (raw->size() != base::kX25519KeySize) {
    return std::unexpected(base::Errorf("must encode a %d-byte X25519 public key", base::kX25519KeySize));
  }
  // Below 2^255 - 19, compared as a little-endian integer from the most significant byte.
  for (size_t i = base::kX25519KeySize; i-- > 0;) {
    uint8_t p = i == base::kX25519KeySize - 1 ? 0x7F : (i == 0 ? 0xED : 0xFF);
    // A smaller byte settles that the key is below the prime, and an equal one defers to the next
    // lower byte. Equality down to index 0 means the prime itself, which is refused as well.
    if ((*raw)[i] < p) break;
    if ((*raw)[i] > p || i == 0) return std::unexpected(base::NewError("must encode a canonical X25519 public key"));
  }
  const uint8_t zero[base::kX25519KeySize] = {};
  // Run only for its error. X25519 clamps scalars to multiples of eight, so a point of small order
  // yields an all-zero secret whatever the scalar.
  base::Result<std::array<uint8_t, base::kX25519KeySize>> shared = base::X25519SharedSecret(zero, *raw);
  if (!shared) return std::unexpected(base::Errorf("must encode a usable X25519 public key: %w", shared.error()));
  std::array<uint8_t, base::kX25519KeySize> out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

std::string FingerprintSHA256Hex(base::ByteSpan data) { return base::EncodeHex(base::Sha256(data)); }

base::Result<std::string> EmbeddedProductionPinFingerprint() {
  std::string key = defaultServerPublicKeyB64();
  if (key.empty()) return std::unexpected(base::Errorf("%w: this build has no pinned production Hub key", ErrHubConfiguration));
  // Relies on the empty test above: for an empty key, find_last_of and size() - 1 would both be
  // npos and match.
  if (key.find_first_of(" \t\r\n\v\f") == 0 || key.find_last_of(" \t\r\n\v\f") == key.size() - 1) {
    return std::unexpected(
        base::Errorf("%w: the embedded production Hub key has surrounding whitespace", ErrHubConfiguration));
  }
  base::Result<std::array<uint8_t, base::kX25519KeySize>> raw = DecodeServerPublicKeyB64(key);
  if (!raw) return std::unexpected(base::Errorf("%w: the embedded production Hub key %w", ErrHubConfiguration, raw.error()));
  // The digest covers the 32 decoded bytes, not the Base64 text.
  return FingerprintSHA256Hex(*raw);
}

}  // namespace cli::local::hub
