/*
 * Recognizes a few image and video formats from the first bytes of a file and returns the media
 * type, or an empty view when none fits. Fixed signatures are tried first, then MP4 and WebM,
 * which need a short walk through their headers. Input too short for a format simply doesn't match
 * it.
 */
#include "apps/cli/api/sniff.h"

#include <cstring>

namespace cli::api {
namespace {

using Bytes = std::span<const uint8_t>;

bool hasPrefix(Bytes b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// The standard's pattern match: bytes under a mask equal to the pattern, from the first byte.
bool matchesPattern(Bytes b, std::string_view pattern, std::string_view mask) {
  if (b.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((b[i] & static_cast<uint8_t>(mask[i])) != static_cast<uint8_t>(pattern[i])) return false;
  }
  return true;
}

bool matchesMP4(Bytes b) {
  const size_t length = b.size();
  if (length < 12) return false;
  const uint64_t boxSize = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | uint64_t{b[3]};
  // The whole box must be present. With its size a multiple of 4, each 4-byte step below stays
  // inside it: a 24-byte box is checked at 16 and 20.
  if (length < boxSize || boxSize % 4 != 0) return false;
  if (std::memcmp(b.data() + 4, "ftyp", 4) != 0) return false;
  if (std::memcmp(b.data() + 8, "mp4", 3) == 0) return true;
  for (uint64_t read = 16; read < boxSize; read += 4) {
    if (std::memcmp(b.data() + read, "mp4", 3) == 0) return true;
  }
  return false;
}

// The length of the variable-length integer at index (1 to 8 bytes, from its leading zero bits).
size_t vintSize(Bytes b, size_t index) {
  // The caller must ensure index is in range. A first byte of 0x84 gives 1, and 0x40 gives 2.
  uint8_t mask = 0x80;
  size_t size = 1;
  while (size < 8 && size < b.size() && (b[index] & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

bool matchesWebM(Bytes b) {
  const size_t length = b.size();
  if (length < 4 || !hasPrefix(b, "\x1A\x45\xDF\xA3")) return false;
  for (size_t iter = 4; iter < length && iter < 38; ++iter) {
    if (iter + 1 >= length || b[iter] != 0x42 || b[iter + 1] != 0x82) continue;
    iter += 2;
    if (iter >= length) return false;
    iter += vintSize(b, iter);
    if (length < 4 || iter >= length - 4) return false;
    if (std::memcmp(b.data() + iter, "webm", 4) == 0) return true;
  }
  return false;
}

}  // namespace

std::string_view sniffPreviewMediaType(std::span<const uint8_t> header) {
  using namespace std::string_view_literals;
  if (hasPrefix(header, "GIF87a") || hasPrefix(header, "GIF89a")) return "image/gif";
  // The sv suffix keeps the embedded zero bytes, which would otherwise end the string. The zero
  // mask skips the four size bytes after RIFF.
  if (matchesPattern(header, "RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (hasPrefix(header, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (hasPrefix(header, "\xFF\xD8\xFF")) return "image/jpeg";
  if (matchesMP4(header)) return "video/mp4";
  if (matchesWebM(header)) return "video/webm";
  return "";
}

}  // namespace cli::api
