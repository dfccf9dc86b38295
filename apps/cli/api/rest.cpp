#include "apps/cli/api/rest.h"

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::HTTPRequest;
using sdk::zarn::HTTPResponse;

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

int64_t responseCap(std::string_view path) {
  return path == "/v1/me/access-rules" ? kAccessRulesRESTResponseCap : kRESTResponseCap;
}

// Reads at most cap + 1 bytes; more than cap is refused.
base::Result<std::string> readCapped(base::net::Reader& body, int64_t cap) {
  std::string out;
  std::array<uint8_t, 16384> buf{};
  const auto limit = static_cast<size_t>(cap) + 1;
  base::Error failure;
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    auto got = body.Read(std::span<uint8_t>(buf.data(), want));
    if (!got) {
      if (!base::Is(got.error(), base::ErrEOF)) failure = base::Errorf("read Zarn API response: %w", got.error());
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  OPENSSL_cleanse(buf.data(), buf.size());
  if (!failure && out.size() > static_cast<size_t>(cap)) {
    failure = base::Errorf("%w: response exceeds %d-byte cap", sdk::zarn::ErrInvalidAPIResponse, cap);
  }
  if (failure) {
    wipe(out);
    return std::unexpected(failure);
  }
  return out;
}

}  // namespace

restReply::~restReply() { wipe(body); }

restBody restBody::Raw(std::string json) {
  restBody b;
  b.raw_ = std::move(json);
  return b;
}

restBody restBody::JSON(Encoder encoder) {
  restBody b;
  b.encoder_ = std::move(encoder);
  return b;
}

base::Result<restReply> doRESTRequest(const restClient& client, const base::Context& ctx,
                                      std::string_view method, std::string_view path,
                                      restBody body, const sdk::zarn::HTTPHeader* extraHeaders,
                                      bool retry) {
  std::string payload;
  bool hasBody = false;
  if (body.encoder()) {
    auto encoded = body.encoder()();
    if (!encoded) return std::unexpected(base::Errorf("encode Zarn API request: %w", encoded.error()));
    payload = std::move(*encoded);
    hasBody = true;
  } else if (!body.raw().empty()) {
    payload = std::move(body.raw());
    hasBody = true;
  }
  wipe(body.raw());

  auto built = sdk::zarn::newHTTPRequest(ctx, method, client.baseURL + std::string(path));
  if (!built) {
    wipe(payload);
    return std::unexpected(base::Errorf("build Zarn API request: %w", built.error()));
  }
  HTTPRequest req = std::move(*built);
  req.body = std::move(payload);
  req.has_body = hasBody;

  req.header.Set("Accept", "application/json");
  if (hasBody) req.header.Set("Content-Type", "application/json");
  if (extraHeaders != nullptr) {
    for (const auto& [name, value] : extraHeaders->Fields()) req.header.Add(name, value);
  }
  req = withRequestRetryIntent(req, retry);

  base::Result<std::unique_ptr<HTTPResponse>> sent;
  if (client.registeredDoer) {
    sent = client.registeredDoer->Do(req);
  } else if (!client.authorize) {
    sent = std::unexpected(base::Errorf("%w: API client has no request authority",
                                        sdk::zarn::ErrInvalidClientConfig));
  } else if (base::Error err = client.authorize(ctx, &req)) {
    sent = std::unexpected(err);
  } else if (retry) {
    sent = client.transport->Do(req);
  } else {
    sent = client.transport->DoOnce(req);
  }
  wipe(req.body);
  req.header.WipeValues();
  if (!sent) return std::unexpected(sent.error());
  std::unique_ptr<HTTPResponse> resp = std::move(*sent);
  if (!resp) {
    return std::unexpected(base::Errorf("%w: HTTP transport returned no response",
                                        sdk::zarn::ErrInvalidAPIResponse));
  }

  const int64_t cap = responseCap(path);
  base::Result<std::string> read;
  if (!resp->body) {
    read = std::string();
  } else if (sdk::zarn::apiContentLengthExceedsLimit(*resp, cap)) {
    // An honest declared length already shows the answer is too large: nothing is read.
    read = std::unexpected(base::Errorf("%w: response exceeds %d-byte cap",
                                        sdk::zarn::ErrInvalidAPIResponse, cap));
  } else {
    read = readCapped(*resp->body, cap);
  }
  if (resp->body) (void)resp->body->Close();
  if (!read) return std::unexpected(read.error());

  restReply reply;
  reply.status = resp->status;
  reply.header = std::move(resp->header);
  reply.body = std::move(*read);
  return reply;
}

base::Result<restReply> doREST(const restClient& client, const base::Context& ctx,
                               std::string_view method, std::string_view path, restBody body) {
  return doRESTRequest(client, ctx, method, path, std::move(body), nullptr, true);
}

base::Error problem(const restReply& reply) {
  return base::MakeError<Error>(problemError(reply.status, reply.header.Get("Retry-After"), reply.body));
}

}  // namespace cli::api
