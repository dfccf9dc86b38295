/*
 * Reads and writes length-prefixed binary frames and handles the JSON hello exchange that settles
 * message codecs and an AEAD algorithm. A client builds its hello with fresh random bytes and its
 * algorithms in order of preference, and the server's answer is accepted only if it picks
 * something known that this hello offered. Both hello payloads, byte for byte as given, then go
 * into a SHA-256 transcript hash that is kept with the chosen algorithm as the crypto context.
 * Failures come back as error values, and a failed frame read or write may leave the stream in the
 * middle of a frame.
 */
#include "tunnel/proto/wire/wire.h"

#include <algorithm>

#include "base/format.h"

#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace tunnel::proto::wire {

namespace json = base::json;

namespace {

// Big-endian, high byte first: 0x0102 is stored as 01 02. The caller provides room for two bytes.
void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void putU32(uint8_t* p, uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 1500 (0x5DC) is stored as 00 00 05 DC.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

base::Error unsupportedFlags(uint16_t flags) {
  return base::Errorf("unsupported frame flags: %d", flags);
}
// The length is 64 bits wide because the writer passes a container size, which may not fit the
// 32-bit field of the header.
base::Error payloadTooLong(uint64_t length, uint32_t limit) {
  return base::Errorf("frame payload length %d exceeds limit %d", length, limit);
}

}  // namespace

// Both arguments have the same type, so a swapped call compiles: the received type comes first,
// the expected one second.
base::Error UnexpectedFrameType(uint16_t got, uint16_t want) {
  return base::Errorf("unexpected frame type %d, want %d", got, want);
}

// Takes the fixed header first, then exactly as many payload bytes as it announces. When flags or
// length are refused, the payload is still unread, so the next call would take payload bytes for a
// header; the stream can't be used for further frames after such an error.
base::Result<Frame> Conn::ReadFrame() {
  std::array<uint8_t, kFrameHeaderSize> h{};
  if (base::Error err = base::net::ReadFull(r_, h)) return std::unexpected(err);
  Frame f;
  f.Type = static_cast<uint16_t>(h[0] << 8 | h[1]);
  f.Flags = static_cast<uint16_t>(h[2] << 8 | h[3]);
  // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  const uint32_t length = static_cast<uint32_t>(h[4]) << 24 | static_cast<uint32_t>(h[5]) << 16 |
                          static_cast<uint32_t>(h[6]) << 8 | h[7];
  if (f.Flags != 0) return std::unexpected(unsupportedFlags(f.Flags));
  // Must come before the resize: the length is the peer's word, up to 4 GiB, and nothing is
  // allocated for it until it is within the limit. A payload of exactly the limit passes.
  if (length > maxFramePayloadSize_)
    return std::unexpected(payloadTooLong(length, maxFramePayloadSize_));
  f.Payload.resize(length);
  if (length > 0) {
    if (base::Error err = base::net::ReadFull(r_, f.Payload)) return std::unexpected(err);
  }
  return f;
}

// Applies the same flag and size rules as ReadFrame, before any byte is sent, so a refused frame
// leaves the stream intact. Header and payload are two separate writes with no lock here, so
// frames on one connection need one writer at a time.
base::Error Conn::WriteFrame(const Frame& frame) {
  if (frame.Flags != 0) return unsupportedFlags(frame.Flags);
  if (frame.Payload.size() > maxFramePayloadSize_)
    return payloadTooLong(frame.Payload.size(), maxFramePayloadSize_);
  std::array<uint8_t, kFrameHeaderSize> h{};
  putU16(h.data(), frame.Type);
  putU16(h.data() + 2, frame.Flags);
  // The narrowing loses nothing, since the size was just checked against the limit.
  putU32(h.data() + 4, static_cast<uint32_t>(frame.Payload.size()));
  if (base::Error err = w_.Write(h)) return err;
  if (frame.Payload.empty()) return {};
  return w_.Write(frame.Payload);
}

// ---- Hello records ----

void BootstrapInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.MemberOmitEmpty("transport", Transport);
  w.MemberOmitEmpty("tls", TLS);
  w.MemberOmitEmpty("tcpMux", TCPMux);
  w.EndObject();
}
void BootstrapInfo::ReadJSON(json::ObjectReader& r) {
  r.Optional("transport", &Transport);
  r.Optional("tls", &TLS);
  r.Optional("tcpMux", &TCPMux);
}

