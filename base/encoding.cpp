/*
 * Turns bytes into Base64, base32, hex and base36 text, and all but base36 back again. Encoders
 * and decoders share the alphabet strings: the Base64 and base32 decoders look characters up in
 * 256-entry tables built from them at compile time. Base64 decoding runs a quick loop over whole
 * quanta and leaves the final quantum, or the first one holding a bad character, to decodeQuantum,
 * which knows the padding rules and error positions. A decoder returns all the bytes or an error,
 * never a partial result.
 */
#include "base/encoding.h"

#include <algorithm>
#include <array>

#include "base/format.h"

namespace base {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
// Hex uses the first 16 digits, base36 all 36.
constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
// Larger than any index (at most 63) and with its top two bits set, which the quick loop in
// decodeBase64 relies on.
constexpr uint8_t kInvalid = 0xFF;

using DecodeMap = std::array<uint8_t, 256>;

// Every byte value has an entry, so a lookup needs no range check. In kStdMap 'A' gives 0, '/'
// gives 63 and '-' gives kInvalid.
constexpr DecodeMap makeDecodeMap(std::string_view alphabet) {
  DecodeMap m{};
  for (auto& v : m) v = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return m;
}

constexpr DecodeMap kStdMap = makeDecodeMap(kStdAlphabet);
constexpr DecodeMap kURLMap = makeDecodeMap(kURLAlphabet);
constexpr DecodeMap kBase32Map = makeDecodeMap(kBase32Alphabet);

bool padded(Base64 v) { return v == Base64::kStd || v == Base64::kURL; }

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error corrupt(std::string_view encoding, size_t at) {
  return Errorf("illegal %s data at input byte %d", encoding, at);
}

Error corruptBase64(size_t at) { return corrupt("base64", at); }

// Decodes one quantum of up to four characters starting at si, appending its bytes to out.
// Returns the index after the quantum, or an error placed as Go's strict decoder places it.
Result<size_t> decodeQuantum(std::string_view src, size_t si, const DecodeMap& map, bool pad,
                             bool check_spare, std::vector<uint8_t>& out) {
  // Zeros, so that the characters a short quantum lacks add no bits to val.
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  for (size_t j = 0; j < 4; ++j) {
    // The error names the first character of the quantum: "Zg" in kStd ends with si 2 and j 2, so
    // byte 0 is reported.
    if (si == src.size()) {
      // Only an unpadded variant may end inside a quantum, and not after one character.
      if (j == 1 || pad) return std::unexpected(corruptBase64(si - j));
      dlen = j;
      break;
    }
    unsigned char in = static_cast<unsigned char>(src[si++]);
    if (map[in] != kInvalid) {
      dbuf[j] = map[in];
      continue;
    }
    // '=' is in neither alphabet, so padding arrives here too; an unpadded variant refuses it like
    // any other foreign byte.
    if (!pad || in != '=') return std::unexpected(corruptBase64(si - 1));
    // Padding: only after two or three characters, "==" after two, and nothing after it.
    if (j < 2) return std::unexpected(corruptBase64(si - 1));
    // With two characters read, a second '=' must follow. "Zg=" is reported at 3, the end of the
    // text, but "Zg=a" at 2, the first '='.
    if (j == 2) {
      if (si == src.size()) return std::unexpected(corruptBase64(src.size()));
      if (src[si] != '=') return std::unexpected(corruptBase64(si - 1));
      ++si;
    }
    if (si < src.size()) return std::unexpected(corruptBase64(si));
    dlen = j;
    break;
  }
  // Four 6-bit values make 24 bits. For "Zg==" they are 25, 32, 0 and 0, so val is 0x660000 and b0
  // is 0x66, 'f'.
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 | dbuf[3];
  uint8_t b0 = static_cast<uint8_t>(val >> 16), b1 = static_cast<uint8_t>(val >> 8),
          b2 = static_cast<uint8_t>(val);
  switch (dlen) {
    case 4:
      out.insert(out.end(), {b0, b1, b2});
      break;
    case 3:
      // Three characters carry 18 bits but two bytes need 16; the two spare bits land at the top
      // of b2. In "Zm9=" the '9' is 61, which leaves b2 at 0x40, so the text is refused.
      if (check_spare && b2 != 0) return std::unexpected(corruptBase64(si - 1));
      out.insert(out.end(), {b0, b1});
      break;
    case 2:
      // Two characters leave four spare bits, at the top of b1: "Zh==" gives b1 0x10. The position
      // counts back from the end of the quantum, so "Zh==" reports 2 and unpadded "Zh" reports 0.
      if (check_spare && (b1 != 0 || b2 != 0)) return std::unexpected(corruptBase64(si - 2));
      out.push_back(b0);
      break;
    default:  // 0: nothing left
      break;
  }
  return si;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> data, Base64 variant) {
  std::string_view alphabet =
      (variant == Base64::kURL || variant == Base64::kRawURL) ? kURLAlphabet : kStdAlphabet;
  const size_t full = data.size() / 3;
  const size_t rest = data.size() - full * 3;
  // The string gets its final length here and is then filled through a raw pointer, so this sum
  // must match the writes below. Four bytes give 4 + 4 characters when padded and 4 + 2 when not.
  std::string out(full * 4 + (rest == 0 ? 0 : padded(variant) ? 4 : rest + 1), '\0');
  char* o = out.data();
  const uint8_t* in = data.data();
  for (size_t q = 0; q < full; ++q, in += 3, o += 4) {
    uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    o[0] = alphabet[v >> 18 & 0x3F];
    o[1] = alphabet[v >> 12 & 0x3F];
    o[2] = alphabet[v >> 6 & 0x3F];
    o[3] = alphabet[v & 0x3F];
  }
  // Also returns for empty input, before in[0] is read.
  if (rest == 0) return out;
  // The missing bytes count as zero, so the spare bits of the last character are zero, as the
  // strict decoder demands.
  uint32_t v = uint32_t{in[0]} << 16;
  if (rest == 2) v |= uint32_t{in[1]} << 8;
  *o++ = alphabet[v >> 18 & 0x3F];
  *o++ = alphabet[v >> 12 & 0x3F];
  if (rest == 2) *o++ = alphabet[v >> 6 & 0x3F];
  if (padded(variant)) {
    // One leftover byte gets two '=', two get one.
    for (size_t k = rest; k < 3; ++k) *o++ = '=';
  }
  return out;
}

std::string EncodeBase64(std::string_view data, Base64 variant) {
  return EncodeBase64(bytesOf(data), variant);
}

namespace {

Result<std::vector<uint8_t>> decodeBase64(std::string_view text, Base64 variant, bool check_spare) {
  const DecodeMap& map =
      (variant == Base64::kURL || variant == Base64::kRawURL) ? kURLMap : kStdMap;
  // Whole quanta of alphabet characters, short of the last quantum, decode directly; the last
  // one, padding and anything out of the alphabet take the checked path.
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t si = 0, o = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // The strict comparison holds back the last quantum even when it is complete, since it may
  // contain padding: 8 characters take one round here.
  for (; si + 4 < text.size(); si += 4, o += 3) {
    const uint8_t a = map[in[si]], b = map[in[si + 1]], c = map[in[si + 2]], d = map[in[si + 3]];
    // Valid values are below 64, so one test of the top two bits covers four characters. Breaking
    // leaves si at the start of the quantum, and decodeQuantum then finds the exact position.
    if (((a | b | c | d) & 0xC0) != 0) break;
    const uint32_t val = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    out[o] = static_cast<uint8_t>(val >> 16);
    out[o + 1] = static_cast<uint8_t>(val >> 8);
    out[o + 2] = static_cast<uint8_t>(val);
  }
  // Cuts off the unwritten tail, because decodeQuantum appends at the end of out.
  out.resize(o);
  out.reserve(text.size() / 4 * 3 + 3);
  // Runs at most once: either no more than four characters remain, or the quantum has a foreign
  // character with text after it, which decodeQuantum refuses.
  while (si < text.size()) {
    auto next = decodeQuantum(text, si, map, padded(variant), check_spare, out);
    if (!next) return std::unexpected(next.error());
    si = *next;
  }
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, Base64 variant) {
  return decodeBase64(text, variant, true);
}

// "Zh==" decodes to "f" here, just as "Zg==" does.
Result<std::vector<uint8_t>> DecodeBase64Lenient(std::string_view text, Base64 variant) {
  return decodeBase64(text, variant, false);
}

Result<std::string> DecodeBase64String(std::string_view text, Base64 variant) {
  auto bytes = DecodeBase64(text, variant);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

std::string EncodeBase32(std::span<const uint8_t> data) {
  std::string out;
  // Bits divided by 5, rounded up: one byte needs 2 characters, 20 bytes need 32.
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits wait between bytes; older ones stay above them until shifted out, and the
    // 0x1F mask hides them.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(buffer >> bits) & 0x1F];
    }
  }
  // Fills the last group with zero bits on the right. For "f" (01100110) the groups are 01100,
  // 'm', and 110 widened to 11000, 'y'.
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

std::string EncodeBase32(std::string_view data) { return EncodeBase32(bytesOf(data)); }

Result<std::vector<uint8_t>> DecodeBase32(std::string_view text, Base32Case accept) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The table holds only lower-case letters, so capitals must be folded before the lookup.
    if (accept == Base32Case::kAny && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    uint8_t v = kBase32Map[c];
    if (v == kInvalid) return std::unexpected(corrupt("base32", i));
    buffer = (buffer << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
    // Keeps only the bits not yet output, so that after the loop buffer holds just the spare bits.
    // "mz" is 0110011001: the byte 0x66 goes out and 01 stays, which the last check refuses.
    buffer &= (1u << bits) - 1;
  }
  // A final group of 1, 3 or 6 characters is no whole number of bytes.
  size_t tail = text.size() % 8;
  if (tail == 1 || tail == 3 || tail == 6) {
    return std::unexpected(corrupt("base32", text.size() - tail));
  }
  // The spare low bits of the last character must be zero, or two texts would decode alike.
  if (buffer != 0) return std::unexpected(corrupt("base32", text.size() - 1));
  return out;
}

std::string EncodeHex(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string EncodeHex(std::string_view data) { return EncodeHex(bytesOf(data)); }

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error invalidHexByte(char c) {
  // Going through unsigned char keeps a byte such as 0xFF at 255 where char is signed.
  return Errorf("encoding/hex: invalid byte: %#U", static_cast<uint32_t>(static_cast<unsigned char>(c)));
}

}  // namespace

Result<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  // Written as i + 1 because size() - 1 would wrap around for an empty text.
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0) return std::unexpected(invalidHexByte(text[i]));
    if (lo < 0) return std::unexpected(invalidHexByte(text[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    // As Go: a bad last character is reported before the odd length.
    if (hexValue(text[i]) < 0) return std::unexpected(invalidHexByte(text[i]));
    return std::unexpected(Error(ErrHexLength));
  }
  return out;
}

std::string EncodeBase36(uint64_t value) {
  std::string out;
  // The body runs before the test, so that 0 gives "0" and not an empty string.
  do {
    out += kDigits[value % 36];
    value /= 36;
  } while (value != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

std::string EncodeBase36(std::span<const uint8_t> data) {
  // Long division of the big-endian number by 36, least significant digit first.
  std::vector<uint8_t> num(data.begin(), data.end());
  // Moves right as the quotient shrinks, so finished leading bytes are not divided again.
  size_t start = 0;
  std::string out;
  for (;;) {
    while (start < num.size() && num[start] == 0) ++start;
    if (start == num.size()) break;
    unsigned rem = 0;
    for (size_t i = start; i < num.size(); ++i) {
      // rem is at most 35, so cur is at most 9215 and the quotient at most 255, which fits a byte.
      // For {1, 0}, which is 256, the first pass leaves 7 with remainder 4 and the second gives 7:
      // "74".
      unsigned cur = rem << 8 | num[i];
      num[i] = static_cast<uint8_t>(cur / 36);
      rem = cur % 36;
    }
    out += kDigits[rem];
  }
  if (out.empty()) return "0";
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace base
