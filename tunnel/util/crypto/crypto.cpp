/*
 * Encrypts and decrypts the version-1 byte stream and its single datagrams, and joins a reader and
 * a writer of either version into one connection. A token is first turned into a cipher key, and
 * the reader and writer are then made over the same wrapped connection, which the joined object
 * keeps alive for them. In version 1 the random vector travels ahead of the ciphertext and the
 * cipher state carries on from call to call, so bytes must be processed in stream order. Version 2
 * differs in taking a separate derived key for each direction.
 */
#include "tunnel/util/crypto/crypto.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "tunnel/proto/wire/wire.h"

namespace tunnel::util::crypto {

namespace wire = proto::wire;

base::Result<base::SecretBytes> DeriveV1Key(base::ByteSpan key) {
  auto derived = base::Pbkdf2Sha1(key, base::BytesOf(wire::kV1CipherSalt), kV1KeyIterations,
                                  base::kAes128KeySize);
  if (!derived) return std::unexpected(derived.error());
  // The key moves into the type meant for secrets before the plain result is wiped, so the order
  // of these two lines matters.
  base::SecretBytes out(*derived);
  base::Wipe(*derived);
  return out;
}

// ---- Version 1 ----

base::Result<std::unique_ptr<Writer>> Writer::New(base::net::Writer& w, base::ByteSpan aes_key) {
  std::array<uint8_t, kV1IVSize> iv{};
  if (base::Error err = base::RandomBytes(iv)) return std::unexpected(err);
  auto cfb = base::Aes128Cfb::NewEncrypter(aes_key, iv);
  if (!cfb) return std::unexpected(cfb.error());
  return std::unique_ptr<Writer>(new Writer(w, std::move(*cfb), iv));
}

base::Error Writer::Write(std::span<const uint8_t> data) {
  if (err_) return err_;
  // Stands before the loop, so even an empty write sends the vector, unlike the version-2 writer,
  // which stays silent until it has data.
  if (!ivSent_) {
    if (base::Error err = w_.Write(iv_)) return err_ = err;
    ivSent_ = true;
  }
  // Encrypted in pieces through one reused buffer, so that a large write costs no large copy.
  constexpr size_t kPiece = 64 * 1024;
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kPiece);
    // Grows only when a piece needs more room: 100 bytes make it 4096, and 70000 bytes make it
    // 65536, which then also serves the remaining 4464.
    if (scratch_.size() < n) scratch_.resize(std::min(kPiece, std::max(n, size_t{4096})));
    std::span<uint8_t> out(scratch_.data(), n);
    // The cipher state runs on across pieces, so the split does not change the bytes sent. It has
    // already advanced if the write below fails, which is why that error is kept.
    cfb_.XORKeyStream(out, data.first(n));
    if (base::Error err = w_.Write(out)) return err_ = err;
    data = data.subspan(n);
  }
  return {};
}

base::Result<size_t> Reader::Read(std::span<uint8_t> buf) {
  if (err_) return std::unexpected(err_);
  // A missing cipher marks that the vector is still to come. This precedes the empty-buffer test,
  // so even an empty read waits for the 16 bytes.
  if (!cfb_) {
    std::array<uint8_t, kV1IVSize> iv{};
    if (base::Error err = base::net::ReadFull(r_, iv)) return std::unexpected(err_ = err);
    auto cfb = base::Aes128Cfb::NewDecrypter(key_, iv);
    if (!cfb) return std::unexpected(err_ = cfb.error());
    cfb_ = std::make_unique<base::Aes128Cfb>(std::move(*cfb));
  }
  if (buf.empty()) return 0;
  auto n = r_.Read(buf);
  if (!n) return std::unexpected(err_ = n.error());
  // Decrypts in place and only the bytes that arrived; running over the whole buffer would put the
  // cipher state out of step with the stream.
  cfb_->XORKeyStream(buf.first(*n), buf.first(*n));
  return *n;
}

base::Result<std::vector<uint8_t>> Encode(base::ByteSpan plaintext, base::ByteSpan key) {
  auto aes_key = DeriveV1Key(key);
  if (!aes_key) return std::unexpected(aes_key.error());
  std::vector<uint8_t> out(kV1IVSize + plaintext.size());
  // The vector is drawn directly into the front of the result, so 100 bytes of plaintext give a
  // datagram of 116.
  if (base::Error err = base::RandomBytes(std::span(out).first(kV1IVSize)))
    return std::unexpected(err);
  // Each datagram has its own cipher state, so it can be decoded even when others are lost or
  // arrive out of order.
  auto cfb = base::Aes128Cfb::NewEncrypter(*aes_key, std::span(out).first(kV1IVSize));
  if (!cfb) return std::unexpected(cfb.error());
  cfb->XORKeyStream(std::span(out).subspan(kV1IVSize), plaintext);
  return out;
}

