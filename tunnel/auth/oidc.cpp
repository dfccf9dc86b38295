// The OAuth 2.0 client-credentials grant (RFC 6749, section 4.4) over base::http::Client.
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/net/addr.h"
#include "base/strings.h"
#include "tunnel/auth/auth.h"
#include "tunnel/config/validation/validation.h"
#include "tunnel/transport/tls.h"

namespace tunnel::auth {

namespace http = base::http;

// Declaring the copy operations and the destructor leaves Token without move operations: std::move
// on a Token copies it. Each copy owns its string and wipes it on its own destruction.
Token::Token(const Token&) = default;
Token& Token::operator=(const Token&) = default;
Token::~Token() { base::WipeString(AccessToken); }

// Status holds the number and the phrase, so a refusal reads "400 Bad Request: invalid_scope"
// after the prefix. ErrorDescription is left out of the text and can be read only from the field.
std::string RetrieveError::Message() const {
  std::string text = "oauth2: cannot fetch token: " + Status;
  if (!ErrorCode.empty()) text += ": " + ErrorCode;
  return text;
}

namespace {

// Token answers larger than this are refused.
constexpr size_t kMaxTokenResponse = 1 << 20;
// A token is used until this long before it expires.
constexpr base::Duration kExpiryMargin = base::kSecond * 10;

// Built once per provider and then shared as const by the token sources, so the secret is wiped
// when the last of them goes.
struct ClientCredentialsConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string TokenURL;
  std::vector<std::string> Scopes;
  http::Values EndpointParams;
  ~ClientCredentialsConfig() { base::WipeString(ClientSecret); }
};

// How an endpoint takes the client's credentials: learnt once per token URL.
enum class AuthStyle { kUnknown, kHeader, kBody };

// Allocated once and not destroyed, like the map below, so both remain usable while other statics
// are torn down at exit.
std::mutex& styleMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Hold styleMu() while using the map. The key is the whole token URL, query included, so two URLs
// that differ only in the query are learnt separately.
std::map<std::string, AuthStyle>& styles() {
  static auto* m = new std::map<std::string, AuthStyle>;
  return *m;
}
AuthStyle styleFor(const std::string& url) {
  std::lock_guard lock(styleMu());
  auto it = styles().find(url);
  return it == styles().end() ? AuthStyle::kUnknown : it->second;
}
void setStyle(const std::string& url, AuthStyle style) {
  std::lock_guard lock(styleMu());
  styles()[url] = style;
}

// One warn line per endpoint that would carry the secret in the clear.
void warnPlainHTTP(const std::string& url) {
  // The warned URLs have their own lock, apart from styleMu(), and are kept for the life of the
  // process.
  static auto* mu = new std::mutex;
  static auto* warned = new std::map<std::string, bool>;
  auto u = http::Parse(url);
  // A URL that does not parse is passed over here; fetchToken hands the same URL to
  // http::NewRequest, whose error it returns.
  if (!u || base::ToLower(u->Scheme) != "http") return;
  const std::string host = u->Hostname();
  // The name needs a test of its own because the next check recognises only IP literals. Other
  // names are not resolved, so one that points to a loopback address still warns.
  if (host == "localhost") return;
  if (auto ip = base::net::ParseIP(host); ip && ip->IsLoopback()) return;
  std::lock_guard lock(*mu);
  // Looking up a new URL inserts false, so the first caller goes on and sets it to true under the
  // same lock; two threads cannot both warn.
  if ((*warned)[url]) return;
  (*warned)[url] = true;
  base::log::Warn("OIDC token endpoint uses plain http; the client secret travels unencrypted",
                  {{"endpoint", url}});
}

// Turns a successful answer into a Token. Form and plain-text bodies are read as a query string,
// anything else, a missing content type included, as JSON. Both branches leave the lifetime as
// text in expires, so the checks after them are shared.
base::Result<Token> parseTokenAnswer(std::string_view body, std::string_view content_type,
                                     base::Clock& clock) {
  Token t;
  std::string expires;
  // Prefix tests, so that a parameter such as "; charset=utf-8" after the type does not matter.
  if (content_type.starts_with("application/x-www-form-urlencoded") ||
      content_type.starts_with("text/plain")) {
    auto v = http::ParseQuery(body);
    if (!v) return std::unexpected(base::Errorf("oauth2: cannot parse response: %v", v.error()));
    t.AccessToken = v->Get("access_token");
    t.TokenType = v->Get("token_type");
    expires = v->Get("expires_in");
  } else {
    auto value = base::json::Parse(body);
    if (!value || !value->IsObject())
      return std::unexpected(base::Errorf("oauth2: cannot parse json: %v",
                                          value ? base::Errorf("not an object") : value.error()));
    base::json::ObjectReader r(*value, base::json::Mode::kLenient);
    r.Optional("access_token", &t.AccessToken);
    r.Optional("token_type", &t.TokenType);
    r.Ignore("expires_in");
    if (base::Error err = r.Finish())
      return std::unexpected(base::Errorf("oauth2: cannot parse json: %v", err));
    // expires_in: a number, or a number written as a string.
    if (const base::json::Value* e = value->Find("expires_in"); e != nullptr && !e->IsNull()) {
      if (e->IsNumber() || e->IsString()) {
        expires = std::string(e->Text());
      } else {
        return std::unexpected(base::Errorf("oauth2: cannot parse json: bad expires_in"));
      }
    }
  }
  if (t.AccessToken.empty())
    return std::unexpected(base::Errorf("oauth2: server response missing access_token"));
  if (!expires.empty()) {
    auto secs = base::json::ParseInt64(expires);
    if (!secs) return std::unexpected(base::Errorf("oauth2: cannot parse expires_in %q", expires));
    // Zero or a negative number leaves Expiry absent, as if the endpoint had said nothing;
    // oidcTokenSource then asks for a new token on every call. With 3600 the expiry is one hour
    // from now on the given clock.
    if (*secs > 0) t.Expiry = clock.Now().Add(base::kSecond * *secs);
  }
  return t;
}

// One token request.
base::Result<Token> fetchToken(const ClientCredentialsConfig& cfg, http::Client& client,
                               base::Clock& clock) {
  warnPlainHTTP(cfg.TokenURL);
  AuthStyle style = styleFor(cfg.TokenURL);
  // Fixed before the loop: only a call that started without a known style may switch style or
  // record one.
  const bool learning = style == AuthStyle::kUnknown;
  if (learning) style = AuthStyle::kHeader;
  // Runs at most twice: the only continue changes the style to kBody, and its condition requires
  // kHeader.
  for (;;) {
    // Copied afresh in each pass. The protocol's own fields are set after the copy, so a
    // configured endpoint parameter named "grant_type" or "scope" does not replace them.
    http::Values form = cfg.EndpointParams;
    form.Set("grant_type", "client_credentials");
    form.Set("scope", base::Join(cfg.Scopes, " "));
    if (style == AuthStyle::kBody) {
      form.Set("client_id", cfg.ClientID);
      // A client without a secret sends its ID alone.
      if (!cfg.ClientSecret.empty()) form.Set("client_secret", cfg.ClientSecret);
    }
    std::string body = form.Encode();
    auto req = http::NewRequest(base::Background(), "POST", cfg.TokenURL, body);
    // In body style this string contains the secret. Wiping it ahead of the check covers the error
    // return as well.
    base::WipeString(body);
    if (!req) return std::unexpected(req.error());
    req->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req->Header.Set("Accept", "application/json");
    if (style == AuthStyle::kHeader) {
      // Both parts are escaped before joining, so a colon inside the ID cannot be taken for the
      // separator: ID "a:b" is sent as "a%3Ab".
      std::string pair =
          http::QueryEscape(cfg.ClientID) + ":" + http::QueryEscape(cfg.ClientSecret);
      req->Header.Set("Authorization", "Basic " + base::EncodeBase64(pair));
      base::WipeString(pair);
    }
    auto resp = client.Do(*req);
    if (!resp) return std::unexpected(base::Errorf("oauth2: cannot fetch token: %w", resp.error()));
    // Read before the status is looked at, because a refusal carries its error code in the body
    // too.
    auto text = base::net::ReadAll(*resp->Body, kMaxTokenResponse);
    if (!text) return std::unexpected(base::Errorf("oauth2: cannot fetch token: %w", text.error()));
    if (resp->StatusCode < 200 || resp->StatusCode > 299) {
      // Only a 401 to the first header attempt is worth another try. Once a style is recorded, or
      // when the body attempt fails as well, the 401 is returned to the caller.
      if (learning && style == AuthStyle::kHeader && resp->StatusCode == 401) {
        style = AuthStyle::kBody;  // once more, with the credentials in the body
        continue;
      }
      std::string code, description;
      // The details are optional: if the body is not a JSON object, both strings stay empty and
      // the error shows the status alone. The result of Finish is dropped so that a malformed body
      // does not hide the refusal.
      if (auto v = base::json::Parse(*text); v && v->IsObject()) {
        base::json::ObjectReader r(*v, base::json::Mode::kLenient);
        r.Optional("error", &code);
        r.Optional("error_description", &description);
        (void)r.Finish();
      }
      return std::unexpected(
          base::MakeError<RetrieveError>(resp->StatusCode, resp->Status, code, description));
    }
    // Recorded only after a 2xx answer. With a bad secret both attempts fail and the style stays
    // unknown, so the next call starts with the header again.
    if (learning) setStyle(cfg.TokenURL, style);
    return parseTokenAnswer(*text, resp->Header.Get("Content-Type"), clock);
  }
}

class ClientCredentialsSource : public TokenSource {
 public:
  ClientCredentialsSource(std::shared_ptr<const ClientCredentialsConfig> cfg,
                          std::shared_ptr<http::Client> client, base::Clock& clock)
      : cfg_(std::move(cfg)), client_(std::move(client)), clock_(clock) {}
  base::Result<Token> GetToken() override { return fetchToken(*cfg_, *client_, clock_); }

