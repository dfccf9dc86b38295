// The hub the device agent registers with and trusts: the production hub built into the program
// or a custom one given by an all-or-none triple of environment variables, each checked before
// anything trusts it; the pinned production key, its strict decoding and its fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/env.h"
#include "base/error.h"
#include "sdk/zarn/links/deployment.h"

namespace cli::local::hub {

// Begins every error about the hub's configuration.
inline constexpr base::Kind ErrHubConfiguration{"Zarn Connector Hub configuration"};

inline constexpr std::string_view kEnvHubHost = "ZARN_CONNECTOR_HUB_HOST";
inline constexpr std::string_view kEnvHubPort = "ZARN_CONNECTOR_HUB_PORT";
inline constexpr std::string_view kEnvHubServerPublicKey = "ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64";

// The hub to use: the custom triple when all three variables are set (even to empty values,
// which are refused), the built-in production hub when none is, and an error otherwise.
base::Result<sdk::zarn::HubBootstrap> Bootstrap(const base::env::Env& env);

// Checks a hub triple from any source: a canonical host below one of the service's apex
// domains, port 443 and a usable server key.
base::Error ValidateBootstrap(std::string_view host, int64_t port, std::string_view serverPublicKeyB64);

// A lower-case DNS name strictly below one of the service's apex domains, not an IP literal.
bool validHost(std::string_view host);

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

}  // namespace cli::local::hub
