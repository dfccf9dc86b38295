// The program's REST transport: every exchange with the service (and the two of browser
// sign-in) goes through one. It names the program in the User-Agent, sends the owner header
// and one request id per exchange, never follows redirects, bounds each attempt by a time
// limit, retries throttled and unavailable answers only where that is safe, and traces each
// exchange through the configured sink after redaction.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apps/cli/api/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/http/http.h"
#include "base/time.h"

namespace cli::api {

class transport final : public base::http::Doer {
 public:
  // The request is never changed: headers are set on a copy, which shares (and reads) the
  // request's body. When the request's context carries a retry intent
  // (withRequestRetryIntent), retries are permitted exactly when it is true; otherwise when
  // retrySafe says so. A request whose body cannot be produced again (a body without GetBody)
  // is sent once. The answer's body is unread; the caller closes it.
  base::Result<base::http::Response> Do(const base::http::Request& req) override;
  // The same exchange with retries not permitted.
  base::Result<base::http::Response> DoOnce(const base::http::Request& req);

  const std::string& userAgent() const { return userAgent_; }
  const std::string& basePath() const { return basePath_; }

 private:
  friend std::shared_ptr<transport> newTransport(const Config& config);
  transport() = default;

  base::Result<base::http::Response> exchange(const base::http::Request& req, bool allowRetry);
  template <class... Args>
  void verbosef(std::string_view format, const Args&... args) const {
    if (verbose_) emit(base::Sprintf(format, args...));
  }
  void emit(const std::string& line) const;

  std::string ownerID_;
  std::shared_ptr<base::http::Doer> next_;
  base::Duration timeout_;
  std::string userAgent_;
  std::function<std::string()> newRequestID_;
  std::function<void(base::Duration)> sleep_;
  std::function<void(const std::string&)> verbose_;
  base::Clock* clock_ = nullptr;
  std::string basePath_;
};

// Builds the transport from the configuration; never fails (an invalid client product is
// dropped, an unparsable base URL gives the empty base path).
std::shared_ptr<transport> newTransport(const Config& config);

// A copy of req whose context carries the retry intent allow.
base::http::Request withRequestRetryIntent(const base::http::Request& req, bool allow);

// The escaped path of baseURL without trailing "/"; empty when it does not parse.
std::string apiBasePath(std::string_view baseURL);

// Whether the transport may retry req on its own judgement (see retrySafe).
bool retrySafeRequest(const base::http::Request& req, std::string_view basePath);

}  // namespace cli::api
