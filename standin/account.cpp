#include "standin/account.h"

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "sdk/zarn/client/resource_ids.h"
#include "standin/idp.h"

namespace standin {
namespace {

Server::RouteAnswer jsonAnswer(int status, std::string body) {
  return Server::RouteAnswer{status, "application/json", std::move(body), {}};
}

Server::RouteAnswer problemAnswer(int status, std::string_view code, std::string_view title, std::string_view detail,
                                  const std::string& requestID) {
  return Server::RouteAnswer{status, "application/problem+json", ProblemBody(code, title, detail, requestID), {}};
}

Server::RouteAnswer badRequest(std::string_view code, std::string_view detail, const std::string& requestID) {
  return problemAnswer(400, code, "Bad Request", detail, requestID);
}

Server::RouteAnswer methodNotAllowed(const SeenRequest& req, const std::string& requestID) {
  return problemAnswer(405, "method_not_allowed", "Method Not Allowed", req.method, requestID);
}

// The defaults describe a caller with an account API key, and Serve overwrites just what differs.
// The fields are views, so the strings behind them must live until meBody has run.
struct MeAnswer {
  std::string_view owner = kAccountOwnerID;
  std::string_view account = kAccountID;
  std::string_view email = kAccountEmail;
  std::string_view authType = "api_key";
  std::string_view keyID = kAccountKeyID;
  std::string_view kind = "account";
};

std::string meBody(const MeAnswer& a) {
  base::json::Writer w;
  w.BeginObject().Key("data").BeginObject();
  w.Member("owner_id", a.owner).Member("account_id", a.account).Member("account_email", a.email).Member(
      "auth_type", a.authType);
  w.Key("api_key").BeginObject().Member("key_id", a.keyID).Member("kind", a.kind);
  w.Key("scopes").BeginArray().String("account").String("enrollment").EndArray();
  w.Key("expires_at").Null().EndObject();
  w.EndObject().EndObject();
  return w.Finish().value_or("{}");
}

// An empty list is answered with the default owner, so the result always names at least one.
std::string ownersBody(const std::vector<std::string>& owners) {
  base::json::Writer w;
  w.BeginObject().Key("owners").BeginArray();
  if (owners.empty()) w.String(kAccountOwnerID);
  for (const std::string& o : owners) w.String(o);
  w.EndArray().EndObject();
  return w.Finish().value_or("{}");
}

struct Claim {
  std::string type;
  std::string id;
};

}  // namespace

// 32 random bytes become 43 unpadded base64url characters after the prefix.
std::string RandomAPIKey() {
  std::vector<uint8_t> b(32);
  (void)base::RandomBytes(std::span<uint8_t>(b));
  return std::string(sdk::zarn::kTestKeyPrefix) + base::EncodeBase64(std::span<const uint8_t>(b), base::Base64::kRawURL);
}

// The request id is written twice, at the top level and inside "meta", so a reader of either place
// finds it.
std::string ProblemBody(std::string_view code, std::string_view title, std::string_view detail,
                        std::string_view requestID) {
  base::json::Writer w;
  w.BeginObject()
      .Key("error")
      .BeginObject()
      .Member("code", code)
      .Member("title", title)
      .Member("detail", detail)
      .EndObject()
      .Member("request_id", requestID)
      .Key("meta")
      .BeginObject()
      .Member("request_id", requestID)
      .EndObject()
      .EndObject();
  return w.Finish().value_or("{}");
}

std::optional<Server::RouteAnswer> AccountRoutes::ServeOpen(const SeenRequest& req, std::string_view path,
                                                            std::string_view baseURL, const std::string& requestID) {
  if (path != "/v1/account/auth") return std::nullopt;
  if (req.method != "GET") return methodNotAllowed(req, requestID);
  std::string_view domain = baseURL;
  // Leaves the host and port: a base URL with the scheme "http" and the rest "host:8080" gives
  // "host:8080". Text without "://" is used whole.
  if (const auto scheme = domain.find("://"); scheme != std::string_view::npos) domain.remove_prefix(scheme + 3);
  base::json::Writer w;
  w.BeginObject()
      .Member("domain", domain)
      .Member("client_id", kIdPClientID)
      .Member("audience", kIdPAudience)
      .EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

std::optional<Server::RouteAnswer> AccountRoutes::Serve(const SeenRequest& req, std::string_view path,
                                                        const std::string& requestID, Bearer bearer,
                                                        const AccountView& view) {
  if (path == "/v1/me") {
    if (req.method != "GET") return methodNotAllowed(req, requestID);
    MeAnswer a;
    // A device key without a known owner keeps the defaults and is answered like an account API
    // key.
    if (bearer == Bearer::kDeviceKey && !view.device_owner.empty()) {
      a.owner = view.device_owner;
      a.authType = "device_key";
      a.keyID = kDeviceKeyID;
      // For example, "device:7" with no owners listed gets an empty account and email; once
      // "device:7" is in the list it gets the account's. An owner without the "device:" prefix
      // keeps the account either way.
      a.kind = "device";
      // A device of its own owner has no account until it is linked or recovered into one.
      const bool linked = std::find(view.owners.begin(), view.owners.end(), view.device_owner) != view.owners.end();
      if (view.device_owner.starts_with("device:") && !linked) a.account = a.email = "";
    } else if (bearer == Bearer::kAccountToken) {
      a.authType = "account_token";
      const std::string asked = req.Header("X-ZARN-Owner");
      if (!view.owners.empty()) a.owner = view.owners.front();
      for (const std::string& o : view.owners) {
        // Points at the element in view.owners and not at asked, which is destroyed before meBody
        // runs. With owners a and b, asking for b selects b, while asking for an unlisted c leaves
        // the first, a.
        if (o == asked) a.owner = o;
      }
    }
    return jsonAnswer(200, meBody(a));
  }
  if (path == "/v1/account/owners") {
    if (req.method != "GET") return methodNotAllowed(req, requestID);
    return jsonAnswer(200, ownersBody(view.owners));
  }
  if (path == "/v1/account/link") {
    if (req.method != "POST") return methodNotAllowed(req, requestID);
    // The same condition as in /v1/me, so linking reports the owner that the device sees there.
    const bool device = bearer == Bearer::kDeviceKey && !view.device_owner.empty();
    return link(req, requestID, device ? std::string_view(view.device_owner) : kAccountOwnerID);
  }
  if (path == "/v1/api-keys") {
    if (req.method != "POST") return methodNotAllowed(req, requestID);
    return mintKey(req, requestID);
  }
  return std::nullopt;
}

// Checks the token and answers with the ids; it records nothing itself. A missing, empty or
// non-string token gets 400, a wrong one 403.
Server::RouteAnswer AccountRoutes::link(const SeenRequest& req, const std::string& requestID, std::string_view owner) {
  auto doc = base::json::Parse(req.body);
  const base::json::Value* token = doc && doc->IsObject() ? doc->Find("account_token") : nullptr;
  if (token == nullptr || !token->IsString() || token->Text().empty()) {
    return badRequest("account_token_required", "account_token is required", requestID);
  }
  // The time this comparison takes does not show how much of the token matched.
  if (!base::ConstantTimeEqual(base::BytesOf(token->Text()), base::BytesOf(accountToken_))) {
    return problemAnswer(403, "invalid_account_token", "Forbidden", "the account token is not valid", requestID);
  }
  base::json::Writer w;
  w.BeginObject().Member("owner_id", owner).Member("account_id", kAccountID).EndObject();
  return jsonAnswer(200, w.Finish().value_or("{}"));
}

// Looks for an earlier answer first, then validates, then mints and remembers the result. Refusals
// return before anything is stored, so the same idempotency key can be sent again with a corrected
// body.
Server::RouteAnswer AccountRoutes::mintKey(const SeenRequest& req, const std::string& requestID) {
  const std::string idempotencyKey = req.Header("Idempotency-Key");
  if (idempotencyKey.empty()) {
    return badRequest("idempotency_key_required", "an Idempotency-Key header is required", requestID);
  }
  // Held to the end, so two simultaneous requests with one idempotency key cannot both mint: the
  // second one finds the first one's answer.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = minted_.find(idempotencyKey); it != minted_.end()) {
    // Compares the body text, not its meaning: the same JSON with different spacing gets 409.
    if (it->second.requestBody != req.body) {
      return problemAnswer(409, "idempotency_key_reused", "Conflict", "the idempotency key was used with another request",
                           requestID);
    }
    // Repeats the first answer with the same API key and does not call onMint_ again.
    return it->second.answer;
  }

  auto doc = base::json::Parse(req.body);
  if (!doc || !doc->IsObject()) return badRequest("invalid_body", "the body is not a JSON object", requestID);
  // Gives an empty string for a missing or non-string member, so the checks below treat both
  // alike.
  auto text = [&](std::string_view key) -> std::string {
    const base::json::Value* v = doc->Find(key);
    return v != nullptr && v->IsString() ? std::string(v->Text()) : std::string();
  };
  const std::string kind = text("kind");
  const std::string target = text("target");
  if (kind != "enrollment_token") return badRequest("invalid_kind", "kind must be enrollment_token", requestID);
  if (target != "agent" && target != "connector") {
    return badRequest("invalid_target", "target must be agent or connector", requestID);
  }
  std::vector<Claim> claims;
  // Absent and null both mean no claims; any other value must be a list.
  if (const base::json::Value* list = doc->Find("claims"); list != nullptr && !list->IsNull()) {
    if (!list->IsArray()) return badRequest("invalid_claims", "claims must be a list", requestID);
    for (const base::json::Value& c : list->Elements()) {
      const base::json::Value* type = c.IsObject() ? c.Find("type") : nullptr;
      const base::json::Value* id = c.IsObject() ? c.Find("id") : nullptr;
      if (type == nullptr || id == nullptr || !type->IsString() || !id->IsString()) {
        return badRequest("invalid_claims", "each claim needs a type and an id", requestID);
      }
      claims.push_back(Claim{std::string(type->Text()), std::string(id->Text())});
    }
  }
  // An agent key with even one claim is refused, and so is a connector key with none, with two, or
  // with a blank id.
  const bool agentOK = target == "agent" && claims.empty();
  const bool connectorOK = target == "connector" && claims.size() == 1 && claims[0].type == "connector" &&
                           !base::TrimSpace(claims[0].id).empty();
  if (!agentOK && !connectorOK) {
    return badRequest("invalid_claims", "an agent key takes no claims, a connector key one connector claim", requestID);
  }
  auto lifetime = base::ParseDuration(text("expires_in"));
  // Zero is refused as well as negative values, so a key never expires at the moment it is made.
  if (!lifetime || *lifetime <= base::Duration()) {
    return badRequest("invalid_expires_in", "expires_in must be a positive duration", requestID);
  }

  const std::string apiKey = RandomAPIKey();
  // Pads to six digits: 7 gives key_000007. The counter moves only after validation, so refused
  // requests use up no number.
  const std::string keyID = base::Sprintf("key_%06d", nextKey_++);
  base::json::Writer w;
  w.BeginObject().Key("data").BeginObject();
  w.Member("api_key", apiKey)
      .Member("key_id", keyID)
      .Member("name", text("name"))
      .Member("kind", kind)
      .Member("target", target);
  w.Key("claims").BeginArray();
  for (const Claim& c : claims) w.BeginObject().Member("type", c.type).Member("id", c.id).EndObject();
  w.EndArray();
  w.Member("status", "active").Member("expires_at", clock_.Now().Add(*lifetime).FormatRFC3339());
  w.EndObject().EndObject();
  Server::RouteAnswer answer = jsonAnswer(201, w.Finish().value_or("{}"));
  // Keeps the request body beside the answer, because a later request must match it to get the
  // replay.
  minted_[idempotencyKey] = Replay{req.body, answer};
  // Runs while mu_ is held. std::mutex is not recursive, so the callback must not mint another key
  // through this object.
  if (onMint_) onMint_(apiKey, keyID, target);
  return answer;
}

}  // namespace standin
