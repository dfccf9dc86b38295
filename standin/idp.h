// The stand-in's identity provider for browser sign-in (authorization code with PKCE S256), served
// on the stand-in's own HTTPS origin:
//
//   GET  /authorize     checks the client id, response type, challenge method, challenge, state and
//                       a loopback http redirect URI, records them and answers 302 to the redirect
//                       URI with a fresh code and the state
//   POST /oauth/token   form "grant_type=authorization_code", "client_id", "code", "code_verifier",
//                       "redirect_uri": each code works once, for its redirect URI and the verifier
//                       whose SHA-256 is its challenge; answers {"access_token": the account token
//                       that POST /v1/account/link accepts, "token_type": "Bearer"}
//
// The service names it in GET /v1/account/auth (account.h).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "standin/server.h"

namespace standin {

inline constexpr std::string_view kIdPClientID = "standin-cli";
inline constexpr std::string_view kIdPAudience = "https://api.standin.test";

class IdP {
 public:
  explicit IdP(std::string accountToken) : accountToken_(std::move(accountToken)) {}

  // Registers both routes on srv.
  void Install(Server& srv);

  Server::RouteAnswer Authorize(const SeenRequest& req);
  Server::RouteAnswer Token(const SeenRequest& req);

 private:
  struct Grant {
    std::string challenge;
    std::string redirectURI;
  };

  const std::string accountToken_;
  std::mutex mu_;
  std::map<std::string, Grant, std::less<>> codes_;  // unused codes
};

}  // namespace standin
