// Text encodings of bytes: Base64 (RFC 4648 sections 4 and 5), lower-case base32, hex and
// base36. Every decoder is strict: it accepts exactly the texts its encoder writes (no white
// space, no line breaks, no non-zero spare bits, padding exactly where the variant has it), so
// decoding and re-encoding always gives back the same text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The four Base64 variants of Go's encoding/base64.
enum class Base64 {
  kStd,     // "+/" with "=" padding (StdEncoding)
  kRawStd,  // "+/" without padding (RawStdEncoding)
  kURL,     // "-_" with "=" padding (URLEncoding)
  kRawURL,  // "-_" without padding (RawURLEncoding)
};

std::string EncodeBase64(std::span<const uint8_t> data, Base64 variant = Base64::kStd);
std::string EncodeBase64(std::string_view data, Base64 variant = Base64::kStd);
// Fails with "illegal base64 data at input byte N" (N counted from 0).
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64 variant = Base64::kStd);
Result<std::string> DecodeBase64String(std::string_view text, Base64 variant = Base64::kStd);
// As DecodeBase64, but the spare low bits of the last character are not checked (Go's default
// decoders), so that more than one text decodes to the same bytes. For formats that say so.
Result<std::vector<uint8_t>> DecodeBase64Lenient(std::string_view text, Base64 variant = Base64::kStd);

// Unpadded base32 with the RFC 4648 alphabet in lower case ("abcdefghijklmnopqrstuvwxyz234567").
std::string EncodeBase32(std::span<const uint8_t> data);
std::string EncodeBase32(std::string_view data);
enum class Base32Case {
  kLower,  // only the lower-case alphabet, as EncodeBase32 writes it
  kAny,    // upper-case letters accepted as well
};
// Fails with "illegal base32 data at input byte N" for a byte outside the alphabet, "=", a
// length that no byte count encodes to, or non-zero spare bits in the last character.
Result<std::vector<uint8_t>> DecodeBase32(std::string_view text,
                                          Base32Case accept = Base32Case::kLower);

// Lower-case hex.
std::string EncodeHex(std::span<const uint8_t> data);
std::string EncodeHex(std::string_view data);
inline constexpr Kind ErrHexLength{"encoding/hex: odd length hex string"};
// Accepts both cases. Fails with "encoding/hex: invalid byte: U+0067 'g'" or ErrHexLength.
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

// Base 36 with lower-case digits "0-9a-z" (Go's strconv.FormatUint(v, 36)).
std::string EncodeBase36(uint64_t value);
// The bytes read as one big-endian unsigned number, in base 36 without leading zeros ("0"
// for no bytes or only zero bytes).
std::string EncodeBase36(std::span<const uint8_t> data);

}  // namespace base
