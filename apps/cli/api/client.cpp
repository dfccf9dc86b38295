/*
 * Builds the API client, either for an API key or for a registered agent, and performs the
 * identity, account-link and account-owner requests. Both ways of building put one transport
 * beneath the SDK client and the hand-written REST calls alike; they differ in whether REST
 * requests are authorized by a bearer callback or go through the agent's own doer. Each request
 * handles its answer in the same order: a failed call is passed on, a status other than 200
 * becomes a problem error, and the decoded body is then checked for the fields the result cannot
 * do without.
 */
#include "apps/cli/api/client.h"

#include "apps/cli/api/client_internal.h"
#include "apps/cli/api/transport.h"
#include "base/strings.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/client/executor.h"
#include "sdk/zarn/errors.h"

namespace cli::api {
namespace {

using sdk::zarn::ErrInvalidAPIResponse;

std::string trimTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// The configured time source, or the system clock.
std::function<base::Time()> clientNow(const Config& config) {
  // An explicit Now function wins over Clock when both are configured.
  if (config.Now) return config.Now;
  if (config.Clock != nullptr) return [clock = config.Clock] { return clock->Now(); };
  return [] { return base::RealClock().Now(); };
}

}  // namespace

// Text that does not parse is reported before fn runs; what goes wrong inside fn is gathered by
// the reader and comes out of Finish. Because fn writes straight into the caller's variables, they
// may be partly filled when an error is returned, so check the error first.
base::Error decodeAnswer(const std::string& body, const std::function<void(base::json::ObjectReader&)>& fn) {
  auto doc = base::json::Parse(body);
  if (!doc) return doc.error();
  base::json::ObjectReader r(*doc, base::json::Mode::kLenient);
  fn(r);
  return r.Finish();
}

base::Result<std::shared_ptr<AccountClient>> New(const Config& config) {
  if (config.BaseURL.empty()) {
    return std::unexpected(base::Errorf("%w: base URL must not be empty", sdk::zarn::ErrInvalidClientConfig));
  }
  std::shared_ptr<transport> t = newTransport(config);
  std::shared_ptr<sdk::zarn::CredentialProvider> bearer = sdk::zarn::BearerToken(config.APIKey);
  auto sdkClient =
      sdk::zarn::NewClient(bearer, {sdk::zarn::WithBaseURL(config.BaseURL), sdk::zarn::WithHTTPClient(t)});
  if (!sdkClient) return std::unexpected(sdkClient.error());

  restClient rest;
  rest.transport = t;
  rest.baseURL = trimTrailingSlashes(config.BaseURL);
  // Captures the provider by value, so it lives as long as the REST client does and REST calls
  // carry the same credential as SDK calls.
  rest.authorize = [bearer](const base::Context& ctx, base::http::Request* req) { return bearer->Authorize(ctx, req); };
  auto made = std::make_shared<client>(std::make_shared<const sdk::zarn::Client>(std::move(*sdkClient)), std::move(rest),
                                       clientNow(config));
  made->setUploadClient(config.UploadHTTPClient);
  return made;
}

base::Result<std::shared_ptr<Client>> NewRegistered(const base::Context& ctx, const Config& config,
                                                    const RegisteredAgentOpener& open) {
  // All three configuration checks come before open is called, so a rejected configuration never
  // opens an agent.
  if (config.BaseURL.empty()) {
    return std::unexpected(base::Errorf("%w: base URL must not be empty", sdk::zarn::ErrInvalidClientConfig));
  }
  // A key made only of white space counts as absent and is accepted.
  if (!base::TrimSpace(config.APIKey).empty()) {
    return std::unexpected(base::Errorf("%w: account API key is not valid for registered-client open",
                                        sdk::zarn::ErrInvalidClientConfig));
  }
  // Calling an empty std::function would throw, so it is turned into an ordinary configuration
  // error.
  if (!open) {
    return std::unexpected(base::Errorf("%w: registered agent opener must not be nil", sdk::zarn::ErrInvalidClientConfig));
  }
  std::shared_ptr<transport> t = newTransport(config);
  auto agent = open(ctx, sdk::zarn::WithAgentClientBaseURL(config.BaseURL), sdk::zarn::WithAgentClientHTTPClient(t));
  if (!agent) return std::unexpected(agent.error());
  // Must be obtained before the agent is moved into the shared client below.
  auto doer = agent->RegisteredAgentResourceHTTPDoer();
  if (!doer) return std::unexpected(doer.error());

  restClient rest;
  rest.transport = t;
  rest.registeredDoer = std::move(*doer);
  rest.baseURL = trimTrailingSlashes(config.BaseURL);
  auto inner = std::make_shared<client>(std::make_shared<const sdk::zarn::Client>(std::move(*agent)), std::move(rest),
                                        clientNow(config));
  inner->setUploadClient(config.UploadHTTPClient);
  return std::make_shared<registeredClient>(std::move(inner));
}

base::Result<std::shared_ptr<Client>> NewRegistered(const base::Context& ctx, const Config& config,
                                                    std::shared_ptr<sdk::zarn::AgentStateStore> store) {
  // The lambda keeps its own share of the store and adapts it to the opener form, so the checks
  // and the assembly exist only in the overload above.
  return NewRegistered(ctx, config,
                       [store = std::move(store)](const base::Context& c, auto baseURL, auto httpClient) {
                         return sdk::zarn::OpenRegisteredAgent(c, store, {baseURL, httpClient});
                       });
}

base::Result<Identity> client::Me(const base::Context& ctx) {
  auto reply = doREST(rest_, ctx, "GET", "/v1/me");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));

  Identity id;
  base::Error err = decodeAnswer(reply->body, [&](base::json::ObjectReader& r) {
    r.Optional("data", [&](base::json::ObjectReader& d) {
      d.Optional("owner_id", &id.OwnerID);
      d.Optional("account_id", &id.AccountID);
      d.Optional("account_email", &id.AccountEmail);
      d.Optional("auth_type", &id.AuthType);
      // The key is filled in a local and assigned as a whole, so id.Key keeps its default when the
      // answer describes no API key.
      d.Optional("api_key", [&](base::json::ObjectReader& k) {
        KeyIdentity key;
        k.Optional("key_id", &key.KeyID);
        k.Optional("kind", &key.Kind);
        k.Optional("scopes", &key.Scopes);
        k.Optional("expires_at", &key.ExpiresAt);
        id.Key = std::move(key);
      });
    });
  });
  if (err) return std::unexpected(base::Errorf("%w: decode identity response: %w", ErrInvalidAPIResponse, err));
  // Only the owner is mandatory: a blank owner_id is refused, while missing account, email or key
  // details are let through.
  if (base::TrimSpace(id.OwnerID).empty()) {
    return std::unexpected(base::Errorf("%w: identity response missing owner_id", ErrInvalidAPIResponse));
  }
  return id;
}

