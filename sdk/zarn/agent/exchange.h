// The one bounded retry loop under every UDP request of the device agent that expects one
// answer: at most four attempts within a 30 s budget, a randomised back-off between them, the
// caller's parser and retry classifier, and a phase error built by the caller once the attempts
// or the time run out. The loop keeps no state between calls and writes nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "sdk/relayknock/message.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"

namespace sdk::zarn {

inline constexpr int kAssignmentMaxAttempts = 4;
inline constexpr base::Duration kAssignmentBudget = base::kSecond * 30;
inline constexpr base::Duration kAssignmentBackoffBase = base::kMillisecond * 500;
inline constexpr base::Duration kAssignmentBackoffCap = base::kSecond * 8;
inline constexpr size_t kAssignmentRequestNonceBytes = 32;

// The tuning of one exchange. The name comes from the hub assignment; every exchange of the
// device agent runs on it.
struct assignmentConfig {
  int maxAttempts = kAssignmentMaxAttempts;
  base::Duration budget = kAssignmentBudget;
  // Every reading of the time, the budget and (by default) the waits are measured on it.
  base::Clock* clock = nullptr;
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
  // A duration in [0, window).
  std::function<base::Result<base::Duration>(base::Duration window)> jitter;
  // The fresh request nonce of callers that put one into their body (32 bytes).
  std::function<base::Result<base::SecretBytes>()> nonceSource;

  // The wait after attempt n (1 for the wait after the first attempt): a jitter below the
  // window 0.5 s << (n-1), capped at 8 s, or retryAfter when that is longer.
  base::Result<base::Duration> backoff(int attempt, base::Duration retryAfter) const;
};

// Adjusts an assignmentConfig; an empty one is refused.
using AssignmentOption = std::function<base::Error(assignmentConfig&)>;

// The defaults on clock (the real clock when null), then each option in order.
base::Result<assignmentConfig> newAssignmentConfig(const std::vector<AssignmentOption>& options,
                                                   base::Clock* clock = nullptr);

// The defaults: a wait on the clock that ends early with the context, and a uniform draw from
// the system CSPRNG.
base::Error sleepAssignmentBackoff(base::Clock& clock, const base::Context& ctx, base::Duration d);
base::Result<base::Duration> cryptoAssignmentJitter(base::Duration window);

// The pieces a caller passes to one exchange.
using nativeSendFunc = std::function<base::Result<relayknock::Reply>(
    const base::Context&, const relayknock::nativeudp::Endpoint&, base::ByteSpan body,
    const relayknock::nativeudp::Options&)>;
struct retryInfo {
  base::Duration retryAfter;
  bool retryable = false;
};
using retryClassifier = std::function<retryInfo(const base::Error&)>;
using phaseErrorFunc = std::function<base::Error(int attempts, base::Duration elapsed, base::Error last)>;
using continuityCheck = std::function<base::Error()>;
// Reads one reply body that arrived at the given time; keeps what it parsed itself.
using rawReplyParser = std::function<base::Error(base::ByteSpan body, base::Time arrival)>;

struct nativeExchange {
  relayknock::nativeudp::Endpoint endpoint;
  base::ByteSpan body;  // sent unchanged in every attempt; the caller owns and wipes it
  continuityCheck continuity;  // run before every attempt when set
  nativeSendFunc send;
  retryClassifier classify;
  relayknock::nativeudp::Options udp;
  phaseErrorFunc phaseError;
};

// The loop over a type-erased parser; runNativeExchange is the typed form.
base::Error runNativeExchangeRaw(const base::Context& ctx, const assignmentConfig& cfg,
                                 const nativeExchange& ex, const rawReplyParser& parse);

// Runs one exchange and returns exactly one of the parsed result or an error.
template <class T>
base::Result<T> runNativeExchange(const base::Context& ctx, const assignmentConfig& cfg,
                                  const nativeExchange& ex,
                                  const std::function<base::Result<T>(base::ByteSpan, base::Time)>& parse) {
  std::optional<T> out;
  base::Error err = runNativeExchangeRaw(ctx, cfg, ex, [&](base::ByteSpan body, base::Time arrival) {
    base::Result<T> r = parse(body, arrival);
    if (!r) return r.error();
    out.emplace(std::move(*r));
    return base::Error();
  });
  if (err) return std::unexpected(err);
  return std::move(*out);
}

// The UDP layer's failures that another attempt may cure: an exchange that failed (silence
// included) or a name that did not resolve.
bool nativeTransportRetryable(const base::Error& err);
// The hub assignment's classifier: transport failures, and the refusals "unavailable", "rate
// limited" and "reassignment in progress" after their retry-after.
retryInfo assignmentRetryInfo(const base::Error& err);
// The registration's classifier: transport failures only.
retryInfo registrationRetryInfo(const base::Error& err);

// The text and wrapped errors shared by the phase errors of an exhausted budget: the kind's text
// alone without a last error.
std::string budgetExhaustedMessage(const base::Kind& kind, std::string_view phase, std::string_view advice,
                                   int attempts, base::Duration elapsed, const base::Error& last);
std::vector<base::Error> budgetExhaustedUnwrap(const base::Kind& kind, const base::Error& last);

// The hub assignment's phase error.
base::Error newAssignmentRecovery(int attempts, base::Duration elapsed, base::Error last);

}  // namespace sdk::zarn
