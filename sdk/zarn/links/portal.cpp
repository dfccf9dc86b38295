/*
 * Opens a link: verifies its credential, picks the route to the cell, proves that the link's
 * private key matches the signed claims, sends a knock and turns the reply into a ResourceHandle.
 * Those checks come before anything is sent. The route is UDP when the catalog lists the cell and
 * an allowed HTTPS relay when there is no catalog. The handle holds the access token, which
 * AuthorizeContentRequest later puts into the cookies of requests to the granted origin. When
 * clean-up is asked for, the reply must also yield a receipt, kept in the handle.
 */
#include "sdk/zarn/links/portal.h"


#include "base/crypto.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/cryptoutil/cryptoutil.h"
#include "sdk/relayknock/fingerprint.h"
#include "sdk/relayknock/nhpwire/nhpwire.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/links/link_internal.h"

namespace sdk::zarn {
namespace {

namespace nw = relayknock::nhpwire;

constexpr std::string_view kZarnPrefix = "zarn: ";

// Wipes a string when the scope ends.
struct TextWiper {
  // Held by reference, so the string must outlive the wiper. Declare the wiper after the string:
  // locals are destroyed in reverse order.
  std::string& s;
  ~TextWiper() { base::WipeString(s); }
};

// Empty text counts as all digits. normalizedHTTPSOrigin relies on this to recognise a trailing
// colon as an empty port and refuse it.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Cookie names are HTTP tokens.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, as in 'A' 0x41 to 'a' 0x61. Bytes from 0x80
  // up stay above 'z' and are not taken for letters.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Accepts printable ASCII except the double quote, semicolon and backslash. Space and comma pass
// here; cookieValue adds quotes around values that contain them.
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

struct cookiePair {
  std::string name;
  std::string value;  // as it is sent again: a quoted value keeps its quotes
};

// Reads a value the way request cookies are read: surrounding double quotes allowed, every byte
// inside a cookie-value byte. A value with a space or comma is sent again quoted.
std::optional<std::string> cookieValue(std::string_view raw) {
  // The size test keeps a lone quote from serving as both the opening and the closing one; it is
  // then refused as an invalid byte. Examples: a b becomes "a b", while "ab" keeps the quotes it
  // came with.
  bool quoted = raw.size() > 1 && raw.front() == '"' && raw.back() == '"';
  std::string_view inner = quoted ? raw.substr(1, raw.size() - 2) : raw;
  for (unsigned char c : inner) {
    if (!validCookieValueByte(c)) return std::nullopt;
  }
  if (!quoted && inner.find_first_of(" ,") != std::string_view::npos) quoted = true;
  return quoted ? "\"" + std::string(inner) + "\"" : std::string(inner);
}

// Keeps order and duplicates, and drops a malformed pair without failing the rest. Splitting
// ignores quotes: a="x;y" becomes the parts a="x and y", and both are dropped, the first for its
// value and the second for its name.
std::vector<cookiePair> readCookies(const std::vector<std::string>& lines) {
  std::vector<cookiePair> out;
  for (const std::string& line : lines) {
    std::string_view rest = base::TrimSpace(line);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      // Splits at the first equals sign, so the value may contain more of them. A part without one
      // is a name with an empty value.
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validCookieName(name)) continue;
      std::optional<std::string> v = cookieValue(value);
      if (!v) continue;
      out.push_back({std::string(name), std::move(*v)});
    }
  }
  return out;
}

// A colon in a bare host means an IPv6 address, which needs its brackets back before it can be
// compared with the URL's host text.
std::string originHostPart(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Accepts 1 to 64 lower-case letters, digits and hyphens, starting with a letter and not ending in
// a hyphen: "a-1" passes, "1a" and "a-" do not.
bool validCellID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() < 'a' || id.front() > 'z' || id.back() == '-') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// ---- relay errors ----

std::string RelayError::Message() const {
  // Trimming only decides whether the message is blank. A message with text is returned with its
  // own spacing.
  std::string_view msg = base::TrimSpace(Msg);
  if (msg.empty()) return "zarn: platform access error";
  if (base::HasPrefix(Msg, kZarnPrefix)) return Msg;
  return std::string(kZarnPrefix) + Msg;
}

std::string relayErrorView::Message() const {
  std::string text = err.Message();
  if (base::HasPrefix(text, kZarnPrefix)) return text;
  return std::string(kZarnPrefix) + text;
}

