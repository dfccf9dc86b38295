// Checks of X25519 public keys that come from outside (server keys, cell and hub keys).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace sdk::x25519key {

inline constexpr size_t kKeySize = 32;

// Accepts a 32-byte key whose little-endian u-coordinate is below 2^255 - 19 and that is not a
// low-order point of the curve or its twist.
base::Error ValidatePublic(base::ByteSpan key);

// Whether the key, read as a little-endian number, is below 2^255 - 19 (32 bytes assumed).
bool isCanonicalU(base::ByteSpan key);

// Decodes padded standard Base64 (strictly, and only in its canonical form), then
// ValidatePublic.
base::Result<std::array<uint8_t, kKeySize>> DecodeCanonicalBase64(std::string_view text);

}  // namespace sdk::x25519key