 private:
  std::shared_ptr<const ClientCredentialsConfig> cfg_;
  std::shared_ptr<http::Client> client_;
  // Held by reference, here and in the other sources, so the clock has to outlive the provider
  // built on them.
  base::Clock& clock_;
};

// Returns the last token until 10 s before it expires (a token without expiry forever).
class ReuseTokenSource : public TokenSource {
 public:
  ReuseTokenSource(std::shared_ptr<TokenSource> base, base::Clock& clock)
      : base_(std::move(base)), clock_(clock) {}
  base::Result<Token> GetToken() override {
    // Held during the request too: callers that arrive while a token is being fetched wait and
    // then get that token instead of sending requests of their own.
    std::lock_guard lock(mu_);
    // The comparison is strict: a token issued for 3600 s is reused while less than 3590 s have
    // passed. One issued for 10 s or less is fetched again on each call.
    if (token_ && (!token_->Expiry || clock_.Now().Add(kExpiryMargin) < *token_->Expiry))
      return *token_;
    auto t = base_->GetToken();
    // A failure is not stored, so the next call tries again.
    if (!t) return t;
    token_ = *t;
    return t;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TokenSource> base_;
  base::Clock& clock_;
  std::optional<Token> token_;
};

// Caches nothing: every call asks the endpoint for a fresh token.
class nonCachingTokenSource : public TokenSource {
 public:
  nonCachingTokenSource(std::shared_ptr<const ClientCredentialsConfig> cfg,
                        std::shared_ptr<http::Client> ctx, base::Clock& clock)
      : cfg_(std::move(cfg)), ctx_(std::move(ctx)), clock_(clock) {}
  // Takes no lock, so concurrent calls send separate requests. It replaces ReuseTokenSource for
  // endpoints that give no expiry, where that class would return the first token forever.
  base::Result<Token> GetToken() override { return fetchToken(*cfg_, *ctx_, clock_); }