void MessageCapabilities::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.MemberOmitEmpty("codecs", Codecs);
  w.MemberOmitEmpty("udpPacketCodecs", UDPPacketCodecs);
  w.EndObject();
}
void MessageCapabilities::ReadJSON(json::ObjectReader& r) {
  r.Optional("codecs", &Codecs);
  r.Optional("udpPacketCodecs", &UDPPacketCodecs);
}

void CryptoCapabilities::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.MemberOmitEmpty("algorithms", Algorithms);
  w.MemberOmitEmpty("clientRandom", ClientRandom);
  w.EndObject();
}
void CryptoCapabilities::ReadJSON(json::ObjectReader& r) {
  r.Optional("algorithms", &Algorithms);
  r.Optional("clientRandom", &ClientRandom);
}

// Both nested objects are written even when all their members are omitted, unlike the members
// inside them, which disappear when empty.
void ClientCapabilities::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("message");
  Message.WriteJSON(w);
  w.Key("crypto");
  Crypto.WriteJSON(w);
  w.EndObject();
}
// Every member is read as optional here and below; what a server hello must contain is enforced
// later, by ValidateServerHelloForClient.
void ClientCapabilities::ReadJSON(json::ObjectReader& r) {
  r.Optional("message", [&](json::ObjectReader& c) { Message.ReadJSON(c); });
  r.Optional("crypto", [&](json::ObjectReader& c) { Crypto.ReadJSON(c); });
}

void ClientHello::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("bootstrap");
  Bootstrap.WriteJSON(w);
  w.Key("capabilities");
  Capabilities.WriteJSON(w);
  w.EndObject();
}
void ClientHello::ReadJSON(json::ObjectReader& r) {
  r.Optional("bootstrap", [&](json::ObjectReader& c) { Bootstrap.ReadJSON(c); });
  r.Optional("capabilities", [&](json::ObjectReader& c) { Capabilities.ReadJSON(c); });
}

void MessageSelection::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.MemberOmitEmpty("codec", Codec);
  w.MemberOmitEmpty("udpPacketCodec", UDPPacketCodec);
  w.EndObject();
}
void MessageSelection::ReadJSON(json::ObjectReader& r) {
  r.Optional("codec", &Codec);
  r.Optional("udpPacketCodec", &UDPPacketCodec);
}

void CryptoSelection::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.MemberOmitEmpty("algorithm", Algorithm);
  w.MemberOmitEmpty("serverRandom", ServerRandom);
  w.EndObject();
}
void CryptoSelection::ReadJSON(json::ObjectReader& r) {
  r.Optional("algorithm", &Algorithm);
  r.Optional("serverRandom", &ServerRandom);
}

void ServerSelection::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("message");
  Message.WriteJSON(w);
  w.Key("crypto");
  Crypto.WriteJSON(w);
  w.EndObject();
}
void ServerSelection::ReadJSON(json::ObjectReader& r) {
  r.Optional("message", [&](json::ObjectReader& c) { Message.ReadJSON(c); });
  r.Optional("crypto", [&](json::ObjectReader& c) { Crypto.ReadJSON(c); });
}

void ServerHello::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("selected");
  Selected.WriteJSON(w);
  w.MemberOmitEmpty("error", Error);
  w.EndObject();
}
void ServerHello::ReadJSON(json::ObjectReader& r) {
  r.Optional("selected", [&](json::ObjectReader& c) { Selected.ReadJSON(c); });
  r.Optional("error", &Error);
}

