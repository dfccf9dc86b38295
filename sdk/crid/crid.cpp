/*
 * Parses and checks lower-case base32 identifiers that bind a versioned digest to a key. The
 * decoded bytes are a version, the digest and a big-endian CRC-32C over both. Validate and
 * KeyMatches go through Parse, so each reports the same errors for bad text, and KeyMatches then
 * compares the stored digest with that of the key.
 */
#include "sdk/crid/crid.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace sdk::crid {
namespace {

bool InAlphabet(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

// A row applies only when version and digest length both match: version 0x01 with a 24-byte digest
// is not a known pair.
struct VersionRow {
  uint8_t version;
  size_t digest_length;
  Environment environment;
  bool active;
};

constexpr VersionRow kVersions[] = {
    {0x01, 32, kProduction, true},
    {0x81, 32, kTest, true},
    {0x02, 24, kProduction, false},
    {0x82, 24, kTest, false},
};

}  // namespace

std::array<uint8_t, 32> KeyDigest(std::span<const uint8_t> key) {
  // One digest of label || 0x00 || key: a streaming hasher costs more than the hashing here,
  // and a registry checks a key for each of its shares.
  std::vector<uint8_t> input;
  input.reserve(kKeyBindingLabel.size() + 1 + key.size());
  input.insert(input.end(), kKeyBindingLabel.begin(), kKeyBindingLabel.end());
  // The zero byte marks where the label ends and the key begins.
  input.push_back(0);
  input.insert(input.end(), key.begin(), key.end());
  return base::Sha256(input);
}

// The order of the checks decides which error is reported: a foreign byte wins over a wrong
// length, and a bad checksum over a zero version.
base::Result<CRID> Parse(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that a byte above 0x7f is not printed as a negative number.
    const auto c = static_cast<unsigned char>(text[i]);
    if (!InAlphabet(c)) {
      return std::unexpected(
          base::Errorf("%w: byte %#02x at index %d", ErrInvalidByte, static_cast<unsigned>(c), i));
    }
  }
  if (text.size() != kLongLength && text.size() != kShortLength) {
    return std::unexpected(base::Errorf("%w: %d characters, want %d or %d", ErrInvalidLength,
                                        text.size(), kShortLength, kLongLength));
  }
  // The decoder refuses set spare bits, so what it accepts is the one encoding of its bytes.
  base::Result<std::vector<uint8_t>> bytes = base::DecodeBase32(text, base::Base32Case::kLower);
  if (!bytes) {
    return std::unexpected(base::Errorf("%w: trailing pad bits are not zero", ErrNonCanonical));
  }
  const std::span<const uint8_t> all(*bytes);
  // The length check above guarantees more than four bytes. For a 32-byte digest, 1 + 32 + 4 = 37
  // bytes fill 60 characters with 4 bits to spare.
  const std::span<const uint8_t> payload = all.first(all.size() - 4);
  const std::span<const uint8_t> sum = all.last(4);
  const uint32_t expected = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) |
                            (uint32_t{sum[2]} << 8) | uint32_t{sum[3]};
  if (base::Crc32c(payload) != expected) {
    return std::unexpected(base::Errorf("%w: crc32c does not match the payload", ErrChecksumMismatch));
  }
  if (payload[0] == 0) return std::unexpected(base::Error(ErrForbiddenVersion));

  CRID id;
  id.value_ = std::string(text);
  id.version_ = payload[0];
  id.digest_.assign(payload.begin() + 1, payload.end());
  // An unlisted pair is not an error: the identifier parses, and known_, active_ and environment_
  // keep their defaults.
  for (const VersionRow& row : kVersions) {
    if (row.version == id.version_ && row.digest_length == id.digest_.size()) {
      id.known_ = true;
      id.active_ = row.active;
      id.environment_ = row.environment;
    }
  }
  return id;
}

base::Error Validate(std::string_view text) {
  base::Result<CRID> id = Parse(text);
  return id ? base::Error() : id.error();
}

base::Result<bool> KeyMatches(std::string_view text, std::span<const uint8_t> key) {
  base::Result<CRID> id = Parse(text);
  if (!id) return std::unexpected(id.error());
  const std::array<uint8_t, 32> digest = KeyDigest(key);
  uint8_t diff = 0;
  // Compares only as many bytes as the identifier holds, so a 24-byte digest matches the first 24
  // bytes of the SHA-256.
  for (size_t i = 0; i < id->digest_.size(); ++i) diff |= digest[i] ^ id->digest_[i];
  return diff == 0;
}

}  // namespace sdk::crid
