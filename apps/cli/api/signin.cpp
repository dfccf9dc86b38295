/*
 * Signs a person in through the browser with the OAuth authorization code flow and PKCE, and
 * returns an access token. SignInAccount sets the time limit and calls signIn, which checks the
 * endpoint, loads the sign-in settings, creates the verifier and state, and starts a local server.
 * The browser opens a start page on that server, whose links lead to the sign-in domain or cancel,
 * and comes back to /callback. The handler runs on the server's side and passes its result to the
 * waiting signIn through the one-slot queue in signInPages. The code is then exchanged for the
 * token, using the verifier that was kept back until then.
 */
#include "apps/cli/api/signin.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "apps/cli/api/transport.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/html.h"
#include "base/http/server.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/net/socket.h"
#include "base/strings.h"
#include "base/sync.h"
#include "sdk/zarn/client/client.h"

namespace cli::api {
namespace {

// The most that is read of the settings answer, and below it of the token answer. A longer body is
// cut there, so a JSON value that does not end within the limit fails to parse.
constexpr size_t kSettingsLimit = 16384;
constexpr size_t kTokenLimit = 32768;
// The limit is inclusive: a code of 4096 bytes is accepted, one of 4097 is not.
constexpr size_t kMaxCodeBytes = 4096;
constexpr std::string_view kScope = "openid email zarn:read zarn:write zarn:agent";
constexpr std::string_view kPrompt = "login consent";
constexpr std::string_view kTimeoutText = "account sign-in timed out after 15 minutes; run the command again";
constexpr std::string_view kInvalidResponse = "Invalid sign-in response.";
constexpr std::string_view kSignedInText = "Return to Zarn to finish sign-in. You can close this tab.";
constexpr std::string_view kCanceledText = "Account sign-in was canceled. You can close this tab.";

// The start page; each {{NAME}} is replaced by an HTML-attribute-escaped link.
constexpr std::string_view kStartPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in | Ombrix</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f3f4f7;font-family:system-ui,-apple-system,"Segoe UI",sans-serif;color:#1c1e26}
main{background:#fff;max-width:440px;width:100%;box-sizing:border-box;margin:24px;padding:32px;border-radius:16px;box-shadow:0 2px 12px rgba(0,0,0,.08)}
.brand{margin:0 0 24px;font-size:14px;font-weight:600;color:#4b3fd1}
h1{margin:0 0 8px;font-size:22px}
p{margin:0 0 20px;line-height:1.45}
a{color:#4b3fd1}
a:focus-visible{outline:3px solid #f5a623;outline-offset:2px}
.button{display:block;text-align:center;text-decoration:none;padding:12px 16px;margin:0 0 12px;border-radius:999px;border:1px solid #4b3fd1;font-weight:600}
.primary{background:#4b3fd1;color:#fff}
.secondary{background:#fff;color:#4b3fd1}
.plain{display:block;text-align:center;margin:4px 0 20px}
footer{font-size:13px;color:#5a5d6b}
footer a{display:inline-block;margin-top:12px}
</style>
</head>
<body>
<main>
<p class="brand">Zarn™ by Ombrix</p>
<h1>Sign in or create an account</h1>
<p>Choose how to sign in. Email uses a one-time code.</p>
<a class="button primary" href="{{EMAIL}}">Continue with email</a>
<a class="button secondary" href="{{GOOGLE}}">Continue with Google</a>
<a class="plain" href="{{PASSWORD}}">Use your password</a>
<footer>
<p>Use the same email address as your Ombrix account. Only continue if you started this request.</p>
<a href="{{CANCEL}}">Cancel</a>
</footer>
</main>
</body>
</html>
)";

// The links are held unescaped; renderStartPage escapes them as it puts them into the page.
struct signInLinks {
  std::string email, google, password, cancel;
};

// Fills the page by replacing the first occurrence of each slot. Escaping turns the & between
// query parameters into &amp;, which the browser turns back when it reads the attribute.
std::string renderStartPage(const signInLinks& links) {
  std::string page(kStartPage);
  const std::pair<std::string_view, const std::string*> slots[] = {
      {"{{EMAIL}}", &links.email}, {"{{GOOGLE}}", &links.google},
      {"{{PASSWORD}}", &links.password}, {"{{CANCEL}}", &links.cancel}};
  for (const auto& [slot, link] : slots) {
    // Each slot must be present in kStartPage: find would otherwise return npos, and replace
    // throws for a position past the end.
    const size_t at = page.find(slot);
    page.replace(at, slot.size(), base::HTMLEscapeString(*link));
  }
  return page;
}

// Accepts letters, digits and inner hyphens, with labels of 1 to 63 bytes. "a..b" and a name with
// a trailing dot fail because splitting leaves an empty label.
bool isDNSName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::string_view label : base::Split(name, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

// Refusing a leading zero rules out "0" and "0443". The five-digit cap keeps the sum at 99999 or
// less, so it cannot overflow an int, and the final range check then refuses 65536.
bool isPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Up to limit bytes of r (fewer when it ends first).
base::Result<std::string> readPrefix(base::net::Reader& r, size_t limit) {
  std::string out;
  std::array<uint8_t, 4096> chunk;
  while (out.size() < limit) {
    // The span shrinks to what is left of the limit, so the result cannot grow past it.
    auto n = r.Read(std::span<uint8_t>(chunk.data(), std::min(chunk.size(), limit - out.size())));
    if (!n) {
      // The end of the body is a normal finish. With other errors the bytes read so far are
      // dropped.
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  return out;
}

// Reads the first JSON value within the first limit bytes of the answer and closes its body.
base::Error decodeFirstValue(base::http::Response& resp, size_t limit,
                             const std::function<void(base::json::ObjectReader&)>& fields) {
  // An answer without a body is treated as an empty text, which then fails as JSON.
  base::Result<std::string> prefix = resp.Body ? readPrefix(*resp.Body, limit) : std::string();
  // Closed before the read error is looked at, so the body is released on both paths.
  if (resp.Body) (void)resp.Body->Close();
  if (!prefix) return prefix.error();
  base::json::Options options;
  // The first value decides even if more text follows it within the prefix.
  options.allow_trailing_data = true;
  auto doc = base::json::Parse(*prefix, options);
  if (!doc) return doc.error();
  base::json::ObjectReader r(*doc, base::json::Mode::kLenient);
  fields(r);
  return r.Finish();
}

// The URL alphabet without padding, so the text can go into a query as it is. 32 bytes give 43
// characters.
std::string rawURL64(std::span<const uint8_t> bytes) { return base::EncodeBase64(bytes, base::Base64::kRawURL); }

// What the two pages share; read-only but for the queue.
struct signInPages {
  // Sent out in the authorize and cancel links and expected back by the handler with each request.
  std::string state;
  // Rendered before the server starts, so request handling can read it without a lock.
  std::string page;
  // The single slot holds a result that arrives before signIn starts waiting. An empty string in
  // it means the sign-in was canceled or its callback was unusable.
  base::Chan<std::string> queue{1};
};

// Serves the start page and the callback that ends the flow. It keeps no state of its own; what it
// learns leaves through the shared queue.
class accountBrowserHandler final : public base::http::Handler {
 public:
  explicit accountBrowserHandler(std::shared_ptr<const signInPages> pages) : pages_(std::move(pages)) {}

  // Paths other than /callback go to start, which answers 404 for all but "/".
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) override {
    if (r.URL.Path == "/callback") {
      callback(w, r);
    } else {
      start(w, r);
    }
  }

 private:
  // A request must be a GET, name exactly the listening address as its host and carry the state of
  // this sign-in. The state is compared in constant time, so the duration does not tell how much
  // of a guess was right.
  bool trusted(const base::http::Request& r) const {
    const std::string state = r.URL.Query().Get("state");
    return r.Method == "GET" && r.Host == kSignInListenAddress &&
           base::ConstantTimeEqual(base::BytesOf(state), base::BytesOf(pages_->state));
  }

  // The headers are set before the first return, so the 404 and 400 answers carry them too. The
  // page's address and links contain the state, hence no caching and no referrer. The policy
  // allows inline styles because the page has a style block, and nothing else is loaded.
  void start(base::http::ResponseWriter& w, base::http::Request& r) const {
    base::http::Header& h = w.Header();
    h.Set("Cache-Control", "no-store");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Content-Security-Policy",
          "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'");
    if (r.URL.Path != "/") return base::http::NotFound(w, r);
    if (!trusted(r)) return base::http::WriteError(w, kInvalidResponse, base::http::kStatusBadRequest);
    h.Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(std::string_view(pages_->page));
  }

  // Turns the browser's return into one queued result and a short text for the person. The text
  // follows from this request alone, even when its result is dropped from the queue.
  void callback(base::http::ResponseWriter& w, base::http::Request& r) const {
    base::http::Header& h = w.Header();
    h.Set("Cache-Control", "no-store");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    // This comes before the queue is touched, so a request with a wrong state cannot take the
    // single slot and end the sign-in.
    if (!trusted(r)) return base::http::WriteError(w, kInvalidResponse, base::http::kStatusBadRequest);
    const base::http::Values query = r.URL.Query();
    const std::string code = query.Get("code");
    const std::string error = query.Get("error");
    // A code that arrives together with an error does not count. "code=abc" queues "abc", while
    // "error=access_denied" queues an empty string.
    const bool usable = code.size() <= kMaxCodeBytes && error.empty() && !code.empty();
    // The first valid callback decides; later ones are dropped.
    (void)pages_->queue.TrySend(usable ? code : std::string());
    if (usable) {
      w.WriteHeader(base::http::kStatusOK);
      (void)w.Write(std::string(kSignedInText) + "\n");
    } else if (error == "access_denied" && code.size() <= kMaxCodeBytes) {
      w.WriteHeader(base::http::kStatusOK);
      (void)w.Write(std::string(kCanceledText) + "\n");
    } else {
      // Other errors, a missing code or one that is too long end the sign-in as well, but are
      // answered with status 400.
      base::http::WriteError(w, ErrSignInCanceled.Text(), base::http::kStatusBadRequest);
    }
  }

  // Shared ownership keeps the state, page and queue alive for as long as the server holds the
  // handler.
  std::shared_ptr<const signInPages> pages_;
};

// Trades the code for an access token with a form POST to the sign-in domain. Every failure
// returns the same ErrSignInIncomplete, so neither the service's answer nor the transport's error
// reaches the caller.
base::Result<std::string> exchangeAccountCode(const base::Context& ctx, transport& t, std::string_view domain,
                                              std::string_view clientID, std::string_view code,
                                              std::string_view verifier, std::string_view redirectURI) {
  base::http::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("client_id", std::string(clientID));
  form.Set("code", std::string(code));
  // The authorize link carried only the hash of this value. Sending the value itself now proves
  // that the exchange comes from whoever started the sign-in.
  form.Set("code_verifier", std::string(verifier));
  // OAuth requires the same redirect address here as in the authorize request, so signIn passes
  // one string to both.
  form.Set("redirect_uri", std::string(redirectURI));
  auto req = base::http::NewRequest(ctx, "POST", "https://" + std::string(domain) + "/oauth/token", form.Encode());
  if (!req) return std::unexpected(base::Error(ErrSignInIncomplete));
  req->Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req->Header.Set("Accept", "application/json");
  auto resp = t.DoOnce(*req);
  if (!resp) return std::unexpected(base::Error(ErrSignInIncomplete));
  if (resp->StatusCode != base::http::kStatusOK) {
    // decodeFirstValue closes the body on the normal path; this early return has to do it itself.
    if (resp->Body) (void)resp->Body->Close();
    return std::unexpected(base::Error(ErrSignInIncomplete));
  }
  std::string accessToken;
  std::string tokenType;
  base::Error err = decodeFirstValue(*resp, kTokenLimit, [&](base::json::ObjectReader& r) {
    r.Optional("access_token", &accessToken);
    r.Optional("token_type", &tokenType);
  });
  // The token type is compared without regard to case, so "bearer" passes. A missing type is
  // refused like a wrong one.
  if (err || accessToken.empty() || !base::EqualFold(tokenType, "Bearer")) {
    return std::unexpected(base::Error(ErrSignInIncomplete));
  }
  return accessToken;
}

struct signInSettings {
  std::string domain, clientID, audience;
};

// Fetches the domain, client id and audience for the sign-in. A request that cannot be made or
// gets no answer is reported as unreachable; an answer that cannot be used is reported as
// unavailable.
base::Result<signInSettings> loadSettings(const base::Context& ctx, transport& t, std::string_view baseURL) {
  std::string url(baseURL);
  while (url.ends_with('/')) url.pop_back();
  auto req = base::http::NewRequest(ctx, "GET", url + "/v1/account/auth");
  if (!req) return std::unexpected(base::Error(ErrSignInSettingsUnreachable));
  req->Header.Set("Accept", "application/json");
  auto resp = t.DoOnce(*req);
  if (!resp) return std::unexpected(base::Error(ErrSignInSettingsUnreachable));
  signInSettings s;
  // Decoded before the status is checked, because this call also closes the body, whatever the
  // status is.
  base::Error err = decodeFirstValue(*resp, kSettingsLimit, [&](base::json::ObjectReader& r) {
    r.Optional("domain", &s.domain);
    r.Optional("client_id", &s.clientID);
    r.Optional("audience", &s.audience);
  });
  // The domain is later joined into https addresses as plain text, so it must be a bare host with
  // an optional port, without a path or user part.
  if (resp->StatusCode != base::http::kStatusOK || err || s.clientID.empty() || s.audience.empty() ||
      !validSignInDomain(s.domain)) {
    return std::unexpected(base::Error(ErrSignInUnavailable));
  }
  return s;
}

// The order matters: the page and its links need the settings, state and challenge, and the
// browser is opened after the server is running. An early return releases what was set up so far
// through the destructors.
base::Result<std::string> signIn(const base::Context& ctx, const Config& config, const SignInOpener& open) {
  // Runs before any traffic, so a refused endpoint is not contacted.
  if (base::Error err = validateAccountEndpoint(config.BaseURL)) return std::unexpected(err);
  // The existing key and owner are cleared in a copy, so they do not go out with the sign-in
  // requests and the caller's config is unchanged.
  Config anonymous = config;
  anonymous.APIKey.clear();
  anonymous.OwnerID.clear();
  std::shared_ptr<transport> t = newTransport(anonymous);

  auto settings = loadSettings(ctx, *t, config.BaseURL);
  if (!settings) return std::unexpected(settings.error());

  // One draw of 64 bytes is split in two: the first 32 become the verifier, the last 32 the state.
  // The two must stay independent because the state is visible in links and the verifier must not
  // be.
  std::array<uint8_t, 64> random{};
  if (base::Error err = base::RandomBytes(std::span<uint8_t>(random))) return std::unexpected(err);
  const std::string verifier = rawURL64(std::span<const uint8_t>(random).first(32));
  auto pages = std::make_shared<signInPages>();
  pages->state = rawURL64(std::span<const uint8_t>(random).last(32));
  // The raw bytes are no longer needed once both halves are encoded.
  base::Wipe(random);
  const std::string challenge = pkceChallenge(verifier);

  // The address is fixed because the redirect must point to it, so a second sign-in on the same
  // machine fails here while the first is still waiting.
  auto listener = base::net::Listen("tcp4", kSignInListenAddress);
  if (!listener) return std::unexpected(base::Error(ErrSignInPortBusy));

  const std::string origin = "http://" + std::string(kSignInListenAddress);
  const std::string redirectURI = origin + "/callback";
  base::http::Values query;
  query.Set("audience", settings->audience);
  query.Set("client_id", settings->clientID);
  query.Set("code_challenge", challenge);
  query.Set("code_challenge_method", "S256");
  query.Set("prompt", std::string(kPrompt));
  query.Set("redirect_uri", redirectURI);
  query.Set("response_type", "code");
  query.Set("scope", std::string(kScope));
  query.Set("state", pages->state);
  const std::string authorizeURL = "https://" + settings->domain + "/authorize?";
  // Each link gets its own copy of the common query and differs only in the connection, so no
  // choice leaks into the next one.
  auto choice = [&](std::string connection) {
    base::http::Values q = query;
    q.Set("connection", std::move(connection));
    return authorizeURL + q.Encode();
  };
  // The cancel link leads straight to the local callback. It carries the state, so the handler
  // accepts it and queues the empty result that ends the wait.
  base::http::Values cancel;
  cancel.Set("error", "access_denied");
  cancel.Set("state", pages->state);
  pages->page = renderStartPage(signInLinks{choice("email"), choice("google-oauth2"),
                                            choice("Username-Password-Authentication"),
                                            redirectURI + "?" + cancel.Encode()});

  // The page is already complete here; requests may read it from the moment serving begins.
  auto server = std::make_shared<base::http::Server>(std::make_shared<accountBrowserHandler>(pages));
  // These limits keep a slow or silent client from holding a connection open, and bound the size
  // of its headers.
  server->ReadTimeout = base::kSecond * 10;
  server->ReadHeaderTimeout = base::kSecond * 5;
  server->WriteTimeout = base::kSecond * 10;
  server->MaxHeaderBytes = 16384;
  // Every way out: shut down (1 s for requests in flight), close, and wait for the server task.
  base::http::ServeScope serving(server, *listener, "signin-server");

  // The opener gets the local start page, not the authorize address, so the person can choose a
  // method or cancel first.
  if (base::Error err = open(ctx, origin + "/?state=" + pages->state)) {
    return std::unexpected(base::Errorf("open account sign-in: %w", err));
  }
  // Waits for the first accepted callback or for the end of the context, whichever comes first.
  auto code = pages->queue.Recv(ctx);
  // The timeout text is also used when the context was canceled; SignInAccount replaces that case
  // with a plain cancellation.
  if (!code) return std::unexpected(base::Errorf("%s: %w", kTimeoutText, code.error()));
  if (code->empty()) return std::unexpected(base::Error(ErrSignInCanceled));
  // The server scope is still open during the exchange, so the browser can receive its closing
  // page meanwhile.
  return exchangeAccountCode(ctx, *t, settings->domain, settings->clientID, *code, verifier, redirectURI);
}

// "localhost" in lower case only, or a loopback IP literal.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  // Other spellings such as "LOCALHOST" are stopped here, before the SDK's check sees them.
  return !base::EqualFold(host, "localhost") && sdk::zarn::isLoopbackHost(host);
}

}  // namespace

// The S256 method of PKCE: the SHA-256 digest of the verifier's text, not of the 32 bytes behind
// it, encoded to 43 characters.
std::string pkceChallenge(std::string_view verifier) {
  const auto digest = base::Sha256(base::BytesOf(verifier));
  return rawURL64(std::span<const uint8_t>(digest));
}

base::Error validateAccountEndpoint(std::string_view baseURL) {
  auto u = base::http::Parse(baseURL);
  const bool trusted = u && !u->Host.empty() &&
                       (u->Scheme == "https" ||
                        (u->Scheme == "http" && isLoopbackHost(u->Hostname())));
  if (!trusted) return ErrSignInUntrustedEndpoint;
  return {};
}

// Accepts a DNS name or IPv4 address with an optional port, or an IPv6 address in brackets with an
// optional port.
bool validSignInDomain(std::string_view domain) {
  std::string_view host = domain;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    // After the bracket there may be nothing or a colon and a port: "[::1]:443" leaves ":443",
    // while "[::1]x" is refused.
    if (!rest.empty() && (!rest.starts_with(':') || !isPort(rest.substr(1)))) return false;
    const std::string literal(host.substr(1, close - 1));
    in6_addr v6{};
    return inet_pton(AF_INET6, literal.c_str(), &v6) == 1;
  }
  // Splitting at the first colon means an IPv6 address without brackets fails, as the rest of it
  // is not a port.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!isPort(port)) return false;
  }
  // inet_pton needs a terminated string, which a view into a longer text does not give.
  const std::string text(host);
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || isDNSName(host);
}

// Puts one time limit over the whole flow, from loading the settings to the token exchange, on top
// of whatever limit the caller's context has.
base::Result<std::string> SignInAccount(const base::Context& ctx, const Config& config, const SignInOpener& open) {
  auto [signInCtx, cancel] = base::WithTimeout(ctx, kSignInTimeout);
  base::Result<std::string> token = signIn(signInCtx, config, open);
  // An interrupt by the person is reported as a cancellation, whatever step it ended.
  if (!token && base::Is(signInCtx.Err(), base::ErrCanceled)) token = std::unexpected(base::Error(base::ErrCanceled));
  // Called only after the context's error has been read. Canceling first would make any failure
  // look like an interrupt by the person.
  cancel();
  return token;
}

}  // namespace cli::api
