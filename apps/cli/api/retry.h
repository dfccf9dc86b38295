// The retry rules of the program's REST transport: which requests may be sent again, after
// which answers, and how long to wait in between.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace cli::api {

inline constexpr base::Duration kDefaultExchangeTimeout = base::kSecond * 30;
inline constexpr int kMaxAttempts = 3;
inline constexpr base::Duration kMaxRetryAfter = base::kSecond * 15;
inline constexpr base::Duration kRetryStep = base::kMillisecond * 500;

inline constexpr std::string_view kOwnerHeader = "X-ZARN-Owner";
inline constexpr std::string_view kRequestIDHeader = "X-Request-Id";
inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";
inline constexpr std::string_view kFallbackRequestID = "zarn-cli-request";

// The retry intent carried in a request's context. When present it decides whether the
// transport may retry the request (under the usual status rules); when absent the transport
// judges the request itself (retrySafe).
base::Context withRetryIntent(const base::Context& ctx, bool allow);
std::optional<bool> retryIntent(const base::Context& ctx);

// Whether a request may be sent again when the service asks it to slow down: it carries an
// idempotency key (not blank), or its method is GET, HEAD or OPTIONS, or it is a POST to
// basePath + "/v1/resources/{id}/share" (minting a share link may be repeated). escapedPath
// is the request URL's escaped path.
bool retrySafe(std::string_view method, std::string_view idempotencyKey,
               std::string_view escapedPath, std::string_view basePath);

// Whether an answer of this status may be retried: 429 when the request is retry-safe; 503
// for GET, HEAD and OPTIONS and for requests with an idempotency key; nothing else.
bool retryableStatus(int status, std::string_view method, std::string_view idempotencyKey,
                     bool requestRetrySafe);

// The wait before attempt n + 1: a positive decimal Retry-After (in seconds, capped at 15 s),
// else n x 500 ms.
base::Duration retryDelay(std::string_view retryAfter, int attempt);

// Waits for delay unless ctx ends first (then its error). With a sleep hook the hook replaces
// the wait and the context is checked after it; otherwise the wait runs on clock.
base::Error backoff(const base::Context& ctx, base::Duration delay,
                    const std::function<void(base::Duration)>& sleep, base::Clock& clock);

// 16 bytes of the system's random source as 32 lower-case hexadecimal characters, or
// "zarn-cli-request" when the source fails.
std::string randomRequestID();

// A product token that may prefix the program's User-Agent: at most 64 bytes, one or more
// HTTP token characters, "/", one or more token characters, and not starting with
// "zarn-cli/" in any letter case.
bool ValidClientProduct(std::string_view product);

// "zarn-cli/VERSION", prefixed by a valid client product and a space.
std::string cliUserAgent(std::string_view version, std::string_view clientProduct);

}  // namespace cli::api
