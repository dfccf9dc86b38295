// Secret buffers, wiping and randomness over OpenSSL 3. The primitives are in crypto_hash.cpp
// (hashes, MACs, key derivation), crypto_aead.cpp (ciphers), crypto_x25519.cpp and crypto_ecdsa.cpp.
#include <algorithm>

#include "base/crypto_internal.h"

namespace base {

using namespace crypto_internal;

// ---- Secrets ----

SecretBytes::SecretBytes(size_t size) : data_(new uint8_t[size > 0 ? size : 1]()), size_(size) {}

SecretBytes::SecretBytes(ByteSpan data) : SecretBytes(data.size()) {
  // The check keeps a null pointer from an empty span out of memcpy.
  if (!data.empty()) std::memcpy(data_.get(), data.data(), data.size());
}

SecretBytes SecretBytes::Take(std::string& text) {
  SecretBytes out(BytesOf(text));
  WipeString(text);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this check a self-move would wipe the very bytes it should keep.
  if (this != &other) {
    Wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { Wipe(); }

void SecretBytes::Wipe() {
  if (data_ != nullptr) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void WipeString(std::string& s) {
  // Covers the whole capacity, since bytes of longer earlier contents can lie past the current
  // size.
  if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

void AppendWiped(std::string& s, std::string_view data) {
  // Grows by hand because the string's own reallocation would free the old buffer unwiped. With
  // size 10, capacity 15 and 10 more bytes, 20 exceeds 15 and 30 is reserved. data must not point
  // into s, whose old buffer is wiped before data is read.
  if (s.size() + data.size() > s.capacity()) {
    std::string grown;
    grown.reserve(std::max(s.size() + data.size(), s.capacity() * 2));
    grown.append(s);
    WipeString(s);
    s.swap(grown);
  }
  s.append(data);
}

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  // Lengths are compared openly; only the contents get a constant-time comparison.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(ptr(a), ptr(b), a.size()) == 0;
}

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int count, so larger requests go in pieces, and out may be partly filled
    // on failure.
    const size_t n = std::min<size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return ErrRandom;
    }
    done += n;
  }
  return Error();
}

Result<std::vector<uint8_t>> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (Error err = RandomBytes(std::span<uint8_t>(out)); err) return std::unexpected(err);
  return out;
}

}  // namespace base
