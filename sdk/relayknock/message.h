// The faces of the NHP codec that the knock stack calls: the initiator packet writer and the
// reply reader.
#pragma once

#include <cstdint>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"

namespace sdk::relayknock {

using nhpwire::TypeExit;
using nhpwire::TypeKnock;
using nhpwire::TypeListRequest;
using nhpwire::TypeOTP;
using nhpwire::TypeRegister;
using nhpwire::TypeReknock;

// The codec's malformed-reply sentinel, offered here as this package's own.
inline constexpr const base::Kind& ErrMalformedReply = nhpwire::ErrMalformedReply;

// What an initiator packet is built from. The caller owns every span (and wipes its keys).
struct KnockInputs {
  base::ByteSpan DeviceStaticPriv;  // 32-byte X25519 private key of the device
  base::ByteSpan ServerStaticPub;   // the server's 32-byte static public key
  base::ByteSpan EphemeralPriv;     // 32-byte X25519 private key for this packet alone
  uint64_t TimestampNanos = 0;
  uint64_t Counter = 0;
  uint32_t Preamble = 0;
  base::ByteSpan Body;              // at most 3,840 bytes; may be empty
  base::ByteSpan Cookie;            // empty, or the 32-byte cookie of a challenge
  bool Compress = false;

  // The codec's own input record with the same fields.
  nhpwire::MessageInputs WireInputs() const;
};

// A decrypted reply. The body is the caller's; it is wiped when the Reply is dropped.
struct Reply {
  int Type = 0;
  uint64_t Counter = 0;
  uint64_t TimestampNanos = 0;
  base::SecretBytes Body;

  bool IsACK() const { return Type == nhpwire::TypeAck; }
  bool IsCookieChallenge() const { return Type == nhpwire::TypeCookie; }
  bool IsListResult() const { return Type == nhpwire::TypeListResult; }
  bool IsRegisterAck() const { return Type == nhpwire::TypeRegisterAck; }
};

// The Reply of a message the codec decrypted; the body moves over.
Reply ReplyFromMessage(nhpwire::Message&& msg);

// Writes an initiator packet of type 1, 5, 8, 12, 13 or 16.
base::Result<std::vector<uint8_t>> BuildMessage(int type, const KnockInputs& in);

// Authenticates a reply from the server whose static key is given, and opens it.
base::Result<Reply> DecryptReply(base::ByteSpan deviceStaticPriv,
                                 base::ByteSpan expectedServerStaticPub, base::ByteSpan packet);

}  // namespace sdk::relayknock
