// Static X25519 keys and the static-static secrets they agree with peers.
//
// Every packet's handshake agrees two X25519 secrets: one with the sender's ephemeral key and
// one between the two static keys. The second depends on nothing but the pair of static keys,
// so it is the same for every packet between them; keeping it saves one variable-base scalar
// multiplication per packet on each side. A kept secret is exactly as sensitive as the private
// key it came from: it lives in SecretBytes, is wiped when evicted, cleared or destroyed, and
// is kept no longer than the object that owns the cache.
//
// Who owns the cache:
// - A responder (the stand-in's cells and hub) holds its key as a StaticKey, whose cache lives
//   and dies with it; a peer enters it only once the peer has proved the secret (its sealed
//   timestamp opened).
// - The initiator's functions (BuildMessage, DecryptReplyMessage) take raw key bytes, so there
//   is no object to own a cache. They share one process-wide cache, bounded to
//   kProcessCacheCapacity secrets (least recently used out first), keyed by (a keyed hash of the
//   own private key, the peer's public key). The hash key is drawn at random once per process,
//   so the identifier says nothing about the private key outside this process. The public
//   halves of the own keys are kept the same way (kProcessPublicKeyCapacity keys). A caller
//   that retires a key calls PurgeProcessStaticSecrets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "base/crypto.h"
#include "base/error.h"

namespace sdk::relayknock::nhpwire {

// A bounded map from (own key identity, peer public key) to a 32-byte secret. When full, the
// least recently used entry is evicted; every secret is wiped when it leaves. Thread-safe.
class SecretCache {
 public:
  static constexpr size_t kSecretSize = 32;
  using Id = std::array<uint8_t, 64>;  // own identity (32 bytes), then the peer's public key

  struct Stats {
    uint64_t Hits = 0;
    uint64_t Misses = 0;
    size_t Size = 0;
  };

  explicit SecretCache(size_t capacity) : capacity_(capacity) {}
  SecretCache(const SecretCache&) = delete;
  SecretCache& operator=(const SecretCache&) = delete;

  static Id MakeId(base::ByteSpan own, base::ByteSpan peer);

  // Copies the secret kept for id into out and returns true, or returns false.
  bool Get(const Id& id, std::span<uint8_t, kSecretSize> out);
  // Keeps a secret for id (replacing any kept one), evicting the least recently used entry when
  // the cache is full. A secret of another size is not kept.
  void Put(const Id& id, base::ByteSpan secret);
  // Wipes and drops every entry.
  void Clear();
  Stats GetStats() const;

 private:
  struct Entry {
    Id id;
    base::SecretBytes secret;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::map<Id, std::list<Entry>::iterator> index_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

// An own static X25519 key: the private key (copied, wiped on destruction), its public half,
// and a cache of the static-static secrets agreed with the peers that proved them.
class StaticKey {
 public:
  static constexpr size_t kDefaultCacheCapacity = 1024;

  static base::Result<std::unique_ptr<StaticKey>> New(
      base::ByteSpan privateKey, size_t cacheCapacity = kDefaultCacheCapacity);
  StaticKey(const StaticKey&) = delete;
  StaticKey& operator=(const StaticKey&) = delete;

  base::ByteSpan Private() const { return priv_.span(); }
  const std::array<uint8_t, 32>& Public() const { return pub_; }

  // The cache of agreed secrets (used by the codec; thread-safe).
  SecretCache& Secrets() const { return secrets_; }

 private:
  StaticKey(base::ByteSpan privateKey, size_t cacheCapacity)
      : priv_(privateKey), secrets_(cacheCapacity) {}

  base::SecretBytes priv_;
  std::array<uint8_t, 32> pub_{};
  mutable SecretCache secrets_;
};

inline constexpr size_t kProcessCacheCapacity = 64;
inline constexpr size_t kProcessPublicKeyCapacity = 16;

// Wipes every secret and public key that the initiator's functions keep process-wide.
void PurgeProcessStaticSecrets();

}  // namespace sdk::relayknock::nhpwire
