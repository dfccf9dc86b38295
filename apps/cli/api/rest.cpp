/*
 * Sends one REST call and returns its whole answer under a size cap, without judging the status.
 * doRESTRequest settles the body, builds the request, adds headers and the retry intent, and then
 * sends it through the registered doer or, once authorized, through the transport. Request text
 * lives in one shared buffer that is read by each body made for the call and wiped when the last
 * holder lets go. Reply bodies are wiped by their destructor, and problem() turns a reply the
 * caller did not expect into a service error.
 */
#include "apps/cli/api/rest.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using base::http::Request;
using base::http::Response;

// The match is exact: the rule document's path with a query added would get the ordinary cap.
int64_t responseCap(std::string_view path) {
  return path == sdk::zarn::kAccessRulesPath ? kAccessRulesRESTResponseCap : kRESTResponseCap;
}

base::Error capError(int64_t cap) {
  return base::Errorf("%w: response exceeds %d-byte cap", sdk::zarn::ErrInvalidAPIResponse, cap);
}

// A request body's text, wiped once the request and every fresh copy of its body are gone.
struct wipedText {
  std::string text;
  explicit wipedText(std::string t) : text(std::move(t)) {}
  // Copying is ruled out so that there is a single text to wipe.
  wipedText(const wipedText&) = delete;
  wipedText& operator=(const wipedText&) = delete;
  ~wipedText() { base::WipeString(text); }
};

class textBody final : public base::net::Reader {
 public:
  explicit textBody(std::shared_ptr<const wipedText> text) : text_(std::move(text)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const std::string& s = text_->text;
    // This test comes before the one for the end, so an empty buffer yields 0 and not ErrEOF, even
    // when all the text has been read.
    if (buf.empty()) return 0;
    if (pos_ >= s.size()) return std::unexpected(base::Error(base::ErrEOF));
    const size_t n = std::min(buf.size(), s.size() - pos_);
    std::memcpy(buf.data(), s.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::shared_ptr<const wipedText> text_;
  // Each body keeps its own position over the shared text, so a body from GetBody starts at the
  // first byte however far an earlier one was read.
  size_t pos_ = 0;
};

void setBody(Request& req, std::string payload) {
  // The length has to be taken before payload is moved away in the next step.
  req.ContentLength = static_cast<int64_t>(payload.size());
  auto text = std::make_shared<const wipedText>(std::move(payload));
  req.Body = std::make_shared<textBody>(text);
  req.GetBody = [text]() -> base::Result<std::shared_ptr<base::net::Reader>> {
    return std::make_shared<textBody>(text);
  };
}

// Reads the whole answer under cap: more is the cap error, a failed read "read Zarn API
// response: ERR".
base::Result<std::string> readAnswer(Response& resp, int64_t cap) {
  if (!resp.Body) return std::string();
  // An honest declared length already shows the answer is too large: nothing is read.
  if (sdk::zarn::apiContentLengthExceedsLimit(resp, cap)) return std::unexpected(capError(cap));
  auto read = sdk::zarn::readCappedBody(*resp.Body, cap, "Zarn API response");
  // The SDK's own cap error is replaced, so an answer found too large while reading gives the same
  // message as one that declared its length.
  if (!read && dynamic_cast<const sdk::zarn::inputExceedsCapError*>(read.error().Value()) != nullptr) {
    return std::unexpected(capError(cap));
  }
  return read;
}

}  // namespace

restReply::~restReply() { base::WipeString(body); }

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
                                      restBody body, const base::http::Header* extraHeaders,
                                      bool retry) {
  std::string payload;
  bool hasBody = false;
  // An encoder takes precedence over raw text, and its result is sent even when it is an empty
  // string.
  if (body.encoder()) {
    auto encoded = body.encoder()();
    if (!encoded) return std::unexpected(base::Errorf("encode Zarn API request: %w", encoded.error()));
    payload = std::move(*encoded);
    hasBody = true;
  } else if (!body.raw().empty()) {
    payload = std::move(body.raw());
    hasBody = true;
  }
  // A moved-from string may still hold its characters, as short ones often do, so it is wiped
  // here.
  base::WipeString(body.raw());

  auto built = base::http::NewRequest(ctx, std::string(method), client.baseURL + std::string(path));
  if (!built) {
    base::WipeString(payload);
    return std::unexpected(base::Errorf("build Zarn API request: %w", built.error()));
  }
  Request req = std::move(*built);
  if (hasBody) setBody(req, std::move(payload));

  req.Header.Set("Accept", "application/json");
  if (hasBody) req.Header.Set("Content-Type", "application/json");
  if (extraHeaders != nullptr) {
    for (const auto& [name, values] : *extraHeaders) {
      // Add keeps what is already set: an extra Accept goes after application/json instead of
      // replacing it.
      for (const auto& value : values) req.Header.Add(name, value);
    }
  }
  // This must come before the send, because the registered doer has no retry argument and can
  // learn the intent only from the request.
  req = withRequestRetryIntent(req, retry);

  base::Result<Response> sent;
  // A registered doer is used even if authorize is set, and authorize is then not called.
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
  // The wipe comes before the result is checked, so header values such as the credential are
  // cleared on failure too.
  sdk::zarn::wipeHeaderValues(req.Header);
  if (!sent) return std::unexpected(sent.error());
  Response resp = std::move(*sent);

  base::Result<std::string> read = readAnswer(resp, responseCap(path));
  // The body is closed before the read is judged, so a refused or failed read closes it as well.
  if (resp.Body) (void)resp.Body->Close();
  if (!read) return std::unexpected(read.error());

  restReply reply;
  reply.status = resp.StatusCode;
  reply.header = std::move(resp.Header);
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
