#include "apps/cli/connector/hub/hub.h"

#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "sdk/zarn/links/deployment.h"

namespace cli::connector::hub {

std::string defaultServerPublicKeyB64() {
  // One copy of the trust anchor: the shipped deployment's hub.
  static const std::string key = [] {
    base::Result<sdk::zarn::Deployment> d =
        sdk::zarn::parseDeployment(sdk::zarn::shippedDeploymentJSON(), "(shipped)");
    if (!d || !d->Hub) return std::string();
    return d->Hub->ServerPublicKeyB64;
  }();
  return key;
}

base::Result<std::array<uint8_t, base::kX25519KeySize>> DecodeServerPublicKeyB64(std::string_view text) {
  base::Result<std::vector<uint8_t>> raw = base::DecodeBase64(text, base::Base64::kStd);
  if (!raw || base::EncodeBase64(*raw, base::Base64::kStd) != text) {
    return std::unexpected(base::NewError("must be canonical padded standard base64"));
  }
  if (raw->size() != base::kX25519KeySize) {
    return std::unexpected(base::Errorf("must encode a %d-byte X25519 public key", base::kX25519KeySize));
  }
  // Below 2^255 - 19, compared as a little-endian integer from the most significant byte.
  for (size_t i = base::kX25519KeySize; i-- > 0;) {
    uint8_t p = i == base::kX25519KeySize - 1 ? 0x7F : (i == 0 ? 0xED : 0xFF);
    if ((*raw)[i] < p) break;
    if ((*raw)[i] > p || i == 0) return std::unexpected(base::NewError("must encode a canonical X25519 public key"));
  }
  const uint8_t zero[base::kX25519KeySize] = {};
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
  if (key.find_first_of(" \t\r\n\v\f") == 0 || key.find_last_of(" \t\r\n\v\f") == key.size() - 1) {
    return std::unexpected(
        base::Errorf("%w: the embedded production Hub key has surrounding whitespace", ErrHubConfiguration));
  }
  base::Result<std::array<uint8_t, base::kX25519KeySize>> raw = DecodeServerPublicKeyB64(key);
  if (!raw) return std::unexpected(base::Errorf("%w: the embedded production Hub key %w", ErrHubConfiguration, raw.error()));
  return FingerprintSHA256Hex(*raw);
}

}  // namespace cli::connector::hub