 private:
  std::shared_ptr<const ClientCredentialsConfig> cfg_;
  std::shared_ptr<http::Client> ctx_;
  base::Clock& clock_;
};

// The first token decides: with an expiry it is reused, without one every call fetches anew.
class oidcTokenSource : public TokenSource {
 public:
  // The fallback arguments are the settings and the client that source itself uses, so a switch
  // changes the caching but not the endpoint or how it is reached.
  oidcTokenSource(std::shared_ptr<TokenSource> source,
                  std::shared_ptr<const ClientCredentialsConfig> fallback_cfg,
                  std::shared_ptr<http::Client> fallback_ctx, base::Clock& clock)
      : source_(std::move(source)),
        fallbackCfg_(std::move(fallback_cfg)),
        fallbackCtx_(std::move(fallback_ctx)),
        clock_(clock) {}

  base::Result<Token> GetToken() override {
    std::shared_ptr<TokenSource> source;
    {
      // The first fetch happens under the lock, so callers that arrive together wait until the
      // kind of source is decided.
      std::unique_lock lock(mu_);
      if (!initialized_) {
        auto t = source_->GetToken();
        // initialized_ stays false after a failure, so the decision is left to the first call that
        // succeeds.
        if (!t) return t;
        if (!t->Expiry)
          source_ = std::make_shared<nonCachingTokenSource>(fallbackCfg_, fallbackCtx_, clock_);
        initialized_ = true;
        return t;
      }
      // Only the pointer is copied under the lock. The call after the block runs without it, so a
      // slow request does not hold up other callers here; ReuseTokenSource has its own lock.
      source = source_;
    }
    return source->GetToken();
  }

