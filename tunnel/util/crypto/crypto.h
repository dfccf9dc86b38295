// Stream ciphers of the tunnel protocol.
//
// Version 1 (the control stream of wire protocol v1, and encrypted work and visitor
// connections): AES-128-CFB under a PBKDF2-SHA1 key of the token; each direction starts with its
// own random 16-byte vector and has no framing or tag. A one-shot form of the same cipher seals
// single datagrams.
//
// Version 2 (the control stream of wire protocol v2): an authenticated record stream, one per
// direction, each with its own HKDF key of the token and the hello transcript. A direction
// starts with its random initial nonce; each record is a 32-bit big-endian length L (plaintext
// + 16) and the sealed plaintext, authenticated together with the initial nonce and its own four
// length bytes. Record n uses the initial nonce plus n.
//
// Every error is final for its direction: once a reader or writer has failed it returns that
// error again, and the stream's owner closes it. Keys never appear in errors.
//
//   auto rw = crypto::NewCryptoReadWriter(conn, token);          // a Conn of its own
//   auto rw2 = crypto::NewAEADCryptoReadWriter(conn, token, crypto::AEADRoleClient,
//                                              ctx.Algorithm, ctx.TranscriptHash);
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/watch.h"

namespace tunnel::util::crypto {

inline constexpr size_t kV1IVSize = 16;
inline constexpr int kV1KeyIterations = 64;
// The largest plaintext of one version-2 record, and the tag every record adds.
inline constexpr int64_t kAEADMaxPayloadSize = 65536;
inline constexpr size_t kAEADTagSize = 16;
inline constexpr size_t kAEADKeySize = 32;
// AES-256-GCM records allowed per direction.
inline constexpr uint64_t kAESGCMMaxRecords = uint64_t{1} << 32;

inline constexpr int AEADRoleClient = 1;
inline constexpr int AEADRoleServer = 2;

// The AES-128 key of the version-1 cipher for a token (empty tokens included).
base::Result<base::SecretBytes> DeriveV1Key(base::ByteSpan key);

// ---- Version 1 ----

// Encrypts what is written and passes it to w (not owned). The vector is drawn when the writer
// is made and sent, in a write of its own, before the first ciphertext.
class Writer : public base::net::Writer {
 public:
  // With the AES-128 key from DeriveV1Key.
  static base::Result<std::unique_ptr<Writer>> New(base::net::Writer& w, base::ByteSpan aes_key);
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override;

 private:
  Writer(base::net::Writer& w, base::Aes128Cfb cfb, std::array<uint8_t, kV1IVSize> iv)
      : w_(w), cfb_(std::move(cfb)), iv_(iv) {}
  base::net::Writer& w_;
  base::Aes128Cfb cfb_;
  std::array<uint8_t, kV1IVSize> iv_;
  bool ivSent_ = false;
  base::Error err_;
  std::vector<uint8_t> scratch_;
};

// Decrypts what r (not owned) gives; the first read takes the 16-byte vector.
class Reader : public base::net::Reader {
 public:
  Reader(base::net::Reader& r, base::ByteSpan aes_key) : r_(r), key_(aes_key) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // A read would end at once with the error kept from an earlier one.
  bool Kept() const { return static_cast<bool>(err_); }

 private:
  base::net::Reader& r_;
  base::SecretBytes key_;
  std::unique_ptr<base::Aes128Cfb> cfb_;
  base::Error err_;
};

// One datagram: a fresh 16-byte vector, then the ciphertext of plaintext.
base::Result<std::vector<uint8_t>> Encode(base::ByteSpan plaintext, base::ByteSpan key);
// The plaintext of such a datagram: "ciphertext too short" below 16 bytes. A wrong key is not
// detected; it gives garbage.
base::Result<std::vector<uint8_t>> Decode(base::ByteSpan datagram, base::ByteSpan key);

// ---- Version 2 ----

// Seals what is written into records of at most 65536 plaintext bytes on w (not owned). Nothing
// at all is sent before the first non-empty write, not even the nonce.
class AEADWriter : public base::net::Writer {
 public:
  static base::Result<std::unique_ptr<AEADWriter>> New(base::net::Writer& w, base::ByteSpan key,
                                                       std::string_view algorithm,
                                                       int64_t max_payload = kAEADMaxPayloadSize);
  // With a given initial nonce instead of a random one: for known-answer tests only.
  static base::Result<std::unique_ptr<AEADWriter>> NewWithNonce(
      base::net::Writer& w, base::ByteSpan key, std::string_view algorithm,
      base::ByteSpan initial_nonce, int64_t max_payload = kAEADMaxPayloadSize);
  ~AEADWriter() override;
  using base::net::Writer::Write;
  base::Error Write(std::span<const uint8_t> data) override;