// ---- Magic ----

base::Error WriteMagic(base::net::Writer& w) { return w.Write(kMagic); }

// Any protocol other than exactly "v2" writes nothing and counts as success.
base::Error WriteMagicIfV2(base::net::Writer& w, std::string_view wire_protocol) {
  if (wire_protocol != "v2") return {};
  return WriteMagic(w);
}

// ---- Negotiation ----

std::vector<std::string> PreferredAEADAlgorithmsFor(bool hardware_aes, bool hardware_clmul) {
  // AES-GCM needs both features to be fast: AES rounds for the cipher and carry-less
  // multiplication for its authentication tag. With only one, as in (true, false),
  // XChaCha20-Poly1305 goes first. Both algorithms are listed either way; only the order changes.
  if (hardware_aes && hardware_clmul)
    return {std::string(AlgorithmAES256GCM), std::string(AlgorithmXChaCha20Poly1305)};
  return {std::string(AlgorithmXChaCha20Poly1305), std::string(AlgorithmAES256GCM)};
}

// Asks the running CPU, so two machines with the same binary may order their offers differently.
// On a platform with no branch below, both flags stay false and XChaCha20-Poly1305 leads.
std::vector<std::string> PreferredAEADAlgorithms() {
  bool aes = false, clmul = false;
#if defined(__x86_64__)
  aes = __builtin_cpu_supports("aes");
  clmul = __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__linux__)
  const unsigned long hwcap = getauxval(AT_HWCAP);
  aes = (hwcap & HWCAP_AES) != 0;
  clmul = (hwcap & HWCAP_PMULL) != 0;
#elif defined(__aarch64__) && defined(__APPLE__)
  // Every Apple arm64 processor has both.
  aes = clmul = true;
#endif
  return PreferredAEADAlgorithmsFor(aes, clmul);
}

bool IsSupportedAEADAlgorithm(std::string_view name) {
  return name == AlgorithmAES256GCM || name == AlgorithmXChaCha20Poly1305;
}

// Uses the random bytes as given, without checking their length, which lets a caller pass fixed
// bytes for a repeatable hello.
ClientHello clientHelloWithCryptoRandom(std::string_view transport, bool tls, bool tcp_mux,
                                        std::vector<uint8_t> random) {
  ClientHello h;
  h.Bootstrap.Transport = std::string(transport);
  h.Bootstrap.TLS = tls;
  h.Bootstrap.TCPMux = tcp_mux;
  h.Capabilities.Message.Codecs = {std::string(MessageCodecJSON)};
  h.Capabilities.Message.UDPPacketCodecs = {std::string(UDPPacketCodecBinaryV1)};
  h.Capabilities.Crypto.Algorithms = PreferredAEADAlgorithms();
  h.Capabilities.Crypto.ClientRandom = std::move(random);
  return h;
}

base::Result<ClientHello> NewClientHello(std::string_view transport, bool tls, bool tcp_mux) {
  std::vector<uint8_t> random(kCryptoRandomSize);
  // Without random bytes there is no hello: the zero-filled buffer must not go out in their place.
  if (base::Error err = base::RandomBytes(random))
    return std::unexpected(base::Errorf("generate crypto random: %w", err));
  return clientHelloWithCryptoRandom(transport, tls, tcp_mux, std::move(random));
}

