/*
 * Carries out one authorized API call and turns the answer into success or a typed error. Thin
 * wrappers fill an authorizedRequest and pass it to doAuthorizedRequest, which encodes the body,
 * authorizes and sends the request, reads the answer under a byte cap and checks it against the
 * expected status and body contract. The errors keep apart a call the server refused and one that
 * may have taken effect. Request header values and the answer's text are wiped on the way out.
 */
#include "sdk/zarn/client/executor.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace sdk::zarn {

void wipeHeaderValues(base::http::Header& h) {
  // The header hands out its fields read-only; the values are ours to overwrite all the same,
  // since h itself is not const.
  for (auto& [name, values] : const_cast<base::http::Header::Map&>(h.map())) {
    for (auto& v : values) base::WipeString(v);
  }
  // Has to come after the wiping: clearing first would release the strings with their text still
  // in memory.
  h.clear();
}

// ---------------------------------------------------------------------------------------------
// Error values

std::string APIError::Message() const {
  // Detail wins over Title, and Code and Type are not shown, so an error with just a Code reads
  // "zarn: API error 400".
  if (!Detail.empty()) return base::Sprintf("zarn: API error %d: %s", StatusCode, Detail);
  if (!Title.empty()) return base::Sprintf("zarn: API error %d: %s", StatusCode, Title);
  return base::Sprintf("zarn: API error %d", StatusCode);
}

// Exposes the cause, when there is one, to error matching; doAuthorizedRequest sets it when the
// body of a failed answer cannot be read.
std::vector<base::Error> APIError::Unwrap() const {
  if (!err) return {};
  return {err};
}

// Kinds are compared by address, so each is its own identity.
bool APIError::IsKind(const base::Kind& kind) const {
  if (&kind == &ErrResourceNameRequired) return StatusCode == 400 && Code == "name_required";
  // Only a 4xx counts as proof that the server turned the request down: 404 gives false, while 503
  // or 302 gives true because the change may have been made.
  if (&kind == &ErrAPIRequestOutcomeUnknown) return StatusCode < 400 || StatusCode > 499;
  return false;
}

std::string inputExceedsCapError::Message() const {
  return base::Sprintf("%s exceeds %d-byte cap", what_, limit_);
}

// Wraps twice: the inner error says the answer was invalid and keeps the cause matchable, the
// outer one says the outcome is unknown. It is used after a success status, when the server may
// already have acted.
base::Error invalidAPIResponseOutcome(std::string_view message, const base::Error& cause) {
  base::Error inner = cause ? base::Errorf("%w: %s: %w", ErrInvalidAPIResponse, message, cause)
                            : base::Errorf("%w: %s", ErrInvalidAPIResponse, message);
  return base::MakeError<apiRequestOutcomeUnknownError>(std::move(inner));
}

// A null context gives an error of the caller's kind; otherwise the result is the context's own
// error, empty while it is live.
base::Error validateContext(const base::Context* ctx, const base::Kind& kind) {
  if (ctx == nullptr) return base::Errorf("%w: context must not be nil", kind);
  return ctx->Err();
}

// ---------------------------------------------------------------------------------------------
// Reading answers

base::Result<std::string> readCappedBody(base::net::Reader& r, int64_t limit, std::string_view what) {
  // Room for one byte past the limit, which tells an answer at the cap from one above it.
  const uint64_t want = limit < 0 ? 1 : static_cast<uint64_t>(limit) + 1;
  // The answer may carry secrets: it grows with its old room wiped, and its room stays within
  // twice what was read (wiping a room reserved for the whole cap would touch every page of it).
  std::string out;
  std::array<uint8_t, 16384> buf;
  while (out.size() < want) {
    // With a limit of 20000, want is 20001: full reads ask for 16384 and then 3617 bytes. Getting
    // all 20001 proves the answer is too long without reading further.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), want - out.size()));
    auto got = r.Read(std::span<uint8_t>(buf.data(), n));
    if (!got) {
      // Wiped before the error is looked at, so both the normal end and a failure leave no answer
      // bytes on the stack.
      base::Wipe(buf);
      if (base::Is(got.error(), base::ErrEOF)) break;
      base::WipeString(out);
      return std::unexpected(base::Errorf("read %s: %w", what, got.error()));
    }
    base::AppendWiped(out, std::string_view(reinterpret_cast<const char*>(buf.data()), *got));
  }
  base::Wipe(buf);
  // A limit of 0 accepts just an empty answer, and a negative one refuses even that, since 0 > -1.
  if (static_cast<int64_t>(out.size()) > limit) {
    base::WipeString(out);
    return std::unexpected(base::MakeError<inputExceedsCapError>(std::string(what), limit));
  }
  return out;
}