// Exposes both errors, so a caller can match the translated relay error as well as the original
// one. The translated one comes first.
std::vector<base::Error> relayErrorView::Unwrap() const {
  std::vector<base::Error> out;
  if (relay) out.emplace_back(relay);
  out.push_back(err);
  return out;
}

base::Error normalizeRelayError(base::Error err, const base::Kind& kind) {
  // No error stays no error. A relay error gains a view with this package's type, a malformed
  // reply is wrapped in the caller's kind, and other errors pass through unchanged.
  if (!err) return err;
  if (const relayknock::RelayError* re = base::As<relayknock::RelayError>(err)) {
    auto relay = std::make_shared<const RelayError>(re->Status, re->Msg);
    return base::Error(std::make_shared<const relayErrorView>(err, std::move(relay)));
  }
  if (base::Is(err, relayknock::ErrMalformedReply)) return base::Errorf("%w: %w", kind, err);
  return err;
}

// ---- origins ----

httpsOrigin normalizedHTTPSOrigin(const base::http::URL* url) {
  // Each refusal returns this value with ok unset, so callers must test ok before they use host or
  // port.
  httpsOrigin none;
  if (url == nullptr || base::ToLowerASCII(url->Scheme) != "https") return none;
  const std::string& hostPart = url->Host;
  if (hostPart.empty() || hostPart.find('@') != std::string::npos || url->User || !url->Opaque.empty()) {
    return none;
  }
  std::string name = hostPart;
  std::optional<std::string> port;
  // The last colon starts a port only if digits alone follow it. "[::1]:8443" gives port 8443,
  // while "[::1]" leaves "1]" after its last colon and so has no port.
  size_t colon = hostPart.rfind(':');
  if (colon != std::string::npos && allDigits(std::string_view(hostPart).substr(colon + 1))) {
    name = hostPart.substr(0, colon);
    port = hostPart.substr(colon + 1);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return none;
  std::string host = base::ToLowerASCII(name);
  std::string want = originHostPart(host);
  std::string outPort = "443";
  if (port && !port->empty()) {
    std::string_view digits(*port);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // With leading zeros gone, more than five digits cannot be a valid port. Testing the length
    // first also keeps stoi from overflowing.
    if (digits.size() > 5) return none;
    int n = std::stoi(std::string(digits));
    if (n < 1 || n > 65535) return none;
    // The rebuilt text keeps the port as written, while the result carries the plain number:
    // "0443" is compared as "0443" but returned as "443".
    want += ":" + *port;
    outPort = std::to_string(n);
  } else if (port) {
    return none;  // a trailing colon without digits
  }
  // Rebuilding the host must give back the input apart from letter case. This refuses brackets
  // around a name without colons, and an unbracketed "::1", which was split into ":" and port 1
  // and rebuilds as "[:]:1".
  if (base::ToLowerASCII(hostPart) != want) return none;
  return {host, outPort, true};
}

// ---- acknowledgements ----

base::Error checkAckReply(const relayknock::Reply* reply) {
  if (reply == nullptr) return base::Errorf("%w: empty Zarn platform reply", ErrMalformedPlatformReply);
  // A cookie reply means the platform is busy. It has its own error so that callers can tell it
  // from a malformed reply.
  if (reply->Type == nw::TypeCookie) return ErrPlatformBusy;
  if (reply->Type != nw::TypeAck) {
    return base::Errorf("%w: unexpected Zarn platform reply type %d", ErrMalformedPlatformReply, reply->Type);
  }
  return {};
}

base::Result<ResourceHandle> interpretReply(const relayknock::Reply* reply) {
  if (base::Error err = checkAckReply(reply)) return std::unexpected(err);
  std::string_view body(reinterpret_cast<const char*>(reply->Body.data()), reply->Body.size());
  base::Result<serverKnockAckMsg> ack = parseAck(body);
  if (!ack) return std::unexpected(ack.error());
  if (ack->isSuccess()) {
    // A success must carry a nonzero session id, a nonzero open time, an HTTPS resource URL and a
    // valid token. If one is missing the reply is malformed, and no partly filled handle is
    // returned.
    if (!ack->SessionID.Present || ack->SessionID.Value == 0) {
      return std::unexpected(base::Errorf("%w: success ACK carried no NHP session id", ErrMalformedPlatformReply));
    }
    if (!ack->OpenTime.Present || ack->OpenTime.Value == 0) {
      return std::unexpected(base::Errorf("%w: success ACK carried an invalid open time", ErrMalformedPlatformReply));
    }
    if (ack->RedirectURL.empty()) {
      return std::unexpected(base::Errorf("%w: success ACK carried no resource URL (errCode=%q)",
                                          ErrMalformedPlatformReply, ack->ErrCode));
    }
    base::Result<base::http::URL> u = base::http::Parse(ack->RedirectURL);
    if (!u || !normalizedHTTPSOrigin(&*u).ok) {
      return std::unexpected(base::Errorf("%w: success ACK carried an invalid resource URL", ErrMalformedPlatformReply));
    }
    if (!validAuthProviderToken(ack->AuthProviderToken)) {
      return std::unexpected(
          base::Errorf("%w: success ACK carried an invalid auth provider token", ErrMalformedPlatformReply));
    }
    ResourceHandle h;
    h.ResourceURL = ack->RedirectURL;
    h.OpenSeconds = ack->OpenTime.Value;
    h.SessionID = ack->SessionID.Value;
    h.authProviderToken = std::make_shared<const base::SecretBytes>(base::BytesOf(ack->AuthProviderToken));
    return h;
  }
  // A denial must not carry any sign of a grant: no session id, no token, and an open time that is
  // present and exactly 0. A reply that mixes the two is reported as malformed, not as a denial.
  if (ack->SessionID.Present) {
    return std::unexpected(base::Errorf("%w: deny ACK carried an NHP session id", ErrMalformedPlatformReply));
  }
  if (!ack->OpenTime.Present || ack->OpenTime.Value != 0) {
    return std::unexpected(
        base::Errorf("%w: deny ACK carried a missing or nonzero open time", ErrMalformedPlatformReply));
  }
  if (!ack->AuthProviderToken.empty()) {
    return std::unexpected(base::Errorf("%w: deny ACK carried an auth provider token", ErrMalformedPlatformReply));
  }
  if (!isCanonicalKnockDenyCode(ack->ErrCode)) {
    return std::unexpected(base::Errorf("%w: deny ACK carried a noncanonical error code", ErrMalformedPlatformReply));
  }
  return std::unexpected(NewServerDenyError(ack->ErrCode));
}

base::Result<std::shared_ptr<portalRetirement>> newPortalRetirement(
    const serverKnockAckMsg& ack, base::ByteSpan linkKey, base::ByteSpan cellKey, std::string relayURL,
    std::shared_ptr<relayknock::HTTPDoer> client) {
  base::Result<int64_t> issued = base::json::ParseInt64(ack.IssuedAt);
  base::Result<uint64_t> attempt = base::json::ParseUint64(ack.RunAttempt);
  // The order matters: each number is dereferenced only after its parse result has been tested.
  // ValidateCycleRunID returns an error, so its negation means the id is valid.
  bool ok = !ack.IssuedAt.empty() && issued && *issued > 0 && !ack.RunAttempt.empty() && attempt &&
            *attempt != 0 && validCellID(ack.CellID) && !ValidateCycleRunID(ack.RunID) &&
            ack.SessionID.Present && ack.SessionID.Value != 0 && linkKey.size() == 32 && cellKey.size() == 32;
  if (!ok) return std::unexpected(base::Errorf("%w: missing native cleanup receipt", ErrMalformedPlatformReply));
  auto r = std::make_shared<portalRetirement>();
  r->receipt.CellID = ack.CellID;
  r->receipt.SessionID = ack.SessionID.Value;
  r->receipt.SessionIssuedAtMillis = *issued;
  r->receipt.RunID = ack.RunID;
  r->receipt.RunAttempt = *attempt;
  r->key = base::SecretBytes(linkKey);
  // Copies exactly 32 bytes, the length checked above.
  std::copy(cellKey.begin(), cellKey.end(), r->server.begin());
  r->relay = std::move(relayURL);
  r->client = std::move(client);
  return r;
}

// The pointer is borrowed from the handle, and is null when the link was opened without native
// clean-up.
const portalRetirement* retirementOf(const ResourceHandle& handle) { return handle.retirement.get(); }

// ---- content requests ----

base::Error ResourceHandle::AuthorizeContentRequest(base::http::Request* req) const {
  // The token is checked again here because a handle can be default-constructed, and because its
  // bytes go into a header unquoted. Failures return before the request is changed.
  if (req == nullptr || !authProviderToken ||
      !validAuthProviderToken(std::string_view(reinterpret_cast<const char*>(authProviderToken->data()),
                                               authProviderToken->size()))) {
    return base::Errorf("%w: invalid content access handle", ErrInvalidContentRequest);
  }
  base::Result<base::http::URL> granted = base::http::Parse(ResourceURL);
  httpsOrigin want = granted ? normalizedHTTPSOrigin(&*granted) : httpsOrigin{};
  if (!want.ok) return base::Errorf("%w: invalid granted content origin", ErrInvalidContentRequest);
  httpsOrigin got = normalizedHTTPSOrigin(&req->URL);
  // Scheme, host and port must agree; the path is not compared. A URL without a port and one with
  // :443 both normalize to 443 and match.
  if (!got.ok || got.host != want.host || got.port != want.port) {
    return base::Errorf("%w: content request does not match the granted origin", ErrInvalidContentRequest);
  }
  std::string header;
  // Earlier session cookies are left out while other valid cookies are kept, so authorizing the
  // same request twice still leaves one session cookie, holding this handle's token.
  for (const cookiePair& c : readCookies(req->Header.Values("Cookie"))) {
    if (c.name == kSessionCookieName) continue;
    header += c.name + "=" + c.value + "; ";
  }
  header += std::string(kSessionCookieName) + "=";
  header.append(reinterpret_cast<const char*>(authProviderToken->data()), authProviderToken->size());
  req->Header.Set("Cookie", std::move(header));
  return {};
}

// ---- opening ----

base::Result<ResourceHandle> EnterPortal(const base::Context& ctx, std::string_view link) {
  base::Result<Config> config = resolveDefaultConfig(ctx);
  if (!config) return std::unexpected(config.error());
  return EnterPortalWith(ctx, link, *config);
}

base::Result<ResourceHandle> EnterPortalWith(const base::Context& ctx, std::string_view link,
                                             const Config& config) {
  // Issuer keys are required, along with at least one source of routes: a cell catalog or a relay
  // allow-list.
  if (!config.Trust || (!config.Cells && !config.Relays)) {
    return std::unexpected(base::Errorf("%w: EnterPortal requires Zarn opener config", ErrNotConfigured));
  }
  base::Result<Fragment> frag = config.ExpectedCRID.empty()
                                    ? VerifyLink(link, config.Trust.get())
                                    : VerifyLinkForCRID(link, config.ExpectedCRID, config.Trust.get());
  if (!frag) return std::unexpected(frag.error());
  base::Result<std::array<uint8_t, 32>> cellKey = decodeClaimsCellPublicKey(*frag);
  if (!cellKey) {
    return std::unexpected(base::Errorf("zarn: decode verified platform access key: %w", cellKey.error()));
  }
  base::Result<CellLookup> cell = lookup(config.Cells.get(), *cellKey);
  if (!cell) return std::unexpected(cell.error());
  const std::string& relayURL = frag->Claims->RelayURL;
  // The catalog decides the route. A listed cell is knocked over UDP and the link's relay URL is
  // not checked. An unlisted cell is refused even if Relays is set. Only without a catalog is the
  // relay URL used, and it must pass the allow-list.
  bool udp = cell->Found;
  if (!udp) {
    if (config.Cells) {
      return std::unexpected(base::Errorf("%w (cell fingerprint %s)", ErrLinkCellNoNativeEndpoint,
                                          relayknock::PubKeyFingerprint(*cellKey)));
    }
    if (base::Error err = ValidateRelayURL(relayURL, config.Relays.get())) return std::unexpected(err);
  }

  base::SecretBytes priv;
  {
    base::Result<std::array<uint8_t, 32>> k = decodeSecretZarnUserPrivateKey(*frag);
    if (!k) return std::unexpected(base::Errorf("zarn: decode per-Zarn private key: %w", k.error()));
    priv = base::SecretBytes(*k);
    // The decoded array is a second copy of the key, so it is wiped once priv holds the bytes.
    base::Wipe(*k);
  }
  base::Result<std::array<uint8_t, 32>> claimedPub = decodeClaimsZarnUserPublicKey(*frag);
  if (!claimedPub) {
    return std::unexpected(base::Errorf("zarn: decode verified per-Zarn public key: %w", claimedPub.error()));
  }
  // The issuer signs the claims text, not the secret part of the link. Deriving the public key and
  // comparing it with the signed one ties the two together before the key is used for a knock.
  base::Result<std::array<uint8_t, 32>> derived = base::X25519PublicKey(priv);
  if (!derived) return std::unexpected(base::Errorf("zarn: derive per-Zarn public key: %w", derived.error()));
  if (!base::ConstantTimeEqual(*derived, *claimedPub)) return std::unexpected(base::Error(ErrPrivateKeyMismatch));

  // The local session serves this call alone, so each opening gets a new secret. A configured
  // session returns the same secret when the same link is opened again, and refuses another link.
  PortalSession fresh;
  base::Result<std::string> secret = config.Session ? config.Session->secretFor(*frag) : fresh.secretFor(*frag);
  if (!secret) return std::unexpected(secret.error());
  TextWiper secretWiper{*secret};

  // Stays empty without native clean-up. Otherwise the same id goes into the knock, goes into any
  // reknock, and is compared with the reply below.
  std::string runID;
  if (config.NativeCleanup) {
    base::Result<std::string> id = NewCycleRunID();
    if (!id) return std::unexpected(id.error());
    runID = std::move(*id);
  }
  base::Result<base::SecretBytes> body = buildKnockBodyWithRun(&*frag, *secret, runID, nw::TypeKnock);
  if (!body) return std::unexpected(body.error());

  base::Result<relayknock::Reply> reply;
  std::optional<relayknock::nativeudp::Endpoint> endpoint;
  if (udp) {
    // Built up front with the same secret and run id as the first knock, since KnockWithReknock
    // takes both bodies in one call.
    base::Result<base::SecretBytes> reknock = buildKnockBodyWithRun(&*frag, *secret, runID, nw::TypeReknock);
    if (!reknock) return std::unexpected(reknock.error());
    relayknock::nativeudp::Options opts;
    if (config.NativeUDP) opts = *config.NativeUDP;
    // Works on a copy of the shared options. The link's own key replaces whatever device key the
    // configuration held.
    opts.DeviceStaticPriv = priv;
    endpoint = relayknock::nativeudp::Endpoint{cell->Host, static_cast<int>(cell->Port),
                                               std::vector<uint8_t>(cellKey->begin(), cellKey->end())};
    reply = relayknock::nativeudp::KnockWithReknock(ctx, *endpoint, *body, *reknock, opts);
  } else {
    reply = relayknock::Knock(ctx, relayURL, *cellKey, *body, config.HTTPClient.get(), priv);
  }
  if (!reply) return std::unexpected(normalizeRelayError(reply.error(), ErrMalformedPlatformReply));

  base::Result<ResourceHandle> handle = interpretReply(&*reply);
  // Errors and denials return here, as does a success when no receipt was asked for.
  if (!handle || !config.NativeCleanup) return handle;

  std::string_view ackBody(reinterpret_cast<const char*>(reply->Body.data()), reply->Body.size());
  // Parsed a second time because the handle from interpretReply does not carry the run and receipt
  // fields.
  base::Result<serverKnockAckMsg> ack = parseAck(ackBody);
  if (!ack) return std::unexpected(ack.error());
  // The reply must echo this opening's run id, and its attempt must be the exact text "1"; "01" is
  // refused. This keeps a receipt for another run from being attached to the handle.
  if (ack->RunID != runID || ack->RunAttempt != "1") {
    return std::unexpected(base::Errorf("%w: native cleanup run binding mismatch", ErrMalformedPlatformReply));
  }
  base::Result<std::shared_ptr<portalRetirement>> ret =
      newPortalRetirement(*ack, priv, *cellKey, relayURL, config.HTTPClient);
  if (!ret) return std::unexpected(ret.error());
  if (udp) {
    (*ret)->endpoint = std::move(endpoint);
    // The retirement keeps its own copy of the UDP options with the device key cleared, as the
    // link key is already held in its key field.
    if (config.NativeUDP) {
      (*ret)->nativeOptions = *config.NativeUDP;
      (*ret)->nativeOptions->DeviceStaticPriv = {};
    }
  }
  // When clean-up was asked for, a handle is returned only with its retirement attached; the
  // failures above return an error instead.
  handle->retirement = std::move(*ret);
  return handle;
}

}  // namespace sdk::zarn
