/*
 * Answers token requests on a Server route from a few switches and keeps a record of the requests.
 * The setters, the readers and serve() share one mutex, so a changed switch applies to a whole
 * request, never to part of one. serve() checks method and form first, records the request, then
 * checks grant type and credentials before it builds the chosen answer.
 */
#include "standin/oauth2.h"

#include "base/encoding.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace standin {

void OAuth2Endpoint::Register(Server& server) {
  // The handler holds a shared_ptr to the endpoint, so a shared_ptr must already own the object
  // when Register() is called.
  server.Route(std::string(kPath),
               [self = shared_from_this()](const SeenRequest& req, std::string_view) {
                 return self->serve(req);
               });
}

void OAuth2Endpoint::SetAnswer(Answer a) {
  std::lock_guard lock(mu_);
  answer_ = a;
}
void OAuth2Endpoint::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}
void OAuth2Endpoint::SetBodyCredentialsOnly(bool on) {
  std::lock_guard lock(mu_);
  bodyOnly_ = on;
}
std::vector<OAuth2Endpoint::Seen> OAuth2Endpoint::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}
int OAuth2Endpoint::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

Server::RouteAnswer OAuth2Endpoint::serve(const SeenRequest& req) {
  auto json = [](int status, std::string body) {
    return Server::RouteAnswer{status, "application/json", std::move(body), {}};
  };
  if (req.method != "POST") return json(405, R"({"error":"invalid_request"})");
  auto form = base::http::ParseQuery(req.body);
  if (!form) return json(400, R"({"error":"invalid_request"})");
  std::lock_guard lock(mu_);
  Seen seen;
  std::string id, secret;
  const std::string auth = req.Header("Authorization");
  if (base::ToLowerASCII(auth.substr(0, 6)) == "basic ") {
    seen.basic = true;
    auto decoded = base::DecodeBase64String(auth.substr(6));
    const std::string pair = decoded ? *decoded : "";
    // Undecodable Base64 or a missing colon leaves both strings empty, and the credential check
    // below decides.
    const size_t colon = pair.find(':');
    // Each half is form-decoded as the value of a one-parameter query: "a%3Ab" becomes "x=a%3Ab"
    // and yields "a:b".
    auto unescape = [](std::string_view s) {
      auto v = base::http::ParseQuery("x=" + std::string(s));
      return v ? v->Get("x") : std::string();
    };
    if (colon != std::string::npos) {
      id = unescape(pair.substr(0, colon));
      secret = unescape(pair.substr(colon + 1));
    }
  } else {
    id = form->Get("client_id");
    secret = form->Get("client_secret");
  }
  for (const auto& [k, v] : form->map()) {
    if (k != "client_id" && k != "client_secret" && !v.empty()) seen.params[k] = v.front();
  }
  // Recorded before the grant and credential checks, so Requests() also shows requests refused by
  // them.
  seen_.push_back(seen);
  if (form->Get("grant_type") != "client_credentials")
    return json(400, R"({"error":"unsupported_grant_type"})");
  if (id != clientID_ || secret != clientSecret_ || (bodyOnly_ && seen.basic))
    return json(401, R"({"error":"invalid_client"})");
  switch (answer_) {
    case Answer::kError400:
      return json(400, R"({"error":"invalid_scope","error_description":"scope not allowed"})");
    case Answer::kError401:
      return json(401, R"({"error":"invalid_client"})");
    default:
      break;
  }
  // Error answers have returned by now, so they use up no token number.
  const std::string token = "token-" + std::to_string(++issued_);
  std::string body = R"({"access_token":")" + token + R"(","token_type":"Bearer")";
  if (answer_ == Answer::kToken) body += R"(,"expires_in":)" + std::to_string(expiresIn_);
  if (answer_ == Answer::kTokenStringExpiry)
    body += R"(,"expires_in":")" + std::to_string(expiresIn_) + "\"";
  body += "}";
  return json(200, body);
}

}  // namespace standin
