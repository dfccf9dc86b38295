// NTLM (NTLMv2 only) for authenticating to an HTTP proxy: the negotiate message, the parsing of
// the server's challenge and the authenticate message with the NTLMv2 response.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace tunnel::util::dial::ntlm {

// A challenge that is not a well-formed challenge message (signature, type, fields outside the
// message, a broken target information list).
inline constexpr base::Kind ErrBadChallenge{"ntlm: malformed challenge message"};

inline constexpr uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr uint32_t kRequestTarget = 0x00000004;
inline constexpr uint32_t kNegotiateNTLM = 0x00000200;
inline constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t kNegotiate128 = 0x20000000;
inline constexpr uint32_t kNegotiate56 = 0x80000000;

// The target information entries this side reads.
inline constexpr uint16_t kAvEOL = 0;
inline constexpr uint16_t kAvTimestamp = 7;

// A negotiate message with empty domain and workstation.
std::vector<uint8_t> NegotiateMessage();

struct Challenge {
  uint32_t Flags = 0;
  std::array<uint8_t, 8> ServerChallenge{};
  std::vector<uint8_t> TargetInfo;
  // The server's time (MsvAvTimestamp, 100 ns units since 1601), when it sent one.
  std::optional<uint64_t> Timestamp;
};

base::Result<Challenge> ParseChallenge(std::span<const uint8_t> msg);

// NTOWFv2: HMAC-MD5 keyed with MD4 of the UTF-16 password, over the UTF-16 of the upper-cased
// user name followed by the domain.
std::array<uint8_t, base::kMd5Size> NTOWFv2(std::string_view user, std::string_view password,
                                            std::string_view domain);

struct Credentials {
  // "DOMAIN\name" is split at the first backslash; otherwise the domain is empty.
  std::string User;
  std::string Password;
};

// The inputs a test fixes; random and the current time otherwise.
struct AuthenticateOptions {
  std::optional<std::array<uint8_t, 8>> ClientChallenge;
  std::optional<uint64_t> Time;  // 100 ns units since 1601, used without a server timestamp
};

std::vector<uint8_t> AuthenticateMessage(const Challenge& challenge, const Credentials& creds,
                                         const AuthenticateOptions& opts = {});

// The NTLMv2 response to a challenge: NTProofStr followed by the client blob, and the session
// base key is not computed (no signing or sealing follows).
std::vector<uint8_t> NTLMv2Response(std::span<const uint8_t, base::kMd5Size> key,
                                    std::span<const uint8_t, 8> server_challenge,
                                    std::span<const uint8_t, 8> client_challenge, uint64_t time,
                                    std::span<const uint8_t> target_info);

// Little-endian UTF-16 of a UTF-8 text.
std::vector<uint8_t> UTF16LE(std::string_view s);

}  // namespace tunnel::util::dial::ntlm
