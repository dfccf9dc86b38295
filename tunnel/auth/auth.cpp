/*
 * Puts credentials into outgoing login, ping and work-connection messages, and checks the token
 * kind on incoming ones. With the token method the key is a digest of token and timestamp, so the
 * verifier can recompute it from the message's own timestamp and the token itself is not sent. The
 * OIDC setters put an access token into the same field instead. Login is covered regardless of
 * scopes, the other two messages only when their scope is configured. BuildClientAuth ties the
 * client side together: it gates exec sources, resolves the token, picks the setter and keeps the
 * key.
 */
#include "tunnel/auth/auth.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "tunnel/config/validation/validation.h"

namespace tunnel::auth {

// Token "abc" with timestamp 1700 hashes the text "abc1700". Both ends must build exactly this
// text, so changing its form breaks authentication with peers that use the old one.
std::string GetAuthKey(std::string_view token, int64_t timestamp) {
  std::string text;
  // A signed 64-bit number takes at most 20 characters, so the appends never reallocate, which
  // would leave a copy of the token in freed memory that the wipe below cannot reach.
  text.reserve(token.size() + 21);
  text.append(token).append(std::to_string(timestamp));
  auto digest = base::Md5(base::BytesOf(text));
  base::WipeString(text);
  return base::EncodeHex(digest);
}

// ---- Token method ----

TokenAuthSetterVerifier::TokenAuthSetterVerifier(std::vector<std::string> additional_auth_scopes,
                                                 std::string token, base::Clock& clock)
    : additionalAuthScopes_(std::move(additional_auth_scopes)),
      token_(std::move(token)),
      clock_(clock) {}

// Destroying a string does not clear its bytes, so the token is overwritten first.
TokenAuthSetterVerifier::~TokenAuthSetterVerifier() { base::WipeString(token_); }

bool TokenAuthSetterVerifier::hasScope(std::string_view scope) const {
  return std::ranges::find(additionalAuthScopes_, scope) != additionalAuthScopes_.end();
}

base::Error TokenAuthSetterVerifier::SetLogin(msg::Login& login) {
  // The timestamp is the caller's here, unlike in the two setters below, which read the clock. It
  // must be set before this call and not changed after it, or the verifier computes another key.
  login.PrivilegeKey = GetAuthKey(token_, login.Timestamp);
  return {};
}

base::Error TokenAuthSetterVerifier::SetNewWorkConn(msg::NewWorkConn& m) {
  // Without the scope the message is left untouched, its Timestamp included.
  if (!hasScope(v1::AuthScopeNewWorkConns)) return {};
  // The timestamp comes first because the key is computed over it.
  m.Timestamp = clock_.Now().Unix();
  m.PrivilegeKey = GetAuthKey(token_, m.Timestamp);
  return {};
}

base::Error TokenAuthSetterVerifier::SetPing(msg::Ping& ping) {
  if (!hasScope(v1::AuthScopeHeartBeats)) return {};
  ping.Timestamp = clock_.Now().Unix();
  ping.PrivilegeKey = GetAuthKey(token_, ping.Timestamp);
  return {};
}

namespace {
bool keyMatches(std::string_view token, int64_t timestamp, std::string_view key) {
  // An ordinary comparison may stop at the first difference, and its duration would then tell how
  // much of a key was right. Both sides are hex text, so letter case counts.
  return base::ConstantTimeEqual(base::BytesOf(GetAuthKey(token, timestamp)), base::BytesOf(key));
}
}  // namespace

base::Error TokenAuthSetterVerifier::VerifyLogin(const msg::Login& login) const {
  if (!keyMatches(token_, login.Timestamp, login.PrivilegeKey))
    return base::Errorf("token in login doesn't match token from configuration");
  return {};
}

base::Error TokenAuthSetterVerifier::VerifyPing(const msg::Ping& ping) const {
  // With the scope off, a ping passes whatever key it carries. A scope set only on the verifying
  // side makes pings fail, because the sender then fills in no key.
  if (!hasScope(v1::AuthScopeHeartBeats)) return {};
  if (!keyMatches(token_, ping.Timestamp, ping.PrivilegeKey))
    return base::Errorf("token in heartbeat doesn't match token from configuration");
  return {};
}

base::Error TokenAuthSetterVerifier::VerifyNewWorkConn(const msg::NewWorkConn& m) const {
  if (!hasScope(v1::AuthScopeNewWorkConns)) return {};
  if (!keyMatches(token_, m.Timestamp, m.PrivilegeKey))
    return base::Errorf("token in NewWorkConn doesn't match token from configuration");
  return {};
}

std::shared_ptr<TokenAuthSetterVerifier> NewTokenAuth(std::vector<std::string> scopes,
                                                      std::string token, base::Clock& clock) {
  return std::make_shared<TokenAuthSetterVerifier>(std::move(scopes), std::move(token), clock);
}

// ---- OIDC from a value source ----

base::Result<std::string> OidcTokenSourceAuthProvider::accessToken() {
  return valueSource_.Resolve(base::Background());
}

namespace {

// Puts the access token into key when the message needs one; scope empty means always.
template <class Fetch>
base::Error setAccessToken(const std::vector<std::string>& scopes, std::string_view scope,
                           std::string& key, Fetch&& fetch, std::string_view failure) {
  // The scope is checked before fetch runs, so a message that needs no token neither waits for the
  // source nor fails because of it.
  if (!scope.empty() && std::ranges::find(scopes, scope) == scopes.end()) return {};
  auto token = fetch();
  // On failure key keeps its earlier value, and the error joins the caller's text with the
  // source's own.
  if (!token) return base::Errorf("%s: %v", failure, token.error());
  key = std::move(*token);
  return {};
}

}  // namespace

base::Error OidcTokenSourceAuthProvider::SetLogin(msg::Login& login) {
  return setAccessToken(
      additionalAuthScopes_, "", login.PrivilegeKey, [&] { return accessToken(); },
      "couldn't acquire OIDC token for login");
}
base::Error OidcTokenSourceAuthProvider::SetPing(msg::Ping& ping) {
  return setAccessToken(
      additionalAuthScopes_, v1::AuthScopeHeartBeats, ping.PrivilegeKey,
      [&] { return accessToken(); }, "couldn't acquire OIDC token for login");
}
base::Error OidcTokenSourceAuthProvider::SetNewWorkConn(msg::NewWorkConn& m) {
  return setAccessToken(
      additionalAuthScopes_, v1::AuthScopeNewWorkConns, m.PrivilegeKey,
      [&] { return accessToken(); }, "couldn't acquire OIDC token for login");
}

std::shared_ptr<OidcTokenSourceAuthProvider> NewOidcTokenSourceAuthSetter(
    std::vector<std::string> scopes, v1::ValueSource value_source) {
  return std::make_shared<OidcTokenSourceAuthProvider>(std::move(scopes), std::move(value_source));
}

// ---- OIDC with client credentials (the token source is in oidc.cpp) ----

base::Result<std::string> OidcAuthProvider::accessToken() {
  auto token = tokenSource_->GetToken();
  if (!token) return std::unexpected(token.error());
  return token->AccessToken;
}

base::Error OidcAuthProvider::SetLogin(msg::Login& login) {
  return setAccessToken(
      additionalAuthScopes_, "", login.PrivilegeKey, [&] { return accessToken(); },
      "couldn't generate OIDC token for login");
}
base::Error OidcAuthProvider::SetPing(msg::Ping& ping) {
  return setAccessToken(
      additionalAuthScopes_, v1::AuthScopeHeartBeats, ping.PrivilegeKey,
      [&] { return accessToken(); }, "couldn't generate OIDC token for login");
}
base::Error OidcAuthProvider::SetNewWorkConn(msg::NewWorkConn& m) {
  return setAccessToken(
      additionalAuthScopes_, v1::AuthScopeNewWorkConns, m.PrivilegeKey,
      [&] { return accessToken(); }, "couldn't generate OIDC token for login");
}

// ---- Building ----

base::Result<std::shared_ptr<auth::Setter>> NewAuthSetter(const v1::AuthClientConfig& cfg,
                                                         base::Clock& clock) {
  if (cfg.Method == v1::AuthMethodOIDC) {
    // A configured token source wins over client credentials, which are then not looked at. Only
    // the client-credentials setter can fail while being built.
    if (cfg.OIDC.TokenSource)
      return NewOidcTokenSourceAuthSetter(cfg.AdditionalScopes, *cfg.OIDC.TokenSource);
    auto p = NewOidcAuthSetter(cfg.AdditionalScopes, cfg.OIDC, clock);
    if (!p) return std::unexpected(p.error());
    return std::shared_ptr<auth::Setter>(std::move(*p));
  }
  if (cfg.Method == v1::AuthMethodToken) return NewTokenAuth(cfg.AdditionalScopes, cfg.Token, clock);
  return std::unexpected(base::Errorf("unsupported auth method: %s", cfg.Method));
}

base::Result<std::shared_ptr<ClientAuth>> BuildClientAuth(
    const v1::AuthClientConfig* cfg, const policy::UnsafeFeatures* unsafe_features,
    base::Clock& clock) {
  if (cfg == nullptr) return std::unexpected(base::Errorf("auth config is nil"));
  // Exec sources pass the unsafe-feature gate before anything runs.
  const config::validation::ConfigValidator gate(unsafe_features);
  // Both sources are checked whatever Method says, so an exec source belonging to the method not
  // in use is refused too when the feature is not allowed.
  for (const auto* vs : {cfg->TokenSource ? &*cfg->TokenSource : nullptr,
                         cfg->OIDC.TokenSource ? &*cfg->OIDC.TokenSource : nullptr}) {
    if (vs != nullptr && vs->Type == v1::kValueSourceExec) {
      if (base::Error err = gate.ValidateUnsafeFeature(policy::TokenSourceExec))
        return std::unexpected(err);
    }
  }
  // The resolved token goes into this copy; the caller's configuration stays as it was.
  v1::AuthClientConfig copy = *cfg;
  // The token is resolved once, here, so later changes in its source are not picked up. An OIDC
  // source is left to its setter, which resolves it for each message that needs a token.
  if (copy.Method == v1::AuthMethodToken && copy.TokenSource) {
    auto token = copy.TokenSource->Resolve(base::Background());
    if (!token)
      return std::unexpected(base::Errorf("failed to resolve auth.tokenSource: %w", token.error()));
    // Assigning a new string may release the old buffer uncleared, so a token written directly in
    // the configuration is wiped before the resolved one replaces it.
    base::WipeString(copy.Token);
    copy.Token = std::move(*token);
  }
  auto setter = NewAuthSetter(copy, clock);
  if (!setter) {
    base::WipeString(copy.Token);
    return std::unexpected(setter.error());
  }
  // This has to follow NewAuthSetter, which reads copy.Token to give the token setter its own
  // copy.
  auto key = base::SecretBytes::Take(copy.Token);
  return std::make_shared<ClientAuth>(std::move(*setter), std::move(key));
}

}  // namespace tunnel::auth
