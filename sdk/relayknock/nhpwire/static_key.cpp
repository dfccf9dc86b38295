/*
 * Keeps 32-byte secrets in bounded least-recently-used caches, one inside each StaticKey and two
 * shared by the process. A cache pairs a list ordered by use with a map from identifier to list
 * node, and one mutex guards both. For the process-wide caches, a private key is first hashed into
 * an identity, which MakeId joins with the peer's key to form the lookup identifier.
 */
#include "sdk/relayknock/nhpwire/static_key.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/check.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/nhpwire/wire_internal.h"

namespace sdk::relayknock::nhpwire {

// ---- SecretCache ----

SecretCache::Id SecretCache::MakeId(base::ByteSpan own, base::ByteSpan peer) {
  // Zero-filled first, so a short or empty part leaves zeros in its half; bytes past 32 are
  // ignored.
  Id id{};
  std::copy_n(own.begin(), std::min<size_t>(own.size(), 32), id.begin());
  std::copy_n(peer.begin(), std::min<size_t>(peer.size(), 32), id.begin() + 32);
  return id;
}

bool SecretCache::Get(const Id& id, std::span<uint8_t, kSecretSize> out) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) {
    ++misses_;
    return false;
  }
  ++hits_;
  // Splicing relinks the node without moving it, so the iterators held in index_ stay valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  std::copy_n(it->second->secret.data(), kSecretSize, out.begin());
  return true;
}

void SecretCache::Put(const Id& id, base::ByteSpan secret) {
  // With capacity 0 the eviction below would call back() on an empty list.
  if (secret.size() != kSecretSize || capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    it->second->secret = base::SecretBytes(secret);  // the old one is wiped
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    // The index entry goes first, because its id is read from the node that pop_back destroys.
    // With capacity 2, storing a and b, reading a, then storing c evicts b.
    index_.erase(lru_.back().id);
    lru_.pop_back();  // its SecretBytes wipes the secret
  }
  lru_.push_front(Entry{id, base::SecretBytes(secret)});
  index_.emplace(id, lru_.begin());
}

void SecretCache::Clear() {
  std::lock_guard lock(mu_);
  // The hit and miss counts survive a clear, so compare differences rather than totals.
  index_.clear();
  lru_.clear();
}

SecretCache::Stats SecretCache::GetStats() const {
  std::lock_guard lock(mu_);
  return Stats{hits_, misses_, lru_.size()};
}

// ---- StaticKey ----

base::Result<std::unique_ptr<StaticKey>> StaticKey::New(base::ByteSpan privateKey,
                                                        size_t cacheCapacity) {
  auto pub = X25519Public(privateKey);
  if (!pub) return std::unexpected(pub.error());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<StaticKey> key(new StaticKey(privateKey, cacheCapacity));
  key->pub_ = *pub;
  return key;
}

// ---- The initiator's process-wide caches ----
//
// Allocated once and never destroyed: tasks may still use them while the process ends. Both
// are bounded, and PurgeProcessStaticSecrets wipes them.

SecretCache& processSecrets() {
  static SecretCache* const cache = new SecretCache(kProcessCacheCapacity);
  return *cache;
}

SecretCache& processPublicKeys() {
  static SecretCache* const cache = new SecretCache(kProcessPublicKeyCapacity);
  return *cache;
}

std::array<uint8_t, 32> processKeyIdentity(base::ByteSpan privateKey) {
  // BLAKE2b-256 keyed with 32 bytes drawn once per process.
  static const std::array<uint8_t, crypto_generichash_KEYBYTES> hashKey = [] {
    // Returns 1 when already initialised, hence the test for not negative.
    ZARN_CHECK(sodium_init() >= 0, "nhpwire: libsodium does not start");
    std::array<uint8_t, crypto_generichash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<uint8_t, 32> id{};
  // Fails only for sizes outside the function's range, which these are not.
  ZARN_CHECK(crypto_generichash(id.data(), id.size(), privateKey.data(), privateKey.size(),
                                hashKey.data(), hashKey.size()) == 0,
             "nhpwire: key identity hash refused its sizes");
  return id;
}

void PurgeProcessStaticSecrets() {
  // The per-process hash key stays, so identities computed earlier still match afterwards.
  processSecrets().Clear();
  processPublicKeys().Clear();
}

}  // namespace sdk::relayknock::nhpwire