 private:
  struct State;
  explicit AEADWriter(std::unique_ptr<State> s);
  base::Error sendRecord(std::span<const uint8_t> piece);
  std::unique_ptr<State> s_;
};

// Opens the records that r (not owned) gives, in place, and returns their plaintext. Lengths are
// checked before the record is read; an empty record yields nothing and the next one is read.
class AEADReader : public base::net::Reader {
 public:
  static base::Result<std::unique_ptr<AEADReader>> New(base::net::Reader& r, base::ByteSpan key,
                                                       std::string_view algorithm,
                                                       int64_t max_payload = kAEADMaxPayloadSize);
  ~AEADReader() override;
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // A read would end at once: a record's plaintext is left, or an earlier read's error kept.
  bool Kept() const;

 private:
  struct State;
  explicit AEADReader(std::unique_ptr<State> s);
  base::Error readRecord();
  std::unique_ptr<State> s_;
};

// The HKDF-SHA256 key of one direction: the token as input key material, the transcript hash
// as salt, and the info prefix, algorithm name, a space and the direction tag as info.
base::Result<base::SecretBytes> deriveAEADControlKey(base::ByteSpan key,
                                                     base::ByteSpan transcript_hash,
                                                     std::string_view algorithm,
                                                     std::string_view direction_tag);
// The upstream (client to server) and downstream keys.
struct AEADControlKeys {
  base::SecretBytes Upstream;
  base::SecretBytes Downstream;
};
base::Result<AEADControlKeys> deriveAEADControlKeys(base::ByteSpan key,
                                                    base::ByteSpan transcript_hash,
                                                    std::string_view algorithm);

// ---- Both directions over a connection ----

// A connection whose bytes pass through a reader and a writer over the connection it wraps.
// Addresses, deadlines and CloseWrite are the wrapped connection's; the first Close closes it
// and later ones do nothing.
class ReadWriter : public base::net::Conn, public base::net::ReadAwaiter {
 public:
  ReadWriter(std::shared_ptr<base::net::Conn> conn, std::unique_ptr<base::net::Reader> r,
             std::unique_ptr<base::net::Writer> w)
      : conn_(std::move(conn)), r_(std::move(r)), w_(std::move(w)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return r_->Read(buf); }
  using base::net::Conn::Write;
  base::Error Write(std::span<const uint8_t> data) override { return w_->Write(data); }
  base::Error Close() override;
  const base::net::Addr& LocalAddr() const override { return conn_->LocalAddr(); }
  const base::net::Addr& RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetDeadline(base::Time t) override { return conn_->SetDeadline(t); }
  base::Error SetReadDeadline(base::Time t) override { return conn_->SetReadDeadline(t); }
  base::Error SetWriteDeadline(base::Time t) override { return conn_->SetWriteDeadline(t); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  // The wrapped connection's wait, when it has one and the reader keeps nothing.
  bool AwaitReadable(std::function<void()> ready) override;
  const std::shared_ptr<base::net::Conn>& NetConn() const { return conn_; }

 private:
  std::shared_ptr<base::net::Conn> conn_;
  std::unique_ptr<base::net::Reader> r_;
  std::unique_ptr<base::net::Writer> w_;
  std::atomic<bool> closed_{false};
};

// The version-1 cipher both ways over conn, under the token's key. Fails only when the random
// source does.
base::Result<std::shared_ptr<ReadWriter>> NewCryptoReadWriter(std::shared_ptr<base::net::Conn> conn,
                                                              base::ByteSpan key);
// The version-2 record stream both ways over conn. Role 1 (the client) writes with the upstream
// key and reads with the downstream key; role 2 the reverse; any other is "invalid aead crypto
// role".
base::Result<std::shared_ptr<ReadWriter>> NewAEADCryptoReadWriter(
    std::shared_ptr<base::net::Conn> conn, base::ByteSpan key, int role, std::string_view algorithm,
    base::ByteSpan transcript_hash);

}  // namespace tunnel::util::crypto
