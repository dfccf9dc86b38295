#include "apps/cli/api/transport.h"

#include <utility>

#include "apps/cli/api/redact.h"
#include "apps/cli/api/retry.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "sdk/zarn/client/executor.h"

namespace cli::api {
namespace {

using base::http::Request;
using base::http::Response;

// An answer body that ends its attempt's time limit once it is closed or dropped.
class timedBody final : public base::net::ReadCloser {
 public:
  timedBody(std::unique_ptr<base::net::ReadCloser> inner, base::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~timedBody() override {
    inner_.reset();
    cancel_();
  }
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

// Reads and throws away at most the drain limit of an answer that will not be returned, so
// that its connection may be reused, then closes it.
void discardResponse(Response& resp) {
  if (!resp.Body) return;
  sdk::zarn::drainResponseBody(*resp.Body);
  (void)resp.Body->Close();
}

// Whether the request sends a body (the empty body is none); such a request can be sent again
// only with its GetBody.
bool sendsBody(const Request& req) { return req.Body != nullptr && req.ContentLength != 0; }

}  // namespace

std::string apiBasePath(std::string_view baseURL) {
  auto parsed = base::http::Parse(baseURL);
  std::string path = parsed ? parsed->EscapedPath() : std::string();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool retrySafeRequest(const Request& req, std::string_view basePath) {
  return retrySafe(req.Method, req.Header.Get(kIdempotencyKeyHeader), req.URL.EscapedPath(), basePath);
}

Request withRequestRetryIntent(const Request& req, bool allow) {
  Request copy = req;
  copy.Context = withRetryIntent(req.Context, allow);
  return copy;
}

std::shared_ptr<transport> newTransport(const Config& config) {
  std::shared_ptr<transport> t(new transport());
  t->ownerID_ = config.OwnerID;
  t->timeout_ = config.HTTPTimeout > base::Duration() ? config.HTTPTimeout : kDefaultExchangeTimeout;
  if (auto* given = dynamic_cast<const base::http::Client*>(config.HTTPClient.get())) {
    // A copy of the given client, sharing its connections, that never follows a redirect; the
    // given client itself is neither used nor changed.
    std::shared_ptr<base::http::Client> client = given->Clone();
    client->CheckRedirect = nullptr;
    if (client->Timeout <= base::Duration()) client->Timeout = t->timeout_;
    t->next_ = std::move(client);
  } else if (config.HTTPClient) {
    // Another doer is the connection handler itself and is used as it is.
    t->next_ = config.HTTPClient;
  } else {
    // No CheckRedirect: a 3xx answer is returned as the answer.
    auto client = std::make_shared<base::http::Client>();
    client->Timeout = t->timeout_;
    client->Proxy = base::http::ProxyFromEnvironment();
    t->next_ = std::move(client);
  }
  t->userAgent_ = cliUserAgent(config.Version, config.ClientProduct);
  t->basePath_ = apiBasePath(config.BaseURL);
  t->newRequestID_ = config.NewRequestID ? config.NewRequestID : randomRequestID;
  t->sleep_ = config.Sleep;
  t->verbose_ = config.Verbose;
  t->clock_ = config.Clock != nullptr ? config.Clock : &base::RealClock();
  return t;
}

void transport::emit(const std::string& line) const { verbose_(Redact(line)); }

base::Result<Response> transport::Do(const Request& req) {
  std::optional<bool> intent = retryIntent(req.Context);
  bool allow = intent.has_value() ? *intent : retrySafeRequest(req, basePath_);
  return exchange(req, allow);
}

base::Result<Response> transport::DoOnce(const Request& req) { return exchange(req, false); }

base::Result<Response> transport::exchange(const Request& req, bool allowRetry) {
  Request clone = req;
  if (!ownerID_.empty()) clone.Header.Set(kOwnerHeader, ownerID_);
  clone.Header.Set("User-Agent", userAgent_);
  clone.Header.Set(kRequestIDHeader, newRequestID_());
  // The clone's header holds the caller's credentials: wiped on every way out.
  struct headerWiper {
    Request& r;
    ~headerWiper() { sdk::zarn::wipeHeaderValues(r.Header); }
  } wipeClone{clone};

  const std::string& path = clone.URL.Path;
  const std::string idempotencyKey = clone.Header.Get(kIdempotencyKeyHeader);
  const bool requestRetrySafe = retrySafe(clone.Method, idempotencyKey, clone.URL.EscapedPath(), basePath_);
  const bool replayable = !sendsBody(clone) || static_cast<bool>(clone.GetBody);

  for (int attempt = 1;; ++attempt) {
    verbosef("> %s %s", clone.Method, path);
    Request sent = clone;
    auto [ctx, cancel] = base::WithTimeout(clone.Context, timeout_);
    sent.Context = ctx;
    auto got = next_->Do(sent);
    sdk::zarn::wipeHeaderValues(sent.Header);
    if (!got) {
      cancel();
      return std::unexpected(got.error());
    }
    Response resp = std::move(*got);
    const int status = resp.StatusCode;
    const bool final = !allowRetry || attempt >= kMaxAttempts || !replayable ||
                       !retryableStatus(status, clone.Method, idempotencyKey, requestRetrySafe);
    if (final) {
      if (!resp.Body) resp.Body = std::make_unique<base::net::StringReader>("");
      resp.Body = std::make_unique<timedBody>(std::move(resp.Body), cancel);
      verbosef("< HTTP %d", status);
      return resp;
    }
    base::Duration delay = retryDelay(resp.Header.Get("Retry-After"), attempt);
    discardResponse(resp);
    cancel();
    verbosef("< HTTP %d, retrying in %s", status, delay.String());
    if (base::Error err = backoff(clone.Context, delay, sleep_, *clock_)) return std::unexpected(err);
    if (sendsBody(clone)) {
      auto fresh = clone.GetBody();
      if (!fresh) return std::unexpected(fresh.error());
      clone.Body = std::move(*fresh);
    }
  }
}

}  // namespace cli::api