base::Result<std::string> client::LinkAccount(const base::Context& ctx, std::string_view accountToken,
                                              std::string_view expectedOwnerID) {
  base::json::Writer w;
  w.BeginObject().Member("account_token", accountToken).EndObject();
  auto body = w.Finish();
  if (!body) return std::unexpected(base::Errorf("encode Zarn API request: %w", body.error()));
  // The final false, as in the access-rule calls, keeps the transport from repeating this request.
  auto reply = doRESTRequest(rest_, ctx, "POST", "/v1/account/link", restBody::Raw(std::move(*body)), nullptr, false);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));

  std::string ownerID;
  std::string accountID;
  base::Error err = decodeAnswer(reply->body, [&](base::json::ObjectReader& r) {
    // These members sit at the top level of the answer, not under "data" as in the identity
    // answer.
    r.Optional("owner_id", &ownerID);
    r.Optional("account_id", &accountID);
  });
  // An empty expected owner is refused explicitly, since it would otherwise equal the empty
  // ownerID left by an answer without owner_id. The owner must match exactly, and an account id
  // must be present.
  if (err || expectedOwnerID.empty() || ownerID != expectedOwnerID || accountID.empty()) {
    return std::unexpected(base::Errorf("%w: invalid account-link response", ErrInvalidAPIResponse));
  }
  return accountID;
}

base::Result<std::vector<std::string>> AccountOwners(const base::Context& ctx, const Config& config) {
  auto made = New(config);
  if (!made) return std::unexpected(made.error());
  // The downcast is valid because New always creates a client; the reference stays good while made
  // is in scope.
  const auto& c = static_cast<const client&>(**made);
  auto reply = doREST(c.rest(), ctx, "GET", "/v1/account/owners");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return std::unexpected(problem(*reply));

  std::vector<std::string> owners;
  base::Error err = decodeAnswer(reply->body, [&](base::json::ObjectReader& r) { r.Optional("owners", &owners); });
  // An empty list is an error, not a result, and exactly kMaxAccountOwners entries are still
  // accepted.
  if (err || owners.empty() || owners.size() > kMaxAccountOwners) {
    return std::unexpected(base::Errorf("%w: invalid account owners response", ErrInvalidAPIResponse));
  }
  return owners;
}

}  // namespace cli::api