base::Result<std::vector<uint8_t>> Decode(base::ByteSpan datagram, base::ByteSpan key) {
  // Checked before the key derivation and before the vector is taken. Exactly 16 bytes pass and
  // give an empty plaintext.
  if (datagram.size() < kV1IVSize) return std::unexpected(base::Errorf("ciphertext too short"));
  auto aes_key = DeriveV1Key(key);
  if (!aes_key) return std::unexpected(aes_key.error());
  auto cfb = base::Aes128Cfb::NewDecrypter(*aes_key, datagram.first(kV1IVSize));
  if (!cfb) return std::unexpected(cfb.error());
  std::vector<uint8_t> out(datagram.begin() + kV1IVSize, datagram.end());
  cfb->XORKeyStream(out, out);
  return out;
}

// ---- Both directions ----

bool ReadWriter::AwaitReadable(std::function<void()> ready) {
  auto* below = dynamic_cast<base::net::ReadAwaiter*>(conn_.get());
  if (below == nullptr) return false;
  // Plaintext or an error held by the reader does not make the connection below readable, so
  // waiting there could last forever. False means that ready was not registered.
  if (auto* r = dynamic_cast<crypto::Reader*>(r_.get())) {
    if (r->Kept()) return false;
  } else if (auto* r = dynamic_cast<AEADReader*>(r_.get())) {
    if (r->Kept()) return false;
  } else {
    return false;  // a reader that may keep bytes of its own
  }
  return below->AwaitReadable(std::move(ready));
}

base::Error ReadWriter::Close() {
  // The exchange lets one caller through even when several close at once. The others get success
  // at once, whatever the first call returns.
  if (closed_.exchange(true)) return {};
  return conn_->Close();
}

base::Result<std::shared_ptr<ReadWriter>> NewCryptoReadWriter(std::shared_ptr<base::net::Conn> conn,
                                                              base::ByteSpan key) {
  auto aes_key = DeriveV1Key(key);
  if (!aes_key) return std::unexpected(aes_key.error());
  // The writer and reader hold plain references to the connection; moving the shared pointer into
  // the ReadWriter below keeps that object in place and alive.
  auto w = Writer::New(*conn, *aes_key);
  if (!w) return std::unexpected(w.error());
  auto r = std::make_unique<Reader>(*conn, *aes_key);
  return std::make_shared<ReadWriter>(std::move(conn), std::move(r), std::move(*w));
}

base::Result<base::SecretBytes> deriveAEADControlKey(base::ByteSpan key,
                                                     base::ByteSpan transcript_hash,
                                                     std::string_view algorithm,
                                                     std::string_view direction_tag) {
  std::string info;
  info.reserve(wire::kControlKeyInfoPrefix.size() + algorithm.size() + 1 + direction_tag.size());
  // The direction tag makes the two keys differ although token and transcript are the same; both
  // ends must build this text identically.
  info.append(wire::kControlKeyInfoPrefix).append(algorithm).append(" ").append(direction_tag);
  auto derived = base::HkdfSha256(key, transcript_hash, base::BytesOf(info), kAEADKeySize);
  if (!derived) return std::unexpected(derived.error());
  base::SecretBytes out(*derived);
  base::Wipe(*derived);
  return out;
}

base::Result<AEADControlKeys> deriveAEADControlKeys(base::ByteSpan key,
                                                    base::ByteSpan transcript_hash,
                                                    std::string_view algorithm) {
  auto up = deriveAEADControlKey(key, transcript_hash, algorithm, wire::kUpstreamKeyTag);
  if (!up) return std::unexpected(up.error());
  auto down = deriveAEADControlKey(key, transcript_hash, algorithm, wire::kDownstreamKeyTag);
  if (!down) return std::unexpected(down.error());
  return AEADControlKeys{std::move(*up), std::move(*down)};
}

base::Result<std::shared_ptr<ReadWriter>> NewAEADCryptoReadWriter(
    std::shared_ptr<base::net::Conn> conn, base::ByteSpan key, int role, std::string_view algorithm,
    base::ByteSpan transcript_hash) {
  auto keys = deriveAEADControlKeys(key, transcript_hash, algorithm);
  if (!keys) return std::unexpected(keys.error());
  const base::SecretBytes* read_key = nullptr;
  const base::SecretBytes* write_key = nullptr;
  // The keys are crossed between the roles, so what one end writes the other can read. Two ends
  // with the same role would fail on the first record.
  if (role == AEADRoleClient) {
    read_key = &keys->Downstream;
    write_key = &keys->Upstream;
  } else if (role == AEADRoleServer) {
    read_key = &keys->Upstream;
    write_key = &keys->Downstream;
  } else {
    return std::unexpected(base::Errorf("invalid aead crypto role"));
  }
  // An unknown algorithm name still gets keys derived above and is refused here. Both directions
  // use the default payload limit of 65536 bytes.
  auto r = AEADReader::New(*conn, *read_key, algorithm);
  if (!r) return std::unexpected(r.error());
  auto w = AEADWriter::New(*conn, *write_key, algorithm);
  if (!w) return std::unexpected(w.error());
  return std::make_shared<ReadWriter>(std::move(conn), std::move(*r), std::move(*w));
}

}  // namespace tunnel::util::crypto
