// An OAuth 2.0 token endpoint at "/oauth2/token" for the client-credentials grant: it checks the
// grant type and the client's credentials (HTTP Basic or the form body), records what each
// request carried, and answers as its switches say.
//
//   auto oauth = std::make_shared<standin::OAuth2Endpoint>();
//   oauth->Register(*srv);                 // srv->BaseURL() + "/oauth2/token"
//   oauth->SetAnswer(standin::OAuth2Endpoint::Answer::kNoExpiry);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/server.h"

namespace standin {

class OAuth2Endpoint : public std::enable_shared_from_this<OAuth2Endpoint> {
 public:
  static constexpr std::string_view kPath = "/oauth2/token";

  enum class Answer {
    kToken,              // an access token with "expires_in" (a number)
    kTokenStringExpiry,  // the same with "expires_in" as a numeric string
    kNoExpiry,           // an access token without "expires_in"
    kError400,           // {"error":"invalid_scope"} with 400
    kError401,           // {"error":"invalid_client"} with 401
  };

  // What one request carried.
  struct Seen {
    bool basic = false;  // credentials in the Authorization header, else in the body
    std::map<std::string, std::string> params;  // the form, credentials removed
  };

  OAuth2Endpoint(std::string client_id = "kiv-client", std::string client_secret = "kiv-secret")
      : clientID_(std::move(client_id)), clientSecret_(std::move(client_secret)) {}

  void Register(Server& server);

  void SetAnswer(Answer a);
  void SetExpiresIn(int64_t seconds);
  // Refuses Basic credentials with 401, so that only credentials in the body pass.
  void SetBodyCredentialsOnly(bool on);
  std::vector<Seen> Requests() const;
  // Tokens are "token-1", "token-2", ... in the order issued.
  int Issued() const;

 private:
  Server::RouteAnswer serve(const SeenRequest& req);
  mutable std::mutex mu_;
  std::string clientID_, clientSecret_;
  Answer answer_ = Answer::kToken;
  int64_t expiresIn_ = 3600;
  bool bodyOnly_ = false;
  int issued_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace standin
