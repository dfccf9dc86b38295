/*
 * Builds and reads the messages of an NTLM login, which proves knowledge of a password without
 * sending it. NegotiateMessage opens the exchange, ParseChallenge checks the server's reply and
 * keeps what the answer needs, and AuthenticateMessage answers it with a key from NTOWFv2 and a
 * proof from NTLMv2Response. A message is a fixed header of little-endian numbers followed by
 * variable data that header fields point to. No state is kept between calls, so the caller carries
 * the Challenge from one step to the next.
 */
#include "tunnel/util/dial/ntlm.h"

#include <chrono>
#include <cstring>

#include "base/check.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tunnel::util::dial::ntlm {

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
// Offered in the first message and used again as a mask in the last, so the client never confirms
// a flag it did not offer.
constexpr uint32_t kNegotiateFlags = kNegotiateUnicode | kRequestTarget | kNegotiateNTLM | kNegotiateAlwaysSign |
                                     kNegotiateExtendedSessionSecurity | kNegotiateTargetInfo | kNegotiate128 |
                                     kNegotiate56;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFiletimeEpoch = 11644473600ULL;

// None of these four helpers checks bounds; the caller must have made sure that the bytes exist.
uint16_t le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A field's length, room and offset at `at`, pointing to data appended to the payload.
void putField(std::vector<uint8_t>& msg, size_t at, std::span<const uint8_t> data) {
  put16(msg, at, static_cast<uint16_t>(data.size()));
  put16(msg, at + 2, static_cast<uint16_t>(data.size()));
  // The offset is the message's size before the append, so it has to be written first. After a
  // 64-byte header a 24-byte field gets offset 64 and the next one 88.
  put32(msg, at + 4, static_cast<uint32_t>(msg.size()));
  msg.insert(msg.end(), data.begin(), data.end());
}

// The bytes of the field described at `at`, checked to lie inside msg.
base::Result<std::span<const uint8_t>> field(std::span<const uint8_t> msg, size_t at, const char* name) {
  const uint16_t len = le16(msg, at);
  const uint32_t off = le32(msg, at + 4);
  // The offset of an empty field is not checked, since nothing is read through it.
  if (len == 0) return std::span<const uint8_t>();
  // Testing off first keeps the subtraction from wrapping, and subtracting avoids a sum that could
  // overflow.
  if (off > msg.size() || len > msg.size() - off) {
    return std::unexpected(base::Errorf("%w: %s (offset %d, length %d) lies outside the message of %d bytes",
                                        ErrBadChallenge, name, off, len, msg.size()));
  }
  return msg.subspan(off, len);
}

}  // namespace

std::vector<uint8_t> UTF16LE(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 2);
  auto push = [&out](char16_t c) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  };
  while (!s.empty()) {
    base::unicode::Decoded d = base::unicode::DecodeRune(s);
    // Moving on by at least one byte guarantees that the loop ends.
    s.remove_prefix(d.size == 0 ? 1 : d.size);
    // Runes beyond 16 bits take two units: U+1F600 becomes D83D DE00, stored as 3D D8 00 DE.
    if (d.rune >= 0x10000) {
      base::unicode::SurrogatePair pair = base::unicode::EncodeSurrogates(d.rune);
      push(pair.high);
      push(pair.low);
    } else {
      push(static_cast<char16_t>(d.rune));
    }
  }
  return out;
}

std::vector<uint8_t> NegotiateMessage() {
  std::vector<uint8_t> msg(32, 0);
  std::memcpy(msg.data(), kSignature, 8);
  put32(msg, 8, 1);
  put32(msg, 12, kNegotiateFlags);
  // Empty domain and workstation fields, pointing at the end of the message.
  put32(msg, 20, 32);
  put32(msg, 28, 32);
  return msg;
}

base::Result<Challenge> ParseChallenge(std::span<const uint8_t> msg) {
  // 32 bytes cover the flags at 20 and the challenge at 24 to 31; the field at 40 needs the later
  // test for 48.
  if (msg.size() < 32 || std::memcmp(msg.data(), kSignature, 8) != 0) {
    return std::unexpected(base::Errorf("%w: no NTLMSSP signature", ErrBadChallenge));
  }
  if (le32(msg, 8) != 2) return std::unexpected(base::Errorf("%w: message type %d", ErrBadChallenge, le32(msg, 8)));
  Challenge c;
  c.Flags = le32(msg, 20);
  std::memcpy(c.ServerChallenge.data(), msg.data() + 24, 8);
  if (msg.size() < 48) return std::unexpected(base::Errorf("%w: no target information", ErrBadChallenge));
  // The name is not kept, but a field pointing outside the message still rejects it.
  if (auto name = field(msg, 12, "target name"); !name) return std::unexpected(name.error());
  auto info = field(msg, 40, "target information");
  if (!info) return std::unexpected(info.error());
  c.TargetInfo.assign(info->begin(), info->end());
  // The entries must fit the list and end with MsvAvEOL.
  size_t pos = 0;
  for (;;) {
    // pos never exceeds the size, so this cannot wrap. An empty list fails here too.
    if (info->size() - pos < 4) {
      return std::unexpected(base::Errorf("%w: target information without an end", ErrBadChallenge));
    }
    const uint16_t id = le16(*info, pos);
    const uint16_t len = le16(*info, pos + 2);
    pos += 4;
    if (len > info->size() - pos) {
      return std::unexpected(base::Errorf("%w: target information entry %d runs past the list", ErrBadChallenge, id));
    }
    if (id == kAvEOL) break;
    if (id == kAvTimestamp && len == 8) {
      uint64_t t = 0;
      for (int i = 7; i >= 0; --i) t = t << 8 | (*info)[pos + i];
      c.Timestamp = t;
    }
    pos += len;
  }
  return c;
}

