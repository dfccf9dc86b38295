/*
 * Judges whether a request may be repeated, how long to wait first, and how the program identifies
 * itself and its requests. The verdict of retrySafe, or an intent bound in the context, is meant
 * as the last argument of retryableStatus; the result of retryDelay is then the delay for backoff.
 * No function here loops, counts attempts or keeps state between calls.
 */
#include "apps/cli/api/retry.h"

#include <array>
#include <cstdint>

#include "apps/cli/api/service_error.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/header.h"
#include "base/strings.h"

namespace cli::api {
namespace {

constexpr base::ContextKey<bool> requestRetryIntentKey{"zarnapi.requestRetryIntent"};

// The match is case-sensitive, so "get" does not count as a safe method.
bool isSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

}  // namespace

base::Context withRetryIntent(const base::Context& ctx, bool allow) {
  return base::WithValue(ctx, requestRetryIntentKey, allow);
}

std::optional<bool> retryIntent(const base::Context& ctx) {
  return ctx.Value(requestRetryIntentKey);
}

bool retrySafe(std::string_view method, std::string_view idempotencyKey,
               std::string_view escapedPath, std::string_view basePath) {
  if (!base::TrimSpace(idempotencyKey).empty()) return true;
  if (isSafeMethod(method)) return true;
  if (method != "POST") return false;
  // With basePath "/api", "/api/v1/resources/abc/share" leaves "abc/share" and the id "abc", while
  // the same path without "/api" is refused.
  std::string prefix = std::string(basePath) + "/v1/resources/";
  if (!base::HasPrefix(escapedPath, prefix)) return false;
  std::string_view rest = escapedPath.substr(prefix.size());
  if (!base::HasSuffix(rest, "/share")) return false;
  std::string_view id = base::TrimSuffix(rest, "/share");
  // The id must be one segment: "a/b/share" gives "a/b" and "/share" gives nothing, and both are
  // refused.
  return !id.empty() && id.find('/') == std::string_view::npos;
}

bool retryableStatus(int status, std::string_view method, std::string_view idempotencyKey,
                     bool requestRetrySafe) {
  switch (status) {
    case 429:
      return requestRetrySafe;
    case 503:
      // requestRetrySafe plays no part here, so a share POST without a key is repeated after 429
      // but not after 503, and an allowing intent cannot widen that.
      return isSafeMethod(method) || !base::TrimSpace(idempotencyKey).empty();
    default:
      return false;
  }
}

base::Duration retryDelay(std::string_view retryAfter, int attempt) {
  uint64_t seconds = 0;
  if (parseUintDecimal(base::TrimSpace(retryAfter), &seconds) && seconds > 0) {
    // Comparing plain counts before multiplying keeps a huge value such as 18446744073709551615
    // away from the signed cast: 14 gives 14 s, 15 and above give the cap.
    if (seconds < static_cast<uint64_t>(kMaxRetryAfter / base::kSecond)) {
      return base::kSecond * static_cast<int64_t>(seconds);
    }
    return kMaxRetryAfter;
  }
  return kRetryStep * attempt;
}

base::Error backoff(const base::Context& ctx, base::Duration delay,
                    const std::function<void(base::Duration)>& sleep, base::Clock& clock) {
  if (base::Error err = ctx.Err()) return err;
  if (sleep) {
    sleep(delay);
    // The hook returns nothing, so a context that ended while it ran shows up only by asking
    // again.
    return ctx.Err();
  }
  return clock.Sleep(ctx, delay);
}

std::string randomRequestID() {
  std::array<uint8_t, 16> bytes{};
  if (base::RandomBytes(bytes)) return std::string(kFallbackRequestID);
  return base::EncodeHex(bytes);
}

bool ValidClientProduct(std::string_view product) {
  if (product.size() > 64) return false;
  auto [name, version, found] = base::Cut(product, "/");
  // Both halves are HTTP tokens, as header field names are.
  if (!found || !base::http::ValidHeaderName(name) || !base::http::ValidHeaderName(version)) return false;
  // The slash is part of the compared prefix, so "zarn-clix/9" passes while "ZARN-CLI/9" does not.
  return !base::HasPrefix(base::ToLowerASCII(product), "zarn-cli/");
}

std::string cliUserAgent(std::string_view version, std::string_view clientProduct) {
  std::string ua = "zarn-cli/" + std::string(version);
  if (ValidClientProduct(clientProduct)) ua = std::string(clientProduct) + " " + ua;
  return ua;
}

}  // namespace cli::api
