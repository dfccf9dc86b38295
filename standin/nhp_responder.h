// The server half of NHP for the stand-in's cells and hub: opens initiator packets sealed to
// its static key, and seals replies (of any type, for fault injection) to their senders.
//
// A cookie challenge (type 7) carries a cookie bound to the packet's source (the peer address
// a transport passes in) and to the current cookie period; the knock repeated with it (RKN) and
// the hub's list proof (LST with the proof flag) must carry the cookie of their own source
// from the current or the previous period. Packets are accepted only within MaxClockSkew of the
// clock, and never twice: a sender's timestamps may not go back, and an exact repeat (same
// sender, timestamp and counter) is refused.
//
// The static-static secret of every sender whose packet opened is kept (wiped when evicted and
// when the responder goes), so a sender's later packets and the replies to it cost one X25519
// agreement less each.
//
// Safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/relayknock/nhpwire/static_key.h"

namespace standin {

// Every refusal of Open wraps this.
inline constexpr base::Kind ErrNHPPacketRefused{"standin: NHP packet refused"};

using NHPKey = std::array<uint8_t, 32>;

// An authenticated initiator packet.
struct NHPRequest {
  int Type = 0;
  uint16_t Flags = 0;
  uint64_t Counter = 0;
  uint64_t TimestampNanos = 0;
  NHPKey SenderStaticPub{};
  base::SecretBytes Body;     // inflated; wiped when dropped
  bool CookieProven = false;  // an RKN or LST proof whose cookie matched
  std::string Source;         // the packet's source, with its port when the service knows it
};

struct NHPResponderOptions {
  base::ByteSpan StaticPriv;                   // the cell's or hub's X25519 key; copied
  size_t PeerCacheCapacity = sdk::relayknock::nhpwire::StaticKey::kDefaultCacheCapacity;
  base::Clock* Clock = nullptr;                // the real clock when null
  sdk::cryptoutil::RandomSource Random;        // the system CSPRNG when empty
  base::ByteSpan CookieSecret;                 // 32 bytes; drawn from Random when empty
  base::Duration MaxClockSkew = base::kMinute * 2;
  base::Duration CookiePeriod = base::kMinute * 2;
  bool RejectReplays = true;
};

// How a reply is sealed.
struct NHPReplyOptions {
  bool Compress = false;
  uint16_t Flags = 0;  // extra header flags, to send replies outside the profile
};

class NHPResponder {
 public:
  static base::Result<std::unique_ptr<NHPResponder>> New(const NHPResponderOptions& opts);

  NHPResponder(const NHPResponder&) = delete;
  NHPResponder& operator=(const NHPResponder&) = delete;

  const NHPKey& StaticPub() const { return key_->Public(); }
  // The responder's key and its cache of the secrets agreed with senders.
  const sdk::relayknock::nhpwire::StaticKey& Key() const { return *key_; }

  // Authenticates and opens an initiator packet (types 1, 5, 8, 12, 13, 16) that arrived from
  // source. Every refusal wraps ErrNHPPacketRefused.
  base::Result<NHPRequest> Open(base::ByteSpan packet, std::string_view source = {});

  // Seals a reply of any type to the request's sender, echoing its counter.
  base::Result<std::vector<uint8_t>> Reply(const NHPRequest& to, int type, base::ByteSpan body,
                                           const NHPReplyOptions& opts = {});
  // The same for any recipient and counter.
  base::Result<std::vector<uint8_t>> Seal(const NHPKey& recipientStaticPub, uint64_t counter,
                                          int type, base::ByteSpan body,
                                          const NHPReplyOptions& opts = {});

  // A cookie challenge answering the request: {"trxId":<counter>,"cookie":"<Base64>"}.
  base::Result<std::vector<uint8_t>> Challenge(const NHPRequest& to, std::string_view source);
  // The cookie that source must prove now.
  base::SecretBytes CookieFor(std::string_view source);

 private:
  NHPResponder(const NHPResponderOptions& opts,
               std::unique_ptr<sdk::relayknock::nhpwire::StaticKey> key);
  base::SecretBytes cookieAt(int64_t period, std::string_view source) const;
  int64_t period();
  base::Error checkFreshness(const NHPRequest& req);

  std::unique_ptr<sdk::relayknock::nhpwire::StaticKey> key_;
  base::SecretBytes cookieSecret_;
  base::Clock* clock_;
  sdk::cryptoutil::RandomSource random_;
  base::Duration maxSkew_;
  base::Duration cookiePeriod_;
  bool rejectReplays_;

  struct Seen {
    uint64_t timestamp = 0;
    std::set<uint64_t> counters;  // the counters accepted at that timestamp
  };
  std::mutex mu_;
  std::map<NHPKey, Seen> seen_;
};

}  // namespace standin
