// The raw request: sends one caller-written JSON request to the service through a registered
// device's signing transport and hands back status, a few headers and the body, whatever the
// status. Narrow on purpose: an allow-list of routes and methods, canonical paths, strict
// identifiers, a bounded JSON body, no retries and an optional idempotency key.
//
//   auto resp = cli::api::Request(ctx, *registered, "GET", "/v1/resources?limit=20", "", "");
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apps/cli/api/client.h"
#include "base/context.h"
#include "base/error.h"

namespace cli::api {

// The largest request body.
inline constexpr size_t kRequestBodyLimit = 1 << 20;
// The bounds of an idempotency key.
inline constexpr size_t kRequestIdempotencyKeyMin = 32;
inline constexpr size_t kRequestIdempotencyKeyMax = 256;

struct RequestResponse {
  int64_t Status = 0;
  // "content-type", "retry-after" and "x-request-id", each only when the answer had a value.
  std::map<std::string, std::string> Headers;
  // Raw JSON: the answer's body when it is JSON, else the body as one JSON string; "null" for
  // no body.
  std::string Body;
};

// Sends method path (query included) with body (JSON, or empty for none) and, when key is not
// empty, "Idempotency-Key: key". Only a registered-device client can. Every refusal happens
// before anything is sent; an answer with an error status is not an error.
base::Result<RequestResponse> Request(const base::Context& ctx, Client& client, std::string_view method,
                                      std::string_view path, std::string_view body, std::string_view idempotencyKey);

// Whether method and path (with its query) may be sent by Request.
base::Error ValidateRequestTarget(std::string_view method, std::string_view path);
// Whether key may be sent as the idempotency key ("" is valid: none).
base::Error ValidateRequestIdempotencyKey(std::string_view key);

}  // namespace cli::api
