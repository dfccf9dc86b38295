// Client authentication: the privilege key a login (and, when the configuration asks, a
// heartbeat or a work connection) carries, and the token bytes that key the stream ciphers.
//
// Two methods: "token", a shared secret from which a time-stamped MD5 key is derived, and
// "oidc", an access token from an OAuth 2.0 client-credentials endpoint or from a value source.
//
//   auto auth = auth::BuildClientAuth(&cfg.Auth, unsafe_features);
//   msg::Login login{.Timestamp = now};
//   if (auto err = auth->SetLogin(login)) ...
//   auto key = auth->EncryptionKey();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "tunnel/config/v1/common.h"
#include "tunnel/msg/messages.h"
#include "tunnel/policy/security.h"

namespace base::http {
class Client;
}

namespace tunnel::auth {

namespace v1 = config::v1;

// Fills the credential fields (privilege_key, timestamp) of the messages that carry one.
class Setter {
 public:
  virtual ~Setter() = default;
  virtual base::Error SetLogin(msg::Login& login) = 0;
  virtual base::Error SetNewWorkConn(msg::NewWorkConn& m) = 0;
  virtual base::Error SetPing(msg::Ping& ping) = 0;
};

// The setter of a service and its token, shared by every login of the service.
class ClientAuth : public Setter {
 public:
  ClientAuth(std::shared_ptr<auth::Setter> setter, base::SecretBytes key)
      : setter_(std::move(setter)), key_(std::move(key)) {}
  base::Error SetLogin(msg::Login& login) override { return setter_->SetLogin(login); }
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override { return setter_->SetNewWorkConn(m); }
  base::Error SetPing(msg::Ping& ping) override { return setter_->SetPing(ping); }
  // The token as configured or resolved (possibly empty): the secret of the stream ciphers.
  base::ByteSpan EncryptionKey() const { return key_.span(); }
  const std::shared_ptr<auth::Setter>& Setter() const { return setter_; }

 private:
  std::shared_ptr<auth::Setter> setter_;
  base::SecretBytes key_;
};

// Builds the authentication of a service from its auth configuration (absent: "auth config is
// nil"). A token source of the "token" method is resolved here, once. A value source of type
// "exec" (for the token or the OIDC token) runs only when unsafe_features allows
// "TokenSourceExec"; otherwise the gate's error is returned before anything runs. Timestamps and
// token expiry are read on clock, the service's.
base::Result<std::shared_ptr<ClientAuth>> BuildClientAuth(
    const v1::AuthClientConfig* cfg, const policy::UnsafeFeatures* unsafe_features,
    base::Clock& clock = base::RealClock());

// The setter of the configured method: "unsupported auth method: %s" for any other.
base::Result<std::shared_ptr<auth::Setter>> NewAuthSetter(const v1::AuthClientConfig& cfg,
                                                         base::Clock& clock);

// The privilege key: lower-case hex MD5 of the token followed by the timestamp in decimal.
std::string GetAuthKey(std::string_view token, int64_t timestamp);

// ---- Token method ----

class TokenAuthSetterVerifier : public auth::Setter {
 public:
  TokenAuthSetterVerifier(std::vector<std::string> additional_auth_scopes, std::string token,
                          base::Clock& clock = base::RealClock());
  ~TokenAuthSetterVerifier() override;
  // The key of the login's own timestamp; never fails.
  base::Error SetLogin(msg::Login& login) override;
  // Only with the "NewWorkConns" and "HeartBeats" scopes: the current time and its key.
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override;
  base::Error SetPing(msg::Ping& ping) override;

  // A verifying peer's checks (constant-time; the timestamp's age is not checked).
  base::Error VerifyLogin(const msg::Login& login) const;
  base::Error VerifyPing(const msg::Ping& ping) const;
  base::Error VerifyNewWorkConn(const msg::NewWorkConn& m) const;

 private:
  bool hasScope(std::string_view scope) const;
  std::vector<std::string> additionalAuthScopes_;
  std::string token_;
  base::Clock& clock_;
};

std::shared_ptr<TokenAuthSetterVerifier> NewTokenAuth(std::vector<std::string> scopes,
                                                      std::string token,
                                                      base::Clock& clock = base::RealClock());

// ---- OIDC ----

// An OAuth 2.0 access token. The access token is wiped with the record.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  // Absent: the token does not say when it expires.
  std::optional<base::Time> Expiry;
  Token() = default;
  Token(const Token&);
  Token& operator=(const Token&);
  ~Token();
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<Token> GetToken() = 0;
};

// The OAuth 2.0 error of a refused token request: "oauth2: cannot fetch token: 400 Bad Request",
// followed by ": " and the RFC 6749 error code when the endpoint gave one.
class RetrieveError : public base::ErrorValue {
 public:
  RetrieveError(int status_code, std::string status, std::string error_code,
                std::string error_description)
      : StatusCode(status_code),
        Status(std::move(status)),
        ErrorCode(std::move(error_code)),
        ErrorDescription(std::move(error_description)) {}
  std::string Message() const override;
  const int StatusCode;
  const std::string Status, ErrorCode, ErrorDescription;
};

class OidcAuthProvider : public auth::Setter {
 public:
  OidcAuthProvider(std::vector<std::string> scopes, std::shared_ptr<TokenSource> token_source)
      : additionalAuthScopes_(std::move(scopes)), tokenSource_(std::move(token_source)) {}
  base::Error SetLogin(msg::Login& login) override;
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override;
  base::Error SetPing(msg::Ping& ping) override;

 private:
  base::Result<std::string> accessToken();
  std::vector<std::string> additionalAuthScopes_;
  std::shared_ptr<TokenSource> tokenSource_;
};

// Validates the client-credentials settings (their error unchanged) and builds the provider
// over a token source that reuses a token until shortly before it expires, or asks for a new
// one every time when the endpoint's first token has no expiry.
base::Result<std::shared_ptr<OidcAuthProvider>> NewOidcAuthSetter(
    std::vector<std::string> scopes, const v1::AuthOIDCClientConfig& cfg, base::Clock& clock);

// The HTTP client of token requests when a trusted CA file, skipping verification or a proxy is
// configured. Unlike the default client it never follows the proxy environment.
base::Result<std::shared_ptr<base::http::Client>> createOIDCHTTPClient(
    std::string_view trusted_ca_file, bool insecure_skip_verify, std::string_view proxy_url);

class OidcTokenSourceAuthProvider : public auth::Setter {
 public:
  OidcTokenSourceAuthProvider(std::vector<std::string> scopes, v1::ValueSource value_source)
      : additionalAuthScopes_(std::move(scopes)), valueSource_(std::move(value_source)) {}
  base::Error SetLogin(msg::Login& login) override;
  base::Error SetNewWorkConn(msg::NewWorkConn& m) override;
  base::Error SetPing(msg::Ping& ping) override;

 private:
  base::Result<std::string> accessToken();
  std::vector<std::string> additionalAuthScopes_;
  v1::ValueSource valueSource_;
};

std::shared_ptr<OidcTokenSourceAuthProvider> NewOidcTokenSourceAuthSetter(
    std::vector<std::string> scopes, v1::ValueSource value_source);

}  // namespace tunnel::auth
