// The stand-in's account routes: who the API key belongs to, linking an account by its token,
// the owners the key may act for, and minting enrolment keys.
//
//   GET  /v1/account/auth     the browser sign-in settings {"domain","client_id","audience"}
//                             naming the stand-in's own IdP (idp.h); needs no bearer
//   GET  /v1/me               {"data": {"owner_id","account_id","account_email","auth_type","api_key"}}
//   POST /v1/account/link     {"account_token"} for the token the stand-in knows gives the
//                             top-level {"owner_id","account_id"} with the caller's owner
//   The device key acts for the account's owner, or for the one Server::SetDeviceOwner names.
//   GET  /v1/account/owners   top-level {"owners": [...]}
//   POST /v1/api-keys         mints an enrolment key ("Idempotency-Key" required; a repeat with the
//                             same body replays the first answer, another body is a 409); 201
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/server.h"

namespace standin {

// The account the stand-in's API key belongs to.
inline constexpr std::string_view kAccountOwnerID = "own_standin";
inline constexpr std::string_view kAccountID = "acct_standin";
inline constexpr std::string_view kAccountEmail = "owner@standin.test";
inline constexpr std::string_view kAccountKeyID = "key_standin";

// Who the device key and a sign-in token act for (Server::SetDeviceOwner, SetAccountOwners); a
// section of the store, read and written under its mutex.
struct AccountView {
  std::string device_owner;
  std::vector<std::string> owners;
};
inline constexpr std::string_view kDeviceKeyID = "key_device0001";

// A key of the account-key shape: the test-key prefix and 43 base64url characters.
std::string RandomAPIKey();

// A problem document as every API route writes it.
std::string ProblemBody(std::string_view code, std::string_view title, std::string_view detail,
                        std::string_view requestID);

class AccountRoutes {
 public:
  // clock dates the keys mintKey makes.
  AccountRoutes(std::string accountToken, base::Clock& clock)
      : accountToken_(std::move(accountToken)), clock_(clock) {}

  // The answer for an authorised request to one of the routes above, or none for another path.
  // bearer says which credential authorised it; view is who the device and the account act for.
  enum class Bearer { kAPIKey, kDeviceKey, kAccountToken };
  std::optional<Server::RouteAnswer> Serve(const SeenRequest& req, std::string_view path,
                                           const std::string& requestID, Bearer bearer = Bearer::kAPIKey,
                                           const AccountView& view = {});
  // Told of every key mintKey makes: the key, its id and its target ("agent" or "connector").
  void OnMint(std::function<void(const std::string&, const std::string&, const std::string&)> fn) {
    onMint_ = std::move(fn);
  }
  // The answer for a route that needs no bearer (the sign-in settings of the server at
  // baseURL), or none for another path.
  std::optional<Server::RouteAnswer> ServeOpen(const SeenRequest& req, std::string_view path,
                                               std::string_view baseURL, const std::string& requestID);

 private:
  // Links the caller, whose owner is owner.
  Server::RouteAnswer link(const SeenRequest& req, const std::string& requestID, std::string_view owner);
  Server::RouteAnswer mintKey(const SeenRequest& req, const std::string& requestID);

  struct Replay {
    std::string requestBody;
    Server::RouteAnswer answer;
  };

  const std::string accountToken_;
  base::Clock& clock_;
  std::mutex mu_;
  int nextKey_ = 1;
  std::map<std::string, Replay, std::less<>> minted_;  // by idempotency key
  std::function<void(const std::string&, const std::string&, const std::string&)> onMint_;
};

}  // namespace standin