std::array<uint8_t, base::kMd5Size> NTOWFv2(std::string_view user, std::string_view password,
                                            std::string_view domain) {
  std::vector<uint8_t> pw = UTF16LE(password);
  auto hash = base::Md4(pw);
  base::Wipe(pw);
  // Only the user name is upper-cased: "User" and "Domain" give "USERDomain", so the domain's case
  // changes the key.
  std::vector<uint8_t> id = UTF16LE(base::ToUpper(user) + std::string(domain));
  auto key = base::HmacMd5(hash, id);
  base::Wipe(hash);
  return key;
}

std::vector<uint8_t> NTLMv2Response(std::span<const uint8_t, base::kMd5Size> key,
                                    std::span<const uint8_t, 8> server_challenge,
                                    std::span<const uint8_t, 8> client_challenge, uint64_t time,
                                    std::span<const uint8_t> target_info) {
  // temp: 1, 1, six zero bytes, the time, the client challenge, four zero bytes, the target
  // information, four zero bytes.
  std::vector<uint8_t> temp = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) temp.push_back(static_cast<uint8_t>(time >> (8 * i)));
  temp.insert(temp.end(), client_challenge.begin(), client_challenge.end());
  temp.insert(temp.end(), 4, 0);
  temp.insert(temp.end(), target_info.begin(), target_info.end());
  temp.insert(temp.end(), 4, 0);
  std::vector<uint8_t> signed_part(server_challenge.begin(), server_challenge.end());
  signed_part.insert(signed_part.end(), temp.begin(), temp.end());
  // The proof covers the server's challenge, but the result carries only the proof and temp: 48
  // bytes plus the target information.
  auto proof = base::HmacMd5(key, signed_part);
  std::vector<uint8_t> out(proof.begin(), proof.end());
  out.insert(out.end(), temp.begin(), temp.end());
  return out;
}

std::vector<uint8_t> AuthenticateMessage(const Challenge& challenge, const Credentials& creds,
                                         const AuthenticateOptions& opts) {
  std::string_view user = creds.User, domain;
  // Without a backslash the domain stays empty and the whole name is the user.
  if (size_t slash = user.find('\\'); slash != std::string_view::npos) {
    domain = user.substr(0, slash);
    user = user.substr(slash + 1);
  }
  std::array<uint8_t, 8> client{};
  if (opts.ClientChallenge) {
    client = *opts.ClientChallenge;
  } else if (base::Error err = base::RandomBytes(client); err) {
    // The system's generator does not fail on a working system.
    ZARN_CHECK(false, "ntlm: client challenge: " + err.Message());
  }
  uint64_t time = 0;
  // The server's own time wins even over a time set by the caller.
  if (challenge.Timestamp) {
    time = *challenge.Timestamp;
  } else if (opts.Time) {
    time = *opts.Time;
  } else {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Counts 100 ns steps since 1601: one second after the Unix epoch is 116444736000000000 +
    // 10000000.
    time = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100) +
           kFiletimeEpoch * 10000000ULL;
  }
  auto key = NTOWFv2(user, creds.Password, domain);
  std::vector<uint8_t> nt = NTLMv2Response(key, challenge.ServerChallenge, client, time, challenge.TargetInfo);
  // LMv2 is left out (zeros) when the server sent its time, as the protocol asks.
  std::vector<uint8_t> lm(24, 0);
  if (!challenge.Timestamp) {
    std::vector<uint8_t> both(challenge.ServerChallenge.begin(), challenge.ServerChallenge.end());
    both.insert(both.end(), client.begin(), client.end());
    auto mac = base::HmacMd5(key, both);
    std::copy(mac.begin(), mac.end(), lm.begin());
    std::copy(client.begin(), client.end(), lm.begin() + 16);
  }
  // The LMv2 step above is the key's last use, so wiping it any earlier would spoil that response.
  base::Wipe(key);

  // The server's flag decides only how the names are sent; the key is derived from UTF-16 either
  // way.
  const bool unicode = (challenge.Flags & kNegotiateUnicode) != 0;
  auto text = [unicode](std::string_view s) {
    return unicode ? UTF16LE(s) : std::vector<uint8_t>(s.begin(), s.end());
  };
  std::vector<uint8_t> msg(64, 0);
  std::memcpy(msg.data(), kSignature, 8);
  put32(msg, 8, 3);
  putField(msg, 12, lm);
  putField(msg, 20, nt);
  putField(msg, 28, text(domain));
  putField(msg, 36, text(user));
  putField(msg, 44, {});
  putField(msg, 52, {});
  put32(msg, 60, challenge.Flags & kNegotiateFlags);
  return msg;
}

}  // namespace tunnel::util::dial::ntlm
