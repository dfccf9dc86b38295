// TLS 1.3 record protection, for a connection whose handshake OpenSSL has completed: each
// direction seals or opens its records with the traffic secret the handshake agreed, on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/crypto.h"
#include "base/error.h"

namespace base::net::tlsrecord {

inline constexpr size_t kHeaderSize = 5;
inline constexpr size_t kMaxPlaintext = 16384;
// A record's protected part, content type, padding and tag included, is at most this long on
// the wire; once opened, its data, content type and padding together at most kMaxInner.
inline constexpr size_t kMaxSealed = kMaxPlaintext + 256;
inline constexpr size_t kMaxInner = kMaxPlaintext + 1;

// Why Open refuses a record; each has its alert.
inline constexpr Kind ErrBadRecordMAC{"tls: bad record MAC"};
inline constexpr Kind ErrRecordOverflow{"tls: record overflow"};
inline constexpr Kind ErrNoContentType{"tls: record without a content type"};

inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

// The size of a record carrying n bytes.
constexpr size_t SealedSize(size_t n) { return kHeaderSize + n + 1 + AeadInPlace::kTagSize; }

struct Suite {
  AeadAlgorithm aead;
  size_t keySize;
  bool sha384;
};

// The TLS 1.3 cipher suite with this IANA number, if it is one we protect records for.
std::optional<Suite> SuiteFor(uint16_t id);

// One direction's keys: the traffic secret, the key and IV derived from it, and the sequence
// number of the next record.
class Keys {
 public:
  static Result<Keys> New(Suite suite, SecretBytes secret);

  // Moves to the next generation of the secret (after a KeyUpdate), from sequence number 0.
  Error Update();

  // Writes the record that carries text (at most kMaxPlaintext bytes) with this content type
  // to out, which has SealedSize(text.size()) bytes.
  Error Seal(uint8_t type, ByteSpan text, uint8_t* out);

  // Seal for records whose sequence numbers are given out up front, so that two threads can seal
  // the records of one direction at once: the record with sequence number seq, on cipher context
  // lane (0 or 1; one thread per lane at a time). Seq() stays where it is; Skip(n) moves it past
  // n records sealed so.
  Error SealAt(int lane, uint64_t seq, uint8_t type, ByteSpan text, uint8_t* out);
  void Skip(uint64_t n) { seq_ += n; }

  struct Opened {
    uint8_t type;
    size_t size;  // of the record's data, at the start of out
  };
  // Checks and opens the record (header included, all of it, at least kHeaderSize + kTagSize
  // bytes) into out, which has room for record.size() - kHeaderSize - kTagSize bytes. Padding
  // is taken off; the data may be empty.
  Result<Opened> Open(ByteSpan record, uint8_t* out);
  // The same into out with room for one byte less, the largest the record's data can be: a
  // record's data then goes straight to a buffer it fills exactly, its content type aside.
  // Beyond the data, out's bytes are unspecified.
  Result<Opened> Open(ByteSpan record, std::span<uint8_t> out);

  uint64_t Seq() const { return seq_; }

 private:
  Keys() = default;
  Error Derive();
  std::array<uint8_t, kAesGcmNonceSize> Nonce() const;

  Suite suite_{};
  SecretBytes secret_;
  // The cipher contexts of the lanes; the second is made when first used.
  std::optional<AeadInPlace> aead_, aead2_;
  std::array<uint8_t, kAesGcmNonceSize> Nonce(uint64_t seq) const;
  std::array<uint8_t, kAesGcmNonceSize> iv_{};
  uint64_t seq_ = 0;
};

}  // namespace base::net::tlsrecord
