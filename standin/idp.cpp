/*
 * Plays the server side of an authorization code sign-in with PKCE. Authorize checks the request,
 * stores the challenge and redirect URI under a random code and returns that code by redirect.
 * Token takes the code out of the map and compares the verifier's hash with the stored challenge
 * before answering with the account token. The map is the only state that changes, and both
 * handlers reach it under the mutex.
 */
#include "standin/idp.h"

#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strings.h"

namespace standin {
namespace {

Server::RouteAnswer oauthError(int status, std::string_view error) {
  base::json::Writer w;
  w.BeginObject().Member("error", error).EndObject();
  return Server::RouteAnswer{status, "application/json", w.Finish().value_or("{}"), {}};
}

std::string randomCode() {
  // 24 bytes encode to 32 base64url characters with no padding.
  std::vector<uint8_t> b(24);
  (void)base::RandomBytes(std::span<uint8_t>(b));
  return base::EncodeBase64(std::span<const uint8_t>(b), base::Base64::kRawURL);
}

// Only a loopback http callback is redirected to: the stand-in never sends a code elsewhere.
bool loopbackCallback(std::string_view uri) {
  auto u = base::http::Parse(uri);
  return u && u->Scheme == "http" && u->Hostname() == "127.0.0.1" && !u->Port().empty() && u->Path == "/callback" &&
         u->RawQuery.empty() && !u->User.has_value() && u->Fragment.empty();
}

}  // namespace

// The handlers capture this, so the IdP must outlive their use by srv.
void IdP::Install(Server& srv) {
  srv.Route("/authorize", [this](const SeenRequest& req, std::string_view path) {
    if (path != "/authorize") return oauthError(404, "not_found");
    return Authorize(req);
  });
  srv.Route("/oauth/token", [this](const SeenRequest& req, std::string_view path) {
    if (path != "/oauth/token") return oauthError(404, "not_found");
    return Token(req);
  });
}

Server::RouteAnswer IdP::Authorize(const SeenRequest& req) {
  if (req.method != "GET") return oauthError(405, "invalid_request");
  auto query = base::http::ParseQuery(base::Cut(req.target, "?").after);
  if (!query) return oauthError(400, "invalid_request");
  const std::string redirectURI = query->Get("redirect_uri");
  const std::string challenge = query->Get("code_challenge");
  const std::string state = query->Get("state");
  // A SHA-256 digest of 32 bytes is 43 characters in unpadded base64url, hence the challenge
  // length. Failures are answered directly, not by redirect, since the redirect URI may be the bad
  // part.
  if (query->Get("client_id") != kIdPClientID || query->Get("audience") != kIdPAudience ||
      query->Get("response_type") != "code" || query->Get("code_challenge_method") != "S256" ||
      challenge.size() != 43 || state.empty() || !loopbackCallback(redirectURI)) {
    return oauthError(400, "invalid_request");
  }
  const std::string code = randomCode();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the redirect is returned, so the code is known by the time a client can
    // present it.
    codes_[code] = Grant{challenge, redirectURI};
  }
  base::http::Values back;
  back.Set("code", code);
  back.Set("state", state);
  return Server::RouteAnswer{302, "text/plain; charset=utf-8", "", {{"Location", redirectURI + "?" + back.Encode()}}};
}

Server::RouteAnswer IdP::Token(const SeenRequest& req) {
  if (req.method != "POST") return oauthError(405, "invalid_request");
  // Cutting at ";" lets a parameter such as "; charset=utf-8" through.
  if (base::Cut(req.Header("Content-Type"), ";").before != "application/x-www-form-urlencoded") {
    return oauthError(400, "invalid_request");
  }
  auto form = base::http::ParseQuery(req.body);
  if (!form || form->Get("grant_type") != "authorization_code" || form->Get("client_id") != kIdPClientID) {
    return oauthError(400, "invalid_request");
  }
  Grant grant;
  {
    // Finding and erasing under one lock means two requests racing with the same code cannot both
    // get the grant.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = codes_.find(form->Get("code"));
    if (it == codes_.end()) return oauthError(400, "invalid_grant");
    grant = std::move(it->second);
    codes_.erase(it);  // one use, whatever the outcome
  }
  const auto digest = base::Sha256(base::BytesOf(form->Get("code_verifier")));
  // Encoded the same way as the client's challenge, so the two can be compared as text.
  const std::string want = base::EncodeBase64(std::span<const uint8_t>(digest), base::Base64::kRawURL);
  // A wrong redirect URI and a wrong verifier give the same answer, and the code is already spent
  // in both cases.
  if (form->Get("redirect_uri") != grant.redirectURI ||
      !base::ConstantTimeEqual(base::BytesOf(want), base::BytesOf(grant.challenge))) {
    return oauthError(400, "invalid_grant");
  }
  base::json::Writer w;
  w.BeginObject()
      .Member("access_token", accountToken_)
      .Member("token_type", "Bearer")
      .Member("expires_in", 300)
      .EndObject();
  return Server::RouteAnswer{200, "application/json", w.Finish().value_or("{}"), {}};
}

}  // namespace standin