// Lets a short remainder run to its end, so that Close does not have to abort the transfer. Errors
// are ignored because the answer has already been judged, and a zero-byte read stops the loop so
// it cannot spin.
void drainResponseBody(base::net::Reader& r) {
  std::array<uint8_t, 16384> buf;
  int64_t left = kResponseDrainLimit;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    auto got = r.Read(std::span<uint8_t>(buf.data(), n));
    if (!got || *got == 0) break;
    left -= static_cast<int64_t>(*got);
  }
  base::Wipe(buf);
}

// An early refusal that saves reading the body. False means "not known to be too long", so
// readCappedBody still has to enforce the cap.
bool apiContentLengthExceedsLimit(const base::http::Response& resp, int64_t limit) {
  if (limit <= 0) return false;
  // These statuses carry no body, whatever length they declare, and for a decoded answer the
  // declared length counts the coded bytes.
  if (resp.StatusCode == 204 || resp.StatusCode == 205 || resp.StatusCode == 304 || resp.Uncompressed) return false;
  const std::vector<std::string> encodings = resp.Header.Values("Content-Encoding");
  const std::string encoding(base::TrimSpace(base::Join(encodings, ", ")));
  if (!encoding.empty() && !base::EqualFold(encoding, "identity")) return false;
  const std::vector<std::string> lengths = resp.Header.Values("Content-Length");
  // Several lengths could contradict each other, so none is believed.
  if (lengths.size() != 1) return false;
  const std::string_view declared = base::TrimSpace(lengths[0]);
  if (declared.empty() || !std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t n = 0;
  for (char c : declared) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap: at 1844674407370955161 a digit 5 still fits the
    // 64-bit maximum, while a digit 6 returns true.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return true;  // beyond any cap
    n = n * 10 + digit;
  }
  return n > static_cast<uint64_t>(limit);
}

// ---------------------------------------------------------------------------------------------
// Problem documents

