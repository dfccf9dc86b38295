/*
 * Translates between this package's records and those of the nhpwire codec, which does the
 * cryptography. BuildMessage filters the type and converts the inputs, DecryptReply converts the
 * opened message, and codec errors pass through unchanged.
 */
#include "sdk/relayknock/message.h"

namespace sdk::relayknock {

// The message's Flags are not carried over, so a caller that depends on them must check them
// before converting.
Reply ReplyFromMessage(nhpwire::Message&& msg) {
  Reply r;
  r.Type = msg.Type;
  r.Counter = msg.Counter;
  r.TimestampNanos = msg.TimestampNanos;
  r.Body = std::move(msg.Body);
  return r;
}

// KnockInputs holds spans only, so the caller's buffers must stay alive until the packet is built.
nhpwire::MessageInputs KnockInputs::WireInputs() const {
  nhpwire::MessageInputs w;
  w.DeviceStaticPriv = DeviceStaticPriv;
  w.ServerStaticPub = ServerStaticPub;
  w.EphemeralPriv = EphemeralPriv;
  w.TimestampNanos = TimestampNanos;
  w.Counter = Counter;
  w.Preamble = Preamble;
  w.Body = Body;
  w.Cookie = Cookie;
  w.Compress = Compress;
  return w;
}

base::Result<std::vector<uint8_t>> BuildMessage(int type, const KnockInputs& in) {
  // Reply types such as TypeAck are refused before the inputs are looked at.
  switch (type) {
    case TypeKnock:
    case TypeListRequest:
    case TypeReknock:
    case TypeOTP:
    case TypeRegister:
    case TypeExit:
      return nhpwire::BuildMessage(type, in.WireInputs());
    default:
      return std::unexpected(base::Errorf(
          "unsupported initiator header type %d (want TypeKnock, TypeListRequest, TypeReknock, "
          "TypeOTP, TypeRegister, or TypeExit)",
          type));
  }
}

base::Result<Reply> DecryptReply(base::ByteSpan deviceStaticPriv,
                                 base::ByteSpan expectedServerStaticPub, base::ByteSpan packet) {
  auto msg = nhpwire::DecryptReplyMessage(deviceStaticPriv, expectedServerStaticPub, packet);
  if (!msg) return std::unexpected(msg.error());
  return ReplyFromMessage(std::move(*msg));
}

}  // namespace sdk::relayknock
