// The NHP packet codec: the initiator packet writer, the reply reader and authenticator, a type
// peek that decrypts nothing, and the responder's halves of both for the local stand-in.
//
// A packet is a 240-byte header carrying a Noise-like handshake (the sender's ephemeral X25519
// key, its sealed static key, a sealed timestamp and a header digest) followed by the body,
// sealed with AES-256-GCM. The codec knows nothing of transports or of body contents. It is
// stateless; every call has its own hash, key and buffer state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace sdk::relayknock::nhpwire {

class StaticKey;  // static_key.h

// Packet types. Initiators send 1, 5, 8, 12, 13 and 16; servers answer with 2, 6, 7 and 14.
inline constexpr int TypeKnock = 1;          // KNK
inline constexpr int TypeAck = 2;            // ACK
inline constexpr int TypeListRequest = 5;    // LST
inline constexpr int TypeListResult = 6;     // LRT
inline constexpr int TypeCookie = 7;         // cookie challenge
inline constexpr int TypeReknock = 8;        // RKN: a knock repeated with a cookie
inline constexpr int TypeOTP = 12;           // OTP
inline constexpr int TypeRegister = 13;      // REG
inline constexpr int TypeRegisterAck = 14;   // RAK
inline constexpr int TypeExit = 16;          // EXT

// Header flags.
inline constexpr uint16_t FlagCompressed = 0x0002;   // body zlib-compressed before sealing
inline constexpr uint16_t FlagCookieProof = 0x0004;  // (LST only) proves a hub cookie
inline constexpr uint16_t kFlagMask = 0x0ffe;

// Sizes.
inline constexpr size_t HeaderSize = 240;
inline constexpr size_t PacketBufferSize = 4096;
inline constexpr size_t MaxBodySize = 3840;         // an initiator body before compression
inline constexpr size_t MaxSealedBodySize = 3856;   // MaxBodySize plus the tag
inline constexpr size_t MaxInflatedReplyBody = 4096;
inline constexpr size_t KeySize = 32;
inline constexpr size_t CookieSize = 32;
inline constexpr size_t TagSize = 16;

inline constexpr uint8_t kVersionMajor = 1;
inline constexpr uint8_t kVersionMinor = 1;

// The two initial labels of the handshake: the transcript hash starts with kHashInitLabel, and
// the first chain key is derived from its digest and kKeyInitLabel. Protocol constants shared
// with the service's cells and hub (and the local stand-in, which uses these definitions):
// changing either breaks every exchange.
inline constexpr std::string_view kHashInitLabel = "zarn NHP/1.1 X25519 AESGCM BLAKE2s hash";
inline constexpr std::string_view kKeyInitLabel = "zarn NHP/1.1 chain key initialiser";
static_assert(kHashInitLabel.size() == 39 && kKeyInitLabel.size() == 34);

// The sentinel of replies that authenticate but fall outside the reply profile.
inline constexpr base::Kind ErrMalformedReply{"relayknock: malformed reply"};

// What an initiator packet is built from. Every span stays the caller's: the codec neither
// keeps nor wipes it.
struct MessageInputs {
  base::ByteSpan DeviceStaticPriv;  // 32-byte X25519 private key of the sender
  base::ByteSpan ServerStaticPub;   // the recipient's 32-byte static public key
  base::ByteSpan EphemeralPriv;     // 32-byte X25519 private key for this packet alone
  uint64_t TimestampNanos = 0;      // nanoseconds since the Unix epoch
  uint64_t Counter = 0;
  uint32_t Preamble = 0;
  base::ByteSpan Body;              // at most MaxBodySize bytes; may be empty
  base::ByteSpan Cookie;            // empty, or the 32-byte cookie (RKN and the hub LST proof)
  bool Compress = false;            // compress a non-empty body and set FlagCompressed
};

// A decrypted packet. Body is inflated when FlagCompressed was set, and wiped when dropped.
struct Message {
  int Type = 0;
  uint16_t Flags = 0;
  uint64_t Counter = 0;
  uint64_t TimestampNanos = 0;  // the sender's sealed timestamp
  base::SecretBytes Body;
};

// Writes an initiator packet of type 1, 5, 8, 12, 13 or 16 with flags 0 (FlagCompressed when
// compression applies). The device's public key and the static-static secret are kept in the
// process-wide cache (static_key.h), as DecryptReplyMessage does.
base::Result<std::vector<uint8_t>> BuildMessage(int type, const MessageInputs& in);
// The hub's LST with FlagCookieProof, bound to the cookie of its challenge.
base::Result<std::vector<uint8_t>> BuildHubLSTCookieProof(const MessageInputs& in);

// Authenticates and opens a reply sealed to the device by the server whose static key is
// expected, and accepts only the reply profile (types 2, 6, 7, 14; no flag but
// FlagCompressed).
base::Result<Message> DecryptReplyMessage(base::ByteSpan deviceStaticPriv,
                                          base::ByteSpan expectedServerStaticPub,
                                          base::ByteSpan packet);

// The type of a packet, from its header alone; also checks that the length word matches.
base::Result<int> PacketType(base::ByteSpan packet);

// X25519 with the base point 9.
base::Result<std::array<uint8_t, KeySize>> X25519Public(base::ByteSpan privateKey);

// ---- The responder's side (the local stand-in of the service) ----

// What a reply is sealed from: the server writes with its own static key to the device's.
struct ReplyInputs {
  base::ByteSpan ServerStaticPriv;
  base::ByteSpan ServerStaticPub;  // its public half, when the caller keeps it; else derived
  base::ByteSpan DeviceStaticPub;
  base::ByteSpan EphemeralPriv;
  uint64_t TimestampNanos = 0;
  uint64_t Counter = 0;  // the request's, echoed
  uint32_t Preamble = 0;
  base::ByteSpan Body;   // at most PacketBufferSize - HeaderSize - TagSize bytes once compressed
  bool Compress = false;
  uint16_t Flags = 0;    // extra header flags (masked with kFlagMask); for fault injection
  // The server's key object: when set, its private and public halves are used instead of
  // ServerStaticPriv and ServerStaticPub, and a secret it has kept for the device is reused.
  const StaticKey* ServerKey = nullptr;
};

// Seals a packet of any type to the device. No reply-profile rule is applied.
base::Result<std::vector<uint8_t>> BuildReply(int type, const ReplyInputs& in);

// An opened initiator packet and the static key its sender proved.
struct OpenedMessage {
  Message Msg;
  std::array<uint8_t, KeySize> SenderStaticPub{};
};

// Authenticates and opens a packet sealed to recipientStaticPriv by any sender. The cookie is
// the one the header digest must be bound to (empty for none); a compressed body may inflate
// to at most maxInflated bytes. Types and flags are not judged here. A caller that keeps the
// public half of its key passes it to save deriving it.
base::Result<OpenedMessage> OpenMessage(base::ByteSpan recipientStaticPriv, base::ByteSpan packet,
                                        base::ByteSpan cookie, size_t maxInflated,
                                        base::ByteSpan recipientStaticPub = {});
// The same with a key object, which keeps the static-static secret of every sender that
// proves it and reuses it for that sender's later packets.
base::Result<OpenedMessage> OpenMessage(const StaticKey& recipient, base::ByteSpan packet,
                                        base::ByteSpan cookie, size_t maxInflated);

}  // namespace sdk::relayknock::nhpwire
