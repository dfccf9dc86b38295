// Request execution: every REST call of the SDK is built, authorised, sent, read under a size cap
// and judged here. Failures fall into three families callers rely on:
//   - the request was certainly not sent: a plain error (config, encoding, building, authorising);
//   - the service refused it: an APIError (a 4xx, which did not take effect);
//   - it may have taken effect: an error that Is ErrAPIRequestOutcomeUnknown (a transport failure,
//     a non-2xx answer outside 4xx, a 2xx answer with the wrong status or an unusable body).
// The executor never retries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/io.h"
#include "base/time.h"
#include "sdk/zarn/client/client.h"
#include "base/http/http.h"
#include "sdk/zarn/errors.h"

namespace sdk::zarn {

inline constexpr int64_t kDefaultResponseCap = 1048576;
inline constexpr int64_t kAccessRulesResponseCap = 2097152;
inline constexpr std::string_view kAccessRulesPath = "/v1/me/access-rules";
inline constexpr int64_t kResponseDrainLimit = 524288;
inline constexpr size_t kAPIErrorSnippetBytes = 512;

// A non-2xx answer (or a failed read of one).
class APIError final : public base::ErrorValue {
 public:
  int64_t StatusCode = 0;
  std::string Code;
  std::string Type;
  std::string Title;
  std::string Detail;
  base::Error err;  // the read failure, for answers whose body could not be read

  // "zarn: API error 404: DETAIL" (or the title, or nothing after the status).
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  // ErrResourceNameRequired: a 400 with code "name_required". ErrAPIRequestOutcomeUnknown: any
  // status outside 400..499.
  bool IsKind(const base::Kind& kind) const override;
};

// A request that may or may not have taken effect. Its text is the inner error's.
class apiRequestOutcomeUnknownError final : public base::ErrorValue {
 public:
  explicit apiRequestOutcomeUnknownError(base::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {err_}; }
  bool IsKind(const base::Kind& kind) const override { return &kind == &ErrAPIRequestOutcomeUnknown; }

 private:
  base::Error err_;
};

// A 2xx body that does not decode into the call's result.
class apiResponseDecodeError final : public base::ErrorValue {
 public:
  explicit apiResponseDecodeError(base::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return "response JSON does not match the API shape"; }
  std::vector<base::Error> Unwrap() const override { return {cause_}; }

 private:
  base::Error cause_;
};

// "WHAT exceeds LIMIT-byte cap".
class inputExceedsCapError final : public base::ErrorValue {
 public:
  inputExceedsCapError(std::string what, int64_t limit) : what_(std::move(what)), limit_(limit) {}
  std::string Message() const override;
  const std::string& what() const { return what_; }
  int64_t limit() const { return limit_; }

 private:
  std::string what_;
  int64_t limit_;
};

// What a 2xx body must be.
enum class bodyContract : uint8_t {
  kNone = 0,   // not looked at
  kJSON = 1,   // present, UTF-8, and decodes into the result
  kEmpty = 2,  // zero bytes
};

// A request body: produces the JSON text to send (an error is an encoding failure).
using requestBodyEncoder = std::function<base::Result<std::string>()>;
// Decodes a 2xx body into the caller's result record (lenient: unknown members ignored).
using resultDecoder = std::function<base::Error(std::string_view body)>;
// The authorize step: sets the request's credentials.
using authorizeFunc = std::function<base::Error(const base::Context&, base::http::Request*)>;

struct authorizedRequest {
  std::string method;
  std::string path;                  // appended to the base URL as text
  requestBodyEncoder body;           // absent: no body
  int64_t cap = 0;                   // 0: the default cap for the path
  int64_t wantStatus = 0;            // 0: any 2xx
  uint8_t contract = 0;              // a bodyContract value
  resultDecoder result;              // absent: nothing is decoded
};

base::Error doAuthorizedRequest(const base::Context& ctx, HTTPDoer* doer, std::string_view baseURL,
                                const authorizeFunc& authorize, const authorizedRequest& req);

// Any 2xx; the body must decode into result when one is given.
base::Error doAuthorizedJSON(const base::Context& ctx, HTTPDoer* doer, std::string_view baseURL,
                             const authorizeFunc& authorize, std::string_view method, std::string_view path,
                             requestBodyEncoder body, resultDecoder result, int64_t cap);

// doAuthorizedJSON with the client's doer, base URL, credentials and cap.
base::Error doAuthorizedJSON(const Client& client, const base::Context& ctx, std::string_view method,
                             std::string_view path, requestBodyEncoder body, resultDecoder result);

// The executor with the client's doer, base URL, credentials and cap, and a JSON body contract.
base::Error doJSONStatus(const Client& client, const base::Context& ctx, std::string_view method,
                         std::string_view path, requestBodyEncoder body, resultDecoder result,
                         int64_t wantStatus);
// DELETE with no body; the answer must be a 204 with an empty body.
base::Error deleteNoContent(const Client& client, const base::Context& ctx, std::string_view path);

// An outcome-unknown error over "zarn: invalid API response: MESSAGE[: CAUSE]".
base::Error invalidAPIResponseOutcome(std::string_view message, const base::Error& cause = {});

// Reads at most limit bytes; more is an inputExceedsCapError, a read error "read WHAT: ERR".
// Whatever was read is wiped on failure.
base::Result<std::string> readCappedBody(base::net::Reader& r, int64_t limit, std::string_view what);
// Reads and discards at most kResponseDrainLimit bytes, ignoring errors.
void drainResponseBody(base::net::Reader& r);
// Whether the answer's declared length alone shows that its body exceeds limit.
bool apiContentLengthExceedsLimit(const base::http::Response& resp, int64_t limit);

base::Error apiErrorFromResponse(int64_t status, std::string_view body);
std::string apiErrorBodySnippet(std::string_view body);

// "1h", "90m" or "61s" for a whole number of seconds at least minimum.
base::Result<std::string> formatAPIDuration(base::Duration span, base::Duration minimum);

// The context's own error; an absent context is "KIND: context must not be nil".
base::Error validateContext(const base::Context* ctx, const base::Kind& kind);
inline base::Error validateContext(const base::Context& ctx, const base::Kind& kind) {
  return validateContext(&ctx, kind);
}

// Overwrites every header value with zeros, then removes them all.
void wipeHeaderValues(base::http::Header& h);

}  // namespace sdk::zarn