// Holds the server's choice against what this client offered, and returns the first mismatch. The
// hello's Error text is not looked at here.
base::Error ValidateServerHelloForClient(const ClientHello& client, const ServerHello& server) {
  const MessageSelection& msg = server.Selected.Message;
  if (msg.Codec != MessageCodecJSON)
    return base::Errorf("unsupported selected message codec: %s", msg.Codec);
  // An empty UDP packet codec is accepted as no selection, while the message codec and the
  // algorithm have to be named.
  if (!msg.UDPPacketCodec.empty()) {
    if (msg.UDPPacketCodec != UDPPacketCodecBinaryV1)
      return base::Errorf("unsupported selected UDP packet codec: %s", msg.UDPPacketCodec);
    const auto& offered = client.Capabilities.Message.UDPPacketCodecs;
    if (std::ranges::find(offered, msg.UDPPacketCodec) == offered.end())
      return base::Errorf("selected UDP packet codec was not advertised by client: %s",
                          msg.UDPPacketCodec);
  }
  const CryptoSelection& crypto = server.Selected.Crypto;
  if (!IsSupportedAEADAlgorithm(crypto.Algorithm))
    return base::Errorf("unknown selected crypto algorithm: %s", crypto.Algorithm);
  const auto& offered = client.Capabilities.Crypto.Algorithms;
  // Being supported is not enough: a client that offered only one algorithm must refuse the other,
  // even though this code knows it.
  if (std::ranges::find(offered, crypto.Algorithm) == offered.end())
    return base::Errorf("selected crypto algorithm was not advertised by client: %s",
                        crypto.Algorithm);
  if (crypto.ServerRandom.size() != kCryptoRandomSize)
    return base::Errorf("invalid crypto server random length %d, want %d",
                        crypto.ServerRandom.size(), kCryptoRandomSize);
  return {};
}

// Hashes a zero byte, the tag, a zero byte, the payload length as eight big-endian bytes, then the
// payload. The length fixes where the payload ends, so bytes moved from one part to the next give
// a different hash. A 300-byte payload has the length bytes 00 00 00 00 00 00 01 2C.
void writeCryptoTranscriptPart(base::Sha256Hasher& h, std::string_view tag,
                               base::ByteSpan payload) {
  const uint8_t zero = 0;
  h.Write(base::ByteSpan(&zero, 1));
  h.Write(base::BytesOf(tag));
  h.Write(base::ByteSpan(&zero, 1));
  std::array<uint8_t, 8> len{};
  const uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  h.Write(len);
  h.Write(payload);
}

// Both ends get the same hash only from identical bytes in the same order, client hello first.
// Pass the payloads as they were exchanged: decoding and encoding again may change spacing or
// member order, and with it the hash.
std::array<uint8_t, base::kSha256Size> HashCryptoTranscript(base::ByteSpan client_hello_payload,
                                                            base::ByteSpan server_hello_payload) {
  base::Sha256Hasher h;
  h.Write(base::BytesOf(kTranscriptLabel));
  writeCryptoTranscriptPart(h, kClientHelloTag, client_hello_payload);
  writeCryptoTranscriptPart(h, kServerHelloTag, server_hello_payload);
  return h.Sum();
}

// Checks nothing; NewClientCryptoContext validates the algorithm before it gets here.
CryptoContext NewCryptoContext(std::string algorithm,
                               const std::array<uint8_t, base::kSha256Size>& transcript_hash) {
  return CryptoContext{std::move(algorithm), transcript_hash};
}

// Decodes both payloads only to validate the selection and learn the algorithm; the hash is taken
// over the original bytes, not the decoded records.
base::Result<CryptoContext> NewClientCryptoContext(base::ByteSpan client_hello_payload,
                                                   base::ByteSpan server_hello_payload) {
  auto text = [](base::ByteSpan b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  ClientHello client;
  if (base::Error err = UnmarshalJSON(text(client_hello_payload), client))
    return std::unexpected(base::Errorf("decode ClientHello transcript: %w", err));
  ServerHello server;
  if (base::Error err = UnmarshalJSON(text(server_hello_payload), server))
    return std::unexpected(base::Errorf("decode ServerHello transcript: %w", err));
  if (base::Error err = ValidateServerHelloForClient(client, server)) return std::unexpected(err);
  return NewCryptoContext(server.Selected.Crypto.Algorithm,
                          HashCryptoTranscript(client_hello_payload, server_hello_payload));
}

}  // namespace tunnel::proto::wire
