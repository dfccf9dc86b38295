// Wire protocol version 2: the stream magic, binary frames, the hello exchange of the control
// stream and the transcript hash from which the control-stream keys are derived.
//
// A frame is a 16-bit type, 16-bit flags (always 0) and a 32-bit payload length, all
// big-endian, then the payload (at most 65536 bytes). Limits are checked before any payload
// byte is read or allocated.
//
//   wire::WriteMagic(conn);
//   auto hello = wire::NewClientHello("tcp", true, true);
//   auto frame = wire::NewJSONFrame(wire::FrameTypeClientHello, *hello);
//   wire::Conn fc(conn, conn);
//   fc.WriteFrame(*frame);
//
// The constants below are shared with the tunnel server and must never change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/io.h"

namespace tunnel::proto::wire {

// ---- Protocol constants ----

// What the client writes first on every version-2 stream: "KIV", 0x00 0x02, CR LF.
inline constexpr std::string_view kMagic{"KIV\x00\x02\r\n", 7};

// The salt of the version-1 stream cipher's PBKDF2 key.
inline constexpr std::string_view kV1CipherSalt = "kiv";
// The transcript hash's label and the tags of its two parts.
inline constexpr std::string_view kTranscriptLabel = "kiv/wire-v2/crypto-transcript";
inline constexpr std::string_view kClientHelloTag = "client-hello";
inline constexpr std::string_view kServerHelloTag = "server-hello";
// The HKDF info of a control-stream key: prefix, algorithm name, one space, direction tag.
inline constexpr std::string_view kControlKeyInfoPrefix = "kiv/wire-v2/control-keys ";
inline constexpr std::string_view kUpstreamKeyTag = "client-to-server";
inline constexpr std::string_view kDownstreamKeyTag = "server-to-client";

static_assert(kMagic.size() == 7 && kV1CipherSalt.size() == 3 && kTranscriptLabel.size() == 29 &&
              kClientHelloTag.size() == 12 && kServerHelloTag.size() == 12 &&
              kControlKeyInfoPrefix.size() == 25 && kUpstreamKeyTag.size() == 16 &&
              kDownstreamKeyTag.size() == 16);

// Frame types.
inline constexpr uint16_t FrameTypeClientHello = 1;
inline constexpr uint16_t FrameTypeServerHello = 2;
inline constexpr uint16_t FrameTypeMessage = 16;

// The message code of a binary UDP packet (UDP packet streams only).
inline constexpr uint16_t MessageCodeUDPPacketBinary = 19;

inline constexpr uint32_t kDefaultMaxFramePayloadSize = 65536;
inline constexpr size_t kFrameHeaderSize = 8;

// Codec and algorithm names.
inline constexpr std::string_view MessageCodecJSON = "json";
inline constexpr std::string_view UDPPacketCodecBinaryV1 = "binary-v1";
inline constexpr std::string_view AlgorithmAES256GCM = "aes-256-gcm";
inline constexpr std::string_view AlgorithmXChaCha20Poly1305 = "xchacha20-poly1305";

inline constexpr size_t kCryptoRandomSize = 32;

// ---- Frames ----

struct Frame {
  uint16_t Type = 0;
  uint16_t Flags = 0;
  std::vector<uint8_t> Payload;

  bool operator==(const Frame&) const = default;
};

// Frames on a byte stream that it does not own. One task reads and one writes; two writers
// would interleave a frame's two writes.
class Conn {
 public:
  Conn(base::net::Reader& r, base::net::Writer& w,
       uint32_t max_frame_payload_size = kDefaultMaxFramePayloadSize)
      : r_(r), w_(w), maxFramePayloadSize_(max_frame_payload_size) {}

  // Refuses non-zero flags and an oversized length before reading any payload byte.
  base::Result<Frame> ReadFrame();
  // Writes the header and then the payload, in two writes; refuses (writing nothing) what
  // ReadFrame would refuse.
  base::Error WriteFrame(const Frame& frame);

  // Reads a frame of the expected type and decodes its JSON payload into target.
  template <class T>
  base::Error ReadJSONFrame(uint16_t expected_type, T& target);
  template <class T>
  base::Error WriteJSONFrame(uint16_t type, const T& value);

  uint32_t MaxFramePayloadSize() const { return maxFramePayloadSize_; }

