// The command line's own REST calls: one routine sends a call through the transport (or the
// registered device's signing doer) and hands back the whole answer under a size cap; judging
// the status is the caller's work, and problem() turns an unexpected answer into the service
// error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/service_error.h"
#include "apps/cli/api/transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/http/http.h"
#include "sdk/zarn/client/executor.h"

namespace cli::api {

// The answer caps: every path but the account rule document, and that one (the SDK's).
inline constexpr int64_t kRESTResponseCap = sdk::zarn::kDefaultResponseCap;
inline constexpr int64_t kAccessRulesRESTResponseCap = sdk::zarn::kAccessRulesResponseCap;

// One answer, fully read. The body is wiped when the reply is destroyed.
struct restReply {
  int64_t status = 0;
  base::http::Header header;
  std::string body;

  restReply() = default;
  restReply(restReply&&) noexcept = default;
  restReply& operator=(restReply&&) noexcept = default;
  restReply(const restReply&) = delete;
  restReply& operator=(const restReply&) = delete;
  ~restReply();
};

// A request body: absent, a raw JSON text (sent byte for byte; an empty one is no body), or a
// value encoded as JSON when the call is made.
class restBody {
 public:
  using Encoder = std::function<base::Result<std::string>()>;
  restBody() = default;
  static restBody Raw(std::string json);
  static restBody JSON(Encoder encoder);

  std::string& raw() { return raw_; }
  const Encoder& encoder() const { return encoder_; }

 private:
  std::string raw_;
  Encoder encoder_;
};

// What a client's own REST calls are sent with.
struct restClient {
  std::shared_ptr<cli::api::transport> transport;
  // The registered device's signing doer (it ends in the transport), or none.
  std::shared_ptr<base::http::Doer> registeredDoer;
  // The service origin without trailing "/"; request paths are appended to it.
  std::string baseURL;
  // Adds the account credential, or none.
  std::function<base::Error(const base::Context&, base::http::Request*)> authorize;
};

// Sends one call and returns its answer, whatever its status. extraHeaders (optional) are
// added after Accept and Content-Type; retry is the retry intent handed to the transport.
base::Result<restReply> doRESTRequest(const restClient& client, const base::Context& ctx,
                                      std::string_view method, std::string_view path,
                                      restBody body, const base::http::Header* extraHeaders,
                                      bool retry);
// doRESTRequest with no extra headers and retries permitted.
base::Result<restReply> doREST(const restClient& client, const base::Context& ctx,
                               std::string_view method, std::string_view path, restBody body = {});

// The service error for an answer (always a cli::api::Error).
base::Error problem(const restReply& reply);

}  // namespace cli::api
