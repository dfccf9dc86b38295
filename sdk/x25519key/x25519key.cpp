/*
 * Admits an X25519 public key only in its single accepted spelling. Text is decoded, encoded again
 * and compared, and the bytes then go through the length, range and small-order checks in that
 * order. The first failure is returned, and each later step relies on the earlier ones.
 */
#include "sdk/x25519key/x25519key.h"

#include "base/encoding.h"

namespace sdk::x25519key {

namespace {

// 2^255 - 19, little-endian.
constexpr std::array<uint8_t, kKeySize> kFieldPrime = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Any scalar does: after clamping it is a multiple of the cofactor, so the product is zero
// exactly for the points of small order.
constexpr std::array<uint8_t, kKeySize> kProbeScalar = {
    0x5a, 0x17, 0x9c, 0x03, 0xe1, 0x44, 0x7b, 0xd2, 0x28, 0x91, 0x6f, 0x3e, 0xc5, 0x0a, 0xb8, 0x62,
    0x1d, 0xf4, 0x83, 0x59, 0x26, 0xae, 0x70, 0xcb, 0x35, 0x9e, 0x41, 0xe7, 0x0c, 0x68, 0xd3, 0x4b};

}  // namespace

bool isCanonicalU(base::ByteSpan key) {
  if (key.size() != kKeySize) return false;
  // Starts at the most significant byte, index 31, and the first difference decides. A last byte
  // of 0xff exceeds 0x7f, so a set top bit is refused at once.
  for (size_t i = kKeySize; i-- > 0;) {
    if (key[i] != kFieldPrime[i]) return key[i] < kFieldPrime[i];
  }
  return false;  // equal to the prime
}

base::Error ValidatePublic(base::ByteSpan key) {
  if (key.size() != kKeySize) {
    return base::Errorf("X25519 public key must be %d bytes, got %d", kKeySize, key.size());
  }
  if (!isCanonicalU(key)) return base::NewError("X25519 public key has a non-canonical u-coordinate");
  auto shared = base::X25519SharedSecret(kProbeScalar, key);
  if (!shared) return base::Errorf("X25519 public key is low-order: %w", shared.error());
  return base::Error();
}

base::Result<std::array<uint8_t, kKeySize>> DecodeCanonicalBase64(std::string_view text) {
  auto raw = base::DecodeBase64(text, base::Base64::kStd);
  if (!raw) return std::unexpected(base::Errorf("decode padded standard base64: %w", raw.error()));
  if (base::EncodeBase64(*raw, base::Base64::kStd) != text) {
    return std::unexpected(base::NewError("public key is not canonical padded standard base64"));
  }
  if (base::Error err = ValidatePublic(*raw); err) return std::unexpected(err);
  std::array<uint8_t, kKeySize> out{};
  // ValidatePublic has already refused other lengths, so exactly 32 bytes are copied; a longer
  // input would overrun out.
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace sdk::x25519key
