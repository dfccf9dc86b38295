/*
 * Derives one direction's record key and IV from its traffic secret and uses them to seal or open
 * TLS 1.3 records. New and Update both end in Derive, which also restarts the sequence number at
 * 0. Seal and Open take their nonce from that number and advance it themselves, so records must go
 * through in wire order; SealAt takes the number from its caller instead. The first failed
 * expansion or cipher call ends the operation and its error is returned.
 */
#include "base/net/tls_record.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace base::net::tlsrecord {

namespace {

// HKDF-Expand-Label with an empty context.
Result<std::vector<uint8_t>> ExpandLabel(const Suite& suite, ByteSpan secret,
                                         std::string_view label, size_t length) {
  // Layout: output length in two bytes, length of the prefixed label, the label, then a zero for
  // the empty context. For "key" and 16 bytes that is 00 10 09, "tls13 key", 00.
  std::vector<uint8_t> info;
  info.reserve(4 + 6 + label.size());
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(6 + label.size()));
  for (char c : std::string_view("tls13 ")) info.push_back(static_cast<uint8_t>(c));
  for (char c : label) info.push_back(static_cast<uint8_t>(c));
  info.push_back(0);
  return suite.sha384 ? HkdfSha384Expand(secret, info, length)
                      : HkdfSha256Expand(secret, info, length);
}

}  // namespace

std::optional<Suite> SuiteFor(uint16_t id) {
  switch (id) {
    case 0x1301:
      return Suite{AeadAlgorithm::kAes128Gcm, 16, false};
    case 0x1302:
      return Suite{AeadAlgorithm::kAes256Gcm, 32, true};
    case 0x1303:
      return Suite{AeadAlgorithm::kChaCha20Poly1305, 32, false};
    default:
      return std::nullopt;
  }
}

Result<Keys> Keys::New(Suite suite, SecretBytes secret) {
  Keys k;
  k.suite_ = suite;
  k.secret_ = std::move(secret);
  if (Error err = k.Derive()) return std::unexpected(err);
  return k;
}

Error Keys::Derive() {
  auto key = ExpandLabel(suite_, secret_, "key", suite_.keySize);
  if (!key) return key.error();
  auto aead = AeadInPlace::New(suite_.aead, *key);
  // Wiped before the result is checked, so the key bytes do not linger when the cipher context
  // fails either.
  Wipe(*key);
  if (!aead) return aead.error();
  auto iv = ExpandLabel(suite_, secret_, "iv", iv_.size());
  if (!iv) return iv.error();
  std::memcpy(iv_.data(), iv->data(), iv_.size());
  Wipe(*iv);
  aead_.emplace(std::move(*aead));
  // The second lane's context still holds the previous key; SealAt rebuilds it from the current
  // secret when next asked.
  aead2_.reset();
  seq_ = 0;
  return {};
}

Error Keys::Update() {
  auto next = ExpandLabel(suite_, secret_, "traffic upd", secret_.size());
  if (!next) return next.error();
  secret_ = SecretBytes(*next);
  Wipe(*next);
  return Derive();
}

std::array<uint8_t, kAesGcmNonceSize> Keys::Nonce() const { return Nonce(seq_); }

std::array<uint8_t, kAesGcmNonceSize> Keys::Nonce(uint64_t seq) const {
  auto nonce = iv_;
  // The sequence number goes big-endian into the last eight bytes: 0x0102 XORs 02 into the final
  // byte and 01 into the one before.
  for (size_t i = 0; i < 8; i++) nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
  return nonce;
}

Error Keys::Seal(uint8_t type, ByteSpan text, uint8_t* out) {
  Error err = SealAt(0, seq_, type, text, out);
  if (!err) seq_++;
  return err;
}

Error Keys::SealAt(int lane, uint64_t seq, uint8_t type, ByteSpan text, uint8_t* out) {
  if (lane != 0 && !aead2_) {
    // The key again, for a context of its own.
    auto key = ExpandLabel(suite_, secret_, "key", suite_.keySize);
    if (!key) return key.error();
    auto aead = AeadInPlace::New(suite_.aead, *key);
    Wipe(*key);
    if (!aead) return aead.error();
    aead2_.emplace(std::move(*aead));
  }
  AeadInPlace& aead = lane == 0 ? *aead_ : *aead2_;
  const size_t sealed = text.size() + 1 + AeadInPlace::kTagSize;
  // The header is filled in before sealing because it is authenticated as additional data. With a
  // 16-byte tag, 100 bytes of text give a length of 117, or 00 75.
  out[0] = kApplicationData;  // the outer type of every protected record
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<uint8_t>(sealed >> 8);
  out[4] = static_cast<uint8_t>(sealed);
  auto nonce = Nonce(seq);
  uint8_t* body = out + kHeaderSize;
  return aead.SealTo(nonce, text, ByteSpan(&type, 1), std::span(body, text.size() + 1),
                     std::span(body + text.size() + 1, AeadInPlace::kTagSize),
                     ByteSpan(out, kHeaderSize));
}

Result<Keys::Opened> Keys::Open(ByteSpan record, uint8_t* out) {
  return Open(record, std::span(out, record.size() - kHeaderSize - AeadInPlace::kTagSize));
}

Result<Keys::Opened> Keys::Open(ByteSpan record, std::span<uint8_t> out) {
  const size_t n = record.size() - kHeaderSize - AeadInPlace::kTagSize;
  // The length alone shows an inner plaintext too long (RFC 8446 5.4): no need to open it.
  if (n > kMaxInner) return std::unexpected(Error(ErrRecordOverflow));
  // The inner plaintext's last byte, when out has no room for it.
  uint8_t last = 0;
  // For 100 data bytes plus the type, n is 101: a 100-byte out takes the data and last takes the
  // type.
  const bool apart = out.size() < n;
  auto nonce = Nonce();
  Error err = aead_->OpenTo(nonce, record.subspan(kHeaderSize, n), out.first(apart ? n - 1 : n),
                            std::span(&last, apart ? 1 : 0), record.subspan(kHeaderSize + n),
                            record.first(kHeaderSize));
  if (err) {
    if (Is(err, ErrAuthFailed)) return std::unexpected(Error(ErrBadRecordMAC));
    return std::unexpected(err);
  }
  // Advances once the record authenticates, even if it is then refused for having no content type.
  seq_++;
  // The content type is the last byte that is not padding.
  if (apart && last != 0) return Opened{last, n - 1};
  // An inner plaintext of 'h' 'i' 23 0 0 scans back from 5 to 3, giving type 23 and size 2.
  size_t end = apart ? n - 1 : n;
  while (end > 0 && out[end - 1] == 0) end--;
  if (end == 0) return std::unexpected(Error(ErrNoContentType));
  return Opened{out[end - 1], end - 1};
}

}  // namespace base::net::tlsrecord