 private:
  std::mutex mu_;
  bool initialized_ = false;
  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<const ClientCredentialsConfig> fallbackCfg_;
  std::shared_ptr<http::Client> fallbackCtx_;
  base::Clock& clock_;
};

// The client of token requests without settings of their own: it follows the proxy
// environment.
std::shared_ptr<http::Client> defaultClient() {
  // Initialised once even if several threads get here first, and shared by all providers without
  // client settings. The heap-allocated pointer is not destroyed, so the client lasts until exit.
  static auto* client = [] {
    auto c = std::make_shared<http::Client>();
    c->Proxy = http::ProxyFromEnvironment();
    return new std::shared_ptr<http::Client>(std::move(c));
  }();
  return *client;
}

}  // namespace

// A client for token requests with a trusted CA file, verification skipped or a proxy. It never
// consults the proxy environment.
base::Result<std::shared_ptr<http::Client>> createOIDCHTTPClient(std::string_view trusted_ca_file,
                                                                 bool insecure_skip_verify,
                                                                 std::string_view proxy_url) {
  auto client = std::make_shared<http::Client>();
  if (!trusted_ca_file.empty() || insecure_skip_verify) {
    client->InsecureSkipVerify = insecure_skip_verify;
    // When verification is skipped the CA file is not even opened, so a bad path causes no error
    // in that case.
    if (!trusted_ca_file.empty() && !insecure_skip_verify) {
      auto pem = transport::newCertPool(trusted_ca_file);
      // A PathError means the file could not be read, and the cause is kept in the message. Any
      // other error means its contents gave no usable certificates, and only the file name is
      // reported.
      if (!pem && base::As<base::PathError>(pem.error()) != nullptr)
        return std::unexpected(base::Errorf("failed to read OIDC CA certificate file %q: %w",
                                            trusted_ca_file, pem.error()));
      if (!pem)
        return std::unexpected(
            base::Errorf("failed to parse OIDC CA certificate from file %q", trusted_ca_file));
      client->CAPEM = std::move(*pem);
    }
  }
  if (!proxy_url.empty()) {
    auto u = http::Parse(proxy_url);
    if (!u)
      return std::unexpected(
          base::Errorf("failed to parse OIDC proxy URL %q: %w", proxy_url, u.error()));
    client->Proxy = http::ProxyURL(*u);
  }
  return client;
}

base::Result<std::shared_ptr<OidcAuthProvider>> NewOidcAuthSetter(
    std::vector<std::string> scopes, const v1::AuthOIDCClientConfig& cfg, base::Clock& clock) {
  // Comes first so that the code below can rely on checked settings. Nothing here contacts the
  // endpoint: an unreachable one shows up at the first SetLogin.
  if (base::Error err = config::validation::ValidateOIDCClientCredentialsConfig(cfg))
    return std::unexpected(err);
  auto cc = std::make_shared<ClientCredentialsConfig>();
  for (const auto& [k, v] : cfg.AdditionalEndpointParams) cc->EndpointParams.Set(k, v);
  // Set after the additional parameters, so a non-empty Audience wins over an "audience" entry
  // among them.
  if (!cfg.Audience.empty()) cc->EndpointParams.Set("audience", cfg.Audience);
  cc->ClientID = cfg.ClientID;
  cc->ClientSecret = cfg.ClientSecret;
  cc->TokenURL = cfg.TokenEndpointURL;
  // One element even when Scope is empty, so the join in fetchToken gives an empty string and the
  // parameter is still sent. Several scopes written as "a b" pass through as they are.
  cc->Scopes = {cfg.Scope};

  std::shared_ptr<http::Client> client;
  // One of the three settings is enough to get a client of its own; without them the process-wide
  // default client is shared.
  if (!cfg.TrustedCaFile.empty() || cfg.InsecureSkipVerify || !cfg.ProxyURL.empty()) {
    auto c = createOIDCHTTPClient(cfg.TrustedCaFile, cfg.InsecureSkipVerify, cfg.ProxyURL);
    if (!c)
      return std::unexpected(base::Errorf("failed to create OIDC HTTP client: %w", c.error()));
    client = std::move(*c);
  } else {
    client = defaultClient();
  }
  // The layers, from the inside: ClientCredentialsSource sends the request, ReuseTokenSource keeps
  // the token, and oidcTokenSource decides after the first token whether that cache stays. All of
  // them share cc and client.
  auto reuse = std::make_shared<ReuseTokenSource>(
      std::make_shared<ClientCredentialsSource>(cc, client, clock), clock);
  auto source = std::make_shared<oidcTokenSource>(reuse, cc, client, clock);
  return std::make_shared<OidcAuthProvider>(std::move(scopes), std::move(source));
}

}  // namespace tunnel::auth
