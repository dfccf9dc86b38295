/*
 * Asks a deployment's cell for a link to a CRID and hands the link out only after checking its
 * origin, issuer signature and resource key. A request validates the CRID and resolves the
 * endpoint from the configuration, builds one body, sends it through the relay and interprets the
 * reply by its outcome code. When a device key source was given and the first answer is "not
 * found", the source runs in its own task and the same body is sent once more with its key. Links,
 * fragments and raw reply members are wiped once they are no longer needed.
 */
#include "sdk/zarn/links/crid_link.h"


#include <exception>
#include <unordered_map>

#include "base/crypto.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/sync.h"
#include "base/unicode.h"
#include "sdk/crid/crid.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/relayknock/relay_post.h"
#include "sdk/x25519key/x25519key.h"
#include "sdk/zarn/json_structure.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "sdk/zarn/links/link_internal.h"
#include "sdk/zarn/links/portal.h"

namespace sdk::zarn {
namespace {

namespace nw = relayknock::nhpwire;

// The example in the link-origin message: the shipped deployment's link origin.
constexpr std::string_view kExampleLinkOrigin = "https://link.zarn.example";
constexpr size_t kMaxUserAgentBytes = 256;
// Counted in characters, while the user agent limit counts bytes.
constexpr size_t kMaxInfoTextRunes = 128;
constexpr size_t kDeviceKeySize = 32;

const base::Error& errNoCRIDLinkEndpoint() {
  // Built on first use, which C++ makes thread-safe for a local static, and then shared by
  // reference.
  static const base::Error err = base::Errorf(
      "%w: the configuration names none (set Config.CRIDLink, or add \"crid_link\" to the deployment file "
      "named by %s; an installed Provider supplies none)",
      errNoUsableCRIDLinkEndpoint(), "ZARN_DEPLOYMENT");
  return err;
}

// Wraps the context's error, so a caller can still match a cancellation or deadline and also learn
// that the second request did not go out.
base::Error errCRIDLinkDeviceRequestNotSent(const base::Error& ctxErr) {
  return base::Errorf(
      "zarn: the CRID link request with the device key was not sent because the context ended first: %w", ctxErr);
}

// Maps outcome codes to the kinds callers match on. The table is never destroyed, so lookups still
// work while other statics are torn down at exit, and its keys are views of string literals, which
// live as long.
const std::unordered_map<std::string_view, const base::Kind*>& refusals() {
  static const auto* table = new std::unordered_map<std::string_view, const base::Kind*>{
      {"52601", &ErrCRIDLinkUnavailable},  {"52602", &ErrCRIDNotFound},
      {"52603", &ErrCRIDLinkRateLimited},  {"52604", &ErrCRIDPublisherOffline},
      {"52605", &ErrCRIDResourceClosed},   {"52606", &ErrCRIDLinkRequestInvalid},
  };
  return *table;
}

bool canonicalDecimal(std::string_view s) {
  // Refusing a leading zero leaves one spelling for each code: 403 passes, 0403 does not. The
  // number is never converted, so it cannot overflow.
  if (s.empty() || s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Error rejectCRIDLink(CRIDLinkRejectClass cls, std::vector<base::Error> sentinels = {}) {
  return base::MakeError<CRIDLinkRejectedError>(std::move(cls), std::move(sentinels));
}

// Passes on only the kinds listed here, in this order, and leaves out the error's own text. An
// error that matches both ErrStrictParse and ErrKeyFieldLength gives those two.
std::vector<base::Error> cridLinkVerifySentinels(const base::Error& err) {
  static const base::Kind* const kinds[] = {&ErrUnknownIssuerKID, &ErrIssuerSignature, &ErrStrictParse,
                                            &ErrKeyFieldLength,   &ErrInvalidBase64URL, &ErrInvalidFragment};
  std::vector<base::Error> out;
  for (const base::Kind* k : kinds) {
    if (base::Is(err, *k)) out.emplace_back(*k);
  }
  return out;
}

// A JSON string of at most 128 characters, else empty.
std::string cridLinkInfoText(const std::string* raw) {
  if (raw == nullptr) return "";
  std::optional<std::string> s = cridLinkJSONString(*raw);
  // A text that is too long is dropped whole and not cut, so no shortened name is shown as if it
  // were complete.
  if (!s || base::unicode::RuneCount(*s) > kMaxInfoTextRunes) return "";
  return *s;
}

// Only a crid that is present can contradict the request; missing info, info that is not an
// object, or info without a crid passes. That is enough because the CRID has by then been matched
// against the link's signed key. A crid that is not a string counts as a mismatch.
bool cridLinkInfoCRIDMatches(std::string_view crid, const std::string* rawInfo) {
  if (rawInfo == nullptr) return true;
  std::optional<cridLinkMembers> info = cridLinkJSONObject(*rawInfo);
  if (!info) return true;
  const std::string* c = info->find("crid");
  if (c == nullptr) return true;
  std::optional<std::string> s = cridLinkJSONString(*c);
  return s && *s == crid;
}

std::optional<base::Time> cridLinkResourceCreatedAt(std::string_view text) {
  base::Time t = parseCRIDLinkTime(text);
  // A zero time stands for both missing and unreadable text, and becomes no value.
  if (t.IsZero()) return std::nullopt;
  return t;
}

// The link is verified before any of the info beside it is read. Each refusal after the link has
// been decoded wipes it, so a new early return here must do the same.
base::Result<CRIDLink> issuedCRIDLink(const cridLinkMembers& m, std::string_view crid, std::string_view linkOrigin,
                                      const TrustStore* trust) {
  const std::string* rawLink = m.find("redirectUrl");
  std::optional<std::string> link = rawLink ? cridLinkJSONString(*rawLink) : std::nullopt;
  if (!link || link->empty()) {
    if (link) base::WipeString(*link);
    return std::unexpected(rejectCRIDLink("missing_redirect"));
  }
  if (base::Error err = verifyIssuedCRIDLink(*link, crid, linkOrigin, trust)) {
    base::WipeString(*link);
    return std::unexpected(err);
  }
  const std::string* rawInfo = m.find("redirectInfo");
  if (!cridLinkInfoCRIDMatches(crid, rawInfo)) {
    base::WipeString(*link);
    return std::unexpected(rejectCRIDLink("info_crid_mismatch", {base::Error(ErrResourceCRIDMismatch)}));
  }
  CRIDLink out;
  // Nothing refuses from here on: the rest is extra information, and a missing or malformed field
  // is just left empty.
  out.Link = std::move(*link);
  std::optional<cridLinkMembers> info = rawInfo ? cridLinkJSONObject(*rawInfo) : std::nullopt;
  if (info) {
    out.ZARNID = cridLinkInfoText(info->find("zarn_id"));
    out.ExpiresAt = parseCRIDLinkTime(cridLinkInfoText(info->find("expires_at")));
    out.ResourceCreatedAt = cridLinkResourceCreatedAt(cridLinkInfoText(info->find("resource_created_at")));
    const std::string* rawPublisher = info->find("publisher");
    std::optional<cridLinkMembers> publisher = rawPublisher ? cridLinkJSONObject(*rawPublisher) : std::nullopt;
    if (publisher) {
      out.Publisher.Name = cridLinkInfoText(publisher->find("name"));
      const std::string* verified = publisher->find("verified");
      // The raw value must be the bare literal true. The string "true" still has its quotes here
      // and so does not count.
      out.Publisher.Verified = verified != nullptr && base::TrimSpace(*verified) == "true";
    }
  }
  return out;
}

// ---- device key hand-over ----

struct deviceKeyAnswer {
  base::SecretBytes key;
  base::Error err;
  bool panicked = false;
  std::exception_ptr panicValue;  // what the source threw
};

// Links the waiting caller with the source task. Only handed carries a value; the other two are
// signals given by closing, which also reach a side that starts to listen later.
struct deviceKeyAsk {
  base::Chan<deviceKeyAnswer> handed{0};
  base::Chan<bool> gaveUp{0};    // closed by the waiter
  base::Chan<bool> finished{0};  // closed by the source task when it ends
};

deviceKeyAnswer callDeviceKeySource(const DeviceKeySource& source, const base::Context& ctx) {
  deviceKeyAnswer a;
  // The source is the caller's own code and may throw. An exception that left the task could not
  // reach the waiter, so it is stored and travels as part of the answer.
  try {
    base::Result<base::SecretBytes> key = source(ctx);
    if (key) {
      a.key = std::move(*key);
    } else {
      a.err = key.error();
    }
  } catch (...) {
    a.panicked = true;
    a.panicValue = std::current_exception();
  }
  return a;
}

std::shared_ptr<deviceKeyAsk> askDeviceKeySource(const base::Context& ctx, DeviceKeySource source) {
  // Shared between both sides, because the source may still be running after the waiter has
  // returned.
  auto ask = std::make_shared<deviceKeyAsk>();
  base::Go("device-key", [ask, source = std::move(source), ctx] {
    {
      // The inner block ends the answer's life before finished is closed, so the key is no longer
      // held here when the waiter sees that signal.
      deviceKeyAnswer a = callDeviceKeySource(source, ctx);
      std::optional<bool> gone;
      // When the waiter gave up, the answer stays in the send case and its key is wiped with it.
      (void)base::Select(base::OnSend(ask->handed, std::move(a)), base::OnRecv(ask->gaveUp, &gone));
    }
    ask->finished.Close();
  });
  return ask;
}

base::Error validateCRIDLinkDeviceKey(const base::SecretBytes& key) {
  if (key.size() != kDeviceKeySize) {
    return base::Errorf("%w: it must be %d bytes", ErrInvalidDeviceStaticPrivateKey, kDeviceKeySize);
  }
  uint8_t any = 0;
  // All bytes are combined without an early exit, so the time taken does not show where the first
  // non-zero byte is.
  for (uint8_t b : key.span()) any |= b;
  if (any == 0) return base::Errorf("%w: it holds only zero bytes", ErrInvalidDeviceStaticPrivateKey);
  return {};
}

base::Result<base::SecretBytes> waitDeviceKey(const base::Context& ctx, const deviceKeyAsk& ask,
                                              const base::Error& firstAnswer) {
  std::optional<deviceKeyAnswer> got;
  std::optional<bool> fin;
  // The result is the position of the case: 0 for an answer, 1 for a task that ended, 2 for an
  // ended context.
  int which = base::Select(base::OnRecv(ask.handed, &got), base::OnRecv(ask.finished, &fin), ctx.Done());
  if (which == 2) {
    // Releases the task from its send when no one will receive. The source itself is not stopped
    // by this; its answer is dropped when it returns.
    ask.gaveUp.Close();
    return std::unexpected(errCRIDLinkDeviceRequestNotSent(ctx.Err()));
  }
  if (which == 0 && got) {
    // The context may have ended by the time an answer comes. It is checked again so that it wins
    // over a key, an error and an exception alike.
    if (ctx.Err()) return std::unexpected(errCRIDLinkDeviceRequestNotSent(ctx.Err()));  // got wipes its key
    // Thrown on the caller's thread, so the source's exception leaves the request function as it
    // was.
    if (got->panicked) std::rethrow_exception(got->panicValue);
    // The error keeps the first reply next to the source's failure, since that reply is the reason
    // the source was asked.
    if (got->err) return std::unexpected(base::MakeError<DeviceKeySourceError>(got->err, firstAnswer));
    if (base::Error err = validateCRIDLinkDeviceKey(got->key)) {
      return std::unexpected(base::MakeError<DeviceKeySourceError>(err, firstAnswer));
    }
    return std::move(got->key);
  }
  // Reached when the task ended and no answer was received.
  if (ctx.Err()) return std::unexpected(errCRIDLinkDeviceRequestNotSent(ctx.Err()));
  return std::unexpected(base::MakeError<DeviceKeySourceError>(base::Error(ErrDeviceKeySourceEnded), firstAnswer));
}

base::Result<base::SecretBytes> keyFromDeviceKeySource(const base::Context& ctx, DeviceKeySource source,
                                                       const base::Error& firstAnswer) {
  std::shared_ptr<deviceKeyAsk> ask = askDeviceKeySource(ctx, std::move(source));
  return waitDeviceKey(ctx, *ask, firstAnswer);
}

// ---- requests ----

base::Error validateCRIDForLinkRequest(std::string_view id) {
  base::Result<crid::CRID> c = crid::Parse(id);
  if (!c) {
    return base::Errorf("%w: a CRID link request requires a valid CRID: %w", ErrInvalidResourceRequest, c.error());
  }
  if (!c->Active()) {
    return base::Errorf("%w: %w: a link cannot be verified against CRID version 0x%02x", ErrInvalidResourceRequest,
                        ErrUnsupportedCRIDVersion, static_cast<unsigned>(c->Version()));
  }
  return {};
}

// An empty source must be stopped at the entry points: requestCRIDLink takes it to mean that no
// device key is wanted and would just return the first answer.
base::Error validateDeviceKeySource(const DeviceKeySource& source) {
  if (!source) return base::Errorf("%w: no device key source was given", ErrInvalidDeviceStaticPrivateKey);
  return {};
}

base::Error cridLinkTransportError(const base::Context& ctx, const base::Error& err) {
  base::Error e = normalizeRelayError(err, ErrMalformedPlatformReply);
  base::Error ctxErr = ctx.Err();
  // Adds the context's error only where it is not in the chain yet and the relay error has status
  // 0 or 200. With any other status, such as 503, the relay's answer stands even if the context
  // has ended since.
  if (!ctxErr || base::Is(e, ctxErr)) return e;
  if (const RelayError* re = base::As<RelayError>(e); re != nullptr && (re->Status == 0 || re->Status == 200)) {
    return base::Errorf("zarn: CRID link request did not complete: %w: %w", ctxErr, e);
  }
  return e;
}

// One round trip: sends the body and interprets the reply. An empty deviceKey is passed for the
// first request, a key from the source for the second.
base::Result<CRIDLink> requestCRIDLinkOnce(const base::Context& ctx, const cridLinkEndpoint& ep,
                                           std::string_view crid, std::string_view body, const Config& config,
                                           base::ByteSpan deviceKey) {
  base::Result<relayknock::Reply> reply =
      relayknock::Knock(ctx, ep.relayURL, ep.serverPublicKey, base::BytesOf(body), config.HTTPClient.get(), deviceKey);
  if (!reply) return std::unexpected(cridLinkTransportError(ctx, reply.error()));
  // The reply's body is wiped when the Reply goes, on every way out.
  return interpretCRIDLinkReply(&*reply, crid, ep.linkOrigin, config.Trust.get());
}

base::Result<CRIDLink> requestCRIDLink(const base::Context& ctx, std::string_view crid, const Config& config,
                                       DeviceKeySource source) {
  // Whatever can be refused locally, from the CRID to the body, is refused before anything is
  // sent.
  if (base::Error err = validateCRIDForLinkRequest(crid)) return std::unexpected(err);
  // An empty ExpectedCRID sets no limit; otherwise the configuration may ask for that one CRID
  // only.
  if (!config.ExpectedCRID.empty() && config.ExpectedCRID != crid) {
    return std::unexpected(base::Errorf("%w: Config.ExpectedCRID names a different CRID than the one requested",
                                        ErrResourceCRIDMismatch));
  }
  base::Result<cridLinkEndpoint> ep = resolveCRIDLinkEndpoint(config);
  if (!ep) return std::unexpected(ep.error());
  base::Result<std::string> body = buildCRIDLinkKnockBody(crid, ep->userAgent);
  if (!body) return std::unexpected(body.error());
  // Goes out without a device key even when a source was given, so the source is not bothered if
  // this is enough.
  base::Result<CRIDLink> first = requestCRIDLinkOnce(ctx, *ep, crid, *body, config, {});
  if (!source) return first;
  // Only "not found" leads to the second request. A link or any other failure, such as a rate
  // limit, is returned as it is.
  if (first || !base::Is(first.error(), ErrCRIDNotFound)) return first;
  // Checked before the source is asked, so it does not run for a request that could no longer be
  // sent.
  if (base::Error ctxErr = ctx.Err()) return std::unexpected(errCRIDLinkDeviceRequestNotSent(ctxErr));
  base::Result<base::SecretBytes> key = keyFromDeviceKeySource(ctx, std::move(source), first.error());
  if (!key) return std::unexpected(key.error());
  // Same endpoint and same body, now with the key. This answer is final, and nothing is retried
  // after it.
  return requestCRIDLinkOnce(ctx, *ep, crid, *body, config, *key);  // the key is wiped when it goes
}

}  // namespace

// ---- errors ----

std::string CRIDLinkRejectedError::Message() const {
  // Names the failed check by its class, such as crid_mismatch, and quotes nothing from the link.
  return base::Sprintf("%s: %s check failed", base::Error(ErrIssuedCRIDLinkRejected).Message(), Class);
}

std::vector<base::Error> CRIDLinkRejectedError::Unwrap() const {
  // The general kind comes first and is there for each rejection, so callers can match it without
  // knowing the class; the sentinels add the narrower reasons.
  std::vector<base::Error> out{base::Error(ErrIssuedCRIDLinkRejected)};
  out.insert(out.end(), sentinels.begin(), sentinels.end());
  return out;
}

std::string DeviceKeySourceError::Message() const {
  // The text is fixed and quotes neither the source's own error nor the first answer.
  return "zarn: the CRID link request with the device key was not sent because the device key source gave no "
         "usable key";
}

// ---- reply members ----

cridLinkMembers::~cridLinkMembers() {
  // The raw values can include the issued link, so they are overwritten before their memory is
  // released.
  for (auto& [k, v] : values) base::WipeString(v);
}

const std::string* cridLinkMembers::find(std::string_view key) const {
  // The pointer refers into the map and is valid only while this object lives. Null means that the
  // member is missing, which differs from a member whose value is null.
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// Read with the tokenizer, which hands out views of the input: member values are copied once,
// into the map that wipes them, and no decoded tree of the reply is left behind.
std::optional<cridLinkMembers> cridLinkJSONObject(std::string_view raw) {
  base::json::Tokenizer tok(raw);
  base::Result<base::json::Token> first = tok.Next();
  if (!first || first->kind != base::json::TokenKind::kBeginObject) return std::nullopt;
  cridLinkMembers m;
  for (;;) {
    base::Result<base::json::Token> key = tok.Next();
    if (!key) return std::nullopt;
    if (key->kind == base::json::TokenKind::kEndObject) break;
    // Copied before the tokenizer moves on to the value.
    std::string name(key->text);
    base::Result<std::string_view> value = tok.NextRaw();
    if (!value) return std::nullopt;
    // With a repeated key the later value wins, and the earlier one is wiped before it is
    // overwritten.
    std::string& slot = m.values[name];
    base::WipeString(slot);
    slot.assign(*value);
  }
  // The object must be the whole input: {} {} is refused.
  base::Result<base::json::Token> end = tok.Next();
  if (!end || end->kind != base::json::TokenKind::kEnd) return std::nullopt;
  return m;
}

std::optional<cridLinkMembers> decodeCRIDLinkACK(std::string_view body) {
  // Runs on the raw body first, because the map built afterwards can no longer show that a key was
  // repeated.
  if (rejectDuplicateJSONKeys(body, {errDuplicateCRIDLinkReplyField, errPlatformReplyNesting})) return std::nullopt;
  return cridLinkJSONObject(body);
}

std::optional<std::string> cridLinkJSONString(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  // Numbers, null and objects give no value, while "" gives a present, empty string; callers rely
  // on that difference.
  if (t.empty() || t.front() != '"') return std::nullopt;
  base::json::Tokenizer tok(t);
  base::Result<base::json::Token> s = tok.Next();
  if (!s || s->kind != base::json::TokenKind::kString) return std::nullopt;
  std::string out(s->text);
  base::Result<base::json::Token> end = tok.Next();
  if (!end || end->kind != base::json::TokenKind::kEnd) {
    base::WipeString(out);
    return std::nullopt;
  }
  return out;
}

base::Time parseCRIDLinkTime(std::string_view text) {
  // Missing and malformed times both give the zero time, so a bad date in the info does not cost
  // the caller the link.
  if (text.empty()) return base::Time();
  base::Result<base::Time> t = base::ParseRFC3339(text);
  return t ? *t : base::Time();
}

// Returns the fragment and an empty class, or an empty fragment and the class that failed. With
// the origin taken off, /#F gives F, /x#F is path_or_query, and .b/#F is origin, because there the
// host only starts with the expected text.
std::pair<std::string, CRIDLinkRejectClass> splitIssuedCRIDLink(std::string_view link, std::string_view linkOrigin) {
  if (!base::HasPrefix(link, linkOrigin)) return {"", "origin"};
  std::string_view rest = link.substr(linkOrigin.size());
  size_t hash = rest.find('#');
  std::string_view before = rest.substr(0, hash);
  if (before.empty() || before == "/") {
    // The origin is right but there is no fragment at all, hence a transport failure and not an
    // origin one.
    if (hash == std::string_view::npos) return {"", "transport"};
    return {std::string(rest.substr(hash + 1)), ""};
  }
  if (before.front() == '/' || before.front() == '?') return {"", "path_or_query"};
  return {"", "origin"};
}

// The order matters: the resource key comes from the claims, so it is used only after the fragment
// has parsed and the issuer's signature has been verified. The last step ties the link to the
// requested CRID through that key.
base::Error verifyIssuedCRIDLink(std::string_view link, std::string_view crid, std::string_view linkOrigin,
                                 const TrustStore* trust) {
  auto [fragment, cls] = splitIssuedCRIDLink(link, linkOrigin);
  if (cls == "transport") return rejectCRIDLink(cls, {base::Error(ErrInvalidFragment)});
  if (!cls.empty()) return rejectCRIDLink(cls);
  base::Result<std::string> compact = decodeTransportFragment(fragment);
  // Each decoded form is wiped as soon as the next one exists, before the result is looked at, so
  // the failing paths are covered too.
  base::WipeString(fragment);
  if (!compact) return rejectCRIDLink("transport", {base::Error(ErrInvalidFragment)});
  base::Result<Fragment> f = parseFragment(*compact);
  base::WipeString(*compact);
  // verify runs only on a fragment that parsed. Both failures share one class and differ in their
  // sentinels.
  base::Error err = f ? f->verify(trust) : f.error();
  if (err) return rejectCRIDLink("issuer_signature", cridLinkVerifySentinels(err));
  base::Result<std::vector<uint8_t>> key = decodeResourcePublicKey(f->Claims->ResourcePublicKeyB64);
  if (!key) return rejectCRIDLink("issuer_signature", cridLinkVerifySentinels(key.error()));
  base::Result<bool> match = crid::KeyMatches(crid, *key);
  // A failed comparison is treated like a key that does not match.
  if (!match || !*match) return rejectCRIDLink("crid_mismatch", {base::Error(ErrResourceCRIDMismatch)});
  return {};
}

base::Result<CRIDLink> interpretCRIDLinkReply(const relayknock::Reply* reply, std::string_view crid,
                                              std::string_view linkOrigin, const TrustStore* trust) {
  // Must come first: the reply is read only after this check has passed.
  if (base::Error err = checkAckReply(reply)) return std::unexpected(err);
  std::string_view body(reinterpret_cast<const char*>(reply->Body.data()), reply->Body.size());
  std::optional<cridLinkMembers> m = decodeCRIDLinkACK(body);
  if (!m) return std::unexpected(base::Errorf("%w: the reply body is not one JSON object", errNotCRIDLinkAnswer()));
  // The code must be a JSON string. A number, as in "errCode":52600, is treated as if there were
  // no code.
  const std::string* rawCode = m->find("errCode");
  std::optional<std::string> code = rawCode ? cridLinkJSONString(*rawCode) : std::nullopt;
  if (!code) return std::unexpected(base::Errorf("%w: the reply carries no outcome code", errNotCRIDLinkAnswer()));
  // An empty code counts as success too and is refused here with "0".
  if (isSuccessErrCode(*code)) {
    return std::unexpected(base::Errorf("%w: the reply carries a success code, and a CRID link request opens nothing",
                                        errNotCRIDLinkAnswer()));
  }
  // The one code that brings a link; everything else ends in an error.
  if (*code == "52600") return issuedCRIDLink(*m, crid, linkOrigin, trust);
  if (auto it = refusals().find(*code); it != refusals().end()) {
    // Carries both the kind for this code and the deny error with the code itself. A decimal code
    // outside the table, such as 403, gives the deny error alone.
    return std::unexpected(base::Errorf("%w: %w", *it->second, NewServerDenyError(*code)));
  }
  if (canonicalDecimal(*code)) return std::unexpected(NewServerDenyError(*code));
  return std::unexpected(base::Errorf("%w: the reply's outcome code is not a decimal code", errNotCRIDLinkAnswer()));
}

// ---- endpoint and body ----

base::Error validateCRIDLinkRelayURL(std::string_view url, const RelayAllowlist* allowlist) {
  if (base::Error err = ValidateRelayURL(url, allowlist)) return err;
  base::Result<base::http::URL> u = base::http::Parse(url);
  if (!u) return base::Errorf("%w: unparseable url", ErrRelayURLRejected);
  // The mark # is looked for in the raw text, so a URL that ends in a bare # is refused as well.
  if (!u->RawQuery.empty() || u->ForceQuery || url.find('#') != std::string_view::npos) {
    return base::Errorf("%w: a relay base URL carries no query or fragment", ErrRelayURLRejected);
  }
  return {};
}

base::Error validateCRIDLinkOrigin(std::string_view origin) {
  base::Result<base::http::URL> u = base::http::Parse(origin);
  // The text must equal the scheme plus the host exactly, so even a trailing slash is refused.
  // Issued links are compared with this text byte by byte, and any other spelling would make them
  // fail.
  if (!u || !normalizedHTTPSOrigin(&*u).ok || origin != "https://" + u->Host) {
    return base::NewError(base::Sprintf(
        "must be a bare https origin such as %s, with no userinfo, path, query, or fragment", kExampleLinkOrigin));
  }
  if (u->Host != base::ToLowerASCII(u->Host)) return base::NewError("must spell its host in lower case");
  httpsOrigin o = normalizedHTTPSOrigin(&*u);
  std::string port = u->Port();
  // Port 8443 passes. Port 443 is the default and must be left out, and 08443 differs from its
  // normalized form.
  if (!port.empty() && (port != o.port || port == "443")) {
    return base::NewError("must omit the default port and write any other port without leading zeros");
  }
  return {};
}

// Checks run from trust to endpoint to cell, and the first failure is the one reported. The
// configuration checks below use this same function, so they judge the endpoint just as a request
// does.
base::Result<cridLinkEndpoint> resolveCRIDLinkEndpoint(const Config& config) {
  if (!config.Trust) {
    return std::unexpected(base::Errorf("%w: a CRID link request requires Zarn opener config", ErrNotConfigured));
  }
  if (!config.CRIDLink) return std::unexpected(errNoCRIDLinkEndpoint());
  const CRIDLinkConfig& c = *config.CRIDLink;
  if (base::Error err = validateCRIDLinkRelayURL(c.RelayURL, config.Relays.get())) {
    return std::unexpected(base::Errorf("%w: relay URL: %w", errUnusableCRIDLinkEndpoint(), err));
  }
  if (base::Error err = validateCRIDLinkOrigin(c.LinkOrigin)) {
    return std::unexpected(base::Errorf("%w: link origin %w", errUnusableCRIDLinkEndpoint(), err));
  }
  // The key has meaning only for a count of one, so both count checks must come before it is
  // validated.
  auto [count, key] = soleServerPublicKey(config.Cells.get());
  if (count == 0) {
    return std::unexpected(base::Errorf(
        "%w: the request is sealed to the deployment's cell, and the configuration names no cell",
        errUnusableCRIDLinkEndpoint()));
  }
  if (count > 1) {
    return std::unexpected(
        base::Errorf("%w: the configuration names %d cells, and a CRID link request does not choose between cells",
                     errUnusableCRIDLinkEndpoint(), count));
  }
  if (base::Error err = x25519key::ValidatePublic(key)) {
    return std::unexpected(
        base::Errorf("%w: the cell's server public key is unusable: %w", errUnusableCRIDLinkEndpoint(), err));
  }
  return cridLinkEndpoint{c.RelayURL, c.LinkOrigin, c.UserAgent, key};
}

std::string sentCRIDLinkUserAgent(std::string_view userAgent) {
  for (size_t i = 0; i < userAgent.size();) {
    base::unicode::Decoded d = base::unicode::DecodeRune(userAgent.substr(i));
    // A replacement character that is really in the text decodes with a size of 3; size 1 marks a
    // broken byte. Broken bytes are let through here and dealt with after the loop.
    bool invalid = d.rune == base::unicode::kRuneError && d.size == 1;
    // One control character or line separator drops the whole user agent, and the request then
    // goes out without it.
    if (!invalid && (d.rune < 0x20 || d.rune == 0x7f || d.rune == 0x2028 || d.rune == 0x2029)) return "";
    i += d.size;
  }
  // Made valid before it is cut, because the repair can change the length and the limit applies to
  // what is sent.
  std::string valid = base::unicode::ToValidUTF8(userAgent);
  return std::string(base::unicode::TruncateBytes(valid, kMaxUserAgentBytes));
}

base::Result<std::string> buildCRIDLinkKnockBody(std::string_view crid, std::string_view userAgent) {
  std::string ua = sentCRIDLinkUserAgent(userAgent);
  // HTML escaping is off, so an & in the user agent stays a single character.
  base::json::Writer w(base::json::WriterOptions{.escape_html = false});
  w.BeginObject()
      .Key("headerType").Int(nw::TypeKnock)
      .Key("aspId").String("zarn")
      .Key("resId").String("zarn-crid")
      .Key("usrData").BeginObject()
      .Key("zarn_crid").String(crid);
  // An empty user agent leaves the member out instead of sending an empty string.
  if (!ua.empty()) w.Key("zarn_user_agent").String(ua);
  w.EndObject().EndObject();
  base::Result<std::string> out = w.Finish();
  if (!out) return std::unexpected(base::Errorf("zarn: build CRID link request: %w", out.error()));
  // The body is the bare object, without a line end from the writer.
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return out;
}

// ---- entry points ----

base::Error VerifyPortalLink(const base::Context& ctx, std::string_view link, std::string_view crid) {
  // The CRID is checked before the configuration is resolved, so a bad argument is reported even
  // when nothing is configured.
  if (base::Error err = validateExpectedCRID(crid)) return err;
  base::Result<Config> config = resolveDefaultConfig(ctx);
  if (!config) return config.error();
  base::Result<Fragment> f = VerifyLinkForCRID(link, crid, config->Trust.get());
  return f ? base::Error() : f.error();
}

base::Result<std::string> CRIDLinkOrigin() {
  // An installed provider supplies no link endpoint, so this ends here and does not fall back to
  // the deployment file.
  if (DefaultProvider()) return std::unexpected(errNoCRIDLinkEndpoint());
  base::Result<Config> config = defaultDeploymentConfig();
  if (!config) return std::unexpected(config.error());
  base::Result<cridLinkEndpoint> ep = resolveCRIDLinkEndpoint(*config);
  if (!ep) return std::unexpected(ep.error());
  return ep->linkOrigin;
}

base::Error CheckCRIDLinkConfig() {
  base::Result<std::string> origin = CRIDLinkOrigin();
  return origin ? base::Error() : origin.error();
}

base::Error CheckCRIDLinkConfigWith(const Config& config) {
  base::Result<cridLinkEndpoint> ep = resolveCRIDLinkEndpoint(config);
  return ep ? base::Error() : ep.error();
}

base::Result<CRIDLink> RequestCRIDLink(const base::Context& ctx, std::string_view crid) {
  // Checked again in requestCRIDLink, but done here first so that a bad CRID is reported before
  // any configuration error.
  if (base::Error err = validateCRIDForLinkRequest(crid)) return std::unexpected(err);
  base::Result<Config> config = resolveDefaultConfig(ctx);
  if (!config) return std::unexpected(config.error());
  // No source means that the first answer is final, "not found" included.
  return requestCRIDLink(ctx, crid, *config, nullptr);
}

base::Result<CRIDLink> RequestCRIDLinkWith(const base::Context& ctx, std::string_view crid, const Config& config) {
  return requestCRIDLink(ctx, crid, config, nullptr);
}

base::Result<CRIDLink> RequestCRIDLinkAsDeviceFromKeySource(const base::Context& ctx, DeviceKeySource source,
                                                            std::string_view crid) {
  // The source is checked before the CRID, so with both wrong the missing source is reported.
  if (base::Error err = validateDeviceKeySource(source)) return std::unexpected(err);
  if (base::Error err = validateCRIDForLinkRequest(crid)) return std::unexpected(err);
  base::Result<Config> config = resolveDefaultConfig(ctx);
  if (!config) return std::unexpected(config.error());
  return requestCRIDLink(ctx, crid, *config, std::move(source));
}

base::Result<CRIDLink> RequestCRIDLinkAsDeviceFromKeySourceWith(const base::Context& ctx, DeviceKeySource source,
                                                                std::string_view crid, const Config& config) {
  if (base::Error err = validateDeviceKeySource(source)) return std::unexpected(err);
  // The CRID needs no check of its own here: requestCRIDLink starts with it, and there is no
  // configuration to resolve first.
  return requestCRIDLink(ctx, crid, config, std::move(source));
}

}  // namespace sdk::zarn
