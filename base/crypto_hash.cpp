// Hashes, CRC-32C, MACs and key derivation.
#include "base/check.h"
#include "base/crypto_internal.h"

#include <cstring>

namespace base {

using namespace crypto_internal;

// ---- Hashes ----

std::array<uint8_t, kSha256Size> Sha256(ByteSpan data) {
  return digest<kSha256Size>(sha256Md(), data);
}
std::array<uint8_t, kBlake2s256Size> Blake2s256(ByteSpan data) {
  return digest<kBlake2s256Size>(blake2sMd(), data);
}
std::array<uint8_t, kMd5Size> Md5(ByteSpan data) { return digest<kMd5Size>(md5Md(), data); }

// MD4 is written out here: OpenSSL 3 keeps it in the legacy provider, which a process should
// not have to load for one hash.
namespace {

// The members start at MD4's initial values, so a fresh object is ready for its first block. Each
// Block call updates them, and after the padded tail they hold the hash.
struct Md4State {
  uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;

  // s must lie in 1 to 31, since s = 0 would shift by 32, which is undefined. The shift tables
  // below stay between 3 and 19.
  static uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

  // Reads exactly 64 bytes from p. Blocks must be fed in message order, because each one starts
  // from the state the last one left.
  void Block(const uint8_t* p) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) {
      // Little-endian whatever the host's byte order: 01 02 03 04 gives 0x04030201. Widening each
      // byte first keeps the shift by 24 out of signed int.
      x[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 |
             uint32_t{p[4 * i + 3]} << 24;
    }
    // The rounds work on copies, because the values from before the block are added back in at the
    // end.
    uint32_t aa = a, bb = b, cc = c, dd = d;
    auto f = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto g = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto h = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static constexpr int kS1[4] = {3, 7, 11, 19}, kS2[4] = {3, 5, 9, 13}, kS3[4] = {3, 9, 11, 15};
    static constexpr int kR3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    uint32_t* v[4] = {&aa, &dd, &cc, &bb};  // the word each step of a round updates, in turn
    for (int i = 0; i < 16; ++i) {
      // Rotating the index replaces moving the words around. Step 0 updates aa from (bb, cc, dd),
      // step 1 updates dd from (aa, bb, cc), and after four steps the pattern repeats.
      uint32_t& t = *v[i % 4];
      uint32_t* w = v[(i + 1) % 4];
      uint32_t* y = v[(i + 2) % 4];
      uint32_t* z = v[(i + 3) % 4];
      t = rotl(t + f(*z, *y, *w) + x[i], kS1[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
      uint32_t& t = *v[i % 4];
      uint32_t *w = v[(i + 1) % 4], *y = v[(i + 2) % 4], *z = v[(i + 3) % 4];
      // This index walks the message words by columns: 0, 4, 8, 12, then 1, 5, 9, 13 and so on.
      t = rotl(t + g(*z, *y, *w) + x[(i % 4) * 4 + i / 4] + 0x5a827999u, kS2[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
      uint32_t& t = *v[i % 4];
      uint32_t *w = v[(i + 1) % 4], *y = v[(i + 2) % 4], *z = v[(i + 3) % 4];
      // The third round takes the words in the order of kR3, which is the 4-bit reversal of the
      // step number: step 1 reads word 8 and step 3 reads word 12.
      t = rotl(t + h(*z, *y, *w) + x[kR3[i]] + 0x6ed9eba1u, kS3[i % 4]);
    }
    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
};

}  // namespace

// Hashes the whole blocks in place and then builds the padded end in a local buffer. 100 bytes
// give one block from the input and 36 bytes in the tail.
std::array<uint8_t, kMd4Size> Md4(ByteSpan data) {
  Md4State st;
  size_t full = data.size() / 64 * 64;
  for (size_t i = 0; i < full; i += 64) st.Block(data.data() + i);
  uint8_t tail[128] = {};
  size_t rest = data.size() - full;
  // The guard keeps memcpy away from the null pointer that an empty span may hold.
  if (rest > 0) std::memcpy(tail, data.data() + full, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length must fit after the data. With 55 bytes left they just fill
  // one block; with 56 a second block is needed.
  size_t len = rest < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // The length in bits goes into the last 8 bytes, low byte first. The bytes between it and 0x80
  // are zero from the initializer.
  for (int i = 0; i < 8; ++i) tail[len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t i = 0; i < len; i += 64) st.Block(tail + i);
  std::array<uint8_t, kMd4Size> out{};
  const uint32_t words[4] = {st.a, st.b, st.c, st.d};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(words[i] >> (8 * j));
  }
  return out;
}

namespace {

// The state shared by the streaming hashes.
struct StreamingDigest {
  const EVP_MD* md;
  MdCtxPtr ctx;

  explicit StreamingDigest(const EVP_MD* m) : md(m), ctx(EVP_MD_CTX_new()) {
    ZARN_CHECK(md != nullptr && ctx != nullptr, "crypto: hash context (no memory or no provider)");
    Reset();
  }
  // Starts a new message with the same algorithm. It also serves the constructor, so a new object
  // and a reset one are in the same state.
  void Reset() {
    ZARN_CHECK(EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1, "crypto: hash init failed");
  }
  void Write(ByteSpan data) {
    ZARN_CHECK(data.empty() || EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1,
               "crypto: hash update failed");
  }
  template <size_t N>
  std::array<uint8_t, N> Sum() const {
    // Finishing a context ends its use, so a copy is finished instead. The object stays unchanged:
    // Sum can be called repeatedly, and Write can go on after it.
    MdCtxPtr copy(EVP_MD_CTX_new());
    std::array<uint8_t, N> out{};
    unsigned int len = 0;
    // N must be the digest size of md. The length test catches a hasher that asks for the wrong
    // size.
    ZARN_CHECK(copy != nullptr && EVP_MD_CTX_copy_ex(copy.get(), ctx.get()) == 1 &&
                   EVP_DigestFinal_ex(copy.get(), out.data(), &len) == 1 && len == N,
               "crypto: hash final failed (no memory or no provider)");
    return out;
  }
};

}  // namespace

struct Sha256Hasher::Impl : StreamingDigest {
  Impl() : StreamingDigest(sha256Md()) {}
};
Sha256Hasher::Sha256Hasher() : impl_(std::make_unique<Impl>()) {}
// The special members are defined here, where Impl is a complete type. A moved-from hasher has no
// Impl left and may only be destroyed or assigned to.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;
void Sha256Hasher::Write(ByteSpan data) { impl_->Write(data); }
std::array<uint8_t, kSha256Size> Sha256Hasher::Sum() const { return impl_->Sum<kSha256Size>(); }
void Sha256Hasher::Reset() { impl_->Reset(); }

struct Blake2s256Hasher::Impl : StreamingDigest {
  Impl() : StreamingDigest(blake2sMd()) {}
};
Blake2s256Hasher::Blake2s256Hasher() : impl_(std::make_unique<Impl>()) {}
Blake2s256Hasher::Blake2s256Hasher(Blake2s256Hasher&&) noexcept = default;
Blake2s256Hasher& Blake2s256Hasher::operator=(Blake2s256Hasher&&) noexcept = default;
Blake2s256Hasher::~Blake2s256Hasher() = default;
void Blake2s256Hasher::Write(ByteSpan data) { impl_->Write(data); }
std::array<uint8_t, kBlake2s256Size> Blake2s256Hasher::Sum() const {
  return impl_->Sum<kBlake2s256Size>();
}
void Blake2s256Hasher::Reset() { impl_->Reset(); }

// CRC-32C, slicing by eight over tables for the reflected Castagnoli polynomial.
namespace {
// t[0][i] is the remainder for the single byte i, and t[s][i] is that for byte i followed by s
// zero bytes. This lets eight input bytes be looked up independently and combined by XOR.
struct Crc32cTables {
  uint32_t t[8][256];
  constexpr Crc32cTables() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One bit per turn, low bit first. For i = 0x80, seven plain shifts leave 1 and the eighth
      // gives the polynomial itself, so t[0][0x80] is 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[0][i] = c;
    }
    // Needs its own loop after t[0] is complete, because the low byte of an entry can point
    // anywhere in t[0].
    for (uint32_t i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};
// Computed at compile time, so there is no start-up cost or initialization order to mind. The
// tables take 8 KiB.
constexpr Crc32cTables kCrc32c;
}  // namespace

// crc is the result for the data before this piece, 0 at the start. The inversions on entry and
// exit cancel between calls, so Crc32c(b, Crc32c(a, 0)) equals the CRC of a and b joined.
uint32_t Crc32c(ByteSpan data, uint32_t crc) {
  const auto& t = kCrc32c.t;
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    // The running value is mixed into the first four bytes only, as it is 32 bits wide. Assembling
    // them byte by byte works at any alignment and on any byte order.
    const uint32_t lo =
        c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    // The first byte has seven more behind it in this group and so uses t[7], while the last has
    // none and uses t[0].
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

// ---- MACs and key derivation ----

std::array<uint8_t, kSha256Size> HmacSha256(ByteSpan key, ByteSpan data) {
  return hmac<kSha256Size>(sha256Md(), key, data);
}

std::array<uint8_t, kBlake2s256Size> HmacBlake2s256(ByteSpan key, ByteSpan data) {
  return hmac<kBlake2s256Size>(blake2sMd(), key, data);
}
std::array<uint8_t, kMd5Size> HmacMd5(ByteSpan key, ByteSpan data) {
  return hmac<kMd5Size>(md5Md(), key, data);
}

std::array<uint8_t, kSha256Size> HkdfSha256Extract(ByteSpan salt, ByteSpan secret) {
  // HMAC pads its key with zeros, so an empty salt is the same as HashLen zero bytes.
  return HmacSha256(salt, secret);
}

namespace {

// Shared by the extract-and-expand and expand-only calls; mode selects which steps OpenSSL runs.
// An expand-only caller must pass an already extracted key.
Result<std::vector<uint8_t>> hkdf(int mode, ByteSpan key, ByteSpan salt, ByteSpan info,
                                  size_t length, bool sha384 = false) {
  // HKDF numbers its output blocks with one byte, starting at 1, so 255 blocks is the limit: 8160
  // bytes with SHA-256 and 12240 with SHA-384.
  if (length == 0 || length > 255 * (sha384 ? kSha384Size : kSha256Size)) {
    return std::unexpected(Errorf("%w: HKDF-%s output of %d bytes", ErrInvalidLength,
                                  sha384 ? "SHA384" : "SHA256", length));
  }
  if (hkdfKdf() == nullptr) return std::unexpected(libraryError("HKDF unavailable"));
  KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdfKdf()));
  if (ctx == nullptr) return std::unexpected(libraryError("HKDF context"));
  // The parameter constructor takes a non-const pointer, though the KDF only reads the name. The
  // same holds for the casts on key, salt and info.
  char* digestName = const_cast<char*>(sha384 ? "SHA384" : "SHA256");
  // Room for mode, digest, key, salt, info and the end marker. Another parameter needs a larger
  // array.
  OSSL_PARAM params[6];
  size_t n = 0;
  // The parameters hold pointers, here to the local mode, so everything they refer to must live
  // until EVP_KDF_derive returns.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(ptr(key)), key.size());
  // An empty salt or info is left out and not passed as a null pointer. HKDF gives a missing salt
  // the meaning of all zeros and a missing info that of an empty string.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  std::vector<uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // Wipes whatever key material a failed derivation may have written before the vector's memory
    // is released.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(libraryError("HKDF derive"));
  }
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> HkdfSha256Expand(ByteSpan prk, ByteSpan info, size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length);
}

Result<std::vector<uint8_t>> HkdfSha384Expand(ByteSpan prk, ByteSpan info, size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, length, true);
}

Result<std::vector<uint8_t>> HkdfSha256(ByteSpan secret, ByteSpan salt, ByteSpan info,
                                        size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, secret, salt, info, length);
}

Result<std::vector<uint8_t>> Pbkdf2Sha1(ByteSpan password, ByteSpan salt, int iterations,
                                        size_t length) {
  if (iterations < 1) {
    return std::unexpected(Errorf("%w: PBKDF2 iteration count %d", ErrInvalidLength, iterations));
  }
  // OpenSSL takes these three sizes as int, so larger ones are refused before the casts below
  // could change them.
  if (length == 0 || length > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      password.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      salt.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(Errorf("%w: PBKDF2 output of %d bytes", ErrInvalidLength, length));
  }
  std::vector<uint8_t> out(length);
  if (PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(ptr(password)),
                             static_cast<int>(password.size()), ptr(salt),
                             static_cast<int>(salt.size()), iterations, static_cast<int>(length),
                             out.data()) != 1) {
    return std::unexpected(libraryError("PBKDF2"));
  }
  return out;
}

}  // namespace base
