// The version-2 record stream.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "tunnel/proto/wire/wire.h"
#include "tunnel/util/crypto/crypto.h"

namespace tunnel::util::crypto {

namespace wire = proto::wire;

namespace {

constexpr size_t kLengthSize = 4;
constexpr size_t kMaxNonceSize = base::kXChaCha20Poly1305NonceSize;

struct Params {
  base::AeadAlgorithm algorithm;
  size_t maxPayload;
};

base::Result<Params> checkParams(base::ByteSpan key, std::string_view algorithm,
                                 int64_t max_payload) {
  if (key.size() != kAEADKeySize)
    return std::unexpected(base::Errorf("aead key must be %d bytes", kAEADKeySize));
  Params p{};
  if (algorithm == wire::AlgorithmAES256GCM) {
    p.algorithm = base::AeadAlgorithm::kAes256Gcm;
  } else if (algorithm == wire::AlgorithmXChaCha20Poly1305) {
    p.algorithm = base::AeadAlgorithm::kXChaCha20Poly1305;
  } else {
    return std::unexpected(base::Errorf("unsupported aead algorithm: %s", algorithm));
  }
  // This test must come before the cast below: -1 as an unsigned 64-bit number plus 16 wraps to 15
  // and would pass the size limit.
  if (max_payload < 0)
    return std::unexpected(base::Errorf("aead max payload size must not be negative"));
  // Plaintext plus tag has to fit the four length bytes of a record, so 4294967279 is the largest
  // payload accepted. Zero passes here and is handled by Write.
  if (static_cast<uint64_t>(max_payload) + kAEADTagSize >= (uint64_t{1} << 32))
    return std::unexpected(base::Errorf("aead max payload size %d is too large", max_payload));
  p.maxPayload = static_cast<size_t>(max_payload);
  return p;
}

// Adds one to the nonce as a big-endian number; false when it wraps to all zeros.
bool incrementNonce(std::span<uint8_t> nonce) {
  // Walks from the last byte and goes on only while a byte wraps: 00 ff becomes 01 00 after two
  // steps, while ff ff becomes 00 00 and gives false.
  for (size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return true;
  }
  return false;
}

base::Error counterExhausted() { return base::Errorf("aead stream frame counter exhausted"); }
base::Error countLimit() {
  return base::Errorf("aead stream frame count limit %d exceeded", kAESGCMMaxRecords);
}

// The most significant byte goes first: 65552, a full default record with its tag, becomes 00 01
// 00 10.
void putLength(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// ---- Writer ----

struct AEADWriter::State {
  base::net::Writer* w = nullptr;
  base::AeadInPlace aead;
  Params params{};
  size_t nonceSize = 0;
  // Stays as given while nonce advances with each record; sendRecord sends this one as the
  // stream's header.
  std::array<uint8_t, kMaxNonceSize> initialNonce{};
  std::array<uint8_t, kMaxNonceSize> nonce{};
  bool headerSent = false;
  uint64_t records = 0;
  base::Error err;
  // Length, sealed plaintext and tag of one record; and the additional data.
  std::vector<uint8_t> record;
  // The initial nonce fills the front once; only the four length bytes behind it change from
  // record to record.
  std::array<uint8_t, kMaxNonceSize + kLengthSize> aad{};
};

AEADWriter::AEADWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}
AEADWriter::~AEADWriter() = default;

base::Result<std::unique_ptr<AEADWriter>> AEADWriter::NewWithNonce(base::net::Writer& w,
                                                                   base::ByteSpan key,
                                                                   std::string_view algorithm,
                                                                   base::ByteSpan initial_nonce,
                                                                   int64_t max_payload) {
  auto params = checkParams(key, algorithm, max_payload);
  if (!params) return std::unexpected(params.error());
  auto aead = base::AeadInPlace::New(params->algorithm, key);
  if (!aead) return std::unexpected(aead.error());
  if (initial_nonce.size() != aead->NonceSize())
    return std::unexpected(base::Errorf("aead nonce must be %d bytes", aead->NonceSize()));
  auto s = std::unique_ptr<State>(new State{&w, std::move(*aead), *params});
  // The nonce arrays have room for the longer XChaCha20 nonce, so each use takes only the first
  // nonceSize bytes.
  s->nonceSize = initial_nonce.size();
  std::ranges::copy(initial_nonce, s->initialNonce.begin());
  s->nonce = s->initialNonce;
  std::ranges::copy(initial_nonce, s->aad.begin());
  // Sized once for the largest record, 4 + 65536 + 16 = 65556 bytes by default. sendRecord relies
  // on this and never grows it.
  s->record.resize(kLengthSize + params->maxPayload + kAEADTagSize);
  return std::unique_ptr<AEADWriter>(new AEADWriter(std::move(s)));
}

base::Result<std::unique_ptr<AEADWriter>> AEADWriter::New(base::net::Writer& w, base::ByteSpan key,
                                                          std::string_view algorithm,
                                                          int64_t max_payload) {
  // Run here to learn the algorithm, and with it the nonce length to draw; NewWithNonce repeats
  // the checks for its other callers.
  auto params = checkParams(key, algorithm, max_payload);
  if (!params) return std::unexpected(params.error());
  std::array<uint8_t, kMaxNonceSize> nonce{};
  const size_t n = params->algorithm == base::AeadAlgorithm::kAes256Gcm
                       ? base::kAesGcmNonceSize
                       : base::kXChaCha20Poly1305NonceSize;
  if (base::Error err = base::RandomBytes(std::span(nonce).first(n))) return std::unexpected(err);
  return NewWithNonce(w, key, algorithm, std::span(nonce).first(n), max_payload);
}

base::Error AEADWriter::Write(std::span<const uint8_t> data) {
  if (s_->err) return s_->err;
  // With a zero payload size the loop below would take pieces of 0 bytes and never end. An empty
  // write still succeeds and sends nothing.
  if (!data.empty() && s_->params.maxPayload == 0)
    return s_->err = base::Errorf("aead max payload size must be positive");
  // 150000 bytes at the default size go out as records of 65536, 65536 and 18928 bytes. If a later
  // one fails, the earlier ones have already been passed to w.
  while (!data.empty()) {
    const size_t n = std::min(data.size(), s_->params.maxPayload);
    if (base::Error err = sendRecord(data.first(n))) return s_->err = err;
    data = data.subspan(n);
  }
  return {};
}

base::Error AEADWriter::sendRecord(std::span<const uint8_t> piece) {
  State& s = *s_;
  // Checked before the header or any sealing, so a refused record uses no nonce. Only AES-256-GCM
  // has this count limit.
  if (s.params.algorithm == base::AeadAlgorithm::kAes256Gcm && s.records >= kAESGCMMaxRecords)
    return countLimit();
  if (!s.headerSent) {
    // The nonce has to precede the first record, since the reader can open nothing without it.
    if (base::Error err = s.w->Write(std::span(s.initialNonce).first(s.nonceSize))) return err;
    s.headerSent = true;
  }
  const auto sealed_len = static_cast<uint32_t>(piece.size() + kAEADTagSize);
  uint8_t* rec = s.record.data();
  putLength(rec, sealed_len);
  // The same length bytes go into the additional data, so a length changed on the way makes the
  // record fail to open.
  std::memcpy(s.aad.data() + s.nonceSize, rec, kLengthSize);
  // Seal works in place and the caller's data is const, so the plaintext is first copied to where
  // its ciphertext will stand. A 5-byte piece has length 21 and takes 25 bytes in all.
  std::span<uint8_t> text(rec + kLengthSize, piece.size());
  if (!piece.empty()) std::memcpy(text.data(), piece.data(), piece.size());
  if (base::Error err = s.aead.Seal(std::span(s.nonce).first(s.nonceSize), text,
                                    std::span(rec + kLengthSize + piece.size(), kAEADTagSize),
                                    std::span(s.aad).first(s.nonceSize + kLengthSize))) {
    return err;
  }
  // The nonce advances before the record is sent, so no later record can reuse it even if the
  // write fails. A record sealed under the all-ones nonce is not sent; the stream ends with an
  // error instead.
  if (!incrementNonce(std::span(s.nonce).first(s.nonceSize))) return counterExhausted();
  ++s.records;
  return s.w->Write(std::span<const uint8_t>(rec, kLengthSize + sealed_len));
}

// ---- Reader ----

struct AEADReader::State {
  base::net::Reader* r = nullptr;
  base::AeadInPlace aead;
  Params params{};
  size_t nonceSize = 0;
  bool headerRead = false;
  std::array<uint8_t, kMaxNonceSize> nonce{};
  uint64_t records = 0;
  base::Error err;
  // One sealed record, opened in place; the plaintext not yet returned is [pos, end).
  std::vector<uint8_t> buf;
  // Equal values mean that nothing is left and Read must fetch another record.
  size_t pos = 0, end = 0;
  std::array<uint8_t, kMaxNonceSize + kLengthSize> aad{};
};

AEADReader::AEADReader(std::unique_ptr<State> s) : s_(std::move(s)) {}

bool AEADReader::Kept() const { return s_->pos < s_->end || static_cast<bool>(s_->err); }
AEADReader::~AEADReader() = default;

base::Result<std::unique_ptr<AEADReader>> AEADReader::New(base::net::Reader& r, base::ByteSpan key,
                                                          std::string_view algorithm,
                                                          int64_t max_payload) {
  auto params = checkParams(key, algorithm, max_payload);
  if (!params) return std::unexpected(params.error());
  auto aead = base::AeadInPlace::New(params->algorithm, key);
  if (!aead) return std::unexpected(aead.error());
  auto s = std::unique_ptr<State>(new State{&r, std::move(*aead), *params});
  s->nonceSize = s->aead.NonceSize();
  // Room for the largest sealed record, 65552 bytes by default. readRecord checks each length
  // against the same sum, so the buffer never has to grow.
  s->buf.resize(params->maxPayload + kAEADTagSize);
  return std::unique_ptr<AEADReader>(new AEADReader(std::move(s)));
}

base::Result<size_t> AEADReader::Read(std::span<uint8_t> buf) {
  // Comes before the loop, so an empty buffer neither reads from r nor reports a kept error.
  if (buf.empty()) return 0;
  State& s = *s_;
  for (;;) {
    // A record may be larger than the caller's buffer: 100 bytes read into a 60-byte buffer come
    // as 60, then 40 without touching r. After an empty record pos equals end, and the loop goes
    // on to the next one.
    if (s.pos < s.end) {
      const size_t n = std::min(buf.size(), s.end - s.pos);
      std::memcpy(buf.data(), s.buf.data() + s.pos, n);
      s.pos += n;
      return n;
    }
    if (s.err) return std::unexpected(s.err);
    if (base::Error err = readRecord()) {
      // Kept for later calls, because after a failure part of a record may have been consumed and
      // the next bytes need not start a record. The end of the stream arrives here as an error
      // too.
      s.err = err;
      return std::unexpected(err);
    }
  }
}

base::Error AEADReader::readRecord() {
  State& s = *s_;
  if (!s.headerRead) {
    if (base::Error err = base::net::ReadFull(*s.r, std::span(s.nonce).first(s.nonceSize)))
      return err;
    // Copied before the nonce first advances, because the additional data of every record uses the
    // initial value.
    std::memcpy(s.aad.data(), s.nonce.data(), s.nonceSize);
    s.headerRead = true;
  }
  // The length is read straight into the additional data, so what Open authenticates is exactly
  // what arrived.
  uint8_t* length_bytes = s.aad.data() + s.nonceSize;
  if (base::Error err = base::net::ReadFull(*s.r, std::span(length_bytes, kLengthSize))) return err;
  // Tested after the length has been read, so a stream that ends right at the limit reports its
  // end and not the limit.
  if (s.params.algorithm == base::AeadAlgorithm::kAes256Gcm && s.records >= kAESGCMMaxRecords)
    return countLimit();
  const uint32_t length = static_cast<uint32_t>(length_bytes[0]) << 24 |
                          static_cast<uint32_t>(length_bytes[1]) << 16 |
                          static_cast<uint32_t>(length_bytes[2]) << 8 | length_bytes[3];
  // Without this test, subtracting the tag size below would wrap around. A length of exactly 16 is
  // an empty record and is allowed.
  if (length < kAEADTagSize)
    return base::Errorf("aead stream ciphertext length %d is smaller than overhead %d", length,
                        kAEADTagSize);
  const size_t limit = s.params.maxPayload + kAEADTagSize;
  // Keeps the span below inside buf: at the default size 65552 is accepted and 65553 is refused
  // before any of the record is read.
  if (length > limit)
    return base::Errorf("aead stream ciphertext length %d exceeds limit %d", length, limit);
  std::span<uint8_t> sealed(s.buf.data(), length);
  if (base::Error err = base::net::ReadFull(*s.r, sealed)) return err;
  const size_t text_len = length - kAEADTagSize;
  // The tag is the last 16 bytes of the record. On failure pos and end stay unchanged, so Read
  // never hands out bytes that did not authenticate.
  if (base::Error err = s.aead.Open(std::span(s.nonce).first(s.nonceSize), sealed.first(text_len),
                                    sealed.subspan(text_len),
                                    std::span(s.aad).first(s.nonceSize + kLengthSize))) {
    return err;
  }
  // Advances in step with the writer, once per opened record, empty ones included. On a wrap the
  // opened text is not released.
  if (!incrementNonce(std::span(s.nonce).first(s.nonceSize))) return counterExhausted();
  ++s.records;
  s.pos = 0;
  s.end = text_len;
  return {};
}

}  // namespace tunnel::util::crypto
