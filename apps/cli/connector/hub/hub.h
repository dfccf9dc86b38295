// The hub the device agent registers with, as far as the program's own release check needs
// it: the pinned production key, its strict decoding and its fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace cli::connector::hub {

// Begins every error about the hub's configuration.
inline constexpr base::Kind ErrHubConfiguration{"Zarn Connector Hub configuration"};

// The production hub's X25519 public key as canonical padded standard Base64: the "hub" key of
// the deployment shipped with the program, or "" when that has none.
std::string defaultServerPublicKeyB64();

// Decodes a hub server key strictly: canonical padded standard Base64 of 32 bytes that form a
// canonical X25519 point of large order.
base::Result<std::array<uint8_t, base::kX25519KeySize>> DecodeServerPublicKeyB64(std::string_view text);

// The SHA-256 digest of data as 64 lower-case hexadecimal characters.
std::string FingerprintSHA256Hex(base::ByteSpan data);

// The fingerprint of the pinned production hub key.
base::Result<std::string> EmbeddedProductionPinFingerprint();

}  // namespace cli::connector::hub
