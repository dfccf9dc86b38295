// NHP over HTTPS: one packet POSTed to the service's relay, which hands it to the cell whose
// static key the path names and returns the cell's answer as the body. Used where UDP cannot
// be (opening a link in a consumer's network, requesting a CRID link).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/http/http.h"
#include "sdk/relayknock/fingerprint.h"
#include "sdk/relayknock/message.h"

namespace sdk::relayknock {

// Sends the relay's requests. Null means a shared default client with no time-out of its own:
// the caller's context bounds the exchange. Redirects are not followed.
using HTTPDoer = base::http::Doer;

// The most of a relay answer's body that is read; the rest is dropped.
inline constexpr size_t kMaxRelayReply = 4096;

// A relay that could not be reached or refused the packet. Status is the HTTP status, 0 when
// no answer arrived. Its text is Msg, or "relay error" when Msg is blank.
class RelayError : public base::ErrorValue {
 public:
  RelayError(int status, std::string msg) : Status(status), Msg(std::move(msg)) {}
  std::string Message() const override;

  int Status = 0;
  std::string Msg;
};

// POSTs one packet of type 1 (KNK), 8 (RKN) or 16 (EXT) to relayBase + "/relay/" +
// fingerprint and returns the body of a 200 answer (at most kMaxRelayReply bytes).
base::Result<std::vector<uint8_t>> RelayPost(const base::Context& ctx, HTTPDoer* doer,
                                             std::string_view relayBase,
                                             std::string_view fingerprint, base::ByteSpan packet);

// One knock through the relay, no retries: a KNK sealed to serverStaticPub with the body,
// from the device key (a fresh random key for this knock alone when empty). The result is the
// decrypted acknowledgement, or a cookie challenge whatever its counter. The caller wipes the
// reply body (dropping the Reply does).
base::Result<Reply> Knock(const base::Context& ctx, std::string_view relayBase,
                          base::ByteSpan serverStaticPub, base::ByteSpan body, HTTPDoer* doer,
                          base::ByteSpan deviceStaticPriv);

}  // namespace sdk::relayknock