 private:
  base::net::Reader& r_;
  base::net::Writer& w_;
  uint32_t maxFramePayloadSize_;
};

// A frame connection over a stream that both reads and writes.
template <class Stream>
Conn NewConn(Stream& rw) {
  return Conn(rw, rw);
}

// "unexpected frame type %d, want %d".
base::Error UnexpectedFrameType(uint16_t got, uint16_t want);

// ---- Hello records ----

struct BootstrapInfo {
  std::string Transport;
  bool TLS = false;
  bool TCPMux = false;
  bool operator==(const BootstrapInfo&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct MessageCapabilities {
  std::vector<std::string> Codecs;
  std::vector<std::string> UDPPacketCodecs;
  bool operator==(const MessageCapabilities&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct CryptoCapabilities {
  std::vector<std::string> Algorithms;
  std::vector<uint8_t> ClientRandom;
  bool operator==(const CryptoCapabilities&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct ClientCapabilities {
  MessageCapabilities Message;
  CryptoCapabilities Crypto;
  bool operator==(const ClientCapabilities&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct ClientHello {
  BootstrapInfo Bootstrap;
  ClientCapabilities Capabilities;
  bool operator==(const ClientHello&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct MessageSelection {
  std::string Codec;
  std::string UDPPacketCodec;
  bool operator==(const MessageSelection&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct CryptoSelection {
  std::string Algorithm;
  std::vector<uint8_t> ServerRandom;
  bool operator==(const CryptoSelection&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct ServerSelection {
  MessageSelection Message;
  CryptoSelection Crypto;
  bool operator==(const ServerSelection&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

struct ServerHello {
  ServerSelection Selected;
  // Non-empty: the server refuses the client with this text.
  std::string Error;
  bool operator==(const ServerHello&) const = default;
  void WriteJSON(base::json::Writer& w) const;
  void ReadJSON(base::json::ObjectReader& r);
};

// The negotiated cipher of a session's control stream.
struct CryptoContext {
  std::string Algorithm;
  std::array<uint8_t, base::kSha256Size> TranscriptHash{};
  bool operator==(const CryptoContext&) const = default;
};

// The compact JSON of a hello record, and its lenient reading (undeclared keys ignored).
template <class T>
base::Result<std::string> MarshalJSON(const T& value);
template <class T>
base::Error UnmarshalJSON(std::string_view data, T& target);

// A frame of that type whose payload is the value's JSON.
template <class T>
base::Result<Frame> NewJSONFrame(uint16_t type, const T& value);
// Decodes the frame's payload as JSON into target.
template <class T>
base::Error UnmarshalFrame(const Frame& frame, T& target) {
  return UnmarshalJSON(
      std::string_view(reinterpret_cast<const char*>(frame.Payload.data()), frame.Payload.size()),
      target);
}

// ---- Magic ----

base::Error WriteMagic(base::net::Writer& w);
// Writes the magic only for the wire protocol word "v2".
base::Error WriteMagicIfV2(base::net::Writer& w, std::string_view wire_protocol);

// ---- Negotiation ----

// Both algorithm names, this processor's preferred one first.
std::vector<std::string> PreferredAEADAlgorithms();
// The order for a processor with or without hardware AES and carry-less multiplication: AES-GCM
// first only when it has both.
std::vector<std::string> PreferredAEADAlgorithmsFor(bool hardware_aes, bool hardware_clmul);
bool IsSupportedAEADAlgorithm(std::string_view name);

// The client's hello with a fresh 32-byte random ("generate crypto random: %w" when the random
// source fails).
base::Result<ClientHello> NewClientHello(std::string_view transport, bool tls, bool tcp_mux);
ClientHello clientHelloWithCryptoRandom(std::string_view transport, bool tls, bool tcp_mux,
                                        std::vector<uint8_t> random);

// Checks the server's selection against what the client offered; the first failure wins.
base::Error ValidateServerHelloForClient(const ClientHello& client, const ServerHello& server);

// SHA-256 over the label and the two hello payloads exactly as they travelled.
std::array<uint8_t, base::kSha256Size> HashCryptoTranscript(base::ByteSpan client_hello_payload,
                                                            base::ByteSpan server_hello_payload);
void writeCryptoTranscriptPart(base::Sha256Hasher& h, std::string_view tag, base::ByteSpan payload);
CryptoContext NewCryptoContext(std::string algorithm,
                               const std::array<uint8_t, base::kSha256Size>& transcript_hash);
// Decodes both payloads again, validates the selection and hashes the transcript.
base::Result<CryptoContext> NewClientCryptoContext(base::ByteSpan client_hello_payload,
                                                   base::ByteSpan server_hello_payload);

// ---- Template definitions ----

template <class T>
base::Result<std::string> MarshalJSON(const T& value) {
  base::json::Writer w;
  value.WriteJSON(w);
  return w.Finish();
}

template <class T>
base::Error UnmarshalJSON(std::string_view data, T& target) {
  T out;
  if (base::Error err = base::json::ReadObject(
          data, base::json::Mode::kLenient, [&](base::json::ObjectReader& r) { out.ReadJSON(r); }))
    return err;
  target = std::move(out);
  return {};
}

template <class T>
base::Result<Frame> NewJSONFrame(uint16_t type, const T& value) {
  auto text = MarshalJSON(value);
  if (!text) return std::unexpected(text.error());
  Frame f;
  f.Type = type;
  f.Payload.assign(text->begin(), text->end());
  return f;
}

template <class T>
base::Error Conn::ReadJSONFrame(uint16_t expected_type, T& target) {
  auto frame = ReadFrame();
  if (!frame) return frame.error();
  if (frame->Type != expected_type) return UnexpectedFrameType(frame->Type, expected_type);
  return UnmarshalFrame(*frame, target);
}

template <class T>
base::Error Conn::WriteJSONFrame(uint16_t type, const T& value) {
  auto frame = NewJSONFrame(type, value);
  if (!frame) return frame.error();
  return WriteFrame(*frame);
}

}  // namespace tunnel::proto::wire