namespace {

// The value of the member called name among those of the wanted type (the platform codec's rule):
// the last whose key matches exactly, else the last whose key matches without regard to letter
// case. Members of another type are skipped.
const base::json::Value* typedMember(const base::json::Value* obj, std::string_view name,
                                     bool (base::json::Value::*wanted)() const) {
  if (obj == nullptr || !obj->IsObject()) return nullptr;
  const base::json::Value* exact = nullptr;
  const base::json::Value* folded = nullptr;
  for (const auto& m : obj->Members()) {
    // For the text member "code" in {"code": 5, "Code": "x"} the number is skipped, so the result
    // is "x" although the other key matches exactly.
    if (!(m.value.*wanted)()) continue;
    if (m.key == name) exact = &m.value;
    else if (base::EqualFold(m.key, name)) folded = &m.value;
  }
  return exact != nullptr ? exact : folded;
}

// The text of the member called name, or "".
std::string textMember(const base::json::Value* obj, std::string_view name) {
  // A null obj is fine here, so callers need not check whether the document parsed or has the
  // enclosing object. A missing member and an empty text look the same.
  const base::json::Value* v = typedMember(obj, name, &base::json::Value::IsString);
  return v != nullptr ? std::string(v->Text()) : std::string();
}

const base::json::Value* objectMember(const base::json::Value* obj, std::string_view name) {
  return typedMember(obj, name, &base::json::Value::IsObject);
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace

// Joins the words of the body with single spaces, so that line breaks in an answer do not end up
// in an error message.
std::string apiErrorBodySnippet(std::string_view body) {
  const std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return "";
  const auto fields = base::Fields(trimmed);
  std::string out = base::Join(std::span<const std::string_view>(fields), " ");
  if (out.size() <= kAPIErrorSnippetBytes) return out;
  // Steps back over UTF-8 continuation bytes to the start of a character. If a three-byte
  // character begins one byte before the limit, the cut moves back by one and drops it whole. The
  // dots come on top of the limit.
  size_t cut = kAPIErrorSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += "...";
  return out;
}

base::Error apiErrorFromResponse(int64_t status, std::string_view body) {
  auto err = std::make_shared<APIError>();
  err->StatusCode = status;
  auto doc = base::json::Parse(body);
  // A body that is not JSON leaves root null, the lookups below all give "", and the snippet takes
  // over.
  const base::json::Value* root = doc ? &*doc : nullptr;
  const base::json::Value* inner = objectMember(root, "error");
  err->Code = firstNonEmpty({textMember(inner, "code"), textMember(root, "code")});
  err->Type = firstNonEmpty({textMember(inner, "type"), textMember(root, "type")});
  err->Title = firstNonEmpty({textMember(inner, "title"), textMember(root, "title")});
  // Both "detail" members come before either "message": {"error": {"message": "no"}, "detail":
  // "bad"} gives "bad".
  err->Detail = firstNonEmpty({textMember(inner, "detail"), textMember(root, "detail"),
                               textMember(inner, "message"), textMember(root, "message")});
  if (err->Code.empty() && err->Type.empty() && err->Title.empty() && err->Detail.empty()) {
    err->Detail = apiErrorBodySnippet(body);
  }
  return base::Error(std::shared_ptr<const base::ErrorValue>(std::move(err)));
}

// ---------------------------------------------------------------------------------------------
// The executor

namespace {

// Closes the answer body on every way out, after draining what is left of it when asked.
struct bodyCloser {
  base::http::Response* resp;
  bool drain = false;
  ~bodyCloser() {
    if (resp == nullptr || !resp->Body) return;
    if (drain) drainResponseBody(*resp->Body);
    (void)resp->Body->Close();
  }
};

}  // namespace

// Errors returned before Do mean that nothing was sent. From Do onwards an error has to tell
// whether the server may have acted, so new checks belong on the right side of that call.
base::Error doAuthorizedRequest(const base::Context& ctx, HTTPDoer* doer, std::string_view baseURL,
                                const authorizeFunc& authorize, const authorizedRequest& call) {
  if (doer == nullptr) return base::Errorf("%w: HTTP client must not be nil", ErrInvalidClientConfig);
  if (!authorize) return base::Errorf("%w: credential provider must not be nil", ErrInvalidClientConfig);

  std::string payload;
  const bool hasBody = static_cast<bool>(call.body);
  if (hasBody) {
    // Whether there is a body depends on the encoder being set, not on its output: an encoder that
    // returns empty text still sends a body with its Content-Type.
    auto encoded = call.body();
    if (!encoded) return base::Errorf("zarn: encode API request: %w", encoded.error());
    payload = std::move(*encoded);
  }

  std::string url(baseURL);
  url += call.path;
  auto built = hasBody ? base::http::NewRequest(ctx, call.method, url, std::move(payload))
                       : base::http::NewRequest(ctx, call.method, url);
  if (!built) return base::Errorf("zarn: build API request: %w", built.error());
  base::http::Request req = std::move(*built);
  req.Header.Set("Accept", "application/json");
  if (hasBody) req.Header.Set("Content-Type", "application/json");
  req.Header.Set("User-Agent", sdkUserAgent());
  // The request carries credentials; wipe them on every way out.
  struct requestWiper {
    // Declared after req, so it runs while req still exists, and before authorize, so a request
    // whose authorization fails halfway is wiped too.
    base::http::Request& r;
    ~requestWiper() { wipeHeaderValues(r.Header); }
  } wipeRequest{req};

  if (auto err = authorize(ctx, &req)) return base::Errorf("zarn: authorize API request: %w", err);

  auto sent = doer->Do(req);
  if (!sent) {
    // The request may have reached the server before the failure, so the outcome is reported as
    // unknown.
    return base::MakeError<apiRequestOutcomeUnknownError>(base::Errorf("zarn: API request failed: %w", sent.error()));
  }
  base::http::Response resp = std::move(*sent);
  // Stands in for a missing body, so the code below can read without a null check.
  if (!resp.Body) resp.Body = std::make_unique<base::net::StringReader>("");
  bodyCloser closer{&resp};
  const int64_t status = resp.StatusCode;

  int64_t cap = call.cap;
  // Zero means that the caller chose no cap; the path then decides between the two defaults.
  if (cap == 0) cap = call.path == kAccessRulesPath ? kAccessRulesResponseCap : kDefaultResponseCap;

  base::Result<std::string> read;
  if (apiContentLengthExceedsLimit(resp, cap)) {
    read = std::unexpected(base::MakeError<inputExceedsCapError>("API response body", cap));
  } else {
    // Set only on this branch: an answer already declared too long is closed without reading any
    // of it.
    closer.drain = true;
    read = readCappedBody(*resp.Body, cap, "API response body");
  }
  const bool success = status >= 200 && status <= 299;
  if (!read) {
    // The same read failure has two meanings. After a 200 the change was probably made, so the
    // outcome is unknown; after a 404 the status still stands, and the read error becomes the
    // cause of an APIError.
    if (success) return invalidAPIResponseOutcome("read API response after successful status", read.error());
    auto err = std::make_shared<APIError>();
    err->StatusCode = status;
    err->Detail = base::Sprintf("read API response: %v", read.error());
    err->err = read.error();
    return base::Error(std::shared_ptr<const base::ErrorValue>(std::move(err)));
  }
  std::string body = std::move(*read);
  // The text is overwritten on return, so a result decoder has to copy whatever it keeps.
  struct bodyWiper {
    std::string& b;
    ~bodyWiper() { base::WipeString(b); }
  } wipeBody{body};

  if (!success) return apiErrorFromResponse(status, body);
  // Zero accepts any 2xx. With 204 wanted, a 200 is an unknown outcome rather than a refusal,
  // because the server did report success.
  if (call.wantStatus != 0 && status != call.wantStatus) {
    return invalidAPIResponseOutcome(base::Sprintf("API returned HTTP %d, want %d", status, call.wantStatus));
  }
  switch (call.contract) {
    // The content is ignored, yet the body was still read and held to the cap above.
    case static_cast<uint8_t>(bodyContract::kNone):
      return {};
    case static_cast<uint8_t>(bodyContract::kJSON): {
      if (base::TrimSpace(body).empty()) {
        return invalidAPIResponseOutcome("empty API response body after successful status");
      }
      if (!base::unicode::ValidString(body)) return invalidAPIResponseOutcome("API response body is not valid UTF-8");
      // Without a decoder, an answer passes here as soon as it is non-blank, valid UTF-8.
      if (call.result) {
        if (auto err = call.result(body)) {
          return invalidAPIResponseOutcome("decode API response after successful status",
                                           base::MakeError<apiResponseDecodeError>(err));
        }
      }
      return {};
    }
    case static_cast<uint8_t>(bodyContract::kEmpty):
      // Checked untrimmed, so a single newline already breaks this contract.
      if (!body.empty()) return invalidAPIResponseOutcome(base::Sprintf("HTTP %d response body must be empty", status));
      return {};
    default:
      return invalidAPIResponseOutcome("unknown API response body contract");
  }
}

base::Error doAuthorizedJSON(const base::Context& ctx, HTTPDoer* doer, std::string_view baseURL,
                             const authorizeFunc& authorize, std::string_view method, std::string_view path,
                             requestBodyEncoder body, resultDecoder result, int64_t cap) {
  authorizedRequest call;
  call.method = std::string(method);
  call.path = std::string(path);
  call.body = std::move(body);
  call.cap = cap;
  // Has to be worked out before result is moved from below. Without a decoder the body is not
  // examined.
  call.contract = static_cast<uint8_t>(result ? bodyContract::kJSON : bodyContract::kNone);
  call.result = std::move(result);
  return doAuthorizedRequest(ctx, doer, baseURL, authorize, call);
}

namespace {

authorizeFunc clientAuthorize(const Client& client) {
  // An empty function makes doAuthorizedRequest report the missing provider as a configuration
  // error before anything is encoded or sent.
  if (!client.credentials()) return nullptr;
  return [provider = client.credentials()](const base::Context& ctx, base::http::Request* req) {
    return provider->Authorize(ctx, req);
  };
}

}  // namespace

base::Error doJSONStatus(const Client& client, const base::Context& ctx, std::string_view method,
                         std::string_view path, requestBodyEncoder body, resultDecoder result,
                         int64_t wantStatus) {
  authorizedRequest call;
  call.method = std::string(method);
  call.path = std::string(path);
  call.body = std::move(body);
  call.cap = client.maxResponseBodyBytes();
  call.wantStatus = wantStatus;
  // Set whether or not there is a decoder, so unlike doAuthorizedJSON a blank answer is an error
  // here even when the caller wants no result.
  call.contract = static_cast<uint8_t>(bodyContract::kJSON);
  call.result = std::move(result);
  return doAuthorizedRequest(ctx, client.httpClient().get(), client.baseURL(), clientAuthorize(client), call);
}

base::Error doAuthorizedJSON(const Client& client, const base::Context& ctx, std::string_view method,
                             std::string_view path, requestBodyEncoder body, resultDecoder result) {
  return doAuthorizedJSON(ctx, client.httpClient().get(), client.baseURL(), clientAuthorize(client), method, path,
                          std::move(body), std::move(result), client.maxResponseBodyBytes());
}

// Leaves the encoder unset, so no payload or Content-Type goes out, and accepts nothing but a 204
// with an empty body.
base::Error deleteNoContent(const Client& client, const base::Context& ctx, std::string_view path) {
  authorizedRequest call;
  call.method = "DELETE";
  call.path = std::string(path);
  call.cap = client.maxResponseBodyBytes();
  call.wantStatus = 204;
  call.contract = static_cast<uint8_t>(bodyContract::kEmpty);
  return doAuthorizedRequest(ctx, client.httpClient().get(), client.baseURL(), clientAuthorize(client), call);
}

// ---------------------------------------------------------------------------------------------
// Durations

base::Result<std::string> formatAPIDuration(base::Duration span, base::Duration minimum) {
  if (span < minimum) {
    return std::unexpected(
        base::Errorf("%w: duration must be at least %s", ErrInvalidPortalRequest, minimum.String()));
  }
  // Refused rather than rounded: 1500 ms gives an error, not "1s" or "2s".
  if (span.Nanoseconds() % base::kSecond.Nanoseconds() != 0) {
    return std::unexpected(base::Errorf("%w: duration must be whole seconds", ErrInvalidPortalRequest));
  }
  // Takes the largest unit that divides the span exactly: 7200 seconds give "2h", 5400 give "90m"
  // and 45 give "45s". The hour has to be tried first, since whole hours are whole minutes too.
  if (span.Nanoseconds() % base::kHour.Nanoseconds() == 0) return base::Sprintf("%dh", span / base::kHour);
  if (span.Nanoseconds() % base::kMinute.Nanoseconds() == 0) return base::Sprintf("%dm", span / base::kMinute);
  return base::Sprintf("%ds", span / base::kSecond);
}

}  // namespace sdk::zarn
