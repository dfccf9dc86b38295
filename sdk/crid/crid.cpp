#include "sdk/crid/crid.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <optional>

namespace sdk::crid {
namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

bool InAlphabet(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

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

// TODO(sdk1): replace with base/encoding and base/crypto once they land.
std::optional<std::vector<uint8_t>> DecodeBase32(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    size_t v = kAlphabet.find(static_cast<char>(c));
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::string EncodeBase32(std::span<const uint8_t> bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

uint32_t Crc32c(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

std::array<uint8_t, 32> KeyDigest(std::span<const uint8_t> key) {
  std::vector<uint8_t> input(kKeyBindingLabel.begin(), kKeyBindingLabel.end());
  input.push_back(0);
  input.insert(input.end(), key.begin(), key.end());
  std::array<uint8_t, 32> out{};
  SHA256(input.data(), input.size(), out.data());
  return out;
}

base::Result<CRID> Parse(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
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
  std::optional<std::vector<uint8_t>> bytes = DecodeBase32(text);
  if (!bytes || EncodeBase32(*bytes) != text) {
    return std::unexpected(base::Errorf("%w: trailing pad bits are not zero", ErrNonCanonical));
  }
  const std::span<const uint8_t> all(*bytes);
  const std::span<const uint8_t> payload = all.first(all.size() - 4);
  const std::span<const uint8_t> sum = all.last(4);
  const uint32_t expected = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) |
                            (uint32_t{sum[2]} << 8) | uint32_t{sum[3]};
  if (Crc32c(payload) != expected) {
    return std::unexpected(base::Errorf("%w: crc32c does not match the payload", ErrChecksumMismatch));
  }
  if (payload[0] == 0) return std::unexpected(base::Error(ErrForbiddenVersion));

  CRID id;
  id.value_ = std::string(text);
  id.version_ = payload[0];
  id.digest_.assign(payload.begin() + 1, payload.end());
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
  for (size_t i = 0; i < id->digest_.size(); ++i) diff |= digest[i] ^ id->digest_[i];
  return diff == 0;
}

}  // namespace sdk::crid
