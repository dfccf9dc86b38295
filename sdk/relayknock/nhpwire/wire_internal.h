// The codec's inner steps, for its own tests and fuzz target.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/nhpwire/static_key.h"

namespace sdk::relayknock::nhpwire {

// Header field accessors (big-endian; the type/length word is stored XOR the preamble).
std::pair<int, uint16_t> getTypeAndPayloadSize(base::ByteSpan header);
void setTypeAndPayloadSize(std::span<uint8_t> header, int type, uint16_t size);
std::pair<uint8_t, uint8_t> getVersion(base::ByteSpan header);
void setVersion(std::span<uint8_t> header, uint8_t major, uint8_t minor);
uint16_t getFlag(base::ByteSpan header);
void setFlag(std::span<uint8_t> header, uint16_t flags);
uint64_t getCounter(base::ByteSpan header);
void setCounter(std::span<uint8_t> header, uint64_t counter);

// The initiator rules (cookie and flags per type), then the writer.
base::Result<std::vector<uint8_t>> buildMessage(int type, uint16_t flags, const MessageInputs& in);
// The writer without the rules, with any protocol version.
base::Result<std::vector<uint8_t>> buildMessageWithVersion(int type, uint16_t flags,
                                                           const MessageInputs& in, uint8_t major,
                                                           uint8_t minor);

// BLAKE2s-256 (RFC 7693, unkeyed) as a plain value: Sum finalises a copy and leaves the state
// as it is. The state is wiped when dropped.
class Blake2s {
 public:
  static constexpr size_t kBlockSize = 64;
  Blake2s();
  Blake2s(const Blake2s&) = default;
  Blake2s& operator=(const Blake2s&) = default;
  ~Blake2s();
  void Write(base::ByteSpan data);
  std::array<uint8_t, 32> Sum() const;
  void Wipe();

 private:
  friend class HmacBlake2sKey;
  // Compresses one whole block at once; only on an empty buffer, and only when more data will
  // follow (the last block of a message takes the final flag).
  void absorbBlock(base::ByteSpan block);
  void compress(const uint8_t* block, bool last);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, kBlockSize> buf_{};
  size_t buffered_ = 0;
  uint64_t counter_ = 0;
};

// HMAC (RFC 2104) over BLAKE2s-256 with one key, whose pad blocks are compressed once for
// every message authenticated under it. Wiped when dropped.
class HmacBlake2sKey {
 public:
  explicit HmacBlake2sKey(base::ByteSpan key);
  HmacBlake2sKey(const HmacBlake2sKey&) = delete;
  HmacBlake2sKey& operator=(const HmacBlake2sKey&) = delete;
  ~HmacBlake2sKey();
  std::array<uint8_t, 32> Sum(base::ByteSpan data) const;

 private:
  std::array<uint8_t, Blake2s::kBlockSize> ipad_{};
  Blake2s inner_;  // after the inner pad block
  Blake2s outer_;  // after the outer pad block
};

// BLAKE2s-256 over the hash label, the recipient's static key, header bytes 0..207 and the
// cookie.
std::array<uint8_t, 32> headerDigest(base::ByteSpan recipientStaticPub, base::ByteSpan header,
                                     base::ByteSpan cookie);

// Inflates a zlib stream of at most limit bytes of output.
base::Result<base::SecretBytes> inflateBody(base::ByteSpan compressed, size_t limit);

// X25519 with the base point, computed on the Edwards form of the curve and mapped to the
// Montgomery u-coordinate. Returns false (out untouched) when the library refuses the scalar;
// the caller then takes the ladder.
bool x25519BaseViaEdwards(base::ByteSpan privateKey, std::span<uint8_t, 32> out);

// The initiator's process-wide caches: static-static secrets by (identity of the own private
// key, peer public key), and the public halves of own keys by (identity, nothing).
SecretCache& processSecrets();
SecretCache& processPublicKeys();
// The identity of an own private key in those caches: a hash keyed per process.
std::array<uint8_t, 32> processKeyIdentity(base::ByteSpan privateKey);

}  // namespace sdk::relayknock::nhpwire
