/*
 * Checks the sign-in flow by calling the IdP's handlers directly, with no server or socket. The
 * helpers build requests that are valid except for the values passed in, so a refusal can be
 * traced to what the test changed. The token test gets its codes through issueCode, because each
 * attempt with a known code uses it up.
 */
#include "standin/idp.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/url.h"
#include "base/strings.h"

namespace standin {
namespace {

// RFC 7636, appendix B.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The base64url SHA-256 of kVerifier; the two must change together.
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Nothing needs to listen on this port, as the redirect is only parsed.
constexpr std::string_view kRedirect = "http://127.0.0.1:8765/callback";

SeenRequest authorizeRequest(std::string_view redirect) {
  base::http::Values q;
  q.Set("client_id", std::string(kIdPClientID));
  q.Set("audience", std::string(kIdPAudience));
  q.Set("response_type", "code");
  q.Set("code_challenge_method", "S256");
  q.Set("code_challenge", std::string(kChallenge));
  q.Set("state", "st");
  q.Set("redirect_uri", std::string(redirect));
  return SeenRequest{"GET", "/authorize?" + q.Encode(), {}, ""};
}

SeenRequest tokenRequest(std::string_view code, std::string_view verifier, std::string_view redirect) {
  base::http::Values f;
  f.Set("grant_type", "authorization_code");
  f.Set("client_id", std::string(kIdPClientID));
  f.Set("code", std::string(code));
  f.Set("code_verifier", std::string(verifier));
  f.Set("redirect_uri", std::string(redirect));
  // Without this content type Token answers 400 before it looks at the code, which would hide what
  // a test means to check.
  return SeenRequest{"POST", "/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, f.Encode()};
}

// A fresh code for the verifier above.
std::string issueCode(IdP& idp) {
  Server::RouteAnswer a = idp.Authorize(authorizeRequest(kRedirect));
  EXPECT_EQ(a.status, 302);
  // EXPECT_EQ does not stop the function, so this guards the index below.
  if (a.headers.empty()) return "";
  auto location = base::http::Parse(a.headers[0].second);
  EXPECT_TRUE(location.has_value());
  EXPECT_EQ(location->Query().Get("state"), "st");
  return location->Query().Get("code");
}

TEST(IdP, RedirectsOnlyToALoopbackCallback) {
  IdP idp("tok");
  // Each URI breaks one part of kRedirect: the scheme, the host, then the path.
  for (std::string_view redirect : {"https://127.0.0.1:8765/callback", "http://evil.test:8765/callback",
                                    "http://127.0.0.1:8765/elsewhere"}) {
    EXPECT_EQ(idp.Authorize(authorizeRequest(redirect)).status, 400) << redirect;
  }
}

TEST(IdP, ACodeWorksOnceForItsVerifierAndRedirect) {
  IdP idp("tok");
  std::string code = issueCode(idp);
  Server::RouteAnswer ok = idp.Token(tokenRequest(code, kVerifier, kRedirect));
  EXPECT_EQ(ok.status, 200);
  // Compared as exact text, so the member order in Token matters.
  EXPECT_EQ(ok.body, R"({"access_token":"tok","token_type":"Bearer","expires_in":300})");
  EXPECT_EQ(idp.Token(tokenRequest(code, kVerifier, kRedirect)).status, 400);

  // A new code for each case: a spent one would give 400 whatever the verifier or redirect.
  code = issueCode(idp);
  EXPECT_EQ(idp.Token(tokenRequest(code, std::string(kVerifier) + "x", kRedirect)).status, 400);
  code = issueCode(idp);
  // This callback would pass Authorize by itself; it fails because it is not the one recorded with
  // the code.
  EXPECT_EQ(idp.Token(tokenRequest(code, kVerifier, "http://127.0.0.1:9/callback")).status, 400);
}

}  // namespace
}  // namespace standin
