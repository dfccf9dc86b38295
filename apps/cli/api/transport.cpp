#include "apps/cli/api/transport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <utility>

#include "apps/cli/api/redact.h"
#include "apps/cli/api/retry.h"
#include "base/http/url.h"
#include "base/strings.h"
#include "sdk/zarn/client/http_client.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::HTTPRequest;
using sdk::zarn::HTTPResponse;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// Reads and throws away at most kDiscardDrainLimit bytes of an answer that will not be
// returned, so that its connection may be reused, then closes it.
void discardResponse(HTTPResponse& resp) {
  if (!resp.body) return;
  std::array<uint8_t, 16384> buf{};
  int64_t left = kDiscardDrainLimit;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto got = resp.body->Read(std::span<uint8_t>(buf.data(), n));
    if (!got || *got == 0) break;
    left -= static_cast<int64_t>(*got);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  (void)resp.body->Close();
}

// An answer body that ends its attempt's time limit once it is closed or dropped.
class timedBody final : public base::net::ReadCloser {
 public:
  timedBody(std::unique_ptr<base::net::ReadCloser> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~timedBody() override { cancel_(); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Close() override {
    base::Error err = inner_->Close();
    cancel_();
    return err;
  }

 private:
  std::unique_ptr<base::net::ReadCloser> inner_;
  base::CancelFunc cancel_;
};

// The request URL's escaped path, and its decoded path for trace lines (no host, no query);
// empty when the URL does not parse.
std::string escapedPath(std::string_view url) {
  auto parsed = base::http::Parse(url);
  return parsed ? parsed->EscapedPath() : std::string();
}

std::string tracePath(std::string_view url) {
  auto parsed = base::http::Parse(url);
  return parsed ? parsed->Path : std::string();
}

}  // namespace

std::string apiBasePath(std::string_view baseURL) {
  std::string path = escapedPath(baseURL);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool retrySafeRequest(const HTTPRequest& req, std::string_view basePath) {
  return retrySafe(req.method, req.header.Get(kIdempotencyKeyHeader), escapedPath(req.url),
                   basePath);
}

HTTPRequest withRequestRetryIntent(const HTTPRequest& req, bool allow) {
  HTTPRequest copy = req;
  copy.ctx = withRetryIntent(req.ctx, allow);
  return copy;
}

std::shared_ptr<transport> newTransport(const Config& config) {
  std::shared_ptr<transport> t(new transport());
  t->ownerID_ = config.OwnerID;
  t->timeout_ = config.HTTPTimeout > base::Duration() ? config.HTTPTimeout : kDefaultExchangeTimeout;
  // The SDK's HTTPS client never follows redirects: a 3xx is returned as the answer.
  t->next_ = config.HTTPClient ? config.HTTPClient
                               : sdk::zarn::newHTTPClient({.caFile = "", .timeout = t->timeout_});
  t->userAgent_ = cliUserAgent(config.Version, config.ClientProduct);
  t->basePath_ = apiBasePath(config.BaseURL);
  t->newRequestID_ = config.NewRequestID ? config.NewRequestID : randomRequestID;
  t->sleep_ = config.Sleep;
  t->verbose_ = config.Verbose;
  t->clock_ = config.Clock != nullptr ? config.Clock : &base::RealClock();
  return t;
}

void transport::emit(const std::string& line) const { verbose_(Redact(line)); }

base::Result<std::unique_ptr<HTTPResponse>> transport::Do(HTTPRequest& req) {
  std::optional<bool> intent = retryIntent(req.ctx);
  bool allow = intent.has_value() ? *intent : retrySafeRequest(req, basePath_);
  return exchange(req, allow);
}

base::Result<std::unique_ptr<HTTPResponse>> transport::DoOnce(HTTPRequest& req) {
  return exchange(req, false);
}

base::Result<std::unique_ptr<HTTPResponse>> transport::exchange(const HTTPRequest& req,
                                                                bool allowRetry) {
  HTTPRequest clone = req;
  if (!ownerID_.empty()) clone.header.Set("X-ZARN-Owner", ownerID_);
  clone.header.Set("User-Agent", userAgent_);
  clone.header.Set(kRequestIDHeader, newRequestID_());

  const std::string path = tracePath(clone.url);
  const std::string idempotencyKey = clone.header.Get(kIdempotencyKeyHeader);
  const bool requestRetrySafe = retrySafe(clone.method, idempotencyKey, escapedPath(clone.url), basePath_);

  base::Result<std::unique_ptr<HTTPResponse>> result;
  for (int attempt = 1;; ++attempt) {
    verbosef("> %s %s", clone.method, path);
    // Each attempt sends its own copy, so that the body can be sent again.
    HTTPRequest sent = clone;
    auto [ctx, cancel] = base::WithTimeout(clone.ctx, timeout_);
    sent.ctx = ctx;
    auto got = next_->Do(sent);
    wipe(sent.body);
    sent.header.WipeValues();
    if (!got) {
      cancel();
      result = std::unexpected(got.error());
      break;
    }
    std::unique_ptr<HTTPResponse> resp = std::move(*got);
    if (!resp) {
      cancel();
      result = std::unexpected(base::Errorf("%w: HTTP transport returned no response",
                                            sdk::zarn::ErrInvalidAPIResponse));
      break;
    }
    const int status = static_cast<int>(resp->status);
    const bool final = !allowRetry || attempt >= kMaxAttempts ||
                       !retryableStatus(status, clone.method, idempotencyKey, requestRetrySafe);
    if (final) {
      if (!resp->body) resp->body = std::make_unique<base::net::StringReader>("");
      resp->body = std::make_unique<timedBody>(std::move(resp->body), cancel);
      verbosef("< HTTP %d", status);
      result = std::move(resp);
      break;
    }
    base::Duration delay = retryDelay(resp->header.Get("Retry-After"), attempt);
    discardResponse(*resp);
    cancel();
    verbosef("< HTTP %d, retrying in %s", status, delay.String());
    if (base::Error err = backoff(clone.ctx, delay, sleep_, *clock_)) {
      result = std::unexpected(err);
      break;
    }
  }
  wipe(clone.body);
  clone.header.WipeValues();
  return result;
}

}  // namespace cli::api
